// Byte cursor: a position pointer and a count of bytes remaining, both passed
// by address and advanced together. Little-endian unless the name ends in _be.
// Every operation answers 1424 and changes nothing when too few bytes remain.
// Below them: fixed-position reads and writes (le_/be_), the sticky reader and
// writer over a caller's buffer (ByteReader, ByteWriter) and the writer over a
// growing buffer with its counting mode (ByteSink). The engine's packet codecs
// use these instead of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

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

// Fixed-position big-endian access (network order), the same contract as the
// little-endian ones above.
inline uint16_t be_get_u16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t be_get_u32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}
inline uint64_t be_get_u64(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint64_t>(be_get_u32(b)) << 32 | be_get_u32(b + 4);
}
inline void be_put_u16(void* p, uint16_t value) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(value >> 8);
    b[1] = static_cast<uint8_t>(value);
}
inline void be_put_u32(void* p, uint32_t value) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(value >> 24);
    b[1] = static_cast<uint8_t>(value >> 16);
    b[2] = static_cast<uint8_t>(value >> 8);
    b[3] = static_cast<uint8_t>(value);
}
inline void be_put_u64(void* p, uint64_t value) {
    auto* b = static_cast<uint8_t*>(p);
    be_put_u32(b, static_cast<uint32_t>(value >> 32));
    be_put_u32(b + 4, static_cast<uint32_t>(value));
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
    uint16_t u16_be() {
        uint16_t v = 0;
        ok = ok && buf_read_u16_be(&pos, &left, &v) == 0;
        return v;
    }
    uint32_t u32_be() {
        uint32_t v = 0;
        ok = ok && buf_read_u32_be(&pos, &left, &v) == 0;
        return v;
    }
    uint64_t u64_be() {
        const char* p = bytes(8);
        return p != nullptr ? be_get_u64(p) : 0;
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
    void u16_be(uint16_t v) { ok = ok && buf_write_u16_be(&pos, &left, v) == 0; }
    void u32_be(uint32_t v) { ok = ok && buf_write_u32_be(&pos, &left, v) == 0; }
    void raw(const void* data, uint32_t len) {
        if (len != 0) ok = ok && buf_write_bytes(&pos, &left, data, static_cast<int32_t>(len)) == 0;
    }
    // A u32 length and the bytes.
    void text(const void* data, uint32_t len) {
        u32(len);
        raw(data, len);
    }
};

// Packet writing without a fixed buffer: appends to a byte vector that grows
// with the fields (ByteSink(&vector)), or, built without one, only counts the
// bytes that the same calls would write (the counting mode, for sizing a
// buffer before the writing pass). Fields chain; when the vector cannot grow,
// ok turns false and nothing more is written. size() is what was written (or
// counted) since the sink was made.
class ByteSink {
  public:
    ByteSink() = default;  // counting
    explicit ByteSink(std::vector<uint8_t>* out) : out_(out), start_(out != nullptr ? out->size() : 0) {}

    bool ok() const { return ok_; }
    bool counting() const { return out_ == nullptr; }
    size_t size() const { return counting() ? counted_ : out_->size() - start_; }

    ByteSink& u8(uint8_t v) { return put(&v, 1); }
    ByteSink& u16(uint16_t v) {
        uint8_t b[2];
        le_put_u16(b, v);
        return put(b, sizeof b);
    }
    ByteSink& u32(uint32_t v) {
        uint8_t b[4];
        le_put_u32(b, v);
        return put(b, sizeof b);
    }
    ByteSink& u64(uint64_t v) {
        uint8_t b[8];
        le_put_u64(b, v);
        return put(b, sizeof b);
    }
    ByteSink& u16_be(uint16_t v) {
        uint8_t b[2];
        be_put_u16(b, v);
        return put(b, sizeof b);
    }
    ByteSink& u32_be(uint32_t v) {
        uint8_t b[4];
        be_put_u32(b, v);
        return put(b, sizeof b);
    }
    ByteSink& u64_be(uint64_t v) {
        uint8_t b[8];
        be_put_u64(b, v);
        return put(b, sizeof b);
    }
    ByteSink& raw(const void* data, size_t len) { return put(data, len); }
    // A u32 length and the bytes.
    ByteSink& text(const void* data, uint32_t len) { return u32(len).raw(data, len); }

  private:
    ByteSink& put(const void* data, size_t len) {
        if (!ok_ || len == 0) return *this;
        if (out_ == nullptr) {
            counted_ += len;
            return *this;
        }
        try {
            const auto* b = static_cast<const uint8_t*>(data);
            out_->insert(out_->end(), b, b + len);
        } catch (const std::bad_alloc&) {
            ok_ = false;
        }
        return *this;
    }

    std::vector<uint8_t>* out_ = nullptr;
    size_t start_ = 0;
    size_t counted_ = 0;
    bool ok_ = true;
};
