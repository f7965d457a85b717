/*
 * Converts between UTF-8 byte offsets and UTF-16 units and groups code points into the characters
 * a user sees. The walks all rely on decode and units, so lengths and offsets agree even for
 * malformed text, where a bad byte counts as one unit. Clusters carry both byte and unit
 * positions, so callers can cut the string or return a range from the same pass.
 */
#include "ui/NSRange.h"

namespace {

// Decodes one code point at i; its byte length in *len (1 for an invalid byte).
char32_t decode(std::string_view s, size_t i, size_t* len) {
    auto b = static_cast<unsigned char>(s[i]);
    // The bounds test comes first, so a sequence cut off by the end of the text is invalid and
    // nothing is read past it.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b < 0x80) {
        *len = 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0 && cont(1)) {
        *len = 2;
        return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    }
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        *len = 3;
        // The masks strip the marker bits and any sign extension: E2 82 AC gives 0x2000 | 0x80 |
        // 0x2C = 0x20AC.
        return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    }
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        *len = 4;
        return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    }
    *len = 1;
    return 0xFFFD;
}

// UTF-16 needs a surrogate pair, two units, from 0x10000 up.
size_t units(char32_t c) { return c >= 0x10000 && c != 0xFFFD ? 2 : 1; }

bool joinsPrevious(char32_t c) {
    return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0x0300 && c <= 0x036F) || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F);
}

struct Cluster {
    size_t byteStart, byteEnd, unitStart, unitEnd;
};

std::vector<Cluster> clusters(std::string_view s) {
    std::vector<Cluster> out;
    size_t i = 0, u = 0;
    bool afterJoiner = false;
    while (i < s.size()) {
        size_t len;
        char32_t c = decode(s, i, &len);
        size_t n = units(c);
        // A joining mark at the very start of the text has nothing to attach to and opens its own
        // cluster.
        if (!out.empty() && (joinsPrevious(c) || afterJoiner)) {
            out.back().byteEnd = i + len;
            out.back().unitEnd = u + n;
        } else {
            out.push_back(Cluster{i, i + len, u, u + n});
        }
        // A joiner binds on both sides: emoji, joiner, emoji is one cluster of 2 + 1 + 2 = 5
        // units.
        afterJoiner = c == 0x200D;
        i += len;
        u += n;
    }
    return out;
}

}  // namespace

size_t utf16Length(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len;
        n += units(decode(text, i, &len));
        i += len;
    }
    return n;
}

size_t utf8OffsetOfUtf16(std::string_view text, size_t pos) {
    size_t u = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t len;
        size_t n = units(decode(text, i, &len));
        // A position inside a surrogate pair goes back to its start: for "a" and an emoji, pos 2
        // gives byte 1. Positions past the end give the byte length.
        if (u + n > pos) return i;
        u += n;
        i += len;
    }
    return i;
}

bool replaceUtf16Range(std::string& text, NSRange range, std::string_view replacement) {
    size_t total = utf16Length(text);
    // Subtracting avoids the wrap-around that location + length could have with a huge length. The
    // text stays untouched on failure.
    if (range.location > total || range.length > total - range.location) return false;
    size_t a = utf8OffsetOfUtf16(text, range.location);
    size_t b = utf8OffsetOfUtf16(text, range.location + range.length);
    text.replace(a, b - a, replacement);
    return true;
}

std::vector<std::string> keyboardCharacters(std::string_view text) {
    std::vector<std::string> out;
    for (const Cluster& c : clusters(text)) out.emplace_back(text.substr(c.byteStart, c.byteEnd - c.byteStart));
    return out;
}

NSRange utf16RangeOfCharacterBefore(std::string_view text, size_t pos) {
    NSRange r{0, 0};
    for (const Cluster& c : clusters(text)) {
        if (c.unitEnd > pos) break;
        r = NSRange{c.unitStart, c.unitEnd - c.unitStart};
    }
    // With a five-unit cluster at 0 and pos 3, no cluster ends in time, so the result is {2, 1}.
    if (r.location + r.length < pos && pos > 0) r = NSRange{pos - 1, 1};  // inside a cluster: one unit
    return pos == 0 ? NSRange{0, 0} : r;
}
