// Software decoder backend against media made by the ffmpeg program, with
// ffprobe as the oracle.
#include "qiv_decoder/qiv_sw_dec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "qiv_decoder/qiv_dec.h"
#include "qiv_decoder/qiv_ff_demux.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_platform.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

// Directory for all generated media. SetUpTestSuite fills it before a test can call media(), and
// TearDownTestSuite removes it with its contents.
std::string g_dir;
// Media name to path. An entry means generation was already tried, so the encoders run once per
// name.
std::map<std::string, std::string> g_made;

using qiv_test::capture;
using qiv_test::read_file;
using qiv_test::run_quiet;

// Command text is built by plain concatenation, so these pieces carry their own trailing space.
const char* kFf = qiv_test::kFfmpeg;
// 25 pictures a second puts pictures 40 ms apart, a step that the lateness test relies on.
const char* kVideo = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char* kSine = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
// Fixed key frame spacing: with scene cuts off and 30 pictures per group, 3 seconds hold 75
// pictures with key frames at 0, 1.2 and 2.4 s. The seek and FLV table tests depend on this.
const char* kX264 = "-c:v libx264 -threads 1 -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p ";

// Makes a media file once per process; answers its path.
std::string media(const std::string& name) {
    auto it = g_made.find(name);
    if (it != g_made.end()) return it->second;
    const std::string path = g_dir + "/" + name;
    std::string cmd;
    const std::string ff = kFf;
    if (name == "a.mp4") {
        cmd = ff + kVideo + kSine + "-t 3 " + kX264 + "-c:a aac -b:a 64k " + path;
    } else if (name == "a.mkv") {
        // Two cues, which become the two subtitle packets that EmbeddedSubtitles counts.
        const std::string srt = g_dir + "/s.srt";
        std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:01,500\nhello\n\n2\n00:00:02,000 --> 00:00:03,000\nworld\n";
        // The order of the -map options fixes the stream numbers: video 0, sound 1, subtitles 2.
        cmd = ff + kVideo + kSine + "-i " + srt + " -t 3 -map 0 -map 1 -map 2 " + kX264 +
              "-c:a aac -b:a 64k -c:s srt -disposition:s:0 default " + path;
    } else if (name == "a.flv") {  // three key frames: the table seek serves
        cmd = ff + kVideo + kSine + "-t 3 " + kX264 + "-c:a aac -b:a 64k -flvflags add_keyframe_index " + path;
    } else if (name == "a.avi") {
        cmd = ff + kVideo + kSine + "-t 3 -c:v mpeg4 -g 30 -c:a libmp3lame -b:a 64k " + path;
    } else if (name == "cover.mp3") {
        // The cover is stored as a one-frame video stream marked attached_pic, so the file does
        // have a video stream that the decoder must pass over.
        cmd = ff + kSine +
              "-f lavfi -i color=c=red:s=64x64 -t 2 -map 0 -map 1 -frames:v 1 -c:v mjpeg "
              "-disposition:v attached_pic -c:a libmp3lame -b:a 64k -id3v2_version 3 " +
              path;
    } else if (name == "six.wav") {
        // Six channels with different signals, so a mix that misses or repeats a channel gives a
        // different sum. PCM keeps the samples exact for the comparison.
        cmd = ff +
              "-f lavfi -i \"aevalsrc=0.01*(1+mod(n\\,7))|0.02|-0.03|0.04|0.05*sin(n)|0.06:s=48000:d=1\" "
              "-c:a pcm_s16le " +
              path;
    } else if (name == "six.m4a") {
        cmd = ff + "-f lavfi -i \"aevalsrc=0.1*sin(n/10)|0.1|0.1|0.1|0.1|0.1:s=48000:d=1\" -c:a aac " + path;
    } else if (name == "a.wmv") {
        cmd = ff + kVideo + kSine + "-t 2 -c:v wmv2 -c:a wmav2 " + path;
    } else if (name == "odd.mp4") {
        // Odd sizes need 4:4:4 here, since x264 refuses an odd width or height with 4:2:0.
        cmd = ff + "-f lavfi -i testsrc=size=201x101:rate=25 -t 1 -c:v libx264 -threads 1 -pix_fmt yuv444p " + path;
    } else if (name == "trunc.mp4") {
        // The recursive call makes the source file first if no test has asked for it yet.
        const std::string full = media("a.mp4");
        cmd = "head -c 30000 " + full + " > " + path;
    } else if (name == "trunc.mkv") {
        const std::string full = media("a.mkv");
        // Keeps the first 60 percent of the bytes, so the headers survive and the data stops
        // partway.
        cmd = "head -c $(( $(stat -c %s " + full + ") * 6 / 10 )) " + full + " > " + path;
    } else if (name == "corrupt.mkv") {  // random bytes over the middle of the file
        const std::string full = media("a.mkv");
        // Overwrites 700 bytes at 30, 40, 50 and 60 percent of the file. conv=notrunc keeps the
        // rest and the length. The bytes differ from run to run, so tests can't expect an exact
        // picture count.
        cmd = "cp " + full + " " + path + " && for at in 3 4 5 6; do dd if=/dev/urandom of=" + path +
              " bs=1 count=700 conv=notrunc seek=$(( $(stat -c %s " + path + ") * at / 10 )); done";
    } else if (name == "garbage.bin") {
        cmd = "head -c 65536 /dev/urandom > " + path;
    } else if (name == "notes.txt") {
        // Written directly, with no command to run, so this branch records the path and returns by
        // itself.
        std::ofstream out(path);
        for (int i = 1; i <= 60; ++i) out << "Line " << i << " of a plain text file that is not a video.\n";
        g_made[name] = path;
        return path;
    }
    // An EXPECT, because an ASSERT can't be used in a function that returns a value. The path is
    // recorded even after a failure, so later callers get the same path without another try.
    EXPECT_TRUE(run_quiet(cmd)) << cmd;
    g_made[name] = path;
    return path;
}

// One packet as ffprobe lists it. Times are in ticks of the stream's time base, and pos is the
// byte offset in the file.
struct ProbePacket {
    int stream = -1;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t pos = -1;
    bool key = false;
};

// ffprobe prints N/A for a value it doesn't have. A missing file position therefore also becomes
// AV_NOPTS_VALUE, not the -1 of the field default. Other text that isn't a number makes stoll
// throw.
int64_t num_or_nopts(const std::string& s) { return (s.empty() || s == "N/A") ? AV_NOPTS_VALUE : std::stoll(s); }

// Runs ffprobe and splits its CSV lines into records, kept in file order. A line such as
// 0,512,0,48,K__ gives stream 0, pts 512, dts 0, offset 48 and a key frame.
std::vector<ProbePacket> probe_packets(const std::string& path) {
    const std::string out =
        capture("ffprobe -v error -show_entries packet=stream_index,pts,dts,pos,flags -of csv=p=0 " + path);
    std::vector<ProbePacket> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, ',')) f.push_back(x);
        // Skips blank or short lines, since the fields below are read by index.
        if (f.size() < 5) continue;
        ProbePacket p;
        p.stream = std::stoi(f[0]);
        p.pts = num_or_nopts(f[1]);
        p.dts = num_or_nopts(f[2]);
        p.pos = num_or_nopts(f[3]);
        p.key = f[4].find('K') != std::string::npos;
        r.push_back(p);
    }
    return r;
}

// Answers the bare value text without its trailing line ends. The entries text goes into the
// command unquoted, so a caller can append further options to it, as EveryPictureComesOut does
// with -select_streams.
std::string probe_value(const std::string& path, const std::string& entries) {
    std::string s = capture("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " + path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Frame-buffer provider over one test-owned buffer.
std::vector<uint8_t> g_buffer;
// The one picture record handed out by test_provider. A picture returned by the decoder is
// overwritten by the next decode, so tests read or copy it before then.
qiv_picture g_picture;
int g_provider_calls = 0;
qiv_picture* test_provider(tagDecObj*, int32_t width, int32_t height, const int32_t*) {
    ++g_provider_calls;
    // Four bytes a pixel covers the largest output type tested, plus 64 spare bytes. For 160x120
    // that is 76864 bytes.
    const size_t size = static_cast<size_t>(width) * height * 4 + 64;
    if (g_buffer.size() < size) g_buffer.resize(size);
    // Clears the time and length of the picture before, so a test can't read stale values as new
    // ones.
    g_picture = qiv_picture{};
    g_picture.data = g_buffer.data();
    g_picture.capacity = static_cast<int32_t>(g_buffer.size());
    return &g_picture;
}

// Fixture holding one decoder, its three packet queues and the shared player object. A packet
// popped from a queue belongs to the test, which must release it with qiv_sw_free_packet.
class QivSwDec : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_dir = qiv_test::make_temp_dir("qiv_sw_dec");
        ASSERT_FALSE(g_dir.empty());
        // The damaged inputs would otherwise fill the test output with FFmpeg messages.
        av_log_set_level(AV_LOG_QUIET);
        qiv_dec_select_backend_for("4.0");
        qiv_dec_tune_reset();
    }
    static void TearDownTestSuite() {
        qiv_test::remove_dir(g_dir);
        // The files are gone with the directory, so the remembered paths must go too.
        g_made.clear();
    }
    void SetUp() override {
        obj_ = std::make_unique<tagDecObj>();
        obj_->audio_clock.store(-100000000);  // far behind: no picture is late
        obj_->drop_allowance.store(1);
        video_ = qiv_queue_create(1000);
        audio_ = qiv_queue_create(2000);
        subs_ = qiv_queue_create(400);
    }
    void TearDown() override {
        // Packets still queued are popped and freed before their queue is destroyed. The decoder
        // goes last but still before obj_, whose raw pointer it was given.
        for (qiv_queue* q : {video_, audio_, subs_}) {
            while (void* p = qiv_queue_pop(q)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
            qiv_queue_destroy(q);
        }
        if (dec_ != nullptr) qiv_sw_destroy(dec_);
    }
    // Replaces the decoder of an earlier call, so a test can open several files in turn. The
    // queues are left as they are, so a test that reuses them must drain them itself. After a
    // failed open dec_ stays set and TearDown destroys it.
    qiv_sw_dec_ctx* open(const std::string& path) {
        if (dec_ != nullptr) qiv_sw_destroy(dec_);
        dec_ = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, path.c_str(), obj_.get()));
        EXPECT_NE(dec_, nullptr);
        if (dec_ == nullptr || qiv_sw_open_input(dec_, 0, 0) != 1) return nullptr;
        return dec_;
    }
    // Reads the whole input into the queues; answers the number of 0 answers
    // after the last packet before the end was reported.
    int read_all() {
        // Counts consecutive calls that answered 0 and queued nothing. With 40 failed reads
        // allowed, 39 of them answer 0 and the 40th answers nonzero, so the usual result is 39.
        int zeros_at_end = 0;
        // The bound turns an input that never reports its end into a test failure instead of a
        // hang.
        for (int i = 0; i < 100000; ++i) {
            const int before = qiv_queue_count(video_) + qiv_queue_count(audio_) + qiv_queue_count(subs_);
            const int32_t r = qiv_sw_read_packet(dec_, video_, audio_, subs_);
            if (r != 0) return zeros_at_end;
            const int after = qiv_queue_count(video_) + qiv_queue_count(audio_) + qiv_queue_count(subs_);
            // A call that queued a packet starts the count again, so failures in the middle of the
            // file don't add to the result.
            zeros_at_end = after == before ? zeros_at_end + 1 : 0;
        }
        ADD_FAILURE() << "no end of input";
        return -1;
    }
    // Decodes every queued picture packet with d; the number of pictures made.
    int decode_queued_video(qiv_sw_dec_ctx* d) {
        int pictures = 0;
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(video_))) {
            // A null answer is not an error here: the decoder may hold a picture back until later
            // packets arrive.
            if (qiv_sw_decode_video(d, p, test_provider, obj_.get()) != nullptr) ++pictures;
            qiv_sw_free_packet(p);
        }
        return pictures;
    }
    // Decodes every queued sound packet with d; each chunk goes to `seen`, then
    // is freed. The number of chunks.
    template <typename Seen>
    int decode_queued_audio(qiv_sw_dec_ctx* d, Seen seen) {
        int chunks = 0;
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(audio_))) {
            // The chunk and its data are separate allocations, and both are freed here. The
            // callback must copy whatever it wants to keep.
            if (qiv_sound_chunk* c = qiv_sw_decode_audio(d, p)) {
                seen(c);
                ++chunks;
                qiv_free(c->data);
                qiv_free(c);
            }
            qiv_sw_free_packet(p);
        }
        return chunks;
    }
    int decode_queued_audio(qiv_sw_dec_ctx* d) {
        return decode_queued_audio(d, [](const qiv_sound_chunk*) {});
    }
    AVPacket* next_video_packet() {
        // Reads on until a picture packet is queued. Sound packets met on the way stay in audio_.
        // The answer is null if the input ends first and leaves nothing in video_.
        for (int i = 0; i < 1000 && qiv_queue_is_empty(video_); ++i) {
            if (qiv_sw_read_packet(dec_, video_, audio_, subs_) != 0) break;
        }
        return static_cast<AVPacket*>(qiv_queue_pop(video_));
    }
    std::unique_ptr<tagDecObj> obj_;
    qiv_queue* video_ = nullptr;
    qiv_queue* audio_ = nullptr;
    qiv_queue* subs_ = nullptr;
    qiv_sw_dec_ctx* dec_ = nullptr;
};

TEST_F(QivSwDec, OpensMp4AndAnswersGetters) {
    const std::string path = media("a.mp4");
    qiv_sw_dec_ctx* d = open(path);
    ASSERT_NE(d, nullptr);
    int32_t v, a, s;
    qiv_sw_get_stream_indices(d, &v, &a, &s);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(qiv_sw_get_video_codec(d), AV_CODEC_ID_H264);
    EXPECT_EQ(qiv_sw_get_audio_codec(d), AV_CODEC_ID_AAC);
    EXPECT_EQ(qiv_sw_get_width(d), 160);
    EXPECT_EQ(qiv_sw_get_height(d), 120);
    EXPECT_EQ(qiv_sw_get_sample_rate(d), 44100);
    EXPECT_EQ(qiv_sw_get_channels(d), 1);
    // The getter answers whole seconds, cut and not rounded, so the probed fraction is dropped by
    // the cast as well.
    EXPECT_EQ(qiv_sw_get_duration(d), static_cast<int64_t>(std::stod(probe_value(path, "format=duration"))));
    EXPECT_EQ(d->duration_us, qiv_sw_get_duration(d) * 1000000);
    EXPECT_EQ(qiv_sw_get_bit_rate(d), std::stoi(probe_value(path, "format=bit_rate")));
    EXPECT_EQ(qiv_sw_get_file_size(d), static_cast<int64_t>(read_file(path).size()));
    // A plain file that isn't FLV answers 255; the FLV test expects 0.
    EXPECT_EQ(qiv_sw_get_input_kind(d), 255);
    EXPECT_EQ(qiv_sw_get_kind(d), QIV_DEC_KIND_SOFTWARE);
    EXPECT_EQ(qiv_sw_get_output_format(d), 3);
    EXPECT_EQ(qiv_sw_get_buffered_percent(d), 100);
    // Full-size luma plus two quarter-size chroma planes: 19200 + 4800 + 4800 = 28800 bytes.
    EXPECT_EQ(qiv_sw_get_picture_bytes(d), 160 * 120 * 3 / 2);
    EXPECT_EQ(qiv_sw_control(d, 0, 0), 0);
    EXPECT_EQ(qiv_sw_control(d, 1, 0), 0);
    EXPECT_EQ(qiv_sw_control(d, 2, 0), -2);
    EXPECT_EQ(qiv_sw_control(d, 3, 0), -2);
    EXPECT_EQ(qiv_sw_time_of_position(d, 1000), -1) << "no keyframe table";
    qiv_frame_layout layout{};
    EXPECT_EQ(qiv_sw_get_frame_layout(d, 0, &layout), 0);
    EXPECT_EQ(layout.width, 160);
    EXPECT_EQ(layout.height, 120);
    // Row lengths equal the plane widths, so the layout describes tightly packed rows with no
    // alignment padding.
    EXPECT_EQ(layout.linesize[0], 160);
    EXPECT_EQ(layout.linesize[1], 80);
    EXPECT_EQ(layout.linesize[2], 80);
    EXPECT_EQ(qiv_sw_get_frame_layout(d, 1, &layout), -2);
    EXPECT_EQ(qiv_sw_get_frame_layout(d, 7, &layout), -2);
    // The close record got the format, size text and decoder name.
    EXPECT_STREQ(reinterpret_cast<const char*>(qiv_close_record + QIV_CLOSE_OFF_SIZE_TEXT), "160x120");
    EXPECT_STREQ(reinterpret_cast<const char*>(qiv_close_record + QIV_CLOSE_OFF_DECODER), "h264");
    // A substring search, because FFmpeg names this demuxer with a comma-separated list of
    // formats.
    EXPECT_NE(std::strstr(reinterpret_cast<const char*>(qiv_close_record + QIV_CLOSE_OFF_FORMAT), "mp4"), nullptr);
    EXPECT_GE(qiv_close_record_get_int(QIV_CLOSE_OFF_GOP), 1);
}

TEST_F(QivSwDec, PacketsMatchProbe) {
    for (const char* name : {"a.mp4", "a.avi", "a.flv"}) {
        SCOPED_TRACE(name);
        const std::string path = media(name);
        ASSERT_NE(open(path), nullptr);
        EXPECT_EQ(qiv_sw_get_duration(dec_), static_cast<int64_t>(std::stod(probe_value(path, "format=duration"))));
        // The end takes 40 failed reads; the last of them reports it and isn't counted.
        EXPECT_EQ(read_all(), 39) << "40 failed reads before the end is reported";
        const std::vector<ProbePacket> want = probe_packets(path);
        std::vector<ProbePacket> want_v, want_a;
        // Splits by the decoder's own choice of video stream; the rest counts as sound, which
        // holds for these two-stream files.
        for (const ProbePacket& p : want) (p.stream == dec_->video_index ? want_v : want_a).push_back(p);
        // Every packet, then the empty end-of-input packets for the held pictures.
        ASSERT_GE(qiv_queue_count(video_), static_cast<int32_t>(want_v.size()));
        ASSERT_LE(qiv_queue_count(video_), static_cast<int32_t>(want_v.size()) + 17);
        ASSERT_EQ(qiv_queue_count(audio_), static_cast<int32_t>(want_a.size()));
        for (const ProbePacket& w : want_v) {
            auto* p = static_cast<AVPacket*>(qiv_queue_pop(video_));
            EXPECT_EQ(p->dts, w.dts);
            EXPECT_EQ(p->pts, w.pts);
            EXPECT_EQ((p->flags & AV_PKT_FLAG_KEY) != 0, w.key);
            // A start value that no packet should have, so a call that leaves the output untouched
            // is noticed.
            int64_t us = -5;
            qiv_sw_packet_time(dec_, p, &us);
            const AVRational tb = dec_->video_stream->time_base;
            // The packet time comes from dts where there is one, and from pts otherwise.
            const int64_t ts = w.dts != AV_NOPTS_VALUE ? w.dts : w.pts;
            // Stream ticks to microseconds: with a time base of 1/12800, 512 ticks become 40000.
            // The container's start time is already in microseconds and is subtracted as it is,
            // unless it is unknown or negative.
            int64_t expect = av_rescale_q(ts, tb, AVRational{1, 1000000});
            if (dec_->fmt->start_time != AV_NOPTS_VALUE && dec_->fmt->start_time >= 0) expect -= dec_->fmt->start_time;
            EXPECT_EQ(us, expect);
            qiv_sw_free_packet(p);
        }
        // What is left after the real packets must be empty ones. Both queues are emptied here so
        // that the next file in the loop starts clean.
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(video_))) {
            EXPECT_EQ(p->size, 0);
            EXPECT_EQ(p->data, nullptr);
            qiv_sw_free_packet(p);
        }
        while (void* p = qiv_queue_pop(audio_)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
    }
}

TEST_F(QivSwDec, EveryPictureComesOut) {
    for (const char* name : {"a.mp4", "a.avi"}) {
        SCOPED_TRACE(name);
        const std::string path = media(name);
        ASSERT_NE(open(path), nullptr);
        // The video packet count serves as the expected picture count, as these files hold one
        // picture per packet.
        const int want = std::stoi(probe_value(path, "stream=nb_read_packets -select_streams v -count_packets"));
        read_all();
        // A second end of input queues nothing more.
        EXPECT_EQ(read_all(), 39);
        int pictures = 0;
        // Lower than any real time, so the first picture passes the check below.
        int64_t last = INT64_MIN;
        while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(video_))) {
            if (qiv_picture* pic = qiv_sw_decode_video(dec_, p, test_provider, obj_.get())) {
                // Packets arrive in decoding order, but pictures must come out in display order
                // with strictly rising times.
                EXPECT_GT(pic->time, last);
                last = pic->time;
                ++pictures;
            }
            qiv_sw_free_packet(p);
        }
        EXPECT_EQ(pictures, want);
        // After a seek the decoder takes packets again.
        qiv_sw_seek(dec_, 0);
        AVPacket* p = next_video_packet();
        ASSERT_NE(p, nullptr);
        // A size above zero shows that this is real data and not another empty end-of-input
        // packet.
        EXPECT_GT(p->size, 0);
        qiv_picture* pic = nullptr;
        // Allows for decoder delay: the first packets may give no picture. Each packet is freed
        // after use, then replaced, or set to null once a picture came.
        for (int i = 0; i < 64 && pic == nullptr && p != nullptr; ++i) {
            pic = qiv_sw_decode_video(dec_, p, test_provider, obj_.get());
            qiv_sw_free_packet(p);
            p = pic ? nullptr : next_video_packet();
        }
        // Frees the packet fetched last if the loop stopped on its count.
        if (p) qiv_sw_free_packet(p);
        EXPECT_NE(pic, nullptr);
    }
}

TEST_F(QivSwDec, FullQueueReadsNothing) {
    ASSERT_NE(open(media("a.mp4")), nullptr);
    qiv_queue* tiny = qiv_queue_create(1);
    // Stands in for a packet to fill the one-place queue. It lives on the stack, so it is popped
    // and never passed to qiv_sw_free_packet.
    int dummy = 0;
    ASSERT_EQ(qiv_queue_push(tiny, &dummy), 0);
    // One full queue is enough to stop reading, even the subtitle queue for a file without
    // subtitles. The answer is 0, because a full queue is not the end of input.
    EXPECT_EQ(qiv_sw_read_packet(dec_, video_, audio_, tiny), 0);
    EXPECT_EQ(qiv_queue_count(video_) + qiv_queue_count(audio_), 0);
    qiv_queue_pop(tiny);
    qiv_queue_destroy(tiny);
}

TEST_F(QivSwDec, FirstPictureMatchesFfmpeg) {
    const std::string path = media("a.mp4");
    const std::string raw = g_dir + "/first.yuv";
    // ffmpeg decodes the same file to bare planes in Y, U, V order, the layout that the decoder's
    // output is compared with.
    ASSERT_TRUE(run_quiet(std::string(kFf) + "-i " + path + " -frames:v 1 -f rawvideo -pix_fmt yuv420p " + raw));
    const std::vector<uint8_t> want = read_file(raw);
    ASSERT_EQ(want.size(), 160u * 120 * 3 / 2);
    ASSERT_NE(open(path), nullptr);
    qiv_picture* pic = nullptr;
    for (int i = 0; i < 50 && pic == nullptr; ++i) {
        AVPacket* p = next_video_packet();
        ASSERT_NE(p, nullptr);
        pic = qiv_sw_decode_video(dec_, p, test_provider, obj_.get());
        qiv_sw_free_packet(p);
    }
    ASSERT_NE(pic, nullptr);
    ASSERT_EQ(pic->length, static_cast<int32_t>(want.size()));
    // H.264 decoding is exactly defined, so the two results can be compared byte for byte.
    EXPECT_EQ(std::memcmp(pic->data, want.data(), want.size()), 0);
    EXPECT_EQ(obj_->last_video_time.load(), pic->time);
}

// The lateness rule of a phone (a device with a screen); a desktop keeps up
// and drops nothing.
TEST_F(QivSwDec, LatePicturesAreDropped) {
    // The screen size decides drops_late when the input is opened. It is global, so it is put back
    // right after, and the decoder keeps its setting.
    qiv_platform_set_screen_size(480, 320);
    ASSERT_NE(open(media("a.mp4")), nullptr);
    qiv_platform_set_screen_size(0, 0);
    EXPECT_EQ(dec_->drops_late, 1);
    // Let the decoder fill its pipeline first.
    int shown = 0;
    for (int i = 0; i < 40 && shown < 3; ++i) {
        AVPacket* p = next_video_packet();
        ASSERT_NE(p, nullptr);
        if (qiv_sw_decode_video(dec_, p, test_provider, obj_.get())) ++shown;
        qiv_sw_free_packet(p);
    }
    ASSERT_EQ(shown, 3);
    // Pictures come 40 ms apart: each next one is set 600 ms behind the audio
    // clock. Two are dropped, the third shown.
    auto next_late_by = [&](int64_t late) {
        // The time the next picture should have, one 40 ms step after the last. It relies on
        // last_video_time moving on for dropped pictures too, which is checked below.
        const int64_t t = dec_->last_video_time + 40000;
        // For a lateness of 600000 the clock is set to t + 595000.
        obj_->audio_clock.store(t + late - 5000);
        AVPacket* p = next_video_packet();
        EXPECT_NE(p, nullptr);
        const bool got = qiv_sw_decode_video(dec_, p, test_provider, obj_.get()) != nullptr;
        EXPECT_EQ(obj_->last_video_time.load(), t) << "a picture came out, at its own time";
        qiv_sw_free_packet(p);
        return got;
    };
    std::vector<bool> got;
    for (int i = 0; i < 6; ++i) got.push_back(next_late_by(600000));
    // An allowance of 2 gives the pattern of two dropped and one shown, and the count starts again
    // after the shown one.
    EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false, true}));
    EXPECT_EQ(obj_->drop_allowance.load(), 2);
    // 1.2 s behind: allowance 3.
    EXPECT_FALSE(next_late_by(1200000));
    EXPECT_EQ(obj_->drop_allowance.load(), 3);

    // On a desktop every picture comes out, however late.
    ASSERT_NE(open(media("a.mp4")), nullptr);
    EXPECT_EQ(dec_->drops_late, 0);
    shown = 0;
    // The audio clock still stands more than a second ahead from the steps above, so these first
    // pictures are already late and must come out all the same.
    for (int i = 0; i < 40 && shown < 3; ++i) {
        AVPacket* p = next_video_packet();
        ASSERT_NE(p, nullptr);
        if (qiv_sw_decode_video(dec_, p, test_provider, obj_.get())) ++shown;
        qiv_sw_free_packet(p);
    }
    ASSERT_EQ(shown, 3);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(next_late_by(600000)) << i;
}

// A picture carries its own time; pictures whose times do not advance by
// 10 ms (stalled or missing) go on in 25 ms steps.
TEST_F(QivSwDec, StalledTimesAdvance25ms) {
    ASSERT_NE(open(media("a.mp4")), nullptr);
    std::vector<AVPacket*> packets;
    for (int i = 0; i < 20; ++i) {
        AVPacket* p = next_video_packet();
        ASSERT_NE(p, nullptr);
        // Three groups of input: packet 0 keeps its time, 1 to 9 get the time of packet 0, and 10
        // to 19 have none.
        if (i >= 10) p->pts = p->dts = AV_NOPTS_VALUE;  // no time
        packets.push_back(p);
    }
    for (int i = 1; i < 10; ++i) packets[i]->pts = packets[i]->dts = packets[0]->pts;  // stalled
    std::vector<int64_t> times;
    // Takes over the packet: it is decoded, its picture time noted if there is one, and the packet
    // freed.
    auto take = [&](AVPacket* p) {
        if (qiv_picture* pic = qiv_sw_decode_video(dec_, p, test_provider, obj_.get())) times.push_back(pic->time);
        qiv_sw_free_packet(p);
    };
    for (AVPacket* p : packets) take(p);
    for (int i = 0; i < 40; ++i) {  // end of input: the held pictures come out
        // A fresh packet has no data and size 0, which tells the decoder to give out what it
        // holds.
        AVPacket* empty = av_packet_alloc();
        empty->stream_index = dec_->video_index;
        take(empty);
    }
    ASSERT_EQ(times.size(), 20u);
    // The second picture repeats the first time, so it is moved to 25 ms after it, and so on up to
    // 475 ms for the last.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], times[0] + 25000 * int64_t(i)) << i;
}

TEST_F(QivSwDec, SeekLandsOnKeyFrameAtOrBefore) {
    for (const char* name : {"a.mp4", "a.mkv", "a.avi", "a.flv"}) {
        SCOPED_TRACE(name);
        const std::string path = media(name);
        const std::vector<ProbePacket> packets = probe_packets(path);
        ASSERT_NE(open(path), nullptr);
        const AVRational tb = dec_->video_stream->time_base;
        // Going backwards makes the decoder leave a later position each time. With key frames at
        // 0, 1.2 and 2.4 s, second 2 lands on 1.2 s, and seconds 1 and 0 land on 0.
        for (int64_t seconds : {2, 1, 0}) {
            SCOPED_TRACE(seconds);
            // Oracle: the last video key frame whose time is at or before the target.
            const int64_t target = av_rescale_q(seconds, AVRational{1, 1}, tb);
            // (The first key frame when none lies at or before it.)
            int64_t want = AV_NOPTS_VALUE;
            for (const ProbePacket& p : packets) {
                const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
                // Packets are in file order, so the last match wins. One tick of slack covers
                // rounding between time bases.
                if (p.stream == dec_->video_index && p.key && (ts <= target + 1 || want == AV_NOPTS_VALUE)) {
                    want = ts;
                }
            }
            ASSERT_NE(want, AV_NOPTS_VALUE);
            while (void* p = qiv_queue_pop(video_)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
            while (void* p = qiv_queue_pop(audio_)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
            // The answer is the requested time in microseconds, not the time of the key frame
            // reached.
            EXPECT_EQ(qiv_sw_seek(dec_, seconds), seconds * 1000000);
            EXPECT_EQ(dec_->last_video_time, -1);
            // The queues were emptied before the seek, so this packet was read after it.
            AVPacket* p = next_video_packet();
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(p->flags & AV_PKT_FLAG_KEY);
            EXPECT_EQ(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, want);
            qiv_sw_free_packet(p);
        }
    }
    EXPECT_EQ(qiv_sw_seek(dec_, -3), 0);
}

TEST_F(QivSwDec, FlvKeyframeTable) {
    const std::string path = media("a.flv");
    ASSERT_NE(open(path), nullptr);
    EXPECT_EQ(qiv_sw_get_input_kind(dec_), 0);
    EXPECT_EQ(dec_->flv_flag, 1);
    // Oracle: the video key frames' file positions and times.
    std::vector<ProbePacket> keys;
    for (const ProbePacket& p : probe_packets(path)) {
        if (p.stream == dec_->video_index && p.key) keys.push_back(p);
    }
    ASSERT_EQ(dec_->flv_count, static_cast<int32_t>(keys.size()));
    ASSERT_EQ(keys.size(), 3u);
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(static_cast<int64_t>(dec_->flv_positions[i]), keys[i].pos);
        // Table times are in seconds while FLV packet times are in milliseconds, hence the factor
        // 1000 and the tolerance of one.
        EXPECT_NEAR(dec_->flv_times[i] * 1000.0, static_cast<double>(keys[i].dts), 1.0);
    }
    EXPECT_EQ(ff_flv_get_seek_mode(), 0) << "3 entries or fewer: table seek";
    // The answer is the time in milliseconds of the next key frame after a byte position. One byte
    // before the second key frame gives the second entry, one byte after it gives the third.
    EXPECT_EQ(qiv_sw_time_of_position(dec_, 0), static_cast<int64_t>(dec_->flv_times[0] * 1000));
    EXPECT_EQ(qiv_sw_time_of_position(dec_, keys[1].pos - 1), static_cast<int64_t>(dec_->flv_times[1] * 1000));
    EXPECT_EQ(qiv_sw_time_of_position(dec_, keys[1].pos + 1), static_cast<int64_t>(dec_->flv_times[2] * 1000));
    // No key frame follows the last one, which gives -2; a file with no table at all gives -1.
    EXPECT_EQ(qiv_sw_time_of_position(dec_, keys[2].pos), -2);
    EXPECT_EQ(qiv_sw_time_of_position(dec_, keys[2].pos + 100), -2);
    EXPECT_EQ(qiv_sw_get_duration(dec_), 3);
}

TEST_F(QivSwDec, CoverPictureMp3IsAudioOnly) {
    qiv_sw_dec_ctx* d = open(media("cover.mp3"));
    ASSERT_NE(d, nullptr);
    int32_t v, a, s;
    qiv_sw_get_stream_indices(d, &v, &a, &s);
    EXPECT_EQ(v, -1);
    EXPECT_GE(a, 0);
    EXPECT_EQ(qiv_sw_get_audio_codec(d), AV_CODEC_ID_MP3);
    EXPECT_EQ(d->multi_decode_audio, 1);
    EXPECT_EQ(qiv_sw_get_width(d), 0);
    read_all();
    EXPECT_EQ(qiv_queue_count(video_), 0);
    int64_t total = 0;
    const int chunks = decode_queued_audio(d, [&](const qiv_sound_chunk* c) {
        // One channel of 16-bit samples: 88200 bytes a second.
        EXPECT_EQ(c->bytes_per_second, 44100 * 2);
        total += c->duration;
    });
    // An MP3 frame holds 1152 samples, about 26 ms, so 2 seconds make some 77 packets and 50
    // leaves room.
    EXPECT_GT(chunks, 50);
    // Chunk durations are in microseconds. The tolerance of 0.1 s allows for the silence that MP3
    // encoding adds.
    EXPECT_NEAR(static_cast<double>(total), 2e6, 1e5);
}

TEST_F(QivSwDec, SixChannelsMixToStereo) {
    const std::string path = media("six.wav");
    const std::string raw = g_dir + "/six.raw";
    ASSERT_TRUE(run_quiet(std::string(kFf) + "-i " + path + " -f s16le " + raw));
    const std::vector<uint8_t> src = read_file(raw);
    ASSERT_EQ(src.size(), 48000u * 6 * 2);
    qiv_sw_dec_ctx* d = open(path);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(qiv_sw_get_channels(d), 2);
    // The byte rate is that of the stereo output, 192000, and not of the six-channel source.
    EXPECT_EQ(d->bytes_per_second, 48000 * 2 * 2);
    read_all();
    std::vector<int16_t> out;
    decode_queued_audio(d, [&](const qiv_sound_chunk* c) {
        EXPECT_EQ(c->bytes_per_second, 48000 * 4);
        // The division drops the fraction: 4096 bytes last 21333 microseconds.
        EXPECT_EQ(c->duration, static_cast<int64_t>(c->length) * 1000000 / (48000 * 4));
        const auto* s = reinterpret_cast<const int16_t*>(c->data);
        // The length is in bytes, and two bytes make one sample.
        out.insert(out.end(), s, s + c->length / 2);
    });
    ASSERT_EQ(out.size(), 48000u * 2);
    const auto* in = reinterpret_cast<const int16_t*>(src.data());
    for (size_t f = 0; f < 48000; ++f) {
        int32_t sum = 0;
        for (int c = 0; c < 6; ++c) sum += in[f * 6 + c];
        // Both output channels get half the sum of all six. Multiplying first matters in whole
        // numbers: a sum of 5 gives 15 / 6 = 2, while dividing first would give 0. The quotient is
        // cut towards zero.
        const int32_t want = 3 * sum / 6;
        ASSERT_EQ(out[f * 2], want) << f;
        ASSERT_EQ(out[f * 2 + 1], want) << f;
    }
}

TEST_F(QivSwDec, SixChannelAacComesOutStereo) {
    qiv_sw_dec_ctx* d = open(media("six.m4a"));
    ASSERT_NE(d, nullptr);
    // The field keeps the source's channel count, while the getter answers the count after mixing.
    EXPECT_EQ(d->channels, 6);
    EXPECT_EQ(qiv_sw_get_channels(d), 2);
    read_all();
    int64_t t_prev = -1;
    const int chunks = decode_queued_audio(d, [&](const qiv_sound_chunk* c) {
        // A stereo frame of 16-bit samples takes 4 bytes, so a chunk must not end inside one.
        EXPECT_EQ(c->length % 4, 0);
        EXPECT_GT(c->time, t_prev);
        t_prev = c->time;
    });
    // An AAC packet holds 1024 samples, so one second at 48000 makes about 47 packets.
    EXPECT_GT(chunks, 40);
}

TEST_F(QivSwDec, WindowsMediaDecodes) {
    qiv_sw_dec_ctx* d = open(media("a.wmv"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(qiv_sw_get_video_codec(d), AV_CODEC_ID_WMV2);
    EXPECT_EQ(qiv_sw_get_audio_codec(d), AV_CODEC_ID_WMAV2);
    read_all();
    // Two seconds hold 50 pictures; the lower limit leaves room for a few that don't come out.
    EXPECT_GE(decode_queued_video(d), 45);
    EXPECT_GT(decode_queued_audio(d), 10);
}

TEST_F(QivSwDec, OddWidthIsCutAndConverted) {
    qiv_sw_dec_ctx* d = open(media("odd.mp4"));
    ASSERT_NE(d, nullptr);
    // The width is cut to an even number, while the odd height is kept.
    EXPECT_EQ(qiv_sw_get_width(d), 200);
    EXPECT_EQ(qiv_sw_get_height(d), 101);
    EXPECT_EQ(qiv_sw_get_picture_bytes(d), 0) << "source is not 4:2:0";
    read_all();
    struct Case {
        int32_t type;
        int32_t bytes;
    };
    // Output type and expected size for 200x101. Chroma height is rounded up to 51, so type 3
    // takes 20200 + 2 * 5100 = 30400 bytes, type 8 80800, type 2 60600 and type 7 30400.
    const Case cases[] = {
        {3, 200 * 101 + 2 * 100 * 51}, {8, 200 * 101 * 4}, {2, 200 * 101 * 3}, {7, 200 * 101 + 200 * 51}};
    size_t i = 0;
    int pictures = 0;
    while (auto* p = static_cast<AVPacket*>(qiv_queue_pop(video_))) {
        const Case& c = cases[i % 4];
        // The type can change between pictures. It is set before the decode call that converts to
        // it.
        qiv_sw_set_output_format(d, c.type);
        if (qiv_picture* pic = qiv_sw_decode_video(d, p, test_provider, obj_.get())) {
            EXPECT_EQ(pic->length, c.bytes) << c.type;
            ++pictures;
            // Moves on only when a picture came out, so a packet that yields none doesn't use up a
            // type. Eight pictures thus test each type twice.
            ++i;
        }
        qiv_sw_free_packet(p);
    }
    EXPECT_GE(pictures, 8);
}

TEST_F(QivSwDec, PictureLargerThanBufferIsRefused) {
    ASSERT_NE(open(media("a.mp4")), nullptr);
    // Far below the 28800 bytes that this picture needs.
    std::vector<uint8_t> small(1000);
    qiv_picture pic{};
    pic.data = small.data();
    pic.capacity = static_cast<int32_t>(small.size());
    qiv_picture* got = nullptr;
    // Decodes one picture into the large buffer first, so that the decoder has a picture to
    // convert.
    for (int i = 0; i < 20 && got == nullptr; ++i) {
        AVPacket* p = next_video_packet();
        got = qiv_sw_decode_video(dec_, p, test_provider, obj_.get());
        qiv_sw_free_packet(p);
    }
    ASSERT_NE(got, nullptr);
    // The capacity is checked against the picture size, and 0 means that nothing was converted.
    EXPECT_EQ(qiv_sw_convert_picture(dec_, &pic, 3), 0);
}

TEST_F(QivSwDec, EmbeddedSubtitles) {
    qiv_sw_dec_ctx* d = open(media("a.mkv"));
    ASSERT_NE(d, nullptr);
    int32_t v, a, s;
    qiv_sw_get_stream_indices(d, &v, &a, &s);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(d->subtitle_count, 1);
    ASSERT_NE(d->embedded_sub, nullptr);
    EXPECT_EQ(d->embedded_sub->type_letter, 't');
    EXPECT_EQ(d->embedded_sub->is_default, 1);
    EXPECT_EQ(d->embedded_sub->stream_index, 2);
    // Subtitle packets are queued only while embedded subtitles are shown.
    read_all();
    EXPECT_EQ(qiv_queue_count(subs_), 0);
    uint8_t desc[36];
    // Fills the record with a pattern, so the zero byte and the text ends checked below must have
    // been written by the call.
    std::memset(desc, 0xAA, sizeof desc);
    // More than a query: the call also marks embedded subtitles as shown, which makes the second
    // read queue their packets.
    EXPECT_EQ(qiv_sw_subtitle_describe(d, desc), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(desc + 13), "TEXT");
    EXPECT_EQ(std::memcmp(desc + 8, "in", 2), 0);
    EXPECT_EQ(desc[0], 0);
    EXPECT_EQ(obj_->sub_kind_shown.load(), 1);
    // The first read ended at the end of the file, so the input has to go back before the packets
    // can be read again.
    qiv_sw_seek(d, 0);
    read_all();
    EXPECT_EQ(qiv_queue_count(subs_), 2);
}

TEST_F(QivSwDec, TruncatedMkvReadsToTheEnd) {
    qiv_sw_dec_ctx* d = open(media("trunc.mkv"));
    ASSERT_NE(d, nullptr);
    // A file that stops partway ends in the same way as a whole one.
    EXPECT_EQ(read_all(), 39);
    EXPECT_GT(qiv_queue_count(video_), 10);
    decode_queued_video(d);
}

TEST_F(QivSwDec, CorruptDataDecodesWithoutHarm) {
    qiv_sw_dec_ctx* d = open(media("corrupt.mkv"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(read_all(), 39);
    const int pictures = decode_queued_video(d);
    decode_queued_audio(d);
    // A loose lower limit out of 75 pictures, as the damage is random.
    EXPECT_GT(pictures, 10);
}

TEST_F(QivSwDec, BadInputsFailToOpen) {
    // FFmpeg takes the text file for ANSI art video.
    EXPECT_EQ(probe_value(media("notes.txt"), "stream=codec_name"), "ansi");
    for (const std::string& path :
         {media("trunc.mp4"), media("garbage.bin"), media("notes.txt"), g_dir + "/missing.mp4"}) {
        SCOPED_TRACE(path);
        if (path.find("missing") == std::string::npos) {
            // Shows that the file was really made, so the failure to open comes from its content
            // and not from an empty file.
            EXPECT_GT(read_file(path).size(), 40u);
        }
        // Created directly and not through open(), because the failed decoder itself is examined
        // and then closed and destroyed here.
        auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, path.c_str(), obj_.get()));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(qiv_sw_open_input(d, 0, 0), 0);
        EXPECT_EQ(d->fmt, nullptr);
        EXPECT_EQ(d->opened, 0);
        // Every getter and operation stays safe on the failed decoder.
        EXPECT_EQ(qiv_sw_get_duration(d), 0);
        // With no input open the answer is -1, not the 0 of a read that may be tried again.
        EXPECT_EQ(qiv_sw_read_packet(d, video_, audio_, subs_), -1);
        EXPECT_EQ(qiv_sw_seek(d, 3), 0);
        qiv_sw_close(d);
        qiv_sw_destroy(d);
    }
}

TEST_F(QivSwDec, CreateNotesHttpUrlsAsFlv) {
    // The scheme is matched without regard to case, and the .mp4 ending doesn't matter. Nothing is
    // opened, so no network is needed, and creation accepts a null player object.
    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(1, "HTTP://example.invalid/a.mp4", nullptr));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flv_flag, 1);
    EXPECT_EQ(d->video_index, -1);
    EXPECT_EQ(d->proposed_output_type, 3);
    // The number of failed reads before the end is reported, which is why read_all() answers 39.
    EXPECT_EQ(d->read_retry, 40);
    qiv_sw_destroy(d);
}

TEST_F(QivSwDec, FacadeRunsTheSoftwareBackend) {
    // The backend choice is global, so the test sets it again and doesn't depend on what ran
    // before.
    qiv_dec_select_backend_for("4.0");
    void* dec = qiv_dec_create(1, media("a.mp4").c_str(), obj_.get());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(qiv_dec_open_input(dec, 0, 0), 1);
    EXPECT_EQ(qiv_dec_get_kind(dec), 3);
    EXPECT_EQ(qiv_dec_get_duration(dec), 3);
    EXPECT_EQ(qiv_dec_read_packet(dec, video_, audio_, subs_), 0);
    // Goes through the same seek as the direct tests: seconds in, microseconds out.
    EXPECT_EQ(qiv_dec_seek(dec, 1), 1000000);
    qiv_dec_close(dec);
    qiv_dec_destroy(dec);
}

}  // namespace
