// Software decoder backend on FFmpeg.
#include "qiv_decoder/qiv_sw_dec.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/log.h"
#include "qiv_decoder/qiv_ff_demux.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_platform.h"
#include "qiv_player/qiv_io.h"

namespace {

// Demuxes a media URL with libavformat, decodes its streams into pictures and 16-bit sound, and
// offers this through the function table that qiv_sw_fill_ops fills. qiv_sw_create makes the
// context the calls share, and reading, seeking or decoding gives nothing until qiv_sw_open_input
// has succeeded. qiv_sw_read_packet moves packets into the caller's queues; popped packets go to
// qiv_sw_decode_video or qiv_sw_decode_audio, which return results carrying a time in
// microseconds. At the end of input, empty packets are queued so that held pictures still come
// out. qiv_sw_close frees what opening made and allows another open, while qiv_sw_destroy ends the
// context.
constexpr int32_t kReadRetries = 40;
constexpr int32_t kPcmSize = 768000;
constexpr int32_t kPcmRoom = 192000;
// Upper bound of the sound kept from one packet (guards against runaway growth).
constexpr int32_t kPcmLimit = 16 * 1024 * 1024;
// Must stay equal to the case label in output_format_of that gives YUV420P, because the direct
// copy in qiv_sw_convert_picture is chosen by comparing the requested type with this number.
constexpr int32_t kOutputYuv420 = 3;

// One pointer for the whole process, not per context. It stays null until qiv_sw_set_hw_layout_fn
// is called, and layout requests of kind 1 answer -2 until then.
int32_t (*g_hw_layout_fn)(void*, int32_t, qiv_frame_layout*) = nullptr;

qiv_sw_dec_ctx* as_ctx(void* dec) { return static_cast<qiv_sw_dec_ctx*>(dec); }

// Output picture type -> FFmpeg pixel format and bytes-per-pixel factor.
void output_format_of(int32_t type, int32_t* pix_fmt, int32_t* factor) {
    switch (type) {
        case 2:
            *pix_fmt = AV_PIX_FMT_BGR24;
            *factor = 3;
            break;
        case 3:
            *pix_fmt = AV_PIX_FMT_YUV420P;
            *factor = 2;
            break;
        case 5:
            *pix_fmt = AV_PIX_FMT_YUYV422;
            *factor = 2;
            break;
        case 6:
            *pix_fmt = AV_PIX_FMT_YUV444P;
            *factor = 3;
            break;
        case 7:
            *pix_fmt = AV_PIX_FMT_NV12;
            *factor = 2;
            break;
        case 8:
            *pix_fmt = AV_PIX_FMT_RGBA;
            *factor = 4;
            break;
        case 9:
            *pix_fmt = AV_PIX_FMT_BGRA;
            *factor = 4;
            break;
        case 10:
            *pix_fmt = AV_PIX_FMT_ARGB;
            *factor = 4;
            break;
        case 11:
            *pix_fmt = AV_PIX_FMT_ABGR;
            *factor = 4;
            break;
        default:
            *pix_fmt = AV_PIX_FMT_RGB24;
            *factor = 3;
            break;
    }
}

// The decision rests on the codec alone. choose_streams therefore gives up the video when the
// first video stream uses one of these codecs, and the input then plays as sound only.
bool is_cover_picture_codec(AVCodecID id) {
    return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_MJPEGB || id == AV_CODEC_ID_LJPEG || id == AV_CODEC_ID_JPEGLS ||
           id == AV_CODEC_ID_JPEG2000;
}

bool is_multi_decode_audio(AVCodecID id) {
    return id == AV_CODEC_ID_AMR_NB || id == AV_CODEC_ID_AMR_WB || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_FLAC ||
           id == AV_CODEC_ID_COOK || id == AV_CODEC_ID_APE || id == AV_CODEC_ID_WMAPRO;
}

// The letter is the key that joins the parts of subtitle handling: make_subtitle_record stores it,
// and qiv_sw_subtitle_describe turns it into a name and a display kind. 0 means the codec isn't
// supported; no record is made for it then. A new letter needs a case in the describing method
// too.
char subtitle_letter(const AVCodecParameters* par) {
    switch (par->codec_id) {
        case AV_CODEC_ID_DVD_SUBTITLE:
            return 'v';
        case AV_CODEC_ID_DVB_SUBTITLE:
            return 'b';
        case AV_CODEC_ID_TEXT:
        case AV_CODEC_ID_SUBRIP:
        case AV_CODEC_ID_WEBVTT:
            return 't';
        case AV_CODEC_ID_XSUB:
            return 'x';
        case AV_CODEC_ID_SSA:
            return 'a';
        case AV_CODEC_ID_MOV_TEXT:
            return 'm';
        case AV_CODEC_ID_HDMV_PGS_SUBTITLE:
            return 'p';
        case AV_CODEC_ID_DVB_TELETEXT:
            return 'd';
        case AV_CODEC_ID_EIA_608:
            return 'c';
        default:
            break;
    }
    // The container's tag still identifies this caption format when the codec id wasn't one of
    // those above. qiv_sw_subtitle_describe later tells the two ways apart by the codec id and
    // names this one "C608".
    if (par->codec_tag == MKTAG('c', '6', '0', '8')) return 'c';
    return 0;
}

int32_t bytes_per_input_sample(AVSampleFormat f) {
    switch (f) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            return 1;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            return 4;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return 8;
        default:
            return 2;
    }
}

// Packet time in microseconds from the input start (decoding time, else the
// presentation time). `ok` is false when the packet carries no time.
int64_t packet_us(const qiv_sw_dec_ctx* ctx, const AVPacket* pkt, bool* ok) {
    *ok = false;
    if (ctx->fmt == nullptr || pkt->stream_index < 0 || pkt->stream_index >= static_cast<int>(ctx->fmt->nb_streams)) {
        return 0;
    }
    // Decoding time comes first because it rises in the order packets are read, while presentation
    // times jump back and forth when pictures are reordered.
    int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ts == AV_NOPTS_VALUE) return 0;
    const AVRational tb = ctx->fmt->streams[pkt->stream_index]->time_base;
    // Example: with a time base of 1/90000, a time of 900,000 becomes 10,000,000 microseconds.
    // With an input start of 1,400,000 the result is 8,600,000.
    int64_t us = av_rescale_q(ts, tb, AVRational{1, 1000000});
    const int64_t start = ctx->fmt->start_time;
    // The container's start time is already in microseconds, so it is subtracted without
    // rescaling. A negative or unknown start is ignored. frame_us follows the same rule, which
    // keeps picture and packet times comparable when decoding falls back from one to the other.
    if (start != AV_NOPTS_VALUE && start >= 0) us -= start;
    *ok = true;
    return us;
}

// The decoded picture's own time in microseconds from the input start (its
// best-effort presentation time). `ok` is false when it carries none.
int64_t frame_us(const qiv_sw_dec_ctx* ctx, const AVFrame* frame, bool* ok) {
    *ok = false;
    const int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE || ctx->video_stream == nullptr) return 0;
    int64_t us = av_rescale_q(ts, ctx->video_stream->time_base, AVRational{1, 1000000});
    const int64_t start = ctx->fmt != nullptr ? ctx->fmt->start_time : AV_NOPTS_VALUE;
    if (start != AV_NOPTS_VALUE && start >= 0) us -= start;
    *ok = true;
    return us;
}

// -1 marks "no earlier time", which makes the next decoded time count as it stands. Without this
// reset a backward seek would leave the old, larger time in place, and new pictures and sound
// would be numbered on from it instead of taking their own times.
void reset_last_times(qiv_sw_dec_ctx* ctx) {
    ctx->last_time_reserved = -1;
    ctx->last_video_time = -1;
    ctx->last_audio_time = -1;
}

void free_codec(AVCodecContext** c) {
    if (*c != nullptr) avcodec_free_context(c);
}

// Opens a decoder for `st`; answers the context or NULL.
AVCodecContext* open_decoder(const AVCodec* codec, AVStream* st, qiv_sw_dec_ctx* ctx, bool video) {
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) return nullptr;
    if (avcodec_parameters_to_context(c, st->codecpar) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    // Tells the decoder the unit of the packet times it will be given. These are passed on in the
    // stream's own time base, not in microseconds.
    c->pkt_timebase = st->time_base;
    if (video && ctx->flv_flag == 0) {
        qiv_dec_tune(c->codec_id, c->width, c->height, c);
    }
    if (video) {
        // FFmpeg's frame and slice threads where the tuning allows them.
        c->thread_count = qiv_dec_threads();
        c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

// Clears the stream, the index and the codec together, because different methods test different
// ones: reading compares the index, seeking and the duration look at the stream, and open_decoders
// looks at the codec. With the index at -1, qiv_sw_read_packet discards the packets of the removed
// stream.
void drop_video(qiv_sw_dec_ctx* ctx) {
    free_codec(&ctx->video_codec_ctx);
    ctx->video_stream = nullptr;
    ctx->video_index = -1;
    ctx->video_codec = nullptr;
}

void drop_audio(qiv_sw_dec_ctx* ctx) {
    free_codec(&ctx->audio_codec_ctx);
    ctx->audio_stream = nullptr;
    ctx->audio_index = -1;
    ctx->audio_codec = nullptr;
}

// Room for `need` more PCM bytes (grows both buffers by 192,000-byte steps).
bool pcm_reserve(qiv_sw_dec_ctx* ctx, int32_t need) {
    if (ctx->pcm_len + need <= ctx->pcm_size) return true;
    // Growth goes in whole steps. Example: with 700,000 bytes held, 400,000 more needed and a size
    // of 768,000, the size goes to 960,000 and then 1,152,000, which holds the 1,100,000 bytes.
    int64_t size = ctx->pcm_size;
    while (ctx->pcm_len + need > size) size += kPcmRoom;
    if (size > kPcmLimit) return false;
    auto* grown = static_cast<uint8_t*>(av_realloc(ctx->pcm_buf, static_cast<size_t>(size)));
    if (grown == nullptr) return false;
    // Stored at once, because av_realloc may have moved the block and the old pointer is then
    // dead. pcm_size rises only after both buffers have grown, so a failure in between leaves a
    // size that both can still hold.
    ctx->pcm_buf = grown;
    if (ctx->conv_buf != nullptr) {
        auto* conv = static_cast<uint8_t*>(av_realloc(ctx->conv_buf, static_cast<size_t>(size)));
        if (conv == nullptr) return false;
        ctx->conv_buf = conv;
    }
    ctx->pcm_size = static_cast<int32_t>(size);
    return true;
}

// Appends one decoded sound frame as signed 16-bit interleaved samples.
bool append_audio_frame(qiv_sw_dec_ctx* ctx, const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->nb_samples <= 0) return false;
    const int32_t bytes = frame->nb_samples * channels * 2;
    if (!pcm_reserve(ctx, bytes)) return false;
    // Has to be computed after pcm_reserve, which may move the buffer.
    uint8_t* out = ctx->pcm_buf + ctx->pcm_len;
    // Packed 16-bit samples already have the wanted form and are copied. Everything else, planar
    // 16-bit included, goes through the resampler.
    if (frame->format == AV_SAMPLE_FMT_S16) {
        std::memcpy(out, frame->data[0], static_cast<size_t>(bytes));
        ctx->pcm_len += bytes;
        return true;
    }
    // The resampler is kept between frames and rebuilt when the sample format, channel count or
    // rate of the incoming frame differs from what it was set up for. This covers streams that
    // change their format midway.
    if (ctx->resampler == nullptr || ctx->swr_in_fmt != frame->format || ctx->swr_in_channels != channels ||
        ctx->swr_in_rate != frame->sample_rate) {
        swr_free(&ctx->resampler);
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, channels);
        SwrContext* swr = nullptr;
        // Input and output share the same layout and rate, so only the sample format changes. That
        // is why nb_samples output samples per channel are enough room in the conversion below.
        if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&layout);
            return false;
        }
        av_channel_layout_uninit(&layout);
        ctx->resampler = swr;
        ctx->swr_in_fmt = frame->format;
        ctx->swr_in_channels = channels;
        ctx->swr_in_rate = frame->sample_rate;
    }
    uint8_t* outs[1] = {out};
    // extended_data is used rather than data because planar sound with more than eight channels
    // doesn't fit in the data array.
    const int n = swr_convert(ctx->resampler, outs, frame->nb_samples,
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n <= 0) return false;
    ctx->pcm_len += n * channels * 2;
    return true;
}

// Mixes interleaved 16-bit frames of `channels` channels down to stereo:
// each side gets 3 x (sum of the frame's samples) / channels.
int32_t mix_to_stereo(uint8_t* data, int32_t length, int channels) {
    auto* s = reinterpret_cast<int16_t*>(data);
    const int32_t frames = length / (channels * 2);
    for (int32_t f = 0; f < frames; ++f) {
        int32_t sum = 0;
        for (int c = 0; c < channels; ++c) sum += s[f * channels + c];
        int32_t v = 3 * sum / channels;
        // The factor of 3 can lift loud passages above the 16-bit range. Clamping keeps them at
        // the limit, where a plain cast would wrap them round to the opposite sign.
        v = std::clamp(v, -32768, 32767);
        s[f * 2] = static_cast<int16_t>(v);
        s[f * 2 + 1] = static_cast<int16_t>(v);
    }
    return frames * 4;
}

void free_subtitle_record(qiv_sw_dec_ctx* ctx) {
    if (ctx->embedded_sub != nullptr) {
        av_freep(&ctx->embedded_sub->extradata);
        av_freep(&ctx->embedded_sub);
    }
}

// The embedded-subtitle record of a subtitle stream with the codec's letter
// `letter`; NULL without memory. A copy of the extra data is kept when it can
// be made.
qiv_sw_embedded_sub* make_subtitle_record(const AVStream* st, char letter) {
    // Zeroed memory matters here: when the copy of the extra data can't be made, the record is
    // still returned, with a null pointer and a size of 0.
    auto* rec = static_cast<qiv_sw_embedded_sub*>(av_mallocz(sizeof(qiv_sw_embedded_sub)));
    if (rec == nullptr) return nullptr;
    const AVCodecParameters* par = st->codecpar;
    rec->is_default = (st->disposition & AV_DISPOSITION_DEFAULT) ? 1 : 0;
    rec->stream_index = st->index;
    rec->type_letter = letter;
    if (par->extradata != nullptr && par->extradata_size > 0) {
        rec->extradata = static_cast<uint8_t*>(av_malloc(par->extradata_size));
        if (rec->extradata != nullptr) {
            std::memcpy(rec->extradata, par->extradata, par->extradata_size);
            rec->extradata_size = par->extradata_size;
        }
    }
    return rec;
}

// The count is cleared along with the arrays because the lookup and seek methods take a count
// above 0 as their sign that the table exists.
void free_keyframes(qiv_sw_dec_ctx* ctx) {
    ctx->flv_count = 0;
    av_freep(&ctx->flv_times);
    av_freep(&ctx->flv_positions);
}

}  // namespace

// ------------------------------------------------------------- slots --

int32_t qiv_sw_init(const tagMediaIO* io) {
    // Without io the hooks stay as they are. The hooks are handed to the stream layer once and not
    // stored in a context, so they apply to inputs opened afterwards.
    if (io != nullptr) {
        ff_http_set_io_hooks(nullptr, io->open, io->close, io->read, io->size, io->seek);
    }
    return 1;
}

void qiv_sw_uninit() {}

// The zeroed allocation is what lets qiv_sw_close run on a context that was never opened: its free
// calls then meet null pointers. Fields whose "nothing" value isn't 0, such as the stream indices
// and last times, are set one by one. The URL is copied and cut to the size of the field. The
// owner is only referenced and isn't freed with the context.
void* qiv_sw_create(int32_t /*kind*/, const char* url, tagDecObj* owner) {
    auto* ctx = static_cast<qiv_sw_dec_ctx*>(std::calloc(1, sizeof(qiv_sw_dec_ctx)));
    if (ctx == nullptr) return nullptr;
    ctx->read_pkt = av_packet_alloc();
    if (ctx->read_pkt == nullptr) {
        std::free(ctx);
        return nullptr;
    }
    ctx->owner = owner;
    if (url != nullptr) std::snprintf(ctx->url, sizeof(ctx->url), "%s", url);
    ctx->video_index = ctx->audio_index = ctx->subtitle_index = ctx->subtitle_index2 = -1;
    ctx->duration_stream_index = -1;
    ctx->proposed_output_type = kOutputYuv420;
    ctx->last_output_type = kOutputYuv420;
    ctx->output_type = kOutputYuv420;
    ctx->out_pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->bpp_factor = 2;
    ctx->src_pix_fmt = AV_PIX_FMT_NONE;
    ctx->read_retry = kReadRetries;
    reset_last_times(ctx);
    // A provisional value taken from the URL. read_flv_head replaces it with the result of looking
    // at the data once the input is open.
    ctx->flv_flag = strncasecmp(ctx->url, "http://", 7) == 0 ? 1 : 0;
    return ctx;
}

// May be called repeatedly, since what it frees is also set to null. The context itself, its URL,
// its output type and read_pkt survive, so qiv_sw_open_input can be called again. No other thread
// may be reading or decoding with the context meanwhile.
void qiv_sw_close(void* dec) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr) return;
    free_keyframes(ctx);
    free_codec(&ctx->video_codec_ctx);
    av_frame_free(&ctx->frame);
    av_frame_free(&ctx->converted);
    free_codec(&ctx->audio_codec_ctx);
    av_freep(&ctx->pcm_buf);
    av_freep(&ctx->conv_buf);
    ctx->pcm_len = ctx->pcm_size = 0;
    free_codec(&ctx->subtitle_codec_ctx);
    free_subtitle_record(ctx);
    // The input must be closed before its I/O object below, because the demuxer reads through that
    // object. An input with custom I/O leaves it alone when closing, which is why
    // ff_http_close_input is called separately.
    if (ctx->fmt != nullptr) avformat_close_input(&ctx->fmt);
    if (ctx->io != nullptr) {
        ff_http_close_input(ctx->io);
        ctx->io = nullptr;
    }
    sws_freeContext(ctx->scaler);
    ctx->scaler = nullptr;
    swr_free(&ctx->resampler);
    ctx->video_stream = ctx->audio_stream = ctx->subtitle_stream = nullptr;
    ctx->video_codec = ctx->audio_codec = ctx->subtitle_codec = nullptr;
    ctx->opened = 0;
}

// Frees read_pkt and the context in addition to what qiv_sw_close frees. The pointer is dead
// afterwards. Null is accepted.
void qiv_sw_destroy(void* dec) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr) return;
    qiv_sw_close(ctx);
    av_packet_free(&ctx->read_pkt);
    std::free(ctx);
}

int32_t qiv_sw_get_kind(void*) { return QIV_DEC_KIND_SOFTWARE; }

// Reads proposed_output_type, which creation sets to YUV420, and not the output_type that
// qiv_sw_set_output_format stores.
int32_t qiv_sw_get_output_format(void* dec) { return dec ? as_ctx(dec)->proposed_output_type : kOutputYuv420; }

void qiv_sw_set_output_format(void* dec, int32_t type) {
    // Takes effect with the next picture: qiv_sw_convert_picture compares the type with the last
    // one used and looks up the pixel format again when they differ.
    if (dec) as_ctx(dec)->output_type = type;
}

int32_t qiv_sw_spare_8(void*) { return 0; }

namespace {

// ---- the steps of opening the input ----

// Opens the URL with FFmpeg; an "http://" input reads through the stream
// layer's hooks.
bool open_format(qiv_sw_dec_ctx* ctx) {
    ctx->flv_count = 0;
    AVFormatContext* fmt = nullptr;
    if (ff_http_hooked(ctx->url)) {
        AVIOContext* pb = ff_http_open_input(ctx->url, &ctx->io);
        if (pb == nullptr) return false;
        fmt = avformat_alloc_context();
        if (fmt == nullptr) {
            ff_http_close_input(ctx->io);
            ctx->io = nullptr;
            return false;
        }
        fmt->pb = pb;
        // Marks the I/O object as supplied from outside, so libavformat doesn't close it by
        // itself. It belongs to ctx->io.
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    if (avformat_open_input(&fmt, ctx->url, nullptr, nullptr) < 0) {
        // avformat_open_input frees a context it was given on failure.
        if (ctx->io != nullptr) {
            ff_http_close_input(ctx->io);
            ctx->io = nullptr;
        }
        return false;
    }
    ctx->fmt = fmt;
    return true;
}

// The input format's name goes into the close record.
void note_format_name(const qiv_sw_dec_ctx* ctx) {
    const AVFormatContext* fmt = ctx->fmt;
    if (fmt->iformat != nullptr && fmt->iformat->name != nullptr) {
        qiv_close_record_set_text(QIV_CLOSE_OFF_FORMAT, QIV_CLOSE_LEN_FORMAT, fmt->iformat->name);
    }
}

// The FLV flag from the head of the input buffer, and the keyframe table of
// an FLV input (it lies in the first script tag, read before the
// demultiplexer moves on).
void read_flv_head(qiv_sw_dec_ctx* ctx) {
    AVIOContext* pb = ctx->fmt->pb;
    ctx->flv_flag = 0;
    // Looks at bytes already in the buffer and doesn't read, so the demuxer's position isn't
    // disturbed. Nine bytes are the length of an FLV header, and with fewer of them the input
    // counts as not FLV.
    if (pb != nullptr && pb->buffer != nullptr && pb->buf_end - pb->buffer >= 9) {
        const uint8_t* b = pb->buffer;
        // Checks the signature, a version of at most 4 and the header length in bytes 5 to 8,
        // which must be non-zero and below 2^24. A file that merely starts with the letters "FLV"
        // is thus unlikely to pass.
        if (b[0] == 'F' && b[1] == 'L' && b[2] == 'V' && b[3] <= 4 && b[5] == 0 && (b[6] | b[7] | b[8]) != 0) {
            ctx->flv_flag = 1;
        }
    }
    if (ctx->flv_flag && pb != nullptr)
        ctx->flv_count = ff_flv_read_keyframes(pb, &ctx->flv_times, &ctx->flv_positions);
}

// Leaves the FLV flag and the keyframe table alone, because read_flv_head has already filled them
// by the time this runs.
void reset_open_state(qiv_sw_dec_ctx* ctx) {
    reset_last_times(ctx);
    ctx->duration_count = 0;
    ctx->duration_us = 0;
    ctx->read_retry = kReadRetries;
    ctx->video_index = ctx->audio_index = ctx->subtitle_index = ctx->subtitle_index2 = -1;
    ctx->subtitle_count = 0;
    ctx->drain_queued = 0;
    ctx->drain_owed = 0;
}

// The first video stream (none when it is a cover picture), the first audio
// stream and the first of the subtitle streams, with their decoders. False
// without video and audio.
bool choose_streams(qiv_sw_dec_ctx* ctx) {
    AVFormatContext* fmt = ctx->fmt;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && ctx->video_stream == nullptr) {
            ctx->video_stream = st;  // the first video stream, cover picture or not
        } else if (type == AVMEDIA_TYPE_AUDIO && ctx->audio_index < 0) {
            ctx->audio_index = static_cast<int32_t>(i);
            ctx->audio_stream = st;
        } else if (type == AVMEDIA_TYPE_SUBTITLE) {
            if (ctx->subtitle_count == 0) {
                ctx->subtitle_index = ctx->subtitle_index2 = static_cast<int32_t>(i);
                ctx->subtitle_stream = st;
            }
            // Counts the subtitle streams beyond the first as well, although only the first is
            // selected here. qiv_sw_select_subtitle_stream can choose another later.
            ++ctx->subtitle_count;
        }
    }
    if (ctx->video_stream != nullptr) {
        if (is_cover_picture_codec(ctx->video_stream->codecpar->codec_id)) {
            ctx->video_stream = nullptr;  // a cover picture: no video
        } else {
            ctx->video_index = ctx->video_stream->index;
        }
    }
    if (ctx->video_stream == nullptr && ctx->audio_stream == nullptr) return false;
    if (ctx->video_stream) ctx->video_codec = avcodec_find_decoder(ctx->video_stream->codecpar->codec_id);
    if (ctx->audio_stream) ctx->audio_codec = avcodec_find_decoder(ctx->audio_stream->codecpar->codec_id);
    if (ctx->subtitle_stream) ctx->subtitle_codec = avcodec_find_decoder(ctx->subtitle_stream->codecpar->codec_id);
    return true;
}

// A text file taken for ANSI art video.
bool is_ansi_art(const qiv_sw_dec_ctx* ctx) {
    return ctx->video_stream && ctx->video_stream->codecpar->codec_id == AV_CODEC_ID_ANSI;
}

// Codec ids, the embedded-subtitle record, bit rate and size.
void note_codecs(qiv_sw_dec_ctx* ctx) {
    ctx->video_codec_id = ctx->video_stream ? ctx->video_stream->codecpar->codec_id : AV_CODEC_ID_NONE;
    ctx->audio_codec_id = ctx->audio_stream ? ctx->audio_stream->codecpar->codec_id : AV_CODEC_ID_NONE;
    ctx->multi_decode_audio = is_multi_decode_audio(static_cast<AVCodecID>(ctx->audio_codec_id)) ? 1 : 0;
    if (ctx->subtitle_stream != nullptr) {
        const AVCodecParameters* par = ctx->subtitle_stream->codecpar;
        ctx->subtitle_codec_id = par->codec_id;
        const char letter = subtitle_letter(par);
        if (letter != 0) ctx->embedded_sub = make_subtitle_record(ctx->subtitle_stream, letter);
    }
    ctx->drops_late = qiv_dec_drops_late();
    // Limits the container's 64-bit rate to 0..INT32_MAX before narrowing it. The file size below
    // is treated alike: avio_size answers a negative error code when the size isn't known, and
    // that becomes 0.
    ctx->bit_rate = static_cast<int32_t>(std::clamp<int64_t>(ctx->fmt->bit_rate, 0, INT32_MAX));
    ctx->file_size = ctx->fmt->pb != nullptr ? std::max<int64_t>(avio_size(ctx->fmt->pb), 0) : 0;
}

// The video decoder with its pictures; a decoder that does not open removes
// the video. False when the pictures cannot be made.
bool open_video(qiv_sw_dec_ctx* ctx) {
    ctx->video_codec_ctx = open_decoder(ctx->video_codec, ctx->video_stream, ctx, true);
    if (ctx->video_codec_ctx == nullptr) {
        drop_video(ctx);
        // Returns true because the sound may still be playable. open_decoders checks afterwards
        // whether at least one decoder is left.
        return true;
    }
    AVCodecContext* vc = ctx->video_codec_ctx;
    ctx->frame = av_frame_alloc();
    ctx->converted = av_frame_alloc();
    if (ctx->frame == nullptr || ctx->converted == nullptr) return false;
    output_format_of(ctx->output_type, &ctx->out_pix_fmt, &ctx->bpp_factor);
    ctx->last_output_type = ctx->output_type;
    ctx->src_pix_fmt = vc->pix_fmt;
    // Uses the decoder's full width, while qiv_sw_open_input later rounds out_width down to a
    // multiple of 8. The size noted here is therefore at least as large as a picture in the same
    // format at the output width, which qiv_sw_measure_decode_speed relies on for its buffer.
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(ctx->out_pix_fmt), vc->width, vc->height, 1);
    ctx->converted_size = size > 0 ? size : 0;
    ctx->out_width = vc->width;
    ctx->out_height = vc->height;
    char text[32];
    std::snprintf(text, sizeof(text), "%dx%d", vc->width, vc->height);
    qiv_close_record_set_text(QIV_CLOSE_OFF_SIZE_TEXT, QIV_CLOSE_LEN_SIZE_TEXT, text);
    qiv_close_record_set_text(QIV_CLOSE_OFF_DECODER, QIV_CLOSE_LEN_DECODER, ctx->video_codec->name);
    qiv_close_record_set_int(QIV_CLOSE_OFF_GOP, std::max(vc->keyint_min, vc->refs));
    return true;
}

// The audio decoder with its PCM buffer; either failing removes the sound.
// Other sample formats than 16-bit go through the resampler straight into the
// PCM buffer (packed or planar), so no conversion buffer is kept.
void open_audio(qiv_sw_dec_ctx* ctx) {
    ctx->audio_codec_ctx = open_decoder(ctx->audio_codec, ctx->audio_stream, ctx, false);
    if (ctx->audio_codec_ctx == nullptr) {
        drop_audio(ctx);
        return;
    }
    AVCodecContext* ac = ctx->audio_codec_ctx;
    ctx->sample_rate = ac->sample_rate;
    ctx->channels = ac->ch_layout.nb_channels;
    ctx->channels_at_open = ctx->channels;
    // Counts at most two channels because qiv_sw_decode_audio mixes more than two down to stereo.
    // Example: six channels at 48,000 Hz give 2 x 48,000 x 2 = 192,000 bytes per second.
    ctx->bytes_per_second = std::min(ctx->channels, 2) * ctx->sample_rate * 2;
    ctx->pcm_buf = static_cast<uint8_t*>(av_malloc(kPcmSize));
    ctx->pcm_size = ctx->pcm_buf ? kPcmSize : 0;
    ctx->pcm_len = 0;
    if (ac->sample_fmt != AV_SAMPLE_FMT_S16) ctx->in_bytes_per_sample = bytes_per_input_sample(ac->sample_fmt);
    if (ctx->pcm_buf == nullptr) drop_audio(ctx);
}

// The decoders of the chosen streams. A stream without a decoder is not
// played (its codec id stays noted); the subtitle decoder's result does not
// matter. False when nothing is left that can be decoded.
bool open_decoders(qiv_sw_dec_ctx* ctx) {
    if (ctx->video_codec == nullptr && ctx->audio_codec == nullptr) return false;
    if (ctx->video_codec == nullptr) drop_video(ctx);
    if (ctx->audio_codec == nullptr) drop_audio(ctx);
    if (ctx->video_codec != nullptr && !open_video(ctx)) return false;
    if (ctx->audio_codec != nullptr) open_audio(ctx);
    if (ctx->video_codec_ctx == nullptr && ctx->audio_codec_ctx == nullptr) return false;
    if (ctx->subtitle_codec != nullptr) {
        ctx->subtitle_codec_ctx = open_decoder(ctx->subtitle_codec, ctx->subtitle_stream, ctx, false);
    }
    ctx->opened = 1;
    return true;
}

// The duration: the longer of the video and the audio stream's, in that
// stream's time base; the container's without one; 36,000 s without either;
// the keyframe table's last time as the last resort.
void take_duration(qiv_sw_dec_ctx* ctx) {
    const AVFormatContext* fmt = ctx->fmt;
    const int64_t vdur = ctx->video_stream ? ctx->video_stream->duration : AV_NOPTS_VALUE;
    const int64_t adur = ctx->audio_stream ? ctx->audio_stream->duration : AV_NOPTS_VALUE;
    AVStream* dst = nullptr;
    int64_t dur = AV_NOPTS_VALUE;
    if (ctx->video_stream) {
        dst = ctx->video_stream;
        dur = vdur;
    }
    if (ctx->audio_stream && (dst == nullptr || adur > dur)) {
        dst = ctx->audio_stream;
        dur = adur;
    }
    ctx->duration_stream_index = dst->index;
    // An unknown duration is a large negative number, so it loses the comparison above against a
    // known one and arrives here when no chosen stream states a length.
    if (dur < 0) {
        if (fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0) {
            dur = av_rescale_q(fmt->duration, AVRational{1, AV_TIME_BASE}, dst->time_base);
        } else {
            dur = av_rescale_q(36000, dst->time_base, AVRational{1, 1});
        }
    }
    ctx->duration_count = dur;
    // duration_count and duration_stream_index must be set before this call, since
    // qiv_sw_get_duration computes from both. Its answer is in whole seconds, so duration_us is
    // always a multiple of 1,000,000 unless the table below replaces it.
    ctx->duration_us = qiv_sw_get_duration(ctx) * 1000000;
    if (ctx->duration_us <= 0 && ctx->flv_flag && ctx->flv_count > 0) {
        ctx->duration_us = static_cast<int64_t>(ctx->flv_times[ctx->flv_count - 1] * 1000000.0);
        // The count is meant in ticks of the stream, and FLV streams tick in milliseconds, so
        // microseconds are divided by 1,000.
        ctx->duration_count = ctx->duration_us / 1000;
    }
}

int32_t fail_open(qiv_sw_dec_ctx* ctx) {
    qiv_sw_close(ctx);
    return 0;
}

}  // namespace

// The order of the steps is fixed. The head of an FLV input has to be examined before
// avformat_find_stream_info reads further. The codec ids are noted before decoders are opened, and
// the duration is taken last because it depends on which streams remained. Returns 1 on success
// and 0 on failure; a failed open leaves nothing open, so it can be tried again.
int32_t qiv_sw_open_input(void* dec, int32_t, int32_t) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr) return 0;
    if (ctx->fmt != nullptr) qiv_sw_close(ctx);  // a second open starts afresh
    if (!open_format(ctx)) return 0;
    note_format_name(ctx);
    read_flv_head(ctx);
    if (avformat_find_stream_info(ctx->fmt, nullptr) < 0) return fail_open(ctx);
    LOG_DEBUG("qiv_dec", "opened %s: %s, %u streams", ctx->url, ctx->fmt->iformat ? ctx->fmt->iformat->name : "?",
              ctx->fmt->nb_streams);
    reset_open_state(ctx);
    if (!choose_streams(ctx) || is_ansi_art(ctx)) return fail_open(ctx);
    note_codecs(ctx);
    if (!open_decoders(ctx)) return fail_open(ctx);
    take_duration(ctx);
    ff_flv_set_seek_mode(ctx->flv_count > 3 ? 1 : 0);
    // Must follow open_video, which sets the decoder's width. Example: 1366 becomes 1360. The six
    // columns at the right are cut off when a picture is converted, not squeezed in.
    ctx->out_width &= ~7;  // the output width is a multiple of 8
    return 1;
}

int32_t qiv_sw_get_video_codec(void* dec) { return dec ? as_ctx(dec)->video_codec_id : 0; }
int32_t qiv_sw_get_audio_codec(void* dec) { return dec ? as_ctx(dec)->audio_codec_id : 0; }
bool qiv_sw_is_refusable_audio(int32_t codec_id) {
    return codec_id == AV_CODEC_ID_AC3 || codec_id == AV_CODEC_ID_EAC3 || codec_id == AV_CODEC_ID_MLP;
}
int32_t qiv_sw_get_bit_rate(void* dec) { return dec ? as_ctx(dec)->bit_rate : 0; }
int64_t qiv_sw_get_file_size(void* dec) { return dec ? as_ctx(dec)->file_size : 0; }
int32_t qiv_sw_get_width(void* dec) { return dec ? as_ctx(dec)->out_width : 0; }
int32_t qiv_sw_get_height(void* dec) { return dec ? as_ctx(dec)->out_height : 0; }
int32_t qiv_sw_get_sample_rate(void* dec) { return dec ? as_ctx(dec)->sample_rate : 0; }
// Reports the channels of the sound handed out, not of the stream: six channels are answered as 2,
// matching the stereo mix in qiv_sw_decode_audio.
int32_t qiv_sw_get_channels(void* dec) { return dec ? std::min(as_ctx(dec)->channels, 2) : 0; }

double qiv_sw_get_frame_rate(void* dec) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->video_stream == nullptr) return 0.0;
    // Prefers the average rate and falls back to the stream's base rate when the average has a
    // zero numerator. A zero denominator gives 0.0 instead of a division by zero.
    const AVRational r =
        ctx->video_stream->avg_frame_rate.num ? ctx->video_stream->avg_frame_rate : ctx->video_stream->r_frame_rate;
    return r.den ? av_q2d(r) : 0.0;
}

// In whole seconds, rounded to the nearest. Example: 12,600 ticks of 1/1000 s give 13. Answers 0
// before an input is open.
int64_t qiv_sw_get_duration(void* dec) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->fmt == nullptr) return 0;
    if (ctx->video_stream == nullptr && ctx->audio_stream == nullptr) return 0;
    if (ctx->duration_stream_index < 0 || ctx->duration_stream_index >= static_cast<int>(ctx->fmt->nb_streams)) {
        return 0;
    }
    const AVRational tb = ctx->fmt->streams[ctx->duration_stream_index]->time_base;
    return av_rescale_q(ctx->duration_count, tb, AVRational{1, 1});
}

int32_t qiv_sw_spare_20(void*) { return 0; }

// Each output pointer may be null. -1 means the stream is absent or was dropped because it can't
// be decoded.
void qiv_sw_get_stream_indices(void* dec, int32_t* video, int32_t* audio, int32_t* subtitle) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (video) *video = ctx ? ctx->video_index : -1;
    if (audio) *audio = ctx ? ctx->audio_index : -1;
    if (subtitle) *subtitle = ctx ? ctx->subtitle_index : -1;
}

int64_t qiv_sw_seek(void* dec, int64_t seconds) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->fmt == nullptr) return 0;
    // A seek starts a new run of reading: the full number of retries is available again, and
    // clearing the drain fields lets the next end of input queue its empty packets anew.
    ctx->read_retry = kReadRetries;
    ctx->drain_queued = 0;
    ctx->drain_owed = 0;
    AVStream* st = ctx->video_stream ? ctx->video_stream : ctx->audio_stream;
    if (st == nullptr) return 0;
    reset_last_times(ctx);

    int64_t secs = seconds;
    const int64_t start = ctx->fmt->start_time;
    // Stream times include the container's start, while the caller counts from 0, so the start is
    // added in whole seconds. Example: with a start of 1,400,000, second 10 becomes 11, and in a
    // time base of 1/90000 the target is 990,000.
    if (start != AV_NOPTS_VALUE && start >= -999999) secs += start / 1000000;
    const int64_t target = av_rescale_q(secs, AVRational{1, 1}, st->time_base);

    // After reading to the end, the I/O object remembers having reached it. Clearing the mark lets
    // reading go on from the new position.
    if (ctx->fmt->pb != nullptr) ctx->fmt->pb->eof_reached = 0;
    int ret;
    if (ctx->flv_flag && ff_flv_get_seek_mode() == 0 && ctx->flv_count > 0) {
        const int64_t ms = av_rescale_q(secs, AVRational{1, 1}, AVRational{1, 1000});
        ret = ff_flv_table_seek(ctx->fmt, ctx->flv_times, ctx->flv_positions, ctx->flv_count, ms) < 0 ? -1 : 0;
    } else {
        // The key frame at or before the target.
        ret = av_seek_frame(ctx->fmt, st->index, target, AVSEEK_FLAG_BACKWARD);
        if (ret < 0) ret = av_seek_frame(ctx->fmt, st->index, target, 0);
        if (ret < 0 && target == 0) ret = av_seek_frame(ctx->fmt, st->index, target, 0);
    }
    // Flushing drops pictures and sound from before the seek. It also takes a decoder out of the
    // end-of-input state that an empty packet put it in; without that it would refuse the packets
    // that follow.
    if (ret >= 0) {
        if (ctx->video_codec_ctx) avcodec_flush_buffers(ctx->video_codec_ctx);
        if (ctx->audio_codec_ctx) avcodec_flush_buffers(ctx->audio_codec_ctx);
    }
    ctx->last_seek_target = target;
    // This is the requested time in microseconds, with a negative one counted as 0. It isn't the
    // place where reading resumes, which may be an earlier key frame.
    return seconds < 0 ? 0 : seconds * 1000000;
}

// Gives the time in milliseconds of the first table entry at or after the byte position. Example:
// for positions 100, 500, 900 and times 0, 2, 4 seconds, position 600 gives 4,000 and position 500
// gives 2,000. -1 means there is no table, and -2 that the position is at or beyond the last
// entry.
int64_t qiv_sw_time_of_position(void* dec, int64_t position) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->flv_count <= 0 || ctx->flv_times == nullptr) return -1;
    const int32_t n = ctx->flv_count;
    const auto pos = static_cast<uint32_t>(position);
    auto at = [&](int32_t i) { return static_cast<uint32_t>(static_cast<int64_t>(ctx->flv_positions[i])); };
    if (position <= static_cast<int64_t>(ctx->flv_positions[0])) {
        return static_cast<int64_t>(ctx->flv_times[0] * 1000.0);
    }
    if (position >= static_cast<int64_t>(ctx->flv_positions[n - 1])) return -2;
    int32_t lo = 1;
    int32_t hi = n - 1;  // positions[n-1] > position, so the answer lies in [1, n-1]
    // The answer stays within lo..hi throughout. An entry that is large enough may itself be the
    // answer, so hi moves to mid; one that is too small can't be, so lo moves past it.
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (at(mid) >= pos) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<int64_t>(ctx->flv_times[lo] * 1000.0);
}

// The counterpart of qiv_sw_time_of_position, but rounding down: it takes the last entry whose
// time isn't after the one asked for. With times 0, 2, 4 seconds and positions 100, 500, 900, a
// time of 3,000 ms gives 500. A time before the first entry gives the first position. The table
// must be in rising order of time.
int64_t qiv_sw_position_of_time(void* dec, int64_t milliseconds) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->flv_count <= 0) return -1;
    int32_t i = 0;
    while (i + 1 < ctx->flv_count && ctx->flv_times[i + 1] * 1000.0 <= static_cast<double>(milliseconds)) ++i;
    return static_cast<int64_t>(ctx->flv_positions[i]);
}

int32_t qiv_sw_spare_25(void*) { return 0; }
int32_t qiv_sw_spare_26(void*) { return 0; }

// Answers only for a source in YUV420P, which takes one byte per pixel for brightness and half a
// byte for colour. Example: 1280 x 720 gives 1,382,400.
int32_t qiv_sw_get_picture_bytes(void* dec) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->src_pix_fmt != AV_PIX_FMT_YUV420P) return 0;
    return ctx->out_width * ctx->out_height * 3 / 2;
}

void qiv_sw_set_buffering_enter_hook(void*, qiv_buffering_enter_fn, void*) {}
void qiv_sw_set_buffering_leave_hook(void*, qiv_buffering_leave_fn, void*) {}
// This backend keeps no buffering state: the two hooks above are accepted without being stored,
// and the level is reported as full.
int32_t qiv_sw_get_buffered_percent(void*) { return 100; }

namespace {

// At the end of input the video decoder still holds the pictures it delays
// for reordering and those its frame threads work on: queue empty packets
// (one per held picture) that make decode_video hand them out. Counted once
// per end (a seek or open re-arms it); what finds no room in the queue is
// queued at the next end-of-input answers.
void queue_drain_packets(qiv_sw_dec_ctx* ctx, qiv_queue* video) {
    if (ctx->video_codec_ctx == nullptr || ctx->video_index < 0) return;
    if (!ctx->drain_queued) {
        ctx->drain_queued = 1;
        const AVCodecContext* vc = ctx->video_codec_ctx;
        const int threads = (vc->active_thread_type & FF_THREAD_FRAME) ? std::clamp(vc->thread_count, 0, 64) : 0;
        ctx->drain_owed = std::clamp(vc->has_b_frames, 0, 16) + threads + 1;
    }
    while (ctx->drain_owed > 0) {
        AVPacket* empty = av_packet_alloc();
        if (empty == nullptr) return;
        // A packet without data is the decoder's signal to hand out what it holds. It still needs
        // the stream index so that it is recognised as belonging to the video.
        empty->stream_index = ctx->video_index;
        if (qiv_queue_push(video, empty) != 0) {
            av_packet_free(&empty);
            return;
        }
        --ctx->drain_owed;
    }
}

}  // namespace

// Reads at most one packet per call. 0 means "call again", whether or not a packet was queued, and
// -1 means the end of input or no open input. After a successful push the queue's reader owns the
// packet.
int32_t qiv_sw_read_packet(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->fmt == nullptr) return -1;
    // No room: nothing is read (the player core waits for a decoder's pop).
    if (qiv_queue_is_full(video) || qiv_queue_is_full(audio) || qiv_queue_is_full(subtitle)) return 0;
    AVPacket* pkt = ctx->read_pkt;
    if (av_read_frame(ctx->fmt, pkt) < 0) {
        // A failed read isn't taken for the end straight away. With 40 retries, 39 failures in a
        // row answer 0 and the 40th answers -1; a successful read in between starts the count
        // again.
        if (--ctx->read_retry > 0) return 0;
        ctx->read_retry = kReadRetries;
        queue_drain_packets(ctx, video);
        return -1;
    }
    ctx->read_retry = kReadRetries;
    qiv_queue* target = nullptr;
    if (pkt->stream_index == ctx->video_index && ctx->video_index >= 0) {
        target = video;
    } else if (pkt->stream_index == ctx->audio_index && ctx->audio_index >= 0) {
        target = audio;
    } else if (const int32_t si = std::atomic_ref<int32_t>(ctx->subtitle_index).load(std::memory_order_acquire);
               pkt->stream_index == si && si >= 0 && ctx->owner != nullptr) {
        // The subtitle thread may switch the stream while packets are read.
        const int32_t kind = ctx->owner->sub_kind_shown.load(std::memory_order_acquire);
        // Subtitle packets are kept only while an embedded subtitle is being shown.
        // qiv_sw_subtitle_describe sets this kind, so packets read before that call are discarded.
        if (kind == 1 || kind == 2) target = subtitle;
    }
    if (target == nullptr) {
        av_packet_unref(pkt);
        return 0;
    }
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr) {
        av_packet_unref(pkt);
        return 0;
    }
    // Moves the data reference without copying the data and leaves read_pkt empty for the next
    // read.
    av_packet_move_ref(copy, pkt);
    if (qiv_queue_push(target, copy) != 0) av_packet_free(&copy);
    return 0;
}

// The pointer is passed by value, so the caller's own copy isn't cleared and must not be used
// again.
void qiv_sw_free_packet(AVPacket* packet) {
    if (packet != nullptr) av_packet_free(&packet);
}

// Leaves *microseconds untouched for a packet of another stream, so the caller should set it
// beforehand. A video or audio packet without a time gives 0.
void qiv_sw_packet_time(void* dec, AVPacket* packet, int64_t* microseconds) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || packet == nullptr || microseconds == nullptr) return;
    if (packet->stream_index != ctx->video_index && packet->stream_index != ctx->audio_index) return;
    bool ok = false;
    const int64_t us = packet_us(ctx, packet, &ok);
    *microseconds = ok ? us : 0;
}

int32_t qiv_sw_control(void*, int32_t command, intptr_t) {
    return (command == QIV_DEC_CTRL_DECODE_START || command == QIV_DEC_CTRL_DECODE_END) ? 0 : -2;
}

// Kind 0 describes this decoder's pictures and kind 1 is passed on to the registered method. Any
// other kind answers -2. The line sizes given are those of planar YUV420, with the colour planes
// half as wide: 1280, 640, 640 for a width of 1280.
int32_t qiv_sw_get_frame_layout(void* dec, int32_t which, qiv_frame_layout* layout) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (which == 1) return g_hw_layout_fn ? g_hw_layout_fn(dec, which, layout) : -2;
    if (which != 0 || ctx == nullptr || layout == nullptr) return -2;
    layout->width = ctx->out_width;
    layout->height = ctx->video_codec_ctx ? ctx->video_codec_ctx->height : ctx->out_height;
    layout->linesize[0] = ctx->out_width;
    layout->linesize[1] = ctx->out_width / 2;
    layout->linesize[2] = ctx->out_width / 2;
    return 0;
}

int32_t qiv_sw_get_input_kind(void* dec) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx && ctx->fmt && ctx->fmt->iformat && std::strcmp(ctx->fmt->iformat->name, "flv") == 0) return 0;
    return 255;
}

void qiv_sw_set_hw_layout_fn(int32_t (*fn)(void*, int32_t, qiv_frame_layout*)) { g_hw_layout_fn = fn; }

// --------------------------------------------------------- pictures --

int32_t qiv_sw_convert_picture(qiv_sw_dec_ctx* ctx, qiv_picture* picture, int32_t type) {
    if (ctx == nullptr || picture == nullptr || picture->data == nullptr || ctx->frame == nullptr) return 0;
    const AVFrame* src = ctx->frame;
    if (src->width <= 0 || src->height <= 0 || src->data[0] == nullptr) return 0;

    if (type != ctx->last_output_type) {
        ctx->last_output_type = type;
        output_format_of(type, &ctx->out_pix_fmt, &ctx->bpp_factor);
    }
    const auto dst_fmt = static_cast<AVPixelFormat>(ctx->out_pix_fmt);
    const int w = ctx->out_width;
    const int h = ctx->out_height;
    if (w <= 0 || h <= 0) return 0;
    const int size = av_image_get_buffer_size(dst_fmt, w, h, 1);
    // A stated capacity must hold the whole picture. Checking before the planes are laid out
    // prevents a stream with larger pictures from being written past the end of the buffer.
    if (size <= 0 || (picture->capacity > 0 && size > picture->capacity)) return 0;
    ctx->converted_size = size;

    // Planes of the converted picture point into the buffer.
    av_image_fill_arrays(ctx->converted->data, ctx->converted->linesize, picture->data, dst_fmt, w, h, 1);

    // The part of the source that is shown: the output size, or less when the
    // source shrank.
    const int sw = std::min(src->width, w);
    const int sh = std::min(src->height, h);
    const bool yuv420_src = src->format == AV_PIX_FMT_YUV420P || src->format == AV_PIX_FMT_YUVJ420P;
    // Copying the planes is enough when format and size already match. A wider source still
    // qualifies, since only its first w columns are copied. Anything else is scaled or converted
    // below.
    if (type == kOutputYuv420 && yuv420_src && ctx->direct_copy_off == 0 && sw == w && sh == h) {
        av_image_copy_plane(ctx->converted->data[0], ctx->converted->linesize[0], src->data[0], src->linesize[0], w, h);
        // The colour planes have half the width and height, rounded up so that an odd last line
        // isn't lost. Example: a height of 405 needs 203 colour lines.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        av_image_copy_plane(ctx->converted->data[1], ctx->converted->linesize[1], src->data[1], src->linesize[1], cw,
                            ch);
        av_image_copy_plane(ctx->converted->data[2], ctx->converted->linesize[2], src->data[2], src->linesize[2], cw,
                            ch);
        return size;
    }
    // Returns the existing scaler when its parameters are the same and replaces it otherwise, so
    // the result has to be stored back each time.
    ctx->scaler = sws_getCachedContext(ctx->scaler, sw, sh, static_cast<AVPixelFormat>(src->format), w, h, dst_fmt,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (ctx->scaler == nullptr) return 0;
    if (sws_scale(ctx->scaler, src->data, src->linesize, 0, sh, ctx->converted->data, ctx->converted->linesize) <= 0) {
        return 0;
    }
    return size;
}

// Returns a picture in a buffer from `provider`, or null when the decoder needs more input, the
// picture was dropped as late or something failed. Null is therefore not an error by itself. The
// packet isn't freed here.
qiv_picture* qiv_sw_decode_video(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider, tagDecObj* instance) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    // -1 tells other threads that this call has produced no picture time yet. The real time
    // replaces it once a picture has been decoded, even if that picture is dropped afterwards.
    if (instance != nullptr) instance->last_video_time.store(-1, std::memory_order_release);
    if (ctx == nullptr || ctx->video_codec_ctx == nullptr || packet == nullptr) return nullptr;

    // Decode: one packet in, at most one picture out.
    AVCodecContext* vc = ctx->video_codec_ctx;
    ctx->got_picture = 0;
    int ret = avcodec_send_packet(vc, packet);
    if (ret == AVERROR_EOF && packet->data == nullptr && packet->size == 0) {
        ret = 0;  // a further end-of-input packet: take the next held picture
    }
    if (ret == AVERROR(EAGAIN)) {
        // A picture is waiting: take it, then hand the packet over.
        if (avcodec_receive_frame(vc, ctx->frame) == 0) ctx->got_picture = 1;
        if (avcodec_send_packet(vc, packet) < 0 && !ctx->got_picture) return nullptr;
    } else if (ret < 0) {
        return nullptr;
    }
    if (!ctx->got_picture && avcodec_receive_frame(vc, ctx->frame) == 0) ctx->got_picture = 1;
    if (!ctx->got_picture) return nullptr;

    // The picture's time: its own (decoders with frame threads or reordering
    // hand pictures out later than their packets); the packet's when it has
    // none. Times that do not advance by 10 ms go on in 25 ms steps.
    bool ok = false;
    int64_t t = frame_us(ctx, ctx->frame, &ok);
    if (!ok) t = packet_us(ctx, packet, &ok);
    // Example: after 1,000,000 a time of 1,008,000 is too close and becomes 1,025,000, while
    // 1,011,000 is kept. The first picture after opening or seeking has no predecessor and keeps
    // its own time, or 0 if it has none.
    if (ctx->last_video_time != -1 && (!ok || t <= ctx->last_video_time + 10000)) {
        t = ctx->last_video_time + 25000;
    }
    ctx->last_video_time = t;

    // Lateness against the audio clock, where the tuning drops late pictures.
    if (instance != nullptr) instance->last_video_time.store(t, std::memory_order_release);
    if (instance != nullptr && ctx->drops_late) {
        const int64_t clock = instance->audio_clock.load(std::memory_order_acquire);
        // A picture counts as late when it is more than 5 ms short of being ahead of the audio
        // clock, in other words when its time is below clock + 5,000.
        const int64_t late = clock + 5000 - t;
        const int32_t dropped = instance->dropped_in_row.load(std::memory_order_acquire);
        // The allowance limits how many pictures may be dropped in a row, so some are still shown
        // however late decoding is. Example: with the clock at 2,000,000 and a picture at
        // 1,300,000, it is 705,000 late and the allowance becomes 2. A second late picture may
        // then be dropped too, but the third is shown and the count restarts at 0.
        if (late > 0 && dropped < instance->drop_allowance.load(std::memory_order_acquire)) {
            int32_t allowance = 4;
            if (late < 500000) {
                allowance = 1;
            } else if (late < 1000000) {
                allowance = 2;
            } else if (late < 1500000) {
                allowance = 3;
            }
            instance->drop_allowance.store(allowance, std::memory_order_release);
            instance->dropped_in_row.store(dropped + 1, std::memory_order_release);
            // The picture has been decoded already, as later ones may depend on it. Dropping saves
            // the conversion and a buffer from the provider.
            return nullptr;
        }
        instance->dropped_in_row.store(0, std::memory_order_release);
    }

    // Into a buffer of the provider.
    if (provider == nullptr) return nullptr;
    int32_t linesize[4] = {0, 0, 0, 0};
    int32_t pix_fmt = AV_PIX_FMT_YUV420P;
    int32_t factor = 2;
    output_format_of(ctx->output_type, &pix_fmt, &factor);
    // The provider needs the bytes per line of each plane for the chosen format. For a width of
    // 1280, YUV420 gives 1280, 640, 640 and RGBA gives 5120 for its single plane.
    av_image_fill_linesizes(linesize, static_cast<AVPixelFormat>(pix_fmt), ctx->out_width);
    const int32_t lines[3] = {linesize[0], linesize[1], linesize[2]};
    qiv_picture* picture = provider(instance, ctx->out_width, ctx->out_height, lines);
    if (picture == nullptr) return nullptr;
    ctx->picture = picture;
    // The decoded picture stays in `frame` until the next decode.
    const int32_t length = qiv_sw_convert_picture(ctx, picture, ctx->output_type);
    ctx->picture = nullptr;
    if (length <= 0) {
        // The buffer was obtained from the provider above, so it has to be given back when no
        // picture goes to the caller.
        if (instance != nullptr) qiv_picture_release(instance, picture);
        return nullptr;
    }
    picture->length = length;
    picture->time = t;
    return picture;
}

// ------------------------------------------------------------ sound --

qiv_sound_chunk* qiv_sw_decode_audio(void* dec, AVPacket* packet) {
    qiv_sw_dec_ctx* ctx = as_ctx(dec);
    if (ctx == nullptr || ctx->audio_codec_ctx == nullptr || packet == nullptr || ctx->pcm_buf == nullptr) {
        return nullptr;
    }
    AVCodecContext* ac = ctx->audio_codec_ctx;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    ctx->pcm_len = 0;
    int channels = 0;
    int rate = 0;
    int ret = avcodec_send_packet(ac, packet);
    if (ret == AVERROR(EAGAIN)) {
        // Drain what the decoder holds, then give it the packet.
        while (avcodec_receive_frame(ac, frame) == 0) {
            if (channels == 0) {
                channels = frame->ch_layout.nb_channels;
                rate = frame->sample_rate;
            }
            // The first frame fixes the channel count of the chunk. Frames with another count are
            // left out, because interleaved samples of different widths in one buffer couldn't be
            // told apart.
            if (frame->ch_layout.nb_channels == channels) append_audio_frame(ctx, frame);
            av_frame_unref(frame);
        }
        ret = avcodec_send_packet(ac, packet);
    }
    if (ret >= 0) {
        // Every frame of the packet (several for MP3, FLAC, WMA Pro and the like).
        while (avcodec_receive_frame(ac, frame) == 0) {
            if (channels == 0) {
                channels = frame->ch_layout.nb_channels;
                rate = frame->sample_rate;
            }
            if (frame->ch_layout.nb_channels == channels) append_audio_frame(ctx, frame);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    ctx->last_audio_result = ctx->pcm_len;
    if (ctx->pcm_len <= 0 || channels <= 0) return nullptr;

    // More than two channels: down to stereo.
    int32_t length = ctx->pcm_len;
    if (channels > 2) length = mix_to_stereo(ctx->pcm_buf, length, channels);
    const int32_t out_channels = std::min(channels, 2);
    if (rate <= 0) rate = ctx->sample_rate;
    const int32_t bps = out_channels * rate * 2;
    // Example: 4,608 bytes of stereo at 48,000 Hz, at 192,000 bytes per second, last 24,000
    // microseconds. The multiplication is done in 64 bits because it would overflow 32 bits.
    const int64_t duration = bps > 0 ? static_cast<int64_t>(length) * 1000000 / bps : 0;

    bool ok = false;
    int64_t t = packet_us(ctx, packet, &ok);
    // A packet without a time, or with one that doesn't advance, continues from the previous
    // chunk's time by this chunk's duration. The sound times thus keep rising, on which the
    // late-picture test depends if they drive the audio clock.
    if (ctx->last_audio_time != -1 && (!ok || t <= ctx->last_audio_time + 1)) {
        t = ctx->last_audio_time + duration;
    }
    ctx->last_audio_time = t;

    auto* chunk = static_cast<qiv_sound_chunk*>(qiv_malloc(sizeof(qiv_sound_chunk)));
    if (chunk == nullptr) return nullptr;
    std::memset(chunk, 0, sizeof(*chunk));
    chunk->data = static_cast<uint8_t*>(qiv_malloc(static_cast<size_t>(length)));
    if (chunk->data == nullptr) {
        qiv_free(chunk);
        return nullptr;
    }
    // The copy is needed because pcm_buf is overwritten by the next packet, while the chunk lives
    // on with the caller.
    std::memcpy(chunk->data, ctx->pcm_buf, static_cast<size_t>(length));
    chunk->length = length;
    chunk->time = t;
    chunk->bytes_per_second = bps;
    chunk->duration = duration;
    return chunk;
}

// -------------------------------------------------------- subtitles --

int32_t qiv_sw_subtitle_describe(qiv_sw_dec_ctx* ctx, uint8_t* desc) {
    if (ctx == nullptr || ctx->subtitle_index < 0 || ctx->embedded_sub == nullptr || desc == nullptr) return 0;
    const char* name = nullptr;
    switch (ctx->embedded_sub->type_letter) {
        case 'v':
            name = "DVD_SUBTITLE";
            break;
        case 'b':
            name = "DVB_SUBTITLE";
            break;
        case 't':
            name = "TEXT";
            break;
        case 'x':
            name = "XSUB";
            break;
        case 'a':
            name = "SSA";
            break;
        case 'm':
            name = "MOV_TEXT";
            break;
        case 'p':
            name = "HDMV_PGS_SUBTITLE";
            break;
        case 'd':
            name = "DVB_TELETEXT";
            break;
        case 'c':
            name = ctx->subtitle_codec_id == AV_CODEC_ID_EIA_608 ? "EIA_608" : "C608";
            break;
        default:
            return 0;
    }
    std::memset(desc, 0, 36);
    std::memcpy(desc + 8, "in", 2);
    std::snprintf(reinterpret_cast<char*>(desc + 13), 36 - 13, "%s", name);
    ctx->embedded_sub->stream_index = ctx->subtitle_index;
    if (ctx->owner != nullptr) {
        // This has an effect beyond the description: from here on qiv_sw_read_packet queues
        // packets of the subtitle stream. Kind 2 stands for DVD subtitles and kind 1 for the other
        // formats.
        ctx->owner->sub_kind_shown.store(ctx->embedded_sub->type_letter == 'v' ? 2 : 1, std::memory_order_release);
    }
    return 1;
}

// `number` counts subtitle streams from 0 and isn't a stream index. Example: with video at 0,
// audio at 1 and subtitles at 2 and 3, number 1 selects index 3. Returns 1 after a switch, 0 when
// that stream is already selected and -1 on failure.
int32_t qiv_sw_select_subtitle_stream(qiv_sw_dec_ctx* ctx, int32_t number) {
    if (ctx == nullptr || ctx->fmt == nullptr || number < 0) return -1;
    AVStream* chosen = nullptr;
    int32_t seen = 0;
    for (unsigned i = 0; i < ctx->fmt->nb_streams && chosen == nullptr; ++i) {
        AVStream* st = ctx->fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        if (seen++ == number) chosen = st;
    }
    if (chosen == nullptr) return -1;
    if (chosen->index == ctx->subtitle_index) return 0;
    // A new record for the stream (the reading thread compares only the index).
    const AVCodecParameters* par = chosen->codecpar;
    const char letter = subtitle_letter(par);
    qiv_sw_embedded_sub* rec = nullptr;
    if (letter != 0) {
        rec = make_subtitle_record(chosen, letter);
        // Leaves before anything has been changed, so the previous selection stays in force when
        // memory runs out.
        if (rec == nullptr) return -1;
    }
    free_subtitle_record(ctx);
    ctx->embedded_sub = rec;
    ctx->subtitle_stream = chosen;
    ctx->subtitle_codec_id = par->codec_id;
    ctx->subtitle_index2 = chosen->index;
    // Stored last and with release order, matching the acquire load in qiv_sw_read_packet: a
    // reading thread that sees the new index also sees the fields written before it.
    std::atomic_ref<int32_t>(ctx->subtitle_index).store(chosen->index, std::memory_order_release);
    return 1;
}

// -------------------------------------------------- decode speed probe --

int32_t qiv_sw_measure_decode_speed(const char* url, int32_t seconds, int32_t convert, double* fps) {
    if (fps) *fps = 0.0;
    auto* ctx = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, url, nullptr));
    if (ctx == nullptr) return 0;
    if (!qiv_sw_open_input(ctx, 0, 0) || ctx->video_codec_ctx == nullptr) {
        qiv_sw_destroy(ctx);
        return 0;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(ctx->converted_size, 1)));
    qiv_picture picture{};
    picture.data = buffer.data();
    picture.capacity = static_cast<int32_t>(buffer.size());
    int64_t frames = 0;
    const int64_t start = qiv_time_us();
    // At least one second is measured, even when 0 or a negative number is passed.
    const int64_t limit = static_cast<int64_t>(std::max(seconds, 1)) * 1000000;
    AVPacket* pkt = av_packet_alloc();
    while (pkt != nullptr && qiv_time_us() - start < limit && av_read_frame(ctx->fmt, pkt) >= 0) {
        if (pkt->stream_index == ctx->video_index && avcodec_send_packet(ctx->video_codec_ctx, pkt) >= 0) {
            while (avcodec_receive_frame(ctx->video_codec_ctx, ctx->frame) == 0) {
                // Each conversion overwrites the same buffer, as only the time it takes is of
                // interest.
                if (convert) qiv_sw_convert_picture(ctx, &picture, ctx->output_type);
                av_frame_unref(ctx->frame);
                ++frames;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    const int64_t elapsed = qiv_time_us() - start;
    // Example: 300 pictures in 2,000,000 microseconds give 150 per second.
    if (fps && elapsed > 0) *fps = static_cast<double>(frames) * 1000000.0 / static_cast<double>(elapsed);
    qiv_sw_destroy(ctx);
    return 1;
}

// ------------------------------------------------------------ table --

void qiv_sw_fill_ops(qiv_dec_ops* ops) {
    ops->init = qiv_sw_init;
    ops->uninit = qiv_sw_uninit;
    ops->create = qiv_sw_create;
    ops->destroy = qiv_sw_destroy;
    ops->get_kind = qiv_sw_get_kind;
    ops->close = qiv_sw_close;
    ops->get_output_format = qiv_sw_get_output_format;
    ops->set_output_format = qiv_sw_set_output_format;
    ops->spare_8 = qiv_sw_spare_8;
    ops->open_input = qiv_sw_open_input;
    ops->get_video_codec = qiv_sw_get_video_codec;
    ops->get_audio_codec = qiv_sw_get_audio_codec;
    ops->get_bit_rate = qiv_sw_get_bit_rate;
    ops->get_file_size = qiv_sw_get_file_size;
    ops->get_width = qiv_sw_get_width;
    ops->get_height = qiv_sw_get_height;
    ops->get_frame_rate = qiv_sw_get_frame_rate;
    ops->get_sample_rate = qiv_sw_get_sample_rate;
    ops->get_channels = qiv_sw_get_channels;
    ops->get_duration = qiv_sw_get_duration;
    ops->spare_20 = qiv_sw_spare_20;
    ops->get_stream_indices = qiv_sw_get_stream_indices;
    ops->seek = qiv_sw_seek;
    ops->time_of_position = qiv_sw_time_of_position;
    ops->position_of_time = qiv_sw_position_of_time;
    ops->spare_25 = qiv_sw_spare_25;
    ops->spare_26 = qiv_sw_spare_26;
    ops->get_picture_bytes = qiv_sw_get_picture_bytes;
    ops->set_buffering_enter_hook = qiv_sw_set_buffering_enter_hook;
    ops->set_buffering_leave_hook = qiv_sw_set_buffering_leave_hook;
    ops->get_buffered_percent = qiv_sw_get_buffered_percent;
    ops->measure_decode_speed = qiv_sw_measure_decode_speed;
    ops->decode_video = qiv_sw_decode_video;
    ops->decode_audio = qiv_sw_decode_audio;
    ops->read_packet = qiv_sw_read_packet;
    ops->free_packet = qiv_sw_free_packet;
    ops->packet_time = qiv_sw_packet_time;
    ops->control = qiv_sw_control;
    ops->get_frame_layout = qiv_sw_get_frame_layout;
    ops->get_input_kind = qiv_sw_get_input_kind;
}
