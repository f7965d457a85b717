// Byte cursor: a position pointer and a count of bytes remaining, both passed
// by address and advanced together. Little-endian unless the name ends in _be.
// Every operation answers 1424 and changes nothing when too few bytes remain.
#pragma once

#include <cstdint>
#include <cstring>

struct BYTE_CURSOR {
    char* pos;
    int32_t left;
};

int32_t buf_read_u8(char** pos, int32_t* left, uint8_t* value);
int32_t buf_read_u16(char** pos, int32_t* left, uint16_t* value);
int32_t buf_read_u32(char** pos, int32_t* left, uint32_t* value);
int32_t buf_read_u64(char** pos, int32_t* left, uint64_t* value);
int32_t buf_read_u16_be(char** pos, int32_t* left, uint16_t* value);
int32_t buf_read_u32_be(char** pos, int32_t* left, uint32_t* value);
// len 0 succeeds and moves nothing.
int32_t buf_read_bytes(char** pos, int32_t* left, void* out, int32_t len);

int32_t buf_write_u8(char** pos, int32_t* left, uint8_t value);
int32_t buf_write_u16(char** pos, int32_t* left, uint16_t value);
int32_t buf_write_u32(char** pos, int32_t* left, uint32_t value);
int32_t buf_write_u64(char** pos, int32_t* left, uint64_t value);
int32_t buf_write_u16_be(char** pos, int32_t* left, uint16_t value);
int32_t buf_write_u32_be(char** pos, int32_t* left, uint32_t value);
// 1624 for len 0.
int32_t buf_write_bytes(char** pos, int32_t* left, const void* data, int32_t len);

// Fixed-position little-endian access for records of known layout: the
// caller owns the bytes at p (no cursor, no bounds check). Inline, for hash
// and cipher loops.
inline uint16_t le_get_u16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap16(v);
#endif
    return v;
}
inline uint32_t le_get_u32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
inline uint64_t le_get_u64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
inline void le_put_u16(void* p, uint16_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap16(value);
#endif
    std::memcpy(p, &value, sizeof value);
}
inline void le_put_u32(void* p, uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    std::memcpy(p, &value, sizeof value);
}
inline void le_put_u64(void* p, uint64_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    std::memcpy(p, &value, sizeof value);
}
