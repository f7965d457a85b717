// Media information and thumbnails of local files.
//
// One library-wide worker thread (`get_frame_main`) takes tasks queued by
// `qiv_gmt_add_task`, opens the file with FFmpeg, fills a `qiv_media_info`,
// decodes an RGBA picture near the requested position and hands both to the
// task's callback. `qiv_gmt_save_picture` writes such a picture as a 24-bit BMP.
// The worker is started by `qiv_gmt_init` and stopped by `qiv_gmt_uninit`
// (qiv_api.h), which call `qiv_gmt_start` and `qiv_gmt_stop` below.
#pragma once

#include <atomic>
#include <cstdint>

#include "qiv_player/qiv_platform.h"

struct AVFormatContext;
struct AVCodecContext;

// ---- status codes of the media-information worker ----
constexpr int32_t QIV_GMT_OK = 0;
constexpr int32_t QIV_GMT_ERR_BUSY = 1;      // stopping, queue full, result queue not empty
constexpr int32_t QIV_GMT_ERR_OPEN = 2;      // cannot open the media or create the file
constexpr int32_t QIV_GMT_ERR_ARG = 5;       // bad arguments, no worker
constexpr int32_t QIV_GMT_ERR_CODEC = 8;     // codec or scaler unavailable
constexpr int32_t QIV_GMT_ERR_NOMEM = 12;    // no memory
constexpr int32_t QIV_GMT_ERR_SEEK = 29;     // seek failed
constexpr int32_t QIV_GMT_ERR_STOPPED = 35;  // stopped, or no picture

// Bits of `qiv_gmt_result::status`.
constexpr int32_t QIV_GMT_HAS_PICTURE = 1;
constexpr int32_t QIV_GMT_HAS_INFO = 2;

// Capacities of the worker's queues.
constexpr int32_t QIV_GMT_QUEUE_CAPACITY = 50;

// A decoded picture: RGBA, 4 bytes per pixel, rows top down and packed.
struct tagFrameInfo {
    uint8_t* data;
    int32_t width;
    int32_t height;
};

struct qiv_media_general {
    char* file_name;       // the name the container was opened with
    char* format_name;     // container format name
    int64_t file_size;     // bytes; 0 without an I/O context
    int64_t duration;      // whole seconds
    int32_t bit_rate;      // container bit rate
    int32_t has_subtitle;  // 1 when any stream is a subtitle stream
};

struct qiv_media_video {
    char* codec_name;
    char* codec_long_name;
    int32_t refs;      // reference frame count
    int32_t codec_id;  // FFmpeg codec id
    int64_t duration;  // whole seconds (0 when the stream does not know it)
    int32_t bit_rate_tolerance;
    int32_t bit_rate;
    int32_t max_bit_rate;
    int32_t width;
    int32_t height;
    float frame_rate;  // average frame rate
};

struct qiv_media_audio {
    char* codec_name;
    char* codec_long_name;
    int32_t codec_id;  // FFmpeg codec id
    int64_t duration;  // whole seconds (0 when the stream does not know it)
    int32_t bit_rate_tolerance;
    int32_t bit_rate;
    int32_t max_bit_rate;
    int32_t channels;
    int32_t sample_rate;
    int32_t sample_format;  // FFmpeg's AVSampleFormat value
};

constexpr int32_t QIV_MEDIA_MAX_STREAMS = 5;

struct qiv_media_info {
    qiv_media_general* general;
    int32_t video_count;                            // 0 or 1
    int32_t audio_count;                            // 0 or 1
    qiv_media_video* video[QIV_MEDIA_MAX_STREAMS];  // only the first is filled
    qiv_media_audio* audio[QIV_MEDIA_MAX_STREAMS];  // only the first is filled
};

// What the task's callback receives. The library frees it, with everything it
// points to, after the callback returns.
struct qiv_gmt_result {
    int32_t status;         // QIV_GMT_HAS_INFO | QIV_GMT_HAS_PICTURE
    char* path;             // the task's path
    tagFrameInfo* picture;  // or NULL
    qiv_media_info* info;   // or NULL
};

typedef void (*qiv_gmt_callback)(void* user_data, qiv_gmt_result* result);

// A task (copied when queued; the path text is copied too).
struct tagInput {
    const char* path;
    int64_t position;  // seconds
    int32_t width;     // wanted picture size in pixels
    int32_t height;
    qiv_gmt_callback callback;  // runs on the worker thread; NULL keeps the result queued
    void* user_data;
};

// The worker record (one, library-wide).
struct qiv_gmt_worker {
    qiv_queue* tasks;    // queued tagInput copies (capacity 50)
    qiv_queue* results;  // results of tasks without a callback (capacity 50)
    qiv_thread* thread;
    qiv_sem* sem;               // counts queued tasks
    std::atomic<int32_t> stop;  // set by qiv_gmt_stop before it posts the semaphore and joins
};

// An open media file.
struct qiv_media_file {
    AVFormatContext* format;
    AVCodecContext* video_codec;
    AVCodecContext* audio_codec;
    int32_t video_index;  // -1 none
    int32_t audio_index;  // -1 none
};

// Worker life. `qiv_gmt_start` starts the library-wide worker once (0 at once
// when it runs already; 12 no memory; 1 when the thread cannot be started).
int32_t qiv_gmt_start();
// mode 1 stops; mode 2 stops only when the result queue is empty (else 1);
// other modes 5; 1 also from the worker's own thread (a task's callback).
// Stopping frees the record: the worker must not be used after.
int32_t qiv_gmt_stop(qiv_gmt_worker* worker, int32_t mode);
// The running worker, or NULL.
qiv_gmt_worker* qiv_gmt_get_worker();

int32_t qiv_gmt_add_task(const tagInput* input);
int32_t qiv_gmt_save_picture(const tagFrameInfo* picture, const char* path);

// Pieces of the worker, usable on their own.
int32_t qiv_gmt_open_media(const char* path, qiv_media_file* media);
void qiv_gmt_close_media(qiv_media_file* media);
int32_t get_media_info(qiv_media_file* media, qiv_media_info** info);
int32_t get_preview_image(qiv_gmt_worker* worker, qiv_media_file* media, int64_t position, int32_t width,
                          int32_t height, tagFrameInfo** picture);
// Writes 24-bit BMP (bits must be 24). worker may be NULL (no stop checks).
int32_t qiv_gmt_write_bmp(qiv_gmt_worker* worker, const char* path, const uint8_t* rgba, int32_t width, int32_t height,
                          int32_t bits);

void qiv_gmt_free_media_info(qiv_media_info* info);
void qiv_gmt_free_picture(tagFrameInfo* picture);
void qiv_gmt_free_result(qiv_gmt_result* result);
