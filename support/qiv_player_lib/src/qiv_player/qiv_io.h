// The player's stream layer: local files, engine tasks and network streams
// read for the demultiplexer, with the media-input table, the lookup of a
// stream by URL and the queries and orders of a stream.
//
// A URL without "://" is a local file read with the platform's file
// functions. Any other URL is an engine stream (qiv_engine_stream.h): a play
// task of the download manager read ahead into a ring. The internal URL of an
// open request (QIV_LOAD_URL_PREFIX, the instance's handle, "l/", the
// request's length and "/") opens the task of the request that the instance
// holds.
#pragma once

#include <cstdint>

struct qiv_stream;  // a media stream of the stream layer

// The six-slot media-input table handed to the decoder facade at qiv_init.
struct tagMediaIO {
    qiv_stream* (*open)(const char* url);
    void (*close)(qiv_stream* stream);
    void* unused;
    int32_t (*read)(uint8_t* buffer, int32_t size, qiv_stream* stream);
    int64_t (*seek)(uint32_t position_low, uint32_t position_high, qiv_stream* stream);
    int64_t (*size)(qiv_stream* stream);
};

typedef void (*qiv_io_enter_hook)(void* object, int32_t* wait_seconds, void* context);
typedef void (*qiv_io_leave_hook)(void* object);
typedef void (*qiv_io_error_hook)(qiv_stream* stream);
typedef int32_t (*qiv_io_closing_query)(const char* url);

// NULL for an empty URL, a file that does not open, no memory, or an engine
// stream without a task. An engine stream whose URL the player core already
// closes is stopped at once.
qiv_stream* qiv_io_open(const char* url);
void qiv_io_close(qiv_stream* stream);
// The count (0: nothing, the end), -1 (stopped) or -2 (held for a seek). An
// engine stream that has fewer bytes than asked and more to come calls the
// buffering-enter hook and waits for the rest in steps of 100 ms; the wait
// ends with the data, a stop, a hold, or the instance's close (the player
// core's closing query), and what came is given.
int32_t qiv_io_read(uint8_t* buffer, int32_t size, qiv_stream* stream);
int64_t qiv_io_seek(uint32_t position_low, uint32_t position_high, qiv_stream* stream);
int64_t qiv_io_size(qiv_stream* stream);

qiv_stream* qiv_io_find(const char* url);
int32_t qiv_io_in_error(qiv_stream* stream);  // last read gave -1 or -2
int64_t qiv_io_get_data_end(qiv_stream* stream);
int64_t qiv_io_get_read_pos(qiv_stream* stream);
int32_t qiv_io_get_bit_rate(qiv_stream* stream);
int32_t qiv_io_get_rate(qiv_stream* stream);
int32_t qiv_io_get_buffer_percent(qiv_stream* stream);
int32_t qiv_io_is_complete(qiv_stream* stream);
uint32_t qiv_io_get_task_id(qiv_stream* stream);
void qiv_io_stop(qiv_stream* stream);
void qiv_io_hold_reads(qiv_stream* stream);
void qiv_io_seek_done(qiv_stream* stream);
void qiv_io_buffering_start(qiv_stream* stream);
void qiv_io_wait_seconds(qiv_stream* stream, int32_t seconds);
void qiv_io_set_fetch_size(qiv_stream* stream, int32_t bytes);
void qiv_io_set_buffering_hooks(qiv_stream* stream, qiv_io_enter_hook enter, void* context, qiv_io_leave_hook leave,
                                void* argument);
void qiv_io_set_report_info(qiv_stream* stream, const void* block, int32_t length);
void qiv_io_register_hooks(qiv_io_error_hook on_error, qiv_io_closing_query is_closing);

// The engine play support. With a work path the application runs the engine
// and the library stops it at shutdown; QIV_WORK_PATH_KEEP_ENGINE (the value
// -1) leaves it running; without a work path the library starts the engine
// itself (in the documents folder's "nimberaHD/ozr"). Answers 1.
#define QIV_WORK_PATH_KEEP_ENGINE (reinterpret_cast<const char*>(static_cast<intptr_t>(-1)))
int32_t qiv_engine_play_start(const char* work_path);
void qiv_engine_play_stop();
