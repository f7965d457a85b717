/*
 * Tests and formats texts without changing the caller's copy. The white-space and wide-character
 * tests step through UTF-8 with nextCodePoint, while the capital, blank and address tests work on
 * single bytes. The functions share no state, so calls may come in any order.
 */
#include "core/NSString_FZ.h"

#include <cstdio>

namespace {

// The code point at s[i] (advancing i); U+FFFD-like 0x110000 for bytes that
// are not UTF-8 (one byte consumed).
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the sequence length; 0 marks a stray continuation byte (0x80 to 0xBF).
    // The size test that follows keeps a sequence cut off at the end from being read past the
    // text.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0x110000;
    }
    // Keeps the payload bits of the lead byte, then adds six per continuation byte: E4 B8 AD gives
    // 4, 0x138, then 0x4E2D.
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            // Skips only the lead byte, so the byte that broke the sequence is decoded afresh by
            // the next call.
            ++i;
            return 0x110000;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

bool isWhiteOrNewline(uint32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a URL may hold as they are (RFC 3986 unreserved and reserved).
bool isUrlChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case ':':
        case '/':
        case '?':
        case '#':
        case '[':
        case ']':
        case '@':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string fz_stringWithFileSize(uint64_t size) {
    char buf[64];
    const double d = static_cast<double>(size);
    // Plain bytes stop at 1,000 but K divides by 1,024, so 1000 gives "1.0K" and 1048575 gives
    // "1024.0K".
    if (size < 1000) {
        std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(size));
    } else if (size < 1048576ULL) {
        std::snprintf(buf, sizeof buf, "%.1fK", d / 1024.0);
    } else if (size < 1073741824ULL) {
        std::snprintf(buf, sizeof buf, "%.1fM", d / 1048576.0);
    } else if (size < (1ULL << 40)) {
        std::snprintf(buf, sizeof buf, "%.1fG", d / 1073741824.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1fT", d / 1099511627776.0);
    }
    return buf;
}

namespace NSString_FZ {

bool nullForString(const std::optional<std::string>& text) { return !text || text->empty(); }

bool isEmptyString(const std::optional<std::string>& text, bool cleanWhiteSpace) {
    if (!text || text->empty()) return true;
    if (!cleanWhiteSpace) return false;
    // Malformed bytes decode to 0x110000, which is not white space, so they make the text
    // non-empty.
    size_t i = 0;
    while (i < text->size())
        if (!isWhiteOrNewline(nextCodePoint(*text, i))) return false;
    return true;
}

bool containChineseWord(std::string_view text) {
    size_t i = 0;
    // The limit is exclusive: U+00E0 (224) passes, while U+00E9 (233) returns true.
    while (i < text.size())
        if (nextCodePoint(text, i) > 224) return true;
    return false;
}

bool containCapitalWord(std::string_view text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

bool containBlankSpace(std::string_view text) { return text.find(' ') != std::string_view::npos; }

bool legalStrURL(std::string_view text) {
    const size_t first = text.find('.');
    if (first == std::string_view::npos) return false;
    // Only the ends are tested, so "a..b" is accepted. back() is valid because a dot was found.
    return first > 0 && text.back() != '.';
}

bool isLegalURL(std::string_view text) {
    // Checks characters over the whole text before its structure: each "%" needs two hex digits
    // after it, so "%2" at the end is refused.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!isUrlChar(text[i])) {
            return false;
        }
    }
    // The scheme is what precedes the first colon; it starts with a letter and continues with
    // letters, digits, "+", "-" or ".".
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return false;
    for (size_t i = 1; i < colon; ++i)
        if (!isAlpha(text[i]) && !isDigit(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.') return false;
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host contains colons itself, so it ends at "]" and not at the first colon.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return !host.empty();
}

std::string filterWebString(std::string_view text, const ValueArray& tags) {
    std::string out(text);
    // The order matters when tags overlap: with "ab" then "xaby" in the array, "xaby" is removed
    // whole, whereas starting with "ab" would leave "xy".
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        const std::string* tag = it->string();
        // An empty tag would match at every position without shortening the text, and the loop
        // would not end.
        if (tag == nullptr || tag->empty()) continue;
        // The search resumes at the cut, so text joined across it is not matched again: removing
        // "ab" from "aabb" leaves "ab".
        size_t pos = 0;
        while ((pos = out.find(*tag, pos)) != std::string::npos) out.erase(pos, tag->size());
    }
    return out;
}

}  // namespace NSString_FZ
