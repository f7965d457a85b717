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

// Packet reading and writing in one pass of field calls: a cursor whose
// first short read or write sticks (ok turns false, reads then give 0 and
// nothing moves past the end), so a reader checks ok once after a run of
// fields.
struct ByteReader {
    char* pos;
    int32_t left;
    bool ok = true;

    ByteReader(const void* data, uint32_t len)
        : pos(static_cast<char*>(const_cast<void*>(data))), left(static_cast<int32_t>(len)) {}

    uint8_t u8() {
        uint8_t v = 0;
        ok = ok && buf_read_u8(&pos, &left, &v) == 0;
        return v;
    }
    uint16_t u16() {
        uint16_t v = 0;
        ok = ok && buf_read_u16(&pos, &left, &v) == 0;
        return v;
    }
    uint32_t u32() {
        uint32_t v = 0;
        ok = ok && buf_read_u32(&pos, &left, &v) == 0;
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        ok = ok && buf_read_u64(&pos, &left, &v) == 0;
        return v;
    }
    // The next len bytes in place (null when fewer are left).
    const char* bytes(uint32_t len) {
        if (!ok || len > static_cast<uint32_t>(left)) {
            ok = false;
            return nullptr;
        }
        const char* p = pos;
        pos += len;
        left -= static_cast<int32_t>(len);
        return p;
    }
    void copy(void* out, uint32_t len) {
        const char* p = bytes(len);
        if (p != nullptr && len != 0) std::memcpy(out, p, len);
    }
};

struct ByteWriter {
    char* pos;
    int32_t left;
    bool ok = true;

    void u8(uint8_t v) { ok = ok && buf_write_u8(&pos, &left, v) == 0; }
    void u16(uint16_t v) { ok = ok && buf_write_u16(&pos, &left, v) == 0; }
    void u32(uint32_t v) { ok = ok && buf_write_u32(&pos, &left, v) == 0; }
    void u64(uint64_t v) { ok = ok && buf_write_u64(&pos, &left, v) == 0; }
    void raw(const void* data, uint32_t len) {
        if (len != 0) ok = ok && buf_write_bytes(&pos, &left, data, static_cast<int32_t>(len)) == 0;
    }
    // A u32 length and the bytes.
    void text(const void* data, uint32_t len) {
        u32(len);
        raw(data, len);
    }
};
