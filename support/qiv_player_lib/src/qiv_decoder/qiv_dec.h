// Decoder facade: the player core and its worker threads reach a decoder
// only through this table of 40 operation slots, filled once per library
// start with the functions of one backend (software FFmpeg decoder or the
// platform H.264 backend).  Also holds the decoder tuning table.
#pragma once

#include <cstdint>

#include "qiv_api.h"
#include "qiv_player/qiv_threads.h"

struct AVPacket;
struct AVCodecContext;
struct tagDecObj;   // player instance (qiv_player)
struct tagMediaIO;  // stream layer's media-input table (qiv_player)
struct qiv_queue;   // bounded pointer queue (platform layer)

// qiv_picture, qiv_sound_chunk and the frame-buffer provider type
// qiv_frame_buffer_fn (obj, width, height, linesize[3]) belong to the
// worker threads' picture pool; qiv_frame_layout (get_frame_layout which 0)
// is public (qiv_api.h).

// Buffering hooks (installed by the player core into a backend or a stream).
using qiv_buffering_enter_fn = void (*)(void* object, int32_t* wait_seconds, void* context);
using qiv_buffering_leave_fn = void (*)(void* object);

// Backend kinds (slot 4).
constexpr int32_t QIV_DEC_KIND_SOFTWARE = 3;
constexpr int32_t QIV_DEC_KIND_HW_PASSTHROUGH = 4;
constexpr int32_t QIV_DEC_KIND_HW_H264 = 5;

// Control commands (slot 37).
constexpr int32_t QIV_DEC_CTRL_DECODE_START = 0;
constexpr int32_t QIV_DEC_CTRL_DECODE_END = 1;
constexpr int32_t QIV_DEC_CTRL_SEEK_OR_CLOSE = 2;
constexpr int32_t QIV_DEC_CTRL_TICK = 3;

// The backend table: hardware flag, fill flag and the 40 slots in order.
struct qiv_dec_ops {
    int32_t hardware;  // 1 when the hardware backend serves
    int32_t filled;    // fill flag (never set: every start fills again)

    int32_t (*init)(const tagMediaIO* io);                                                            // 0
    void (*uninit)();                                                                                 // 1
    void* (*create)(int32_t kind, const char* url, tagDecObj* owner);                                 // 2
    void (*destroy)(void* dec);                                                                       // 3
    int32_t (*get_kind)(void* dec);                                                                   // 4
    void (*close)(void* dec);                                                                         // 5
    int32_t (*get_output_format)(void* dec);                                                          // 6
    void (*set_output_format)(void* dec, int32_t type);                                               // 7
    int32_t (*spare_8)(void* dec);                                                                    // 8
    int32_t (*open_input)(void* dec, int32_t a, int32_t b);                                           // 9
    int32_t (*get_video_codec)(void* dec);                                                            // 10
    int32_t (*get_audio_codec)(void* dec);                                                            // 11
    int32_t (*get_bit_rate)(void* dec);                                                               // 12
    int64_t (*get_file_size)(void* dec);                                                              // 13
    int32_t (*get_width)(void* dec);                                                                  // 14
    int32_t (*get_height)(void* dec);                                                                 // 15
    double (*get_frame_rate)(void* dec);                                                              // 16
    int32_t (*get_sample_rate)(void* dec);                                                            // 17
    int32_t (*get_channels)(void* dec);                                                               // 18
    int64_t (*get_duration)(void* dec);                                                               // 19
    int32_t (*spare_20)(void* dec);                                                                   // 20
    void (*get_stream_indices)(void* dec, int32_t* video, int32_t* audio, int32_t* subtitle);         // 21
    int64_t (*seek)(void* dec, int64_t seconds);                                                      // 22
    int64_t (*time_of_position)(void* dec, int64_t position);                                         // 23
    int64_t (*position_of_time)(void* dec, int64_t milliseconds);                                     // 24
    int32_t (*spare_25)(void* dec);                                                                   // 25
    int32_t (*spare_26)(void* dec);                                                                   // 26
    int32_t (*get_picture_bytes)(void* dec);                                                          // 27
    void (*set_buffering_enter_hook)(void* dec, qiv_buffering_enter_fn fn, void* context);            // 28
    void (*set_buffering_leave_hook)(void* dec, qiv_buffering_leave_fn fn, void* argument);           // 29
    int32_t (*get_buffered_percent)(void* dec);                                                       // 30
    int32_t (*measure_decode_speed)(const char* url, int32_t seconds, int32_t convert, double* fps);  // 31
    qiv_picture* (*decode_video)(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider,
                                 tagDecObj* instance);                                           // 32
    qiv_sound_chunk* (*decode_audio)(void* dec, AVPacket* packet);                               // 33
    int32_t (*read_packet)(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle);  // 34
    void (*free_packet)(AVPacket* packet);                                                       // 35
    void (*packet_time)(void* dec, AVPacket* packet, int64_t* microseconds);                     // 36
    int32_t (*control)(void* dec, int32_t command, intptr_t argument);                           // 37
    int32_t (*get_frame_layout)(void* dec, int32_t which, qiv_frame_layout* layout);             // 38
    int32_t (*get_input_kind)(void* dec);                                                        // 39
};

// The library-wide table.
extern qiv_dec_ops g_qiv_dec_ops;

// Platform versions from "4.1" on get the hardware backend: the platform
// H.264 backend (ios_h264_dec), or the table registered here in its place
// (NULL puts the platform backend back). Earlier versions get the software
// backend.
void qiv_dec_register_hw_backend(const qiv_dec_ops* hw);

// FFmpeg's messages go to the log (module "ffmpeg") at FFmpeg's level for the
// log's current level: quiet while the log is off (the default). qiv_init
// calls it; a later change of the log's level takes effect at the next call.
void qiv_dec_log_setup();
// FFmpeg's log level for one of the log's levels (LOG_LEVEL_*).
int32_t qiv_dec_ffmpeg_log_level(int32_t level);

// Version comparison: 0 equal, 1 when a is newer, -1 when older.
int32_t qiv_dec_compare_version(const char* a, const char* b);

// Clears the table and fills it for the platform version (Part of qiv_dec_init).
void qiv_dec_select_backend();
// Same, for a given version text (the platform's version is the usual one).
void qiv_dec_select_backend_for(const char* version);

// Fills the table (fill flag is never set) and starts the backend: nonzero on success.
int32_t qiv_dec_init(const tagMediaIO* io);

// Decoder tuning, applied by the software backend before opening a video codec.
void qiv_dec_tune(int32_t codec_id, int32_t width, int32_t height, AVCodecContext* ctx);
// Same with the device facts given (processors configured, screen long side).
void qiv_dec_tune_for(int32_t cpu_count, int32_t screen_long_side, int32_t codec_id, int32_t width, int32_t height,
                      AVCodecContext* ctx);
// Puts the default tables back in force (library start of a fresh process).
void qiv_dec_tune_reset();
// A device without a main screen (the Linux default) and with two processors
// or more is a desktop: its table skips nothing, whatever the size.

// The decoding threads the tuning allows a video decoder: 0 (FFmpeg's choice,
// frame and slice threads) on a desktop, else 1.
int32_t qiv_dec_threads();
int32_t qiv_dec_threads_for(int32_t cpu_count, int32_t screen_long_side);
// Whether the software decoder drops pictures decoded behind the audio clock
// (its lateness rule): not on a desktop, which keeps up (the video renderer
// still drops a picture presented too late while more are queued).
int32_t qiv_dec_drops_late();
int32_t qiv_dec_drops_late_for(int32_t cpu_count, int32_t screen_long_side);

// For an instance's decoder: the wrapped software decoder under the hardware
// backend, else the decoder itself; NULL without a decoder.
void* qiv_dec_get_core(tagDecObj* instance);

// Call wrappers, one per slot called by the library.
void qiv_dec_uninit();
void* qiv_dec_create(int32_t kind, const char* url, tagDecObj* owner);
void qiv_dec_destroy(void* dec);
int32_t qiv_dec_get_kind(void* dec);
void qiv_dec_close(void* dec);
int32_t qiv_dec_get_output_format(void* dec);
void qiv_dec_set_output_format(void* dec, int32_t type);
int32_t qiv_dec_open_input(void* dec, int32_t a, int32_t b);
int32_t qiv_dec_get_video_codec(void* dec);
int32_t qiv_dec_get_audio_codec(void* dec);
int32_t qiv_dec_get_bit_rate(void* dec);
int64_t qiv_dec_get_file_size(void* dec);
int32_t qiv_dec_get_width(void* dec);
int32_t qiv_dec_get_height(void* dec);
int32_t qiv_dec_get_sample_rate(void* dec);
int32_t qiv_dec_get_channels(void* dec);
int64_t qiv_dec_get_duration(void* dec);
void qiv_dec_get_stream_indices(void* dec, int32_t* video, int32_t* audio, int32_t* subtitle);
int64_t qiv_dec_seek(void* dec, int64_t seconds);
int64_t qiv_dec_time_of_position(void* dec, int64_t position);
void qiv_dec_set_buffering_enter_hook(void* dec, qiv_buffering_enter_fn fn, void* context);
void qiv_dec_set_buffering_leave_hook(void* dec, qiv_buffering_leave_fn fn, void* argument);
int32_t qiv_dec_get_buffered_percent(void* dec);
qiv_picture* qiv_dec_decode_video(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider, tagDecObj* instance);
qiv_sound_chunk* qiv_dec_decode_audio(void* dec, AVPacket* packet);
int32_t qiv_dec_read_packet(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle);
void qiv_dec_free_packet(AVPacket* packet);
void qiv_dec_packet_time(void* dec, AVPacket* packet, int64_t* microseconds);
int32_t qiv_dec_control(void* dec, int32_t command, intptr_t argument);
int32_t qiv_dec_get_frame_layout(void* dec, int32_t which, qiv_frame_layout* layout);
int32_t qiv_dec_get_input_kind(void* dec);
