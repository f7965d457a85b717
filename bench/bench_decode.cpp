// Decode speed of the player's software video path (demultiplexing, decoding
// and the picture copy into the output buffer) beside the ffmpeg program
// decoding the same file (`ffmpeg -benchmark -i FILE -f null -`), both with
// their default threads and both with one thread (`-threads 1`).
//
// Like with like: the same file, paired runs in alternating order, frames
// per second of wall time from the first packet read to the last picture out
// (ffmpeg's own "rtime" covers the same span), the median with min and max,
// and the ratio of the medians. Aim: 0.9 of ffmpeg in each mode.
#include <cstdio>
#include <cstdlib>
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

#include "bench/bench_stats.h"
#include "bench/decode_bench_util.h"

namespace {

using bench::provider;
using bench::Run;
using bench::stats;
using bench::Stats;
using bench::wall_seconds;

// The video decoder again, with one thread.
bool reopen_with_one_thread(qiv_sw_dec_ctx* d) {
    AVCodecContext* c = avcodec_alloc_context3(d->video_codec);
    if (c == nullptr || avcodec_parameters_to_context(c, d->video_stream->codecpar) < 0) return false;
    c->pkt_timebase = d->video_stream->time_base;
    c->thread_count = 1;
    if (avcodec_open2(c, d->video_codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return false;
    }
    avcodec_free_context(&d->video_codec_ctx);
    d->video_codec_ctx = c;
    return true;
}

// Reads and decodes the whole file through the backend as the player does
// (the device's tuning; `one_thread` limits the decoder to one thread).
Run run_ours(const std::string& path, bool one_thread) {
    Run r;
    auto obj = std::make_unique<tagDecObj>();
    obj->audio_clock.store(INT64_MIN / 4);  // no picture counts as late
    obj->drop_allowance.store(1);
    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, path.c_str(), obj.get()));
    if (d == nullptr || qiv_sw_open_input(d, 0, 0) != 1 || d->video_codec_ctx == nullptr ||
        (one_thread && !reopen_with_one_thread(d))) {
        std::printf("  cannot open %s\n", path.c_str());
        if (d) qiv_sw_destroy(d);
        return r;
    }
    qiv_queue* v = qiv_queue_create(200);
    qiv_queue* a = qiv_queue_create(2000);
    qiv_queue* s = qiv_queue_create(400);
    const double w0 = wall_seconds();
    for (int ends = 0; ends < 2;) {
        // The second end of input lets the queued end packets out.
        if (qiv_sw_read_packet(d, v, a, s) != 0) ++ends;
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(v))) {
            if (qiv_sw_decode_video(d, p, provider, obj.get()) != nullptr) ++r.frames;
            qiv_sw_free_packet(p);
        }
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(a))) qiv_sw_free_packet(p);
    }
    r.wall = wall_seconds() - w0;
    for (qiv_queue* q : {v, a, s}) {
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(q))) qiv_sw_free_packet(p);
        qiv_queue_destroy(q);
    }
    qiv_sw_destroy(d);
    return r;
}

Run run_ffmpeg(const std::string& path, bool one_thread) {
    Run r;
    const std::string cmd = std::string("ffmpeg -nostdin -hide_banner ") + (one_thread ? "-threads 1 " : "") +
                            "-benchmark -i " + path + " -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    size_t at = out.rfind("frame=");
    if (at != std::string::npos) r.frames = std::strtol(out.c_str() + at + 6, nullptr, 10);
    at = out.find("rtime=");
    if (at != std::string::npos) r.wall = std::strtod(out.c_str() + at + 6, nullptr);
    return r;
}

}  // namespace

int main() {
    qiv_dec_log_setup();  // FFmpeg quiet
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
    constexpr int kPairs = 5;
    std::printf(
        "bench_decode: H.264 (x264 veryfast, 10 s at 25 fps) software decode, frames per second of wall time\n");
    std::printf("  %d processors configured; tuning threads %s; %d paired runs, alternating order\n", qiv_cpu_count(),
                qiv_dec_threads() == 0 ? "FFmpeg's choice" : "1", kPairs);
    for (const Clip& c : clips) {
        const std::string path = dir + "/" + c.name + ".mp4";
        if (!bench::make_clip(path, c.size, 10)) {
            std::printf("  %s: ffmpeg could not make the clip\n", c.name);
            continue;
        }
        for (bool one_thread : {false, true}) {
            run_ours(path, one_thread);  // warm-up of both
            run_ffmpeg(path, one_thread);
            std::vector<double> ff, ours, ratios;
            long ff_frames = 0, our_frames = 0;
            for (int i = 0; i < kPairs; ++i) {
                Run f, o;
                if (i % 2 == 0) {
                    f = run_ffmpeg(path, one_thread);
                    o = run_ours(path, one_thread);
                } else {
                    o = run_ours(path, one_thread);
                    f = run_ffmpeg(path, one_thread);
                }
                ff.push_back(f.fps());
                ours.push_back(o.fps());
                if (f.fps() > 0) ratios.push_back(o.fps() / f.fps());
                ff_frames = f.frames;
                our_frames = o.frames;
            }
            const Stats fs = stats(ff), os = stats(ours), rs = stats(ratios);
            const char* mode = one_thread ? "-threads 1" : "default threads";
            std::printf("  %-5s %-15s ffmpeg : median %7.1f fps  min %7.1f  max %7.1f  (%ld frames)\n", c.name, mode,
                        fs.median, fs.min, fs.max, ff_frames);
            std::printf("  %-5s %-15s ours   : median %7.1f fps  min %7.1f  max %7.1f  (%ld frames)\n", c.name, mode,
                        os.median, os.min, os.max, our_frames);
            std::printf("  %-5s %-15s ratio  : %.2f of ffmpeg (pairs: median %.2f, min %.2f, max %.2f; aim 0.9)\n",
                        c.name, mode, fs.median > 0 ? os.median / fs.median : 0.0, rs.median, rs.min, rs.max);
        }
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
