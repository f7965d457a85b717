// Our additions around FFmpeg's demultiplexing: "http://" inputs read through
// the stream layer's callbacks (a custom AVIOContext in place of FFmpeg's HTTP
// protocol), and the FLV keyframe table (times and file positions of the
// file's metadata) with the seek that walks it.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct qiv_stream;

// The five input hooks, in FFmpeg's order: open, close, read, size, seek.
using ff_http_open_fn = qiv_stream* (*)(const char* url);
using ff_http_close_fn = void (*)(qiv_stream* stream);
using ff_http_read_fn = int32_t (*)(uint8_t* buffer, int32_t size, qiv_stream* stream);
using ff_http_size_fn = int64_t (*)(qiv_stream* stream);
using ff_http_seek_fn = int64_t (*)(uint32_t position_low, uint32_t position_high, qiv_stream* stream);

struct ff_http_hooks {
    ff_http_open_fn open;
    ff_http_close_fn close;
    ff_http_read_fn read;
    ff_http_size_fn size;
    ff_http_seek_fn seek;
};

// Stores the hooks library-wide and in `table` (when given). While the open
// hook is set, every "http://" input is read through them.
void ff_http_set_io_hooks(ff_http_hooks* table, ff_http_open_fn open, ff_http_close_fn close, ff_http_read_fn read,
                          ff_http_size_fn size, ff_http_seek_fn seek);

// A read hook's "try again" (-2) answer is retried when this is called (new
// data, a stop) or after 20 ms, for 100 ms in all; then the read answers
// FFmpeg's try-again error (AVERROR(EAGAIN)) and the next seek clears it. A
// stream holds its reads for a seek that the reading thread makes, so a
// longer wait would only hold that seek up.
void ff_http_data_arrived();

// 1 when `url` is read through the hooks ("http://" while the open hook is set).
int32_t ff_http_hooked(const char* url);

// Opens a hooked input: answers an AVIOContext reading through the hooks and an
// opaque state to free with ff_http_close_input, or NULL (no handle / no memory).
AVIOContext* ff_http_open_input(const char* url, void** state);
void ff_http_close_input(void* state);

// FLV seek mode: 0 walks the keyframe table, other values use FFmpeg's own seek.
void ff_flv_set_seek_mode(int32_t mode);
int32_t ff_flv_get_seek_mode();

// Reads the keyframe table from the first script-data tag of an FLV input
// (times in seconds, file positions in bytes); restores the input position.
// Answers the usable count (0: no table, both arrays NULL). Arrays are
// av_malloc'ed; free them with av_freep. The tag's body is parsed by
// ff_flv_keyframes_from_script.
int32_t ff_flv_read_keyframes(AVIOContext* pb, double** times, double** positions);
// The keyframe table of a script-data tag's body in memory: the AMF strict
// arrays "times" and "filepositions" (at most 32,768 entries each); the count
// is the shorter one's. Same answers and arrays as ff_flv_read_keyframes.
int32_t ff_flv_keyframes_from_script(const uint8_t* body, size_t size, double** times, double** positions);

// Keyframe-table seek (timestamp in milliseconds): moves the input to the file
// position of the keyframe at or before it and drops the demultiplexer's
// buffered data. Answers the input position, or negative on failure.
int64_t ff_flv_table_seek(AVFormatContext* fmt, const double* times, const double* positions, int32_t count,
                          int64_t timestamp_ms);
