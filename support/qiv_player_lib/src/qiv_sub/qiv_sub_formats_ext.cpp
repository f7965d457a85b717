// Subtitle format readers, second half: MPSub, AQTitle, SubViewer 2.0,
// SubRip 0.9, JACOsub, MPL2, timed-text transcript XML, LRC lyrics and
// PowerDivX. Each fills the zeroed work record it is given; on NULL or
// QIV_SUB_ERR it leaves no line behind in that record.

#include "qiv_sub/qiv_sub_formats.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kLineSize = QIV_SUB_WORK_BUFFER;

bool qiv_sub_ext_eol(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool qiv_sub_ext_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool qiv_sub_ext_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Frees every line of the record and answers `result` (NULL or ERR).
subtitle_tag* qiv_sub_ext_drop(subtitle_tag* sub, subtitle_tag* result) {
    for (int32_t i = 0; i < QIV_SUB_MAX_TEXT; ++i) {
        std::free(sub->text[i]);
        sub->text[i] = nullptr;
    }
    sub->lines = 0;
    return result;
}

// Splits text into lines from `first` on and records the line count.
void qiv_sub_ext_split(subtitle_tag* sub, const char* text, int32_t first) {
    sub->lines = qiv_sub_set_multiline_text(sub, text, first);
}

// Centiseconds from hours, minutes, seconds and hundredths (kept modulo 2^32
// like the unsigned fields they go to).
uint32_t qiv_sub_ext_time(int64_t h, int64_t m, int64_t s, int64_t cs) {
    return static_cast<uint32_t>(h * 360000 + m * 6000 + s * 100 + cs);
}

// A non-negative double truncated into the record's unsigned range.
uint32_t qiv_sub_ext_truncate(double v) {
    if (!(v > 0.0)) return 0;  // also NaN
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// Copies `text` up to the line end into a new line of the record.
bool qiv_sub_ext_add_line(subtitle_tag* sub, const char* text, size_t len) {
    if (sub->lines >= QIV_SUB_MAX_TEXT) return false;
    char* line = static_cast<char*>(std::malloc(len + 1));
    if (!line) return false;
    std::memcpy(line, text, len);
    line[len] = '\0';
    sub->text[sub->lines++] = line;
    return true;
}

// Removes white space at both ends of s in place.
void qiv_sub_ext_trim(char* s) {
    size_t skip = 0;
    while (s[skip] && qiv_sub_ext_blank(s[skip])) ++skip;
    if (skip) std::memmove(s, s + skip, std::strlen(s + skip) + 1);
    size_t len = std::strlen(s);
    while (len > 0 && qiv_sub_ext_blank(s[len - 1])) s[--len] = '\0';
}

}  // namespace

// ------------------------------------------------------------------ MPSub --
subtitle_tag* qiv_sub_read_mpsub(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    float gap = 0.0f;
    float duration = 0.0f;
    do {
        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
    } while (std::sscanf(line, "%f %f", &gap, &duration) != 2);

    qiv_sub_mpsub_position += gap * qiv_sub_mpsub_multiplier;
    current->start = qiv_sub_ext_truncate(qiv_sub_mpsub_position);
    qiv_sub_mpsub_position += duration * qiv_sub_mpsub_multiplier;
    current->end = qiv_sub_ext_truncate(qiv_sub_mpsub_position);

    while (current->lines < QIV_SUB_MAX_TEXT) {
        if (!qiv_sub_read_line(st, line, utf16)) {
            return current->lines ? current : nullptr;
        }
        const char* p = line;
        while (qiv_sub_ext_blank(*p)) ++p;
        if (qiv_sub_ext_eol(*p)) {
            return current->lines ? current : nullptr;
        }
        size_t len = 0;
        while (!qiv_sub_ext_eol(p[len])) ++len;
        if (!qiv_sub_ext_add_line(current, p, len)) return qiv_sub_ext_drop(current, nullptr);
    }
    // A full record: further text lines are skipped with the search for the
    // next timing line, and the file reads on.
    return current;
}

// --------------------------------------------------------------- AQTitle --
subtitle_tag* qiv_sub_read_aqt(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    for (;;) {
        long start = 0;
        do {
            if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
        } while (std::sscanf(line, "-->> %ld", &start) < 1);
        current->start = static_cast<uint32_t>(start);

        if (qiv_sub_previous_end == 0) {
            qiv_sub_previous_end = current->start ? current->start - 1 : 0;
        }

        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
        qiv_sub_read_text(&current->text[0], line);
        current->lines = 1;
        current->end = current->start;  // completed by the next block

        if (!qiv_sub_read_line(st, line, utf16)) return current;
        qiv_sub_ext_split(current, line, 1);

        bool empty0 = !current->text[0] || current->text[0][0] == '\0';
        bool empty1 = !current->text[1] || current->text[1][0] == '\0';
        if (!(empty0 && empty1)) return current;
        // A void block: it only marks the end of the block before it.
        qiv_sub_ext_drop(current, nullptr);
        current->start = 0;
        current->end = 0;
    }
}

// --------------------------------------------------------- SubViewer 2.0 --
subtitle_tag* qiv_sub_read_subviewer2(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    while (!current->text[0]) {
        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
        if (line[0] != '{') continue;
        int h = 0, m = 0, s = 0, ms = 0;
        if (std::sscanf(line, "{T %d:%d:%d:%d", &h, &m, &s, &ms) < 4) continue;
        current->start = qiv_sub_ext_time(h, m, s, ms / 10);
        while (current->lines < QIV_SUB_MAX_TEXT) {
            if (!qiv_sub_read_line(st, line, utf16)) break;
            if (line[0] == '}') break;
            size_t len = 0;
            while (!qiv_sub_ext_eol(line[len])) ++len;
            if (len == 0) break;
            if (!qiv_sub_ext_add_line(current, line, len)) return qiv_sub_ext_drop(current, nullptr);
        }
    }
    return current;
}

// ----------------------------------------------------------- SubRip 0.9 --
subtitle_tag* qiv_sub_read_subrip09(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    for (;;) {
        int h = 0, m = 0, s = 0;
        do {
            if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
        } while (std::sscanf(line, "[%d:%d:%d]", &h, &m, &s) < 3);
        current->start = qiv_sub_ext_time(h, m, s, 0);

        // A void block before this one has already marked the end of the
        // record before it; keep that mark.
        if (qiv_sub_previous_end == 0) {
            qiv_sub_previous_end = current->start ? current->start - 1 : 0;
        }

        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
        qiv_sub_ext_split(current, line, 0);

        bool empty0 = !current->text[0] || current->text[0][0] == '\0';
        if (!(empty0 && current->lines <= 1)) return current;
        qiv_sub_ext_drop(current, nullptr);
        current->start = 0;
    }
}

// --------------------------------------------------------------- JACOsub --
namespace {

// "#S" directive: a signed [[hours:]minutes:]seconds[.units] time.
void qiv_sub_jacosub_set_shift(const char* t) {
    while (*t == ' ' || *t == '\t') ++t;
    int64_t sign = 1;
    if (*t == '-') {
        sign = -1;
        ++t;
    } else if (*t == '+') {
        ++t;
    }
    unsigned a = 0, b = 0, c = 0;
    unsigned units = static_cast<unsigned>(qiv_sub_jacosub_shift);
    int64_t seconds;
    if (std::sscanf(t, "%u:%u:%u", &a, &b, &c) == 3) {
        seconds = static_cast<int64_t>(a) * 3600 + static_cast<int64_t>(b) * 60 + c;
        std::sscanf(t, "%*u:%*u:%*u.%u", &units);
    } else if (std::sscanf(t, "%u:%u", &a, &b) == 2) {
        seconds = static_cast<int64_t>(a) * 60 + b;
        std::sscanf(t, "%*u:%*u.%u", &units);
    } else if (std::sscanf(t, "%u", &a) == 1) {
        seconds = a;
        std::sscanf(t, "%*u.%u", &units);
    } else {
        return;  // no time: the shift stays
    }
    int64_t shift = sign * (seconds * static_cast<int64_t>(qiv_sub_jacosub_resolution) + units);
    if (shift > INT32_MAX) shift = INT32_MAX;
    if (shift < INT32_MIN) shift = INT32_MIN;
    qiv_sub_jacosub_shift = static_cast<int32_t>(shift);
}

void qiv_sub_jacosub_directive(const char* line) {
    size_t len = std::strlen(line);
    switch (std::toupper(static_cast<unsigned char>(line[1]))) {
        case 'S': {
            size_t delta = qiv_sub_ext_alpha(line[2]) ? 6 : 2;  // "#SHIFT" or "#S"
            if (delta <= len) qiv_sub_jacosub_set_shift(line + delta);
            break;
        }
        case 'T': {
            size_t delta = qiv_sub_ext_alpha(line[2]) ? 8 : 2;  // "#TIMERES" or "#T"
            unsigned resolution = 0;
            // A resolution of 0 would divide by zero: it is ignored.
            if (delta <= len && std::sscanf(line + delta, "%u", &resolution) == 1 && resolution > 0) {
                qiv_sub_jacosub_resolution = resolution;
            }
            break;
        }
        default:
            break;
    }
}

// Centiseconds of a time in 1/resolution units (plus the shift).
uint32_t qiv_sub_jacosub_time(double seconds, unsigned units) {
    double res = static_cast<double>(qiv_sub_jacosub_resolution);
    double total = seconds * res + units + qiv_sub_jacosub_shift;
    return qiv_sub_ext_truncate(total * 100.0 / res);
}

}  // namespace

namespace {

// The timing of a JACOsub line ("h:m:s.u h:m:s.u text" or "@u @u text"):
// true with the times set and the text copied to `text`.
bool jacosub_timing(const char* line, subtitle_tag* current, char* text) {
    unsigned a1 = 0, a2 = 0, a3 = 0, a4 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0;
    if (std::sscanf(line, "%u:%u:%u.%u %u:%u:%u.%u %3999[^\n\r]", &a1, &a2, &a3, &a4, &b1, &b2, &b3, &b4, text) >= 9) {
        current->start = qiv_sub_jacosub_time(a1 * 3600.0 + a2 * 60.0 + a3, a4);
        current->end = qiv_sub_jacosub_time(b1 * 3600.0 + b2 * 60.0 + b3, b4);
        return true;
    }
    if (std::sscanf(line, "@%u @%u %3999[^\n\r]", &a4, &b4, text) >= 3) {
        current->start = qiv_sub_jacosub_time(0.0, a4);
        current->end = qiv_sub_jacosub_time(0.0, b4);
        return true;
    }
    return false;
}

// What the event's directive word made of it.
enum class JacoDirective { kNone, kText, kSkip, kError };

// A leading directive word (letters or '[') sets the alignment (JL left, JR
// right, else centred) and goes; RDB, RDC, RLB and RLG events are skipped.
// `text` keeps what follows the directive; `work` is a scratch line.
JacoDirective jacosub_directive(subtitle_tag* current, char* text, char* work, char* directive) {
    char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (!qiv_sub_ext_alpha(*p) && *p != '[') return JacoDirective::kNone;
    if (std::sscanf(p, "%3999s %3999[^\n\r]", directive, work) < 2) return JacoDirective::kError;
    for (char* d = directive; *d; ++d) {
        if (qiv_sub_ext_alpha(*d)) *d = static_cast<char>(std::toupper(static_cast<unsigned char>(*d)));
    }
    if (std::strstr(directive, "RDB") || std::strstr(directive, "RDC") || std::strstr(directive, "RLB") ||
        std::strstr(directive, "RLG")) {
        return JacoDirective::kSkip;
    }
    if (std::strstr(directive, "JL")) {
        current->alignment = 1;
    } else if (std::strstr(directive, "JR")) {
        current->alignment = 3;
    } else {
        current->alignment = 2;
    }
    std::memmove(text, work, std::strlen(work) + 1);
    return JacoDirective::kText;
}

// Ends a line of the record: a copy of out[0, q). False without memory.
bool jacosub_line(subtitle_tag* current, char* out, char* q) {
    *q = '\0';
    current->text[current->lines] = strdup(out);
    if (!current->text[current->lines]) return false;
    ++current->lines;
    return true;
}

// The event's text from `from` (inside the kLineSize-byte line `text`) into
// lines of the record: comments in braces go, '~' is a blank, runs of blanks
// shrink to one, "\n" ends a line, other backslash codes go, a backslash at
// the end joins the next line of the file. `out` collects a line (the text
// never grows, so a line's room holds it). False without memory or at the
// end of the file inside a joined line.
bool jacosub_text(stream_tag* st, int32_t utf16, subtitle_tag* current, char* text, char* from, char* out, char* next) {
    int comment = 0;
    char* q = out;
    for (char* p = from; !qiv_sub_ext_eol(*p) && current->lines < QIV_SUB_MAX_TEXT; ++p) {
        switch (*p) {
            case '{':
                ++comment;
                break;
            case '}':
                if (comment) {
                    --comment;
                    if (p[1] == ' ') ++p;  // the blank after a comment goes too
                }
                break;
            case '~':
                if (!comment) *q++ = ' ';
                break;
            case ' ':
            case '\t':
                if (p[1] == ' ' || p[1] == '\t') break;
                if (!comment) *q++ = ' ';
                break;
            case '\\':
                if (p[1] == 'n') {
                    if (!jacosub_line(current, out, q)) return false;
                    q = out;
                    ++p;
                    break;
                }
                if (std::toupper(static_cast<unsigned char>(p[1])) == 'C' ||
                    std::toupper(static_cast<unsigned char>(p[1])) == 'F') {
                    ++p;
                    if (!qiv_sub_ext_eol(p[1])) ++p;  // never step over the end of the text
                    break;
                }
                if (p[1] != '\0' && std::strchr("BbDIiNTUu", p[1])) {
                    ++p;
                    break;
                }
                if (p[1] == '\\' || p[1] == '~' || p[1] == '{') {
                    ++p;
                } else if (qiv_sub_ext_eol(p[1])) {
                    // A backslash at the end joins the next line.
                    if (!qiv_sub_read_line(st, next, utf16)) return false;
                    qiv_sub_ext_trim(next);
                    size_t used = static_cast<size_t>(p + 1 - text);
                    size_t room = kLineSize - used - 1;
                    size_t add = std::strlen(next);
                    if (add > room) add = room;
                    std::memcpy(p + 1, next, add);
                    p[1 + add] = '\0';
                    break;
                }
                [[fallthrough]];
            default:
                if (!comment) *q++ = *p;
                break;
        }
    }
    return current->lines >= QIV_SUB_MAX_TEXT || jacosub_line(current, out, q);
}

}  // namespace

subtitle_tag* qiv_sub_read_jacosub(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line1[kLineSize];
    char line2[kLineSize];
    char directive[kLineSize];
    while (!current->text[0]) {
        if (!qiv_sub_read_line(st, line1, utf16)) return nullptr;
        if (!jacosub_timing(line1, current, line2)) {
            if (line1[0] == '#') qiv_sub_jacosub_directive(line1);
            continue;
        }
        current->lines = 0;
        const JacoDirective d = jacosub_directive(current, line2, line1, directive);
        if (d == JacoDirective::kError) return qiv_sub_ext_drop(current, QIV_SUB_ERR);
        if (d == JacoDirective::kSkip) continue;
        char* from = line2;
        while (d == JacoDirective::kNone && (*from == ' ' || *from == '\t')) ++from;
        if (!jacosub_text(st, utf16, current, line2, from, line1, directive)) return qiv_sub_ext_drop(current, nullptr);
    }
    return current;
}

// ------------------------------------------------------------------ MPL2 --
subtitle_tag* qiv_sub_read_mpl2(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    char text[kLineSize];
    long start = 0;
    long end = 0;
    do {
        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
    } while (std::sscanf(line, "[%ld][%ld]%3999[^\r\n]", &start, &end, text) < 3);
    current->start = static_cast<uint32_t>(static_cast<uint64_t>(start) * 10);
    current->end = static_cast<uint32_t>(static_cast<uint64_t>(end) * 10);
    qiv_sub_ext_split(current, text, 0);
    return current;
}

// ------------------------------------------------------------ transcript --
subtitle_tag* qiv_sub_read_transcript(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char chunk[kLineSize];
    double start = 0.0;
    double duration = 0.0;
    do {
        if (!qiv_stream_read_until(st, chunk, kLineSize, '>', utf16)) return nullptr;
    } while (std::sscanf(chunk, "<text start=\"%lf\" dur=\"%lf\"", &start, &duration) != 2);
    current->start = qiv_sub_ext_truncate(start * 100.0);
    current->end = qiv_sub_ext_truncate(start * 100.0 + duration * 100.0);

    if (!qiv_stream_read_until(st, chunk, kLineSize, '<', utf16)) return nullptr;
    char* lt = std::strchr(chunk, '<');
    if (lt) *lt = '\0';
    qiv_sub_ext_split(current, chunk, 0);

    if (!qiv_stream_read_until(st, chunk, kLineSize, '>', utf16)) return qiv_sub_ext_drop(current, nullptr);
    return current;
}

// ------------------------------------------------------------ LRC lyrics --
subtitle_tag* qiv_sub_read_lyrics(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    for (;;) {
        int64_t position = qiv_stream_tell(st);
        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;

        int value = 0;
        if (qiv_sub_lrc_offset == 0 && std::sscanf(line, "[offset:%d]", &value) == 1) {
            qiv_sub_lrc_offset = value / 10;
        }

        int mm = 0, ss = 0, xx = 0, n = 0;
        // The tag must be closed by ']' (n is only set then).
        if (std::sscanf(line, "[%d:%d.%d]%n", &mm, &ss, &xx, &n) != 3 || n <= 0) continue;

        int64_t start = static_cast<int64_t>(mm) * 6000 + static_cast<int64_t>(ss) * 100 + xx + qiv_sub_lrc_offset;
        current->start = start > 0 ? static_cast<uint32_t>(start) : 0;  // an offset before 0 starts at 0
        current->end = 0;

        int mm2 = 0, ss2 = 0, xx2 = 0;
        if (std::sscanf(line + n, "[%d:%d.%d]", &mm2, &ss2, &xx2) == 3) {
            // Read the same text again under the next time tag.
            qiv_stream_seek(st, position + n);
        }

        const char* p = line + n;
        while (*p == '[') {
            const char* close = std::strchr(p, ']');
            if (!close) break;
            p = close + 1;
        }
        if (*p != '|') qiv_sub_ext_split(current, p, 0);
        return current;
    }
}

// ------------------------------------------------------------- PowerDivX --
subtitle_tag* qiv_sub_read_psb(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[kLineSize];
    char text[kLineSize];
    int a1 = 0, a2 = 0, a3 = 0, b1 = 0, b2 = 0, b3 = 0;
    do {
        if (!qiv_sub_read_line(st, line, utf16)) return nullptr;
    } while (std::sscanf(line, "{%d:%d:%d}{%d:%d:%d}%3999[^\r\n]", &a1, &a2, &a3, &b1, &b2, &b3, text) < 7);
    current->start = qiv_sub_ext_time(a1, a2, a3, 0);
    current->end = qiv_sub_ext_time(b1, b2, b3, 0);
    qiv_sub_ext_split(current, text, 0);
    return current;
}
