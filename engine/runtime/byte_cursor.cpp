// Byte cursor reads and writes.
#include "byte_cursor.h"

#include <cstring>

#include "errcode.h"

namespace {

// left is signed, so a negative remainder fails for any positive n. Callers run this check before
// touching the buffer, which is why a failed read or write leaves both the position and the
// remainder unchanged.
inline bool has_room(char** pos, int32_t* left, int32_t n) {
    return pos != nullptr && left != nullptr && *pos != nullptr && *left >= n;
}

// Both values move together, so position plus remainder always marks the same end of the buffer.
// Call it only after has_room has accepted n.
inline void advance(char** pos, int32_t* left, int32_t n) {
    *pos += n;
    *left -= n;
}

template <typename T>
T get_le(const void* at) {
    // The width of T selects one branch at compile time. A single byte has no order and is read
    // directly; wider values go through the little-endian helpers, so T must be 1, 2, 4 or 8 bytes
    // wide.
    if constexpr (sizeof(T) == 1) return *static_cast<const uint8_t*>(at);
    if constexpr (sizeof(T) == 2) return le_get_u16(at);
    if constexpr (sizeof(T) == 4) return le_get_u32(at);
    if constexpr (sizeof(T) == 8) return le_get_u64(at);
}

template <typename T>
void put_le(void* at, T value) {
    if constexpr (sizeof(T) == 1) *static_cast<uint8_t*>(at) = value;
    if constexpr (sizeof(T) == 2) le_put_u16(at, value);
    if constexpr (sizeof(T) == 4) le_put_u32(at, value);
    if constexpr (sizeof(T) == 8) le_put_u64(at, value);
}

template <typename T>
int32_t read_le(char** pos, int32_t* left, T* value) {
    constexpr int32_t n = sizeof(T);
    // The value pointer is checked along with the room, so a null one gives the same error as a
    // short buffer and consumes nothing.
    if (value == nullptr || !has_room(pos, left, n)) return ERR_CURSOR_SHORT;
    *value = get_le<T>(*pos);
    advance(pos, left, n);
    return 0;
}

template <typename T>
int32_t read_be(char** pos, int32_t* left, T* value) {
    constexpr int32_t n = sizeof(T);
    if (value == nullptr || !has_room(pos, left, n)) return ERR_CURSOR_SHORT;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(*pos);
    T v = 0;
    // Each step shifts the earlier bytes up and adds the next one below: 0x12 then 0x34 gives
    // 0x1234. Reading through unsigned char keeps bytes of 0x80 and above from being
    // sign-extended.
    for (int32_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | p[i]);
    *value = v;
    advance(pos, left, n);
    return 0;
}

template <typename T>
int32_t write_le(char** pos, int32_t* left, T value) {
    constexpr int32_t n = sizeof(T);
    if (!has_room(pos, left, n)) return ERR_CURSOR_SHORT;
    put_le<T>(*pos, value);
    advance(pos, left, n);
    return 0;
}

template <typename T>
int32_t write_be(char** pos, int32_t* left, T value) {
    constexpr int32_t n = sizeof(T);
    if (!has_room(pos, left, n)) return ERR_CURSOR_SHORT;
    unsigned char* p = reinterpret_cast<unsigned char*>(*pos);
    // The highest byte goes first: for the 16-bit value 0x1234 the shifts are 8 and 0, storing
    // 0x12 then 0x34.
    for (int32_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>((static_cast<uint64_t>(value) >> (8 * (n - 1 - i))) & 0xFF);
    advance(pos, left, n);
    return 0;
}

}  // namespace

int32_t buf_read_u8(char** pos, int32_t* left, uint8_t* value) { return read_le(pos, left, value); }
int32_t buf_read_u16(char** pos, int32_t* left, uint16_t* value) { return read_le(pos, left, value); }
int32_t buf_read_u32(char** pos, int32_t* left, uint32_t* value) { return read_le(pos, left, value); }
int32_t buf_read_u64(char** pos, int32_t* left, uint64_t* value) { return read_le(pos, left, value); }
int32_t buf_read_u16_be(char** pos, int32_t* left, uint16_t* value) { return read_be(pos, left, value); }
int32_t buf_read_u32_be(char** pos, int32_t* left, uint32_t* value) { return read_be(pos, left, value); }

int32_t buf_read_bytes(char** pos, int32_t* left, void* out, int32_t len) {
    if (len < 0) return ERR_CURSOR_SHORT;
    // An empty read succeeds before any pointer is looked at, so even a null out is accepted.
    // buf_write_bytes differs: it rejects a zero length.
    if (len == 0) return 0;
    if (out == nullptr || !has_room(pos, left, len)) return ERR_CURSOR_SHORT;
    std::memcpy(out, *pos, static_cast<size_t>(len));
    advance(pos, left, len);
    return 0;
}

int32_t buf_write_u8(char** pos, int32_t* left, uint8_t value) { return write_le(pos, left, value); }
int32_t buf_write_u16(char** pos, int32_t* left, uint16_t value) { return write_le(pos, left, value); }
int32_t buf_write_u32(char** pos, int32_t* left, uint32_t value) { return write_le(pos, left, value); }
int32_t buf_write_u64(char** pos, int32_t* left, uint64_t value) { return write_le(pos, left, value); }
int32_t buf_write_u16_be(char** pos, int32_t* left, uint16_t value) { return write_be(pos, left, value); }
int32_t buf_write_u32_be(char** pos, int32_t* left, uint32_t value) { return write_be(pos, left, value); }

int32_t buf_write_bytes(char** pos, int32_t* left, const void* data, int32_t len) {
    // The order of the checks fixes the error code: zero length or null data is an invalid
    // argument, while a negative length or too little room is a short cursor.
    if (len == 0) return ERR_INVALID_ARGUMENT;
    if (len < 0) return ERR_CURSOR_SHORT;
    if (data == nullptr) return ERR_INVALID_ARGUMENT;
    if (!has_room(pos, left, len)) return ERR_CURSOR_SHORT;
    // memmove lets data overlap the place written to, such as bytes being shifted within the same
    // buffer.
    std::memmove(*pos, data, static_cast<size_t>(len));
    advance(pos, left, len);
    return 0;
}
