// Numbers, hexadecimal, byte order, string hashes and IPv4 addresses.
#include "engine/runtime/num_util.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/crc16.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/str_util.h"

namespace {

// Converts integers, hashes and IPv4 addresses between binary and text, and compares and hashes
// byte ranges. The radix functions end in one unsigned routine, which the signed one calls after
// writing the sign, and the address helpers rest on pw_parse_ip. Results mostly go through an out
// pointer beside a status code, while the comparisons return 1 or 0. Apart from the C library's
// random generator, no state is kept between calls.
constexpr char kDigits[] = "0123456789ABCDEF";

int32_t u64_to_text_impl(uint64_t value, char* out, uint32_t out_len, uint32_t radix) {
    if (out == nullptr || out_len == 0 || radix < 2 || radix > 16) return ERR_INVALID_ARGUMENT;
    // Digits come out lowest first; keep at most out_len - 1 of them.
    char rev[64];
    uint32_t n = 0;
    do {
        rev[n++] = kDigits[value % radix];
        value /= radix;
    } while (value != 0);
    // A short buffer keeps the low digits, not the leading ones: 123 in radix 10 with out_len 3
    // becomes "23".
    uint32_t keep = n < out_len - 1 ? n : out_len - 1;
    for (uint32_t i = 0; i < keep; ++i) out[i] = rev[keep - 1 - i];
    out[keep] = '\0';
    return SUCCESS;
}

int32_t i64_to_text_impl(int64_t value, char* out, uint32_t out_len, uint32_t radix) {
    if (out == nullptr || out_len == 0 || radix < 2 || radix > 16) return ERR_INVALID_ARGUMENT;
    if (value >= 0) return u64_to_text_impl(static_cast<uint64_t>(value), out, out_len, radix);
    // A sign, one digit and the terminator need three places, so less room gives an empty text and
    // still SUCCESS.
    if (out_len <= 2) {
        out[0] = '\0';
        return SUCCESS;
    }
    out[0] = '-';
    // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude has no
    // int64_t form.
    uint64_t magnitude = 0 - static_cast<uint64_t>(value);
    return u64_to_text_impl(magnitude, out + 1, out_len - 1, radix);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

int32_t u32_to_text_radix(uint32_t value, char* out, uint32_t out_len, uint32_t radix) {
    return u64_to_text_impl(value, out, out_len, radix);
}

int32_t u64_to_text_radix(uint64_t value, char* out, uint32_t out_len, uint32_t radix) {
    return u64_to_text_impl(value, out, out_len, radix);
}

int32_t i32_to_text_radix(int32_t value, char* out, uint32_t out_len, uint32_t radix) {
    return i64_to_text_impl(value, out, out_len, radix);
}

int32_t i64_to_text_radix(int64_t value, char* out, uint32_t out_len, uint32_t radix) {
    return i64_to_text_impl(value, out, out_len, radix);
}

int32_t u32_to_text(uint32_t value, char* buf, uint32_t size) { return pw_snprintf(buf, size, "%u", value); }

int32_t u64_to_text(uint64_t value, char* buf, uint32_t size) {
    return pw_snprintf(buf, size, "%llu", static_cast<unsigned long long>(value));
}

uint32_t u64_decimal_digits(uint64_t value) {
    uint32_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

int32_t str_to_u64(const char* text, uint32_t len, uint64_t* out) {
    if (text == nullptr || out == nullptr || len == 0) return ERR_INVALID_ARGUMENT;
    uint64_t v = 0;
    for (uint32_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return ERR_INVALID_ARGUMENT;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since v * 10 + d could wrap. For a last digit of 5 the limit
        // is 1844674407370955161, which lets UINT64_MAX itself through; for a 6 the limit is one
        // lower and the same prefix is refused. On refusal *out is left alone.
        if (v > (UINT64_MAX - d) / 10) return ERR_INVALID_ARGUMENT;
        v = v * 10 + d;
    }
    *out = v;
    return SUCCESS;
}

int32_t pw_atoi(const char* text) {
    if (text == nullptr) return 0;
    // On overflow strtoll returns its own limits, so clamping to the int range afterwards covers
    // longer numbers too; text without a number gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(v);
}

int32_t pw_abs(int32_t value) {
    // The magnitude of INT_MIN does not fit; it comes back unchanged.
    return value < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
}

void pw_srand(uint32_t seed) { std::srand(seed); }

int32_t pw_rand(void) { return std::rand(); }

// The bytes are swapped whatever the host: 0x1234 becomes 0x3412. Swapping twice restores the
// value, which is why pw_ntohs can reuse it.
uint16_t pw_htons(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t pw_htonl(uint32_t v) { return __builtin_bswap32(v); }
uint16_t pw_ntohs(uint16_t v) { return pw_htons(v); }
uint32_t pw_ntohl(uint32_t v) { return pw_htonl(v); }

int32_t hex_encode(const void* data, uint32_t len, char* out, uint32_t out_len) {
    if (len == 0) return SUCCESS;
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(data);
    // Only whole pairs are written, and no terminator: out_len 5 takes two bytes, as 2 * 2 + 1 < 5
    // fails for the third. The cut is not reported.
    for (uint32_t i = 0; i < len && 2 * i + 1 < out_len; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0F];
    }
    return SUCCESS;
}

int32_t hex_byte_encode(uint8_t byte, char* out, uint32_t out_len) {
    if (out == nullptr || out_len < 3) return ERR_GENERIC;
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 0x0F];
    out[2] = '\0';
    return SUCCESS;
}

uint32_t hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    return 0;
}

int32_t hex40_to_hash20(const char* text, uint8_t* out20) {
    if (text == nullptr || out20 == nullptr) return ERR_GENERIC;
    // Checks stop at the terminator, so a short text is never read past.
    for (uint32_t i = 0; i < 40; ++i) {
        if (!is_hex(text[i])) return ERR_GENERIC;
    }
    bool all_zero = true;
    for (uint32_t i = 0; i < 20; ++i) {
        out20[i] = static_cast<uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
        if (out20[i] != 0) all_zero = false;
    }
    // Both 0 and 1 mean a well-formed text; 1 singles out a hash whose bytes are all zero. Since
    // the digits were checked first, a malformed text leaves out20 untouched.
    return all_zero ? 1 : 0;
}

int32_t bytes_equal(const void* a, uint32_t a_len, const void* b, uint32_t b_len) {
    if (a_len != b_len) return 0;
    // Two empty ranges are equal even with null pointers, so this test comes before the null
    // check.
    if (a_len == 0) return 1;
    if (a == nullptr || b == nullptr) return 0;
    return std::memcmp(a, b, a_len) == 0 ? 1 : 0;
}

int32_t bytes_prefix_equal(const void* a, const void* b, uint32_t len) {
    if (len == 0) return 1;
    if (a == nullptr || b == nullptr) return 0;
    return std::memcmp(a, b, len) == 0 ? 1 : 0;
}

int32_t hash20_equal(const uint8_t* a, const uint8_t* b) {
    if (a == nullptr || b == nullptr) return 0;
    return std::memcmp(a, b, 20) == 0 ? 1 : 0;
}

int32_t hash20_is_set(const uint8_t* h) {
    if (h == nullptr) return 0;
    for (uint32_t i = 0; i < 20; ++i) {
        if (h[i] != 0) return 1;
    }
    return 0;
}

int32_t pw_string_hash(const void* data, uint32_t len, uint32_t* out) {
    if (data == nullptr || len == 0 || out == nullptr) return ERR_GENERIC;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t h = 0;
    for (uint32_t i = 0; i < len; ++i) h = pw_hash_step(h, pw_hash_signed(p[i]));
    *out = h & 0x7FFFFFFFu;
    return SUCCESS;
}

uint64_t record_hash64(const void* data, uint32_t len) {
    if (data == nullptr || len == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t h = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < len; ++i) h = pw_hash_step(h, p[i]);
    // The CRC sits above the low 16 bits, which hold the length cut to 16 bits: a length of 65541
    // counts as 5. The running hash fills the upper half of the result.
    uint32_t low = static_cast<uint32_t>(crc16_compute(data, len)) << 16 | (len & 0xFFFFu);
    return static_cast<uint64_t>(h) << 32 | low;
}

int32_t pw_byte_sum(const char* text, uint32_t len, uint32_t* out) {
    if (text == nullptr || out == nullptr) return ERR_GENERIC;
    // A zero byte within the first len characters is refused, so the sum covers exactly len
    // non-zero bytes.
    if (strnlen(text, len) < len) return ERR_GENERIC;
    uint32_t sum = 0;
    // Bytes count as signed: 0xFF adds -1, so 0xFF and 0x02 sum to 1. The outer cast keeps the
    // adding in unsigned arithmetic, where wrapping is defined.
    for (uint32_t i = 0; i < len; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(text[i])));
    *out = sum;
    return SUCCESS;
}

int32_t pw_parse_ip(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) return ERR_NOT_IPV4_ADDRESS;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return ERR_NOT_IPV4_ADDRESS;
    *out = a.s_addr;
    return SUCCESS;
}

// The failure value is also that of the all-ones broadcast address; a caller that must tell them
// apart uses pw_parse_ip.
uint32_t pw_inet_addr(const char* text) {
    uint32_t addr = 0;
    return pw_parse_ip(text, &addr) == SUCCESS ? addr : 0xFFFFFFFFu;
}

int32_t pw_ip_to_text(uint32_t addr, char* buf, uint32_t len) {
    if (buf == nullptr || len == 0) return ERR_INVALID_ARGUMENT;
    // The address is in network order, so its bytes in memory already run from the first part to
    // the last.
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    pw_snprintf(buf, len, "%u.%u.%u.%u", static_cast<uint32_t>(b[0]), static_cast<uint32_t>(b[1]),
                static_cast<uint32_t>(b[2]), static_cast<uint32_t>(b[3]));
    return SUCCESS;
}

int32_t ip_text_is_private(const char* text) {
    uint32_t addr = 0;
    if (pw_parse_ip(text, &addr) != SUCCESS) return 0;
    // Host order puts the first part in the top byte, so the masks select leading bits. After 172,
    // a second part of 31 gives 0x1F & 0xF0 = 0x10 and matches, while 32 gives 0x20 and does not.
    uint32_t h = pw_ntohl(addr);
    if ((h & 0xFF000000u) == 0x0A000000u) return 1;  // 10/8
    if ((h & 0xFFF00000u) == 0xAC100000u) return 1;  // 172.16/12
    if ((h & 0xFFFF0000u) == 0xC0A80000u) return 1;  // 192.168/16
    return 0;
}

int32_t pw_noop_int(int32_t value) { return value; }
