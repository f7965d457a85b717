// What the decoder benchmarks share: the wall clock, the output buffer the
// decoders write pictures into, a run's frames per second and the H.264 test
// clip made with ffmpeg.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qiv_decoder/qiv_dec.h"

namespace bench {

inline double wall_seconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The frame-buffer provider: one buffer, grown to the largest picture asked for.
inline qiv_picture* provider(tagDecObj*, int32_t w, int32_t h, const int32_t*) {
    static std::vector<uint8_t> buffer;
    static qiv_picture picture;
    const size_t size = static_cast<size_t>(w) * h * 4;
    if (buffer.size() < size) buffer.resize(size);
    picture = qiv_picture{};
    picture.data = buffer.data();
    picture.capacity = static_cast<int32_t>(buffer.size());
    return &picture;
}

struct Run {
    long frames = 0;
    double wall = 0;
    double fps() const { return wall > 0 ? static_cast<double>(frames) / wall : 0.0; }
};

// An H.264 clip (x264 veryfast, 25 fps, a key frame every 2 s) of the size
// given as WxH and that many seconds; whether ffmpeg made it.
inline bool make_clip(const std::string& path, const char* size, int seconds) {
    const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + size +
                             ":rate=25 -t " + std::to_string(seconds) +
                             " -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p " + path + " >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
}

}  // namespace bench
