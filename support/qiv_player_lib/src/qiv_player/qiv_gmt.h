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

#include "qiv_api.h"
#include "qiv_player/qiv_platform.h"

struct AVFormatContext;
struct AVCodecContext;

// Status codes, the task, picture, result and media-information records are
// public (qiv_api.h).

// Capacities of the worker's queues.
constexpr int32_t QIV_GMT_QUEUE_CAPACITY = 50;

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

// qiv_gmt_add_task and qiv_gmt_save_picture are public (qiv_api.h).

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
