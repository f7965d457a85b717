/*
 * Formats, matches, joins, parses and percent-codes strings held as UTF-8 bytes. The functions
 * keep no state between calls; small helpers classify unreserved URL characters and read hex
 * digits, and the dictionary encoders build on qe_urlEncodedString. validUtf8 is defined here and
 * checks the decoder's output before it is returned, as percent sequences can spell arbitrary
 * bytes.
 */
#include "qe_framework/NSString_QE.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <memory>

#include "QE/utf8_check.h"

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format_size(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

std::string qe_stringWithFileSize(uint64_t size) {
    // Each unit starts at 1000 of the one below but divides by powers of 1024, so 999 gives 999B
    // and 1000 gives 1000 / 1024 = 0.98K.
    if (size < 1000ULL) return std::to_string(size) + "B";
    if (size < 1000ULL * 1024) return format_size("%.2fK", static_cast<double>(size) / 1024.0);
    if (size < 1000ULL * 1048576) return format_size("%.2fM", static_cast<double>(size) / 1048576.0);
    return format_size("%.2fG", static_cast<double>(size) / 1073741824.0);
}

bool qe_isEmptyString(const std::optional<std::string>& text) {
    // An absent string counts as empty, as does one made only of tabs, line breaks and spaces.
    if (!text) return true;
    for (char c : *text)
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return false;
    return true;
}

// Returns the first capture group when the pattern has groups, else the whole match: id=([0-9]+)
// and [0-9]+ both take 42 from id=42. A bad pattern, no match or invalid UTF-8 gives nullopt.
std::optional<std::string> qe_stringFrom(std::string_view text, std::string_view regex) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.empty() ? "" : regex.data()), regex.size(), PCRE2_UTF, &error,
                      &error_offset, nullptr),
        &pcre2_code_free);
    if (!code) return std::nullopt;
    uint32_t captures = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
    if (!match) return std::nullopt;
    // An empty view may carry a null pointer, which PCRE2 refuses.
    static const char empty[] = "";
    const char* subject = text.empty() ? empty : text.data();
    const int rc =
        pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, match.get(), nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const uint32_t group = captures > 0 ? 1 : 0;
    // rc is one above the highest group that matched. With (a)|(b) on b it is 3 while group 1
    // stays unset, hence the second test.
    if (static_cast<uint32_t>(rc) <= group || ovector[2 * group] == PCRE2_UNSET) return std::nullopt;
    return std::string(text.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
}

// Reads from the last character with the weight growing by 16 each step: 0x1F gives 15 + 1 * 16 =
// 31. Beyond eight digits the weight wraps to 0, so the low 32 bits remain, and FFFFFFFF gives -1.
int qe_intValueFromHexString(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Unsigned arithmetic wraps where an int would overflow.
    uint32_t value = 0;
    uint32_t weight = 1;
    size_t i = text.size();
    while (i > 0) {
        --i;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A non-ASCII character: find its first byte; it takes one UTF-16
            // unit, or two beyond the basic plane (four UTF-8 bytes).
            size_t start = i;
            while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
            const bool astral = i - start == 3 && (static_cast<unsigned char>(text[start]) & 0xF8) == 0xF0;
            if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0xC0) start = i;  // a stray byte
            i = start;
            // A 1 before a four-byte character therefore reads as 256.
            weight *= astral ? 256u : 16u;
            continue;
        }
        const int d = hex_digit(c);
        // A character that is no hex digit adds nothing yet still takes a place, so 1G gives 16.
        if (d > 0) value += static_cast<uint32_t>(d) * weight;
        weight *= 16u;
    }
    return static_cast<int>(value);
}

std::string qe_stringFromArray(const std::vector<std::string>& array, std::string_view delimiter) {
    std::string out;
    for (size_t i = 0; i < array.size(); ++i) {
        // Decided by index, so empty elements keep their place: a, an empty string and b join as
        // a,,b.
        if (i > 0) out += delimiter;
        out += array[i];
    }
    return out;
}

std::string qe_stringFromArray(const ValueArray& array, std::string_view delimiter) {
    std::string out;
    for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += delimiter;
        out += array[i].stringValue();
    }
    return out;
}

std::string qe_urlEncodedWtihDictionary(const ValueDictionary& dictionary) {
    std::string out;
    for (const auto& [key, value] : dictionary) {
        if (!out.empty()) out += '&';
        out += qe_urlEncodedString(key) + "=" + qe_urlEncodedString(value.stringValue());
    }
    return out;
}

std::string qe_urlEncodedWtihDictionary(const std::map<std::string, std::string>& dictionary) {
    std::string out;
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first) out += '&';
        first = false;
        out += qe_urlEncodedString(key) + "=" + qe_urlEncodedString(value);
    }
    return out;
}

// Works byte by byte: a space becomes %20, not a plus, and a two-byte character becomes two
// escapes.
std::string qe_urlEncodedString(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // The cast to unsigned above keeps c >> 4 in 0 to 15; a negative char would index
            // before the table.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// n counts the continuation bytes, each adding six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
bool qe_detail::validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects values that fit a shorter form, such as C0 80 for 0, and surrogates or values
        // past 0x10FFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> qe_urlDecodedString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it stands, and so is a plus.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(static_cast<unsigned char>(text[i + 1]));
            const int lo = hex_digit(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Together with the loop's step this skips the escape, so %2541 becomes %41 and is
                // not decoded again.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    if (!qe_detail::validUtf8(out)) return std::nullopt;
    return out;
}
