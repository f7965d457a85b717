// Character-set conversion between GBK (code page 936), Big5 and UTF-8 with
// constant mapping tables, and detection of which of the three a byte string
// is in. Pure functions; any thread.
#pragma once

#include <cstdint>

// Result of charset_detect.
enum CHARSET : int32_t {
    CHARSET_PLAIN = 0,  // no multi-byte text found
    CHARSET_GBK = 1,
    CHARSET_UTF8 = 2,
    CHARSET_BIG5 = 3,
};

// Whole-string converters. in is NUL-terminated and len must equal its length
// (else -1). *capacity holds the size of out on entry and the number of bytes
// written on return; out is zero-filled to the capacity first and needs one
// spare byte at the end. With a null out only the needed length is measured
// into *capacity. Bytes that are not the start of a character of the input
// encoding, and a lead byte at the very end, are copied unchanged.
// 0, or -1 when a character has no mapping or the output is too small
// (gbk_to_utf8 also sets *capacity to 0 on failure).
int32_t gbk_to_utf8(const char* in, uint32_t len, char* out, uint32_t* capacity);
int32_t utf8_to_gbk(const char* in, uint32_t len, char* out, uint32_t* capacity);
int32_t big5_to_utf8(const char* in, uint32_t len, char* out, uint32_t* capacity);
int32_t utf8_to_big5(const char* in, uint32_t len, char* out, uint32_t* capacity);
// Big5 to GBK through Unicode: the number of converted characters, or -1.
int32_t big5_to_gbk(const char* in, uint32_t len, char* out, uint32_t* capacity);

// Encodes UTF-16 code units one by one (1, 2 or 3 bytes each) and terminates
// the output; stops at a unit above 0xFFE5 or when fewer than 4 bytes of
// output remain. *length: the capacity of out on entry, the bytes written on
// return. With a null out returns the length needed (also stored in *length);
// else 0. -1 on a null argument or a zero capacity.
int32_t utf16_to_utf8(const uint16_t* units, uint32_t count, char* out, uint32_t* length);

// Guesses the encoding of a NUL-terminated string (null: plain).
CHARSET charset_detect(const char* text);

// Detects, then converts GBK and Big5 to UTF-8 (resp. UTF-8 and Big5 to GBK)
// and copies text already in the target encoding or plain (at most the
// capacity; with a null out only the length is reported). 0 or -1.
int32_t charset_to_utf8(const char* in, uint32_t len, char* out, uint32_t* capacity);
int32_t charset_to_gbk(const char* in, uint32_t len, char* out, uint32_t* capacity);

// Table look-ups (also used by the tests). A code is valid when its index
// exists and the index maps back to the same code.
// Index of a two-byte code, or -1 when it has none.
int32_t charset_gbk_index(uint16_t code);
int32_t charset_big5_index(uint16_t code);
// Unicode code point of a two-byte code, or 0xFFFF when none.
uint16_t charset_gbk_to_unicode(uint16_t code);
uint16_t charset_big5_to_unicode(uint16_t code);
// Two-byte code of a code point, or 0 when none.
uint16_t charset_unicode_to_gbk(uint32_t code_point);
uint16_t charset_unicode_to_big5(uint32_t code_point);
// GBK class of a two-byte code used by the detector: 0 to 4, or 255.
uint32_t charset_gbk_class(uint16_t code);
