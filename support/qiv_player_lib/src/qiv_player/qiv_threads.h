// Worker threads of a player instance (video decode, video render, audio
// decode, audio render) and the A/V clock. Sound is the master clock.
#pragma once

#include <atomic>
#include <cstdint>

struct tagDecObj;

// A decoded picture: a 32-byte record of the instance's picture pool.
// The software decoder fills `length` and `time` of the buffer it got from
// the frame-buffer provider and answers the record itself.
struct qiv_picture {
    uint8_t* data;      // picture data
    int32_t length;     // bytes of picture data
    int32_t capacity;   // size of `data` (the pool's buffer size)
    int64_t time;       // presentation time, microseconds
    int32_t pool_slot;  // index in the pool (0..2)
    int32_t in_use;     // 1 while handed out
};

// A decoded sound chunk: 16-bit interleaved PCM. The record and its data are
// allocated with qiv_malloc by the producer and freed with
// qiv_sound_chunk_free by the consumer.
struct qiv_sound_chunk {
    uint8_t* data;   // PCM data
    int32_t length;  // bytes
    int64_t time;    // microseconds
    int32_t bytes_per_second;
    int64_t duration;  // microseconds
};

void qiv_sound_chunk_free(qiv_sound_chunk* chunk);

// The picture-buffer pool: three buffers of one size, made at the first
// picture of an instance.
constexpr int32_t QIV_PICTURE_POOL_SIZE = 3;
struct qiv_picture_pool {
    int32_t buffer_size;
    qiv_picture pictures[QIV_PICTURE_POOL_SIZE];
    std::atomic<int32_t> busy[QIV_PICTURE_POOL_SIZE];
};

// Frame-buffer provider handed to the decoder's decode_video: answers a free
// buffer of the instance's pool (creating the pool at the first call) or NULL.
// `linesize` are the three planes' line sizes of the picture (used for
// pictures 1024 pixels wide or wider).
typedef qiv_picture* (*qiv_frame_buffer_fn)(tagDecObj* obj, int32_t width, int32_t height, const int32_t linesize[3]);
qiv_picture* qiv_get_frame_buffer(tagDecObj* obj, int32_t width, int32_t height, const int32_t linesize[3]);
void qiv_picture_release(tagDecObj* obj, qiv_picture* picture);  // back to the pool
void qiv_picture_pool_destroy(tagDecObj* obj);

// Bytes per pixel of the player's output picture types.
int32_t qiv_output_bytes_per_pixel(int32_t type);

// Library-wide presentation counters (one set for all instances).
extern std::atomic<int64_t> qiv_present_start;      // moment presentation began
extern std::atomic<int64_t> qiv_present_elapsed;    // time presented so far
extern std::atomic<int64_t> qiv_present_last_time;  // time of the last presented picture
extern std::atomic<int32_t> qiv_present_count;      // presented pictures

// Set after 20 failed reopenings of the audio output in a row (the hardware
// backend sets and clears it too).
extern std::atomic<int32_t> qiv_playback_failed;

// The four worker threads (argument: the instance).
void* qiv_video_decode_thread(void* arg);
void* qiv_video_render_thread(void* arg);
void* qiv_audio_decode_thread(void* arg);
void* qiv_audio_render_thread(void* arg);

// Queues one decoded result on the sound-chunk queue; a result longer than
// 0.5 s is cut into 40 ms chunks (the last one takes the rest). Takes the chunk.
void qiv_audio_queue_decoded(tagDecObj* obj, qiv_sound_chunk* chunk);

// Reopens the audio output (close, then open); counts failures.
void qiv_audio_reopen(tagDecObj* obj);
