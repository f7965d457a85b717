// Numbers, hexadecimal, byte order, string hashes and IPv4 addresses of the
// engine. Pure functions; any thread (pw_rand shares the C library's state).
#pragma once

#include <cstdint>

// ---- number to text ----
// Digits from "0123456789ABCDEF"; radix 2 to 16 (else 1624; radix 1 has no
// positional digits); a value 0 gives "0"; when out is short the lowest
// out_len - 1 digits are written. The text is terminated. 0, or 1624 for a
// null out, out_len 0 or a bad radix.
int32_t u32_to_text_radix(uint32_t value, char* out, uint32_t out_len, uint32_t radix);
int32_t u64_to_text_radix(uint64_t value, char* out, uint32_t out_len, uint32_t radix);
// "-" then the magnitude; with out_len of 2 or less a negative value gives an
// empty text.
int32_t i32_to_text_radix(int32_t value, char* out, uint32_t out_len, uint32_t radix);
int32_t i64_to_text_radix(int64_t value, char* out, uint32_t out_len, uint32_t radix);
// "%u" / "%llu" through pw_snprintf; the length written.
int32_t u32_to_text(uint32_t value, char* buf, uint32_t size);
int32_t u64_to_text(uint64_t value, char* buf, uint32_t size);
// Number of decimal digits; 1 for 0.
uint32_t u64_decimal_digits(uint64_t value);

// ---- text to number ----
// Exactly len decimal digits (len 1 to 20, value within 64 bits) into *out;
// 0, or 1624 for any other character, a null argument, len 0 or overflow.
int32_t str_to_u64(const char* text, uint32_t len, uint64_t* out);
// As the C library; null gives 0; values beyond int are clamped.
int32_t pw_atoi(const char* text);
int32_t pw_abs(int32_t value);
void pw_srand(uint32_t seed);
int32_t pw_rand(void);

// ---- byte order (the device is little-endian) ----
uint16_t pw_htons(uint16_t v);
uint32_t pw_htonl(uint32_t v);
uint16_t pw_ntohs(uint16_t v);
uint32_t pw_ntohl(uint32_t v);

// ---- hexadecimal ----
// Two upper-case hex digits per byte while they fit in out_len; no
// terminator; 0 (1624 on a null pointer).
int32_t hex_encode(const void* data, uint32_t len, char* out, uint32_t out_len);
// Two upper-case digits and a terminator; 0, or -1 when out_len < 3.
int32_t hex_byte_encode(uint8_t byte, char* out, uint32_t out_len);
// 0..15; 0 for a non-hex character.
uint32_t hex_digit_value(char c);
// 40 hex digits (either case) to 20 bytes: 0, 1 when every byte is 0, -1 for
// a null or short text or a bad digit.
int32_t hex40_to_hash20(const char* text, uint8_t* out20);

// ---- byte comparisons ----
int32_t bytes_equal(const void* a, uint32_t a_len, const void* b, uint32_t b_len);
int32_t bytes_prefix_equal(const void* a, const void* b, uint32_t len);
int32_t hash20_equal(const uint8_t* a, const uint8_t* b);  // 0 when either is null
int32_t hash20_is_set(const uint8_t* h);                   // 1 when any byte is not 0

// ---- hashes ----
// One step of the 31-bit string hash (the ELF hash) that the engine's string,
// peer and resource keys share. The byte goes in widened the way its caller
// reads bytes, which changes the result: unsigned (0x80 stays 0x80) or signed
// through pw_hash_signed (0x80 becomes 0xFFFFFF80). A hash is the last step's
// value & 0x7FFFFFFF.
constexpr uint32_t pw_hash_step(uint32_t h, uint32_t byte) {
    h = (h << 4) + byte;
    const uint32_t g = h & 0xF0000000u;
    return g != 0 ? (h ^ (g >> 24)) & ~g : h;
}
constexpr uint32_t pw_hash_signed(uint8_t byte) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}
// One step of the engine's small pseudo-random sequence (xorshift32 with the
// shifts 13, 17, 5): advances *state, which must not be 0, and returns its
// low 31 bits. Not for anything an attacker must not guess.
constexpr uint32_t pw_random_step(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x & 0x7FFFFFFFu;
}
// 31-bit string hash over signed bytes; 0, or -1 for null or empty input.
int32_t pw_string_hash(const void* data, uint32_t len, uint32_t* out);
// High word: the same hash over unsigned bytes started at 0xFFFFFFFF (no
// final mask); low word: CRC-16/X-25 << 16 | (len & 0xFFFF). 0 for null or
// empty input.
uint64_t record_hash64(const void* data, uint32_t len);
// Sum of the first len bytes taken as signed chars; 0, or -1 when the text
// is null or shorter than len.
int32_t pw_byte_sum(const char* text, uint32_t len, uint32_t* out);

// ---- IPv4 addresses (network byte order) ----
// Strict dotted quad; all ones when not an address.
uint32_t pw_inet_addr(const char* text);
// 0, or 1924 when the text is not a dotted IPv4 address.
int32_t pw_parse_ip(const char* text, uint32_t* out);
// Dotted text of addr; 0 (1624 on a null buffer).
int32_t pw_ip_to_text(uint32_t addr, char* buf, uint32_t len);
// 1 when the text is an address in 10/8, 172.16/12 or 192.168/16.
int32_t ip_text_is_private(const char* text);

// Returns its argument.
int32_t pw_noop_int(int32_t value);
