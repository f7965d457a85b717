// Subtitle file reader: line reading, format detection, the read loop that
// builds the sorted record list, end-time completion, overlap stacking, the
// time lookup and the records of embedded text tracks. The format readers
// themselves live in qiv_sub_formats.cpp and qiv_sub_formats_ext.cpp.
#include "qiv_sub/qiv_sub_reader.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <set>
#include <strings.h>
#include <utility>
#include <vector>

#include "platform/log.h"

// ------------------------------------------------- process-wide reader state --
int32_t qiv_sub_format = -1;
int32_t qiv_sub_uses_time = 0;
int32_t qiv_sub_lines_dropped = 0;
uint32_t qiv_sub_previous_end = 0;
float qiv_sub_mpsub_position = 0.0f;
float qiv_sub_mpsub_multiplier = 1.0f;
uint32_t qiv_sub_jacosub_resolution = 30;
int32_t qiv_sub_jacosub_shift = 0;
int32_t qiv_sub_sami_slacktime = 20000;
int32_t qiv_sub_lrc_offset = 0;
float qiv_sub_rescale_factor = 0.0f;

namespace {

// Character set of subtitle text files (the subtitle manager recodes every
// file to UTF-8 before it reaches the reader).
constexpr const char* kSubCharset = "UTF-8";
// 0 keep overlaps, 1 merge them for SSA and JACOsub only, 2 merge always.
constexpr int32_t kOverlapMode = 1;

constexpr int32_t kMaxDropped = 5;      // dropped lines a file may have
constexpr int32_t kDetectLines = 100;   // lines a detection pass looks at
constexpr int32_t kDetectNulls = 6;     // failed reads that end a detection pass
constexpr int32_t kEmbeddedLine = 513;  // line buffer of qiv_sub_add_text
constexpr int32_t kEmbeddedChars = 511;
// A subtitle file is read whole first; a longer one is refused.
constexpr size_t kReadLimit = 64u << 20;

iconv_t g_converter = reinterpret_cast<iconv_t>(-1);

// Lookup state of qiv_sub_find.
subtitle_list_tag* g_find_list = nullptr;
subtitle_tag* g_find_current = nullptr;
int32_t g_find_index = 0;
int32_t g_find_gap_start = -1;
int32_t g_find_gap_end = -1;

bool converter_open() { return g_converter != reinterpret_cast<iconv_t>(-1); }

int32_t clamp_lines(int32_t lines) { return std::clamp(lines, 0, QIV_SUB_MAX_TEXT); }

// Frees the used lines of a record.
void free_lines(subtitle_tag* sub) {
    int32_t n = clamp_lines(sub->lines);
    for (int32_t i = 0; i < n; ++i) {
        free(sub->text[i]);
        sub->text[i] = nullptr;
    }
    sub->lines = 0;
}

// Frees every line pointer a format reader left in the work record.
void free_work_lines(subtitle_tag* work) {
    for (char*& line : work->text) {
        free(line);
        line = nullptr;
    }
    work->lines = 0;
}

void free_records(subtitle_tag* subs, int32_t count) {
    if (subs == nullptr) return;
    for (int32_t i = 0; i < count; ++i) free_lines(&subs[i]);
    free(subs);
}

// ------------------------------------------------------------ reading lines --

// Byte access on the stream's buffer.
int32_t next_byte(stream_tag* st) {
    if (st->buf_pos >= st->buf_len) {
        if (qiv_stream_fill_buffer(st) <= 0 || st->buf_pos >= st->buf_len) return -1;
    }
    return st->buffer[st->buf_pos++];
}

// Is (a, b) a line-end unit of the UTF-16 mode?
bool is_unit_end(int32_t mode, int32_t a, int32_t b) {
    if (mode == QIV_STREAM_MODE_UTF16LE) return (a == '\r' || a == '\n') && b == 0;
    return a == 0 && (b == '\r' || b == '\n');
}

// Converts buf in place with the line converter; false when it fails.
bool convert_line(char* buf) {
    char out[QIV_SUB_WORK_BUFFER];
    char* in = buf;
    size_t in_left = strlen(buf);
    char* op = out;
    size_t out_left = sizeof(out) - 1;
    iconv(g_converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(g_converter, &in, &in_left, &op, &out_left) == static_cast<size_t>(-1)) return false;
    if (iconv(g_converter, nullptr, nullptr, &op, &out_left) == static_cast<size_t>(-1)) return false;
    size_t n = static_cast<size_t>(op - out);
    if (n > static_cast<size_t>(QIV_SUB_LINE_BUFFER - 1)) n = QIV_SUB_LINE_BUFFER - 1;
    memcpy(buf, out, n);
    buf[n] = '\0';
    return true;
}

// ---------------------------------------------------------------- detection --

// Tests one line; the format number or -1, and its time base.
int32_t detect_line(const char* line, int32_t* uses_time) {
    int v[10];
    char s1[QIV_SUB_LINE_BUFFER];
    char s2[QIV_SUB_LINE_BUFFER];
    char c;
    auto found = [uses_time](int32_t format, int32_t time) {
        *uses_time = time;
        return format;
    };
    if (sscanf(line, "{%d}{%d}", &v[0], &v[1]) == 2) return found(QIV_SUB_MICRODVD, 0);
    if (sscanf(line, "{%d:%d:%d}{%d:%d:%d}", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        return found(QIV_SUB_PSB, 1);
    if (sscanf(line, "{%d}{}", &v[0]) == 1) return found(QIV_SUB_MICRODVD, 0);
    if (sscanf(line, "[%d][%d]", &v[0], &v[1]) == 2) return found(QIV_SUB_MPL2, 1);
    if (sscanf(line, "%d:%d:%d.%d,%d:%d:%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8)
        return found(QIV_SUB_SUBRIP, 1);
    if (sscanf(line, "%d:%d:%d%[,.:]%d --> %d:%d:%d%[,.:]%d", &v[0], &v[1], &v[2], s1, &v[3], &v[4], &v[5], &v[6], s2,
               &v[7]) == 10)
        return found(QIV_SUB_SUBVIEWER, 1);
    if (sscanf(line, "{T %d:%d:%d:%d", &v[0], &v[1], &v[2], &v[3]) == 4) return found(QIV_SUB_SUBVIEWER2, 1);
    if (strstr(line, "<SAMI>") != nullptr) return found(QIV_SUB_SAMI, 1);
    if (sscanf(line, "%d:%d:%d.%d %d:%d:%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8 ||
        sscanf(line, "@%d @%d", &v[0], &v[1]) == 2)
        return found(QIV_SUB_JACOSUB, 1);
    if (sscanf(line, "%d:%d:%d:", &v[0], &v[1], &v[2]) == 3 || sscanf(line, "%d:%d:%d ", &v[0], &v[1], &v[2]) == 3)
        return found(QIV_SUB_VPLAYER, 1);
    if (sscanf(line, "[%d:%d.%d]", &v[0], &v[1], &v[2]) == 3) return found(QIV_SUB_LYRICS, 1);
    if (strncasecmp(line, "<window", 7) == 0) return found(QIV_SUB_RT, 1);
    if (strncmp(line, "Dialogue: Marked", 16) == 0 || strncmp(line, "Dialogue: ", 10) == 0)
        return found(QIV_SUB_SSA, 1);
    if (sscanf(line, "%d,%d,\"%c", &v[0], &v[1], &c) == 3) return found(QIV_SUB_PJS, 1);
    if (sscanf(line, "FORMAT=%d", &v[0]) == 1) return found(QIV_SUB_MPSUB, 0);
    if (strncmp(line, "FORMAT=TIME", 11) == 0) return found(QIV_SUB_MPSUB, 1);
    if (strstr(line, "-->>") != nullptr) return found(QIV_SUB_AQTITLE, 0);
    if (sscanf(line, "[%d:%d:%d]", &v[0], &v[1], &v[2]) == 3) return found(QIV_SUB_SUBRIP09, 1);
    if (strstr(line, "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>") != nullptr)
        return found(QIV_SUB_TRANSCRIPT, 1);
    return -1;
}

// ------------------------------------------------------------------ merging --

// Copies a record with copies of its lines; false without memory.
bool copy_record(subtitle_tag* dst, const subtitle_tag* src) {
    *dst = subtitle_tag{};
    dst->start = src->start;
    dst->end = src->end;
    dst->alignment = src->alignment;
    int32_t n = clamp_lines(src->lines);
    for (int32_t i = 0; i < n; ++i) {
        dst->text[i] = strdup(src->text[i] != nullptr ? src->text[i] : "");
        if (dst->text[i] == nullptr) {
            dst->lines = i;
            free_lines(dst);
            return false;
        }
    }
    dst->lines = n;
    return true;
}

// The output of the merge, freed on failure.
struct MergeOut {
    std::vector<subtitle_tag> subs;
    ~MergeOut() {
        for (subtitle_tag& s : subs) free_lines(&s);
    }
};

// Stacking a group of overlapping records: the group's time is cut into
// intervals at every start and end; each interval gets one record whose rows
// hold the lines of the records shown then. A record keeps its rows while it
// is shown; a newly shown one takes the shortest free run of rows that fits.
struct StackGroup {
    const subtitle_tag* subs;  // the group's records, subs[0..n)
    int32_t n;
    int32_t rows;               // room: every line of the group
    std::vector<int32_t> grid;  // grid[column * rows + row]: the member in that row, or -1

    bool shown(int32_t m, int64_t from, int64_t to) const { return subs[m].start <= to && subs[m].end > from; }
    int32_t* column(int32_t c) { return &grid[static_cast<size_t>(c) * static_cast<size_t>(rows)]; }
};

// The end of the interval that starts at `from`: the next start or end inside
// the group's span.
int64_t interval_end(const StackGroup& g, int64_t from, int64_t span_end) {
    int64_t to = span_end;
    for (int32_t m = 0; m < g.n; ++m) {
        const int64_t s = g.subs[m].start;
        const int64_t e = g.subs[m].end;
        if (s > from && s - 1 < to) to = s - 1;
        if (e > from && e < to) to = e;
    }
    return to;
}

// Fills a column: records shown before keep their rows, newly shown ones take
// the shortest free run that fits. False when one does not fit.
bool place_rows(StackGroup& g, int32_t c, int64_t from, int64_t to) {
    int32_t* col = g.column(c);
    const int32_t* prev = c > 0 ? g.column(c - 1) : nullptr;
    std::vector<bool> placed(static_cast<size_t>(g.n), false);
    for (int32_t m = 0; m < g.n && prev != nullptr; ++m) {
        if (!g.shown(m, from, to)) continue;
        for (int32_t row = 0; row < g.rows; ++row) {
            if (prev[row] != m) continue;
            col[row] = m;
            placed[m] = true;
        }
    }
    for (int32_t m = 0; m < g.n; ++m) {
        if (!g.shown(m, from, to) || placed[m]) continue;
        const int32_t need = clamp_lines(g.subs[m].lines);
        if (need == 0) continue;
        int32_t best = -1;
        int32_t best_len = INT32_MAX;
        for (int32_t row = 0; row < g.rows;) {
            if (col[row] != -1) {
                ++row;
                continue;
            }
            int32_t run = row;
            while (run < g.rows && col[run] == -1) ++run;
            const int32_t len = run - row;
            if (len >= need && len < best_len) {
                best = row;
                best_len = len;
                if (len == need) break;
            }
            row = run;
        }
        if (best < 0) return false;
        for (int32_t row = best; row < best + need; ++row) col[row] = m;
        placed[m] = true;
    }
    return true;
}

// The record of one interval: a row shows its record's line, an empty row a
// blank. False without memory (nothing kept).
bool interval_record(StackGroup& g, int32_t c, int64_t from, int64_t to, subtitle_tag* rec) {
    const int32_t* col = g.column(c);
    *rec = subtitle_tag{};
    rec->start = static_cast<uint32_t>(from);
    rec->end = static_cast<uint32_t>(to);
    rec->alignment = g.subs[0].alignment;
    const int32_t shown_rows = std::min(g.rows, QIV_SUB_MAX_TEXT);
    for (int32_t row = 0; row < shown_rows; ++row) {
        const char* text = " ";
        const int32_t m = col[row];
        if (m >= 0) {
            int32_t top = row;
            while (top > 0 && col[top - 1] == m) --top;
            const subtitle_tag& r = g.subs[m];
            const int32_t line = row - top;
            if (line < clamp_lines(r.lines) && r.text[line] != nullptr) text = r.text[line];
        }
        rec->text[row] = strdup(text);
        rec->lines = row + 1;
        if (rec->text[row] == nullptr) {
            free_lines(rec);
            return false;
        }
    }
    return true;
}

// Stacks the group [first, last) into out; 1 done, 0 cannot be stacked
// (nothing added), -1 no memory (nothing added).
int32_t stack_group(const subtitle_tag* subs, int32_t first, int32_t last, MergeOut& out) {
    StackGroup g{subs + first, last - first, 0, {}};
    int64_t span_start = subs[first].start;
    int64_t span_end = subs[first].end;
    for (int32_t k = first; k < last; ++k) {
        span_start = std::min<int64_t>(span_start, subs[k].start);
        span_end = std::max<int64_t>(span_end, subs[k].end);
        g.rows += clamp_lines(subs[k].lines);
    }
    const int32_t columns = 2 * (g.n - 1) + 1;
    g.grid.assign(static_cast<size_t>(columns) * static_cast<size_t>(g.rows > 0 ? g.rows : 1), -1);
    const size_t group_begin = out.subs.size();
    auto fail = [&](int32_t result) {
        for (size_t k = group_begin; k < out.subs.size(); ++k) free_lines(&out.subs[k]);
        out.subs.resize(group_begin);
        return result;
    };

    int32_t highest = -1;
    int64_t to = span_start - 1;
    for (int32_t c = 0; to < span_end; ++c) {
        if (c >= columns) return fail(0);
        const int64_t from = to + 1;
        to = interval_end(g, from, span_end);
        if (!place_rows(g, c, from, to)) return fail(0);
        const int32_t* col = g.column(c);
        while (highest + 1 < g.rows && col[highest + 1] != -1) ++highest;
        if (highest >= QIV_SUB_MAX_TEXT) return fail(0);
        subtitle_tag rec;
        if (!interval_record(g, c, from, to, &rec)) return fail(-1);
        try {
            out.subs.push_back(rec);
        } catch (const std::bad_alloc&) {
            free_lines(&rec);
            return fail(-1);
        }
    }
    // Every record of the group shows the rows up to the highest one in use.
    const int32_t lines = highest + 1;
    for (size_t k = group_begin; k < out.subs.size(); ++k) {
        subtitle_tag& rec = out.subs[k];
        for (int32_t row = lines; row < rec.lines; ++row) {
            free(rec.text[row]);
            rec.text[row] = nullptr;
        }
        rec.lines = std::min(rec.lines, lines);
    }
    return 1;
}

// ------------------------------------------------------------------ lookup --

// Drops what the lookup remembers of a list that is being freed.
void clear_current_for(const subtitle_list_tag* list) {
    if (list == nullptr) return;
    if (list->subtitles != nullptr && g_find_current != nullptr && list->count > 0) {
        auto at = reinterpret_cast<uintptr_t>(g_find_current);
        auto first = reinterpret_cast<uintptr_t>(list->subtitles);
        auto last = reinterpret_cast<uintptr_t>(list->subtitles + list->count);
        if (at >= first && at < last) g_find_current = nullptr;
    }
    if (list == g_find_list) {
        g_find_list = nullptr;
        g_find_current = nullptr;
        g_find_gap_start = -1;
        g_find_gap_end = -1;
    }
}

void choose(subtitle_tag* sub) {
    g_find_current = sub;
    qiv_sub_set_current(sub);
}

}  // namespace

// --------------------------------------------------------------- converter --

void qiv_subcp_open() {
    qiv_subcp_close();
    g_converter = iconv_open("UTF-8", kSubCharset);
}

void qiv_subcp_close() {
    if (converter_open()) iconv_close(g_converter);
    g_converter = reinterpret_cast<iconv_t>(-1);
}

// ------------------------------------------------------------ reading lines --

char* qiv_sub_read_line(stream_tag* st, char* buf, int32_t mode) {
    if (st == nullptr || buf == nullptr) return nullptr;
    const int32_t max = QIV_SUB_LINE_BUFFER - 1;
    int32_t stored = 0;
    bool any = false;
    if (mode == QIV_STREAM_MODE_BYTES) {
        for (;;) {
            if (st->buf_pos >= st->buf_len) {
                if (qiv_stream_fill_buffer(st) <= 0 || st->buf_pos >= st->buf_len) break;
            }
            const unsigned char* from = st->buffer + st->buf_pos;
            int32_t avail = st->buf_len - st->buf_pos;
            const void* lf = memchr(from, '\n', static_cast<size_t>(avail));
            int32_t len =
                lf != nullptr ? static_cast<int32_t>(static_cast<const unsigned char*>(lf) - from) + 1 : avail;
            int32_t take = std::min(len, max - stored);
            memcpy(buf + stored, from, static_cast<size_t>(take));
            stored += take;
            st->buf_pos += len;
            any = true;
            if (lf != nullptr) break;
        }
    } else {
        int32_t prev = -1;
        for (;;) {
            int32_t c = next_byte(st);
            if (c < 0) break;
            any = true;
            if (stored < max) buf[stored++] = static_cast<char>(c);
            if (prev >= 0 && is_unit_end(mode, prev, c)) {
                // Mode 1: CR 0 directly followed by LF 0 ends after both.
                if (mode == QIV_STREAM_MODE_UTF16LE && prev == '\r') {
                    int64_t back = qiv_stream_tell(st);
                    int32_t a = next_byte(st);
                    int32_t b = a == '\n' ? next_byte(st) : -1;
                    if (a == '\n' && b == 0) {
                        for (int32_t x : {a, b}) {
                            if (stored < max) buf[stored++] = static_cast<char>(x);
                        }
                    } else if (a >= 0 && qiv_stream_tell(st) != back) {
                        qiv_stream_seek(st, back);
                    }
                }
                break;
            }
            prev = c;
        }
    }
    if (!any) return nullptr;
    buf[stored] = '\0';
    if (converter_open() && !convert_line(buf)) {
        ++qiv_sub_lines_dropped;
        return nullptr;
    }
    return buf;
}

// ---------------------------------------------------------------- detection --

int32_t qiv_sub_autodetect(stream_tag* st, int32_t* uses_time) {
    int32_t time = 0;
    char line[QIV_SUB_LINE_BUFFER];
    qiv_sub_format = -1;
    for (int32_t mode = QIV_STREAM_MODE_BYTES; mode <= QIV_STREAM_MODE_UTF16BE; ++mode) {
        int32_t format = -1;
        int32_t counted = 0;
        int32_t nulls = 0;
        while (counted < kDetectLines) {
            if (qiv_sub_read_line(st, line, mode) == nullptr) {
                ++counted;
                if (++nulls >= kDetectNulls) break;
                continue;
            }
            format = detect_line(line, &time);
            if (format >= 0) break;
            ++counted;
        }
        qiv_stream_reset(st);
        qiv_stream_seek(st, 0);
        if (format >= 0) {
            qiv_sub_format = format;
            qiv_sub_uses_time = time;
            if (uses_time != nullptr) *uses_time = time;
            return mode;
        }
    }
    return -1;
}

// -------------------------------------------------------------- reading a file --

namespace {

// ---- the steps of reading a file ----

// Every file starts from the formats' initial state: the MPSub position, the
// JACOsub resolution and shift and the previous-end marker of an earlier
// file would shift or stretch this file's times, and no text of an earlier,
// abandoned SAMI read carries over.
void reset_reader_state() {
    qiv_sub_lrc_offset = 0;
    qiv_sub_previous_end = 0;
    qiv_sub_mpsub_position = 0.0f;
    qiv_sub_jacosub_resolution = 30;
    qiv_sub_jacosub_shift = 0;
    qiv_sub_sami_reset();
}

// The records read so far: kept in reading order, with their order by start
// (and, for equal starts, by reading order) beside them, so that the list is
// sorted once at the end however the file is ordered.
struct ReadRecords {
    std::vector<subtitle_tag> records;                // reading order; they own their lines
    std::set<std::pair<uint32_t, int32_t>> by_start;  // (start, index in records)
    int32_t dropped = 0;                              // lines dropped by the character-set conversion

    ~ReadRecords() {
        for (subtitle_tag& r : records) free_lines(&r);
    }
    int32_t count() const { return static_cast<int32_t>(records.size()); }
    // The records in start order, in an array the caller owns; NULL without
    // memory (the records stay here then).
    subtitle_tag* take_sorted() {
        auto* subs = static_cast<subtitle_tag*>(malloc(std::max<size_t>(records.size(), 1) * sizeof(subtitle_tag)));
        if (subs == nullptr) return nullptr;
        size_t i = 0;
        for (const auto& key : by_start) subs[i++] = records[static_cast<size_t>(key.second)];
        records.clear();
        by_start.clear();
        return subs;
    }
};

// Moves the lines of the reader's record into a new record.
subtitle_tag take_lines(subtitle_tag* sub) {
    subtitle_tag rec{};
    rec.lines = sub->lines;
    rec.start = sub->start;
    rec.end = sub->end;
    rec.alignment = sub->alignment;
    for (int32_t i = 0; i < QIV_SUB_MAX_TEXT; ++i) {
        rec.text[i] = sub->text[i];
        sub->text[i] = nullptr;
    }
    sub->lines = 0;
    return rec;
}

// Adds a record; its place in start order is after those that start at the
// same time. A previous-end mark set while it was read ends the record
// before that place; a record placed before others takes that record's end.
// False without memory.
bool add_record(ReadRecords& out, subtitle_tag* sub) {
    try {
        if (out.records.size() == out.records.capacity())
            out.records.reserve(std::max<size_t>(32, 2 * out.records.size()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    subtitle_tag rec = take_lines(sub);
    const auto place = out.by_start.upper_bound({rec.start, INT32_MAX});
    if (qiv_sub_previous_end != 0 && place != out.by_start.begin()) {
        subtitle_tag& before = out.records[static_cast<size_t>(std::prev(place)->second)];
        if (place != out.by_start.end()) rec.end = before.end;
        before.end = qiv_sub_previous_end;
    }
    qiv_sub_previous_end = 0;
    out.records.push_back(rec);  // room was reserved
    try {
        out.by_start.emplace(rec.start, out.count() - 1);
    } catch (const std::bad_alloc&) {
        return false;  // the record is freed with the others
    }
    return true;
}

// Reads every record of the file with the format's reader. False when the
// reader refuses the file, too many lines are dropped or memory runs out.
bool read_records(stream_tag* st, int32_t format, int32_t mode, ReadRecords& out) {
    auto* work = static_cast<subtitle_tag*>(calloc(1, sizeof(subtitle_tag)));
    if (work == nullptr) return false;
    const qiv_sub_reader_tag& reader = qiv_sub_readers[format];
    bool ok = true;
    for (;;) {
        *work = subtitle_tag{};
        qiv_sub_lines_dropped = 0;
        subtitle_tag* sub = reader.read(st, work, mode);
        if (sub == QIV_SUB_ERR) {
            ok = false;
            break;
        }
        if (sub == nullptr) {
            free_work_lines(work);  // lines of a record cut short
            if (qiv_sub_lines_dropped == 0) break;
            out.dropped += qiv_sub_lines_dropped;
            if (out.dropped > kMaxDropped) {
                ok = false;
                break;
            }
            continue;
        }
        // The list owns the used lines; anything beyond them is the reader's leftover.
        sub->lines = clamp_lines(sub->lines);
        for (int32_t i = sub->lines; i < QIV_SUB_MAX_TEXT; ++i) {
            free(sub->text[i]);
            sub->text[i] = nullptr;
        }
        if (reader.post != nullptr) reader.post(sub);
        if (!add_record(out, sub)) {
            ok = false;
            break;
        }
    }
    free_work_lines(work);
    free(work);
    return ok;
}

// End times completed and, for SSA and JACOsub, overlapping events stacked;
// then the list record. NULL without memory (the records are freed).
subtitle_list_tag* make_list(ReadRecords& records, const char* path, int32_t format, int32_t uses_time, float fps) {
    int32_t count = records.count();
    const int32_t dropped = records.dropped;
    subtitle_tag* subs = records.take_sorted();
    if (subs == nullptr) return nullptr;
    if (kOverlapMode == 2 || (kOverlapMode != 0 && (format == QIV_SUB_SSA || format == QIV_SUB_JACOSUB))) {
        qiv_sub_adjust_times(subs, count, fps, 0, uses_time);
        subtitle_tag* merged = qiv_sub_merge_overlaps(subs, &count);
        if (merged == nullptr) {
            free_records(subs, count);
            return nullptr;
        }
        subs = merged;
    } else {
        qiv_sub_adjust_times(subs, count, fps, 1, uses_time);
    }
    auto* list = static_cast<subtitle_list_tag*>(calloc(1, sizeof(subtitle_list_tag)));
    char* name = strdup(path);
    if (list == nullptr || name == nullptr) {
        free(list);
        free(name);
        free_records(subs, count);
        return nullptr;
    }
    list->subtitles = subs;
    list->filename = name;
    list->uses_time = uses_time;
    list->count = count;
    list->dropped = dropped;
    return list;
}

// Reads a stream to its end (at most kReadLimit bytes); false when it is
// longer or memory runs out.
bool read_all(stream_tag* st, std::vector<char>* out) {
    try {
        for (;;) {
            if (st->buf_pos >= st->buf_len && qiv_stream_fill_buffer(st) <= 0) return true;
            const int32_t n = st->buf_len - st->buf_pos;
            if (out->size() + static_cast<size_t>(n) > kReadLimit) return false;
            out->insert(out->end(), st->buffer + st->buf_pos, st->buffer + st->buf_len);
            st->buf_pos = st->buf_len;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

subtitle_list_tag* qiv_sub_read_file(const char* path, float fps) {
    if (path == nullptr) return nullptr;
    int32_t file_format = 0;
    stream_tag* file = qiv_stream_open(path, nullptr, &file_format);
    if (file == nullptr) return nullptr;
    std::vector<char> text;
    const bool read = read_all(file, &text);
    qiv_stream_free(file);
    if (!read) return nullptr;
    return qiv_sub_read_memory(text.data(), static_cast<int64_t>(text.size()), path, fps);
}

subtitle_list_tag* qiv_sub_read_memory(const char* data, int64_t size, const char* name, float fps) {
    if (name == nullptr) return nullptr;
    stream_tag* st = qiv_stream_open_memory(data, size);
    if (st == nullptr) return nullptr;
    reset_reader_state();
    qiv_subcp_open();
    int32_t uses_time = 0;
    const int32_t mode = qiv_sub_autodetect(st, &uses_time);
    const int32_t format = qiv_sub_format;
    ReadRecords records;
    bool ok = mode >= 0 && format >= 0 && format < QIV_SUB_FORMATS && qiv_sub_readers[format].read != nullptr;
    if (ok) {
        qiv_sub_mpsub_multiplier = uses_time ? 100.0f : 1.0f;
        ok = read_records(st, format, mode, records);
    }
    qiv_stream_free(st);
    qiv_subcp_close();
    if (!ok || records.count() == 0) return nullptr;
    return make_list(records, name, format, uses_time, fps);
}

void qiv_sub_free(subtitle_list_tag* list) {
    if (list == nullptr) return;
    clear_current_for(list);
    free_records(list->subtitles, list->count);
    free(list->filename);
    free(list);
}

// ------------------------------------------------------------ record text --

const char* qiv_sub_read_text(char** dest, const char* text) {
    if (text == nullptr) {
        *dest = nullptr;
        return nullptr;
    }
    size_t len = strcspn(text, "|\r\n");
    char* piece = static_cast<char*>(malloc(len + 1));
    *dest = piece;
    if (piece == nullptr) return nullptr;
    memcpy(piece, text, len);
    piece[len] = '\0';
    const char* p = text + len;
    p += strspn(p, "|\r\n");
    return *p != '\0' ? p : nullptr;
}

int32_t qiv_sub_set_multiline_text(subtitle_tag* sub, const char* text, int32_t first) {
    int32_t i = std::max(first, 0);
    if (i >= QIV_SUB_MAX_TEXT) {
        sub->lines = QIV_SUB_MAX_TEXT;
        return QIV_SUB_MAX_TEXT;
    }
    const char* p = text;
    while (p != nullptr && i < QIV_SUB_MAX_TEXT) {
        p = qiv_sub_read_text(&sub->text[i], p);
        if (sub->text[i] == nullptr) break;
        ++i;
    }
    sub->lines = i;
    return i;
}

// --------------------------------------------------------- end times, merging --

void qiv_sub_adjust_times(subtitle_tag* subs, int32_t count, float fps, int32_t block, int32_t uses_time) {
    if (subs == nullptr || count <= 0) return;
    const double rate = uses_time ? 100.0 : static_cast<double>(fps);
    auto whole = [](double v) -> uint32_t {
        if (!(v > 0.0)) return 0;  // also NaN
        return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
    };
    const uint32_t long_gap = whole(6.0 * rate);   // six seconds
    const uint32_t short_gap = whole(rate / 5.0);  // 0.2 s
    const float factor = qiv_sub_rescale_factor;
    for (int32_t i = 0; i < count; ++i) {
        subtitle_tag& s = subs[i];
        if (s.end <= s.start) s.end = s.start + long_gap;
        if (i == count - 1) break;
        subtitle_tag& next = subs[i + 1];
        if (block) {
            if (s.end > next.start && static_cast<uint64_t>(s.end) <= static_cast<uint64_t>(next.start) + short_gap) {
                uint32_t d = s.end - next.start;
                s.end -= d / 2 + 1;
                next.start += d - d / 2;
            }
            if (s.end >= next.start) s.end = next.start - 1;
            if (s.end - s.start > long_gap) s.end = s.start + long_gap;
        }
        if (uses_time && factor != 0.0f && fps > 0.0f) {
            double k = static_cast<double>(factor) / static_cast<double>(fps);
            s.start = whole(s.start * k);
            s.end = whole(s.end * k);
        }
    }
}

subtitle_tag* qiv_sub_merge_overlaps(subtitle_tag* subs, int32_t* count) {
    if (subs == nullptr || count == nullptr || *count <= 0) return nullptr;
    const int32_t n = *count;
    MergeOut out;
    try {
        out.subs.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n;) {
            int64_t group_end = subs[i].end;
            int32_t j = i + 1;
            while (j < n && static_cast<int64_t>(subs[j].start) < group_end) {
                group_end = std::max<int64_t>(group_end, subs[j].end);
                ++j;
            }
            int32_t stacked = j - i > 1 ? stack_group(subs, i, j, out) : 0;
            if (stacked < 0) return nullptr;
            if (stacked == 0) {
                for (int32_t k = i; k < j; ++k) {
                    subtitle_tag rec;
                    if (!copy_record(&rec, &subs[k])) return nullptr;
                    out.subs.push_back(rec);
                }
            }
            i = j;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto* merged = static_cast<subtitle_tag*>(malloc(std::max<size_t>(out.subs.size(), 1) * sizeof(subtitle_tag)));
    if (merged == nullptr) return nullptr;
    std::copy(out.subs.begin(), out.subs.end(), merged);
    *count = static_cast<int32_t>(out.subs.size());
    out.subs.clear();  // the new array owns the lines now
    free_records(subs, n);
    return merged;
}

// ------------------------------------------------------------------ lookup --

subtitle_tag* qiv_sub_find_last() { return g_find_current; }

void qiv_sub_find_forget() { g_find_current = nullptr; }

void qiv_sub_find(subtitle_list_tag* list, int32_t key) {
    if (list == nullptr || list->subtitles == nullptr || list->count <= 0) return;
    if (list != g_find_list) {
        g_find_list = list;
        g_find_gap_start = -1;
        g_find_gap_end = -1;
    }
    subtitle_tag* subs = list->subtitles;
    const int32_t count = list->count;
    const int64_t k = key;
    auto start = [subs](int32_t i) { return static_cast<int64_t>(subs[i].start); };
    auto end = [subs](int32_t i) { return static_cast<int64_t>(subs[i].end); };
    auto set_gap = [](int64_t a, int64_t b) {
        g_find_gap_start = static_cast<int32_t>(a);
        g_find_gap_end = static_cast<int32_t>(b);
    };

    if (g_find_current != nullptr) {
        if (static_cast<int64_t>(g_find_current->start) <= k && k <= static_cast<int64_t>(g_find_current->end)) return;
    } else if (g_find_gap_start < key && key < g_find_gap_end) {
        return;
    }
    if (key <= 0) {
        choose(nullptr);
        return;
    }
    int32_t i = g_find_index;
    if (i >= 0 && i + 1 < count) {
        if (k > end(i) && k < start(i + 1)) {
            set_gap(end(i), start(i + 1));
            choose(nullptr);
            return;
        }
        ++i;
        g_find_index = i;
        if (start(i) <= k && k <= end(i)) {
            choose(&subs[i]);
            return;
        }
    }
    int32_t lo = 0;
    int32_t hi = count - 1;
    i = 0;
    while (lo <= hi) {
        i = lo + (hi - lo + 1) / 2;
        if (k < start(i)) {
            hi = i - 1;
        } else if (k > end(i)) {
            lo = i + 1;
        } else {
            g_find_index = i;
            choose(&subs[i]);
            return;
        }
    }
    if (k < start(i)) {
        if (i == 0) {
            set_gap(k - 1, start(0));
        } else {
            --i;
            if (k > end(i) && k < start(i + 1)) {
                set_gap(end(i), start(i + 1));
            } else {
                LOG_DEBUG("qiv_sub", "lookup of %d found no place between records", key);
            }
        }
    } else if (k <= end(i)) {
        LOG_DEBUG("qiv_sub", "lookup of %d ended inside record %d", key, i);
    } else if (i == count - 1) {
        set_gap(end(i), INT32_MAX);
    } else if (k > end(i) && k < start(i + 1)) {
        set_gap(end(i), start(i + 1));
    }
    g_find_index = i;
    choose(nullptr);
}

// ------------------------------------------------------------ embedded tracks --

void qiv_sub_add_text(subtitle_tag* sub, const char* text, int32_t len, double endpts, int32_t strip) {
    if (sub == nullptr || text == nullptr || len <= 0) return;
    sub->lines = clamp_lines(sub->lines);
    if (sub->lines >= QIV_SUB_MAX_TEXT) return;
    char* line = static_cast<char*>(malloc(kEmbeddedLine));
    if (line == nullptr) return;
    int32_t pos = 0;
    bool in_angle = false;
    bool in_brace = false;
    bool full = false;  // the 20th line is stored, the rest of the text is dropped

    // Closes the current line when it has text; false when the text ends here.
    auto end_line = [&]() -> bool {
        if (pos == 0) return true;
        line[pos] = '\0';
        sub->text[sub->lines] = line;
        sub->endpts[sub->lines] = endpts;
        line = nullptr;
        pos = 0;
        if (sub->lines >= QIV_SUB_MAX_TEXT - 1) {
            full = true;
            return false;
        }
        ++sub->lines;
        line = static_cast<char*>(malloc(kEmbeddedLine));
        return line != nullptr;
    };

    for (int32_t i = 0; i < len; ++i) {
        char c = text[i];
        if (strip) {
            if (c == '<') {
                in_angle = true;
                continue;
            }
            if (c == '{') {
                in_brace = true;
                continue;
            }
            if (in_angle || in_brace) {
                if (c == '>') in_angle = false;
                if (c == '}') in_brace = false;
                continue;
            }
        }
        bool line_end = c == '\n' || c == '\r';
        if (c == '\\' && i + 1 < len) {
            char next = text[++i];
            if (next == 'n' || next == 'N') {
                line_end = true;
            } else {
                c = next;
            }
        }
        if (line_end) {
            if (!end_line()) break;
            continue;
        }
        if (pos >= kEmbeddedChars && !end_line()) break;
        line[pos++] = c;
    }
    if (full) {
        sub->lines = QIV_SUB_MAX_TEXT;
    } else if (line != nullptr) {
        if (pos > 0) {
            line[pos] = '\0';
            sub->text[sub->lines] = line;
            sub->endpts[sub->lines] = endpts;
            ++sub->lines;
        } else {
            free(line);
        }
    }
    const int32_t last = sub->lines - 1;
    if (last >= 1 && sub->text[last] != nullptr && sub->text[last - 1] != nullptr &&
        strcmp(sub->text[last], sub->text[last - 1]) == 0) {
        sub->endpts[last - 1] = std::max(sub->endpts[last - 1], sub->endpts[last]);
        free(sub->text[last]);
        sub->text[last] = nullptr;
        sub->lines = last;
    }
}

int32_t qiv_sub_clear_text(subtitle_tag* sub, double pts) {
    if (sub == nullptr) return 0;
    int32_t removed = 0;
    int32_t lines = clamp_lines(sub->lines);
    for (int32_t i = 0; i < lines;) {
        double e = sub->endpts[i];
        if (pts == QIV_SUB_NOPTS || (e != QIV_SUB_NOPTS && pts >= e)) {
            free(sub->text[i]);
            for (int32_t j = i + 1; j < lines; ++j) {
                sub->text[j - 1] = sub->text[j];
                sub->endpts[j - 1] = sub->endpts[j];
            }
            --lines;
            sub->text[lines] = nullptr;
            sub->endpts[lines] = 0.0;
            removed = 1;
        } else {
            ++i;
        }
    }
    sub->lines = lines;
    return removed;
}

// ---------------------------------------------------------------- VobSub --

void qiv_sub_load_vobsub(const char* path, const char* ifo, void* spu_holder, qiv_vobsub_open_fn open) {
    if (path == nullptr || open == nullptr) return;
    char* base = strdup(path);
    if (base == nullptr) return;
    char* dot = strrchr(base, '.');
    if (dot != nullptr) *dot = '\0';
    open(base, ifo, 0, spu_holder);
    free(base);
}
