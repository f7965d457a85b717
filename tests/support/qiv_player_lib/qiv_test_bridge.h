// What the player library's tests use in place of the application's player
// bridge: a sound device that plays the PCM chunks the player writes at
// real-time speed (its clock is the media time of the sample being heard; the
// caller holds its own lock around every call), the registration of a
// bridge's audio slots, and making and closing instances.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <deque>
#include <utility>
#include <vector>

#include "qiv_api.h"
#include "qiv_player/qiv_core.h"

namespace qiv_test {

inline int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SoundOutput {
  public:
    // 44.1 kHz stereo 16-bit until set_rate is called (at the open request).
    int64_t bytes_per_second = 44100 * 2 * 2;
    int32_t opens = 0;
    int32_t flushes = 0;
    int64_t bytes_written = 0;
    std::vector<std::pair<int32_t, int64_t>> writes;  // flush count at the write, chunk time
    bool playing = false;

    // Answers an audio render request; false for any other slot.
    bool handle(int32_t slot, void* record) {
        auto* req = static_cast<qiv_audio_request*>(record);
        switch (slot) {
            case QIV_RDR_AUDIO_OPEN:
                chunks_.clear();
                heard_us_ = 0;
                playing = true;
                last_tick_ = steady_now_us();
                ++opens;
                return true;
            case QIV_RDR_AUDIO_CLOSE:
                advance();
                chunks_.clear();
                heard_us_ = 0;
                playing = false;
                return true;
            case QIV_RDR_AUDIO_WRITE:
                advance();
                chunks_.push_back({req->time, req->length});
                bytes_written += req->length;
                writes.emplace_back(flushes, req->time);
                req->write_result = 0;
                return true;
            case QIV_RDR_AUDIO_FLUSH:
                advance();
                chunks_.clear();
                heard_us_ = 0;
                ++flushes;
                return true;
            case QIV_RDR_AUDIO_RESUME:
                advance();
                playing = true;
                return true;
            case QIV_RDR_AUDIO_PAUSE:
                advance();
                playing = false;
                return true;
            case QIV_RDR_AUDIO_GET_CLOCK:
                req->time = clock();
                return true;
            case QIV_RDR_AUDIO_GET_QUEUED:
                advance();
                req->queued = static_cast<int32_t>(chunks_.size());
                return true;
            case QIV_RDR_AUDIO_IS_FULL:
                // The player asks when it holds a chunk more than 1 s ahead while
                // 11 or more buffers wait: this device takes no more then.
                advance();
                req->full = chunks_.size() >= 11 ? 1 : 0;
                return true;
            default:
                return false;
        }
    }

    // The media time being heard, -1 before anything was played.
    int64_t clock() {
        advance();
        if (!chunks_.empty()) return chunks_.front().time + heard_us_;
        return last_clock_;
    }

  private:
    struct Chunk {
        int64_t time;
        int32_t length;
    };

    int64_t duration_us(const Chunk& c) const {
        return bytes_per_second > 0 ? int64_t(c.length) * 1000000 / bytes_per_second : 0;
    }

    // Plays what the time since the last call allows, in microseconds, so that
    // frequent calls lose nothing to rounding.
    void advance() {
        const int64_t now = steady_now_us();
        if (playing && last_tick_ > 0) {
            int64_t elapsed = now - last_tick_;
            while (elapsed > 0 && !chunks_.empty()) {
                const int64_t left = duration_us(chunks_.front()) - heard_us_;
                if (elapsed < left) {
                    heard_us_ += elapsed;
                    elapsed = 0;
                } else {
                    elapsed -= left;
                    last_clock_ = chunks_.front().time + duration_us(chunks_.front());
                    chunks_.pop_front();
                    heard_us_ = 0;
                }
            }
        }
        last_tick_ = now;
    }

    std::deque<Chunk> chunks_;
    int64_t heard_us_ = 0;  // of the front chunk
    int64_t last_tick_ = 0;
    int64_t last_clock_ = -1;
};

// Registers Owner::rdr<slot> with `owner` as user data for every audio slot;
// 0 when all were taken.
template <typename Owner, int32_t... Slots>
int32_t register_render_slots(int32_t handle, Owner* owner) {
    int32_t rc = 0;
    ((rc |= qiv_set_render_callback(handle, Slots, &Owner::template rdr<Slots>, owner)), ...);
    return rc;
}
template <typename Owner>
int32_t register_audio_slots(int32_t handle, Owner* owner) {
    return register_render_slots<Owner, QIV_RDR_AUDIO_OPEN, QIV_RDR_AUDIO_CLOSE, QIV_RDR_AUDIO_WRITE,
                                 QIV_RDR_AUDIO_FLUSH, QIV_RDR_AUDIO_RESUME, QIV_RDR_AUDIO_PAUSE,
                                 QIV_RDR_AUDIO_GET_CLOCK, QIV_RDR_AUDIO_GET_QUEUED, QIV_RDR_AUDIO_IS_FULL>(handle,
                                                                                                           owner);
}

// Closes a live instance and waits (at most 20 s) until its slot is free, so
// that a bridge never goes away under a live instance.
inline void close_and_wait(int32_t handle) {
    if (handle == 0 || qiv_find_instance(handle) == nullptr) return;
    qiv_close(handle);
    for (int i = 0; i < 2000 && qiv_find_instance(handle) != nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A new instance, retried while an earlier one is still being torn down (at
// most 5 s); 0 when none could be made.
inline int32_t create_instance() {
    int32_t h = 0;
    for (int i = 0; i < 500; ++i) {
        if (qiv_create_instance(&h) == QIV_OK) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Closes every live instance and waits (at most 10 s) until all slots are free.
inline void close_all_instances() {
    for (auto& slot : qiv_instances) {
        const int32_t id = slot.id.load();
        if (id != 0) qiv_close(id);
    }
    for (int i = 0; i < 1000; ++i) {
        bool any = false;
        for (auto& slot : qiv_instances) any = any || slot.id.load() != 0;
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qiv_test
