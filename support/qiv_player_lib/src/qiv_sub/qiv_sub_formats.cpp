// The format table and the readers of MicroDVD, SubRip, SubViewer (SRT),
// SAMI, VPlayer, RealText, SSA/ASS and PJS, with the SSA post-processing.
// The readers from MPSub on live in qiv_sub_formats_ext.cpp.
//
// Every reader reads lines with qiv_sub_read_line into a buffer of
// QIV_SUB_WORK_BUFFER bytes (a line holds at most 999 bytes, more only after
// the character-set conversion, never more than the buffer). Text lines are
// allocated with malloc/strdup; the list frees them with free().
#include "qiv_sub/qiv_sub_formats.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

const qiv_sub_reader_tag qiv_sub_readers[QIV_SUB_FORMATS] = {
    {qiv_sub_read_microdvd, nullptr, "microdvd"},
    {qiv_sub_read_subrip, nullptr, "subrip"},
    {qiv_sub_read_subviewer, nullptr, "subviewer"},
    {qiv_sub_read_sami, nullptr, "sami"},
    {qiv_sub_read_vplayer, nullptr, "vplayer"},
    {qiv_sub_read_rt, nullptr, "rt"},
    {qiv_sub_read_ssa, qiv_sub_pp_ssa, "ssa"},
    {qiv_sub_read_pjs, nullptr, "pjs"},
    {qiv_sub_read_mpsub, nullptr, "mpsub"},
    {qiv_sub_read_aqt, nullptr, "aqt"},
    {qiv_sub_read_subviewer2, nullptr, "subviewer 2.0"},
    {qiv_sub_read_subrip09, nullptr, "subrip 0.9"},
    {qiv_sub_read_jacosub, nullptr, "jacosub"},
    {qiv_sub_read_mpl2, nullptr, "mpl2"},
    {qiv_sub_read_transcript, nullptr, "transcript"},
    {qiv_sub_read_lyrics, nullptr, "lyrics"},
    {qiv_sub_read_psb, nullptr, "psb"},
};

namespace {

// Text widths of the sscanf patterns: a line never exceeds the work buffer.
#define QIV_SUB_TEXT_WIDTH "3999"
static_assert(QIV_SUB_WORK_BUFFER == 4000, "pattern widths follow the work buffer");

// h:m:s.hundredths to centiseconds. Computed modulo 2^32 as the record's
// unsigned field holds it, so that absurd numbers in a file cannot overflow.
uint32_t qiv_sub_time(long h, long m, long s, long cs) {
    const uint64_t t = static_cast<uint64_t>(h) * 360000u + static_cast<uint64_t>(m) * 6000u +
                       static_cast<uint64_t>(s) * 100u + static_cast<uint64_t>(cs);
    return static_cast<uint32_t>(t);
}

// Copies len bytes of src into a new line of the record; false when the
// record is full or there is no memory.
bool qiv_sub_add_line(subtitle_tag* sub, const char* src, size_t len) {
    if (sub->lines >= QIV_SUB_MAX_TEXT) {
        return false;
    }
    char* line = static_cast<char*>(std::malloc(len + 1));
    if (line == nullptr) {
        return false;
    }
    std::memcpy(line, src, len);
    line[len] = '\0';
    sub->text[sub->lines++] = line;
    return true;
}

void qiv_sub_drop_lines(subtitle_tag* sub) {
    for (int32_t i = 0; i < QIV_SUB_MAX_TEXT; i++) {
        std::free(sub->text[i]);
        sub->text[i] = nullptr;
    }
    sub->lines = 0;
}

void qiv_sub_split(subtitle_tag* sub, const char* text) { sub->lines = qiv_sub_set_multiline_text(sub, text, 0); }

// Case-insensitive strstr.
char* qiv_sub_stristr(char* haystack, const char* needle) {
    const size_t n = std::strlen(needle);
    for (char* p = haystack; *p != '\0'; p++) {
        if (strncasecmp(p, needle, n) == 0) {
            return p;
        }
    }
    return nullptr;
}

bool qiv_sub_is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Removes leading and trailing white space in place.
void qiv_sub_trim(char* text) {
    size_t len = std::strlen(text);
    while (len > 0 && qiv_sub_is_space(text[len - 1])) {
        text[--len] = '\0';
    }
    size_t lead = 0;
    while (lead < len && qiv_sub_is_space(text[lead])) {
        lead++;
    }
    if (lead > 0) {
        std::memmove(text, text + lead, len - lead + 1);
    }
}

}  // namespace

// ------------------------------------------------------------- MicroDVD --
// {start}{end}text or {start}{}text, frames; style codes stay in the text.
subtitle_tag* qiv_sub_read_microdvd(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    char text[QIV_SUB_WORK_BUFFER];
    long start = 0;
    long end = 0;
    for (;;) {
        if (qiv_sub_read_line(st, line, utf16) == nullptr) {
            return nullptr;
        }
        end = 0;
        if (std::sscanf(line, "{%ld}{}%" QIV_SUB_TEXT_WIDTH "[^\r\n]", &start, text) >= 2) {
            break;
        }
        if (std::sscanf(line, "{%ld}{%ld}%" QIV_SUB_TEXT_WIDTH "[^\r\n]", &start, &end, text) >= 3) {
            break;
        }
    }
    current->start = static_cast<uint32_t>(start);
    current->end = static_cast<uint32_t>(end);
    qiv_sub_split(current, text);
    return current;
}

// -------------------------------------------------------------- SubRip --
// h:m:s.cc,h:m:s.cc on one line, the text on the next; pieces end at '|'
// or "[br]".
subtitle_tag* qiv_sub_read_subrip(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    int a1, a2, a3, a4, b1, b2, b3, b4;
    for (;;) {
        if (qiv_sub_read_line(st, line, utf16) == nullptr) {
            return nullptr;
        }
        if (std::sscanf(line, "%d:%d:%d.%d,%d:%d:%d.%d", &a1, &a2, &a3, &a4, &b1, &b2, &b3, &b4) >= 8) {
            break;
        }
    }
    current->start = qiv_sub_time(a1, a2, a3, a4);
    current->end = qiv_sub_time(b1, b2, b3, b4);
    if (qiv_sub_read_line(st, line, utf16) == nullptr) {
        return nullptr;
    }
    const char* p = line;
    while (current->lines < QIV_SUB_MAX_TEXT - 1) {
        const char* q = p;
        while (*p != '\0' && *p != '\r' && *p != '\n' && *p != '|' && std::strncmp(p, "[br]", 4) != 0) {
            p++;
        }
        if (!qiv_sub_add_line(current, q, static_cast<size_t>(p - q))) {
            break;
        }
        if (*p == '\0' || *p == '\r' || *p == '\n') {
            break;
        }
        p += (*p == '|') ? 1 : 4;  // "[br]": on behind its ']'
    }
    return current;
}

// --------------------------------------------------------- SubViewer / SRT --
namespace {

bool qiv_sub_srt_timing(const char* line, int v[8]) {
    char sep1[2];
    char sep2[2];
    return std::sscanf(line, "%d:%d:%d%1[,.:]%d --> %d:%d:%d%1[,.:]%d", &v[0], &v[1], &v[2], sep1, &v[3], &v[4], &v[5],
                       &v[6], sep2, &v[7]) >= 10;
}

// Whether an empty line inside a cue ends it: at the end of the file, or
// when a timing line follows (directly, or after a cue number). The stream
// is put back behind the empty line either way, and lines that fail the
// conversion while looking ahead are not counted (they are read again).
bool qiv_sub_srt_cue_ends(stream_tag* st, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    int v[8];
    const int64_t pos = qiv_stream_tell(st);
    const int32_t dropped = qiv_sub_lines_dropped;
    bool ends;
    if (qiv_sub_read_line(st, line, utf16) == nullptr || qiv_sub_srt_timing(line, v)) {
        ends = true;
    } else {
        ends = qiv_sub_read_line(st, line, utf16) != nullptr && qiv_sub_srt_timing(line, v);
    }
    qiv_sub_lines_dropped = dropped;
    qiv_stream_seek(st, pos);
    return ends;
}

}  // namespace

subtitle_tag* qiv_sub_read_subviewer(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    char text[QIV_SUB_WORK_BUFFER];
    int v[8];
    while (current->lines == 0) {
        if (qiv_sub_read_line(st, line, utf16) == nullptr) {
            return nullptr;
        }
        if (!qiv_sub_srt_timing(line, v)) {
            continue;
        }
        current->start = qiv_sub_time(v[0], v[1], v[2], v[3] / 10);
        current->end = qiv_sub_time(v[4], v[5], v[6], v[7] / 10);
        while (current->lines < QIV_SUB_MAX_TEXT) {
            if (qiv_sub_read_line(st, line, utf16) == nullptr) {
                if (qiv_sub_lines_dropped > 0) {
                    return nullptr;  // the cue goes with the line that failed the conversion
                }
                break;
            }
            size_t len = 0;
            bool blank = true;
            for (; line[len] != '\0' && line[len] != '\r' && line[len] != '\n'; len++) {
                if (line[len] != ' ' && line[len] != '\t') {
                    blank = false;
                }
            }
            if (len == 0) {
                if (qiv_sub_srt_cue_ends(st, utf16)) {
                    break;
                }
                continue;  // an empty line inside the cue
            }
            if (blank) {
                break;
            }
            size_t n = 0;
            bool in_tag = false;
            for (size_t j = 0; j < len; j++) {
                if (line[j] == '<') {
                    in_tag = true;
                } else if (line[j] == '>') {
                    in_tag = false;
                } else if (!in_tag) {
                    text[n++] = line[j];
                }
            }
            if (!qiv_sub_add_line(current, text, n)) {
                break;
            }
        }
    }
    return current;
}

// ---------------------------------------------------------------- SAMI --
namespace {

// The SAMI reader runs over the file's text as one state machine; the line
// it stopped in (and where) is kept for the next call.
char qiv_sub_sami_line[QIV_SUB_WORK_BUFFER];
char* qiv_sub_sami_pending = nullptr;

// Ends the line being collected (text up to *p): trimmed and kept when not
// empty; collecting starts again at text.
void qiv_sub_sami_add_line(subtitle_tag* sub, char* text, char** p) {
    if (*p == nullptr) {
        return;
    }
    **p = '\0';
    qiv_sub_trim(text);
    if (text[0] != '\0') {
        qiv_sub_add_line(sub, text, std::strlen(text));
    }
    *p = text;
}

// "\aN" of a brace block: the alignment, or 0 when s holds none; *len is
// the length of the code.
uint8_t qiv_sub_sami_alignment(const char* s, size_t* len) {
    static constexpr uint8_t kMap[12] = {0, 1, 2, 3, 7, 7, 8, 9, 7, 4, 5, 6};
    if (s[0] != '\\' || s[1] != 'a' || s[2] < '1' || s[2] > '9') {
        return 0;
    }
    int n = s[2] - '0';
    *len = 3;
    if (n == 1 && (s[3] == '0' || s[3] == '1')) {
        n = 10 + (s[3] - '0');
        *len = 4;
    }
    return kMap[n];
}

}  // namespace

void qiv_sub_sami_reset() {
    qiv_sub_sami_pending = nullptr;
    qiv_sub_sami_line[0] = '\0';
}

namespace {

// The SAMI reader's scan of one record: its states and what they work on.
enum SamiState { kFindStart, kFindP, kFindPEnd, kText, kTag, kBraces, kDone };

struct SamiScan {
    subtitle_tag* current;
    char text[QIV_SUB_WORK_BUFFER];
    char* p = nullptr;  // end of the line being collected in text
    char* s = nullptr;  // position in the input line
    bool have_start = false;
    SamiState state = kFindStart;
};

// Each step works on the input line and answers true when it needs the next
// line of the file.

// The "Start=" of a SYNC tag (and a "Slacktime:" on the way).
bool sami_find_start(SamiScan& k) {
    char* slack = qiv_sub_stristr(k.s, "Slacktime:");
    if (slack != nullptr) qiv_sub_sami_slacktime = static_cast<int32_t>(std::strtol(slack + 10, nullptr, 10) / 10);
    char* q = qiv_sub_stristr(k.s, "Start=");
    if (q == nullptr) return true;
    k.current->start = static_cast<uint32_t>(std::strtol(q + 6, &k.s, 10) / 10);
    k.have_start = true;
    while (*k.s != '\0' && *k.s != '>') k.s++;
    if (*k.s == '>') k.s++;
    k.state = kFindP;
    return false;
}

// An optional "<P", other tags skipped.
bool sami_find_p(SamiScan& k) {
    while (*k.s == ' ' || *k.s == '\t') k.s++;
    if (*k.s == '\0') return true;
    if (*k.s != '<') {
        k.state = kText;
        k.p = k.text;
    } else if (k.s[1] == 'P' || k.s[1] == 'p') {
        k.s += 2;
        k.state = kFindPEnd;
    } else {
        while (*k.s != '\0' && *k.s != '>') k.s++;
        if (*k.s == '\0') return true;
        k.s++;
    }
    return false;
}

bool sami_find_p_end(SamiScan& k) {
    k.s = std::strchr(k.s, '>');
    if (k.s == nullptr) return true;
    k.s++;
    k.state = kText;
    k.p = k.text;
    return false;
}

// Text: "<br>" ends a line, "&nbsp;" and tabs become spaces, runs of spaces
// shrink to one; a brace block or a tag changes the state.
bool sami_text(SamiScan& k) {
    if (k.p - k.text >= QIV_SUB_WORK_BUFFER - 1) qiv_sub_sami_add_line(k.current, k.text, &k.p);
    if (*k.s == '\0') return true;
    if (strncasecmp(k.s, "<br>", 4) == 0) {
        qiv_sub_sami_add_line(k.current, k.text, &k.p);
        k.s += 4;
    } else if (*k.s == '{') {
        k.state = kBraces;
        k.s++;
        return false;
    } else if (*k.s == '<') {
        k.state = kTag;
        return false;
    } else if (strncasecmp(k.s, "&nbsp;", 6) == 0) {
        *k.p++ = ' ';
        k.s += 6;
    } else if (*k.s == '\t') {
        *k.p++ = ' ';
        k.s++;
    } else if (*k.s == '\r' || *k.s == '\n') {
        k.s++;
    } else {
        *k.p++ = *k.s++;
    }
    if (k.p - k.text >= 2 && k.p[-1] == ' ' && k.p[-2] == ' ') k.p--;
    return false;
}

// On a '<': the next start (which ends this record), or a tag to skip.
bool sami_tag(SamiScan& k) {
    char* close = std::strchr(k.s, '>');
    char* q = qiv_sub_stristr(k.s, "Start=");
    if (q != nullptr && (close == nullptr || q < close)) {
        k.current->end = static_cast<uint32_t>(std::strtol(q + 6, nullptr, 10) / 10 - 1);
        qiv_sub_sami_add_line(k.current, k.text, &k.p);
        if (k.current->lines > 0) {
            k.state = kDone;  // s stays on the tag: it starts the next record
        } else {
            k.state = kFindStart;
            k.p = nullptr;
        }
        return false;
    }
    if (close == nullptr) return true;
    k.s = close + 1;
    k.state = kText;
    return false;
}

// Text in braces is dropped; "\aN" sets the alignment.
bool sami_braces(SamiScan& k) {
    size_t len = 0;
    const uint8_t alignment = qiv_sub_sami_alignment(k.s, &len);
    if (alignment != 0) {
        k.current->alignment = alignment;
        k.s += len;
        return false;
    }
    if (*k.s == '\0') return true;
    if (*k.s == '}') k.state = kText;
    k.s++;
    return false;
}

bool sami_step(SamiScan& k) {
    switch (k.state) {
        case kFindStart:
            return sami_find_start(k);
        case kFindP:
            return sami_find_p(k);
        case kFindPEnd:
            return sami_find_p_end(k);
        case kText:
            return sami_text(k);
        case kTag:
            return sami_tag(k);
        case kBraces:
            return sami_braces(k);
        default:
            return false;
    }
}

}  // namespace

subtitle_tag* qiv_sub_read_sami(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    if (qiv_sub_sami_pending == nullptr) {
        if (qiv_sub_read_line(st, qiv_sub_sami_line, utf16) == nullptr) return nullptr;
        qiv_sub_sami_pending = qiv_sub_sami_line;
    }
    SamiScan k;
    k.current = current;
    k.s = qiv_sub_sami_pending;
    while (k.state != kDone) {
        if (!sami_step(k)) continue;
        if (qiv_sub_read_line(st, qiv_sub_sami_line, utf16) == nullptr) {
            qiv_sub_sami_pending = nullptr;
            if (!k.have_start || qiv_sub_lines_dropped > 0) {
                qiv_sub_drop_lines(current);
                return nullptr;
            }
            // The last subtitle of the file.
            current->end = current->start + static_cast<uint32_t>(qiv_sub_sami_slacktime);
            qiv_sub_sami_add_line(current, k.text, &k.p);
            return current;
        }
        k.s = qiv_sub_sami_line;
    }
    qiv_sub_sami_pending = k.s;
    return current;
}

// ------------------------------------------------------------- VPlayer --
// h:m:s<separator>text; the end is completed later.
subtitle_tag* qiv_sub_read_vplayer(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    while (current->text[0] == nullptr) {
        if (qiv_sub_read_line(st, line, utf16) == nullptr) {
            return nullptr;
        }
        int h, m, s, used = 0;
        char sep;
        if (std::sscanf(line, "%d:%d:%d%c%n", &h, &m, &s, &sep, &used) < 4) {
            continue;
        }
        current->start = qiv_sub_time(h, m, s, 0);
        if (current->start == 0) {
            continue;
        }
        const char* p = line + used;
        if (*p != '|') {
            qiv_sub_split(current, p);
        }
    }
    return current;
}

// ------------------------------------------------------------ RealText --
namespace {

// Times of a RealText time tag: begin a1:a2:a3.a4, end b1:b2:b3.b4 (the
// part after a point is milliseconds); false when no pattern matches.
bool qiv_sub_rt_times(const char* line, int a[4], int b[4]) {
#define QIV_RT_TAG "<%*[tT]ime %*[bB]egin=\""
#define QIV_RT_END "\" %*[eE]nd=\""
#define QIV_RT_CLEAR "\"%*[^<]<clear/>"
    auto reset = [&]() {
        for (int i = 0; i < 4; i++) {
            a[i] = 0;
            b[i] = 0;
        }
    };
    // Each pattern starts from zeroes so that a partial match of an earlier
    // one leaves nothing behind.
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d.%d" QIV_RT_END "%d.%d" QIV_RT_CLEAR, &a[2], &a[3], &b[2], &b[3]) >= 4) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d.%d" QIV_RT_END "%d:%d.%d" QIV_RT_CLEAR, &a[2], &a[3], &b[1], &b[2], &b[3]) >=
        5) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d:%d" QIV_RT_END "%d:%d" QIV_RT_CLEAR, &a[1], &a[2], &b[1], &b[2]) >= 4) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d:%d" QIV_RT_END "%d:%d.%d" QIV_RT_CLEAR, &a[1], &a[2], &b[1], &b[2], &b[3]) >=
        5) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d:%d.%d" QIV_RT_END "%d:%d.%d" QIV_RT_CLEAR, &a[1], &a[2], &a[3], &b[1], &b[2],
                    &b[3]) >= 6) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d:%d:%d.%d" QIV_RT_END "%d:%d:%d.%d" QIV_RT_CLEAR, &a[0], &a[1], &a[2], &a[3],
                    &b[0], &b[1], &b[2], &b[3]) >= 8) {
        return true;
    }
    // Begin alone.
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d.%d" QIV_RT_CLEAR, &a[2], &a[3]) >= 2) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d:%d" QIV_RT_CLEAR, &a[1], &a[2]) >= 2) {
        return true;
    }
    reset();
    if (std::sscanf(line, QIV_RT_TAG "%d:%d.%d" QIV_RT_CLEAR, &a[1], &a[2], &a[3]) >= 3) {
        return true;
    }
    reset();
    return std::sscanf(line, QIV_RT_TAG "%d:%d:%d.%d" QIV_RT_CLEAR, &a[0], &a[1], &a[2], &a[3]) >= 4;
#undef QIV_RT_TAG
#undef QIV_RT_END
#undef QIV_RT_CLEAR
}

}  // namespace

subtitle_tag* qiv_sub_read_rt(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    while (current->text[0] == nullptr) {
        if (qiv_sub_read_line(st, line, utf16) == nullptr) {
            return nullptr;
        }
        int a[4];
        int b[4];
        if (!qiv_sub_rt_times(line, a, b)) {
            continue;
        }
        current->start = qiv_sub_time(a[0], a[1], a[2], a[3] / 10);
        current->end = qiv_sub_time(b[0], b[1], b[2], b[3] / 10);
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
            current->end = current->start + 200;
        }
        // The text after "<clear/>", when there is any.
        const char* clear = std::strstr(line, "<clear/>");
        if (clear != nullptr && clear[8 + std::strspn(clear + 8, "\r\n")] != '\0') {
            qiv_sub_split(current, clear + 8);
        }
    }
    return current;
}

// ----------------------------------------------------------------- SSA --
namespace {

// Commas in front of the text of an SSA/ASS event (Marked or Layer, Start,
// End, Style, Name, MarginL, MarginR, MarginV, Effect).
constexpr int kSsaTextComma = 9;

// Where the text of an event begins; comma is the first comma after the end
// time (the line's third).
const char* qiv_sub_ssa_text(const char* comma) {
    const char* p = comma + 1;
    for (int comma = 4; comma <= kSsaTextComma; comma++) {
        const char* q = std::strchr(p, ',');
        if (q == nullptr) {
            break;
        }
        const char* brace = std::strchr(p, '{');
        if (brace != nullptr && brace < q) {
            break;  // the comma lies inside the text's override codes
        }
        if (q[1] == ' ') {
            break;  // a comma and a space: already inside a sentence
        }
        p = q + 1;
    }
    return p;
}

}  // namespace

subtitle_tag* qiv_sub_read_ssa(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    char rest[QIV_SUB_WORK_BUFFER];
    int nothing, h1, m1, s1, c1, h2, m2, s2, c2;
    const char* comma = nullptr;
    for (;;) {
        if (qiv_sub_read_line(st, line, utf16) == nullptr) {
            return nullptr;
        }
        rest[0] = '\0';
        if (std::sscanf(line, "Dialogue: Marked=%d,%d:%d:%d.%d,%d:%d:%d.%d%" QIV_SUB_TEXT_WIDTH "[^\n\r]", &nothing,
                        &h1, &m1, &s1, &c1, &h2, &m2, &s2, &c2, rest) < 9) {
            rest[0] = '\0';
            if (std::sscanf(line, "Dialogue: %d,%d:%d:%d.%d,%d:%d:%d.%d%" QIV_SUB_TEXT_WIDTH "[^\n\r]", &nothing, &h1,
                            &m1, &s1, &c1, &h2, &m2, &s2, &c2, rest) < 9) {
                continue;
            }
        }
        comma = std::strchr(rest, ',');
        if (comma != nullptr) {
            break;
        }
        // No fields after the end time: not an event with text.
    }
    current->start = qiv_sub_time(h1, m1, s1, c1);
    current->end = qiv_sub_time(h2, m2, s2, c2);

    // Lines end at "\n" or "\N", whichever comes first.
    const char* text = qiv_sub_ssa_text(comma);
    for (;;) {
        const char* lower = std::strstr(text, "\\n");
        const char* upper = std::strstr(text, "\\N");
        const char* cut = lower;
        if (cut == nullptr || (upper != nullptr && upper < cut)) {
            cut = upper;
        }
        if (cut == nullptr) {
            break;
        }
        if (!qiv_sub_add_line(current, text, static_cast<size_t>(cut - text)) || current->lines >= QIV_SUB_MAX_TEXT) {
            return current;  // the rest of the text is dropped
        }
        text = cut + 2;
    }
    qiv_sub_add_line(current, text, std::strlen(text));
    return current;
}

void qiv_sub_pp_ssa(subtitle_tag* sub) {
    for (int32_t l = 0; l < sub->lines && l < QIV_SUB_MAX_TEXT; l++) {
        char* line = sub->text[l];
        if (line == nullptr) {
            continue;
        }
        // A line that begins with the tail of an override block ("...)}").
        if (line[0] != '{') {
            const char* tail = std::strstr(line, ")}");
            if (tail != nullptr && tail - line <= 4) {
                line[0] = '{';
                line[1] = '\\';
            }
        }
        char* so = line;
        char* de = line;
        while (*so != '\0') {
            if (so[0] == '{' && so[1] == '\\') {
                char* close = std::strchr(so, '}');
                if (close != nullptr) {
                    so = close + 1;
                } else {
                    so++;  // unclosed: only the '{' goes
                }
                continue;
            }
            *de++ = *so++;
        }
        *de = '\0';
    }
}

// ----------------------------------------------------------------- PJS --
// start,end,"text" in tenths of a second, one record per line.
subtitle_tag* qiv_sub_read_pjs(stream_tag* st, subtitle_tag* current, int32_t utf16) {
    char line[QIV_SUB_WORK_BUFFER];
    if (qiv_sub_read_line(st, line, utf16) == nullptr) {
        return nullptr;
    }
    const char* s = line;
    while (*s != '\0' && qiv_sub_is_space(*s)) {
        s++;
    }
    if (*s == '\0') {
        return nullptr;  // an empty line ends the file
    }
    long start = 0;
    long end = 0;
    if (std::sscanf(s, "%ld,%ld,", &start, &end) < 2) {
        return QIV_SUB_ERR;
    }
    current->start = static_cast<uint32_t>(static_cast<uint64_t>(start) * 10u);
    current->end = static_cast<uint32_t>(static_cast<uint64_t>(end) * 10u);
    s = std::strchr(s, ',');
    if (s != nullptr) {
        s = std::strchr(s + 1, ',');
    }
    if (s == nullptr || s[1] != '"') {
        return QIV_SUB_ERR;
    }
    s += 2;
    const size_t len = std::strcspn(s, "\"\r\n");
    if (!qiv_sub_add_line(current, s, len)) {
        return QIV_SUB_ERR;  // no memory
    }
    return current;
}
