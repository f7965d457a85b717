// Bit arrays. Bit i is the bit of value 0x80 >> (i % 8) in byte i / 8; the
// _lsb accessors use 1 << (i % 8) instead.
#pragma once

#include <cstdint>

struct BITMAP {
    uint8_t* bits;
    uint32_t bit_count;
    uint32_t byte_capacity;  // bytes allocated, at least ceil(bit_count / 8)
};

int32_t bitmap_init(BITMAP* bm);
int32_t bitmap_uninit(BITMAP* bm);
int32_t bitmap_resize(BITMAP* bm, uint32_t bit_count);
int32_t bitmap_init_size(BITMAP* bm, uint32_t bit_count);
int32_t bitmap_set(BITMAP* bm, uint32_t i, int32_t value);
int32_t bitmap_get(const BITMAP* bm, uint32_t i);
int32_t bitmap_set_lsb(BITMAP* bm, uint32_t i, int32_t value);
int32_t bitmap_get_lsb(const BITMAP* bm, uint32_t i);
uint32_t bitmap_bit_count(const BITMAP* bm);
uint8_t* bitmap_bytes(const BITMAP* bm);
int32_t bitmap_from_bytes(BITMAP* bm, const uint8_t* bytes, uint32_t byte_len, uint32_t bit_count);
int32_t bitmap_all_set(const BITMAP* bm, uint32_t first, uint32_t last);
// out is made anew (initialised; storage it may have had is not released).
int32_t bitmap_xor(const BITMAP* a, const BITMAP* b, BITMAP* out);
int32_t bitmap_equal_from(const BITMAP* a, const BITMAP* b, uint32_t bit);
int32_t bitmap_copy(const BITMAP* src, BITMAP* dst);
int32_t bitmap_compare(const BITMAP* a, const BITMAP* b, int32_t* result);
void bitmap_dump(const BITMAP* bm);
