// Platform H.264 backend: wraps one software decoder per decoder object and
// passes every operation to it, except when the media's video is H.264 in the
// sample-size form that the platform decoder reads. Then a segment thread
// demultiplexes the input itself, writes the video of the next stretch into a
// short MP4 file (a segment), opens it with the platform's segment reader and
// hands the sound and subtitle packets to the player's queues; the video
// decode thread takes the segment's bi-planar 4:2:0 pictures, paced against
// the sound clock. Two segments alternate: one is read while the other is
// prepared.
//
// A segment that cannot be written (no folder, a full disk, a group of
// pictures longer than a segment holds) turns the object over to the software
// decoder for the rest of the media: the pictures of the segment being read
// are shown, then the packets of the failed segment and everything after it
// are decoded in software.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "qiv_decoder/qiv_dec.h"

struct AVPacket;
struct qiv_sw_dec_ctx;
struct qiv_mutex_s;
struct qiv_thread;
struct video_segment_reader;
struct video_segment_sample;

constexpr int32_t QIV_HW_NATIVE_TYPE = 7;      // bi-planar 4:2:0: luma, then interleaved chroma at half height
constexpr int32_t QIV_HW_TIME_SLOTS = 1000;    // time table entries of a segment
constexpr int32_t QIV_HW_TIMES_COUNTED = 999;  // entries a segment records
constexpr int32_t QIV_HW_SEGMENT_SAMPLES = 1000;
constexpr int32_t QIV_HW_READER_ATTEMPTS = 100;
constexpr int32_t QIV_HW_COPIES_AFTER_SEEK = 3;

// The reader of one segment file: the platform's reader objects and the
// sample last copied out, under the reader's own mutex.
struct qiv_hw_reader {
    char* path;                    // the path as a platform string
    char* url;                     // "file://" + path
    video_segment_reader* asset;   // the asset with its reader and track output
    int32_t track_count;           // video tracks of the asset (1 when open)
    float natural_size[2];         // kept, not read
    uint32_t output_pixel_format;  // VSR_PIXEL_420_FULL_RANGE or _VIDEO_RANGE
    video_segment_sample* sample;  // the sample last copied out
    qiv_mutex_s* mutex;
};

// One segment file.
struct qiv_hw_segment {
    char path[1024];
    std::atomic<int32_t> count;        // entries in the time table
    std::atomic<int32_t> read_index;   // next entry to present
    int64_t times[QIV_HW_TIME_SLOTS];  // microseconds, one per picture in presentation order
    qiv_hw_reader* reader;
    std::atomic<int32_t> no_reader;  // 1 from a reset until the reader opened; 1 again when opening failed
    std::atomic<int32_t> last;       // the input ended inside this segment
};

struct qiv_hw_hook_enter {
    qiv_buffering_enter_fn fn;
    void* argument;
};
struct qiv_hw_hook_leave {
    qiv_buffering_leave_fn fn;
    void* argument;
};

// The backend object. The wrapped software decoder comes first (the facade's
// qiv_dec_get_core reads it there).
struct qiv_hw_decoder {
    qiv_sw_dec_ctx* sw;
    std::atomic<int32_t> platform_path;
    std::atomic<int32_t> current;  // 0 or 1: the segment the pictures come from
    std::atomic<int32_t> stop;
    qiv_thread* thread;
    uint8_t* avcc;
    int32_t avcc_length;
    // Plane layout of the last sample read.
    uint8_t* luma;
    uint8_t* chroma;
    uint8_t* chroma_1;
    int32_t luma_row_bytes;
    int32_t chroma_row_bytes;
    int32_t chroma_row_bytes_2;
    int32_t full_range;
    std::atomic<int32_t> requested_type;
    int32_t native_type;  // QIV_HW_NATIVE_TYPE
    qiv_hw_segment segments[2];
    std::atomic<int32_t> pending_packet;
    std::atomic<int32_t> switch_at_next_read;
    std::atomic<int32_t> starting;
    std::atomic<int32_t> prepare_request;
    std::atomic<int32_t> switch_pending;
    std::atomic<int32_t> first_open;
    std::atomic<int32_t> progress;
    qiv_hw_hook_enter enter_hook;
    qiv_hw_hook_leave leave_hook;
    std::atomic<int32_t> decode_pool;   // the decode thread's pool is made (no platform pool on Linux)
    std::atomic<int32_t> segment_pool;  // the segment thread's pool is made
    int32_t target;
    int32_t ceiling;
    int32_t initial_target;
    int32_t start_code;
    int32_t avi;
    std::atomic<int32_t> copies_queued;
    tagDecObj* owner;

    // Reading state of the segment thread (times in microseconds).
    int64_t last_packet_time;
    int64_t last_monotonic_time;  // -1 before the first
    int64_t last_table_time;      // last time given to a picture, -1 before the first
    std::atomic<int32_t> end_of_input;
    int32_t read_retry;
    std::atomic<int32_t> thread_alive;
    // Software fallback after a segment failed to write: the failed segment's
    // video packets wait here until they go to the video packet queue.
    std::atomic<int32_t> fallback;
    // No picture given since the open or the last seek: the first one is not
    // held against the sound clock, which has not started yet.
    std::atomic<int32_t> awaiting_first_picture;
    std::deque<AVPacket*> backlog;
    // Wakes the segment thread and the waits of read_packet.
    std::mutex wake_lock;
    std::condition_variable wake;
};

// Fills the facade table with this backend's functions.
void qiv_hw_fill_ops(qiv_dec_ops* ops);

// Slot functions.
int32_t qiv_hw_init(const tagMediaIO* io);
void qiv_hw_uninit();
void* qiv_hw_create(int32_t kind, const char* url, tagDecObj* owner);
void qiv_hw_destroy(void* dec);
int32_t qiv_hw_get_kind(void* dec);
void qiv_hw_close(void* dec);
int32_t qiv_hw_get_output_format(void* dec);
void qiv_hw_set_output_format(void* dec, int32_t type);
int32_t qiv_hw_open_input(void* dec, int32_t a, int32_t b);
int32_t qiv_hw_spare_20(void* dec);
int64_t qiv_hw_seek(void* dec, int64_t seconds);
int32_t qiv_hw_get_picture_bytes(void* dec);
void qiv_hw_set_buffering_enter_hook(void* dec, qiv_buffering_enter_fn fn, void* argument);
void qiv_hw_set_buffering_leave_hook(void* dec, qiv_buffering_leave_fn fn, void* argument);
int32_t qiv_hw_get_buffered_percent(void* dec);
qiv_picture* qiv_hw_decode_video(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider, tagDecObj* instance);
int32_t qiv_hw_read_packet(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle);
int32_t qiv_hw_control(void* dec, int32_t command, intptr_t argument);
int32_t qiv_hw_get_frame_layout(void* dec, int32_t which, qiv_frame_layout* layout);
int32_t qiv_hw_get_input_kind(void* dec);

// Internal operations (exposed for the tests).
// Builds the segment paths (and the segment folder, the first time).
void qiv_hw_setup_segments(qiv_hw_decoder* d);
// Takes the avcC record from the video codec's extradata; sets the start-code
// flag when the extradata is in Annex B form.
void qiv_hw_check_extradata(qiv_hw_decoder* d);
// The reference frame count of the first sequence parameter set of an avcC
// record; -1 when it cannot be read or is bad (a scaling list step outside
// -128..127).
int32_t qiv_hw_avcc_reference_frames(const uint8_t* avcc, int32_t length);
// The segment thread.
void* prepare_next_section(void* arg);
// Empties a segment: count, read index, flags, reader objects released.
void qiv_hw_reset_segment(qiv_hw_segment* segment);
// Decodes the packets copied after a seek in software: the first picture or NULL.
qiv_picture* qiv_hw_decode_copies(qiv_hw_decoder* d, qiv_frame_buffer_fn provider, tagDecObj* instance);

// The folder the segment files go to: "<home>tmp/_inner_data_/<process id>"
// (built at the first decoder object; the folders of processes that ended
// are removed then).
const char* qiv_hw_segment_folder();
