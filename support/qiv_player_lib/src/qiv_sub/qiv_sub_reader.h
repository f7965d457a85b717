// Subtitle file reader: detects the format of a text subtitle file from its
// first lines, reads it with one of seventeen format readers into a list of
// records sorted by start, completes missing end times, stacks overlapping
// SSA and JACOsub events, and finds the record that belongs to a play time.
// It also keeps the lines of subtitle tracks inside the media (one record
// filled by qiv_sub_add_text and emptied by qiv_sub_clear_text).
//
// The reader's state is process-wide and has no lock: one thread at a time
// (the subtitle manager) calls into it.
#pragma once

#include <cstdint>

#include "qiv_sub/qiv_sub_stream.h"

constexpr int32_t QIV_SUB_MAX_TEXT = 20;       // lines of one record
constexpr int32_t QIV_SUB_LINE_BUFFER = 1000;  // qiv_sub_read_line keeps at most 999 bytes
constexpr int32_t QIV_SUB_WORK_BUFFER = 4000;  // line buffer of the format readers

// End time of an embedded line that has none (-2^63).
constexpr double QIV_SUB_NOPTS = -9223372036854775808.0;

struct subtitle_tag {
    int32_t lines;                    // 0..20
    uint32_t start;                   // centiseconds, or a frame number for frame-based files
    uint32_t end;                     // same unit; 0 until end times are completed
    char* text[QIV_SUB_MAX_TEXT];     // owned UTF-8 lines
    double endpts[QIV_SUB_MAX_TEXT];  // embedded tracks: end of each line in seconds
    uint8_t alignment;                // 0 unset, 1..9 as on a numeric keypad (1 bottom left)
};

struct subtitle_list_tag {
    subtitle_tag* subtitles;  // sorted by start
    char* filename;
    int32_t uses_time;  // 1 centiseconds, 0 frames
    int32_t count;
    int32_t dropped;  // lines dropped by the character-set conversion (0..5)
};

// Read operation of a format: the filled record, NULL at the end of the
// file, or QIV_SUB_ERR (rejects the whole file).
typedef subtitle_tag* (*qiv_sub_read_fn)(stream_tag* st, subtitle_tag* current, int32_t utf16);
typedef void (*qiv_sub_pp_fn)(subtitle_tag* sub);

struct qiv_sub_reader_tag {
    qiv_sub_read_fn read;
    qiv_sub_pp_fn post;  // or NULL
    const char* name;
};

// The error value of the read operations.
#define QIV_SUB_ERR (reinterpret_cast<subtitle_tag*>(static_cast<intptr_t>(-1)))

// Format numbers (indices of qiv_sub_readers).
enum {
    QIV_SUB_MICRODVD = 0,
    QIV_SUB_SUBRIP,
    QIV_SUB_SUBVIEWER,
    QIV_SUB_SAMI,
    QIV_SUB_VPLAYER,
    QIV_SUB_RT,
    QIV_SUB_SSA,
    QIV_SUB_PJS,
    QIV_SUB_MPSUB,
    QIV_SUB_AQTITLE,
    QIV_SUB_SUBVIEWER2,
    QIV_SUB_SUBRIP09,
    QIV_SUB_JACOSUB,
    QIV_SUB_MPL2,
    QIV_SUB_TRANSCRIPT,
    QIV_SUB_LYRICS,
    QIV_SUB_PSB,
    QIV_SUB_FORMATS
};

// The format table (qiv_sub_formats.cpp).
extern const qiv_sub_reader_tag qiv_sub_readers[QIV_SUB_FORMATS];

// ------------------------------------------------- process-wide reader state --
// Kept here so that the format readers (qiv_sub_formats.cpp) and the reader
// framework (qiv_sub_reader.cpp) share them.
extern int32_t qiv_sub_format;               // detected format, -1 none
extern int32_t qiv_sub_uses_time;            // time base of the detected format
extern int32_t qiv_sub_lines_dropped;        // lines dropped during the current record
extern uint32_t qiv_sub_previous_end;        // previous-end marker (a start - 1, or 0)
extern float qiv_sub_mpsub_position;         // MPSub running position
extern float qiv_sub_mpsub_multiplier;       // 1.0 frames, 100.0 time
extern uint32_t qiv_sub_jacosub_resolution;  // units per second (30)
extern int32_t qiv_sub_jacosub_shift;
extern int32_t qiv_sub_sami_slacktime;  // centiseconds (20000)
extern int32_t qiv_sub_lrc_offset;      // centiseconds
extern float qiv_sub_rescale_factor;    // 0: no rescale

// Resets the SAMI reader's pending state (the next read starts afresh).
void qiv_sub_sami_reset();

// --------------------------------------------------------------- reading --
// Reads a subtitle file: the file is read whole (through the stream layer, so
// names with a protocol work) and parsed by qiv_sub_read_memory. NULL when it
// cannot be read or holds no subtitle.
subtitle_list_tag* qiv_sub_read_file(const char* path, float fps);
// Parses `size` bytes of subtitle text (any of the formats, bytes or UTF-16);
// the list is named `name`. `fps` is the frame rate of frame-based formats.
subtitle_list_tag* qiv_sub_read_memory(const char* data, int64_t size, const char* name, float fps);
void qiv_sub_free(subtitle_list_tag* list);
// Detects the format; sets qiv_sub_format and qiv_sub_uses_time and answers
// the line-end mode (0, 1, 2) it was found in, or -1 with no format.
int32_t qiv_sub_autodetect(stream_tag* st, int32_t* uses_time);
char* qiv_sub_read_line(stream_tag* st, char* buf, int32_t mode);
// Splits `text` into lines first, first + 1, ... of `sub` (at most index 19);
// answers the index after the last piece.
int32_t qiv_sub_set_multiline_text(subtitle_tag* sub, const char* text, int32_t first);
// One piece of text up to '|', CR, LF or the end, copied into a new string
// (*dest); answers the position after the piece and its trailing separators,
// or NULL when the text ended.
const char* qiv_sub_read_text(char** dest, const char* text);
void qiv_sub_adjust_times(subtitle_tag* subs, int32_t count, float fps, int32_t block, int32_t uses_time);
// Merges overlapping records (SSA, JACOsub); answers the new array and count.
subtitle_tag* qiv_sub_merge_overlaps(subtitle_tag* subs, int32_t* count);
void qiv_sub_pp_ssa(subtitle_tag* sub);

// The line converter from the subtitle character set ("UTF-8") to "UTF-8".
void qiv_subcp_open();
void qiv_subcp_close();

// ------------------------------------------------------------- lookup --
// Selects the record whose [start, end] holds key and hands it (or NULL) to
// qiv_sub_set_current (the subtitle manager).
void qiv_sub_find(subtitle_list_tag* list, int32_t key);
// The subtitle manager's set-current-subtitle operation (qiv_sub_manager.cpp).
void qiv_sub_set_current(subtitle_tag* sub);
// The record the last qiv_sub_find chose and handed on (NULL for none). The
// lookup treats it as the record on screen.
subtitle_tag* qiv_sub_find_last();
// Forgets the record on screen (the lookup's remembered list, index and gap
// stay): the next qiv_sub_find hands a record again even when the key still
// lies inside the last one. For callers that drop the shown record themselves.
void qiv_sub_find_forget();

// ------------------------------------------------------- embedded tracks --
void qiv_sub_add_text(subtitle_tag* sub, const char* text, int32_t len, double endpts, int32_t strip);
int32_t qiv_sub_clear_text(subtitle_tag* sub, double pts);  // 1 when lines were removed

// Opens a VobSub pair through `open` with the path cut before its last '.'.
typedef void* (*qiv_vobsub_open_fn)(const char* base, const char* ifo, int32_t force, void* spu_holder);
void qiv_sub_load_vobsub(const char* path, const char* ifo, void* spu_holder, qiv_vobsub_open_fn open);
