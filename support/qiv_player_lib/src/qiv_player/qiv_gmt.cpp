// Media information and thumbnails of local files: the library-wide worker.

#include "qiv_player/qiv_gmt.h"

#include "qiv_decoder/qiv_dec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// A container duration of exactly this many microseconds means "unknown".
constexpr int64_t kBogusContainerDuration = 6000000000LL;

// The running worker. The lifecycle lock orders start, stop and the entry
// points that reach the worker from callers' threads; it is never held while
// the worker thread is joined, so a callback may call back into this module.
std::mutex g_life_lock;
qiv_gmt_worker* g_worker = nullptr;

// For the worker thread, which owns the record until it is joined.
bool stopping(qiv_gmt_worker* worker) { return worker != nullptr && worker->stop.load(std::memory_order_acquire) != 0; }

// For callers' threads: a record that is no longer the running worker is
// being stopped (and may be gone), so it is not read.
bool stopping_locked(qiv_gmt_worker* worker) {
    if (worker == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_life_lock);
    return worker != g_worker || worker->stop.load(std::memory_order_acquire) != 0;
}

char* dup_text(const char* text) {
    if (text == nullptr) text = "";
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy != nullptr) memcpy(copy, text, n + 1);
    return copy;
}

// Whole seconds of a stream duration, 0 when the stream does not know it.
int64_t stream_seconds(const AVStream* st) {
    if (st == nullptr || st->duration == AV_NOPTS_VALUE || st->duration < 0) return 0;
    if (st->time_base.den == 0) return 0;
    return static_cast<int64_t>(st->duration * av_q2d(st->time_base));
}

bool stream_duration_known(const AVStream* st) {
    return st != nullptr && st->duration != AV_NOPTS_VALUE && st->duration >= 0 && st->time_base.den != 0;
}

int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

const char* codec_long_name(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d != nullptr && d->long_name != nullptr ? d->long_name : "";
}

int32_t open_decoder(AVStream* st, AVCodecContext** out) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return QIV_GMT_ERR_CODEC;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return QIV_GMT_ERR_NOMEM;
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return QIV_GMT_ERR_CODEC;
    }
    ctx->pkt_timebase = st->time_base;
    *out = ctx;
    return QIV_GMT_OK;
}

void free_task(tagInput* task) {
    if (task == nullptr) return;
    free(const_cast<char*>(task->path));
    free(task);
}

// Reads and decodes the video stream until the next picture (into `frame`).
// 0: a picture; 1: the input (and the decoder) ended; 35: stopped; 12: no memory.
class VideoReader {
  public:
    VideoReader(qiv_gmt_worker* worker, qiv_media_file* media) : worker_(worker), media_(media) {}
    ~VideoReader() { av_packet_free(&pkt_); }

    int32_t next(AVFrame* frame) {
        AVCodecContext* dec = media_->video_codec;
        if (pkt_ == nullptr) {
            pkt_ = av_packet_alloc();
            if (pkt_ == nullptr) return QIV_GMT_ERR_NOMEM;
        }
        for (;;) {
            int r = avcodec_receive_frame(dec, frame);
            if (r == 0) return 0;
            if (r == AVERROR_EOF) return 1;
            if (r != AVERROR(EAGAIN)) return 1;  // the decoder failed: treat as the end
            if (drained_) return 1;
            if (stopping(worker_)) return QIV_GMT_ERR_STOPPED;
            r = av_read_frame(media_->format, pkt_);
            if (r < 0) {
                // End of input: drain the pictures the decoder still holds.
                drained_ = true;
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            if (pkt_->stream_index == media_->video_index) {
                // A broken packet is skipped; EAGAIN cannot happen after a receive gave EAGAIN.
                avcodec_send_packet(dec, pkt_);
            }
            av_packet_unref(pkt_);
        }
    }

    // After a seek: forget the end of input and the decoder's pictures.
    void restart() {
        drained_ = false;
        avcodec_flush_buffers(media_->video_codec);
    }

  private:
    qiv_gmt_worker* worker_;
    qiv_media_file* media_;
    AVPacket* pkt_ = nullptr;
    bool drained_ = false;
};

// How the stream asks to be turned for showing, in clockwise degrees (0,
// 90, 180, 270), read as ffmpeg reads it: its display matrix's rotation,
// reversed, to the nearest quarter.
int32_t display_rotation(const AVStream* st) {
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (m == nullptr || size < 9 * sizeof(int32_t)) return 0;
    double theta = -std::round(av_display_rotation_get(reinterpret_cast<const int32_t*>(m)));
    if (std::isnan(theta)) return 0;
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    const int32_t quarter = static_cast<int32_t>(std::lround(theta / 90)) % 4;
    return quarter * 90;
}

// Copies a packed RGBA picture of w x h turned clockwise by `rotation`
// degrees into `dst` (h x w for a quarter turn).
void turn_rgba(const uint8_t* src, int32_t w, int32_t h, int32_t rotation, uint8_t* dst) {
    const auto px = [&](int32_t row, int32_t col) { return src + (static_cast<size_t>(row) * w + col) * 4; };
    const int32_t out_w = rotation % 180 != 0 ? h : w;
    const int32_t out_h = rotation % 180 != 0 ? w : h;
    for (int32_t r = 0; r < out_h; ++r) {
        for (int32_t c = 0; c < out_w; ++c) {
            const uint8_t* from;
            if (rotation == 90) {
                from = px(h - 1 - c, r);
            } else if (rotation == 180) {
                from = px(h - 1 - r, w - 1 - c);
            } else if (rotation == 270) {
                from = px(c, w - 1 - r);
            } else {
                from = px(r, c);
            }
            std::memcpy(dst + (static_cast<size_t>(r) * out_w + c) * 4, from, 4);
        }
    }
}

// Scales `src` to w x h RGBA (the stream's own orientation) and turns it as
// the stream asks into a new packed picture.
int32_t make_picture(SwsContext* sws, const AVFrame* src, AVFrame* rgba, int32_t width, int32_t height,
                     int32_t rotation, tagFrameInfo** out) {
    sws_scale(sws, src->data, src->linesize, 0, src->height, rgba->data, rgba->linesize);
    auto* pic = static_cast<tagFrameInfo*>(calloc(1, sizeof(tagFrameInfo)));
    if (pic == nullptr) return QIV_GMT_ERR_NOMEM;
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> packed;
    uint8_t* data = static_cast<uint8_t*>(malloc(row * static_cast<size_t>(height)));
    try {
        if (rotation != 0) packed.resize(row * static_cast<size_t>(height));
    } catch (const std::bad_alloc&) {
        free(data);
        data = nullptr;
    }
    if (data == nullptr) {
        free(pic);
        return QIV_GMT_ERR_NOMEM;
    }
    uint8_t* rows = rotation != 0 ? packed.data() : data;
    for (int32_t y = 0; y < height; ++y) {
        memcpy(rows + row * y, rgba->data[0] + static_cast<size_t>(rgba->linesize[0]) * y, row);
    }
    if (rotation != 0) turn_rgba(packed.data(), width, height, rotation, data);
    pic->data = data;
    pic->width = rotation % 180 != 0 ? height : width;
    pic->height = rotation % 180 != 0 ? width : height;
    *out = pic;
    return QIV_GMT_OK;
}

void* get_frame_main(void* arg) {
    auto* worker = static_cast<qiv_gmt_worker*>(arg);
    while (!stopping(worker)) {
        qiv_sem_wait(worker->sem, -1);
        if (stopping(worker)) break;
        auto* task = static_cast<tagInput*>(qiv_queue_pop(worker->tasks));
        if (task == nullptr) continue;

        auto* result = static_cast<qiv_gmt_result*>(calloc(1, sizeof(qiv_gmt_result)));
        qiv_media_file media{};
        media.video_index = -1;
        media.audio_index = -1;
        if (result == nullptr) {  // no memory: the task ends without a result
            free_task(task);
            continue;
        }
        if (qiv_gmt_open_media(task->path, &media) == QIV_GMT_OK && !stopping(worker)) {
            if (get_media_info(&media, &result->info) == QIV_GMT_OK) result->status = QIV_GMT_HAS_INFO;
            int64_t position = task->position;
            if (media.video_index >= 0) {
                const AVStream* vst = media.format->streams[media.video_index];
                int64_t seconds;
                if (stream_duration_known(vst)) {
                    seconds = stream_seconds(vst);
                } else {
                    // The stream does not know its length: take the container's.
                    int64_t d = media.format->duration;
                    seconds = d > 0 && d != AV_NOPTS_VALUE ? d / AV_TIME_BASE : position;
                }
                if (seconds < position) position = seconds / 2;
            }
            if (!stopping(worker) && get_preview_image(worker, &media, position, task->width, task->height,
                                                       &result->picture) == QIV_GMT_OK) {
                result->status |= QIV_GMT_HAS_PICTURE;
            }
        }
        qiv_gmt_close_media(&media);

        result->path = const_cast<char*>(task->path);
        task->path = nullptr;
        if (stopping(worker)) {
            qiv_gmt_free_result(result);
        } else if (task->callback != nullptr) {
            task->callback(task->user_data, result);
            qiv_gmt_free_result(result);
        } else if (qiv_queue_push(worker->results, result) != 0) {
            qiv_gmt_free_result(result);  // the result queue is full
        }
        free_task(task);
    }
    return nullptr;
}

void drain_and_free(qiv_gmt_worker* worker) {
    if (worker->tasks != nullptr) {
        while (auto* task = static_cast<tagInput*>(qiv_queue_pop(worker->tasks))) free_task(task);
        qiv_queue_destroy(worker->tasks);
    }
    if (worker->results != nullptr) {
        while (auto* r = static_cast<qiv_gmt_result*>(qiv_queue_pop(worker->results))) qiv_gmt_free_result(r);
        qiv_queue_destroy(worker->results);
    }
    if (worker->sem != nullptr) qiv_sem_destroy(worker->sem);
    delete worker;
}

}  // namespace

int32_t qiv_gmt_start() {
    qiv_dec_log_setup();  // FFmpeg's messages go to the log, also without qiv_init
    std::lock_guard<std::mutex> lock(g_life_lock);
    if (g_worker != nullptr) return QIV_GMT_OK;
    auto* worker = new (std::nothrow) qiv_gmt_worker{};
    if (worker == nullptr) return QIV_GMT_ERR_NOMEM;
    worker->stop.store(0, std::memory_order_relaxed);
    worker->tasks = qiv_queue_create(QIV_GMT_QUEUE_CAPACITY);
    worker->results = qiv_queue_create(QIV_GMT_QUEUE_CAPACITY);
    worker->sem = qiv_sem_create();
    if (worker->tasks == nullptr || worker->results == nullptr || worker->sem == nullptr) {
        drain_and_free(worker);
        return QIV_GMT_ERR_NOMEM;
    }
    worker->thread = qiv_thread_start(get_frame_main, worker);
    if (worker->thread == nullptr) {
        drain_and_free(worker);
        return QIV_GMT_ERR_BUSY;
    }
    g_worker = worker;
    return QIV_GMT_OK;
}

qiv_gmt_worker* qiv_gmt_get_worker() {
    std::lock_guard<std::mutex> lock(g_life_lock);
    return g_worker;
}

int32_t qiv_gmt_stop(qiv_gmt_worker* worker, int32_t mode) {
    if (mode != 1 && mode != 2) return QIV_GMT_ERR_ARG;
    {
        std::lock_guard<std::mutex> lock(g_life_lock);
        if (worker == nullptr || worker != g_worker) return QIV_GMT_ERR_ARG;
        // From a task's callback the worker would wait for itself.
        if (qiv_thread_is_current(worker->thread) != 0) return QIV_GMT_ERR_BUSY;
        if (mode == 2 && qiv_queue_is_empty(worker->results) == 0) return QIV_GMT_ERR_BUSY;
        worker->stop.store(1, std::memory_order_release);
        g_worker = nullptr;  // no caller reaches the record any more
    }
    qiv_sem_post(worker->sem, 1);
    qiv_thread_join(worker->thread, nullptr);
    worker->thread = nullptr;
    drain_and_free(worker);
    return QIV_GMT_OK;
}

int32_t qiv_gmt_add_task(const tagInput* input) {
    std::lock_guard<std::mutex> lock(g_life_lock);
    qiv_gmt_worker* worker = g_worker;
    if (worker == nullptr || input == nullptr || input->path == nullptr || input->position < 0 || input->width < 0 ||
        input->height < 0) {
        return QIV_GMT_ERR_ARG;
    }
    if (stopping(worker)) return QIV_GMT_ERR_BUSY;
    auto* copy = static_cast<tagInput*>(malloc(sizeof(tagInput)));
    if (copy == nullptr) return QIV_GMT_ERR_NOMEM;
    *copy = *input;
    copy->path = dup_text(input->path);
    if (copy->path == nullptr) {
        free(copy);
        return QIV_GMT_ERR_NOMEM;
    }
    // The lifecycle lock also makes callers on several threads one producer.
    if (qiv_queue_push(worker->tasks, copy) != 0) {
        free_task(copy);
        return QIV_GMT_ERR_BUSY;
    }
    qiv_sem_post(worker->sem, 1);
    return QIV_GMT_OK;
}

int32_t qiv_gmt_save_picture(const tagFrameInfo* picture, const char* path) {
    qiv_gmt_worker* worker;
    {
        std::lock_guard<std::mutex> lock(g_life_lock);
        worker = g_worker;
        if (worker == nullptr) return QIV_GMT_OK;  // nothing is written without the worker
        if (stopping(worker)) return QIV_GMT_ERR_STOPPED;
    }
    if (picture == nullptr || picture->data == nullptr || picture->width <= 0 || picture->height <= 0) {
        return QIV_GMT_ERR_ARG;
    }
    if (path == nullptr || path[0] == '\0') return QIV_GMT_ERR_OPEN;
    return qiv_gmt_write_bmp(worker, path, picture->data, picture->width, picture->height, 24);
}

int32_t qiv_gmt_open_media(const char* path, qiv_media_file* media) {
    if (media == nullptr) return QIV_GMT_ERR_ARG;
    *media = qiv_media_file{};
    media->video_index = -1;
    media->audio_index = -1;
    if (path == nullptr) return QIV_GMT_ERR_OPEN;
    if (avformat_open_input(&media->format, path, nullptr, nullptr) < 0) {
        media->format = nullptr;
        return QIV_GMT_ERR_OPEN;
    }
    if (avformat_find_stream_info(media->format, nullptr) < 0) {
        qiv_gmt_close_media(media);
        return QIV_GMT_ERR_OPEN;
    }
    AVFormatContext* fmt = media->format;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVMediaType type = fmt->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && media->video_index < 0) media->video_index = static_cast<int32_t>(i);
        if (type == AVMEDIA_TYPE_AUDIO && media->audio_index < 0) media->audio_index = static_cast<int32_t>(i);
    }
    int32_t status = QIV_GMT_OK;
    if (media->video_index >= 0) status = open_decoder(fmt->streams[media->video_index], &media->video_codec);
    if (status == QIV_GMT_OK && media->audio_index >= 0)
        status = open_decoder(fmt->streams[media->audio_index], &media->audio_codec);
    if (status != QIV_GMT_OK) {
        qiv_gmt_close_media(media);
        return status;
    }
    if (fmt->duration == kBogusContainerDuration) fmt->duration = 0;
    return QIV_GMT_OK;
}

void qiv_gmt_close_media(qiv_media_file* media) {
    if (media == nullptr) return;
    avcodec_free_context(&media->video_codec);
    avcodec_free_context(&media->audio_codec);
    if (media->format != nullptr) avformat_close_input(&media->format);
    media->video_index = -1;
    media->audio_index = -1;
}

int32_t get_media_info(qiv_media_file* media, qiv_media_info** out) {
    if (out == nullptr) return QIV_GMT_ERR_ARG;
    *out = nullptr;
    if (media == nullptr || media->format == nullptr) return QIV_GMT_ERR_ARG;
    AVFormatContext* fmt = media->format;

    auto* info = static_cast<qiv_media_info*>(calloc(1, sizeof(qiv_media_info)));
    if (info == nullptr) return QIV_GMT_ERR_NOMEM;
    auto fail = [&]() {
        qiv_gmt_free_media_info(info);
        return QIV_GMT_ERR_NOMEM;
    };

    auto* g = static_cast<qiv_media_general*>(calloc(1, sizeof(qiv_media_general)));
    if (g == nullptr) return fail();
    info->general = g;
    g->file_name = dup_text(fmt->url);
    g->format_name = dup_text(fmt->iformat != nullptr ? fmt->iformat->name : "");
    if (g->file_name == nullptr || g->format_name == nullptr) return fail();
    g->file_size = fmt->pb != nullptr ? avio_size(fmt->pb) : 0;
    if (g->file_size < 0) g->file_size = 0;
    g->bit_rate = clamp32(fmt->bit_rate);
    const AVStream* vst = media->video_index >= 0 ? fmt->streams[media->video_index] : nullptr;
    const AVStream* ast = media->audio_index >= 0 ? fmt->streams[media->audio_index] : nullptr;
    if (fmt->duration > 0 && fmt->duration != AV_NOPTS_VALUE) {
        g->duration = fmt->duration / AV_TIME_BASE;
    } else if (vst != nullptr) {
        g->duration = stream_seconds(vst);
    } else if (ast != nullptr) {
        g->duration = stream_seconds(ast);
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) g->has_subtitle = 1;
    }

    if (vst != nullptr && media->video_codec != nullptr) {
        const AVCodecContext* c = media->video_codec;
        auto* v = static_cast<qiv_media_video*>(calloc(1, sizeof(qiv_media_video)));
        if (v == nullptr) return fail();
        info->video[0] = v;
        v->codec_name = dup_text(avcodec_get_name(c->codec_id));
        v->codec_long_name = dup_text(codec_long_name(c->codec_id));
        if (v->codec_name == nullptr || v->codec_long_name == nullptr) return fail();
        v->refs = c->refs;
        v->codec_id = static_cast<int32_t>(c->codec_id);
        v->duration = stream_seconds(vst);
        v->bit_rate_tolerance = c->bit_rate_tolerance;
        v->bit_rate = clamp32(c->bit_rate);
        v->max_bit_rate = clamp32(c->rc_max_rate);
        v->width = c->width;
        v->height = c->height;
        v->frame_rate = vst->avg_frame_rate.den != 0 ? static_cast<float>(av_q2d(vst->avg_frame_rate)) : 0.0f;
        info->video_count = 1;
    }
    if (ast != nullptr && media->audio_codec != nullptr) {
        const AVCodecContext* c = media->audio_codec;
        auto* a = static_cast<qiv_media_audio*>(calloc(1, sizeof(qiv_media_audio)));
        if (a == nullptr) return fail();
        info->audio[0] = a;
        a->codec_name = dup_text(avcodec_get_name(c->codec_id));
        a->codec_long_name = dup_text(codec_long_name(c->codec_id));
        if (a->codec_name == nullptr || a->codec_long_name == nullptr) return fail();
        a->codec_id = static_cast<int32_t>(c->codec_id);
        a->duration = stream_seconds(ast);
        a->bit_rate_tolerance = c->bit_rate_tolerance;
        a->bit_rate = clamp32(c->bit_rate);
        a->max_bit_rate = clamp32(c->rc_max_rate);
        a->channels = c->ch_layout.nb_channels;
        a->sample_rate = c->sample_rate;
        a->sample_format = static_cast<int32_t>(c->sample_fmt);
        info->audio_count = 1;
    }
    *out = info;
    return QIV_GMT_OK;
}

namespace {

// The picture's work: frames, the scaler and the size and turn of the result.
struct Preview {
    qiv_gmt_worker* worker;
    qiv_media_file* media;
    int32_t width;  // scaled size in the stream's own orientation
    int32_t height;
    int32_t rotation;  // clockwise degrees for showing
    SwsContext* sws = nullptr;
    AVFrame* first = nullptr;  // the second picture of the file
    AVFrame* frame = nullptr;
    AVFrame* rgba = nullptr;

    ~Preview() {
        av_frame_free(&first);
        av_frame_free(&frame);
        av_frame_free(&rgba);
        sws_freeContext(sws);
    }

    // Pictures come out in the decoder's size, which a stream may change: the
    // scaler follows it so that it never reads beyond a picture.
    int32_t scale(const AVFrame* src, tagFrameInfo** pic) {
        sws = sws_getCachedContext(sws, src->width, src->height, static_cast<AVPixelFormat>(src->format), width, height,
                                   AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (sws == nullptr) return QIV_GMT_ERR_CODEC;
        return make_picture(sws, src, rgba, width, height, rotation, pic);
    }
};

// The picture's size: the wanted size, or the video's (as shown) when the
// video is narrower or lower; in the stream's own orientation.
void preview_size(const AVCodecContext* dec, int32_t rotation, int32_t* width, int32_t* height) {
    const bool quarter = rotation % 180 != 0;
    const int32_t shown_w = quarter ? dec->height : dec->width;
    const int32_t shown_h = quarter ? dec->width : dec->height;
    if (shown_w < *width || shown_h < *height) {
        *width = shown_w;
        *height = shown_h;
    }
    if (quarter) std::swap(*width, *height);
}

// From the start of the freshly opened file: the second picture (the first is
// skipped), the answer for files too short to seek. Answers whether there is
// one, or a status of the reader.
int32_t take_second_picture(Preview& p, VideoReader& reader, bool* have) {
    *have = false;
    for (int count = 0; count < 2;) {
        const int32_t status = reader.next(p.frame);
        if (status == 1) return QIV_GMT_OK;
        if (status != QIV_GMT_OK) return status;
        if (++count == 2) {
            av_frame_move_ref(p.first, p.frame);
            *have = true;
        } else {
            av_frame_unref(p.frame);
        }
    }
    return QIV_GMT_OK;
}

// How far before a start position ffmpeg seeks in a container that seeks by
// decoding times when a stream reorders its pictures: a picture's decoding
// time comes before its showing time there, so a seek to the showing time
// would land after the key frame that shows at it.
constexpr int64_t kReorderSeekMargin = 3 * AV_TIME_BASE / 23;

// Whether the container seeks by decoding times and one of its streams
// reorders pictures (B-frames): ffmpeg then seeks that margin earlier.
bool seeks_by_decoding_time(const AVFormatContext* fmt) {
    if ((fmt->iformat->flags & AVFMT_SEEK_TO_PTS) != 0) return false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->video_delay > 0) return true;
    }
    return false;
}

// Seeks to the key frame at or before `target_us` (on the container's clock),
// as ffmpeg does for a start position.
bool seek_before(qiv_media_file* media, int64_t target_us) {
    if (seeks_by_decoding_time(media->format)) target_us -= kReorderSeekMargin;
    if (avformat_seek_file(media->format, -1, INT64_MIN, target_us, target_us, 0) >= 0) return true;
    AVStream* st = media->format->streams[media->video_index];
    const int64_t ts = av_rescale_q(target_us, AVRational{1, AV_TIME_BASE}, st->time_base);
    return av_seek_frame(media->format, media->video_index, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

// After the seek: the picture at `target` (stream time base), the first one
// whose time is not before it, as ffmpeg picks the picture of a start
// position; the last picture when the input ends first. 0 with the picture in
// p.frame, 1 with none, or a reader status.
int32_t picture_at(Preview& p, VideoReader& reader, int64_t target) {
    constexpr int32_t kMaxPictures = 3000;  // decoded after the seek at most
    AVFrame* last = av_frame_alloc();       // the latest picture from before the target
    if (last == nullptr) return QIV_GMT_ERR_NOMEM;
    for (int32_t n = 0; n < kMaxPictures; ++n) {
        const int32_t status = reader.next(p.frame);
        if (status == 1) break;
        if (status != QIV_GMT_OK || p.frame->best_effort_timestamp == AV_NOPTS_VALUE ||
            p.frame->best_effort_timestamp >= target) {
            av_frame_free(&last);
            return status;
        }
        av_frame_unref(last);
        av_frame_move_ref(last, p.frame);
    }
    const bool held = last->buf[0] != nullptr;
    if (held) {
        av_frame_unref(p.frame);
        av_frame_move_ref(p.frame, last);
    }
    av_frame_free(&last);
    return held ? QIV_GMT_OK : 1;
}

}  // namespace

int32_t get_preview_image(qiv_gmt_worker* worker, qiv_media_file* media, int64_t position, int32_t width,
                          int32_t height, tagFrameInfo** out) {
    if (out == nullptr) return QIV_GMT_ERR_ARG;
    *out = nullptr;
    if (media == nullptr || media->format == nullptr || width <= 0 || height <= 0 || media->video_index < 0 ||
        media->video_codec == nullptr) {
        return QIV_GMT_ERR_ARG;
    }
    AVCodecContext* dec = media->video_codec;
    AVStream* vst = media->format->streams[media->video_index];
    if (dec->width <= 0 || dec->height <= 0 || dec->pix_fmt == AV_PIX_FMT_NONE) return QIV_GMT_ERR_CODEC;
    Preview p{worker, media, width, height, display_rotation(vst)};
    preview_size(dec, p.rotation, &p.width, &p.height);
    p.first = av_frame_alloc();
    p.frame = av_frame_alloc();
    p.rgba = av_frame_alloc();
    if (p.first == nullptr || p.frame == nullptr || p.rgba == nullptr) return QIV_GMT_ERR_NOMEM;
    p.rgba->format = AV_PIX_FMT_RGBA;
    p.rgba->width = p.width;
    p.rgba->height = p.height;
    if (av_frame_get_buffer(p.rgba, 0) < 0) return QIV_GMT_ERR_NOMEM;
    p.sws = sws_getContext(dec->width, dec->height, dec->pix_fmt, p.width, p.height, AV_PIX_FMT_RGBA, SWS_BICUBIC,
                           nullptr, nullptr, nullptr);
    if (p.sws == nullptr) return QIV_GMT_ERR_CODEC;

    VideoReader reader(worker, media);
    bool have_first = false;
    int32_t status = take_second_picture(p, reader, &have_first);
    if (status != QIV_GMT_OK) return status;
    if (stopping(worker)) return QIV_GMT_ERR_STOPPED;

    // The position counts from the container's start, as ffmpeg counts it.
    const int64_t start = media->format->start_time != AV_NOPTS_VALUE ? media->format->start_time : 0;
    const int64_t target_us = start + position * AV_TIME_BASE;
    if (!seek_before(media, target_us)) {
        if (!have_first) return QIV_GMT_ERR_SEEK;
        return p.scale(p.first, out);
    }
    reader.restart();
    status = picture_at(p, reader, av_rescale_q(target_us, AVRational{1, AV_TIME_BASE}, vst->time_base));
    if (status == QIV_GMT_OK) return p.scale(p.frame, out);
    if (status != 1) return status;
    if (have_first) return p.scale(p.first, out);
    return QIV_GMT_ERR_STOPPED;
}

int32_t qiv_gmt_write_bmp(qiv_gmt_worker* worker, const char* path, const uint8_t* rgba, int32_t width, int32_t height,
                          int32_t bits) {
    if (rgba == nullptr || width <= 0 || height <= 0 || bits != 24) return QIV_GMT_ERR_ARG;
    if (path == nullptr || path[0] == '\0') return QIV_GMT_ERR_OPEN;
    const uint64_t row = (static_cast<uint64_t>(width) * 3 + 3) & ~static_cast<uint64_t>(3);
    const uint64_t image = row * static_cast<uint64_t>(height);
    if (image + 54 > UINT32_MAX) return QIV_GMT_ERR_ARG;  // the header cannot describe it
    if (stopping_locked(worker)) return QIV_GMT_ERR_STOPPED;

    std::vector<uint8_t> out;
    try {
        out.assign(54 + image, 0);
    } catch (...) {
        return QIV_GMT_ERR_NOMEM;
    }
    auto put16 = [&](size_t at, uint32_t v) {
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<uint32_t>(54 + image));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    put16(26, 1);
    put16(28, 24);
    put32(34, static_cast<uint32_t>(image));
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = rgba + static_cast<size_t>(height - 1 - y) * width * 4;
        uint8_t* dst = out.data() + 54 + row * y;
        for (int32_t x = 0; x < width; ++x) {
            dst[x * 3] = src[x * 4 + 2];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4];
        }
    }
    if (stopping_locked(worker)) return QIV_GMT_ERR_STOPPED;

    FILE* f = fopen(path, "wb");
    if (f == nullptr) return QIV_GMT_ERR_OPEN;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        remove(path);  // a short file would pass for a picture
        return QIV_GMT_ERR_OPEN;
    }
    return QIV_GMT_OK;
}

void qiv_gmt_free_media_info(qiv_media_info* info) {
    if (info == nullptr) return;
    if (info->general != nullptr) {
        free(info->general->file_name);
        free(info->general->format_name);
        free(info->general);
    }
    for (int i = 0; i < QIV_MEDIA_MAX_STREAMS; ++i) {
        if (info->video[i] != nullptr) {
            free(info->video[i]->codec_name);
            free(info->video[i]->codec_long_name);
            free(info->video[i]);
        }
        if (info->audio[i] != nullptr) {
            free(info->audio[i]->codec_name);
            free(info->audio[i]->codec_long_name);
            free(info->audio[i]);
        }
    }
    free(info);
}

void qiv_gmt_free_picture(tagFrameInfo* picture) {
    if (picture == nullptr) return;
    free(picture->data);
    free(picture);
}

void qiv_gmt_free_result(qiv_gmt_result* result) {
    if (result == nullptr) return;
    free(result->path);
    qiv_gmt_free_picture(result->picture);
    qiv_gmt_free_media_info(result->info);
    free(result);
}
