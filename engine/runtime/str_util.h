// The engine's string helpers: bounded copies and searches, trimming,
// splitting, case changes, UTF-8 prefix lengths and the engine's own
// formatter. Pure functions over caller buffers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct LIST;

// Copies at most n characters of src and stops after copying the
// terminator; adds no terminator when n is reached. 0, or 1624 on a null
// pointer.
int32_t pw_strncpy(char* dst, const char* src, uint32_t n);
// Length of s; 0 for null.
uint32_t pw_strlen(const char* s);

// As the C library; a null pointer orders before any text (two nulls equal).
int32_t pw_strncmp(const char* a, const char* b, uint32_t n);
int32_t pw_strcmp(const char* a, const char* b);
int32_t pw_strcasecmp(const char* a, const char* b);
int32_t pw_strncasecmp(const char* a, const char* b, uint32_t n);

// Appends at most n characters of src to dst and terminates it; 0, or 1624.
int32_t pw_strncat(char* dst, const char* src, uint32_t n);

// Search from s + offset; null when not found, on a null pointer or when the
// offset lies beyond the end of s.
char* pw_strchr(const char* s, int ch, uint32_t offset);
char* pw_strstr(const char* s, const char* what, uint32_t offset);
char* pw_strrchr(const char* s, int ch);

int32_t pw_memset(void* p, int c, uint32_t n);
// 0, or 1624 when n > 0 and a pointer is null.
int32_t pw_memcpy(void* dst, const void* src, uint32_t n);
// Overlapping copy; 0, or 1624 when n > 0 and a pointer is null.
int32_t pw_memmove(void* dst, const void* src, uint32_t n);
// Difference of the first unequal bytes (a minus b, as unsigned bytes); 0
// when equal.
int32_t pw_memcmp(const void* a, const void* b, uint32_t n);

// Remove leading / trailing tab, LF, CR and space in place; 0.
int32_t pw_trim_left(char* s);
int32_t pw_trim_right(char* s);

// Appends each field of text between separator characters to list, each a
// new NUL-terminated string from pw_malloc (the caller frees them). An empty
// last field is not added. On an allocation failure every string already in
// the list is released, the list emptied and 1025 returned; 1624 on a null
// argument.
int32_t pw_split(const char* text, char separator, LIST* list);

// Replaces every occurrence of from by to in place; the caller's buffer must
// hold the result. When to is longer than from the text must be under 1024
// characters. 0, or -1 (null, empty from, or too long).
int32_t pw_replace_all(char* text, const char* from, const char* to);

// In-place case changes; 0 (1624 for null). pw_ascii_lower changes only A-Z;
// pw_str_tolower and pw_toupper work through the C library in the "C" locale,
// which is the same over ASCII and leaves other bytes alone.
int32_t pw_str_tolower(char* s);
int32_t pw_ascii_lower(char* s);
int32_t pw_toupper(char* s);

// Length of the longest prefix of s made of whole UTF-8 sequences within max
// bytes (stops at the terminator). A byte that starts no valid sequence
// counts as a one-byte sequence of its own.
uint32_t pw_utf8_prefix_len(const char* s, uint32_t max);

// Replaces "%7C" and "%7c" by "|" in place (ed2k links); 0.
int32_t url_unescape_bar(char* text);

// The engine's formatter. Conversions: %d (int32_t), %u (uint32_t), %x and %X
// (uint32_t, upper-case digits), %ld and %lu (32-bit arguments), %lld and
// %llu (64-bit), %s (a string; null writes nothing). No widths, precisions or
// flags: a "%" followed by anything else is written as "%" and the scan goes
// on at the next character. A number that does not fit keeps its lowest
// digits. The text is always terminated within size; the result is the
// number of characters written.
int32_t pw_snprintf(char* buf, uint32_t size, const char* format, ...);

// Formats at most 511 characters and writes them to the open file fd with
// pw_write (write, then flush to disk). pw_write's status, or 1624.
int32_t pw_fprintf(int32_t fd, const char* format, ...);
