// The stream layer without the engine: the ring, local files through the
// media-input table, the registry, and engine streams refused while the
// network is not marked ready or the engine does not run.
#include "qiv_player/qiv_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_engine_stream.h"
#include "qiv_player/qiv_engine_stream_test_hooks.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

TEST(QivRing, HoldsOneByteLessThanItsCapacityAndWrapsAround) {
    qiv_ring ring{};
    ASSERT_EQ(qiv_ring_create(&ring, 8), 0);
    const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t out[16] = {};
    struct Step {
        uint32_t write;    // bytes offered
        uint32_t read;     // bytes asked
        uint32_t taken;    // written
        uint32_t given;    // read
        uint32_t counted;  // held afterwards
    };
    // Each write offers bytes starting at 1; reads check the order.
    const Step steps[] = {
        {10, 0, 7, 0, 7},  // capacity - 1 at most
        {0, 5, 0, 5, 2},   //
        {4, 0, 4, 0, 6},   // wraps over the end
        {0, 16, 0, 6, 0},  // in two pieces
        {0, 3, 0, 0, 0},   // nothing there
    };
    std::vector<uint8_t> expect;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.write << "/" << s.read);
        const uint32_t taken = qiv_ring_write(&ring, in, s.write);
        EXPECT_EQ(taken, s.taken);
        expect.insert(expect.end(), in, in + taken);
        const uint32_t given = qiv_ring_read(&ring, out, s.read);
        ASSERT_EQ(given, s.given);
        EXPECT_TRUE(std::equal(out, out + given, expect.begin()));
        expect.erase(expect.begin(), expect.begin() + given);
        EXPECT_EQ(qiv_ring_count(&ring), s.counted);
        EXPECT_EQ(qiv_ring_room(&ring), 7 - s.counted);
    }
    qiv_ring_write(&ring, in, 3);
    qiv_ring_clear(&ring);
    EXPECT_EQ(qiv_ring_count(&ring), 0u);
    qiv_ring_destroy(&ring);
}

TEST(QivRing, TheFirstEngineRingTakesTheStaticAreaAndLaterOnesAllocate) {
    qiv_ring a{}, b{};
    ASSERT_EQ(qiv_ring_create(&a, QIV_ENGINE_RING_CAPACITY), 0);
    ASSERT_EQ(qiv_ring_create(&b, QIV_ENGINE_RING_CAPACITY), 0);
    EXPECT_NE(a.data, b.data);
    std::vector<uint8_t> big(QIV_ENGINE_RING_CAPACITY + 10, 7);
    EXPECT_EQ(qiv_ring_write(&b, big.data(), static_cast<uint32_t>(big.size())), QIV_ENGINE_RING_CAPACITY - 1);
    qiv_ring_destroy(&a);
    qiv_ring_destroy(&b);
    // the static area is free again
    ASSERT_EQ(qiv_ring_create(&a, QIV_ENGINE_RING_CAPACITY), 0);
    qiv_ring_destroy(&a);
}

TEST(QivEngineFigures, BufferPercentOfTheDataHeld) {
    struct Case {
        uint64_t bytes;
        uint32_t bit_rate;
        int32_t wait;
        int32_t percent;
    };
    const Case cases[] = {
        {163840, 0, 0, 50},        // without a bit rate: against 327,680 bytes
        {327680, 0, 0, 100},       //
        {3276800, 0, 0, 100},      // at most 100
        {50000, 400000, 0, 20},    // five seconds at 400 kbit/s are 250,000 bytes
        {50000, 524288, 0, 15},    // a bit rate that large is not used
        {50000, 400000, 10, 10},   // a ten-second wait halves it
        {50000, 400000, 2, 50},    // a two-second wait raises it
        {250000, 400000, 1, 100},  //
        {1000, 0, 0, 0},           //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qiv_engine_fill_percent(c.bytes, c.bit_rate, c.wait), c.percent)
            << c.bytes << " " << c.bit_rate << " " << c.wait;
    }
}

TEST(QivEngineFigures, AShareUrlCarriesItsFileNumber) {
    struct Case {
        const char* url;
        int32_t share;
        uint64_t number;
    };
    const Case cases[] = {
        {"http://ipadvizzel:5162/123/film.mp4", 1, 123},
        {"http://ipadvizzel:5162/film.mp4", 1, 0},
        {"http://ipadvizzel:80/123/film.mp4", 1, 0},
        {"http://127.0.0.1:5162/123/film.mp4", 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t n = 99;
        EXPECT_EQ(qiv_engine_share_file_number(c.url, &n), c.share) << c.url;
        if (c.share) {
            EXPECT_EQ(n, c.number) << c.url;
        }
    }
}

class QivIo : public ::testing::Test {
  protected:
    void TearDown() override { qiv_engine_play_stop(); }
    qiv_test::TempDir dir_{"qiv_io"};
};

TEST_F(QivIo, ALocalFileReadsSeeksAndAnswersTheLocalFigures) {
    std::string data(300000, '\0');
    std::mt19937 rng(5);
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = dir_.path() + "/local.bin";
    ASSERT_TRUE(qiv_test::write_file(path, data));

    EXPECT_EQ(qiv_io_open((dir_.path() + "/missing.bin").c_str()), nullptr);
    EXPECT_EQ(qiv_io_open(""), nullptr);
    EXPECT_EQ(qiv_io_open(nullptr), nullptr);

    qiv_stream* s = qiv_io_open(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qiv_io_find(path.c_str()), s);
    EXPECT_EQ(qiv_io_size(s), static_cast<int64_t>(data.size()));
    EXPECT_EQ(qiv_io_get_read_pos(s), 0) << "the size query leaves the position";
    EXPECT_EQ(qiv_io_get_buffer_percent(s), 100);
    EXPECT_EQ(qiv_io_is_complete(s), 1);
    EXPECT_EQ(qiv_io_get_rate(s), 16384);
    EXPECT_EQ(qiv_io_get_bit_rate(s), 0);
    EXPECT_EQ(qiv_io_get_data_end(s), 0);
    EXPECT_EQ(qiv_io_get_task_id(s), 0u);

    std::string got;
    std::vector<uint8_t> buf(65536);
    for (int32_t n; (n = qiv_io_read(buf.data(), static_cast<int32_t>(buf.size()), s)) > 0;)
        got.append(reinterpret_cast<char*>(buf.data()), n);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(qiv_io_in_error(s), 0);

    const int64_t at = 123457;
    EXPECT_EQ(qiv_io_seek(static_cast<uint32_t>(at), 0, s), at);
    ASSERT_EQ(qiv_io_read(buf.data(), 100, s), 100);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + at, 100), 0);
    EXPECT_EQ(qiv_io_get_read_pos(s), at + 100);

    qiv_io_close(s);
    EXPECT_EQ(qiv_io_find(path.c_str()), nullptr);
}

TEST_F(QivIo, EngineStreamsNeedTheNetworkMarkAndARunningEngine) {
    qiv_engine_play_stop();
    EXPECT_EQ(qiv_io_open("http://127.0.0.1:1/a.flv"), nullptr) << "no network-ready mark";
    // The application's work path marks the network ready; the engine does
    // not run here, so no task can be found or made.
    ASSERT_EQ(qiv_engine_play_start(QIV_WORK_PATH_KEEP_ENGINE), 1);
    EXPECT_EQ(qiv_engine_network_ready(), 1);
    EXPECT_EQ(qiv_io_open("http://127.0.0.1:1/a.flv"), nullptr);
    // An internal URL that names no instance opens nothing either.
    const std::string internal = std::string(QIV_LOAD_URL_PREFIX) + "12345l/3352/";
    EXPECT_EQ(qiv_io_open(internal.c_str()), nullptr);
    const std::string bad = std::string(QIV_LOAD_URL_PREFIX) + "xl/3352/";
    EXPECT_EQ(qiv_io_open(bad.c_str()), nullptr);
    qiv_engine_play_stop();
    EXPECT_EQ(qiv_engine_network_ready(), 0);
}

TEST_F(QivIo, QueriesOfNoStreamAnswerNothing) {
    EXPECT_EQ(qiv_io_read(nullptr, 10, nullptr), 0);
    EXPECT_EQ(qiv_io_size(nullptr), 0);
    EXPECT_EQ(qiv_io_seek(0, 0, nullptr), 0);
    EXPECT_EQ(qiv_io_in_error(nullptr), 0);
    EXPECT_EQ(qiv_io_find(nullptr), nullptr);
    qiv_io_stop(nullptr);
    qiv_io_close(nullptr);
}

}  // namespace
