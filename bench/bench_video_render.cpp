// Drawing 1080p pictures with the video renderer on Mesa (llvmpipe without a
// GPU): for each output format of the player library (3 planar YUV, 7
// two-plane YUV, 8 RGBA), frames drawn per second divided by a 30 frames a
// second video's rate (at least 1 to keep up), and the CPU bytes copied per
// frame divided by the frame's bytes (at most 1: the texture upload from the
// library's buffer is the only copy). Drawables: the player's 480x320 points
// at scale 2 (960x640 pixels) and a full 1920x1080; the presents read nothing
// back unless stated (the read-back serves tests and the desktop window).
// Each figure is the median of five runs of 60 frames, with min and max.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "player/ES2Renderer.h"
#include "player/FZModularPlayer.h"
#include "player/video_render.h"
#include "qiv_player/qiv_core.h"
#include "ui/EAGLContext.h"

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ffmpeg's testsrc2 at 1920x1080 in the format; a plain gradient when ffmpeg
// is missing.
std::vector<uint8_t> frame1080(int32_t format) {
    const char* pix = format == VIDEO_PIX_FMT_YUV420P ? "yuv420p" : format == VIDEO_PIX_FMT_NV12 ? "nv12" : "rgba";
    const size_t bytes = format == VIDEO_PIX_FMT_RGBA ? 1920u * 1080 * 4 : 1920u * 1080 * 3 / 2;
    std::vector<uint8_t> data(bytes);
    const std::string cmd = std::string(
                                "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=1 "
                                "-frames:v 1 -f rawvideo -pix_fmt ") +
                            pix + " -";
    FILE* p = popen(cmd.c_str(), "r");
    size_t got = p ? std::fread(data.data(), 1, bytes, p) : 0;
    if (p) pclose(p);
    if (got != bytes) {
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7);
    }
    return data;
}

struct Figures {
    double median, min, max, copyRatio;
};

Figures run(int32_t format, const std::vector<uint8_t>& frame, int drawW, int drawH, bool readBack) {
    qiv_output_pix_fmt.store(format);
    CAEAGLLayer layer;
    layer.setBounds(CGRect{{0, 0}, {static_cast<CGFloat>(drawW), static_cast<CGFloat>(drawH)}});
    layer.setContentsScale(1);
    layer.setReadsBack(readBack);
    auto r = ES2Renderer::init();
    if (!r) {
        std::fprintf(stderr, "bench_video_render: no EGL context\n");
        std::exit(1);
    }
    r->resizeFromLayer(&layer);
    const PW_RECT dst{0, 0, drawW, drawH}, src{0, 0, 1920, 1080};
    r->set_video_rect(&dst, &src);
    const int32_t lu = format == VIDEO_PIX_FMT_NV12 ? 1920 : 960;
    const int32_t lv = format == VIDEO_PIX_FMT_NV12 ? 0 : 960;
    const auto len = static_cast<int32_t>(frame.size());
    for (int i = 0; i < 5; ++i) r->render_video(frame.data(), len, 1080, 1920, lu, lv);  // warm-up
    std::vector<double> rates;
    for (int k = 0; k < 5; ++k) {
        const double t0 = now();
        for (int i = 0; i < 60; ++i) r->render_video(frame.data(), len, 1080, 1920, lu, lv);
        rates.push_back(60.0 / (now() - t0));
    }
    std::sort(rates.begin(), rates.end());
    const auto g = r->geometry();
    return Figures{rates[2], rates.front(), rates.back(),
                   static_cast<double>(g.bytes_uploaded_last) / static_cast<double>(frame.size())};
}

}  // namespace

int main() {
    FZModularPlayer::installLibrary();
    std::printf("bench_video_render: 1080p pictures, llvmpipe; ratio = frames per second / 30\n");
    std::printf("%-7s %-10s %-9s %9s %9s %9s %7s %11s\n", "format", "drawable", "readback", "fps", "min", "max",
                "ratio", "copy/frame");
    struct Drawable {
        int w, h;
        bool readBack;
    } drawables[] = {{960, 640, false}, {960, 640, true}, {1920, 1080, false}};
    for (int32_t format : {VIDEO_PIX_FMT_YUV420P, VIDEO_PIX_FMT_NV12, VIDEO_PIX_FMT_RGBA}) {
        const auto frame = frame1080(format);
        for (const Drawable& d : drawables) {
            const Figures f = run(format, frame, d.w, d.h, d.readBack);
            std::printf("%-7d %4dx%-5d %-9s %9.1f %9.1f %9.1f %7.2f %11.2f\n", format, d.w, d.h,
                        d.readBack ? "yes" : "no", f.median, f.min, f.max, f.median / 30.0, f.copyRatio);
        }
    }
    return 0;
}
