// Worker threads of a player instance and the A/V clock.
#include "qiv_player/qiv_threads.h"

#include <algorithm>
#include <cstring>

#include "qiv_decoder/qiv_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_io.h"

std::atomic<int64_t> qiv_present_start{0};
std::atomic<int64_t> qiv_present_elapsed{0};
std::atomic<int64_t> qiv_present_last_time{0};
std::atomic<int32_t> qiv_present_count{0};
std::atomic<int32_t> qiv_playback_failed{0};

namespace {

constexpr auto kAcq = std::memory_order_acquire;
constexpr auto kRel = std::memory_order_release;

constexpr int64_t kEarlyWindow = 20000;  // a picture more than 20 ms early waits
constexpr int64_t kLateWindow = 80000;   // more than 80 ms late is dropped (when more are queued)
// Waits with a time-out where a clock ticks. An early picture is looked at
// again at least every 20 ms (the clock base follows the sound); a paused
// picture is redrawn every 50 ms; the audio output's clock and queue are
// read every 50 ms while it plays; after a seek the sound waits for the
// video clock in 10 ms steps; the hardware backend delivers pictures at its
// own pace.
constexpr int64_t kEarlyLookUs = 20000;
constexpr int64_t kRedrawUs = 50000;
constexpr int64_t kAudioLookUs = 50000;
constexpr int64_t kAlignLookUs = 10000;
constexpr int64_t kHardwareLookUs = 1000;
// The audio decoder decodes more while 9 sound chunks or fewer are queued.
constexpr int32_t kChunksToDecodeMore = 9;

int64_t now_us() { return qiv_time_us(); }

bool is_worker_state(int32_t c) {
    return c == 3 || c == 4 || c == 5 || c == 6 || c == 12 || c == 13 || c == 14 || c == 15;
}

// Takes one command from a worker queue: the command value, or -1 for none.
int32_t take_command(qiv_queue* q) {
    auto* cmd = static_cast<qiv_command*>(qiv_queue_pop(q));
    if (!cmd) return -1;
    const int32_t c = cmd->command;
    qiv_free(cmd);
    return c;
}

// 1 when an order that must not wait (flush or close) is queued or a flush is requested.
bool must_yield(qiv_queue* cmdq, const std::atomic<int32_t>& flush) {
    if (flush.load(kAcq)) return true;
    auto* cmd = static_cast<qiv_command*>(qiv_queue_peek(cmdq));
    return cmd != nullptr;
}

// Waits for the worker's wake-up signal, up to timeout_us, unless an order is
// already queued or a flush is requested. The caller looks at its work again
// afterwards.
void nap(qiv_signal* wake, qiv_queue* orders, const std::atomic<int32_t>& flush, int64_t timeout_us) {
    if (must_yield(orders, flush)) return;
    qiv_signal_wait(wake, timeout_us);
}

// Clears a worker's flush request and wakes the main thread, which waits for it.
void flushed(tagDecObj* obj, std::atomic<int32_t>& flag) {
    flag.store(0, kRel);
    qiv_signal_raise(obj->wake_main);
}

// The video clock moved: the audio decoder may be waiting for it after a seek.
void set_video_clock(tagDecObj* obj, int64_t time) {
    obj->video_clock.store(time, kRel);
    if (obj->align_after_seek.load(kAcq)) qiv_signal_raise(obj->wake_adec);
}

// A second present ended: qiv_set_video_rendering may wait for it.
void second_present_done(tagDecObj* obj) {
    obj->second_present.store(0, kRel);
    qiv_change_notify();
}

void free_packets(qiv_queue* q) {
    while (void* p = qiv_queue_pop(q)) qiv_dec_free_packet(static_cast<AVPacket*>(p));
}

void free_chunks(qiv_queue* q) {
    while (void* p = qiv_queue_pop(q)) qiv_sound_chunk_free(static_cast<qiv_sound_chunk*>(p));
}

void drain_orders(qiv_queue* q) {
    while (void* p = qiv_queue_pop(q)) qiv_free(p);
}

void set_fetch_size_128k(tagDecObj* obj) {
    qiv_stream* s = obj->stream.load(kAcq);
    if (s) qiv_io_set_fetch_size(s, 131072);
}

}  // namespace

// ------------------------------------------------------------ data records --

void qiv_sound_chunk_free(qiv_sound_chunk* chunk) {
    if (!chunk) return;
    qiv_free(chunk->data);
    qiv_free(chunk);
}

int32_t qiv_output_bytes_per_pixel(int32_t type) {
    switch (type) {
        case 3:
        case 4:
        case 5:
        case 7:
            return 2;
        case 1:
        case 2:
        case 6:
            return 3;
        default:
            return 4;
    }
}

qiv_picture* qiv_get_frame_buffer(tagDecObj* obj, int32_t width, int32_t height, const int32_t linesize[3]) {
    if (!obj) return nullptr;
    qiv_picture_pool* pool = obj->picture_pool.load(kAcq);
    if (!pool) {
        if (width <= 0 || height <= 0) return nullptr;
        int64_t size;
        if (width < 1024) {
            size = static_cast<int64_t>(width) * height * qiv_output_bytes_per_pixel(qiv_output_pix_fmt.load(kAcq));
        } else {
            if (!linesize) return nullptr;
            size = static_cast<int64_t>(height) * (static_cast<int64_t>(linesize[0]) + linesize[1] + linesize[2]);
        }
        if (size <= 0 || size > INT32_MAX) return nullptr;
        pool = static_cast<qiv_picture_pool*>(qiv_calloc(1, sizeof(qiv_picture_pool)));
        if (!pool) return nullptr;
        pool->buffer_size = static_cast<int32_t>(size);
        for (int32_t i = 0; i < QIV_PICTURE_POOL_SIZE; ++i) {
            pool->pictures[i].data = static_cast<uint8_t*>(qiv_malloc(static_cast<size_t>(size)));
            pool->pictures[i].capacity = pool->buffer_size;
            pool->pictures[i].pool_slot = i;
            pool->busy[i].store(0, kRel);
            if (!pool->pictures[i].data) {
                for (int32_t j = 0; j < i; ++j) qiv_free(pool->pictures[j].data);
                qiv_free(pool);
                return nullptr;
            }
        }
        obj->picture_pool.store(pool, kRel);
    }
    for (int32_t i = 0; i < QIV_PICTURE_POOL_SIZE; ++i) {
        int32_t expected = 0;
        if (pool->busy[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            qiv_picture* p = &pool->pictures[i];
            p->in_use = 1;
            p->length = 0;
            p->time = 0;
            return p;
        }
    }
    return nullptr;
}

void qiv_picture_release(tagDecObj* obj, qiv_picture* picture) {
    if (!obj || !picture) return;
    qiv_picture_pool* pool = obj->picture_pool.load(kAcq);
    if (!pool) return;
    const int32_t i = picture->pool_slot;
    if (i < 0 || i >= QIV_PICTURE_POOL_SIZE || &pool->pictures[i] != picture) return;
    picture->in_use = 0;
    pool->busy[i].store(0, kRel);
    qiv_signal_raise(obj->wake_vdec);  // the video decoder may wait for a buffer
}

static bool pool_has_free(tagDecObj* obj) {
    qiv_picture_pool* pool = obj->picture_pool.load(kAcq);
    if (!pool) return true;
    for (int32_t i = 0; i < QIV_PICTURE_POOL_SIZE; ++i)
        if (!pool->busy[i].load(kAcq)) return true;
    return false;
}

void qiv_picture_pool_destroy(tagDecObj* obj) {
    if (!obj) return;
    qiv_picture_pool* pool = obj->picture_pool.exchange(nullptr, std::memory_order_acq_rel);
    if (!pool) return;
    for (auto& p : pool->pictures) qiv_free(p.data);
    qiv_free(pool);
}

// ------------------------------------------------------- video decode thread --

void* qiv_video_decode_thread(void* arg) {
    auto* obj = static_cast<tagDecObj*>(arg);
    bool started = false;
    auto rest = [obj](int64_t timeout_us) { nap(obj->wake_vdec, obj->q_vdec_cmd, obj->vdec_flush, timeout_us); };
    for (;;) {
        const int32_t c = take_command(obj->q_vdec_cmd);
        if (is_worker_state(c)) obj->vdec_state.store(c, kRel);
        if (obj->vdec_flush.load(kAcq)) {
            free_packets(obj->q_video_pkt);
            flushed(obj, obj->vdec_flush);
        }
        const int32_t state = obj->vdec_state.load(kAcq);
        void* dec = obj->decoder.load(kAcq);
        if (state == QIV_STATE_CLOSING) {
            free_packets(obj->q_video_pkt);
            if (dec) qiv_dec_control(dec, QIV_CTRL_DECODE_END, 0);
            return nullptr;
        }
        if (!dec || (state != QIV_STATE_PLAYING && state != QIV_STATE_PAUSED && state != QIV_STATE_BUFFERING)) {
            rest(QIV_WAIT_FOREVER);
            continue;
        }
        if (!started) {
            qiv_dec_control(dec, QIV_CTRL_DECODE_START, 0);
            started = true;
        }
        if (!pool_has_free(obj)) {
            // No buffer free: wait for one rather than decode (a picture
            // decoded now would be lost).
            rest(QIV_WAIT_FOREVER);
            continue;
        }
        if (obj->hw_h264.load(kAcq)) {
            qiv_picture* pic = qiv_dec_decode_video(dec, nullptr, qiv_get_frame_buffer, obj);
            if (pic) {
                if (qiv_queue_push(obj->q_pictures, pic) != 0) qiv_picture_release(obj, pic);
            } else {
                rest(kHardwareLookUs);
            }
            continue;
        }
        auto* pkt = static_cast<AVPacket*>(qiv_queue_pop(obj->q_video_pkt));
        if (!pkt) {
            rest(QIV_WAIT_FOREVER);  // a queued packet wakes the thread
            continue;
        }
        if (obj->align_after_seek.load(kAcq) && obj->first_video_time.load(kAcq) == 0) {
            int64_t t = 0;
            qiv_dec_packet_time(dec, pkt, &t);
            obj->first_video_time.store(t, kRel);
            qiv_signal_raise(obj->wake_adec);  // the audio decoder aligns on it
        }
        qiv_picture* pic = qiv_dec_decode_video(dec, pkt, qiv_get_frame_buffer, obj);
        if (pic && qiv_queue_push(obj->q_pictures, pic) != 0) qiv_picture_release(obj, pic);
        qiv_dec_free_packet(pkt);
    }
}

// ------------------------------------------------------- video render thread --

namespace {

void present_frame(tagDecObj* obj, qiv_picture* pic) {
    obj->frame_presented = pic;
    qiv_video_frame rec{pic->data, pic->length};
    qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
    if (obj->rendering_on.load(kAcq) && qiv_video_rendering.load(kAcq)) {
        obj->second_present.store(1, kRel);
        qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
        second_present_done(obj);
    }
    const int64_t now = now_us();
    const int32_t count = qiv_present_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    const int64_t elapsed = now - qiv_present_start.load(kAcq);
    qiv_present_elapsed.store(elapsed, kRel);
    qiv_present_last_time.store(pic->time, kRel);
    const int64_t secs = elapsed / 1000000;
    if (secs > 0) obj->presented_fps.store(static_cast<int32_t>(count / secs), kRel);
    if (obj->first_frame_after_seek.load(kAcq)) {
        obj->first_frame_after_seek.store(0, kRel);
        set_fetch_size_128k(obj);
    }
    set_video_clock(obj, pic->time);
    obj->frame_presented = nullptr;
    qiv_picture_release(obj, pic);
}

void redraw(tagDecObj* obj) {
    qiv_video_frame rec{nullptr, 0};
    qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
    if (obj->rendering_on.load(kAcq) && qiv_video_rendering.load(kAcq)) {
        obj->second_present.store(1, kRel);
        qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
        second_present_done(obj);
    }
}

void return_all_pictures(tagDecObj* obj) {
    while (void* p = qiv_queue_pop(obj->q_pictures)) qiv_picture_release(obj, static_cast<qiv_picture*>(p));
    if (obj->frame_held) {
        qiv_picture_release(obj, obj->frame_held);
        obj->frame_held = nullptr;
    }
}

}  // namespace

namespace {

// Takes one order of the video render thread.
void render_order(tagDecObj* obj, int32_t c) {
    if (c == QIV_WORKER_EFFECT) {
        tagPlayEffect e;
        if (qiv_effect_take_picture(obj, &e)) qiv_call_render(obj, QIV_RDR_VIDEO_EFFECT, &e);
    } else if (is_worker_state(c)) {
        if (c == QIV_STATE_PLAYING && obj->vrdr_prev_command != QIV_STATE_PLAYING && !obj->no_video.load(kAcq))
            obj->clock_rebase.store(1, kRel);
        obj->vrdr_state.store(c, kRel);
    }
    if (c >= 0) obj->vrdr_prev_command = c;
}

// Shows the first picture after a play from stopped or a seek and anchors the
// clock on it.
void present_rebasing(tagDecObj* obj, qiv_picture* pic) {
    obj->frame_held = nullptr;
    obj->frame_presented = pic;
    qiv_video_frame rec{pic->data, pic->length};
    qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
    obj->frame_presented = nullptr;
    obj->clock_base.store(now_us() - pic->time, kRel);
    obj->clock_rebase.store(0, kRel);
    obj->seek_pending.store(0, kRel);
    set_video_clock(obj, pic->time);
    qiv_picture_release(obj, pic);
}

// Playing: paces the held picture against the clock. Answers how long to
// wait before the next turn (0: go on at once).
int64_t render_playing(tagDecObj* obj) {
    if (qiv_present_start.load(kAcq) == 0) qiv_present_start.store(now_us() - qiv_present_elapsed.load(kAcq), kRel);
    if (!obj->frame_held) obj->frame_held = static_cast<qiv_picture*>(qiv_queue_pop(obj->q_pictures));
    qiv_picture* pic = obj->frame_held;
    if (!pic) return QIV_WAIT_FOREVER;  // a queued picture wakes the thread
    if (obj->clock_rebase.load(kAcq) && !obj->no_video.load(kAcq)) {
        present_rebasing(obj, pic);
        return 0;
    }
    if (obj->align_after_seek.load(kAcq)) {
        obj->frame_held = nullptr;
        present_frame(obj, pic);
        return 0;
    }
    const int64_t media_now = now_us() - obj->clock_base.load(kAcq);
    const int64_t ahead = pic->time - media_now;
    if (ahead > kEarlyWindow) return std::min(ahead - kEarlyWindow, kEarlyLookUs);
    obj->frame_held = nullptr;
    if (-ahead > kLateWindow && !qiv_queue_is_empty(obj->q_pictures)) {
        qiv_picture_release(obj, pic);
        return 0;
    }
    present_frame(obj, pic);
    return 0;
}

// Paused or buffering: the first picture after a seek is shown; otherwise the
// last one is redrawn. Answers the wait before the next turn.
int64_t render_paused(tagDecObj* obj) {
    qiv_present_start.store(0, kRel);
    if (!obj->first_frame_after_seek.load(kAcq)) {
        redraw(obj);
        return kRedrawUs;
    }
    qiv_picture* pic = obj->frame_held;
    obj->frame_held = nullptr;
    if (!pic) pic = static_cast<qiv_picture*>(qiv_queue_pop(obj->q_pictures));
    if (!pic) {
        qiv_video_frame rec{nullptr, 0};
        qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
        return kRedrawUs;  // a queued picture wakes the thread sooner
    }
    obj->frame_presented = pic;
    qiv_video_frame rec{pic->data, pic->length};
    qiv_call_render(obj, QIV_RDR_VIDEO_FRAME, &rec);
    obj->frame_presented = nullptr;
    set_video_clock(obj, pic->time);
    obj->first_frame_after_seek.store(0, kRel);
    set_fetch_size_128k(obj);
    qiv_picture_release(obj, pic);
    return kRedrawUs;
}

}  // namespace

void* qiv_video_render_thread(void* arg) {
    auto* obj = static_cast<tagDecObj*>(arg);
    for (;;) {
        if (obj->render_ack_request.exchange(0, std::memory_order_acq_rel)) qiv_change_notify();
        render_order(obj, take_command(obj->q_vrdr_cmd));
        if (obj->vrdr_flush.load(kAcq)) {
            return_all_pictures(obj);
            flushed(obj, obj->vrdr_flush);
        }
        const int32_t state = obj->vrdr_state.load(kAcq);
        if (state == QIV_STATE_CLOSING) {
            qiv_present_start.store(0, kRel);
            return_all_pictures(obj);
            obj->frame_presented = nullptr;
            return nullptr;
        }
        int64_t wait = QIV_WAIT_FOREVER;
        if (!obj->decoder.load(kAcq)) {
            wait = QIV_WAIT_FOREVER;
        } else if (state == QIV_STATE_PLAYING) {
            wait = render_playing(obj);
        } else if (state == QIV_STATE_PAUSED || state == QIV_STATE_BUFFERING) {
            wait = render_paused(obj);
        } else {
            qiv_present_start.store(0, kRel);
            if (state == QIV_STATE_SEEKING && obj->frame_held) {
                qiv_picture_release(obj, obj->frame_held);
                obj->frame_held = nullptr;
            }
        }
        if (wait != 0) nap(obj->wake_vrdr, obj->q_vrdr_cmd, obj->vrdr_flush, wait);
    }
}

// ------------------------------------------------------- audio decode thread --

namespace {

// Queues a chunk, waiting while the chunk queue is full (the renderer's pops
// wake the thread); gives up (and frees the chunk) when an order is waiting.
void queue_chunk(tagDecObj* obj, qiv_sound_chunk* chunk) {
    while (qiv_queue_push(obj->q_chunks, chunk) != 0) {
        if (must_yield(obj->q_adec_cmd, obj->adec_flush)) {
            qiv_sound_chunk_free(chunk);
            return;
        }
        nap(obj->wake_adec, obj->q_adec_cmd, obj->adec_flush, QIV_WAIT_FOREVER);
    }
}

// Cuts a decoded result longer than 0.5 s into 40 ms chunks.
}  // namespace

void qiv_audio_queue_decoded(tagDecObj* obj, qiv_sound_chunk* chunk) {
    const int64_t bps = chunk->bytes_per_second;
    if (bps <= 0 || static_cast<int64_t>(chunk->length) * 2 <= bps) {
        queue_chunk(obj, chunk);
        return;
    }
    int32_t piece = static_cast<int32_t>(bps * 40000 / 1000000);
    piece &= ~1;  // whole 16-bit samples
    if (piece <= 0) {
        queue_chunk(obj, chunk);
        return;
    }
    for (int32_t offset = 0; offset < chunk->length;) {
        int32_t len = piece;
        if (chunk->length - offset < 2 * piece) len = chunk->length - offset;  // the last takes the rest
        auto* part = static_cast<qiv_sound_chunk*>(qiv_calloc(1, sizeof(qiv_sound_chunk)));
        uint8_t* data = part ? static_cast<uint8_t*>(qiv_malloc(static_cast<size_t>(len))) : nullptr;
        if (!part || !data) {
            qiv_free(part);
            break;
        }
        std::memcpy(data, chunk->data + offset, static_cast<size_t>(len));
        part->data = data;
        part->length = len;
        part->time = chunk->time + static_cast<int64_t>(offset) * 1000000 / bps;
        part->bytes_per_second = chunk->bytes_per_second;
        part->duration = static_cast<int64_t>(len) * 1000000 / bps;
        queue_chunk(obj, part);
        offset += len;
        if (obj->adec_flush.load(kAcq)) break;
    }
    qiv_sound_chunk_free(chunk);
}

namespace {

// What the alignment after a seek made of the held sound packet.
enum class Aligned { kDecode, kDropped, kWait };

// After a seek in media with video the sound starts where the pictures start:
// sound before the first picture is dropped, sound after it waits for the
// video clock, sound more than 4 s after it is dropped.
Aligned align_sound(tagDecObj* obj, void* dec, AVPacket*& held) {
    const int64_t first_video = obj->first_video_time.load(kAcq);
    if (first_video == 0) return Aligned::kWait;  // the video decoder's first packet wakes the thread
    int64_t t = 0;
    qiv_dec_packet_time(dec, held, &t);
    const auto drop = [&held] {
        qiv_dec_free_packet(held);
        held = nullptr;
        return Aligned::kDropped;
    };
    if (t > first_video + 4000000) return drop();
    if (obj->first_audio_time.load(kAcq) == 0) obj->first_audio_time.store(t, kRel);
    const int64_t first_audio = obj->first_audio_time.load(kAcq);
    if (first_audio > first_video && obj->video_clock.load(kAcq) < t) return Aligned::kWait;
    if (first_video > first_audio && t < first_video) return drop();
    obj->align_after_seek.store(0, kRel);
    return Aligned::kDecode;
}

}  // namespace

void* qiv_audio_decode_thread(void* arg) {
    auto* obj = static_cast<tagDecObj*>(arg);
    AVPacket* held = nullptr;
    auto rest = [obj](int64_t timeout_us) { nap(obj->wake_adec, obj->q_adec_cmd, obj->adec_flush, timeout_us); };
    for (;;) {
        const int32_t c = take_command(obj->q_adec_cmd);
        if (is_worker_state(c)) obj->adec_state.store(c, kRel);
        if (obj->adec_flush.load(kAcq)) {
            if (held) qiv_dec_free_packet(held);
            held = nullptr;
            free_packets(obj->q_audio_pkt);
            flushed(obj, obj->adec_flush);
        }
        const int32_t state = obj->adec_state.load(kAcq);
        void* dec = obj->decoder.load(kAcq);
        if (state == QIV_STATE_CLOSING) {
            if (held) qiv_dec_free_packet(held);
            free_packets(obj->q_audio_pkt);
            return nullptr;
        }
        // Not playing, or more than 9 chunks queued (the renderer's pops wake
        // the thread), or no packet (a queued one wakes it).
        if (!dec || state != QIV_STATE_PLAYING || qiv_queue_count(obj->q_chunks) > kChunksToDecodeMore) {
            rest(QIV_WAIT_FOREVER);
            continue;
        }
        if (!held) held = static_cast<AVPacket*>(qiv_queue_pop(obj->q_audio_pkt));
        if (!held) {
            rest(QIV_WAIT_FOREVER);
            continue;
        }
        if (obj->align_after_seek.load(kAcq) && !obj->no_video.load(kAcq)) {
            const Aligned aligned = align_sound(obj, dec, held);
            if (aligned == Aligned::kWait) rest(kAlignLookUs);  // the video clock moving wakes the thread
            if (aligned != Aligned::kDecode) continue;
        }
        AVPacket* pkt = held;
        held = nullptr;
        qiv_sound_chunk* chunk = qiv_dec_decode_audio(dec, pkt);
        qiv_dec_free_packet(pkt);
        if (chunk) qiv_audio_queue_decoded(obj, chunk);
    }
}

// ------------------------------------------------------- audio render thread --

namespace {

void audio_call(tagDecObj* obj, int32_t slot, qiv_audio_request* req) { qiv_call_render(obj, slot, req, req->volume); }

void audio_open(tagDecObj* obj, int32_t* failures) {
    int32_t ok = 1;
    qiv_call_render(obj, QIV_RDR_AUDIO_OPEN, &ok);
    obj->audio_open.store(1, kRel);
    if (!failures) return;
    if (ok == 0) {
        if (++*failures >= 20) qiv_playback_failed.store(1, kRel);
    } else {
        *failures = 0;
    }
}

thread_local int32_t t_reopen_failures = 0;

}  // namespace

void qiv_audio_reopen(tagDecObj* obj) {
    qiv_audio_request req{};
    audio_call(obj, QIV_RDR_AUDIO_CLOSE, &req);
    obj->audio_open.store(0, kRel);
    audio_open(obj, &t_reopen_failures);
}

namespace {

// Takes one order of the audio render thread.
void audio_order(tagDecObj* obj, int32_t c) {
    qiv_audio_request req{};
    if (c == QIV_WORKER_EFFECT) {
        float volume = 0.0f;
        if (qiv_effect_take_volume(obj, &volume)) {
            req.volume = volume;
            audio_call(obj, QIV_RDR_AUDIO_SET_VOLUME, &req);
        }
    } else if (c == QIV_WORKER_REOPEN_AUDIO) {
        qiv_audio_reopen(obj);
    } else if (is_worker_state(c)) {
        obj->ardr_state.store(c, kRel);
        if (c == QIV_STATE_PLAYING) {
            if (obj->no_video.load(kAcq)) obj->clock_rebase.store(1, kRel);
            if (!obj->audio_open.load(kAcq))
                audio_open(obj, nullptr);
            else
                audio_call(obj, QIV_RDR_AUDIO_RESUME, &req);
        } else if (c == QIV_STATE_CLOSING) {
            if (obj->audio_open.load(kAcq)) {
                audio_call(obj, QIV_RDR_AUDIO_CLOSE, &req);
                obj->audio_open.store(0, kRel);
            }
        } else if (c == QIV_STATE_PAUSED || c == QIV_STATE_BUFFERING || c == QIV_STATE_SEEKING) {
            audio_call(obj, QIV_RDR_AUDIO_PAUSE, &req);
        }
    }
}

void drop_sound(tagDecObj* obj) {
    free_chunks(obj->q_chunks);
    if (obj->chunk_held) qiv_sound_chunk_free(obj->chunk_held);
    obj->chunk_held = nullptr;
}

// Writes the held chunk to the output and forgets it; a failed write reopens
// the output.
void write_chunk(tagDecObj* obj, qiv_sound_chunk* chunk) {
    qiv_audio_request w{};
    w.data = chunk->data;
    w.length = chunk->length;
    w.time = chunk->time;
    audio_call(obj, QIV_RDR_AUDIO_WRITE, &w);
    obj->chunk_held = nullptr;
    qiv_sound_chunk_free(chunk);
    if (w.write_result != 0) qiv_audio_reopen(obj);
}

// Playing: reads the output's clock and queue and feeds it. Answers how long
// to wait before the next turn (0: go on at once).
int64_t render_sound(tagDecObj* obj) {
    qiv_audio_request req{};
    req.time = -1;
    audio_call(obj, QIV_RDR_AUDIO_GET_CLOCK, &req);
    if (req.time != -1) obj->audio_clock.store(req.time, kRel);
    req = qiv_audio_request{};
    audio_call(obj, QIV_RDR_AUDIO_GET_QUEUED, &req);
    const int32_t queued = req.queued;
    obj->audio_queued.store(queued, kRel);
    if (!obj->chunk_held) obj->chunk_held = static_cast<qiv_sound_chunk*>(qiv_queue_pop(obj->q_chunks));
    qiv_sound_chunk* chunk = obj->chunk_held;
    if (!chunk) return kAudioLookUs;  // a queued chunk wakes the thread sooner
    if (obj->no_video.load(kAcq) && obj->clock_rebase.load(kAcq)) {
        // Without video the first chunk after a re-base anchors the clock.
        qiv_audio_request flush{};
        audio_call(obj, QIV_RDR_AUDIO_FLUSH, &flush);
        const int64_t time = chunk->time;
        write_chunk(obj, chunk);
        obj->audio_clock.store(time, kRel);
        obj->clock_base.store(now_us() - time, kRel);
        obj->clock_rebase.store(0, kRel);
        obj->seek_pending.store(0, kRel);
        return 0;
    }
    const int64_t audio_clock = obj->audio_clock.load(kAcq);
    obj->clock_base.store(now_us() - audio_clock, kRel);  // sound is the master clock
    if (queued < 11 || (queued < 91 && chunk->time <= audio_clock + 1000000)) {
        write_chunk(obj, chunk);
        return 0;
    }
    qiv_audio_request full{};
    audio_call(obj, QIV_RDR_AUDIO_IS_FULL, &full);
    if (full.full) return kAudioLookUs;  // the output drains at its own pace
    qiv_audio_reopen(obj);               // not full, yet it takes nothing: stalled
    return 0;
}

}  // namespace

void* qiv_audio_render_thread(void* arg) {
    auto* obj = static_cast<tagDecObj*>(arg);
    t_reopen_failures = 0;
    for (;;) {
        audio_order(obj, take_command(obj->q_ardr_cmd));
        if (obj->ardr_flush.load(kAcq)) {
            drop_sound(obj);
            qiv_audio_request flush{};
            audio_call(obj, QIV_RDR_AUDIO_FLUSH, &flush);
            obj->audio_queued.store(0, kRel);
            flushed(obj, obj->ardr_flush);
        }
        const int32_t state = obj->ardr_state.load(kAcq);
        if (state == QIV_STATE_CLOSING) {
            drop_sound(obj);
            drain_orders(obj->q_ardr_cmd);
            return nullptr;
        }
        const int64_t wait =
            obj->decoder.load(kAcq) && state == QIV_STATE_PLAYING ? render_sound(obj) : QIV_WAIT_FOREVER;
        if (wait != 0) nap(obj->wake_ardr, obj->q_ardr_cmd, obj->ardr_flush, wait);
    }
}
