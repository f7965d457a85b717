// Media information and thumbnails: checked against ffprobe and ffmpeg.

#include "qiv_player/qiv_gmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "support/qiv_player_lib/qiv_test_media.h"

namespace fs = std::filesystem;

namespace {

using qiv_test::capture;
using qiv_test::read_file;
using qiv_test::TempDir;
using qiv_test::write_file;

// ffprobe's "flat" output as key -> value (quotes removed).
std::map<std::string, std::string> probe(const std::string& file) {
    std::string text = capture(
        "ffprobe -v error -show_entries stream=codec_name,codec_type,width,height,channels,"
        "sample_rate:format=duration,format_name,size -of flat '" +
        file + "'");
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

// The decoded picture ffmpeg gives at `seconds`, scaled to w x h, as RGBA.
std::vector<uint8_t> ffmpeg_rgba(const std::string& file, double seconds, int w, int h) {
    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "ffmpeg -v error -ss %.3f -i '%s' -frames:v 1 -vf scale=%d:%d:flags=bicubic "
             "-f rawvideo -pix_fmt rgba -",
             seconds, file.c_str(), w, h);
    std::string out = capture(cmd);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The first picture whose time is `seconds` after the container's start or
// later, found by decoding from the start (no seeking; ffmpeg counts times
// from the container's start), scaled to w x h, as RGBA.
std::vector<uint8_t> ffmpeg_rgba_decoded(const std::string& file, double seconds, int w, int h) {
    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "ffmpeg -v error -i '%s' -vf 'trim=start=%.6f,scale=%d:%d:flags=bicubic' -frames:v 1 "
             "-f rawvideo -pix_fmt rgba -",
             file.c_str(), seconds, w, h);
    std::string out = capture(cmd);
    return std::vector<uint8_t>(out.begin(), out.end());
}

double psnr_rgb(const uint8_t* a, const uint8_t* b, size_t pixels) {
    double se = 0;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
            se += d * d;
        }
    }
    double mse = se / double(pixels * 3);
    if (mse == 0) return 100.0;
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Picture content changes once a second (testsrc at 1 fps, repeated at 25 fps),
// with a key frame at every second.
const char* kMp4 =
    "-f lavfi -i testsrc=size=320x180:rate=1 -f lavfi -i sine=f=440:sample_rate=44100 "
    "-vf fps=25 -t 8 -c:v libx264 -g 25 -crf 18 -pix_fmt yuv420p -c:a aac -ac 2";
const char* kMkv =
    "-f lavfi -i testsrc=size=160x90:rate=1 -f lavfi -i sine=f=300:sample_rate=22050 "
    "-vf fps=25 -t 4 -c:v mpeg4 -g 25 -q:v 3 -c:a libmp3lame -ac 1";
const char* kMp3 = "-f lavfi -i sine=f=500:sample_rate=48000 -t 3 -c:a libmp3lame -ac 2";

// ffmpeg with args into the folder; the file's path.
std::string make(const TempDir& dir, const char* name, const std::string& args) {
    EXPECT_FALSE(qiv_test::make_media(dir.path(), name, args).empty()) << args;
    return dir.file(name);
}

// Collects the results the worker hands to the callback.
struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    struct Item {
        int32_t status;
        std::string path;
        int32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
        int32_t video_count = 0, audio_count = 0;
    };
    std::vector<Item> items;

    static void callback(void* user, qiv_gmt_result* r) {
        auto* self = static_cast<Collector*>(user);
        Item it;
        it.status = r->status;
        it.path = r->path != nullptr ? r->path : "";
        if (r->picture != nullptr) {
            it.width = r->picture->width;
            it.height = r->picture->height;
            it.rgba.assign(r->picture->data, r->picture->data + size_t(it.width) * it.height * 4);
        }
        if (r->info != nullptr) {
            it.video_count = r->info->video_count;
            it.audio_count = r->info->audio_count;
        }
        std::lock_guard<std::mutex> lock(self->mu);
        self->items.push_back(std::move(it));
        self->cv.notify_all();
    }

    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return items.size() >= n; });
    }
};

struct Worker {
    Worker() { EXPECT_EQ(qiv_gmt_start(), QIV_GMT_OK); }
    ~Worker() {
        if (qiv_gmt_get_worker() != nullptr) qiv_gmt_stop(qiv_gmt_get_worker(), 1);
    }
};

int32_t add(const std::string& path, int64_t pos, int32_t w, int32_t h, Collector* c) {
    tagInput in{path.c_str(), pos, w, h, c != nullptr ? &Collector::callback : nullptr, c};
    return qiv_gmt_add_task(&in);
}

}  // namespace

TEST(QivGmt, MediaInformationEqualsFfprobe) {
    TempDir dir("qiv_gmt");
    std::string mp4 = make(dir, "a.mp4", kMp4);
    std::string mkv = make(dir, "b.mkv", kMkv);
    std::string mp3 = make(dir, "c.mp3", kMp3);
    for (const std::string& file : {mp4, mkv, mp3}) {
        SCOPED_TRACE(file);
        auto kv = probe(file);
        qiv_media_file media;
        ASSERT_EQ(qiv_gmt_open_media(file.c_str(), &media), QIV_GMT_OK);
        qiv_media_info* info = nullptr;
        ASSERT_EQ(get_media_info(&media, &info), QIV_GMT_OK);
        ASSERT_NE(info, nullptr);
        ASSERT_NE(info->general, nullptr);
        EXPECT_STREQ(info->general->file_name, file.c_str());
        EXPECT_EQ(std::string(info->general->format_name), kv["format.format_name"]);
        EXPECT_EQ(info->general->file_size, std::stoll(kv["format.size"]));
        EXPECT_NEAR(double(info->general->duration), std::stod(kv["format.duration"]), 1.0);
        EXPECT_EQ(info->general->has_subtitle, 0);

        int video = -1, audio = -1;
        for (int i = 0; i < 4; ++i) {
            std::string type = kv["streams.stream." + std::to_string(i) + ".codec_type"];
            if (type == "video" && video < 0) video = i;
            if (type == "audio" && audio < 0) audio = i;
        }
        EXPECT_EQ(info->video_count, video >= 0 ? 1 : 0);
        EXPECT_EQ(info->audio_count, audio >= 0 ? 1 : 0);
        if (video >= 0 && info->video[0] != nullptr) {
            std::string p = "streams.stream." + std::to_string(video) + ".";
            const qiv_media_video* v = info->video[0];
            EXPECT_EQ(std::string(v->codec_name), kv[p + "codec_name"]);
            EXPECT_STREQ(avcodec_get_name(AVCodecID(v->codec_id)), kv[p + "codec_name"].c_str());
            EXPECT_GT(strlen(v->codec_long_name), 0u);
            EXPECT_EQ(v->width, std::stoi(kv[p + "width"]));
            EXPECT_EQ(v->height, std::stoi(kv[p + "height"]));
            EXPECT_NEAR(v->frame_rate, 25.0, 0.01);
        }
        if (audio >= 0 && info->audio[0] != nullptr) {
            std::string p = "streams.stream." + std::to_string(audio) + ".";
            const qiv_media_audio* a = info->audio[0];
            EXPECT_EQ(std::string(a->codec_name), kv[p + "codec_name"]);
            EXPECT_STREQ(avcodec_get_name(AVCodecID(a->codec_id)), kv[p + "codec_name"].c_str());
            EXPECT_EQ(a->channels, std::stoi(kv[p + "channels"]));
            EXPECT_EQ(a->sample_rate, std::stoi(kv[p + "sample_rate"]));
        }
        for (int i = 1; i < QIV_MEDIA_MAX_STREAMS; ++i) {
            EXPECT_EQ(info->video[i], nullptr);
            EXPECT_EQ(info->audio[i], nullptr);
        }
        qiv_gmt_free_media_info(info);
        qiv_gmt_close_media(&media);
    }
}

TEST(QivGmt, SubtitleStreamSetsTheFlag) {
    TempDir dir("qiv_gmt");
    std::string srt = dir.file("s.srt");
    write_file(srt, "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n");
    std::string out = qiv_test::make_media(
        dir.path(), "s.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=10 -i '" + srt + "' -t 2 -c:v libx264 -pix_fmt yuv420p -c:s mov_text");
    ASSERT_FALSE(out.empty());
    qiv_media_file media;
    ASSERT_EQ(qiv_gmt_open_media(out.c_str(), &media), QIV_GMT_OK);
    qiv_media_info* info = nullptr;
    ASSERT_EQ(get_media_info(&media, &info), QIV_GMT_OK);
    EXPECT_EQ(info->general->has_subtitle, 1);
    qiv_gmt_free_media_info(info);
    qiv_gmt_close_media(&media);
}

TEST(QivGmt, OpenFailures) {
    TempDir dir("qiv_gmt");
    std::string text = dir.file("t.txt");
    write_file(text, "not a media file at all");
    qiv_media_file media;
    EXPECT_EQ(qiv_gmt_open_media(dir.file("missing.mp4").c_str(), &media), QIV_GMT_ERR_OPEN);
    EXPECT_EQ(media.format, nullptr);
    EXPECT_NE(qiv_gmt_open_media(text.c_str(), &media), QIV_GMT_OK);
    EXPECT_EQ(media.format, nullptr);
    qiv_media_info* info = reinterpret_cast<qiv_media_info*>(1);
    EXPECT_EQ(get_media_info(nullptr, &info), QIV_GMT_ERR_ARG);
    EXPECT_EQ(info, nullptr);
}

TEST(QivGmt, ThumbnailMatchesFfmpegAtTheSameTime) {
    TempDir dir("qiv_gmt");
    std::string mp4 = make(dir, "a.mp4", kMp4);
    Worker worker;
    Collector c;
    ASSERT_EQ(add(mp4, 3, 320, 180, &c), QIV_GMT_OK);    // full size
    ASSERT_EQ(add(mp4, 5, 160, 90, &c), QIV_GMT_OK);     // scaled down
    ASSERT_EQ(add(mp4, 3, 640, 360, &c), QIV_GMT_OK);    // larger than the video: video size
    ASSERT_EQ(add(mp4, 600, 320, 180, &c), QIV_GMT_OK);  // past the end: half the duration
    ASSERT_TRUE(c.wait_for(4));

    struct Want {
        double at;
        int w, h;
    };
    const Want want[] = {{3, 320, 180}, {5, 160, 90}, {3, 320, 180}, {4, 320, 180}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& it = c.items[i];
        EXPECT_EQ(it.status, QIV_GMT_HAS_INFO | QIV_GMT_HAS_PICTURE);
        EXPECT_EQ(it.path, mp4);
        EXPECT_EQ(it.video_count, 1);
        EXPECT_EQ(it.audio_count, 1);
        ASSERT_EQ(it.width, want[i].w);
        ASSERT_EQ(it.height, want[i].h);
        std::vector<uint8_t> ref = ffmpeg_rgba(mp4, want[i].at, want[i].w, want[i].h);
        ASSERT_EQ(ref.size(), it.rgba.size());
        EXPECT_GT(psnr_rgb(it.rgba.data(), ref.data(), size_t(it.width) * it.height), 30.0);
        if (i != 0) continue;
        // A picture of another second differs plainly (the test would see a wrong time).
        std::vector<uint8_t> other = ffmpeg_rgba(mp4, want[i].at - 2, want[i].w, want[i].h);
        EXPECT_LT(psnr_rgb(it.rgba.data(), other.data(), size_t(it.width) * it.height), 30.0);
    }
}

// In every container the thumbnail at T is the picture ffmpeg shows at T, also
// where the video starts a few milliseconds after the container (MKV, WebM,
// FLV, TS with their sound), at a key frame and between key frames, and a
// rotated stream comes out turned as ffmpeg turns it.
TEST(QivGmt, ThumbnailAtTIsFfmpegsPictureInEveryContainer) {
    TempDir dir("qiv_gmt_containers");
    // Content changes once a second; a key frame every two seconds.
    const std::string av =
        "-f lavfi -i testsrc=size=160x90:rate=1 -f lavfi -i sine=f=440:sample_rate=44100 "
        "-vf fps=25 -t 7 -g 50 ";
    struct Container {
        const char* name;
        std::string args;
    };
    const Container containers[] = {
        {"a.mp4", av + "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"a.mov", av + "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"a.mkv", av + "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"a.webm", av + "-c:v libvpx -b:v 400k -c:a libopus"},
        {"a.avi", av + "-c:v mpeg4 -q:v 3 -c:a libmp3lame"},
        {"a.flv", av + "-c:v flv -q:v 3 -c:a libmp3lame -ar 44100"},
        {"a.ts", av + "-c:v mpeg2video -q:v 3 -c:a mp2"},
    };
    std::vector<std::string> files;
    for (const auto& c : containers) files.push_back(make(dir, c.name, c.args));
    // The same MP4 with a display matrix that turns it a quarter.
    files.push_back(make(dir, "turned.mp4", "-i '" + files[0] + "' -c copy -metadata:s:v:0 rotate=90"));

    Worker worker;
    Collector c;
    const int64_t positions[] = {2, 3, 5};  // at a key frame, a second after one, and later
    for (const std::string& f : files)
        for (int64_t t : positions) ASSERT_EQ(add(f, t, 160, 160, &c), QIV_GMT_OK);
    ASSERT_TRUE(c.wait_for(files.size() * 3));

    size_t i = 0;
    for (const std::string& f : files) {
        const bool turned = f.find("turned") != std::string::npos;
        for (int64_t t : positions) {
            SCOPED_TRACE(f + " at " + std::to_string(t));
            const auto& it = c.items[i++];
            ASSERT_EQ(it.status, QIV_GMT_HAS_INFO | QIV_GMT_HAS_PICTURE);
            // The video's size as shown: 160 x 90, or 90 x 160 turned.
            ASSERT_EQ(it.width, turned ? 90 : 160);
            ASSERT_EQ(it.height, turned ? 160 : 90);
            std::vector<uint8_t> ref = ffmpeg_rgba(f, double(t), it.width, it.height);
            ASSERT_EQ(ref.size(), it.rgba.size());
            const size_t pixels = size_t(it.width) * it.height;
            EXPECT_GT(psnr_rgb(it.rgba.data(), ref.data(), pixels), 30.0);
            // The picture of the second before differs plainly.
            std::vector<uint8_t> before = ffmpeg_rgba_decoded(f, double(t - 1), it.width, it.height);
            ASSERT_EQ(before.size(), it.rgba.size());
            EXPECT_LT(psnr_rgb(it.rgba.data(), before.data(), pixels), 25.0);
        }
    }
}

// Streams with B-frames: in MPEG-TS a key frame is decoded before it is
// shown, and the container seeks by decoding times, so a seek to T itself
// lands after the key frame that shows at T and the picture would come a
// key frame late. The thumbnail at T is still the picture ffmpeg shows at T,
// in TS (H.264 and MPEG-2) as in Matroska.
TEST(QivGmt, ThumbnailAtTOfStreamsWithBFramesIsFfmpegsPicture) {
    TempDir dir("qiv_gmt_bframes");
    // Content changes once a second, with a key frame at each change.
    const std::string av =
        "-f lavfi -i testsrc=size=160x90:rate=1 -f lavfi -i sine=f=440:sample_rate=44100 "
        "-vf fps=25 -t 7 -g 25 -bf 2 ";
    const std::string files[] = {
        make(dir, "h264.ts", av + "-c:v libx264 -pix_fmt yuv420p -c:a mp2"),
        make(dir, "mpeg2.ts", av + "-c:v mpeg2video -q:v 3 -c:a mp2"),
        make(dir, "h264.mkv", av + "-c:v libx264 -pix_fmt yuv420p -c:a aac"),
    };
    Worker worker;
    Collector c;
    const int64_t positions[] = {1, 2, 4};
    for (const std::string& f : files)
        for (int64_t t : positions) ASSERT_EQ(add(f, t, 160, 90, &c), QIV_GMT_OK);
    ASSERT_TRUE(c.wait_for(std::size(files) * std::size(positions)));

    size_t i = 0;
    for (const std::string& f : files) {
        for (int64_t t : positions) {
            SCOPED_TRACE(f + " at " + std::to_string(t));
            const auto& it = c.items[i++];
            ASSERT_EQ(it.status, QIV_GMT_HAS_INFO | QIV_GMT_HAS_PICTURE);
            ASSERT_EQ(it.width, 160);
            ASSERT_EQ(it.height, 90);
            const size_t pixels = size_t(it.width) * it.height;
            std::vector<uint8_t> ref = ffmpeg_rgba(f, double(t), it.width, it.height);
            ASSERT_EQ(ref.size(), it.rgba.size());
            EXPECT_GT(psnr_rgb(it.rgba.data(), ref.data(), pixels), 30.0);
            // The picture of the second after differs plainly.
            std::vector<uint8_t> late = ffmpeg_rgba_decoded(f, double(t + 1), it.width, it.height);
            ASSERT_EQ(late.size(), it.rgba.size());
            EXPECT_LT(psnr_rgb(it.rgba.data(), late.data(), pixels), 25.0);
        }
    }
}

TEST(QivGmt, UnknownStreamDurationAndUnreadableFiles) {
    TempDir dir("qiv_gmt");
    std::string mkv = make(dir, "b.mkv", kMkv);  // Matroska streams carry no duration
    std::string text = dir.file("t.txt");
    write_file(text, "plain text");
    Worker worker;
    Collector c;
    ASSERT_EQ(add(mkv, 2, 160, 90, &c), QIV_GMT_OK);
    ASSERT_EQ(add(text, 1, 16, 16, &c), QIV_GMT_OK);
    ASSERT_TRUE(c.wait_for(2));
    EXPECT_EQ(c.items[0].status, QIV_GMT_HAS_INFO | QIV_GMT_HAS_PICTURE);
    // The picture is the one after the key frame at or before 2 s.
    double key = -1;
    {
        std::string csv = capture(
            "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags "
            "-of csv=p=0 '" +
            mkv + "'");
        size_t pos = 0;
        while (pos < csv.size()) {
            size_t nl = csv.find('\n', pos);
            if (nl == std::string::npos) nl = csv.size();
            std::string line = csv.substr(pos, nl - pos);
            pos = nl + 1;
            size_t comma = line.find(',');
            if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
            double t = std::stod(line.substr(0, comma));
            if (t <= 2.0 && t > key) key = t;
        }
    }
    ASSERT_GE(key, 0.0);
    std::vector<uint8_t> ref = ffmpeg_rgba(mkv, key + 0.06, 160, 90);
    ASSERT_EQ(ref.size(), c.items[0].rgba.size());
    EXPECT_GT(psnr_rgb(c.items[0].rgba.data(), ref.data(), 160 * 90), 30.0);
    EXPECT_EQ(c.items[1].status, 0);
    EXPECT_EQ(c.items[1].path, text);
    EXPECT_TRUE(c.items[1].rgba.empty());
}

TEST(QivGmt, AudioOnlyFileHasInformationButNoPicture) {
    TempDir dir("qiv_gmt");
    std::string mp3 = make(dir, "c.mp3", kMp3);
    Worker worker;
    Collector c;
    ASSERT_EQ(add(mp3, 1, 32, 32, &c), QIV_GMT_OK);
    ASSERT_TRUE(c.wait_for(1));
    EXPECT_EQ(c.items[0].status, QIV_GMT_HAS_INFO);
    EXPECT_EQ(c.items[0].video_count, 0);
    EXPECT_EQ(c.items[0].audio_count, 1);
}

TEST(QivGmt, PreviewArgumentsAndShortFiles) {
    TempDir dir("qiv_gmt");
    // Two seconds, a single key frame: a seek to 1 s finds no key frame after it.
    std::string one = make(dir, "one.mp4", "-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p");
    qiv_media_file media;
    ASSERT_EQ(qiv_gmt_open_media(one.c_str(), &media), QIV_GMT_OK);
    tagFrameInfo* pic = nullptr;
    EXPECT_EQ(get_preview_image(nullptr, &media, 1, 0, 48, &pic), QIV_GMT_ERR_ARG);
    EXPECT_EQ(get_preview_image(nullptr, nullptr, 1, 64, 48, &pic), QIV_GMT_ERR_ARG);
    EXPECT_EQ(pic, nullptr);
    ASSERT_EQ(get_preview_image(nullptr, &media, 1, 64, 48, &pic), QIV_GMT_OK);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->width, 64);
    EXPECT_EQ(pic->height, 48);
    qiv_gmt_free_picture(pic);
    qiv_gmt_close_media(&media);
}

TEST(QivGmt, BmpOfThreeByTwo) {
    TempDir dir("qiv_gmt");
    // Rows top down: red, green, blue / white, black, (10,20,30).
    const uint8_t rgba[] = {255, 0,   0,   255, 0, 255, 0, 255, 0,  0,  255, 255,
                            255, 255, 255, 255, 0, 0,   0, 255, 10, 20, 30,  255};
    std::string path = dir.file("p.bmp");
    ASSERT_EQ(qiv_gmt_write_bmp(nullptr, path.c_str(), rgba, 3, 2, 24), QIV_GMT_OK);
    std::vector<uint8_t> f = read_file(path);
    ASSERT_EQ(f.size(), 54u + 2 * 12);
    auto u16 = [&](size_t at) { return unsigned(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(u32(2), 78u);
    EXPECT_EQ(u32(6), 0u);
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(14), 40u);
    EXPECT_EQ(u32(18), 3u);
    EXPECT_EQ(u32(22), 2u);
    EXPECT_EQ(u16(26), 1u);
    EXPECT_EQ(u16(28), 24u);
    EXPECT_EQ(u32(30), 0u);
    EXPECT_EQ(u32(34), 24u);
    for (size_t at = 38; at < 54; ++at) EXPECT_EQ(f[at], 0) << at;
    // Bottom row first, BGR, padded to 12 bytes.
    const uint8_t rows[] = {255, 255, 255, 0, 0, 0, 30, 20, 10, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.end()), std::vector<uint8_t>(rows, rows + 24));
    // An independent decoder reads it back as the original picture.
    std::string out = capture("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgba -");
    ASSERT_EQ(out.size(), sizeof rgba);
    EXPECT_EQ(memcmp(out.data(), rgba, sizeof rgba), 0);

    EXPECT_EQ(qiv_gmt_write_bmp(nullptr, dir.file("no/such/dir.bmp").c_str(), rgba, 3, 2, 24), QIV_GMT_ERR_OPEN);
    EXPECT_EQ(qiv_gmt_write_bmp(nullptr, path.c_str(), rgba, 0, 2, 24), QIV_GMT_ERR_ARG);
}

TEST(QivGmt, SavePictureOfAThumbnail) {
    TempDir dir("qiv_gmt");
    std::string mp4 = make(dir, "a.mp4", kMp4);
    std::vector<uint8_t> px(4 * 4 * 4, 200);
    tagFrameInfo small{px.data(), 4, 4};
    std::string early = dir.file("early.bmp");
    // Without the worker nothing is written.
    EXPECT_EQ(qiv_gmt_save_picture(&small, early.c_str()), QIV_GMT_OK);
    EXPECT_FALSE(fs::exists(early));

    Worker worker;
    EXPECT_EQ(qiv_gmt_save_picture(nullptr, early.c_str()), QIV_GMT_ERR_ARG);
    EXPECT_EQ(qiv_gmt_save_picture(&small, nullptr), QIV_GMT_ERR_OPEN);
    EXPECT_EQ(qiv_gmt_save_picture(&small, dir.file("x/y.bmp").c_str()), QIV_GMT_ERR_OPEN);

    // Saved from inside the callback, as an application does.
    struct Ctx {
        std::string bmp;
        int32_t saved = -1;
        std::vector<uint8_t> rgba;
        Collector c;
    } ctx;
    ctx.bmp = dir.file("thumb.bmp");
    auto cb = [](void* user, qiv_gmt_result* r) {
        auto* x = static_cast<Ctx*>(user);
        // The worker cannot be stopped from its own thread.
        EXPECT_EQ(qiv_gmt_stop(qiv_gmt_get_worker(), 1), QIV_GMT_ERR_BUSY);
        if (r->picture != nullptr) {
            x->saved = qiv_gmt_save_picture(r->picture, x->bmp.c_str());
            x->rgba.assign(r->picture->data, r->picture->data + size_t(r->picture->width) * r->picture->height * 4);
        }
        Collector::callback(&x->c, r);
    };
    tagInput in{mp4.c_str(), 3, 160, 90, cb, &ctx};
    ASSERT_EQ(qiv_gmt_add_task(&in), QIV_GMT_OK);
    ASSERT_TRUE(ctx.c.wait_for(1));
    ASSERT_EQ(ctx.saved, QIV_GMT_OK);
    std::string out = capture("ffmpeg -v error -i '" + ctx.bmp + "' -f rawvideo -pix_fmt rgba -");
    ASSERT_EQ(out.size(), ctx.rgba.size());
    for (size_t i = 0; i < out.size(); i += 4) {  // alpha is not stored
        ASSERT_EQ(memcmp(out.data() + i, ctx.rgba.data() + i, 3), 0) << i;
    }
}

TEST(QivGmt, TaskArgumentsAndWorkerLife) {
    TempDir dir("qiv_gmt");
    std::string mp4 = make(dir, "a.mp4", kMp4);
    EXPECT_EQ(add(mp4, 1, 32, 32, nullptr), QIV_GMT_ERR_ARG);  // no worker
    ASSERT_EQ(qiv_gmt_start(), QIV_GMT_OK);
    qiv_gmt_worker* w = qiv_gmt_get_worker();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qiv_gmt_start(), QIV_GMT_OK);  // once
    EXPECT_EQ(qiv_gmt_get_worker(), w);
    EXPECT_EQ(qiv_gmt_add_task(nullptr), QIV_GMT_ERR_ARG);
    tagInput bad{nullptr, 1, 32, 32, nullptr, nullptr};
    EXPECT_EQ(qiv_gmt_add_task(&bad), QIV_GMT_ERR_ARG);
    EXPECT_EQ(add(mp4, -1, 32, 32, nullptr), QIV_GMT_ERR_ARG);
    EXPECT_EQ(add(mp4, 1, -32, 32, nullptr), QIV_GMT_ERR_ARG);
    EXPECT_EQ(add(mp4, 1, 32, -32, nullptr), QIV_GMT_ERR_ARG);
    EXPECT_EQ(qiv_gmt_stop(w, 7), QIV_GMT_ERR_ARG);

    // A task without a callback keeps its result queued: mode 2 refuses to stop.
    ASSERT_EQ(add(mp4, 1, 32, 32, nullptr), QIV_GMT_OK);
    for (int i = 0; i < 3000 && qiv_queue_count(w->results) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(qiv_queue_count(w->results), 1);
    EXPECT_EQ(qiv_gmt_stop(w, 2), QIV_GMT_ERR_BUSY);

    // Fill the task queue beyond its capacity, then stop with tasks pending:
    // everything queued is freed (the leak checker watches).
    int accepted = 0, refused = 0;
    for (int i = 0; i < QIV_GMT_QUEUE_CAPACITY + 20; ++i) {
        int32_t s = add(mp4, 1, 32, 32, nullptr);
        if (s == QIV_GMT_OK)
            ++accepted;
        else if (s == QIV_GMT_ERR_BUSY)
            ++refused;
    }
    EXPECT_GE(accepted, QIV_GMT_QUEUE_CAPACITY);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(qiv_gmt_stop(w, 1), QIV_GMT_OK);
    EXPECT_EQ(qiv_gmt_get_worker(), nullptr);
    EXPECT_EQ(qiv_gmt_stop(w, 1), QIV_GMT_ERR_ARG);  // already gone
}
