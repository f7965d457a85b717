// MP4 segment writer: tables, layout, and real H.264 from ffmpeg written into
// segments that ffprobe and ffmpeg read back.
#include "qiv_decoder/qiv_mp4_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

using qiv_test::capture;
using qiv_test::kFfmpeg;
using qiv_test::read_file;

// A small avcC record: one SPS (4 bytes) and one PPS (2 bytes).
const std::vector<uint8_t> kAvcc = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};

// Each test works in a directory of its own, so checks for files that must not exist cannot meet
// leftovers of another test.
class Mp4WriterTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = qiv_test::make_temp_dir("mp4w"); }
    void TearDown() override { qiv_test::remove_dir(dir_); }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    // max is the number of samples the tables take; 0 does not mean none, as most tests add
    // samples with it. A failed create is only recorded here and gives null, so callers check the
    // pointer before using it.
    qiv_mp4_writer* create(const std::string& file, int32_t max = 0, const std::vector<uint8_t>& avcc = kAvcc) {
        qiv_mp4_writer* w = nullptr;
        EXPECT_EQ(QIV_MP4_OK,
                  qiv_mp4_create(&w, file.c_str(), max, 320, 240, avcc.data(), static_cast<int32_t>(avcc.size())));
        return w;
    }

    std::string dir_;
};

// A length-prefixed sample of one NAL unit of `n` bytes.
std::vector<uint8_t> sample(uint8_t type, size_t n) {
    // n = 10 gives 14 bytes: the length 00 00 00 0A, the type byte and nine filler bytes. n must
    // be at least 1, since the type is written at index 4.
    std::vector<uint8_t> s(4 + n, 0xAB);
    s[0] = static_cast<uint8_t>(n >> 24);
    s[1] = static_cast<uint8_t>(n >> 16);
    s[2] = static_cast<uint8_t>(n >> 8);
    s[3] = static_cast<uint8_t>(n);
    // The low five bits are the H.264 unit type: 0x65 is a key picture slice, 0x41 an ordinary
    // one. The tests pass the key flag separately, and not always in agreement with it.
    s[4] = type;
    return s;
}

// The sample is taken by value because the writer may rewrite the buffer it is given.
int32_t add(qiv_mp4_writer* w, std::vector<uint8_t> s, bool key, int64_t dts, int64_t pts) {
    return qiv_mp4_add_sample(w, s.data(), static_cast<int32_t>(s.size()), key ? 1 : 0, dts, pts);
}

// Reads a big-endian number; at + 3 must lie inside the buffer.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Top-level boxes of a file: (type, offset, size).
struct Box {
    std::string type;
    size_t at;
    uint32_t size;
};
// Steps from box to box by the size field, which counts its own 8-byte header. Fewer than 8
// remaining bytes end the walk.
std::vector<Box> top_boxes(const std::vector<uint8_t>& f) {
    std::vector<Box> out;
    size_t at = 0;
    while (at + 8 <= f.size()) {
        const uint32_t size = be32(f, at);
        out.push_back({std::string(reinterpret_cast<const char*>(&f[at + 4]), 4), at, size});
        // A size below 8 cannot cover the header, and 0 would repeat the same box for ever; the
        // odd box is kept in the list so that a test sees it.
        if (size < 8) break;
        at += size;
    }
    return out;
}

// ------------------------------------------------------------ the tables --

TEST_F(Mp4WriterTest, SampleDurationsRunAheadOfTheSamples) {
    struct Case {
        std::vector<int64_t> dts;
        // The last entry is a run still open, {0, 0}, and counts towards stts_count.
        std::vector<qiv_mp4_run> stts;
        // The first sample has no predecessor and counts as 40 ms: 40 + 33 + 33 + 34 gives the 140
        // of the second case, and a single sample gives 40.
        uint64_t duration;
    };
    const std::vector<Case> cases = {
        {{0, 40, 80, 120}, {{3, 40}, {0, 0}}, 160},
        {{1000, 1033, 1066, 1100}, {{2, 33}, {1, 34}, {0, 0}}, 140},
        {{500}, {{0, 0}}, 40},
    };
    for (const Case& c : cases) {
        qiv_mp4_writer* w = create(path("t.m4v"));
        ASSERT_NE(w, nullptr);
        for (int64_t d : c.dts) ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x41, 10), false, d, d));
        // The tables are inspected inside the open writer, so this has to come before
        // qiv_mp4_finish.
        const qiv_mp4_stbl& t = w->movie.stbl;
        ASSERT_EQ(c.stts.size(), t.stts_count);
        for (size_t i = 0; i < c.stts.size(); ++i) {
            EXPECT_EQ(c.stts[i].count, t.stts[i].count) << i;
            EXPECT_EQ(c.stts[i].value, t.stts[i].value) << i;
        }
        EXPECT_EQ(c.duration, w->movie.media_duration);
        EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
    }
}

TEST_F(Mp4WriterTest, KeyframesOffsetsSizesAndCompositionRuns) {
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    // pts - dts: 80, 80, 0 (pts 0 counts as none), 40
    const int64_t dts[] = {0, 40, 80, 120, 160, 200};
    // The differences are 80, 80, none, 40, 40, 40. Equal neighbours share an entry, which leaves
    // the three runs checked below: two of 80, one of 0 and three of 40.
    const int64_t pts[] = {80, 120, 0, 160, 200, 240};
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x41, 10 + i), i == 0 || i == 4, dts[i], pts[i]));
    }
    const qiv_mp4_stbl& t = w->movie.stbl;
    ASSERT_EQ(2u, t.stss_count);
    // Key frames are listed by sample number counted from 1, so indexes 0 and 4 appear as 1 and 5.
    // All samples here have type 0x41, so the list follows the key flag and not the data.
    EXPECT_EQ(1u, t.stss[0]);
    EXPECT_EQ(5u, t.stss[1]);
    ASSERT_EQ(6u, t.stsz_count);
    // Sample data starts after 32 bytes of ftyp, 8 of free and the 8-byte mdat header.
    uint32_t offset = 48;
    for (uint32_t i = 0; i < 6; ++i) {
        // Four length bytes plus a unit of 10 + i bytes, so the offsets run 48, 62, 77 and so on,
        // with one entry per sample and no gaps.
        EXPECT_EQ(14 + i, t.stsz[i]);
        EXPECT_EQ(offset, t.stco[i]);
        offset += t.stsz[i];
    }
    ASSERT_EQ(3u, t.ctts_count);
    EXPECT_EQ(2u, t.ctts[0].count);
    EXPECT_EQ(80u, t.ctts[0].value);
    EXPECT_EQ(1u, t.ctts[1].count);
    EXPECT_EQ(0u, t.ctts[1].value);
    EXPECT_EQ(3u, t.ctts[2].count);
    EXPECT_EQ(40u, t.ctts[2].value);
    EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
}

// ---------------------------------------------------------------- Annex B --

// A presentation time before the decode time (a repeated time moved on by
// its caller) gives no offset: the table's offsets are unsigned.
TEST_F(Mp4WriterTest, PresentationBeforeDecodeGivesNoOffset) {
    qiv_mp4_writer* w = create(path("neg.m4v"));
    ASSERT_NE(w, nullptr);
    // 990 - 1000 is -10, which an unsigned 32-bit field would hold as 4,294,967,286 and a player
    // would take for a huge delay; 0 is stored instead. The next sample gives 1120 - 1040 = 80.
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x65, 10), true, 1000, 990));
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x41, 10), false, 1040, 1120));
    const qiv_mp4_stbl& t = w->movie.stbl;
    ASSERT_EQ(2u, t.ctts_count);
    EXPECT_EQ(0u, t.ctts[0].value);
    EXPECT_EQ(80u, t.ctts[1].value);
    EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
}

TEST_F(Mp4WriterTest, AnnexBStartCodesBecomeLengths) {
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    // Four-byte start codes only: rewritten in place.
    std::vector<uint8_t> a = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x06, 7, 8};
    // A four-byte start code and a four-byte length take the same room, so the 16 bytes keep their
    // size: the units of 5 and 3 bytes get their lengths where the codes stood.
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_add_sample(w, a.data(), 16, 1, 0, 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 3, 0x06, 7, 8}), a);
    // A three-byte start code after the first: written with a 32-bit length,
    // one byte longer; the caller's buffer stays as it was.
    std::vector<uint8_t> b = {0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 5, 0, 0, 0, 1, 0x65, 6};
    const std::vector<uint8_t> b_in = b;
    // 17 bytes go in and 18 come out, which no longer fits the caller's buffer.
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_add_sample(w, b.data(), static_cast<int32_t>(b.size()), 1, 40, 40));
    EXPECT_EQ(b_in, b);
    // Length-prefixed data is written unchanged.
    std::vector<uint8_t> c = {0, 0, 1, 0, 0x41};
    // The length 256 is 00 00 01 00, which begins just like a three-byte start code. The writer
    // has to see that the length matches the data and leave it alone.
    c.resize(4 + 256, 0x11);
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_add_sample(w, c.data(), static_cast<int32_t>(c.size()), 0, 80, 80));
    // The table holds the size as written, 18, not the 17 passed in; the offset of the next sample
    // depends on it.
    EXPECT_EQ(18u, w->movie.stbl.stsz[1]);
    EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));

    const std::vector<uint8_t> f = read_file(path("t.m4v"));
    ASSERT_GE(f.size(), 48u + 16 + 18 + 260);
    // a was rewritten in place, so after the call it equals what the file must hold. The three
    // samples lie at 48, 64 and 82.
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(f.begin() + 48, f.begin() + 64));
    const std::vector<uint8_t> b_out = {0, 0, 0, 2, 0x67, 9, 0, 0, 0, 2, 0x68, 5, 0, 0, 0, 2, 0x65, 6};
    EXPECT_EQ(b_out, std::vector<uint8_t>(f.begin() + 64, f.begin() + 82));
    EXPECT_EQ(c, std::vector<uint8_t>(f.begin() + 82, f.begin() + 82 + 260));
}

// ----------------------------------------------------------- the layout --

TEST_F(Mp4WriterTest, FinishedFileLayout) {
    // While it is open the segment exists only under the ".part" name, so a file at the final path
    // is a finished one; finishing moves it there.
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(test_util::file_exists(path("t.m4v")));  // written under its temporary name
    EXPECT_TRUE(test_util::file_exists(path("t.m4v.part")));
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x65, 100), true, 0, 0));
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x41, 50), false, 40, 40));
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
    EXPECT_FALSE(test_util::file_exists(path("t.m4v.part")));

    const std::vector<uint8_t> f = read_file(path("t.m4v"));
    // The ftyp box of 32 bytes with its brands, then an empty free box of 8.
    const std::vector<uint8_t> head = {0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,
                                       2,   0,   'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1',
                                       'm', 'p', '4', '1', 0,   0,   0,   8,   'f', 'r', 'e', 'e'};
    ASSERT_GT(f.size(), 48u);
    // The next eight bytes are the mdat header, whose size depends on the samples and is checked
    // through the box list.
    EXPECT_EQ(head, std::vector<uint8_t>(f.begin(), f.begin() + 40));
    const std::vector<Box> boxes = top_boxes(f);
    ASSERT_EQ(4u, boxes.size());
    EXPECT_EQ("mdat", boxes[2].type);
    // An 8-byte header and two samples of 4 + 100 and 4 + 50 bytes. The size can be known only at
    // the end, so this shows that finishing fills it in.
    EXPECT_EQ(8u + 104 + 54, boxes[2].size);
    EXPECT_EQ("moov", boxes[3].type);
    // The moov box comes last and ends exactly with the file, with nothing after it.
    EXPECT_EQ(f.size(), boxes[3].at + boxes[3].size);
    // The sample table's boxes in their order, the avcC record unchanged.
    const std::string moov(f.begin() + static_cast<long>(boxes[3].at), f.end());
    size_t last = 0;
    for (const char* type : {"mvhd", "tkhd", "mdhd", "hdlr", "vmhd", "dref", "url ", "stsd", "avc1", "avcC", "stts",
                             "stss", "ctts", "stsc", "stsz", "stco"}) {
        // Each search starts at the beginning and finds the first occurrence, which must lie
        // behind the previous one; a box out of order fails here.
        const size_t at = moov.find(type);
        ASSERT_NE(std::string::npos, at) << type;
        EXPECT_GT(at, last) << type;
        last = at;
    }
    const size_t avcc = moov.find("avcC");
    // The size stands in the four bytes before the type: 8 for the header and 17 for the record,
    // 25 in all.
    EXPECT_EQ(8 + kAvcc.size(), be32(std::vector<uint8_t>(moov.begin(), moov.end()), avcc - 4));
    EXPECT_EQ(std::string(kAvcc.begin(), kAvcc.end()), moov.substr(avcc + 4, kAvcc.size()));
}

TEST_F(Mp4WriterTest, DiscardedWriterLeavesNothing) {
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x65, 100), true, 0, 0));
    // The second argument 1 discards the segment. That is a success, not an error, and both the
    // temporary and the final name are left empty.
    EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 1));
    EXPECT_FALSE(test_util::file_exists(path("t.m4v")));
    EXPECT_FALSE(test_util::file_exists(path("t.m4v.part")));
}

TEST_F(Mp4WriterTest, OlderSegmentAtThePathIsReplaced) {
    ASSERT_TRUE(qiv_test::write_file(path("t.m4v"), std::string("old segment")));
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    // The old file goes when the writer is created, not when it finishes, so an old segment cannot
    // be mistaken for the new one in between; discarding the new one would not bring it back.
    EXPECT_FALSE(test_util::file_exists(path("t.m4v")));
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x65, 10), true, 0, 0));
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
    EXPECT_EQ("ftyp", top_boxes(read_file(path("t.m4v")))[0].type);
}

// ------------------------------------------------------------ refusals --

TEST_F(Mp4WriterTest, BadArgumentsAndRecordsWithoutParameterSetsAreRefused) {
    // The low five bits of 0xE0 give the number of SPS, here 0.
    const std::vector<uint8_t> no_sps = {1, 0x42, 0, 0x1E, 0xFF, 0xE0, 1, 0, 2, 0x68, 0xCE};
    // One SPS is present, but the last byte, the number of PPS, is 0.
    const std::vector<uint8_t> no_pps = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 0};
    // The SPS claims 9 bytes where only 2 follow, so reading by the stated length would run past
    // the record.
    const std::vector<uint8_t> cut = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67, 0x42};
    // Start codes instead of a record: the first byte is 0 where an avcC record has its version,
    // 1.
    const std::vector<uint8_t> annexb = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    const std::vector<uint8_t> empty;
    struct Case {
        const char* name;
        std::vector<uint8_t> avcc;
        int32_t max, width, height;
    };
    // Each row has one fault, and the others are valid, so a refusal can be put down to it. The
    // height of 70,000 does not fit the 16 bits that the format gives a picture side.
    const std::vector<Case> cases = {
        {"no sps", no_sps, 0, 320, 240},  {"no pps", no_pps, 0, 320, 240},       {"cut", cut, 0, 320, 240},
        {"annex b", annexb, 0, 320, 240}, {"empty", empty, 0, 320, 240},         {"width 0", kAvcc, 0, 0, 240},
        {"height", kAvcc, 0, 320, 70000}, {"negative max", kAvcc, -1, 320, 240},
    };
    for (const Case& c : cases) {
        qiv_mp4_writer* w = nullptr;
        EXPECT_EQ(QIV_MP4_BAD_ARGUMENT,
                  qiv_mp4_create(&w, path("t.m4v").c_str(), c.max, c.width, c.height,
                                 c.avcc.empty() ? nullptr : c.avcc.data(), static_cast<int32_t>(c.avcc.size())))
            << c.name;
        EXPECT_EQ(nullptr, w);
        // A refused create leaves no temporary file behind.
        EXPECT_FALSE(test_util::file_exists(path("t.m4v.part"))) << c.name;
    }
    qiv_mp4_writer* w = nullptr;
    // The arguments are valid but the directory does not exist, which is told apart from a bad
    // argument by its own code.
    EXPECT_EQ(QIV_MP4_OPEN_FAILED, qiv_mp4_create(&w, path("missing/t.m4v").c_str(), 0, 320, 240, kAvcc.data(),
                                                  static_cast<int32_t>(kAvcc.size())));
    EXPECT_EQ(nullptr, w);
}

TEST_F(Mp4WriterTest, LinkAtTheTemporaryNameIsNotFollowed) {
    const std::string victim = path("victim");
    ASSERT_TRUE(qiv_test::write_file(victim, std::string("keep")));
    // The link stands where the writer puts its temporary file. Writing through it would overwrite
    // "keep", so the writer has to make a new file in its place.
    ASSERT_EQ(0, ::symlink(victim.c_str(), path("t.m4v.part").c_str()));
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x65, 10), true, 0, 0));
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
    EXPECT_EQ("keep", test_util::read_text(victim));
}

TEST_F(Mp4WriterTest, SamplesBeyondTheTablesOrTheOffsetsAreRefused) {
    qiv_mp4_writer* w = create(path("t.m4v"), 3);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x41, 10), i == 0, i * 40, i * 40));
    EXPECT_EQ(QIV_MP4_FULL, add(w, sample(0x41, 10), false, 120, 120));
    // The refused fourth sample leaves the tables at three entries, and the segment can still be
    // finished with those.
    EXPECT_EQ(3u, w->movie.stbl.stsz_count);
    EXPECT_EQ(QIV_MP4_BAD_ARGUMENT, qiv_mp4_add_sample(w, nullptr, 10, 0, 0, 0));
    EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));

    // A sample that would end past 4 GiB (stco and the mdat size are 32-bit).
    w = create(path("u.m4v"));
    ASSERT_NE(w, nullptr);
    // Moves the end of the data by hand instead of writing 4 GiB. 256 bytes remain below the
    // limit, and the sample needs 1,004.
    w->data_end = 0xFFFFFF00u;
    EXPECT_EQ(QIV_MP4_TOO_LARGE, add(w, sample(0x65, 1000), true, 0, 0));
    EXPECT_EQ(0u, w->movie.stbl.stsz_count);
    // A refusal changes neither the tables nor the position, so a shorter sample could still
    // follow.
    EXPECT_EQ(0xFFFFFF00u, w->data_end);
    // Discarded, because the position set above no longer matches the file.
    EXPECT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 1));
}

TEST_F(Mp4WriterTest, FailedWriteFailsTheSegment) {
    qiv_mp4_writer* w = create(path("t.m4v"));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(QIV_MP4_OK, add(w, sample(0x65, 100), true, 0, 0));
    // The file size limit makes the next write fail with EFBIG.
    const sighandler_t old = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    rlimit small = saved;
    // The first sample ends at byte 152, well inside the limit; the next one of 8,196 bytes
    // crosses it. Only the soft limit is lowered, so it can be raised again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // The result is kept and checked only after the limit and the signal handler are back, so that
    // a failing check cannot leave them changed.
    const int32_t rc = add(w, sample(0x41, 8192), false, 40, 40);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old);
    EXPECT_EQ(QIV_MP4_WRITE_FAILED, rc);
    // The failure sticks: the limit is gone and the sample is small, yet it is refused, since the
    // data already has a hole.
    EXPECT_EQ(QIV_MP4_WRITE_FAILED, add(w, sample(0x41, 10), false, 80, 80));
    // Finishing reports the failure and removes the file, even though a normal finish was asked
    // for.
    EXPECT_EQ(QIV_MP4_WRITE_FAILED, qiv_mp4_finish(w, 0));
    EXPECT_FALSE(test_util::file_exists(path("t.m4v")));
    EXPECT_FALSE(test_util::file_exists(path("t.m4v.part")));
}

// ------------------------------------------------- real H.264 from ffmpeg --

struct Packet {
    std::vector<uint8_t> data;
    bool key;
    // Times are in milliseconds, the unit the writer is given them in.
    int64_t dts_ms;
    int64_t pts_ms;
};

struct Source {
    // Kept in avcC form for Annex B packets as well, since the writer needs the record either way.
    std::vector<uint8_t> avcc;
    int width = 0;
    int height = 0;
    std::vector<Packet> packets;
};

// The video packets of a media file in decode order, optionally passed
// through FFmpeg's MP4-to-Annex B filter.
bool demux(const std::string& file, bool annexb, Source* out) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    const int vi = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    AVBSFContext* bsf = nullptr;
    if (vi >= 0) {
        const AVStream* st = fmt->streams[vi];
        out->avcc.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
        out->width = st->codecpar->width;
        out->height = st->codecpar->height;
        if (annexb) {
            // The filter must have its parameters and time base before av_bsf_init. The comma
            // expression turns the assignment into a true value so that it fits into the chain,
            // which stops at the first failure.
            ok = av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf) >= 0 &&
                 avcodec_parameters_copy(bsf->par_in, st->codecpar) >= 0 && (bsf->time_base_in = st->time_base, true) &&
                 av_bsf_init(bsf) >= 0;
        }
    } else {
        ok = false;
    }
    AVPacket* pkt = av_packet_alloc();
    const AVRational ms{1, 1000};
    // Copies the data, because the packet is released and used again for the next one. The
    // stream's time base also holds for filtered packets, as the filter was given the same one.
    auto keep = [&](const AVPacket* p) {
        const AVRational tb = fmt->streams[vi]->time_base;
        out->packets.push_back({std::vector<uint8_t>(p->data, p->data + p->size), (p->flags & AV_PKT_FLAG_KEY) != 0,
                                av_rescale_q(p->dts, tb, ms), av_rescale_q(p->pts, tb, ms)});
    };
    while (ok && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            if (bsf == nullptr) {
                keep(pkt);
            } else if (av_bsf_send_packet(bsf, pkt) >= 0) {
                // Sending hands the contents over to the filter and leaves pkt blank, so it can
                // receive the output. The filter is emptied before the next packet is sent, or it
                // could refuse that one.
                while (av_bsf_receive_packet(bsf, pkt) >= 0) {
                    keep(pkt);
                    av_packet_unref(pkt);
                }
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // bsf is still null when no filter was asked for, which av_bsf_free accepts.
    av_bsf_free(&bsf);
    avformat_close_input(&fmt);
    // A file that yields no packets counts as a failure, so the callers do not compare two empty
    // lists.
    return ok && !out->packets.empty();
}

// Empty lines are left out, which lets callers look at the first character of a line without a
// check.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// The picture MD5s of `ffmpeg -f framemd5`, without the timestamps.
std::vector<std::string> picture_md5s(const std::string& file) {
    std::vector<std::string> out;
    for (const std::string& l : lines(capture(std::string(kFfmpeg) + "-i '" + file + "' -map 0:v -f framemd5 -"))) {
        // Header lines of the framemd5 output start with '#'.
        if (l[0] == '#') continue;
        // The hash is the last field of a line. The fields before it hold times, which may differ
        // between a source and its segment.
        out.push_back(l.substr(l.rfind(',') + 1));
    }
    return out;
}

// A segment of every packet of the source, checked by ffprobe and ffmpeg:
// frame count, keyframe flags, the times the writer's tables give, and the
// pictures (the same MD5s as the source's).
void check_segment(const std::string& dir, const std::string& media, bool annexb) {
    SCOPED_TRACE(media + (annexb ? " (Annex B)" : ""));
    Source src;
    ASSERT_TRUE(demux(media, annexb, &src));
    // The same name is used for each call; creating the writer replaces the segment of the call
    // before.
    const std::string seg = dir + "/seg.m4v";
    qiv_mp4_writer* w = nullptr;
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_create(&w, seg.c_str(), 1000, src.width, src.height, src.avcc.data(),
                                         static_cast<int32_t>(src.avcc.size())));
    // What the tables say: each sample's file decode time is the sum of the
    // deltas before it; its composition offset is pts - dts (0 for pts <= 0).
    std::vector<std::string> expected;
    int64_t file_dts = 0;
    int64_t prev = 0;
    for (size_t i = 0; i < src.packets.size(); ++i) {
        Packet& p = src.packets[i];
        // Follows the writer's rule that a previous time of 0 means none: the sample after decode
        // time 0 gets 40 ms, even where the real distance at 30 frames a second is 33.
        const int64_t delta = prev == 0 ? 40 : p.dts_ms - prev;
        prev = p.dts_ms;
        // The first sample stands at 0 in the file whatever its own decode time, so its delta is
        // not added.
        if (i > 0) file_dts += delta;
        const int64_t offset = p.pts_ms > 0 ? p.pts_ms - p.dts_ms : 0;
        expected.push_back(std::to_string(file_dts + offset) + "," + std::to_string(file_dts) + "," +
                           (p.key ? "K" : "_"));
        ASSERT_EQ(QIV_MP4_OK, qiv_mp4_add_sample(w, p.data.data(), static_cast<int32_t>(p.data.size()), p.key ? 1 : 0,
                                                 p.dts_ms, p.pts_ms));
    }
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));

    // The last sample has no duration of its own: the time table counts one
    // sample less than the file holds (the packets below are all there).
    const std::string probe = "ffprobe -v error -select_streams v:0 ";
    EXPECT_EQ("h264," + std::to_string(src.width) + "," + std::to_string(src.height) + "," +
                  std::to_string(src.packets.size() - 1),
              lines(capture(probe + "-show_entries stream=codec_name,width,height,nb_frames -of csv=p=0 '" + seg + "'"))
                  .at(0));
    std::vector<std::string> got;
    for (const std::string& l :
         lines(capture(probe + "-show_entries packet=pts,dts,flags -of csv=p=0 '" + seg + "'"))) {
        got.push_back(l.substr(0, l.size() - 1));  // the flags' second letter (discard) is always '_'
    }
    // ffprobe prints the times in units of the track, so they match these millisecond values only
    // if the track counts 1,000 units a second.
    EXPECT_EQ(expected, got);
    // Error output is joined to the normal output, so a complaint while decoding the whole segment
    // makes the text non-empty.
    EXPECT_EQ("", capture(std::string(kFfmpeg) + "-i '" + seg + "' -f null - 2>&1"));
    const std::vector<std::string> want = picture_md5s(media);
    // Makes sure that the reference itself is complete, one picture for each packet, before the
    // two lists are compared.
    EXPECT_EQ(src.packets.size(), want.size());
    EXPECT_EQ(want, picture_md5s(seg));
}

TEST_F(Mp4WriterTest, FfmpegH264SegmentsReadBack) {
    struct Case {
        const char* name;
        const char* args;
    };
    // Without B-frames the pictures need no reordering; with them, presentation and decode times
    // differ and composition offsets come into play, at a frame rate that gives uneven
    // milliseconds. Three slices put several units into one packet, so more than one start code or
    // length has to be handled per sample.
    const std::vector<Case> cases = {
        {"plain.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -bf 0 -g 25"},
        {"bframes.mp4", "-f lavfi -i testsrc=size=330x186:rate=30 -t 2 -c:v libx264 -bf 3 -g 20"},
        {"slices.mp4", "-f lavfi -i testsrc=size=640x360:rate=25 -t 1 -c:v libx264 -x264-params slices=3 -g 10"},
    };
    for (const Case& c : cases) {
        const std::string media = qiv_test::make_media(dir_, c.name, c.args);
        ASSERT_FALSE(media.empty()) << c.name;
        // The packets go in once with length prefixes and once with start codes; both segments
        // must decode to the pictures of the source.
        check_segment(dir_, media, false);
        check_segment(dir_, media, true);
    }
}

TEST_F(Mp4WriterTest, EmptySegmentIsAValidFile) {
    const std::string media =
        qiv_test::make_media(dir_, "src.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.2 -c:v libx264");
    Source src;
    ASSERT_TRUE(demux(media, false, &src));
    // Uses the record of a real stream, because ffprobe reads the codec and picture size back,
    // which the short record of the other tests is not made for.
    qiv_mp4_writer* w = create(path("t.m4v"), 0, src.avcc);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(QIV_MP4_OK, qiv_mp4_finish(w, 0));
    const std::vector<Box> boxes = top_boxes(read_file(path("t.m4v")));
    ASSERT_EQ(4u, boxes.size());
    // No samples leave the mdat box with its header alone, but the box and the moov box are still
    // written.
    EXPECT_EQ(8u, boxes[2].size);
    const std::string probe = "ffprobe -v error -select_streams v:0 ";
    EXPECT_EQ("h264,320,240",
              lines(capture(probe + "-show_entries stream=codec_name,width,height -of csv=p=0 '" + path("t.m4v") + "'"))
                  .at(0));
    // The file reads without error and holds no packet.
    EXPECT_EQ("", capture(probe + "-show_entries packet=pts -of csv=p=0 '" + path("t.m4v") + "' 2>&1"));
}

}  // namespace
