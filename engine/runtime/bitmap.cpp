// Bit arrays, most significant bit first (the _lsb accessors: least first).
#include "bitmap.h"

#include <cstring>

#include "errcode.h"
#include "mem_allocator.h"

namespace {

// Dividing first and adding one for a remainder rounds up without the wrap that (bits + 7) / 8
// would hit near the top of uint32_t. 17 bits give 2 + 1 = 3 bytes, 16 give 2, and 0 give 0.
inline uint32_t bytes_for(uint32_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// The caller picks the bit order through mask, while the byte is i / 8 in both orders. The limit
// is bit_count, not the allocated bytes, so spare bits past the end can't be set here. Any
// non-zero value sets the bit.
int32_t set_bit(BITMAP* bm, uint32_t i, int32_t value, uint8_t mask) {
    if (bm == nullptr || bm->bits == nullptr || i >= bm->bit_count) return ERR_GENERIC;
    if (value != 0)
        bm->bits[i / 8] |= mask;
    else
        bm->bits[i / 8] &= static_cast<uint8_t>(~mask);
    return 0;
}

// A null bitmap, missing storage or an index past the end reads as 0, so a caller can't tell these
// from a clear bit.
int32_t get_bit(const BITMAP* bm, uint32_t i, uint8_t mask) {
    if (bm == nullptr || bm->bits == nullptr || i >= bm->bit_count) return 0;
    return (bm->bits[i / 8] & mask) != 0 ? 1 : 0;
}

// For i = 10, i % 8 is 2: this mask is 0x20 and the one from lsb_mask is 0x04, both applied to
// byte 1.
inline uint8_t msb_mask(uint32_t i) { return static_cast<uint8_t>(0x80u >> (i % 8)); }
inline uint8_t lsb_mask(uint32_t i) { return static_cast<uint8_t>(1u << (i % 8)); }

// Replaces the storage by one of exactly `bytes` bytes (contents not kept).
int32_t replace_storage(BITMAP* bm, uint32_t bytes) {
    void* p = nullptr;
    // The new block is obtained before the old one is freed, so a failed allocation leaves bits
    // and byte_capacity as they were.
    int32_t ret = pw_malloc(bytes, &p);
    if (ret != 0) return ret;
    pw_free(bm->bits);
    bm->bits = static_cast<uint8_t*>(p);
    bm->byte_capacity = bytes;
    return 0;
}

}  // namespace

int32_t bitmap_init(BITMAP* bm) {
    if (bm == nullptr) return ERR_INVALID_ARGUMENT;
    bm->bits = nullptr;
    bm->bit_count = 0;
    bm->byte_capacity = 0;
    return 0;
}

int32_t bitmap_uninit(BITMAP* bm) {
    if (bm == nullptr) return ERR_INVALID_ARGUMENT;
    pw_free(bm->bits);
    // Resetting the fields drops the freed pointer and leaves an empty bitmap that can be resized
    // again.
    return bitmap_init(bm);
}

int32_t bitmap_resize(BITMAP* bm, uint32_t bit_count) {
    if (bm == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t need = bytes_for(bit_count);
    // Storage only grows: shrinking keeps the larger block, so byte_capacity may exceed what
    // bit_count needs.
    if (bm->byte_capacity < need) {
        int32_t ret = replace_storage(bm, need);
        if (ret != 0) return ret;  // the bitmap keeps its old size and storage
    }
    bm->bit_count = bit_count;
    // Resizing always clears the bitmap, even when the size is unchanged. The whole allocation is
    // zeroed, spare bytes included, because xor, compare and equal_from work over byte_capacity
    // rather than bit_count.
    if (bm->bits != nullptr) std::memset(bm->bits, 0, bm->byte_capacity);
    return 0;
}

int32_t bitmap_init_size(BITMAP* bm, uint32_t bit_count) {
    int32_t ret = bitmap_init(bm);
    // A size of 0 stops after the initialisation and allocates nothing, so bits stays null.
    if (ret != 0 || bit_count == 0) return ret;
    return bitmap_resize(bm, bit_count);
}

int32_t bitmap_set(BITMAP* bm, uint32_t i, int32_t value) { return set_bit(bm, i, value, msb_mask(i)); }
int32_t bitmap_get(const BITMAP* bm, uint32_t i) { return get_bit(bm, i, msb_mask(i)); }
int32_t bitmap_set_lsb(BITMAP* bm, uint32_t i, int32_t value) { return set_bit(bm, i, value, lsb_mask(i)); }
int32_t bitmap_get_lsb(const BITMAP* bm, uint32_t i) { return get_bit(bm, i, lsb_mask(i)); }

uint32_t bitmap_bit_count(const BITMAP* bm) { return bm != nullptr ? bm->bit_count : 0; }
uint8_t* bitmap_bytes(const BITMAP* bm) { return bm != nullptr ? bm->bits : nullptr; }

int32_t bitmap_from_bytes(BITMAP* bm, const uint8_t* bytes, uint32_t byte_len, uint32_t bit_count) {
    // The length must match the bit count exactly: 12 bits need 2 bytes, and 1 or 3 are refused.
    if (bm == nullptr || byte_len != bytes_for(bit_count)) return ERR_GENERIC;
    if (byte_len != 0 && bytes == nullptr) return ERR_GENERIC;
    if (bm->byte_capacity < byte_len) {
        int32_t ret = replace_storage(bm, byte_len);
        if (ret != 0) return ret;
    }
    if (byte_len != 0) std::memcpy(bm->bits, bytes, byte_len);
    bm->bit_count = bit_count;
    return 0;
}

int32_t bitmap_all_set(const BITMAP* bm, uint32_t first, uint32_t last) {
    // Both ends are inclusive and must lie inside the bitmap. When first is greater than last the
    // loop doesn't run and the result is 1.
    if (bm == nullptr || bm->bits == nullptr || first >= bm->bit_count || last >= bm->bit_count) return 0;
    for (uint32_t i = first; i <= last; ++i) {
        // Whole bytes at once when aligned.
        if (i % 8 == 0 && i + 7 <= last) {
            if (bm->bits[i / 8] != 0xFF) return 0;
            // Seven here plus the loop's own increment moves on to the next byte. For first 6 and
            // last 17, bits 6 and 7 are tested singly, 8 to 15 as one byte, then 16 and 17 singly.
            i += 7;
            continue;
        }
        if ((bm->bits[i / 8] & msb_mask(i)) == 0) return 0;
    }
    return 1;
}

int32_t bitmap_xor(const BITMAP* a, const BITMAP* b, BITMAP* out) {
    if (a == nullptr || b == nullptr || out == nullptr || a->bits == nullptr || b->bits == nullptr ||
        a->bit_count != b->bit_count || a->byte_capacity != b->byte_capacity)
        return ERR_INVALID_ARGUMENT;
    // out is overwritten without being released, so using an operand as out would lose that
    // operand's storage.
    if (out == a || out == b) return ERR_INVALID_ARGUMENT;
    BITMAP made;
    bitmap_init(&made);
    int32_t ret = bitmap_resize(&made, a->bit_count);
    if (ret != 0) return ret;
    // The resize allocates just enough for bit_count, but the operands may hold more bytes after
    // an earlier shrink. The result needs the same capacity because the loop below writes every
    // one of them.
    if (made.byte_capacity < a->byte_capacity) {
        ret = replace_storage(&made, a->byte_capacity);
        if (ret != 0) {
            bitmap_uninit(&made);
            return ret;
        }
    }
    for (uint32_t i = 0; i < a->byte_capacity; ++i) made.bits[i] = a->bits[i] ^ b->bits[i];
    *out = made;
    return 0;
}

int32_t bitmap_equal_from(const BITMAP* a, const BITMAP* b, uint32_t bit) {
    if (a == nullptr || b == nullptr || a->bits == nullptr || b->bits == nullptr || a->bit_count != b->bit_count ||
        a->byte_capacity != b->byte_capacity)
        return 0;
    for (uint32_t i = bytes_for(bit); i < a->byte_capacity; ++i) {
        if (a->bits[i] != b->bits[i]) return 0;
    }
    return 1;
}

int32_t bitmap_copy(const BITMAP* src, BITMAP* dst) {
    // The destination is never grown; it must already be large enough in both bits and bytes. It
    // keeps its own bit_count, and bytes beyond the source's capacity stay unchanged.
    if (src == nullptr || dst == nullptr || src->bits == nullptr || dst->bits == nullptr ||
        dst->bit_count < src->bit_count || dst->byte_capacity < src->byte_capacity)
        return ERR_INVALID_ARGUMENT;
    if (src != dst) std::memmove(dst->bits, src->bits, src->byte_capacity);
    return 0;
}

int32_t bitmap_compare(const BITMAP* a, const BITMAP* b, int32_t* result) {
    if (a == nullptr || b == nullptr || result == nullptr || a->bits == nullptr || b->bits == nullptr ||
        a->byte_capacity == 0 || b->bit_count < a->bit_count || b->byte_capacity < a->byte_capacity)
        return ERR_INVALID_ARGUMENT;
    *result = 0;
    // The first differing byte decides, compared as unsigned. With most significant bit first,
    // that means the lowest differing index decides: 0x80 against 0x7F gives 1, since bit 0 is set
    // only in a. Bytes that b has beyond a's capacity are not looked at.
    for (uint32_t i = 0; i < a->byte_capacity; ++i) {
        if (a->bits[i] != b->bits[i]) {
            *result = a->bits[i] > b->bits[i] ? 1 : -1;
            break;
        }
    }
    return 0;
}

void bitmap_dump(const BITMAP* bm) { (void)bm; }
