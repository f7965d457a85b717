// Frames for the video tests: ffmpeg's testsrc2 pattern as raw yuv420p, nv12
// and rgba, and ffmpeg's own RGB conversion of the same picture (BT.601,
// video range in, full range out), made once per process in a temporary
// folder. The player library's output format is set the way an open sets it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qiv_player/qiv_core.h"

namespace video_test {

inline void setOutputFormat(int32_t format) { qiv_output_pix_fmt.store(format, std::memory_order_release); }

struct Frames {
    int width = 0, height = 0;
    std::vector<uint8_t> yuv420p, nv12, rgba, rgbOracle;
};

inline std::vector<uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The frame of testsrc2 at the size; empty vectors when ffmpeg fails.
inline Frames makeFrames(int width, int height) {
    namespace fs = std::filesystem;
    Frames f;
    f.width = width;
    f.height = height;
    const fs::path dir = fs::temp_directory_path() / ("nimbera_video_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(width) + "x" + std::to_string(height));
    fs::create_directories(dir);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::string raw = "-f rawvideo -pix_fmt yuv420p -s " + size + " -i " + (dir / "f.yuv").string();
    const std::string cmds[] = {
        ff + "-f lavfi -i testsrc2=size=" + size + ":rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo " +
            (dir / "f.yuv").string(),
        ff + raw + " -pix_fmt nv12 -f rawvideo " + (dir / "f.nv12").string(),
        // Chroma interpolated as the GL sampler does.
        ff + raw + " -sws_flags bilinear+full_chroma_int+accurate_rnd -pix_fmt rgb24 -f rawvideo " +
            (dir / "f.rgb").string(),
        ff + raw + " -sws_flags bilinear+full_chroma_int+accurate_rnd -pix_fmt rgba -f rawvideo " +
            (dir / "f.rgba").string(),
    };
    for (const auto& c : cmds) {
        if (std::system(c.c_str()) != 0) {
            ADD_FAILURE() << "ffmpeg failed: " << c;
            return f;
        }
    }
    f.yuv420p = readAll(dir / "f.yuv");
    f.nv12 = readAll(dir / "f.nv12");
    f.rgbOracle = readAll(dir / "f.rgb");
    f.rgba = readAll(dir / "f.rgba");
    fs::remove_all(dir);
    return f;
}

inline const Frames& frames640x360() {
    static const Frames f = makeFrames(640, 360);
    return f;
}

// A copy of the bytes in a heap block of exactly that size, so that
// AddressSanitizer reports any read past it.
struct ExactBuffer {
    explicit ExactBuffer(const uint8_t* data, size_t n)
        : size(n), bytes(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {
        if (n) std::memcpy(bytes, data, n);
    }
    ~ExactBuffer() { std::free(bytes); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    size_t size;
    uint8_t* bytes;
};

}  // namespace video_test
