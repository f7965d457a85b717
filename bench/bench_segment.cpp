// Decode speed of the H.264 segment path (the segment thread demultiplexes
// and writes MP4 segments, the platform's segment reader decodes them into
// bi-planar pictures, the backend copies each into the output buffer) beside
// the software path (the software decoder's packets and pictures) on the same
// file, both in bi-planar 4:2:0 output and with their default threads.
//
// Like with like: the same file, paired runs in alternating order, frames per
// second of wall time from the open to the last picture out, the median with
// min and max, and the ratio of the medians.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "qiv_decoder/ios_h264_dec.h"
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

struct Owner {
    std::unique_ptr<tagDecObj> obj{new tagDecObj{}};
    Owner() {
        obj->q_video_pkt = qiv_queue_create(200);
        obj->q_audio_pkt = qiv_queue_create(2000);
        obj->q_sub_pkt = qiv_queue_create(400);
        obj->q_chunks = qiv_queue_create(50);
        obj->audio_clock.store(INT64_MIN / 4);  // no picture counts as late
        obj->drop_allowance.store(1);
    }
    ~Owner() {
        for (qiv_queue* q : {obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt}) {
            while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(q))) qiv_sw_free_packet(p);
            qiv_queue_destroy(q);
        }
        qiv_queue_destroy(obj->q_chunks);
    }
};

Run run_software(const std::string& path) {
    Run r;
    Owner owner;
    const double w0 = wall_seconds();
    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, path.c_str(), owner.obj.get()));
    if (d == nullptr || qiv_sw_open_input(d, 0, 0) != 1) {
        if (d) qiv_sw_destroy(d);
        return r;
    }
    qiv_sw_set_output_format(d, QIV_HW_NATIVE_TYPE);
    tagDecObj* obj = owner.obj.get();
    for (int ends = 0; ends < 2;) {
        if (qiv_sw_read_packet(d, obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt) != 0) ++ends;
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(obj->q_video_pkt))) {
            if (qiv_sw_decode_video(d, p, provider, obj) != nullptr) ++r.frames;
            qiv_sw_free_packet(p);
        }
    }
    r.wall = wall_seconds() - w0;
    qiv_sw_destroy(d);
    return r;
}

Run run_segments(const std::string& path) {
    Run r;
    Owner owner;
    tagDecObj* obj = owner.obj.get();
    const double w0 = wall_seconds();
    auto* d = static_cast<qiv_hw_decoder*>(qiv_hw_create(0, path.c_str(), obj));
    if (d == nullptr || qiv_hw_open_input(d, 0, 0) != 1 || qiv_hw_get_kind(d) != QIV_DEC_KIND_HW_H264) {
        std::printf("  %s does not take the segment path\n", path.c_str());
        if (d) qiv_hw_destroy(d);
        return r;
    }
    qiv_hw_set_output_format(d, QIV_HW_NATIVE_TYPE);
    qiv_hw_control(d, QIV_DEC_CTRL_TICK, 0);
    for (;;) {
        if (qiv_hw_decode_video(d, nullptr, provider, obj) != nullptr) {
            ++r.frames;
            continue;
        }
        if (qiv_hw_read_packet(d, obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt) == 1) break;
    }
    r.wall = wall_seconds() - w0;
    qiv_hw_close(d);
    qiv_hw_destroy(d);
    return r;
}

}  // namespace

int main() {
    qiv_dec_log_setup();  // FFmpeg quiet
    char tmpl[] = "/tmp/bench_segment_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::printf("bench_segment: no temporary folder\n");
        return 0;
    }
    const std::string dir = tmpl;
    qiv_platform_set_home_path((dir + "/").c_str());  // the segment files go there
    struct Clip {
        const char* name;
        const char* size;
    };
    const Clip clips[] = {{"720p", "1280x720"}, {"1080p", "1920x1080"}};
    constexpr int kPairs = 5;
    std::printf(
        "bench_segment: H.264 (x264 veryfast, 20 s at 25 fps, key frames every 2 s) into bi-planar 4:2:0,\n"
        "  segment path beside the software path, frames per second of wall time; %d paired runs\n",
        kPairs);
    for (const Clip& c : clips) {
        const std::string path = dir + "/" + c.name + ".mp4";
        if (!bench::make_clip(path, c.size, 20)) {
            std::printf("  %s: ffmpeg could not make the clip\n", c.name);
            continue;
        }
        run_segments(path);  // warm-up of both
        run_software(path);
        std::vector<double> sw, seg, ratios;
        long sw_frames = 0, seg_frames = 0;
        for (int i = 0; i < kPairs; ++i) {
            Run s, g;
            if (i % 2 == 0) {
                s = run_software(path);
                g = run_segments(path);
            } else {
                g = run_segments(path);
                s = run_software(path);
            }
            sw.push_back(s.fps());
            seg.push_back(g.fps());
            if (s.fps() > 0) ratios.push_back(g.fps() / s.fps());
            sw_frames = s.frames;
            seg_frames = g.frames;
        }
        const Stats ss = stats(sw), gs = stats(seg), rs = stats(ratios);
        std::printf("  %-5s software : median %7.1f fps  min %7.1f  max %7.1f  (%ld frames)\n", c.name, ss.median,
                    ss.min, ss.max, sw_frames);
        std::printf(
            "  %-5s segments : median %7.1f fps  min %7.1f  max %7.1f  (%ld pictures: a closing key frame "
            "comes twice)\n",
            c.name, gs.median, gs.min, gs.max, seg_frames);
        std::printf("  %-5s ratio    : %.2f of the software path (pairs: median %.2f, min %.2f, max %.2f)\n", c.name,
                    ss.median > 0 ? gs.median / ss.median : 0.0, rs.median, rs.min, rs.max);
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
