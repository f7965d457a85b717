// The engine's string helpers and formatter.
#include "engine/runtime/str_util.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"

// Wraps the C string and memory routines with null checks and adds trimming, splitting, replacing,
// UTF-8 cutting and a small formatter. Most helpers work in place on the caller's buffer and
// cannot see its capacity, so the caller must provide the room. Splitting instead allocates one
// string per field and passes ownership to the list. Both print functions share one formatting
// core that writes into a bounded buffer and cuts off what does not fit. The helpers keep no state
// between calls.
int32_t pw_strncpy(char* dst, const char* src, uint32_t n) {
    if (dst == nullptr || src == nullptr) return ERR_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        // The terminator is already copied here. A source of n or more characters leaves dst
        // without one, and unlike strncpy the rest of dst is not filled with zeros.
        if (src[i] == '\0') break;
    }
    return SUCCESS;
}

uint32_t pw_strlen(const char* s) { return s == nullptr ? 0 : static_cast<uint32_t>(std::strlen(s)); }

namespace {

// Orders null before any text; returns 2 when neither pointer is null.
int null_order(const char* a, const char* b) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return 2;
}

bool is_trim_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

// The null check comes before n is looked at: null against a text gives -1 even for n = 0, whereas
// pw_memcmp returns 0 for n = 0.
int32_t pw_strncmp(const char* a, const char* b, uint32_t n) {
    int o = null_order(a, b);
    return o != 2 ? o : std::strncmp(a, b, n);
}

int32_t pw_strcmp(const char* a, const char* b) {
    int o = null_order(a, b);
    return o != 2 ? o : std::strcmp(a, b);
}

int32_t pw_strcasecmp(const char* a, const char* b) {
    int o = null_order(a, b);
    return o != 2 ? o : strcasecmp(a, b);
}

int32_t pw_strncasecmp(const char* a, const char* b, uint32_t n) {
    int o = null_order(a, b);
    return o != 2 ? o : strncasecmp(a, b, n);
}

// n limits the characters taken from src, not the size of dst, which needs room for both texts and
// a terminator.
int32_t pw_strncat(char* dst, const char* src, uint32_t n) {
    if (dst == nullptr || src == nullptr) return ERR_INVALID_ARGUMENT;
    std::strncat(dst, src, n);
    return SUCCESS;
}

// An offset equal to the length is allowed and starts at the terminator, so searching for 0 there
// finds it. A larger offset returns null before anything past the text is read.
char* pw_strchr(const char* s, int ch, uint32_t offset) {
    if (s == nullptr || offset > std::strlen(s)) return nullptr;
    return const_cast<char*>(std::strchr(s + offset, ch));
}

char* pw_strstr(const char* s, const char* what, uint32_t offset) {
    if (s == nullptr || what == nullptr || offset > std::strlen(s)) return nullptr;
    return const_cast<char*>(std::strstr(s + offset, what));
}

char* pw_strrchr(const char* s, int ch) {
    if (s == nullptr) return nullptr;
    return const_cast<char*>(std::strrchr(s, ch));
}

// Zero bytes succeed even with a null pointer, a rule shared by the copy and move helpers below.
int32_t pw_memset(void* p, int c, uint32_t n) {
    if (n == 0) return SUCCESS;
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(p, c, n);
    return SUCCESS;
}

// The regions must not overlap; pw_memmove is for those that do.
int32_t pw_memcpy(void* dst, const void* src, uint32_t n) {
    if (n == 0) return SUCCESS;
    if (dst == nullptr || src == nullptr) return ERR_INVALID_ARGUMENT;
    std::memcpy(dst, src, n);
    return SUCCESS;
}

int32_t pw_memmove(void* dst, const void* src, uint32_t n) {
    if (n == 0) return SUCCESS;
    if (dst == nullptr || src == nullptr) return ERR_INVALID_ARGUMENT;
    std::memmove(dst, src, n);
    return SUCCESS;
}

// Compares as unsigned bytes, so 0x80 sorts after 0x7F, and returns the difference of the first
// unequal pair. Null sorts before non-null.
int32_t pw_memcmp(const void* a, const void* b, uint32_t n) {
    if (n == 0 || a == b) return 0;
    if (a == nullptr || b == nullptr) return a == nullptr ? -1 : 1;
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (uint32_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return static_cast<int32_t>(pa[i]) - static_cast<int32_t>(pb[i]);
    }
    return 0;
}

int32_t pw_trim_left(char* s) {
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    size_t skip = 0;
    while (s[skip] != '\0' && is_trim_char(s[skip])) ++skip;
    // The + 1 moves the terminator too. For a text of blanks only, that is the one byte moved,
    // leaving an empty string.
    if (skip > 0) std::memmove(s, s + skip, std::strlen(s + skip) + 1);
    return SUCCESS;
}

int32_t pw_trim_right(char* s) {
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    size_t len = std::strlen(s);
    while (len > 0 && is_trim_char(s[len - 1])) s[--len] = '\0';
    return SUCCESS;
}

namespace {

// Pops and frees each string but leaves the list itself usable.
void split_release(LIST* list) {
    void* data = nullptr;
    while (list_size(list) > 0) {
        list_pop(list, &data);
        pw_free(data);
    }
}

// Stores a terminated copy of the field. Once pushed it belongs to the list, and the list's user
// frees it with pw_free; if the push fails it is freed here.
int32_t split_add(const char* begin, size_t len, LIST* list) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(len + 1, &mem);
    if (ret != SUCCESS) return ret;
    std::memcpy(mem, begin, len);
    static_cast<char*>(mem)[len] = '\0';
    ret = list_push(list, mem);
    if (ret != SUCCESS) pw_free(mem);
    return ret;
}

}  // namespace

// Empty fields are kept except at the end: "a,,b," split at a comma gives "a", "" and "b", and an
// empty text gives nothing. A separator of 0 yields the whole text as one field.
int32_t pw_split(const char* text, char separator, LIST* list) {
    if (text == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    const char* field = text;
    for (;;) {
        const char* end = std::strchr(field, separator);
        if (separator == '\0' || end == nullptr) end = field + std::strlen(field);
        bool last = *end == '\0';
        if (!(last && end == field)) {
            int32_t ret = split_add(field, static_cast<size_t>(end - field), list);
            if (ret != SUCCESS) {
                // Empties the list completely, including entries it held before this call.
                split_release(list);
                return ret;
            }
        }
        if (last) return SUCCESS;
        field = end + 1;
    }
}

int32_t pw_replace_all(char* text, const char* from, const char* to) {
    // An empty search text has to be refused: it would match everywhere without moving the input
    // forward, and the loops below would not end.
    if (text == nullptr || from == nullptr || to == nullptr || from[0] == '\0') return ERR_GENERIC;
    const size_t from_len = std::strlen(from);
    const size_t to_len = std::strlen(to);
    size_t len = std::strlen(text);
    if (to_len > from_len && len >= 1024) return ERR_GENERIC;
    if (to_len <= from_len) {
        // Shrinking or equal: one forward pass in place.
        char* out = text;
        const char* in = text;
        // out never passes in, because each match writes no more than it consumes, so unread input
        // stays intact. Inserted text is not searched again: replacing "--" with "-" turns "----"
        // into "--".
        while (*in != '\0') {
            if (std::strncmp(in, from, from_len) == 0) {
                std::memcpy(out, to, to_len);
                out += to_len;
                in += from_len;
            } else {
                *out++ = *in++;
            }
        }
        *out = '\0';
        return SUCCESS;
    }
    // Growing: build the result in a scratch buffer, then copy it back.
    char scratch[4096];
    size_t pos = 0;
    const char* in = text;
    while (*in != '\0') {
        if (std::strncmp(in, from, from_len) == 0) {
            // Keeps one byte free for the terminator. Giving up here leaves text unchanged, since
            // it is written only after the whole result fits.
            if (pos + to_len >= sizeof(scratch)) return ERR_GENERIC;
            std::memcpy(scratch + pos, to, to_len);
            pos += to_len;
            in += from_len;
        } else {
            if (pos + 1 >= sizeof(scratch)) return ERR_GENERIC;
            scratch[pos++] = *in++;
        }
    }
    scratch[pos] = '\0';
    // The caller's buffer must hold the longer result, which can take up to 4096 bytes with its
    // terminator.
    std::memcpy(text, scratch, pos + 1);
    return SUCCESS;
}

int32_t pw_str_tolower(char* s) {
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // Bytes from 0x80 up are skipped, so multi-byte UTF-8 characters are not altered. The
        // unsigned value also keeps the argument within the range std::tolower accepts.
        if (c < 0x80) *s = static_cast<char>(std::tolower(c));
    }
    return SUCCESS;
}

// Compares against A to Z directly, so unlike pw_str_tolower the result does not depend on the C
// locale.
int32_t pw_ascii_lower(char* s) {
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    for (; *s != '\0'; ++s) {
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
    }
    return SUCCESS;
}

int32_t pw_toupper(char* s) {
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x80) *s = static_cast<char>(std::toupper(c));
    }
    return SUCCESS;
}

// Finds the longest prefix of at most max bytes that does not cut a character. For the bytes 61 C3
// A9, max 2 gives 1 and max 3 gives 3.
uint32_t pw_utf8_prefix_len(const char* s, uint32_t max) {
    if (s == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    uint32_t pos = 0;
    while (pos < max && p[pos] != 0) {
        unsigned char c = p[pos];
        uint32_t seq = 1;
        if (c >= 0xC2 && c <= 0xDF)
            seq = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            seq = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            seq = 4;
        // A multi-byte lead without all its continuation bytes stands alone.
        for (uint32_t k = 1; k < seq; ++k) {
            // This may look past max but not past the terminator, which is no continuation byte
            // and ends the check; s must therefore be terminated.
            if ((p[pos + k] & 0xC0) != 0x80) {
                seq = 1;
                break;
            }
        }
        if (pos + seq > max) break;
        pos += seq;
    }
    return pos;
}

// Decodes only the escaped bar, in place: "a%7Cb%20" becomes "a|b%20". The text can only shrink,
// so writing never overtakes reading.
int32_t url_unescape_bar(char* text) {
    if (text == nullptr) return ERR_INVALID_ARGUMENT;
    char* out = text;
    const char* in = text;
    while (*in != '\0') {
        if (in[0] == '%' && in[1] == '7' && (in[2] == 'C' || in[2] == 'c')) {
            *out++ = '|';
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return SUCCESS;
}

namespace {

// Formats into buf (size > 0, buf[size - 1] already terminated).
int32_t format_into(char* buf, uint32_t size, const char* format, va_list ap) {
    uint32_t pos = 0;
    // One byte is reserved for the terminator; pos never exceeds limit, so the final write stays
    // inside buf.
    const uint32_t limit = size - 1;
    const char* f = format;
    char digits[24];
    while (*f != '\0') {
        if (*f != '%') {
            if (pos < limit) buf[pos++] = *f;
            ++f;
            continue;
        }
        // A conversion: find which one, if any.
        const char* c = f + 1;
        // The forms with one l read a 32-bit argument just like the plain ones; only the ll forms
        // read 64 bits.
        int kind = 0;  // 1 d, 2 u, 3 x, 4 lld, 5 llu, 6 s
        uint32_t spec_len = 0;
        if (c[0] == 'd')
            kind = 1, spec_len = 1;
        else if (c[0] == 'u')
            kind = 2, spec_len = 1;
        else if (c[0] == 'x' || c[0] == 'X')
            kind = 3, spec_len = 1;
        else if (c[0] == 's')
            kind = 6, spec_len = 1;
        else if (c[0] == 'l' && c[1] == 'd')
            kind = 1, spec_len = 2;
        else if (c[0] == 'l' && c[1] == 'u')
            kind = 2, spec_len = 2;
        else if (c[0] == 'l' && c[1] == 'l' && c[2] == 'd')
            kind = 4, spec_len = 3;
        else if (c[0] == 'l' && c[1] == 'l' && c[2] == 'u')
            kind = 5, spec_len = 3;
        // An unknown conversion is copied literally and takes no argument, so "%5d" appears as
        // written. There is no escape for the percent sign either: "100%%" keeps both signs.
        if (kind == 0) {
            if (pos < limit) buf[pos++] = '%';
            ++f;
            continue;
        }
        f = c + spec_len;
        const uint32_t room = limit - pos;
        // Emptied first, so a converter that writes nothing adds nothing to the output. The 24
        // bytes are enough for the longest 64-bit decimal, 20 characters and a terminator.
        digits[0] = '\0';
        switch (kind) {
            case 1:
                i32_to_text_radix(va_arg(ap, int32_t), digits, room + 1 < sizeof(digits) ? room + 1 : sizeof(digits),
                                  10);
                break;
            case 2:
                u32_to_text_radix(va_arg(ap, uint32_t), digits, room + 1 < sizeof(digits) ? room + 1 : sizeof(digits),
                                  10);
                break;
            case 3:
                u32_to_text_radix(va_arg(ap, uint32_t), digits, room + 1 < sizeof(digits) ? room + 1 : sizeof(digits),
                                  16);
                break;
            case 4:
                i64_to_text_radix(va_arg(ap, int64_t), digits, room + 1 < sizeof(digits) ? room + 1 : sizeof(digits),
                                  10);
                break;
            case 5:
                u64_to_text_radix(va_arg(ap, uint64_t), digits, room + 1 < sizeof(digits) ? room + 1 : sizeof(digits),
                                  10);
                break;
            case 6: {
                const char* s = va_arg(ap, const char*);
                // A null string prints nothing. The continue below belongs to the while loop and
                // skips the copying of digits.
                if (s != nullptr) {
                    while (*s != '\0' && pos < limit) buf[pos++] = *s++;
                }
                continue;
            }
        }
        for (const char* d = digits; *d != '\0' && pos < limit; ++d) buf[pos++] = *d;
    }
    buf[pos] = '\0';
    return static_cast<int32_t>(pos);
}

}  // namespace

// Returns the number of characters actually stored, not the length the full text would have had as
// the standard snprintf does, so a cut text cannot be recognised by a result of size or more.
int32_t pw_snprintf(char* buf, uint32_t size, const char* format, ...) {
    if (buf == nullptr || size == 0) return 0;
    buf[size - 1] = '\0';
    if (format == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    int32_t n = format_into(buf, size, format, ap);
    va_end(ap);
    return n;
}

// Output is cut at 511 characters. The return value is the status from pw_write; the number of
// bytes written is not passed on.
int32_t pw_fprintf(int32_t fd, const char* format, ...) {
    if (format == nullptr) return ERR_INVALID_ARGUMENT;
    char text[512];
    text[sizeof(text) - 1] = '\0';
    va_list ap;
    va_start(ap, format);
    int32_t len = format_into(text, sizeof(text), format, ap);
    va_end(ap);
    uint32_t written = 0;
    return pw_write(fd, text, static_cast<uint32_t>(len), &written);
}
