// Decode speed of the player's software video path (demux, decode, picture
// copy into the output buffer) beside the ffmpeg program decoding the same
// file with one thread (`ffmpeg -threads 1 -benchmark -i FILE -f null -`).
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "qiv_decoder/qiv_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_platform.h"

namespace {

double user_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

double wall_seconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

std::vector<uint8_t> g_buffer;
qiv_picture g_picture;
qiv_picture* provider(tagDecObj*, int32_t w, int32_t h, const int32_t*) {
    const size_t size = static_cast<size_t>(w) * h * 4;
    if (g_buffer.size() < size) g_buffer.resize(size);
    g_picture = qiv_picture{};
    g_picture.data = g_buffer.data();
    g_picture.capacity = static_cast<int32_t>(g_buffer.size());
    return &g_picture;
}

struct Result {
    long frames = 0;
    double user = 0;
    double wall = 0;
};

// Reads and decodes the whole file through the backend; `tuned` keeps the
// decoder tuning of the device, else the codec decodes everything.
Result run_ours(const std::string& path, bool tuned) {
    Result r;
    auto obj = std::make_unique<tagDecObj>();
    obj->audio_clock.store(INT64_MIN / 4);  // no picture counts as late
    obj->drop_allowance.store(1);
    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, path.c_str(), obj.get()));
    if (d == nullptr || qiv_sw_open_input(d, 0, 0) != 1 || d->video_codec_ctx == nullptr) {
        std::printf("  cannot open %s\n", path.c_str());
        if (d) qiv_sw_destroy(d);
        return r;
    }
    if (!tuned) {
        d->video_codec_ctx->skip_loop_filter = AVDISCARD_DEFAULT;
        d->video_codec_ctx->skip_idct = AVDISCARD_DEFAULT;
        d->video_codec_ctx->skip_frame = AVDISCARD_DEFAULT;
    }
    qiv_queue* v = qiv_queue_create(200);
    qiv_queue* a = qiv_queue_create(2000);
    qiv_queue* s = qiv_queue_create(400);
    const double u0 = user_seconds();
    const double w0 = wall_seconds();
    for (;;) {
        const int32_t rc = qiv_sw_read_packet(d, v, a, s);
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(v))) {
            if (qiv_sw_decode_video(d, p, provider, obj.get()) != nullptr) ++r.frames;
            qiv_sw_free_packet(p);
        }
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(a))) qiv_sw_free_packet(p);
        if (rc != 0) break;
    }
    r.user = user_seconds() - u0;
    r.wall = wall_seconds() - w0;
    for (qiv_queue* q : {v, a, s}) {
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(q))) qiv_sw_free_packet(p);
        qiv_queue_destroy(q);
    }
    qiv_sw_destroy(d);
    return r;
}

Result run_ffmpeg(const std::string& path) {
    Result r;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -threads 1 -benchmark -i " + path + " -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    size_t at = out.rfind("frame=");
    if (at != std::string::npos) r.frames = std::strtol(out.c_str() + at + 6, nullptr, 10);
    at = out.find("utime=");
    if (at != std::string::npos) r.user = std::strtod(out.c_str() + at + 6, nullptr);
    at = out.find("rtime=");
    if (at != std::string::npos) r.wall = std::strtod(out.c_str() + at + 6, nullptr);
    return r;
}

double fps(const Result& r, bool wall) {
    const double t = wall ? r.wall : r.user;
    return t > 0 ? static_cast<double>(r.frames) / t : 0.0;
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_QUIET);
    char tmpl[] = "/tmp/bench_decode_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::printf("bench_decode: no temporary folder\n");
        return 0;
    }
    const std::string dir = tmpl;
    struct Clip {
        const char* name;
        const char* size;
    };
    const Clip clips[] = {{"720p", "1280x720"}, {"1080p", "1920x1080"}};
    std::printf(
        "bench_decode: H.264 software decode, frames per second (user CPU time, best of 3; wall in brackets)\n");
    for (const Clip& c : clips) {
        const std::string path = dir + "/" + c.name + ".mp4";
        const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + c.size +
                                 ":rate=25 -t 8 -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p " + path +
                                 " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            std::printf("  %s: ffmpeg could not make the clip\n", c.name);
            continue;
        }
        // One warm-up pass of each, then the best of three alternating runs.
        run_ours(path, false);
        run_ffmpeg(path);
        Result ff, ours, tuned;
        for (int i = 0; i < 3; ++i) {
            const Result f = run_ffmpeg(path);
            if (i == 0 || fps(f, false) > fps(ff, false)) ff = f;
            const Result o = run_ours(path, false);
            if (i == 0 || fps(o, false) > fps(ours, false)) ours = o;
        }
        tuned = run_ours(path, true);
        std::printf("  %-5s ffmpeg -threads 1 : %6ld frames  %8.1f fps  [%8.1f]\n", c.name, ff.frames, fps(ff, false),
                    fps(ff, true));
        std::printf("  %-5s ours (untuned)    : %6ld frames  %8.1f fps  [%8.1f]  ratio %.2f\n", c.name, ours.frames,
                    fps(ours, false), fps(ours, true), fps(ff, false) > 0 ? fps(ours, false) / fps(ff, false) : 0.0);
        std::printf("  %-5s ours (tuned)      : %6ld frames  %8.1f fps  [%8.1f]  (skip levels of the tuning table)\n",
                    c.name, tuned.frames, fps(tuned, false), fps(tuned, true));
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
