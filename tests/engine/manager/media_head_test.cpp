// Media heads: bit rates and head ranges of ffmpeg-made FLV, ASF and
// RealMedia files against ffprobe, heads cut short or garbled, and the AMF0
// walk of FLV metadata.
#include "engine/manager/media_head.h"
#include "engine/runtime/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "engine/runtime/settings.h"

namespace {

// Checks the parser that turns the first bytes of an FLV, ASF or RealMedia file into a bit rate
// and the units to fetch early. Expected values come from ffprobe, from sizes read directly out of
// the file, or from heads built by hand. Tests of whole heads go through the fixture's parse(),
// which leaves its results in ranges_ and rate_, so they must be read before the next parse(). The
// FLV metadata tests also call the FLV functions directly on script data made with a small byte
// builder. Tests that create media need ffmpeg, and those that compare rates need ffprobe as well.
constexpr uint32_t kUnit = 16384;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // (index, num)
using Bytes = std::vector<uint8_t>;

// Holds the state a parse needs: settings and the range module are brought up before the list is
// initialised and taken down in the reverse order. The list has to be cleared while the range
// module is still up, which is why TearDown starts with it.
class MediaHead : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, range_module_init());
        range_list_init(&ranges_);
    }
    void TearDown() override {
        range_list_clear(&ranges_);
        range_module_uninit();
        settings_uninit();
    }
    // Parses the first length bytes of data, copied into a buffer of exactly
    // that size so that any read past it is caught.
    int32_t parse(const Bytes& data, size_t length, uint64_t file_size, uint32_t type) {
        // Emptied first so that runs() shows the ranges of this call alone, even when a test
        // parses in a loop.
        range_list_clear(&ranges_);
        // A marker value: a parse that returns without setting the rate is caught by the
        // comparisons that follow.
        rate_ = 0xDEADBEEF;
        Bytes head(data.begin(), data.begin() + static_cast<long>(std::min(length, data.size())));
        // An empty head is passed as a null pointer with length 0, so the parser must cope with
        // that too. The file size is separate from the head's length, since the head is only the
        // start of the file.
        return vod_parse_media_head(head.empty() ? nullptr : head.data(), static_cast<uint32_t>(head.size()), file_size,
                                    type, &ranges_, &rate_, nullptr);
    }
    // Copies the linked list into a vector in list order, so a whole result can be compared with
    // one EXPECT_EQ and is printed when it differs.
    Runs runs() const {
        Runs v;
        for (RANGE_LIST_NODE* n = ranges_.head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
        return v;
    }
    RANGE_LIST ranges_{};
    uint32_t rate_ = 0;
    test_util::TempDir dir_{"media_head"};
};

// The sum of the streams' bit rates that ffprobe shows (streams without one left out).
uint64_t ffprobe_stream_rates(const std::string& file) {
    std::istringstream in(
        test_util::capture("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + file + "'"));
    uint64_t sum = 0;
    for (std::string line; std::getline(in, line);) {
        // ffprobe prints one line per stream, with "N/A" where it knows no rate. Testing the first
        // character for a digit skips those, on which stoull would throw.
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') sum += std::stoull(line);
    }
    return sum;
}

// Makes two seconds of test picture and tone with the given codecs and returns the path. The
// caller's options decide what is kept: "-an" drops the sound and "-vn" the picture.
std::string make_media(const std::string& dir, const std::string& name, const std::string& codecs) {
    const std::string file = dir + "/" + name;
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi "
        "-i sine=frequency=440:sample_rate=22050 -t 2 " +
        codecs + " '" + file + "'";
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. After
    // a failed run the caller goes on with a missing or incomplete file.
    EXPECT_EQ(0, test_util::run_status(cmd)) << cmd;
    return file;
}

size_t find(const Bytes& data, const Bytes& needle) {
    // Written as a sum so that data shorter than the needle ends the loop at once; subtracting the
    // sizes would wrap around in unsigned arithmetic.
    for (size_t i = 0; i + needle.size() <= data.size(); ++i) {
        if (std::memcmp(data.data() + i, needle.data(), needle.size()) == 0) return i;
    }
    return std::string::npos;
}

// Reads eight bytes with the lowest first, starting from the top one: 01 02 followed by six zeros
// gives 0x0201 = 513.
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The units from byte pos to the end of a file of size bytes.
Runs tail_units(uint64_t pos, uint64_t size) {
    if (pos >= size) return {};
    const uint32_t first = static_cast<uint32_t>(pos / kUnit);
    // The last byte is at size - 1, so a file of exactly 32768 bytes ends in unit 1, not 2. For
    // pos 50000 and size 70000, first is 3 and last is 69999 / 16384 = 4, which gives the run {3,
    // 2}.
    const uint32_t last = static_cast<uint32_t>((size - 1) / kUnit);
    return {{first, last - first + 1}};
}

// ---- files made by ffmpeg ----

TEST_F(MediaHead, FfmpegFilesGiveTheBitRateFfprobeShows) {
    struct Case {
        const char* name;
        uint32_t type;
        const char* codecs;
    };
    // Bit rates of whole kilobits (of 1024 bits) survive the FLV metadata's
    // rounding; ffprobe gives no video rate for ASF, hence the sound-only file.
    const Case cases[] = {
        {"a.flv", MEDIA_TYPE_FLV, "-c:v flv1 -b:v 819200 -c:a libmp3lame -b:a 65536"},
        {"b.flv", MEDIA_TYPE_FLV, "-c:v flv1 -b:v 307200 -an"},
        {"a.rm", MEDIA_TYPE_RM, "-c:v rv20 -b:v 300k -c:a ac3 -b:a 64k"},
        {"a.wma", MEDIA_TYPE_ASF, "-vn -c:a wmav2 -b:a 64k -f asf"},
        {"b.wma", MEDIA_TYPE_ASF, "-vn -c:a wmav2 -b:a 128k -f asf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = make_media(dir_.path(), c.name, c.codecs);
        const Bytes data = test_util::read_file(file);
        // Ensures that the kUnit bytes parsed below are a true prefix of the file and that the
        // parser does not see all of it.
        ASSERT_GT(data.size(), kUnit);
        const uint64_t expected = ffprobe_stream_rates(file);
        // Without this, a failed ffprobe would give 0 and could agree with a parser that found no
        // rate.
        ASSERT_GT(expected, 0u);
        // the first unit holds every head here
        ASSERT_EQ(0, parse(data, kUnit, data.size(), c.type));
        EXPECT_EQ(expected, rate_);
        if (c.type == MEDIA_TYPE_FLV) {
            // After the 9 byte file header and 4 bytes of previous tag size, the tag type is at 13
            // and its data size at 14 to 16, highest byte first. The data begins at 24, so the
            // head range runs from unit 0 through the unit of byte 24 + meta - 1. With meta =
            // 16361 that byte is 16384 and two units are needed.
            const uint32_t meta = uint32_t(data[14]) << 16 | uint32_t(data[15]) << 8 | data[16];
            EXPECT_EQ((Runs{{0, static_cast<uint32_t>((24 + meta - 1) / kUnit + 1)}}), runs());
        } else if (c.type == MEDIA_TYPE_ASF) {
            // Finds the object that holds the packets by its 16 byte identifier. Its 64-bit size
            // follows the identifier and counts from the object's start, so adding the two gives
            // the first byte after the packets.
            const size_t at = find(
                data, {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
            ASSERT_NE(std::string::npos, at);
            const uint64_t data_end = at + le64(&data[at + 16]);
            // sound only: no index after the packets, nothing to fetch early
            EXPECT_EQ(tail_units(data_end, data.size()), runs());
        }
    }
}

// The video counterpart of the sound-only ASF cases. The expected rate is written out as 500000 +
// 64000 because ffprobe cannot supply the sum, and the file now ends with an index that has to be
// fetched early.
TEST_F(MediaHead, AsfWithVideoGivesTheMaximumRateOfItsStreams) {
    const std::string file = make_media(dir_.path(), "a.wmv", "-c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k");
    const Bytes data = test_util::read_file(file);
    ASSERT_EQ(0, parse(data, kUnit, data.size(), MEDIA_TYPE_ASF));
    EXPECT_EQ(564000u, rate_);  // the rates asked of the two encoders
    // the simple index after the packets is the head range
    const size_t at =
        find(data, {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
    ASSERT_NE(std::string::npos, at);
    const uint64_t data_end = at + le64(&data[at + 16]);
    // Proves that something follows the packets. Otherwise tail_units would be empty and the next
    // check would no longer cover the index.
    ASSERT_LT(data_end, data.size());
    EXPECT_EQ(tail_units(data_end, data.size()), runs());
    // ffprobe shows the sound's rate only; it is part of the sum
    EXPECT_EQ(64000u, ffprobe_stream_rates(file));
}

// Uses a hand-made head because the index position must be a known number. The 82 bytes given
// stand for a file of 70000, so the index at 50000 lies far outside them and can only be reported,
// not read.
TEST_F(MediaHead, RealMediaIndexIsAHeadRange) {
    // A head with PROP (index at 50000, average rate 123456), then DATA.
    Bytes d = {'.', 'R', 'M', 'F', 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    // The size field of 50 covers the whole chunk: 10 bytes here, nine 32-bit words, and two
    // 16-bit values at the end. It has to be changed if a word is added.
    const Bytes prop_head = {'P', 'R', 'O', 'P', 0, 0, 0, 50, 0, 0};
    d.insert(d.end(), prop_head.begin(), prop_head.end());
    const uint32_t words[] = {200000, 123456, 1000, 500, 10, 2000, 0, 50000, 300};
    for (uint32_t w : words) {
        uint8_t b[4];
        // RealMedia numbers are stored with the highest byte first.
        be_put_u32(b, w);
        d.insert(d.end(), b, b + 4);
    }
    d.insert(d.end(), {0, 1, 0, 0});
    d.insert(d.end(), {'D', 'A', 'T', 'A', 0, 0, 0, 18, 0, 0, 0, 0, 0, 5});
    ASSERT_EQ(0, parse(d, d.size(), 70000, MEDIA_TYPE_RM));
    EXPECT_EQ(123456u, rate_);
    // Comes to {3, 2}: byte 50000 is in unit 3 and the last byte, 69999, in unit 4.
    EXPECT_EQ(tail_units(50000, 70000), runs());
}

// ---- heads cut short and garbage ----

TEST_F(MediaHead, CutHeadsGiveAStatusAndNeverReadPastTheBytes) {
    struct Case {
        const char* name;
        uint32_t type;
        const char* codecs;
    };
    const Case cases[] = {
        {"c.flv", MEDIA_TYPE_FLV, "-c:v flv1 -b:v 819200 -c:a libmp3lame -b:a 65536"},
        {"c.rm", MEDIA_TYPE_RM, "-c:v rv20 -b:v 300k -c:a ac3 -b:a 64k"},
        {"c.wmv", MEDIA_TYPE_ASF, "-c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = test_util::read_file(make_media(dir_.path(), c.name, c.codecs));
        ASSERT_EQ(0, parse(data, kUnit, data.size(), c.type));
        // Taken from the uncut head. The first cut that succeeds must give this same rate, so a
        // sum of only some streams cannot pass as a result.
        const uint32_t full_rate = rate_;
        // every cut inside the head: a failure, or (RealMedia cut after its
        // properties) the full rate
        size_t first_ok = 0;
        for (size_t len = 0; len < 2048 && first_ok == 0; ++len) {
            const int32_t ret = parse(data, len, data.size(), c.type);
            if (ret == 0) {
                first_ok = len;
                EXPECT_EQ(full_rate, rate_);
                break;
            }
            if (c.type == MEDIA_TYPE_FLV) {
                EXPECT_EQ(MEDIA_HEAD_ERR_MORE_DATA, ret) << len;
                // An FLV head that is too short must set the rate to 0, not leave the old value in
                // place.
                EXPECT_EQ(0u, rate_) << len;
            } else if (c.type == MEDIA_TYPE_RM) {
                // cut before the properties: no properties
                EXPECT_TRUE(ret == MEDIA_HEAD_ERR_SHORT || ret == MEDIA_HEAD_ERR_BAD || ret == MEDIA_HEAD_ERR_FORMAT)
                    << len << " " << ret;
            } else {
                // Stricter than for RealMedia: a cut ASF head may not be reported as
                // MEDIA_HEAD_ERR_FORMAT.
                EXPECT_TRUE(ret == MEDIA_HEAD_ERR_SHORT || ret == MEDIA_HEAD_ERR_BAD) << len << " " << ret;
            }
        }
        // Fails also when no cut below 2048 bytes succeeded, because first_ok is then still 0.
        EXPECT_GT(first_ok, 24u);
    }
}

// Random bytes of 0 to 599 in length go through all three parsers. Any of the listed statuses will
// do, success included; what counts is that the parser returns with one of them. The fixed seed
// gives the same bytes on each run, so a failure can be repeated.
TEST_F(MediaHead, GarbageGivesAClearStatus) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes junk(rng() % 600);
        for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
        for (uint32_t type : {MEDIA_TYPE_RM, MEDIA_TYPE_ASF, MEDIA_TYPE_FLV}) {
            const int32_t ret = parse(junk, junk.size(), 1 << 20, type);
            EXPECT_TRUE(ret == 0 || ret == MEDIA_HEAD_ERR_BAD || ret == MEDIA_HEAD_ERR_FORMAT ||
                        ret == MEDIA_HEAD_ERR_SHORT || ret == MEDIA_HEAD_ERR_MORE_DATA)
                << ret;
        }
    }
}

// Pure noise seldom gets past a signature, so this starts from real heads and damages them a
// little, which carries bad sizes and counts deeper into the parsers.
TEST_F(MediaHead, MutatedHeadsOfRealFilesGiveAClearStatus) {
    const std::pair<const char*, uint32_t> files[] = {
        {"s.flv", MEDIA_TYPE_FLV}, {"s.rm", MEDIA_TYPE_RM}, {"s.wmv", MEDIA_TYPE_ASF}, {"s.wma", MEDIA_TYPE_ASF}};
    std::mt19937 rng(11);
    for (const auto& [name, type] : files) {
        const Bytes seed =
            test_util::read_file(std::string(NIMBERA_SOURCE_DIR) + "/tools/fuzz/seeds/media_head/" + name);
        // Has to stop here for an empty seed, since the index below is taken modulo the seed's
        // length.
        ASSERT_FALSE(seed.empty()) << name;
        for (int round = 0; round < 400; ++round) {
            Bytes d = seed;
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
                // One to four bytes are overwritten within the first 1024, where the head is;
                // min() keeps the index inside shorter seeds.
                d[rng() % std::min<size_t>(d.size(), 1024)] = static_cast<uint8_t>(rng());
            }
            // Cuts to any length from 0 to the full size, so damage and truncation also occur
            // together.
            d.resize(rng() % (d.size() + 1));
            const int32_t ret = parse(d, d.size(), 1 << 22, type);
            EXPECT_TRUE(ret == 0 || ret == MEDIA_HEAD_ERR_BAD || ret == MEDIA_HEAD_ERR_FORMAT ||
                        ret == MEDIA_HEAD_ERR_SHORT || ret == MEDIA_HEAD_ERR_MORE_DATA)
                << name << " " << ret;
        }
    }
}

// Small heads made by hand for refusals, each with the exact status expected, and the fallback for
// types the parser has no reader for.
TEST_F(MediaHead, EdgeCases) {
    // an ASF head whose first bytes are not the header GUID
    Bytes asf(100, 0);
    asf[0] = 0x31;
    EXPECT_EQ(MEDIA_HEAD_ERR_BAD, parse(asf, asf.size(), 1000, MEDIA_TYPE_ASF));
    EXPECT_TRUE(runs().empty());

    // RealMedia with DATA before any PROP
    const Bytes rm = {'.', 'R', 'M', 'F', 0,   0, 0, 18, 0,  0, 0, 0, 0, 0, 0, 0,    0,
                      1,   'D', 'A', 'T', 'A', 0, 0, 0,  18, 0, 0, 0, 0, 0, 3, 0xAA, 0xBB};
    // Every chunk here is known, but without PROP there is no rate to give, so reaching DATA first
    // is a format error.
    EXPECT_EQ(MEDIA_HEAD_ERR_FORMAT, parse(rm, rm.size(), 1000, MEDIA_TYPE_RM));
    // an unknown chunk
    Bytes rm2(rm.begin(), rm.begin() + 18);
    rm2.insert(rm2.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 10, 0, 0});
    EXPECT_EQ(MEDIA_HEAD_ERR_FORMAT, parse(rm2, rm2.size(), 1000, MEDIA_TYPE_RM));

    // any other type: the default rate and the first unit
    for (uint32_t type : {0u, 3u, 5u, 99u}) {
        // The fallback looks at no bytes: it succeeds with a null head and a file size of 0, and
        // still asks for the first unit.
        EXPECT_EQ(0, parse({}, 0, 0, type));
        EXPECT_EQ(MEDIA_DEFAULT_BIT_RATE, rate_);
        EXPECT_EQ((Runs{{0, 1}}), runs());
    }
}

// ---- FLV metadata ----

struct Amf {
    Bytes b;
    Amf& raw(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    Amf& u16(uint16_t v) { return raw({uint8_t(v >> 8), uint8_t(v)}); }
    Amf& u32(uint32_t v) { return raw({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
    // A key is a 16-bit length and its text, with no type marker; string() adds the marker 2 in
    // front for a value.
    Amf& name(const std::string& s) {
        u16(static_cast<uint16_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Amf& number(double v) {
        uint64_t bits;
        // Copies the double's bits into an integer so they can be shifted out from the top byte
        // down, whatever the machine's byte order.
        std::memcpy(&bits, &v, 8);
        raw({0});
        for (int i = 7; i >= 0; --i) b.push_back(uint8_t(bits >> (i * 8)));
        return *this;
    }
    Amf& boolean(bool v) { return raw({1, uint8_t(v)}); }
    Amf& string(const std::string& s) { return raw({2}).name(s); }
    // An object ends with a name of length 0 followed by the marker 9.
    Amf& end() { return raw({0, 0, 9}); }
};

// An FLV file start whose first tag holds the script data.
Bytes flv_with(const Bytes& script) {
    Bytes d = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0, 18};
    const uint32_t n = static_cast<uint32_t>(script.size());
    d.insert(d.end(), {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0, 0, 0, 0});
    d.insert(d.end(), script.begin(), script.end());
    return d;
}

// Takes one script through three levels: the metadata alone, the whole FLV head, and the fixture's
// parse(). The array announces 8 entries but holds 9, and "width" as the ninth must still be read,
// so the end marker closes the array and not the count.
TEST_F(MediaHead, FlvMetadataRatesAndKeys) {
    Amf a;
    a.string("onMetaData").raw({8}).u32(8);
    a.name("duration").number(12.9).name("videodatarate").number(800).name("audiodatarate").number(64.7);
    a.name("stereo").boolean(true).name("encoder").string("Lavf").name("hasVideo").boolean(true);
    a.name(std::string(300, 'x')).number(5);  // a name past 255 characters is cut and ignored
    // A nested object with two lists of two numbers. Its own end marker must close only this
    // level, or "width" after it would be lost.
    a.name("keyframes").raw({3}).name("filepositions").raw({10}).u32(2).number(1).number(2);
    a.name("times").raw({10}).u32(2).number(0).number(1).end();
    a.name("width").number(320).end();
    const Bytes flv = flv_with(a.b);

    FLV_METADATA md;
    ASSERT_EQ(0, flv_parse_metadata(a.b.data(), static_cast<uint32_t>(a.b.size()), &md));
    // Fractions are cut off, not rounded: 12.9 becomes 12, and the audio rate 64.7 becomes 64.
    EXPECT_EQ(12, md.duration);
    EXPECT_EQ(800, md.videodatarate);
    EXPECT_EQ(64, md.audiodatarate);
    EXPECT_EQ(1u, md.stereo);
    EXPECT_EQ(1u, md.hasVideo);
    // The script has no such key, so it must read as 0.
    EXPECT_EQ(0u, md.hasAudio);
    EXPECT_EQ(2u, md.keyframe_count);
    EXPECT_EQ(320, md.width);
    // The key frames are counted, but no list of positions is handed out by this call.
    EXPECT_EQ(nullptr, md.filepositions);

    FLV_HEAD head;
    ASSERT_EQ(0, flv_parse_head(flv.data(), static_cast<uint32_t>(flv.size()), &head));
    EXPECT_EQ(800u * 1024, head.video_rate);
    EXPECT_EQ(64u * 1024, head.audio_rate);
    EXPECT_EQ(a.b.size(), head.metadata_size);
    EXPECT_EQ(24u, head.metadata_offset);
    EXPECT_EQ(9u, head.header_size);

    ASSERT_EQ(0, parse(flv, flv.size(), 1 << 20, MEDIA_TYPE_FLV));
    // 800 * 1024 + 64 * 1024 = 819200 + 65536. The audio rate is cut to whole kilobits before it
    // is multiplied; 64.7 * 1024 would give a larger sum.
    EXPECT_EQ(884736u, rate_);
    // one byte short of the tag: more data needed, no rate, the head range kept
    EXPECT_EQ(MEDIA_HEAD_ERR_MORE_DATA, parse(flv, flv.size() - 1, 1 << 20, MEDIA_TYPE_FLV));
    EXPECT_EQ(0u, rate_);
    EXPECT_EQ((Runs{{0, 1}}), runs());
}

// Two ways for the walk to end early. Both must return a failure, and values read before the end
// must be kept.
TEST_F(MediaHead, FlvMetadataThatNestsTooDeepOrRunsOutStops) {
    Amf deep;
    deep.string("onMetaData");
    // Each level adds 4 bytes and none is closed, which makes 5000 levels in about 20 KB. A walk
    // that went one call deeper per level without a limit could use up the stack. Any failure
    // status is accepted.
    for (int i = 0; i < 5000; ++i) deep.raw({3}).name("o");
    FLV_METADATA md;
    EXPECT_NE(0, flv_parse_metadata(deep.b.data(), static_cast<uint32_t>(deep.b.size()), &md));

    Amf cut;
    // The number marker 0 needs eight bytes after it but only two follow. The array announces a
    // single entry, so the walk must go past that count to meet the cut value at all.
    cut.string("onMetaData").raw({8}).u32(1).name("videodatarate").number(100).name("width").raw({0, 1, 2});
    EXPECT_EQ(MEDIA_HEAD_ERR_SHORT, flv_parse_metadata(cut.b.data(), static_cast<uint32_t>(cut.b.size()), &md));
    EXPECT_EQ(100, md.videodatarate);  // what came before stays
}

}  // namespace
