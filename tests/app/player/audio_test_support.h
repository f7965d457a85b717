// OpenAL Soft's loopback device for the audio output's tests: the output
// opens it through audio_device_set_opener, and the test renders the mixed
// samples itself (stereo, 16-bit, at kLoopbackRate).
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cstdint>
#include <vector>

#include "player/audio_service.h"

namespace audio_test {

constexpr ALCint kLoopbackRate = 44100;

inline LPALCLOOPBACKOPENDEVICESOFT loopback_open_fn() {
    return reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
}

inline LPALCRENDERSAMPLESSOFT render_samples_fn() {
    return reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
}

inline ALCdevice* open_loopback(const ALCint** attributes) {
    static const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                                   ALC_STEREO_SOFT,
                                   ALC_FORMAT_TYPE_SOFT,
                                   ALC_SHORT_SOFT,
                                   ALC_FREQUENCY,
                                   kLoopbackRate,
                                   0};
    *attributes = attrs;
    auto open = loopback_open_fn();
    return open != nullptr ? open(nullptr) : nullptr;
}

// A device whose context cannot be made: no output.
inline ALCdevice* open_nothing(const ALCint** attributes) {
    *attributes = nullptr;
    return nullptr;
}

// Renders `frames` stereo frames of the open loopback device; appended to
// `out` when given.
inline void render(int32_t frames, std::vector<int16_t>* out = nullptr) {
    std::vector<int16_t> buffer(static_cast<size_t>(frames) * 2);
    ALCdevice* device = audio_device_current();
    if (device == nullptr || frames <= 0) {
        return;
    }
    render_samples_fn()(device, buffer.data(), frames);
    if (out != nullptr) {
        out->insert(out->end(), buffer.begin(), buffer.end());
    }
}

}  // namespace audio_test
