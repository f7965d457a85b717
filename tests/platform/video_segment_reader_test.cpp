// Video segment reader: bi-planar 4:2:0 samples of an H.264 movie, with the
// plane description, the pixel format asked for and the reader's states.
#include "platform/video_segment_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/test_util.h"

namespace {

using test_util::TempDir;

// Builds short H.264 movies with the ffmpeg command line and checks what the reader makes of them.
// In the first test the movie is decoded twice, by ffmpeg into raw pictures and by the reader into
// samples, and the two lists must match byte for byte. The reader's plane description is read as
// big-endian numbers, so that row padding can be stripped before comparing. The second test covers
// inputs that must not open and a reader cancelled in mid-movie. Each sample is released before
// the next is fetched, and the reader is closed last.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool make(const std::string& out, const std::string& args) {
    return test_util::run_status("ffmpeg -nostdin -v error -y " + args + " '" + out + "' >/dev/null 2>&1") == 0;
}

// The source's pictures as ffmpeg gives them in bi-planar 4:2:0, one string each.
// Full-range pictures keep their range.
std::vector<std::string> nv12_frames(const std::string& file, int w, int h) {
    const std::string raw = file + ".nv12";
    std::vector<std::string> frames;
    // A failed conversion gives an empty list, which the caller's check of the picture count then
    // reports.
    if (!make(raw, "-i '" + file + "' -vf scale=in_range=full:out_range=full,format=nv12 -f rawvideo")) return frames;
    const std::vector<uint8_t> all = test_util::read_file(raw);
    // Luma takes w * h bytes and chroma half as much: 176 x 144 gives 25344 + 12672 = 38016. The
    // cast comes first so that the product is computed as size_t.
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    for (size_t at = 0; at + size <= all.size(); at += size) {
        frames.emplace_back(reinterpret_cast<const char*>(all.data() + at), size);
    }
    return frames;
}

// A sample's visible picture, tight.
std::string tight(const video_segment_sample* s) {
    // Four 32-bit numbers lie in a row: luma offset, luma row stride, chroma offset, chroma row
    // stride. Both offsets count from base.
    const uint32_t luma_at = be32(s->plane_info);
    const uint32_t luma_rb = be32(s->plane_info + 4);
    const uint32_t chroma_at = be32(s->plane_info + 8);
    const uint32_t chroma_rb = be32(s->plane_info + 12);
    std::string out;
    for (int y = 0; y < s->height; ++y) {
        out.append(reinterpret_cast<const char*>(s->base + luma_at + y * luma_rb), static_cast<size_t>(s->width));
    }
    // Chroma has half the rows but full-width ones, since a row holds width / 2 pairs of two
    // bytes: 72 rows of 176 bytes for a 176 x 144 picture.
    for (int y = 0; y < s->height / 2; ++y) {
        out.append(reinterpret_cast<const char*>(s->base + chroma_at + y * chroma_rb), static_cast<size_t>(s->width));
    }
    return out;
}

TEST(VideoSegmentReader, SamplesAreTheMoviesPicturesInBiPlanarForm) {
    TempDir dir("vsr");
    struct Case {
        const char* name;
        const char* pix_fmt;
        uint32_t format;
    };
    for (const Case& c : {Case{"video.mp4", "yuv420p", VSR_PIXEL_420_VIDEO_RANGE},
                          Case{"full.mp4", "yuvj420p", VSR_PIXEL_420_FULL_RANGE}}) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.name);
        // The B-frames asked for with -bf 2 make decoding order differ from presentation order,
        // which gives the check of rising times below something to catch.
        ASSERT_TRUE(make(file, std::string("-f lavfi -i testsrc=size=176x144:rate=25 -t 1 -pix_fmt ") + c.pix_fmt +
                                   " -c:v libx264 -preset fast -bf 2"));
        const std::vector<std::string> want = nv12_frames(file, 176, 144);
        ASSERT_EQ(want.size(), 25u);
        // Starts non-zero, so the 0 expected below shows that a successful open writes it.
        int32_t error = 1;
        video_segment_reader* r = video_segment_reader_open(file.c_str(), c.format, &error);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(error, 0);
        float w = 0, h = 0;
        video_segment_reader_natural_size(r, &w, &h);
        EXPECT_EQ(w, 176.0f);
        EXPECT_EQ(h, 144.0f);
        std::vector<std::string> got;
        int64_t last_time = -1;
        while (video_segment_sample* s = video_segment_reader_copy_next(r)) {
            EXPECT_EQ(video_segment_reader_status(r), VSR_STATUS_READING);
            EXPECT_EQ(s->pixel_format, c.format);
            EXPECT_EQ(s->width, 176);
            EXPECT_EQ(s->height, 144);
            EXPECT_EQ(be32(s->plane_info + 4) % 16, 0u) << "rows are aligned";
            // The chroma plane may start no earlier than the end of the 144 padded luma rows.
            EXPECT_GE(be32(s->plane_info + 8), be32(s->plane_info) + be32(s->plane_info + 4) * 144);
            EXPECT_GT(s->time_us, last_time) << "presentation order";
            last_time = s->time_us;
            got.push_back(tight(s));
            video_segment_sample_release(s);
        }
        // The state turns to completed once the null sample has ended the loop; asking again still
        // gives null.
        EXPECT_EQ(video_segment_reader_status(r), VSR_STATUS_COMPLETED);
        EXPECT_EQ(video_segment_reader_copy_next(r), nullptr);
        ASSERT_EQ(got.size(), want.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 38016-byte strings.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "picture " << i;
        video_segment_reader_close(r);
    }
}

TEST(VideoSegmentReader, BadFilesAndCancel) {
    av_log_set_level(AV_LOG_QUIET);  // the player routes FFmpeg's messages; here they are not wanted
    TempDir dir("vsr_bad");
    int32_t error = 0;
    EXPECT_EQ(video_segment_reader_open(dir.file("none.mp4").c_str(), VSR_PIXEL_420_VIDEO_RANGE, &error), nullptr);
    EXPECT_LT(error, 0);
    ASSERT_TRUE(test_util::write_file(dir.file("junk.mp4"), "not a movie at all", 18));
    EXPECT_EQ(video_segment_reader_open(dir.file("junk.mp4").c_str(), VSR_PIXEL_420_VIDEO_RANGE, &error), nullptr);
    // A valid file with sound but no picture track must be refused like a broken one.
    const std::string sound = dir.file("sound.m4a");
    ASSERT_TRUE(make(sound, "-f lavfi -i sine=d=0.5 -c:a aac"));
    EXPECT_EQ(video_segment_reader_open(sound.c_str(), VSR_PIXEL_420_VIDEO_RANGE, &error), nullptr);
    // Both the path and the error pointer may be null.
    EXPECT_EQ(video_segment_reader_open(nullptr, VSR_PIXEL_420_VIDEO_RANGE, nullptr), nullptr);

    const std::string file = dir.file("clip.mp4");
    ASSERT_TRUE(make(file, "-f lavfi -i testsrc=size=64x48:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264"));
    EXPECT_EQ(video_segment_reader_open(file.c_str(), 0x12345678, &error), nullptr) << "unknown pixel format";
    video_segment_reader* r = video_segment_reader_open(file.c_str(), VSR_PIXEL_420_VIDEO_RANGE, &error);
    ASSERT_NE(r, nullptr);
    // One sample is taken first, so the cancel meets a reader that has already begun delivering.
    video_segment_sample* s = video_segment_reader_copy_next(r);
    ASSERT_NE(s, nullptr);
    video_segment_sample_release(s);
    video_segment_reader_cancel(r);
    EXPECT_EQ(video_segment_reader_status(r), VSR_STATUS_CANCELLED);
    EXPECT_EQ(video_segment_reader_copy_next(r), nullptr);
    video_segment_reader_close(r);
    // The status, close and release calls all accept null.
    EXPECT_EQ(video_segment_reader_status(nullptr), VSR_STATUS_UNKNOWN);
    video_segment_reader_close(nullptr);
    video_segment_sample_release(nullptr);
}

}  // namespace
