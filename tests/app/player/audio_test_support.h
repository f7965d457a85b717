// OpenAL Soft's loopback device for the audio output's tests: the output
// opens it through audio_device_set_opener, and the test renders the mixed
// samples itself (stereo, 16-bit, at loopback_rate).
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "player/audio_service.h"

namespace audio_test {

// The loopback device's output rate; set before the device is opened.
inline std::atomic<ALCint> loopback_rate{44100};

inline LPALCLOOPBACKOPENDEVICESOFT loopback_open_fn() {
    return reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
}

inline LPALCRENDERSAMPLESSOFT render_samples_fn() {
    return reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
}

inline ALCdevice* open_loopback(const ALCint** attributes) {
    static ALCint attrs[] = {
        ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT, ALC_FREQUENCY, 44100, 0};
    attrs[5] = loopback_rate.load();
    *attributes = attrs;
    auto open = loopback_open_fn();
    return open != nullptr ? open(nullptr) : nullptr;
}

// A device whose context cannot be made: no output.
inline ALCdevice* open_nothing(const ALCint** attributes) {
    *attributes = nullptr;
    return nullptr;
}

// Renders `frames` stereo frames of the open loopback device (nothing when
// none is open); appended to `out` when given. Any thread.
inline void render(int32_t frames, std::vector<int16_t>* out = nullptr) {
    if (frames <= 0) {
        return;
    }
    std::vector<int16_t> buffer(static_cast<size_t>(frames) * 2);
    bool rendered = false;
    audio_device_locked([&](ALCdevice* device) {
        if (device != nullptr) {
            render_samples_fn()(device, buffer.data(), frames);
            rendered = true;
        }
    });
    if (rendered && out != nullptr) {
        out->insert(out->end(), buffer.begin(), buffer.end());
    }
}

// Renders the loopback device at about real-time speed on its own thread
// while it runs, keeping what it rendered while recording is on.
class LoopbackPump {
  public:
    LoopbackPump() : thread_([this] { run(); }) {}
    ~LoopbackPump() {
        stop_.store(true);
        thread_.join();
    }
    void record(bool on) { recording_.store(on); }
    std::vector<int16_t> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(samples_);
    }

  private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            const int32_t frames = loopback_rate.load() / 100;  // 10 ms
            std::vector<int16_t> out;
            render(frames, &out);
            if (recording_.load() && !out.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                samples_.insert(samples_.end(), out.begin(), out.end());
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(200)) {
                next = std::chrono::steady_clock::now();  // fell behind: no burst to catch up
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<bool> recording_{false};
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::thread thread_;
};

}  // namespace audio_test
