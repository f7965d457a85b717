// "http://" input through the stream layer's hooks.
#include "qiv_decoder/qiv_ff_demux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_platform.h"
#include "qiv_player/qiv_io.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

// Made once for the suite and shared by its tests; g_file is what fake_open serves for any address
// it accepts.
std::string g_dir;
std::string g_file;

// A stream over a local file that answers "try again" every few reads.
struct FakeStream {
    // Owned by the stream: opened in fake_open, closed in fake_close.
    FILE* f;
    // Counts read calls, refused ones included; odd calls are refused, so the first read of a
    // stream gets no data.
    int reads;
};
// The counters are set to 0 before each test of the fixture. g_opens counts successful opens only,
// so it can be held against g_closes.
int g_opens = 0;
int g_closes = 0;
int g_again = 0;
int g_size_queries = 0;

// Opens g_file whatever the address says, so no network is needed and the hooked input has the
// same bytes as the direct one. An address containing "refused" gives null, the failed open. The
// returned qiv_stream is really a FakeStream, which the other hooks cast back.
qiv_stream* fake_open(const char* url) {
    if (std::string(url).find("refused") != std::string::npos) return nullptr;
    FILE* f = std::fopen(g_file.c_str(), "rb");
    if (f == nullptr) return nullptr;
    ++g_opens;
    return reinterpret_cast<qiv_stream*>(new FakeStream{f, 0});
}
void fake_close(qiv_stream* s) {
    auto* fs = reinterpret_cast<FakeStream*>(s);
    std::fclose(fs->f);
    delete fs;
    ++g_closes;
}
// Answers a byte count above 0, -2 for "try again", or -1 when fread gives nothing, at the end of
// the file as well as on an error.
int32_t fake_read(uint8_t* buffer, int32_t size, qiv_stream* s) {
    auto* fs = reinterpret_cast<FakeStream*>(s);
    // The increment comes before the test, so calls 1, 3, 5 are refused and 2, 4, 6 read; each
    // chunk of data therefore costs the caller one retry.
    if (++fs->reads % 2 == 1) {
        ++g_again;
        ff_http_data_arrived();  // the data is there for the next read
        return -2;
    }
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(size), fs->f);
    return n > 0 ? static_cast<int32_t>(n) : -1;
}
// The position arrives as two 32-bit halves: high 1 and low 0 mean 4,294,967,296. The answer is
// the new position, or -1.
int64_t fake_seek(uint32_t low, uint32_t high, qiv_stream* s) {
    auto* fs = reinterpret_cast<FakeStream*>(s);
    // Widened to 64 bits before the shift; shifting a 32-bit value by 32 is undefined.
    const int64_t pos = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    if (std::fseek(fs->f, static_cast<long>(pos), SEEK_SET) != 0) return -1;
    return std::ftell(fs->f);
}
int64_t fake_size(qiv_stream* s) {
    auto* fs = reinterpret_cast<FakeStream*>(s);
    ++g_size_queries;
    // The size is measured by moving to the end, so the read position is remembered and put back;
    // otherwise the next read would find the end of the file.
    const long at = std::ftell(fs->f);
    std::fseek(fs->f, 0, SEEK_END);
    const long size = std::ftell(fs->f);
    std::fseek(fs->f, at, SEEK_SET);
    return size;
}

class QivFfDemux : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_dir = qiv_test::make_temp_dir("qiv_ff_demux");
        ASSERT_FALSE(g_dir.empty());
        av_log_set_level(AV_LOG_QUIET);
        // Two seconds with both picture and sound, so both packet queues fill. A key frame at
        // least every 25 frames, at 25 frames a second, gives the seek to second 1 a place to
        // land.
        g_file = qiv_test::make_media(g_dir, "a.mp4",
                                      "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=22050 "
                                      "-t 2 -c:v libx264 -threads 1 -g 25 -c:a aac");
        ASSERT_FALSE(g_file.empty());
    }
    static void TearDownTestSuite() {
        ff_http_set_io_hooks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        qiv_test::remove_dir(g_dir);
    }
    void SetUp() override {
        // Here seek comes before size, while ff_http_set_io_hooks takes size before seek.
        tagMediaIO io{fake_open, fake_close, nullptr, fake_read, fake_seek, fake_size};
        EXPECT_EQ(qiv_sw_init(&io), 1);
        g_opens = g_closes = g_again = g_size_queries = 0;
    }
    void TearDown() override { ff_http_set_io_hooks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
};

// Counts the packets of a decoder until the end of input.
int count_packets(qiv_sw_dec_ctx* d) {
    qiv_queue* v = qiv_queue_create(1000);
    qiv_queue* a = qiv_queue_create(1000);
    qiv_queue* s = qiv_queue_create(10);
    // The read ends with the first non-zero answer; the limit of 10,000 keeps a decoder that
    // reports no end from hanging the test.
    for (int i = 0; i < 10000 && qiv_sw_read_packet(d, v, a, s) == 0; ++i) {
    }
    // Counted before the loop below, which empties the queues.
    const int n = qiv_queue_count(v) + qiv_queue_count(a);
    for (qiv_queue* q : {v, a, s}) {
        while (void* p = qiv_queue_pop(q)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
        qiv_queue_destroy(q);
    }
    return n;
}

// The same file is read twice, directly and through the hooks, and the direct decoder supplies the
// expected size, duration and packet count. A byte lost or repeated by a retry would show as a
// difference.
TEST_F(QivFfDemux, HttpInputReadsThroughHooks) {
    EXPECT_EQ(ff_http_hooked("http://host.invalid/a.mp4"), 1);
    // The scheme is matched without regard to case.
    EXPECT_EQ(ff_http_hooked("HTTP://host.invalid/a.mp4"), 1);
    EXPECT_EQ(ff_http_hooked(g_file.c_str()), 0);

    auto* direct = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, g_file.c_str(), nullptr));
    ASSERT_EQ(qiv_sw_open_input(direct, 0, 0), 1);
    const int want = count_packets(direct);
    EXPECT_EQ(g_opens, 0) << "local files do not use the hooks";

    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, "http://host.invalid/a.mp4", nullptr));
    ASSERT_EQ(qiv_sw_open_input(d, 0, 0), 1);
    EXPECT_EQ(g_opens, 1);
    EXPECT_GT(g_size_queries, 0);
    EXPECT_EQ(qiv_sw_get_file_size(d), qiv_sw_get_file_size(direct));
    EXPECT_EQ(qiv_sw_get_duration(d), qiv_sw_get_duration(direct));
    EXPECT_EQ(count_packets(d), want);
    EXPECT_GT(g_again, 0) << "try-again answers were retried";
    // Seeking goes through the seek hook and reading goes on.
    EXPECT_EQ(qiv_sw_seek(d, 1), 1000000);
    // The count above had run this decoder to its end, so packets can come again only because the
    // seek moved the input back.
    EXPECT_GT(count_packets(d), 0);
    qiv_sw_destroy(d);
    // The hooked decoder closes its one stream; the direct one had none to close.
    EXPECT_EQ(g_closes, 1);
    qiv_sw_destroy(direct);
}

// A stream that keeps answering "try again" (its reads are held for a seek
// that the reading thread itself has to make) holds a read for 100 ms at
// most: then the read answers FFmpeg's try-again error, and a seek reads on.
int g_held_reads = 0;
// g_held_reads is both switch and counter: at 0 the file is read normally, above 0 each call adds
// one and answers -2. Unlike fake_read it does not report arrived data, so nothing announces an
// end to the wait.
int32_t held_read(uint8_t* buffer, int32_t size, qiv_stream* s) {
    if (g_held_reads > 0) {
        ++g_held_reads;
        return -2;
    }
    auto* fs = reinterpret_cast<FakeStream*>(s);
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(size), fs->f);
    return n > 0 ? static_cast<int32_t>(n) : -1;
}

TEST_F(QivFfDemux, AReadHeldForASeekEndsWithTryAgainAndTheSeekReadsOn) {
    // Replaces the hooks from SetUp; opening and closing still go through the counted fakes.
    ff_http_set_io_hooks(nullptr, fake_open, fake_close, held_read, fake_size, fake_seek);
    void* state = nullptr;
    AVIOContext* pb = ff_http_open_input("http://host.invalid/a.mp4", &state);
    ASSERT_NE(pb, nullptr);
    uint8_t buf[64];
    ASSERT_EQ(avio_read(pb, buf, 16), 16);
    // Starts at 1 to switch the holding on, so the check for more than 2 below means at least two
    // held reads.
    g_held_reads = 1;
    const int64_t t0 = qiv_time_us();
    avio_skip(pb, 1 << 20);  // past what the context holds
    EXPECT_EQ(avio_read(pb, buf, 16), AVERROR(EAGAIN));
    const int64_t took = qiv_time_us() - t0;
    EXPECT_GT(g_held_reads, 2) << "retried";
    // A wide margin over the 100 ms wait, so that a slow machine does not fail the test while an
    // endless retry still would.
    EXPECT_LT(took, 1000000);
    // Released before the seek, so the read after it gets data; the earlier error must not stick
    // to the context.
    g_held_reads = 0;
    EXPECT_EQ(avio_seek(pb, 100, SEEK_SET), 100);
    EXPECT_EQ(avio_read(pb, buf, 16), 16);
    ff_http_close_input(state);
    EXPECT_EQ(g_closes, 1);
}

// fake_open gives null before it counts, so there is no stream to close: the failed open must not
// call the close hook, and the decoder must still be destroyable.
TEST_F(QivFfDemux, RefusedOpenFails) {
    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, "http://host.invalid/refused.mp4", nullptr));
    EXPECT_EQ(qiv_sw_open_input(d, 0, 0), 0);
    qiv_sw_destroy(d);
    EXPECT_EQ(g_closes, 0);
}

TEST_F(QivFfDemux, HooksAreCopiedToTheTable) {
    ff_http_hooks table{};
    ff_http_set_io_hooks(&table, fake_open, fake_close, fake_read, fake_size, fake_seek);
    EXPECT_EQ(table.open, &fake_open);
    EXPECT_EQ(table.close, &fake_close);
    EXPECT_EQ(table.read, &fake_read);
    EXPECT_EQ(table.size, &fake_size);
    EXPECT_EQ(table.seek, &fake_seek);
    ff_http_set_io_hooks(&table, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ff_http_hooked("http://host.invalid/a.mp4"), 0);
}

// A null context answers -1. A missing table or a negative time answers 0 and leaves the input
// where it was. Otherwise the answer is the position sought.
TEST_F(QivFfDemux, TableSeekWithoutTableDoesNotMove) {
    EXPECT_EQ(ff_flv_table_seek(nullptr, nullptr, nullptr, 0, 100), -1);
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, g_file.c_str(), nullptr, nullptr), 0);
    const int64_t at = avio_tell(fmt->pb);
    EXPECT_EQ(ff_flv_table_seek(fmt, nullptr, nullptr, 0, 100), 0);
    // Table times are in seconds, the requested time in milliseconds. The last entry not after the
    // request is used: 1500 lies past 1.0 and gives 2000, while 999 falls back to the entry at 0.0
    // and gives 100.
    const double times[] = {0.0, 1.0};
    const double positions[] = {100.0, 2000.0};
    EXPECT_EQ(ff_flv_table_seek(fmt, times, positions, 2, -5), 0);
    EXPECT_EQ(avio_tell(fmt->pb), at);
    EXPECT_EQ(ff_flv_table_seek(fmt, times, positions, 2, 1500), 2000);
    EXPECT_EQ(ff_flv_table_seek(fmt, times, positions, 2, 999), 100);
    avformat_close_input(&fmt);
}

}  // namespace

namespace {

// AMF0: a string key, a number, a strict array of numbers.
std::string amf_key(const std::string& k) { return std::string{char(k.size() >> 8), char(k.size() & 0xff)} + k; }
// A zero marker byte followed by the eight bytes of the double, highest first: 1.0 becomes 00 3F
// F0 and six zero bytes. Copying the bits into an integer makes the order independent of the
// machine.
std::string amf_number(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::string out(1, '\0');
    for (int i = 7; i >= 0; --i) out += char((bits >> (8 * i)) & 0xff);
    return out;
}
// Marker 10, a four-byte count and the numbers, each with its own marker. Only the low two count
// bytes are written, enough for 65,535 entries.
std::string amf_array(const std::vector<double>& v) {
    std::string out{char(10), 0, 0, char(v.size() >> 8), char(v.size() & 0xff)};
    for (double d : v) out += amf_number(d);
    return out;
}

TEST(QivFlvKeyframes, TableComesFromTheScriptTagInMemory) {
    const struct {
        std::vector<double> times;
        std::vector<double> positions;
        int32_t count;
    } cases[] = {
        {{0, 1, 2, 3}, {13, 500, 900, 1300}, 4},
        {{0, 1, 2}, {13, 500, 900, 1300}, 3},  // the shorter array counts
        {{}, {13}, 0},
    };
    for (const auto& c : cases) {
        // A string "onMetaData", then an array holding the object "keyframes" with both lists. The
        // array declares 0 entries, and the table must be found all the same. The closing bytes
        // need their explicit length of 3, since a literal starting with a zero byte would
        // otherwise give an empty string.
        const std::string body = std::string("\x02") + amf_key("onMetaData") + "\x08" + std::string(4, '\0') +
                                 amf_key("keyframes") + "\x03" + amf_key("filepositions") + amf_array(c.positions) +
                                 amf_key("times") + amf_array(c.times) + std::string("\0\0\x09", 3);
        double* times = nullptr;
        double* positions = nullptr;
        // The function allocates both arrays and the caller frees them, hence the av_freep calls
        // below, which also accept null.
        ASSERT_EQ(ff_flv_keyframes_from_script(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &times,
                                               &positions),
                  c.count);
        for (int32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(times[i], c.times[i]);
            EXPECT_EQ(positions[i], c.positions[i]);
        }
        if (c.count == 0) {
            EXPECT_EQ(times, nullptr);
        }
        av_freep(&times);
        av_freep(&positions);
    }
    // A body cut inside the arrays gives no table.
    double* times = nullptr;
    double* positions = nullptr;
    // The data is 7 bytes of key, 5 of array head and 3 times 9 of numbers, 39 in all; the 34
    // passed on end inside the third number.
    const std::string cut = amf_key("times") + amf_array({0, 1, 2});
    EXPECT_EQ(
        ff_flv_keyframes_from_script(reinterpret_cast<const uint8_t*>(cut.data()), cut.size() - 5, &times, &positions),
        0);
    // Null data gives no table even when a length comes with it.
    EXPECT_EQ(ff_flv_keyframes_from_script(nullptr, 10, &times, &positions), 0);
}

// Reads an index written by FFmpeg itself rather than by the helpers above. Five frames a second
// with a key frame every five give one key frame a second for four seconds.
TEST(QivFlvKeyframes, FfmpegsKeyframeIndexIsRead) {
    qiv_test::TempDir dir;
    const std::string flv = qiv_test::make_media(
        dir.path(), "k.flv",
        "-f lavfi -i testsrc=size=64x48:rate=5 -t 4 -g 5 -c:v flv -flvflags add_keyframe_index -f flv");
    ASSERT_FALSE(flv.empty());
    AVIOContext* pb = nullptr;
    ASSERT_GE(avio_open(&pb, flv.c_str(), AVIO_FLAG_READ), 0);
    double* times = nullptr;
    double* positions = nullptr;
    const int32_t n = ff_flv_read_keyframes(pb, &times, &positions);
    EXPECT_EQ(avio_tell(pb), 0);  // the input position is restored
    avio_closep(&pb);
    // Stops the test here if the table is too short, because the checks below index into it.
    ASSERT_GE(n, 3);
    EXPECT_EQ(times[0], 0.0);
    for (int32_t i = 1; i < n; ++i) {
        EXPECT_NEAR(times[i] - times[i - 1], 1.0, 0.01) << i;  // a key frame every second
        EXPECT_GT(positions[i], positions[i - 1]) << i;
    }
    av_freep(&times);
    av_freep(&positions);
}

}  // namespace
