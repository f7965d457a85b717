// Software decoder backend on FFmpeg: opens the input, chooses the streams,
// reads packets into the player's queues, decodes pictures into the output
// type the player asked for and sound into 16-bit interleaved PCM (at most
// two channels), seeks and answers the getters.
#pragma once

#include <cstdint>

#include "qiv_decoder/qiv_dec.h"

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

// Embedded-subtitle record (made when the media has a subtitle stream).
struct qiv_sw_embedded_sub {
    int32_t is_default;    // 1 when the stream is marked default
    int32_t stream_index;  // subtitle stream index
    char type_letter;      // "v", "b", "t", "x", "a", "m", "p", "d", "c"
    uint8_t* extradata;    // copy of the codec's extra data (may be NULL)
    int32_t extradata_size;
};

// Decoder context, fields in the documented order.
struct qiv_sw_dec_ctx {
    tagDecObj* owner;
    AVFormatContext* fmt;

    AVStream* audio_stream;
    AVStream* video_stream;
    AVStream* subtitle_stream;
    int32_t video_index;
    int32_t audio_index;
    int32_t subtitle_index;
    int32_t subtitle_count;
    int32_t subtitle_index2;

    AVCodecContext* video_codec_ctx;
    AVCodecContext* audio_codec_ctx;
    AVCodecContext* subtitle_codec_ctx;
    const AVCodec* video_codec;
    const AVCodec* audio_codec;
    const AVCodec* subtitle_codec;

    AVFrame* frame;      // decoded picture
    AVFrame* converted;  // converted picture (planes point into the output buffer)
    int32_t src_pix_fmt;

    int64_t converted_size;  // bytes of one converted picture
    qiv_picture* picture;    // picture buffer being filled

    uint8_t* pcm_buf;
    uint8_t* conv_buf;
    int32_t pcm_len;
    int32_t pcm_size;  // 768,000 at open

    char url[1024];

    SwrContext* resampler;
    int32_t in_bytes_per_sample;

    int32_t out_width;  // video width cut down to a multiple of 8
    int32_t out_height;

    int32_t video_codec_id;
    int32_t audio_codec_id;
    int32_t subtitle_codec_id;
    qiv_sw_embedded_sub* embedded_sub;

    int32_t bit_rate;
    int64_t file_size;

    int64_t last_seek_target;  // in the stream's time base
    int64_t duration_count;    // in the duration stream's time base
    int64_t duration_us;

    int32_t got_picture;
    int32_t last_audio_result;

    int32_t sample_rate;
    int32_t channels;
    int32_t bytes_per_second;

    int32_t conversion_off;  // never set
    SwsContext* scaler;
    int32_t direct_copy_off;
    int32_t last_output_type;
    int32_t output_type;
    int32_t proposed_output_type;
    int32_t out_pix_fmt;  // AVPixelFormat of the output
    int32_t bpp_factor;

    int64_t last_time_reserved;  // only reset
    int64_t last_video_time;     // microseconds, -1 none
    int64_t last_audio_time;     // microseconds, -1 none

    int32_t opened;
    int32_t read_retry;  // 40

    double* flv_times;      // keyframe times, seconds
    double* flv_positions;  // keyframe file positions, bytes
    int32_t flv_count;

    int32_t multi_decode_audio;
    int32_t duration_stream_index;
    int32_t flv_flag;

    // Internal working state.
    AVPacket* read_pkt;  // packet used by av_read_frame
    void* io;            // custom input for hooked "http://" URLs (qiv_sw_io)
    int32_t channels_at_open;
    int32_t sws_src_w, sws_src_h, sws_src_fmt, sws_dst_fmt;
    int32_t swr_in_fmt, swr_in_channels, swr_in_rate;
    int32_t drain_queued;  // 1 once the end of input was met (a seek or open re-arms it)
    int32_t drain_owed;    // end-of-input packets still to queue for the video decoder
    int32_t drops_late;    // the lateness rule applies (the tuning's choice at open)
};

// Fills the facade table with this backend's functions.
void qiv_sw_fill_ops(qiv_dec_ops* ops);

// Slot functions (usable directly by a backend that wraps this one).
int32_t qiv_sw_init(const tagMediaIO* io);
void qiv_sw_uninit();
void* qiv_sw_create(int32_t kind, const char* url, tagDecObj* owner);
void qiv_sw_destroy(void* dec);
int32_t qiv_sw_get_kind(void* dec);
void qiv_sw_close(void* dec);
int32_t qiv_sw_get_output_format(void* dec);
void qiv_sw_set_output_format(void* dec, int32_t type);
int32_t qiv_sw_spare_8(void* dec);
int32_t qiv_sw_open_input(void* dec, int32_t a, int32_t b);
int32_t qiv_sw_get_video_codec(void* dec);
int32_t qiv_sw_get_audio_codec(void* dec);
// Whether a sound codec id is one that the refused-audio switch keeps out
// (AC-3, E-AC-3, MLP).
bool qiv_sw_is_refusable_audio(int32_t codec_id);
int32_t qiv_sw_get_bit_rate(void* dec);
int64_t qiv_sw_get_file_size(void* dec);
int32_t qiv_sw_get_width(void* dec);
int32_t qiv_sw_get_height(void* dec);
double qiv_sw_get_frame_rate(void* dec);
int32_t qiv_sw_get_sample_rate(void* dec);
int32_t qiv_sw_get_channels(void* dec);
int64_t qiv_sw_get_duration(void* dec);
int32_t qiv_sw_spare_20(void* dec);
void qiv_sw_get_stream_indices(void* dec, int32_t* video, int32_t* audio, int32_t* subtitle);
int64_t qiv_sw_seek(void* dec, int64_t seconds);
int64_t qiv_sw_time_of_position(void* dec, int64_t position);
int64_t qiv_sw_position_of_time(void* dec, int64_t milliseconds);
int32_t qiv_sw_spare_25(void* dec);
int32_t qiv_sw_spare_26(void* dec);
int32_t qiv_sw_get_picture_bytes(void* dec);
void qiv_sw_set_buffering_enter_hook(void* dec, qiv_buffering_enter_fn fn, void* context);
void qiv_sw_set_buffering_leave_hook(void* dec, qiv_buffering_leave_fn fn, void* argument);
int32_t qiv_sw_get_buffered_percent(void* dec);
int32_t qiv_sw_measure_decode_speed(const char* url, int32_t seconds, int32_t convert, double* fps);
qiv_picture* qiv_sw_decode_video(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider, tagDecObj* instance);
qiv_sound_chunk* qiv_sw_decode_audio(void* dec, AVPacket* packet);
int32_t qiv_sw_read_packet(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle);
void qiv_sw_free_packet(AVPacket* packet);
void qiv_sw_packet_time(void* dec, AVPacket* packet, int64_t* microseconds);
int32_t qiv_sw_control(void* dec, int32_t command, intptr_t argument);
int32_t qiv_sw_get_frame_layout(void* dec, int32_t which, qiv_frame_layout* layout);
int32_t qiv_sw_get_input_kind(void* dec);

// Converts the decoded picture into `picture` in output type `type`;
// answers the bytes written (0 when it cannot).
int32_t qiv_sw_convert_picture(qiv_sw_dec_ctx* ctx, qiv_picture* picture, int32_t type);

// Describes the embedded subtitle stream into the library's 36-byte subtitle
// description `desc`; answers 1, or 0 without a record or for an unknown codec.
int32_t qiv_sw_subtitle_describe(qiv_sw_dec_ctx* ctx, uint8_t* desc);

// Makes the movie's subtitle stream `number` (subtitle streams counted in
// stream order from 0) the subtitle stream: its index, stream, codec id and
// embedded-subtitle record. Answers 1 when the stream changed, 0 when it was
// already in use, -1 for a number the movie does not have.
int32_t qiv_sw_select_subtitle_stream(qiv_sw_dec_ctx* ctx, int32_t number);

// Layout function of the hardware backend consulted for get_frame_layout
// which 1 (registered by that backend; NULL answers -2).
void qiv_sw_set_hw_layout_fn(int32_t (*fn)(void* dec, int32_t which, qiv_frame_layout* layout));
