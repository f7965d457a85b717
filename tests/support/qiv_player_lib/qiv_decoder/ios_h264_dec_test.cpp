// Platform H.264 backend: the path chosen per media, segment files checked
// with ffprobe against the source's packets, pictures decoded through the
// segments compared with ffmpeg's frame MD5s, and the software fallback when
// a segment cannot be written.
#include "qiv_decoder/ios_h264_dec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "qiv_decoder/qiv_mp4_writer.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

using qiv_test::capture;
using qiv_test::kFfmpeg;
using qiv_test::TempDir;
using Clock = std::chrono::steady_clock;

// An instance record with the queues the backend fills.
struct Owner {
    std::unique_ptr<tagDecObj> obj{new tagDecObj{}};
    Owner() {
        obj->q_video_pkt = qiv_queue_create(200);
        obj->q_audio_pkt = qiv_queue_create(2000);
        obj->q_sub_pkt = qiv_queue_create(400);
        obj->q_chunks = qiv_queue_create(50);
        obj->drop_allowance.store(1);
    }
    ~Owner() {
        for (qiv_queue* q : {obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt}) {
            while (void* p = qiv_queue_pop(q)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
            qiv_queue_destroy(q);
        }
        qiv_queue_destroy(obj->q_chunks);
        qiv_picture_pool_destroy(obj.get());
    }
};

// The screen's long side for one test.
struct ScreenSide {
    int32_t before = qiv_screen_size.load();
    explicit ScreenSide(int32_t side) { qiv_screen_size.store(side); }
    ~ScreenSide() { qiv_screen_size.store(before); }
};

struct Decoder {
    qiv_hw_decoder* d = nullptr;
    Decoder(const std::string& url, tagDecObj* owner) {
        d = static_cast<qiv_hw_decoder*>(qiv_hw_create(0, url.c_str(), owner));
    }
    ~Decoder() {
        if (d != nullptr) {
            qiv_hw_close(d);
            qiv_hw_destroy(d);
        }
    }
};

std::string md5_hex(const uint8_t* data, size_t size) {
    uint8_t sum[16];
    av_md5_sum(sum, data, static_cast<int>(size));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// ffmpeg's frame MD5s of the source's pictures, cut to w x h (planar 4:2:0).
std::vector<std::string> source_md5s(const std::string& file, int w, int h) {
    const std::string out = capture(std::string(kFfmpeg) + "-i '" + file + "' -vf crop=" + std::to_string(w) + ":" +
                                    std::to_string(h) + ":0:0 -pix_fmt yuv420p -f framemd5 -");
    std::vector<std::string> sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        sums.push_back(line.substr(line.rfind(',') + 1));
        while (!sums.back().empty() && sums.back().front() == ' ') sums.back().erase(0, 1);
    }
    return sums;
}

// The visible picture (w x h luma, h/2 rows of chroma pairs) of a picture
// laid out with the given row bytes, as planar 4:2:0 (luma, Cb, Cr): the
// layout of ffmpeg's frame MD5s, so that no conversion stands between them.
std::string picture_md5(const qiv_picture* pic, int w, int h, int luma_rb, int chroma_rb) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) out.insert(out.end(), pic->data + y * luma_rb, pic->data + y * luma_rb + w);
    const uint8_t* chroma = pic->data + static_cast<ptrdiff_t>(h) * luma_rb;
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) out.push_back(chroma[y * chroma_rb + 2 * x + plane]);
        }
    }
    return md5_hex(out.data(), out.size());
}

// One video packet of the source as the demultiplexer gives it.
struct SourcePacket {
    int64_t dts_us;
    int64_t pts_us;
    bool dts_ok;
    bool pts_ok;
    int32_t size;
    bool key;
};

std::vector<SourcePacket> source_packets(const std::string& file) {
    std::vector<SourcePacket> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    const int64_t start = fmt->start_time != AV_NOPTS_VALUE && fmt->start_time >= 0 ? fmt->start_time : 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            const AVRational tb = fmt->streams[vi]->time_base;
            SourcePacket p{};
            p.dts_ok = pkt->dts != AV_NOPTS_VALUE;
            p.pts_ok = pkt->pts != AV_NOPTS_VALUE;
            p.dts_us = p.dts_ok ? av_rescale_q(pkt->dts, tb, AVRational{1, 1000000}) - start : 0;
            p.pts_us = p.pts_ok ? av_rescale_q(pkt->pts, tb, AVRational{1, 1000000}) - start : 0;
            p.size = pkt->size;
            p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            out.push_back(p);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// ffprobe's view of a segment file's packets.
struct ProbedPacket {
    int64_t pts;
    int64_t dts;
    int32_t size;
    bool key;
};

std::vector<ProbedPacket> probe_packets(const std::string& file, bool* ok) {
    const std::string out = capture(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,size,flags "
        "-of csv=p=0 '" +
        file + "' 2>&1");
    std::vector<ProbedPacket> packets;
    *ok = true;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        char flags[16] = {0};
        long long pts = 0, dts = 0;
        int size = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld,%d,%15s", &pts, &dts, &size, flags) != 4) {
            *ok = false;
            ADD_FAILURE() << file << ": " << line;
            continue;
        }
        packets.push_back({pts, dts, size, flags[0] == 'K'});
    }
    return packets;
}

// What a run through the backend gave.
struct Playback {
    std::vector<std::string> md5s;   // every picture handed out
    std::vector<int64_t> times;      // their times
    std::vector<std::string> files;  // copies of the segment files, in reading order
    int32_t software_pictures = 0;   // pictures decoded after the software decoder took over
    bool ended = false;
};

// Plays the media to its end as the player core drives a decoder: the main
// thread's reads and the video decode thread's pictures, on this thread.
Playback play(qiv_hw_decoder* d, tagDecObj* obj, const std::string& keep_dir, int seconds, bool drain_audio = true) {
    Playback run;
    const int32_t w = qiv_sw_get_width(d->sw);
    const int32_t h = qiv_sw_get_height(d->sw);
    obj->hw_h264.store(qiv_hw_get_kind(d) == QIV_DEC_KIND_HW_H264 ? 1 : 0);
    obj->decoder.store(d);
    qiv_hw_control(d, QIV_DEC_CTRL_TICK, 0);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        qiv_picture* pic = nullptr;
        if (obj->hw_h264.load()) {
            pic = qiv_hw_decode_video(d, nullptr, qiv_get_frame_buffer, obj);
            if (pic != nullptr && !keep_dir.empty()) {
                // The first picture of a segment: its file is complete.
                const qiv_hw_segment& seg = d->segments[d->current.load()];
                if (seg.read_index.load() == 1) {
                    const std::string copy = keep_dir + "/seg" + std::to_string(run.files.size()) + ".mp4";
                    std::filesystem::copy_file(seg.path, copy, std::filesystem::copy_options::overwrite_existing);
                    run.files.push_back(copy);
                }
            }
            if (pic == nullptr && qiv_hw_read_packet(d, obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt) == 1) {
                run.ended = true;
                break;
            }
        } else {
            const int32_t rc = qiv_hw_read_packet(d, obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt);
            auto* pkt = static_cast<AVPacket*>(qiv_queue_pop(obj->q_video_pkt));
            if (pkt != nullptr) {
                pic = qiv_hw_decode_video(d, pkt, qiv_get_frame_buffer, obj);
                qiv_sw_free_packet(pkt);
                if (pic != nullptr) ++run.software_pictures;
            } else if (rc != 0) {
                run.ended = true;
                break;
            }
        }
        while (void* a = drain_audio ? qiv_queue_pop(obj->q_audio_pkt) : nullptr) {
            qiv_sw_free_packet(static_cast<AVPacket*>(a));
        }
        if (pic == nullptr) continue;
        // Pictures at least as wide as the screen's long side keep the
        // platform's rows (those of the last sample); others are tight.
        qiv_frame_layout layout{};
        int32_t luma_rb = w;
        int32_t chroma_rb = w;
        if (qiv_hw_get_kind(d) == QIV_DEC_KIND_HW_H264 && w >= qiv_screen_size.load() &&
            qiv_hw_get_frame_layout(d, 0, &layout) == 0 && layout.linesize[0] > 0) {
            luma_rb = layout.linesize[0];
            chroma_rb = layout.linesize[1];
        }
        run.md5s.push_back(picture_md5(pic, w, h, luma_rb, chroma_rb));
        run.times.push_back(pic->time);
        qiv_picture_release(obj, pic);
    }
    return run;
}

// Consecutive repeats removed (a segment's closing key frame also opens the
// next one, so it is shown at the end of both).
std::vector<std::string> without_repeats(std::vector<std::string> v) {
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

class QivHw : public ::testing::Test {
  protected:
    void SetUp() override {
        qiv_platform_set_home_path(home_.path().c_str());
        qiv_output_pix_fmt.store(QIV_HW_NATIVE_TYPE);
    }
    void TearDown() override { qiv_platform_set_home_path(nullptr); }

    std::string make(const std::string& name, const std::string& args) {
        const std::string out = qiv_test::make_media(dir_.path(), name, args);
        EXPECT_FALSE(out.empty()) << args;
        return out;
    }

    TempDir home_{"qiv_hw_home"};
    TempDir dir_{"qiv_hw"};
};

// ----------------------------------------------------------------- tests --

TEST_F(QivHw, PathChosenPerMedia) {
    struct Case {
        const char* name;
        const char* args;
        int32_t kind;
    };
    const Case cases[] = {
        {"h264.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast",
         QIV_DEC_KIND_HW_H264},
        {"h264.mkv", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast",
         QIV_DEC_KIND_HW_H264},
        {"h264.avi", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast",
         QIV_DEC_KIND_HW_PASSTHROUGH},
        {"refs16.mp4",
         "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -refs 16",
         QIV_DEC_KIND_HW_PASSTHROUGH},
        {"annexb.h264", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast",
         QIV_DEC_KIND_HW_PASSTHROUGH},
        {"mpeg4.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg4", QIV_DEC_KIND_HW_PASSTHROUGH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = make(c.name, c.args);
        Owner owner;
        Decoder dec(file, owner.obj.get());
        ASSERT_NE(dec.d, nullptr);
        ASSERT_EQ(qiv_hw_open_input(dec.d, 0, 0), 1);
        EXPECT_EQ(qiv_hw_get_kind(dec.d), c.kind);
        const bool platform = c.kind == QIV_DEC_KIND_HW_H264;
        EXPECT_EQ(dec.d->thread != nullptr, platform);
        EXPECT_EQ(qiv_hw_get_output_format(dec.d), platform ? QIV_HW_NATIVE_TYPE : qiv_sw_get_output_format(dec.d->sw));
        // The getters pass through to the software decoder.
        qiv_dec_ops ops{};
        qiv_hw_fill_ops(&ops);
        EXPECT_EQ(ops.get_width(dec.d), 160);
        EXPECT_EQ(ops.get_height(dec.d), 120);
        EXPECT_EQ(qiv_hw_get_input_kind(dec.d), 255);
    }
    EXPECT_EQ(qiv_hw_get_kind(nullptr), QIV_DEC_KIND_HW_PASSTHROUGH);
    EXPECT_EQ(qiv_hw_get_input_kind(nullptr), 255);
    EXPECT_EQ(qiv_hw_control(nullptr, 0, 0), -1);
    EXPECT_EQ(qiv_hw_create(0, "x.mp4", nullptr), nullptr);
}

TEST_F(QivHw, AnnexBExtradataBecomesAnAvccRecord) {
    Owner owner;
    Decoder dec("none.mp4", owner.obj.get());
    ASSERT_NE(dec.d, nullptr);
    AVCodecContext* vc = avcodec_alloc_context3(nullptr);
    const uint8_t annexb[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C};
    vc->extradata = static_cast<uint8_t*>(av_mallocz(sizeof annexb + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(vc->extradata, annexb, sizeof annexb);
    vc->extradata_size = sizeof annexb;
    dec.d->sw->video_codec_ctx = vc;
    qiv_hw_check_extradata(dec.d);
    EXPECT_EQ(dec.d->start_code, 1);
    const std::vector<uint8_t> want = {1,    0x64, 0x00, 0x1F, 0xFF, 0xE1, 0,    5,    0x67, 0x64,
                                       0x00, 0x1F, 0xAC, 1,    0,    3,    0x68, 0xEE, 0x3C};
    ASSERT_EQ(dec.d->avcc_length, static_cast<int32_t>(want.size()));
    EXPECT_EQ(std::vector<uint8_t>(dec.d->avcc, dec.d->avcc + dec.d->avcc_length), want);

    // A record already in avcC form is taken as it is.
    const uint8_t avcc[] = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    std::memcpy(vc->extradata, avcc, sizeof avcc);
    vc->extradata_size = sizeof avcc;
    dec.d->start_code = 0;
    qiv_hw_check_extradata(dec.d);
    EXPECT_EQ(dec.d->start_code, 0);
    EXPECT_EQ(std::vector<uint8_t>(dec.d->avcc, dec.d->avcc + dec.d->avcc_length),
              std::vector<uint8_t>(avcc, avcc + sizeof avcc));
    dec.d->sw->video_codec_ctx = nullptr;
    avcodec_free_context(&vc);
}

TEST_F(QivHw, SegmentFilesAreNamedPerDecoderAndGoAtClose) {
    // What a process that ended left behind.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string parent = home_.path() + "/tmp/_inner_data_";
    const std::string stale = parent + "/" + std::to_string(gone);
    ASSERT_EQ(::system(("mkdir -p '" + stale + "'").c_str()), 0);
    ASSERT_TRUE(qiv_test::write_file(stale + "/t0.m4v", "x", 1));

    Owner owner;
    auto* a = static_cast<qiv_hw_decoder*>(qiv_hw_create(0, "a.mp4", owner.obj.get()));
    auto* b = static_cast<qiv_hw_decoder*>(qiv_hw_create(0, "b.mp4", owner.obj.get()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string folder = qiv_hw_segment_folder();
    EXPECT_EQ(folder, parent + "/" + std::to_string(::getpid()));
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_NE(::stat(stale.c_str(), &st), 0) << "the folder of a process that ended goes";
    int n = -1;
    ASSERT_EQ(std::sscanf(a->segments[0].path + folder.size(), "/t%d.m4v", &n), 1);
    EXPECT_EQ(std::string(a->segments[1].path), folder + "/t" + std::to_string(n + 1) + ".m4v");
    EXPECT_EQ(std::string(b->segments[0].path), folder + "/t" + std::to_string(n + 2) + ".m4v");
    EXPECT_EQ(std::string(b->segments[1].path), folder + "/t" + std::to_string(n + 3) + ".m4v");
    EXPECT_EQ(a->current.load(), 1);  // the first segment prepared is segment 0
    // Leftovers of a segment go with the decoder's close.
    for (const char* suffix : {"", ".part"}) {
        const std::string p = std::string(a->segments[0].path) + suffix;
        ASSERT_TRUE(qiv_test::write_file(p, "x", 1));
    }
    qiv_hw_close(a);
    EXPECT_NE(::stat(a->segments[0].path, &st), 0);
    EXPECT_NE(::stat((std::string(a->segments[0].path) + ".part").c_str(), &st), 0);
    qiv_hw_destroy(a);
    qiv_hw_destroy(b);
}

TEST_F(QivHw, TargetsFollowTheScreen) {
    const std::string narrow = make(
        "w640.mp4", "-f lavfi -i testsrc=size=640x360:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast");
    const std::string wide = make(
        "w1280.mp4", "-f lavfi -i testsrc=size=1280x720:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast");
    ScreenSide screen(960);
    struct Case {
        std::string file;
        int32_t target;
        int32_t ceiling;
    };
    for (const Case& c : {Case{narrow, 50, 100}, Case{wide, 220, 220}}) {
        Owner owner;
        Decoder dec(c.file, owner.obj.get());
        ASSERT_EQ(qiv_hw_open_input(dec.d, 0, 0), 1);
        EXPECT_EQ(dec.d->target, c.target) << c.file;
        EXPECT_EQ(dec.d->initial_target, c.target);
        EXPECT_EQ(dec.d->ceiling, c.ceiling);
    }
}

TEST_F(QivHw, ReferenceFramesOfTheParameterSet) {
    struct Case {
        const char* seed;
        int32_t refs;
    };
    const std::string seeds = std::string(NIMBERA_SOURCE_DIR) + "/tools/fuzz/seeds/h264_extradata/";
    for (const Case& c : {Case{"avcc_baseline", 3}, Case{"avcc_high", 16}, Case{"avcc_high444", 4}, Case{"short", -1},
                          Case{"annexb", -1}}) {
        const std::vector<uint8_t> avcc = qiv_test::read_file(seeds + c.seed);
        ASSERT_FALSE(avcc.empty()) << c.seed;
        EXPECT_EQ(qiv_hw_avcc_reference_frames(avcc.data(), static_cast<int32_t>(avcc.size())), c.refs) << c.seed;
    }
    EXPECT_EQ(qiv_hw_avcc_reference_frames(nullptr, 0), -1);
}

// Writes the bits of a sequence parameter set and wraps it in an avcC record
// (emulation-prevention bytes inserted as an encoder inserts them).
struct SpsWriter {
    std::vector<uint8_t> bits;
    void put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((v >> i) & 1));
    }
    void ue(uint64_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        put(0, n);
        put(v + 1, n + 1);
    }
    void se(int64_t v) { ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
    std::vector<uint8_t> avcc() const {
        std::vector<uint8_t> raw;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>(b << 1 | (i + j < bits.size() ? bits[i + j] : 0));
            raw.push_back(b);
        }
        std::vector<uint8_t> nal = {0x67};
        for (uint8_t b : raw) {
            const size_t n = nal.size();
            if (n >= 3 && nal[n - 1] == 0 && nal[n - 2] == 0 && b <= 3) nal.push_back(3);
            nal.push_back(b);
        }
        std::vector<uint8_t> out = {1, raw[0], raw[1], raw[2], 0xFF, 0xE1};
        out.push_back(static_cast<uint8_t>(nal.size() >> 8));
        out.push_back(static_cast<uint8_t>(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
        out.push_back(1);  // one picture parameter set
        out.insert(out.end(), {0, 4, 0x68, 0xEE, 0x3C, 0x80});
        return out;
    }
};

// A High profile parameter set whose first 4x4 scaling list takes `steps`,
// then five reference frames.
std::vector<uint8_t> sps_with_scaling_steps(const std::vector<int64_t>& steps) {
    SpsWriter w;
    w.put(100, 8);  // High
    w.put(0, 8);
    w.put(30, 8);
    w.ue(0);  // parameter set id
    w.ue(1);  // 4:2:0
    w.ue(0);  // bit depths
    w.ue(0);
    w.put(0, 1);
    w.put(1, 1);  // scaling matrix present
    w.put(1, 1);  // list 0 present
    for (int64_t s : steps) w.se(s);
    for (int i = 1; i < 8; ++i) w.put(0, 1);  // the other lists absent
    w.ue(0);                                  // log2 of the largest frame number - 4
    w.ue(0);                                  // picture order count type 0
    w.ue(0);
    w.ue(5);  // reference frames
    w.put(1, 1);
    return w.avcc();
}

// A scaling list step is read with its range checked: -128..127 reads on,
// anything else (up to the largest a 32-bit code can say) makes the
// parameter set bad, without arithmetic on the out-of-range value.
TEST_F(QivHw, ScalingListStepsOutsideTheirRangeMakeTheParameterSetBad) {
    struct Case {
        int64_t step;
        int32_t refs;
    };
    for (const Case& c : {Case{127, 5}, Case{-128, 5}, Case{0, 5}, Case{128, -1}, Case{-129, -1}, Case{2147483647, -1},
                          Case{-2147483647, -1}}) {
        // The first step, then steps of 0 (the list never reaches 0, which would end it).
        std::vector<int64_t> steps(16, 0);
        steps[0] = c.step;
        const std::vector<uint8_t> avcc = sps_with_scaling_steps(steps);
        EXPECT_EQ(qiv_hw_avcc_reference_frames(avcc.data(), static_cast<int32_t>(avcc.size())), c.refs) << c.step;
    }
    // The seed kept for the fuzz harness is the largest step's record.
    const std::vector<uint8_t> seed = qiv_test::read_file(
        std::string(NIMBERA_SOURCE_DIR) + "/tools/fuzz/seeds/h264_extradata/avcc_scaling_step_too_large");
    ASSERT_FALSE(seed.empty());
    EXPECT_EQ(qiv_hw_avcc_reference_frames(seed.data(), static_cast<int32_t>(seed.size())), -1);
}

// Pictures against the sound clock: far behind it, four of every five are
// dropped while sound is queued; with no sound left to play, the segments'
// late pictures are skipped whole. The first picture is always shown (the
// clock has not started).
TEST_F(QivHw, LatePicturesAreDroppedAgainstTheSoundClock) {
    const std::string file = make("late.mp4",
                                  "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 6 "
                                  "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -c:a aac -shortest");
    ScreenSide screen(480);
    struct Case {
        const char* what;
        bool sound_queued;
        size_t at_least;
        size_t at_most;
    };
    for (const Case& c : {Case{"sound queued", true, 150 / 5 - 4, 150 / 5 + 8}, Case{"no sound left", false, 1, 1}}) {
        SCOPED_TRACE(c.what);
        Owner owner;
        owner.obj->audio_clock.store(int64_t{100} * 1000000);  // every picture is more than 1.5 s late
        Decoder dec(file, owner.obj.get());
        ASSERT_EQ(qiv_hw_open_input(dec.d, 0, 0), 1);
        ASSERT_EQ(qiv_hw_get_kind(dec.d), QIV_DEC_KIND_HW_H264);
        const Playback run = play(dec.d, owner.obj.get(), "", 60, !c.sound_queued);
        ASSERT_TRUE(run.ended);
        EXPECT_GE(run.md5s.size(), c.at_least);
        EXPECT_LE(run.md5s.size(), c.at_most);
        if (c.sound_queued) {
            EXPECT_EQ(owner.obj->drop_allowance.load(), 4);
        }
    }
}

// Segment files and pictures of H.264 inputs: odd sizes, B-frames, 1080p.
struct MediaCase {
    const char* name;
    const char* args;
    int32_t screen;   // the screen's long side (0: none, pictures keep the platform's rows)
    size_t segments;  // segments at least
};

class QivHwMedia : public QivHw, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(QivHwMedia, SegmentsHoldWhatWasWrittenAndPicturesMatchTheSource) {
    const MediaCase& mc = GetParam();
    const std::string file = make(std::string(mc.name) + ".mp4", mc.args);
    ASSERT_FALSE(file.empty());
    ScreenSide screen(mc.screen);
    Owner owner;
    Decoder dec(file, owner.obj.get());
    ASSERT_NE(dec.d, nullptr);
    ASSERT_EQ(qiv_hw_open_input(dec.d, 0, 0), 1);
    ASSERT_EQ(qiv_hw_get_kind(dec.d), QIV_DEC_KIND_HW_H264);
    qiv_hw_set_output_format(dec.d, QIV_HW_NATIVE_TYPE);
    const int32_t w = qiv_sw_get_width(dec.d->sw);
    const int32_t h = qiv_sw_get_height(dec.d->sw);
    TempDir keep("qiv_hw_keep");
    const Playback run = play(dec.d, owner.obj.get(), keep.path(), 60);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.software_pictures, 0);

    // Pictures: the source's, in order; times rise.
    const std::vector<std::string> want = source_md5s(file, w, h);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(without_repeats(run.md5s), want);
    for (size_t i = 1; i < run.times.size(); ++i) EXPECT_GT(run.times[i], run.times[i - 1]) << i;

    // Segment files: what the segment thread wrote, packet by packet. The
    // closing key frame of a segment opens the next one too; times that do
    // not advance are taken 10 ms after the one before.
    const std::vector<SourcePacket> src = source_packets(file);
    ASSERT_GE(run.files.size(), mc.segments);
    size_t first = 0;
    int64_t last_t = -1;
    for (size_t k = 0; k < run.files.size(); ++k) {
        SCOPED_TRACE(run.files[k]);
        bool ok = false;
        const std::vector<ProbedPacket> got = probe_packets(run.files[k], &ok);
        ASSERT_TRUE(ok);
        ASSERT_FALSE(got.empty());
        ASSERT_LE(first + got.size(), src.size());
        std::vector<int64_t> dms, pms;
        for (size_t m = 0; m < got.size(); ++m) {
            const SourcePacket& s = src[first + m];
            int64_t t = s.dts_ok ? s.dts_us : s.pts_us;
            if (last_t != -1 && t <= last_t) t = last_t + 10000;
            last_t = t;
            dms.push_back(t / 1000);
            pms.push_back(s.pts_ok ? s.pts_us / 1000 : t / 1000);
        }
        for (size_t m = 0; m < got.size(); ++m) {
            const SourcePacket& s = src[first + m];
            EXPECT_EQ(got[m].size, s.size) << m;
            EXPECT_EQ(got[m].key, s.key) << m;
            const int64_t dts = dms[m] - dms[0];
            const int64_t off = pms[m] > 0 && pms[m] > dms[m] ? pms[m] - dms[m] : 0;
            EXPECT_EQ(got[m].dts, dts) << m;
            EXPECT_EQ(got[m].pts, dts + off) << m;
        }
        const bool last_file = k + 1 == run.files.size();
        if (!last_file) {
            EXPECT_TRUE(got.back().key) << "a segment closes with a key frame";
            first += got.size() - 1;
        } else {
            EXPECT_EQ(first + got.size(), src.size()) << "the last segment ends with the input";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, QivHwMedia,
    ::testing::Values(
        MediaCase{
            "odd",
            "-f lavfi -i testsrc=size=322x182:rate=25 -t 12 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 30", 0,
            2},
        MediaCase{
            "bframes",
            "-f lavfi -i testsrc=size=320x240:rate=25 -t 9 -pix_fmt yuv420p -c:v libx264 -preset fast -bf 3 -g 40 "
            "-sc_threshold 0",
            480, 3},
        MediaCase{
            "hd",
            "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 3 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25", 0,
            1}),
    [](const ::testing::TestParamInfo<MediaCase>& info) { return std::string(info.param.name); });

// A segment that cannot be written: the pictures of the segment being read
// are shown, then the software decoder decodes the rest; together they are
// the source's pictures.
TEST_F(QivHw, SegmentThatFailsToWriteFallsBackToSoftware) {
    const std::string file =
        make("fallback.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -t 12 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25");
    ScreenSide screen(480);
    struct Case {
        const char* what;
        int blocked;  // segment whose file cannot be made: 0 the first, 1 the second
    };
    for (const Case c : {Case{"first segment", 0}, Case{"second segment", 1}}) {
        SCOPED_TRACE(c.what);
        Owner owner;
        Decoder dec(file, owner.obj.get());
        ASSERT_NE(dec.d, nullptr);
        // A folder where the segment's temporary file would go.
        const std::string blocked = std::string(dec.d->segments[c.blocked].path) + ".part";
        ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
        ASSERT_EQ(qiv_hw_open_input(dec.d, 0, 0), 1);
        ASSERT_EQ(qiv_hw_get_kind(dec.d), QIV_DEC_KIND_HW_H264);
        qiv_hw_set_output_format(dec.d, QIV_HW_NATIVE_TYPE);
        const Playback run = play(dec.d, owner.obj.get(), "", 60);
        ::rmdir(blocked.c_str());
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(qiv_hw_get_kind(dec.d), QIV_DEC_KIND_HW_PASSTHROUGH);
        EXPECT_EQ(owner.obj->hw_h264.load(), 0);
        EXPECT_GT(run.software_pictures, 0);
        EXPECT_EQ(without_repeats(run.md5s), source_md5s(file, 320, 240));
        // A seek after it stays in software.
        qiv_hw_seek(dec.d, 2);
        EXPECT_EQ(dec.d->thread, nullptr);
        EXPECT_EQ(qiv_hw_get_kind(dec.d), QIV_DEC_KIND_HW_PASSTHROUGH);
    }
}

// After a seek the first picture comes at once from software decoding of the
// copied packets; the segments then go on from the key frame at or before
// the target.
TEST_F(QivHw, SeekStartsAgainFromTheKeyFrameBefore) {
    const std::string file =
        make("seek.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -t 10 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 50");
    ScreenSide screen(480);
    Owner owner;
    Decoder dec(file, owner.obj.get());
    ASSERT_EQ(qiv_hw_open_input(dec.d, 0, 0), 1);
    qiv_hw_set_output_format(dec.d, QIV_HW_NATIVE_TYPE);
    static int entered = 0, left = 0;
    entered = left = 0;
    qiv_hw_set_buffering_enter_hook(
        dec.d, [](void*, int32_t*, void*) { ++entered; }, nullptr);
    qiv_hw_set_buffering_leave_hook(
        dec.d, [](void*) { ++left; }, nullptr);
    // Open: the first segment is prepared on request, without the hooks.
    qiv_hw_control(dec.d, QIV_DEC_CTRL_TICK, 0);
    EXPECT_EQ(qiv_hw_read_packet(dec.d, owner.obj->q_video_pkt, owner.obj->q_audio_pkt, owner.obj->q_sub_pkt), 0);
    EXPECT_EQ(dec.d->starting.load(), 0);
    EXPECT_EQ(dec.d->first_open.load(), 0);
    EXPECT_EQ(qiv_hw_get_buffered_percent(dec.d), 100);
    EXPECT_EQ(entered, 0);

    qiv_hw_control(dec.d, QIV_DEC_CTRL_SEEK_OR_CLOSE, 0);
    qiv_hw_seek(dec.d, 5);
    EXPECT_EQ(dec.d->starting.load(), 1);
    owner.obj->align_after_seek.store(1);
    owner.obj->first_video_time.store(0);
    // The wait for the first segment after a seek is bracketed by the hooks.
    EXPECT_EQ(qiv_hw_read_packet(dec.d, owner.obj->q_video_pkt, owner.obj->q_audio_pkt, owner.obj->q_sub_pkt), 0);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(left, 1);
    const Playback run = play(dec.d, owner.obj.get(), "", 60);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.times.empty());
    EXPECT_EQ(run.times.front(), 4000000);  // the key frame at 4 s, from the copies
    EXPECT_EQ(owner.obj->first_video_time.load(), 4000000);
    const std::vector<std::string> src = source_md5s(file, 320, 240);
    ASSERT_EQ(src.size(), 250u);
    EXPECT_EQ(without_repeats(run.md5s), std::vector<std::string>(src.begin() + 100, src.end()));
}

}  // namespace
