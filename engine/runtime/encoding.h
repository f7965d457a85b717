// Text encodings: hexadecimal, base32 and base64 (RFC 4648 alphabets).
// No allocation, no lock.
#pragma once

#include <cstdint>

// Pairs of hex digits to bytes, high digit first; out must hold
// ceil(text_len / 2) bytes. An odd length leaves the last digit as the high
// half of one more byte. The characters ':' to '@' count as the digit 9.
// 0, or -1 for a bad character, a null argument or a short out.
int32_t hex_decode(const char* text, uint32_t text_len, uint8_t* out, uint32_t out_len);

// Base32 without padding ("A".."Z" / "a".."z", "2".."7"); out must hold
// text_len * 5 / 8 bytes and the text must decode to exactly that many.
// 0 or -1.
int32_t base32_decode(const char* text, uint32_t text_len, uint8_t* out, uint32_t out_len);

// Base64 of a NUL-terminated text shorter than 1,024 characters; a final "/"
// is dropped and "=" padding is supplied. out must hold three bytes per four
// characters of the padded text (768 bytes cover every accepted text). When
// out_len is given it receives the number of bytes written plus one.
// 0 or -1.
int32_t base64_decode(const char* text, uint8_t* out, uint32_t* out_len);

// Base64 with "=" padding, terminated; out must hold 4 * ceil(len / 3) + 1
// bytes. 0, or -1 for a null data or out pointer.
int32_t base64_encode(const uint8_t* data, uint32_t len, char* out);
