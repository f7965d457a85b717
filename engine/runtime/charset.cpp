// Character-set conversion and detection over the GBK and Big5 tables of
// charset_tables.cpp.
//
// GBK index of a two-byte code (trail byte 0x7F never occurs):
//   lead 0x81-0xA0, trail 0x40-0xFE (190 per lead)        ->     0 ..  6079
//   lead 0xA1-0xA9: position in gbk_a1a9_codes (868)       ->  6080 ..  6947
//   lead 0xAA-0xAF, trail 0x40-0xA0 (96 per lead)          ->  6948 ..  7523
//   lead 0xB0-0xF7, trail 0x40-0xFE                        ->  7524 .. 21203
//   lead 0xF8-0xFE, trail 0x40-0xA0, up to 0xFE4F          -> 21204 .. 21795
// Big5 index: lead 0xA1-0xF9 without 0xC8, trail 0x40-0x7E and 0xA1-0xFE
// (157 per lead), without 0xA3C0-0xA3FE, last code 0xF9DC -> 0 .. 13718.
#include "engine/runtime/charset.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/charset_tables.h"

namespace {

using namespace charset_tables;

// Text moves between encodings through a Unicode code point: a two-byte code becomes a table
// index, the index a code point, and a binary search in the reverse tables leads back to a code.
// One converter drives the double-byte and UTF-8 directions, and the public functions choose its
// two ends and reshape its result. Detection reads the text twice, once as byte pairs and once as
// UTF-8, then weighs the character counts of both readings. The detecting converters run that
// first and then convert or merely copy. Nothing is kept between calls; the shared tables are only
// read.
constexpr uint32_t kMaxUtf8CodePoint = 0xFFE5;

// Position of a trail byte among 0x40..lim without 0x7F, or -1.
inline int32_t trail_pos(uint32_t trail, uint32_t lim) {
    // 0x7F is refused here, so the subtraction below can close the gap it leaves: 0x7E gives 62
    // and 0x80 gives 63. A limit of 0xFE therefore yields positions 0 to 189, and 0xA0 yields 0 to
    // 95.
    if (trail < 0x40 || trail > lim || trail == 0x7F) return -1;
    return static_cast<int32_t>(trail - 0x40 - (trail > 0x7F ? 1 : 0));
}

// Each lead range has its own base and row width, which must match the order of gbk_to_unicode.
// For 0xB0A1 the trail position is 96 and the row is 0, so the index is 7524 + 96 = 7620.
int32_t gbk_index(uint16_t code) {
    const uint32_t lead = code >> 8;
    const uint32_t trail = code & 0xFF;
    if (lead >= 0x81 && lead <= 0xA0) {
        const int32_t t = trail_pos(trail, 0xFE);
        return t < 0 ? -1 : static_cast<int32_t>((lead - 0x81) * 190) + t;
    }
    if (lead >= 0xA1 && lead <= 0xA9) {
        const uint16_t* end = gbk_a1a9_codes + kGbkA1A9Count;
        // This block has holes, so the position comes from a search instead of arithmetic;
        // gbk_a1a9_codes must stay in ascending order.
        const uint16_t* it = std::lower_bound(gbk_a1a9_codes, end, code);
        if (it == end || *it != code) return -1;
        return 6080 + static_cast<int32_t>(it - gbk_a1a9_codes);
    }
    if (lead >= 0xAA && lead <= 0xAF) {
        const int32_t t = trail_pos(trail, 0xA0);
        return t < 0 ? -1 : 6948 + static_cast<int32_t>((lead - 0xAA) * 96) + t;
    }
    if (lead >= 0xB0 && lead <= 0xF7) {
        const int32_t t = trail_pos(trail, 0xFE);
        return t < 0 ? -1 : 7524 + static_cast<int32_t>((lead - 0xB0) * 190) + t;
    }
    if (lead >= 0xF8 && lead <= 0xFE && code <= 0xFE4F) {
        const int32_t t = trail_pos(trail, 0xA0);
        return t < 0 ? -1 : 21204 + static_cast<int32_t>((lead - 0xF8) * 96) + t;
    }
    return -1;
}

// Gaps in the code space are squeezed out, so the index has no holes. 0xA440 gives 3 * 157 + 0 -
// 63 = 408, directly after the last code of lead 0xA3.
int32_t big5_index(uint16_t code) {
    const uint32_t lead = code >> 8;
    const uint32_t trail = code & 0xFF;
    if (lead < 0xA1 || lead > 0xF9 || lead == 0xC8 || code > 0xF9DC) return -1;
    if (code >= 0xA3C0 && code <= 0xA3FE) return -1;
    int32_t t;
    if (trail >= 0x40 && trail <= 0x7E) {
        t = static_cast<int32_t>(trail - 0x40);
    } else if (trail >= 0xA1 && trail <= 0xFE) {
        // The 63 trails 0x40-0x7E come first in a row, so 0xA1 continues at 63.
        t = static_cast<int32_t>(trail - 0xA1 + 63);
    } else {
        return -1;
    }
    int32_t idx = static_cast<int32_t>((lead - 0xA1 - (lead > 0xC8 ? 1 : 0)) * 157) + t;
    // The 63 refused codes 0xA3C0-0xA3FE take no index, so later leads move down by that many.
    if (lead > 0xA3) idx -= 63;
    return idx;
}

// The two arrays run in parallel and unicode must be ascending. 0 means no code.
uint16_t reverse_lookup(const uint16_t* unicode, const uint16_t* codes, uint32_t count, uint32_t cp) {
    // Without this test the narrowing cast below would search for the wrong value: 0x10041 would
    // be looked up as 0x0041.
    if (cp > 0xFFFF) return 0;
    const uint16_t* end = unicode + count;
    const uint16_t* it = std::lower_bound(unicode, end, static_cast<uint16_t>(cp));
    if (it == end || *it != cp) return 0;
    return codes[it - unicode];
}

uint16_t gbk_lookup(uint16_t code) {
    const int32_t idx = gbk_index(code);
    return idx < 0 ? kNone : gbk_to_unicode[idx];
}

uint16_t big5_lookup(uint16_t code) {
    const int32_t idx = big5_index(code);
    return idx < 0 ? kNone : big5_to_unicode[idx];
}

uint16_t to_gbk(uint32_t cp) { return reverse_lookup(gbk_reverse_unicode, gbk_reverse_code, gbk_reverse_count, cp); }
uint16_t to_big5(uint32_t cp) {
    return reverse_lookup(big5_reverse_unicode, big5_reverse_code, big5_reverse_count, cp);
}

// The round trip refuses a code whose code point maps back to a different code. Only detection
// asks for this; convert accepts whatever gbk_lookup can map.
bool gbk_valid(uint16_t code) {
    const uint16_t u = gbk_lookup(code);
    return u != kNone && to_gbk(u) == code;
}

bool big5_valid(uint16_t code) {
    const uint16_t u = big5_lookup(code);
    return u != kNone && to_big5(u) == code;
}

// The order of the tests matters where ranges overlap: 0xB0A0 fits the first and third tests and
// gets class 0, while 0xB040 gets class 2.
uint32_t gbk_class(uint16_t code) {
    const uint32_t lead = code >> 8;
    const uint32_t trail = code & 0xFF;
    if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA0 && trail <= 0xFE) return 0;
    if (lead >= 0x81 && lead <= 0xA0 && trail >= 0x40 && trail <= 0xFE) return 1;
    if (lead >= 0xAA && lead <= 0xFE && trail >= 0x40 && trail <= 0xA0) return 2;
    if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA0 && trail <= 0xEF) return 3;
    if (lead >= 0xA8 && lead <= 0xA9 && trail >= 0x40 && trail <= 0x95) return 4;
    return 255;
}

// UTF-8 encoding of one code point up to 0xFFE5: 1, 2 or 3 bytes, or -1.
int32_t utf8_encode(uint32_t cp, uint8_t* out) {
    if (cp > kMaxUtf8CodePoint) return -1;
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    // Example: 0x4E2D splits into 4, 0x38 and 0x2D, giving E4 B8 AD.
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
}

inline bool is_cont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// UTF-8 decoding of the character starting at p (NUL-terminated): a byte below
// 0xC0 stands for itself; lead bytes 0xF0 and above, and a lead byte whose
// continuation bytes are missing, are refused. Returns the code point or -1;
// *used receives the bytes the character takes.
int32_t utf8_decode(const uint8_t* p, uint32_t* used) {
    const uint8_t b = p[0];
    if (b < 0xC0) {
        *used = 1;
        return b;
    }
    if (b >= 0xF0) return -1;
    // The terminator is not a continuation byte, so a sequence cut off by the end of the text
    // fails here or at the third byte, before anything past the NUL is read.
    if (!is_cont(p[1])) return -1;
    if (b < 0xE0) {
        *used = 2;
        return static_cast<int32_t>(((b & 0x1Fu) << 6) | (p[1] & 0x3Fu));
    }
    if (!is_cont(p[2])) return -1;
    *used = 3;
    return static_cast<int32_t>(((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
}

enum class Enc { kGbk, kBig5, kUtf8 };

// The common converter: the number of converted characters or -1; *capacity
// receives the bytes written (or needed, with a null out).
int32_t convert(Enc from, Enc to, const char* in_text, uint32_t len, char* out_text, uint32_t* capacity) {
    if (in_text == nullptr || capacity == nullptr) return -1;
    // The limit of len + 1 exposes both mismatches: an early NUL gives less than len, a missing
    // one gives len + 1. The loop relies on in[len] being 0 when it looks one byte ahead. Widening
    // to size_t keeps the addition from wrapping.
    if (strnlen(in_text, static_cast<size_t>(len) + 1) != len) return -1;
    const auto* in = reinterpret_cast<const uint8_t*>(in_text);
    auto* out = reinterpret_cast<uint8_t*>(out_text);
    const uint32_t cap = *capacity;
    // The zero fill also supplies the terminator, since success requires pos to end below cap.
    if (out != nullptr && cap > 0) memset(out, 0, cap);

    uint32_t pos = 0;  // bytes written (or needed)
    int32_t converted = 0;
    // Room is reserved for the longest result before the real length is known, so with 2 bytes
    // left a character fails even if its UTF-8 form takes 2.
    const uint32_t need = to == Enc::kUtf8 ? 3 : 2;
    uint32_t i = 0;
    while (i < len) {
        const uint8_t b = in[i];
        bool single;
        switch (from) {
            case Enc::kGbk:
                single = b < 0x81 || i + 1 == len;
                break;
            case Enc::kBig5:
                single = b < 0xA1 || i + 1 == len;
                break;
            default:
                // A lead byte followed by ASCII or by the terminator passes through unchanged. One
                // followed by a byte from 0x80 up goes to utf8_decode, and a refusal there fails
                // the whole conversion.
                single = b < 0xC0 || in[i + 1] < 0x80;
                break;
        }
        // Bytes copied here are not included in the returned count, so pure ASCII input returns 0.
        if (single) {
            if (out != nullptr) {
                if (pos >= cap) {
                    *capacity = pos;
                    return -1;
                }
                out[pos] = b;
            }
            ++pos;
            ++i;
            continue;
        }
        // A character to convert: to a code point first.
        uint32_t cp;
        if (from == Enc::kUtf8) {
            uint32_t used = 0;
            const int32_t d = utf8_decode(in + i, &used);
            if (d < 0) {
                *capacity = pos;
                return -1;
            }
            cp = static_cast<uint32_t>(d);
            i += used;
        } else {
            const uint16_t code = static_cast<uint16_t>(b << 8 | in[i + 1]);
            cp = from == Enc::kGbk ? gbk_lookup(code) : big5_lookup(code);
            if (cp == kNone) {
                *capacity = pos;
                return -1;
            }
            i += 2;
        }
        // pos never exceeds cap when there is an output, so the subtraction cannot wrap.
        if (out != nullptr && cap - pos < need) {
            *capacity = pos;
            return -1;
        }
        uint8_t buf[3];
        uint32_t n;
        if (to == Enc::kUtf8) {
            // This fails for a mapped code point above 0xFFE5.
            const int32_t e = utf8_encode(cp, buf);
            if (e < 0) {
                *capacity = pos;
                return -1;
            }
            n = static_cast<uint32_t>(e);
        } else {
            const uint16_t code = to == Enc::kGbk ? to_gbk(cp) : to_big5(cp);
            if (code == 0) {
                *capacity = pos;
                return -1;
            }
            buf[0] = static_cast<uint8_t>(code >> 8);
            buf[1] = static_cast<uint8_t>(code & 0xFF);
            n = 2;
        }
        if (out != nullptr) memcpy(out + pos, buf, n);
        pos += n;
        ++converted;
    }
    *capacity = pos;
    // Four ASCII bytes fail with a capacity of 4 and succeed with 5. The length measured with a
    // null out leaves the terminator out, so the caller must add one byte. An empty input also
    // fails with a capacity of 0.
    if (out != nullptr && pos >= cap) return -1;  // no spare byte for the terminator
    return converted;
}

// Drops the character count that convert returns on success.
inline int32_t status_of(int32_t r) { return r < 0 ? -1 : 0; }

// Copies a string already in the wanted encoding: at most the capacity.
int32_t copy_text(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    if (in == nullptr || capacity == nullptr) return -1;
    if (out == nullptr) {
        *capacity = len;
        return 0;
    }
    const uint32_t n = std::min(len, *capacity);
    memcpy(out, in, n);
    if (*capacity > n) memset(out + n, 0, *capacity - n);
    *capacity = n;
    return 0;
}

}  // namespace

int32_t gbk_to_utf8(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    const int32_t r = convert(Enc::kGbk, Enc::kUtf8, in, len, out, capacity);
    // On failure convert leaves the bytes produced so far in *capacity; this clears them. The null
    // test is needed because a null capacity also arrives here as -1.
    if (r < 0 && capacity != nullptr) *capacity = 0;
    return status_of(r);
}

int32_t utf8_to_gbk(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    return status_of(convert(Enc::kUtf8, Enc::kGbk, in, len, out, capacity));
}

int32_t big5_to_utf8(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    return status_of(convert(Enc::kBig5, Enc::kUtf8, in, len, out, capacity));
}

int32_t utf8_to_big5(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    return status_of(convert(Enc::kUtf8, Enc::kBig5, in, len, out, capacity));
}

int32_t big5_to_gbk(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    return convert(Enc::kBig5, Enc::kGbk, in, len, out, capacity);
}

int32_t utf16_to_utf8(const uint16_t* units, uint32_t count, char* out, uint32_t* length) {
    if (units == nullptr || length == nullptr) return -1;
    if (out == nullptr) {
        uint32_t needed = 0;
        for (uint32_t i = 0; i < count && units[i] <= kMaxUtf8CodePoint; ++i) {
            // These thresholds must agree with utf8_encode, or the measured length would differ
            // from what is written.
            needed += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
        }
        *length = needed;
        return static_cast<int32_t>(needed);
    }
    const uint32_t cap = *length;
    if (cap == 0) return -1;
    auto* o = reinterpret_cast<uint8_t*>(out);
    uint32_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Four bytes cover the longest encoding plus the terminator, even when the next unit is
        // ASCII: "abc" with a capacity of 5 stops after "ab" and still returns 0. The measured
        // length plus 3 is enough for a complete result.
        if (units[i] > kMaxUtf8CodePoint || cap - pos < 4) break;
        pos += static_cast<uint32_t>(utf8_encode(units[i], o + pos));
    }
    o[pos] = 0;
    *length = pos;
    return 0;
}

namespace {

// Counts of one reading of a text: characters, and by GBK class 1, 2 and
// 0 or 3 (a UTF-8 reading also counts characters that have no GBK code).
struct Reading {
    uint32_t total = 0, c1 = 0, c2 = 0, c03 = 0, no_gbk = 0;
    bool possible = true;

    // Classes 4 and 255 raise no counter here, so total can exceed the sum of the others; decide
    // depends on that difference.
    void count_class(uint16_t gbk_code) {
        if (gbk_code == 0) {
            ++no_gbk;
            return;
        }
        const uint32_t k = gbk_class(gbk_code);
        if (k == 1)
            ++c1;
        else if (k == 2)
            ++c2;
        else if (k == 0 || k == 3)
            ++c03;
    }
    // The reading stops counting at its first invalid code.
    void fail() {
        // The class counts keep their old values, which does no harm because decide looks at them
        // only when both totals are nonzero.
        possible = false;
        total = 0;
    }
};

// Pass 1: the GBK and Big5 double-byte readings side by side. A lead byte
// right before the end leaves both with nothing.
void read_double_byte(const uint8_t* s, Reading* gbk, Reading* big5) {
    for (size_t i = 0; s[i] != 0;) {
        const uint8_t b = s[i];
        if (b <= 0x80 || b == 0xFF) {
            ++i;
            continue;
        }
        const uint8_t x = s[i + 1];
        if (x == 0) {
            gbk->total = 0;
            big5->total = 0;
            return;
        }
        const uint16_t c = static_cast<uint16_t>(b << 8 | x);
        if (gbk->possible) {
            if (gbk_valid(c)) {
                ++gbk->total;
                gbk->count_class(c);
            } else {
                gbk->fail();
            }
        }
        // Both readings share the same pair boundaries. A pair with a lead of 0x81-0xA0 ends the
        // Big5 reading, since big5_index starts at 0xA1.
        if (big5->possible) {
            if (big5_valid(c)) {
                ++big5->total;
                const uint16_t g = to_gbk(big5_lookup(c));
                // A Big5 character without a GBK code counts in total only, not in no_gbk as in
                // the UTF-8 reading.
                if (g != 0) big5->count_class(g);
            } else {
                big5->fail();
            }
        }
        if (!gbk->possible && !big5->possible) return;
        i += 2;
    }
}

// Pass 2: the UTF-8 reading (two- and three-byte sequences).
void read_utf8(const uint8_t* s, Reading* utf8) {
    for (size_t i = 0; s[i] != 0;) {
        const uint8_t b = s[i];
        if (b <= 0x80 || b == 0xFF) {
            ++i;
            continue;
        }
        if (b < 0xC0 || b > 0xEF || !is_cont(s[i + 1])) {
            utf8->total = 0;
            return;
        }
        ++utf8->total;
        uint32_t used = 0;
        const int32_t cp = utf8_decode(s + i, &used);
        // A three-byte lead with only one continuation byte fails to decode, yet it stays in total
        // and counts as having no GBK code.
        utf8->count_class(cp < 0 ? 0 : to_gbk(static_cast<uint32_t>(cp)));
        i += 2;
        // The third byte is skipped only if it belongs to the sequence; otherwise it is read as
        // the start of the next character.
        if (b >= 0xE0 && is_cont(s[i])) ++i;
    }
}

// UTF-8 against the stronger double-byte reading d (GBK or Big5).
CHARSET decide(CHARSET dbcs, const Reading& d, const Reading& u) {
    // A reading with total 0 drops out. Both cannot be 0 here, because charset_detect has already
    // answered plain in that case.
    if (d.total == 0 || u.total == 0) return d.total != 0 ? dbcs : CHARSET_UTF8;
    // True when the UTF-8 reading holds nothing of class 2, 4 or 255.
    const bool all_known = u.total == u.c03 + u.no_gbk + u.c1;
    const bool none_common = u.c03 + u.c1 + u.c2 == 0;
    if (u.no_gbk > 0 && none_common && d.c03 == 0) return CHARSET_UTF8;
    if (d.total == d.c03) return dbcs;
    // False when the UTF-8 reading consists only of class 0 or 3 characters and ones without a GBK
    // code; UTF-8 then wins below.
    if (u.total != u.c03 + u.no_gbk) {
        if (u.c03 < d.c03) return dbcs;
        if (d.total != d.c1 + d.c03) {
            if (all_known) return CHARSET_UTF8;
            if (u.c1 < d.c1) return dbcs;
        } else if (u.c1 < d.c1 || !all_known) {
            return dbcs;
        }
        // Both branches above returned if u.c1 was smaller, so this condition holds only when the
        // c1 counts are equal. Class 2 then decides: with c1 at 1 on both sides and d.c2 at 2, 1 <
        // 2 picks the double-byte set.
        if (d.c1 >= u.c1) return (u.c1 < d.c2 || d.c2 >= u.c2) ? dbcs : CHARSET_UTF8;
    }
    return CHARSET_UTF8;
}

}  // namespace

// Example: E4 B8 AD has an odd number of high bytes, so the pair reading ends with both totals at
// 0, while the UTF-8 reading counts one character and wins.
CHARSET charset_detect(const char* text) {
    if (text == nullptr) return CHARSET_PLAIN;
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    Reading gbk, big5, utf8;
    read_double_byte(s, &gbk, &big5);
    read_utf8(s, &utf8);
    if (gbk.total == 0 && big5.total == 0 && utf8.total == 0) return CHARSET_PLAIN;
    // Equal totals go to GBK.
    if (gbk.total < big5.total) return decide(CHARSET_BIG5, big5, utf8);
    return decide(CHARSET_GBK, gbk, utf8);
}

// Detection scans up to the NUL whatever len says, so the text must be terminated even when it is
// only copied.
int32_t charset_to_utf8(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    if (in == nullptr || capacity == nullptr) return -1;
    switch (charset_detect(in)) {
        case CHARSET_GBK:
            return gbk_to_utf8(in, len, out, capacity);
        case CHARSET_BIG5:
            return big5_to_utf8(in, len, out, capacity);
        default:
            return copy_text(in, len, out, capacity);
    }
}

int32_t charset_to_gbk(const char* in, uint32_t len, char* out, uint32_t* capacity) {
    if (in == nullptr || capacity == nullptr) return -1;
    switch (charset_detect(in)) {
        case CHARSET_UTF8:
            return utf8_to_gbk(in, len, out, capacity);
        case CHARSET_BIG5:
            // big5_to_gbk returns a character count, which has to become 0 to match the other
            // branches.
            return status_of(big5_to_gbk(in, len, out, capacity));
        default:
            return copy_text(in, len, out, capacity);
    }
}

// These wrappers expose the file-local look-ups, so changing a helper changes their results too.
int32_t charset_gbk_index(uint16_t code) { return gbk_index(code); }
int32_t charset_big5_index(uint16_t code) { return big5_index(code); }
uint16_t charset_gbk_to_unicode(uint16_t code) { return gbk_lookup(code); }
uint16_t charset_big5_to_unicode(uint16_t code) { return big5_lookup(code); }
uint16_t charset_unicode_to_gbk(uint32_t code_point) { return to_gbk(code_point); }
uint16_t charset_unicode_to_big5(uint32_t code_point) { return to_big5(code_point); }
uint32_t charset_gbk_class(uint16_t code) { return gbk_class(code); }
