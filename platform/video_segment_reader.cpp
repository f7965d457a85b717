// Video segment reader on libavformat and libavcodec.
#include "platform/video_segment_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/log.h"

namespace {

constexpr const char* kLog = "segment_reader";
// Row bytes are rounded up to this, as the platform's pixel buffers are.
constexpr int32_t kRowAlign = 16;
// The planes begin after a head as long as the plane description, aligned.
constexpr int32_t kPlaneStart = 64;

// Rounds up to a multiple of a, for v of at least 0: with a = 16, 1918 gives 1933 / 16 * 16 =
// 1920, and 1920 stays 1920.
int32_t align_up(int32_t v, int32_t a) { return (v + a - 1) / a * a; }

// Writes the highest byte first whatever the machine's own byte order: 64 becomes 00 00 00 40.
void put_u32_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Owns all of its libav objects, which free_reader releases together. Only status is atomic; the
// other fields have no lock, so reading and closing must not overlap between threads.
struct video_segment_reader {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    int32_t stream_index = -1;
    uint32_t pixel_format = VSR_PIXEL_420_VIDEO_RANGE;
    // Taken from the stream's parameters at opening; a sample carries the size of its own decoded
    // frame, which can differ.
    float natural_width = 0;
    float natural_height = 0;
    // Stays unknown until the open has fully succeeded, then reading; copy_next moves it on to
    // completed or failed, and cancel to cancelled.
    std::atomic<int32_t> status{VSR_STATUS_UNKNOWN};
    bool input_ended = false;  // the decoder was told the end of input
};

namespace {

// Also cleans up a reader that was only partly opened: the libav free functions used here accept
// null members.
void free_reader(video_segment_reader* r) {
    if (r == nullptr) return;
    sws_freeContext(r->scaler);
    av_frame_free(&r->frame);
    av_packet_free(&r->packet);
    avcodec_free_context(&r->codec);
    if (r->fmt != nullptr) avformat_close_input(&r->fmt);
    delete r;
}

bool open_decoder(video_segment_reader* r) {
    const AVStream* st = r->fmt->streams[r->stream_index];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (dec == nullptr) return false;
    // Stored in the reader at once, so after a later failure the caller's free_reader releases it.
    r->codec = avcodec_alloc_context3(dec);
    if (r->codec == nullptr || avcodec_parameters_to_context(r->codec, st->codecpar) < 0) return false;
    // Tells the decoder the unit of the packet timestamps.
    r->codec->pkt_timebase = st->time_base;
    // Zero lets libavcodec choose the number of threads. With frame threading, several packets may
    // go in before the first frame comes out, which the loop in copy_next allows for.
    r->codec->thread_count = 0;
    r->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    return avcodec_open2(r->codec, dec, nullptr) >= 0;
}

// Fills the sample's bi-planar buffer from the decoded frame; false when the
// frame cannot be converted.
bool fill_sample(video_segment_reader* r, const AVFrame* f, video_segment_sample* s) {
    const int32_t w = f->width;
    const int32_t h = f->height;
    if (w <= 0 || h <= 0) return false;
    // Chroma has half the size in both directions, rounded up so that an odd last column or row
    // keeps its color: a 5 x 3 frame has 3 x 2 chroma samples.
    const int32_t cw = (w + 1) / 2;
    const int32_t ch = (h + 1) / 2;
    const int32_t luma_rb = align_up(w, kRowAlign);
    const int32_t chroma_rb = align_up(cw * 2, kRowAlign);
    const int64_t luma_at = kPlaneStart;
    // For 1918 x 1080 both row lengths are 1920, chroma begins at 64 + 1920 * 1080 = 2073664, and
    // the size is that plus 1920 * 540 = 3110464. The sums use 64 bits so that the limit below is
    // tested on the true size.
    const int64_t chroma_at = luma_at + static_cast<int64_t>(luma_rb) * h;
    const int64_t size = chroma_at + static_cast<int64_t>(chroma_rb) * ch;
    if (size > INT32_MAX) return false;
    // Zeroed, so the row padding and the rest of the head hold no stale memory. It must be
    // released with av_free, as video_segment_sample_release does.
    auto* base = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size)));
    if (base == nullptr) return false;
    uint8_t* luma = base + luma_at;
    uint8_t* chroma = base + chroma_at;
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        // Copied as it is: the luma rows, then Cb and Cr interleaved.
        av_image_copy_plane(luma, luma_rb, f->data[0], f->linesize[0], w, h);
        for (int32_t y = 0; y < ch; ++y) {
            const uint8_t* cb = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
            const uint8_t* cr = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
            uint8_t* out = chroma + static_cast<ptrdiff_t>(y) * chroma_rb;
            for (int32_t x = 0; x < cw; ++x) {
                out[2 * x] = cb[x];
                out[2 * x + 1] = cr[x];
            }
        }
    } else {
        // Reuses the scaler while size and format stay the same, and otherwise frees it and makes
        // a new one; the result must therefore replace r->scaler. NV12 has the same plane layout
        // as the copying branch writes.
        r->scaler = sws_getCachedContext(r->scaler, w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_NV12,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr);
        uint8_t* planes[4] = {luma, chroma, nullptr, nullptr};
        const int lines[4] = {luma_rb, chroma_rb, 0, 0};
        if (r->scaler == nullptr || sws_scale(r->scaler, f->data, f->linesize, 0, h, planes, lines) <= 0) {
            av_free(base);
            return false;
        }
    }
    s->base = base;
    put_u32_be(s->plane_info, static_cast<uint32_t>(luma_at));
    put_u32_be(s->plane_info + 4, static_cast<uint32_t>(luma_rb));
    put_u32_be(s->plane_info + 8, static_cast<uint32_t>(chroma_at));
    put_u32_be(s->plane_info + 12, static_cast<uint32_t>(chroma_rb));
    // The same description is kept in the sample and at the head of the buffer, so the planes can
    // be found from the base address alone.
    std::memcpy(base, s->plane_info, sizeof s->plane_info);
    s->width = w;
    s->height = h;
    s->pixel_format = r->pixel_format;
    const int64_t ts = f->best_effort_timestamp;
    // Converts from the stream's time base to microseconds: 45000 in units of 1/90000 s gives
    // 500000. A frame without a timestamp gets 0.
    s->time_us = ts == AV_NOPTS_VALUE
                     ? 0
                     : av_rescale_q(ts, r->fmt->streams[r->stream_index]->time_base, AVRational{1, 1000000});
    return true;
}

// Gives the decoder the next packet of the track, or the end of input.
// False when the input is used up and the decoder was told so already, or on
// a decoding failure.
bool feed(video_segment_reader* r) {
    if (r->input_ended) return false;
    for (;;) {
        const int rc = av_read_frame(r->fmt, r->packet);
        if (rc < 0) {
            r->input_ended = true;
            // A null packet starts draining: the decoder hands out the frames it still holds and
            // then reports the end of the stream.
            avcodec_send_packet(r->codec, nullptr);
            return true;
        }
        if (r->packet->stream_index != r->stream_index) {
            // Packets of other streams, such as audio, are dropped. Each packet read holds a
            // reference that must be released before the next read.
            av_packet_unref(r->packet);
            continue;
        }
        const int sent = avcodec_send_packet(r->codec, r->packet);
        // The decoder keeps its own reference to the data it needs, so the packet can be released
        // whether or not it was accepted.
        av_packet_unref(r->packet);
        // A damaged packet is skipped, as a platform decoder would.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) return false;
        return true;
    }
}

}  // namespace

video_segment_reader* video_segment_reader_open(const char* path, uint32_t pixel_format, int32_t* error) {
    // Failures leave through here: the code is stored if the caller asked for one, and whatever
    // was opened so far is released.
    auto fail = [error](video_segment_reader* r, int32_t code) -> video_segment_reader* {
        if (error != nullptr) *error = code;
        free_reader(r);
        return nullptr;
    };
    if (path == nullptr || path[0] == '\0') return fail(nullptr, AVERROR(EINVAL));
    if (pixel_format != VSR_PIXEL_420_VIDEO_RANGE && pixel_format != VSR_PIXEL_420_FULL_RANGE) {
        return fail(nullptr, AVERROR(EINVAL));
    }
    auto* r = new (std::nothrow) video_segment_reader;
    if (r == nullptr) return fail(nullptr, AVERROR(ENOMEM));
    r->pixel_format = pixel_format;
    // On failure avformat_open_input leaves fmt null, so free_reader does not close it a second
    // time.
    int rc = avformat_open_input(&r->fmt, path, nullptr, nullptr);
    if (rc < 0) {
        LOG_DEBUG(kLog, "cannot open %s: %d", path, rc);
        return fail(r, rc);
    }
    rc = avformat_find_stream_info(r->fmt, nullptr);
    if (rc < 0) return fail(r, rc);
    // Returns the index of the chosen video stream, or a negative error when there is none.
    rc = av_find_best_stream(r->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (rc < 0) return fail(r, rc);
    r->stream_index = rc;
    const AVCodecParameters* par = r->fmt->streams[rc]->codecpar;
    r->natural_width = static_cast<float>(par->width);
    r->natural_height = static_cast<float>(par->height);
    r->packet = av_packet_alloc();
    r->frame = av_frame_alloc();
    if (r->packet == nullptr || r->frame == nullptr) return fail(r, AVERROR(ENOMEM));
    if (!open_decoder(r)) return fail(r, AVERROR_DECODER_NOT_FOUND);
    // Set last, because copy_next works only in this state.
    r->status.store(VSR_STATUS_READING, std::memory_order_release);
    if (error != nullptr) *error = 0;
    return r;
}

void video_segment_reader_natural_size(const video_segment_reader* reader, float* width, float* height) {
    if (width != nullptr) *width = reader != nullptr ? reader->natural_width : 0;
    if (height != nullptr) *height = reader != nullptr ? reader->natural_height : 0;
}

int32_t video_segment_reader_status(const video_segment_reader* reader) {
    return reader != nullptr ? reader->status.load(std::memory_order_acquire) : VSR_STATUS_UNKNOWN;
}

// Asks the decoder for a frame first and feeds it a packet only when it wants more input, until a
// frame, the end or a failure turns up. Null stands for all the other outcomes, and
// video_segment_reader_status tells them apart. The caller owns the returned sample and must
// release it.
video_segment_sample* video_segment_reader_copy_next(video_segment_reader* r) {
    if (r == nullptr || r->status.load(std::memory_order_acquire) != VSR_STATUS_READING) return nullptr;
    for (;;) {
        const int rc = avcodec_receive_frame(r->codec, r->frame);
        if (rc == 0) {
            auto* s = static_cast<video_segment_sample*>(std::calloc(1, sizeof(video_segment_sample)));
            const bool ok = s != nullptr && fill_sample(r, r->frame, s);
            // The pixels were copied into the sample, so the frame goes back to the decoder
            // whether the conversion worked or not.
            av_frame_unref(r->frame);
            if (!ok) {
                std::free(s);
                r->status.store(VSR_STATUS_FAILED, std::memory_order_release);
                return nullptr;
            }
            return s;
        }
        // Comes only after feed has sent the null packet and the delayed frames have been handed
        // out.
        if (rc == AVERROR_EOF) {
            r->status.store(VSR_STATUS_COMPLETED, std::memory_order_release);
            return nullptr;
        }
        if (rc != AVERROR(EAGAIN) || !feed(r)) {
            r->status.store(VSR_STATUS_FAILED, std::memory_order_release);
            return nullptr;
        }
    }
}

void video_segment_sample_release(video_segment_sample* sample) {
    if (sample == nullptr) return;
    // The buffer came from av_mallocz and the struct from calloc, so each needs its matching free
    // function.
    av_free(sample->base);
    std::free(sample);
}

void video_segment_reader_cancel(video_segment_reader* reader) {
    // Only marks the state, which makes the next copy_next return null; the reader still has to be
    // closed.
    if (reader != nullptr) reader->status.store(VSR_STATUS_CANCELLED, std::memory_order_release);
}

// Samples already handed out stay valid, since they own their buffers and do not refer to the
// reader.
void video_segment_reader_close(video_segment_reader* reader) { free_reader(reader); }
