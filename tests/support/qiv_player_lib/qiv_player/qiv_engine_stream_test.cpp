// Engine streams end to end: an FLV with a keyframe index served by nginx on
// 127.0.0.1 (throttled with limit_rate), read through the download engine's
// play tasks into the stream layer's ring, and played by the player.
#include "qiv_player/qiv_engine_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"
#include "qiv_api.h"
#include "qiv_decoder/qiv_ff_demux.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_io.h"
#include "support/qiv_player_lib/qiv_test_bridge.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kFps = 10;
constexpr int kSeconds = 40;
constexpr int kGop = 12;  // a key frame every 1.2 s

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Each picture carries its frame number in ten blocks across (bit k white
// when set); sound throughout; the muxer writes the keyframe index.
std::string make_flv(const std::string& dir, const std::string& name) {
    char args[1024];
    std::snprintf(args, sizeof args,
                  "-f lavfi -i \"color=c=black:s=%dx240:r=%d:d=%d,"
                  "geq=lum='if(mod(floor(N/pow(2\\,floor(X/%d)))\\,2)\\,235\\,16)':cb=128:cr=128\" "
                  "-f lavfi -i sine=f=440:sample_rate=44100:d=%d -c:v libx264 -preset ultrafast -g %d "
                  "-keyint_min %d -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest "
                  "-flvflags add_keyframe_index",
                  kWidth, kFps, kSeconds, kWidth / 10, kSeconds, kGop, kGop);
    return qiv_test::make_media(dir, name, args);
}

struct KeyFrame {
    double time;
    int64_t pos;
};

// The video key frames as ffprobe sees them.
std::vector<KeyFrame> probe_key_frames(const std::string& file) {
    const std::string out = qiv_test::capture(
        "ffprobe -v error -select_streams v -show_entries "
        "packet=pts_time,pos,flags -of csv=p=0 '" +
        file + "'");
    std::vector<KeyFrame> keys;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double t = 0;
        long long pos = 0;
        char flags[16] = {};
        if (std::sscanf(line.c_str(), "%lf,%lld,%15s", &t, &pos, flags) == 3 && flags[0] == 'K')
            keys.push_back({t, pos});
    }
    return keys;
}

// The picture's frame number (see make_flv).
int32_t frame_number(const uint8_t* y, int32_t width, int32_t height) {
    int32_t n = 0;
    for (int k = 0; k < 10; ++k)
        if (y[size_t(height / 2) * width + width / 20 + k * (width / 10)] > 128) n |= 1 << k;
    return n;
}

// The application's side of one play: events, sound at real-time speed and
// the frame numbers of the pictures shown, with the time each came.
struct Player {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, int32_t>> events;
    std::vector<std::pair<int32_t, Clock::time_point>> frames;
    qiv_test::SoundOutput sound;
    int32_t handle = 0;

    ~Player() { qiv_test::close_and_wait(handle); }

    static void on_event(void* user, int32_t, int32_t code, int32_t slot) {
        auto* p = static_cast<Player*>(user);
        std::lock_guard<std::mutex> lock(p->mu);
        p->events.emplace_back(slot, code);
        p->cv.notify_all();
    }
    template <int32_t Slot>
    static void event(void* user, int32_t handle, int32_t code) {
        on_event(user, handle, code, Slot);
    }
    template <int32_t Slot>
    static void rdr(void* user, void* record, float) {
        auto* p = static_cast<Player*>(user);
        std::lock_guard<std::mutex> lock(p->mu);
        if (Slot != QIV_RDR_VIDEO_FRAME) {
            p->sound.handle(Slot, record);
            return;
        }
        auto* f = static_cast<qiv_video_frame*>(record);
        if (f->data == nullptr) return;
        const int32_t n = frame_number(static_cast<const uint8_t*>(f->data), kWidth, f->length * 2 / 3 / kWidth);
        if (p->frames.empty() || p->frames.back().first != n) p->frames.emplace_back(n, Clock::now());
        p->cv.notify_all();
    }

    void attach(int32_t h) {
        handle = h;
        for (auto [slot, fn] : {std::pair{QIV_EVT_OPEN, &event<QIV_EVT_OPEN>},
                                {QIV_EVT_CLOSE, &event<QIV_EVT_CLOSE>},
                                {QIV_EVT_SEEK, &event<QIV_EVT_SEEK>},
                                {QIV_EVT_EOF, &event<QIV_EVT_EOF>}}) {
            ASSERT_EQ(qiv_set_event_callback(h, slot, fn, this), QIV_OK);
        }
        ASSERT_EQ(qiv_set_render_callback(h, QIV_RDR_VIDEO_FRAME, &rdr<QIV_RDR_VIDEO_FRAME>, this), QIV_OK);
        ASSERT_EQ(qiv_test::register_audio_slots(h, this), QIV_OK);
    }
    int32_t event_code(int32_t slot) {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& e : events)
            if (e.first == slot) return e.second;
        return -1;
    }
    template <typename Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
    bool wait_event(int32_t slot, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                for (auto& e : events)
                    if (e.first == slot) return true;
                return false;
            },
            limit);
    }
};

class QivEngineStreamE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_QUIET);
        media_dir_ = new qiv_test::TempDir("qiv_engine_stream_media");
        flv_ = make_flv(media_dir_->path(), "movie.flv");
        keys_ = probe_key_frames(flv_);
    }
    static void TearDownTestSuite() {
        delete media_dir_;
        media_dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(flv_.empty());
        ASSERT_GT(keys_.size(), 20u);
        struct stat st {};
        ASSERT_EQ(::stat(flv_.c_str(), &st), 0);
        size_ = st.st_size;
        data_ = dir_.path() + "/data";
        const std::string www = dir_.path() + "/www";
        for (const std::string& d :
             {data_, dir_.path() + "/dl", www, www + "/slow", www + "/crawl", dir_.path() + "/cache"})
            ::mkdir(d.c_str(), 0755);
        for (const char* sub : {"/", "/slow/", "/crawl/"})
            ASSERT_EQ(::link(flv_.c_str(), (www + sub + "movie.flv").c_str()), 0);
        // "slow" takes about 20 s for the whole file; "crawl" gives 4 KB/s.
        const std::string rate = std::to_string(size_ / 20);
        nginx_ = std::make_unique<httptest::Nginx>(
            dir_.path(), "    location /slow/ { limit_rate " + rate + "; }\n    location /crawl/ { limit_rate 4k; }");
        ASSERT_TRUE(nginx_->ready());
        start_engine();
        // a close in an earlier test leaves the library closing flag set
        qiv_library_closing.store(0);
        qiv_set_option(0);
        qiv_init_video_rendering(1);
        ASSERT_EQ(qiv_init(QIV_WORK_PATH_KEEP_ENGINE), QIV_OK);
    }
    void TearDown() override {
        qiv_test::close_all_instances();
        qiv_uninit();
        ozr_uninit();
    }

    void start_engine() {
        ASSERT_EQ(0, ozr_init(data_.c_str(), static_cast<uint32_t>(data_.size())));
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_store());
        uint32_t n = 0;
        ozr_get_task_id_by_state(0, nullptr, &n);
        const std::string dl = dir_.path() + "/dl", cache = dir_.path() + "/cache";
        ASSERT_EQ(0, ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size())));
        ASSERT_EQ(0, ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
        ASSERT_EQ(0, ozr_open_network(0));
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }, 10s));
    }

    std::string url_of(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + path;
    }

    static qiv_test::TempDir* media_dir_;
    static std::string flv_;
    static std::vector<KeyFrame> keys_;
    qiv_test::TempDir dir_{"qiv_engine_stream"};
    std::string data_;
    int64_t size_ = 0;
    std::unique_ptr<httptest::Nginx> nginx_;
};

qiv_test::TempDir* QivEngineStreamE2E::media_dir_ = nullptr;
std::string QivEngineStreamE2E::flv_;
std::vector<KeyFrame> QivEngineStreamE2E::keys_;

// The first video packet the decoder reads.
AVPacket* first_video_packet(qiv_sw_dec_ctx* d) {
    qiv_queue* v = qiv_queue_create(400);
    qiv_queue* a = qiv_queue_create(2000);
    qiv_queue* s = qiv_queue_create(10);
    AVPacket* got = nullptr;
    for (int i = 0; i < 2000 && qiv_queue_count(v) == 0; ++i) {
        if (qiv_sw_read_packet(d, v, a, s) < 0) break;
    }
    got = static_cast<AVPacket*>(qiv_queue_pop(v));
    for (qiv_queue* q : {v, a, s}) {
        while (void* p = qiv_queue_pop(q)) qiv_sw_free_packet(static_cast<AVPacket*>(p));
        qiv_queue_destroy(q);
    }
    return got;
}

TEST_F(QivEngineStreamE2E, TheKeyframeTableOfAnEngineStreamIsTheFilesAndItsSeekLandsOnTheKeyFrameBefore) {
    // No instance plays this URL: without the player core's closing query
    // (which answers "closing" for a URL no instance has) the stream runs.
    qiv_io_register_hooks(nullptr, nullptr);
    auto* d = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(0, url_of("movie.flv").c_str(), nullptr));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(qiv_sw_open_input(d, 0, 0), 1);
    qiv_stream* stream = qiv_io_find(url_of("movie.flv").c_str());
    ASSERT_NE(stream, nullptr) << "read through the stream layer";
    EXPECT_NE(qiv_io_get_task_id(stream), 0u);
    EXPECT_EQ(qiv_io_size(stream), size_);

    // The muxer's index leaves out the constant delay it adds to every tag's
    // time (the sound's priming): the times agree up to that shift.
    ASSERT_EQ(d->flv_count, static_cast<int32_t>(keys_.size()));
    const double shift = keys_[0].time - d->flv_times[0];
    EXPECT_LT(shift, 0.1);
    for (size_t i = 0; i < keys_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(d->flv_times[i] + shift, keys_[i].time, 0.0015);
        EXPECT_EQ(static_cast<int64_t>(d->flv_positions[i]), keys_[i].pos);
    }

    // 12.5 s lies after the key frame at 12.0 s (the eleventh, a key frame
    // every 1.2 s).
    ASSERT_NEAR(d->flv_times[10], 12.0, 0.001);
    ASSERT_GE(ff_flv_table_seek(d->fmt, d->flv_times, d->flv_positions, d->flv_count, 12500), 0);
    AVPacket* pkt = first_video_packet(d);
    ASSERT_NE(pkt, nullptr);
    EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY);
    EXPECT_EQ(pkt->pos, keys_[10].pos) << "the key frame at or before 12.5 s";
    EXPECT_EQ(pkt->pts, std::llround(keys_[10].time * 1000));
    qiv_sw_free_packet(pkt);

    // A seek beyond the end is clamped to the size.
    EXPECT_EQ(qiv_io_seek(0xffffffffu, 0x7fu, stream), size_);
    qiv_sw_destroy(d);
    EXPECT_EQ(qiv_io_find(url_of("movie.flv").c_str()), nullptr);
}

TEST_F(QivEngineStreamE2E, PlaysWhileDownloadingAndASeekShowsTheKeyFrameBeforeItFirst) {
    Player p;
    const int32_t h = qiv_test::create_instance();
    ASSERT_NE(h, 0);
    ASSERT_NO_FATAL_FAILURE(p.attach(h));
    const auto opened_at = Clock::now();
    ASSERT_EQ(qiv_open(h, url_of("slow/movie.flv").c_str()), QIV_OK);
    ASSERT_TRUE(p.wait_event(QIV_EVT_OPEN, 30s));
    ASSERT_EQ(p.event_code(QIV_EVT_OPEN), 0);
    ASSERT_EQ(qiv_play(h), QIV_OK);
    ASSERT_TRUE(p.wait_until([&] { return !p.frames.empty(); }, 30s));
    const auto first_after = Clock::now() - opened_at;

    // The download was still under way at the first picture.
    uint32_t task = 0;
    ASSERT_EQ(qiv_get_vod_task_id(h, &task), QIV_OK);
    ASSERT_NE(task, 0u);
    OZR_TASK_INFO info{};
    ASSERT_EQ(ozr_get_task_info(task, &info), 0);
    EXPECT_LT(info.downloaded_size, static_cast<uint64_t>(size_))
        << "first picture after " << std::chrono::duration_cast<std::chrono::milliseconds>(first_after).count()
        << " ms";
    EXPECT_EQ(p.frames.front().first, 0);

    double* times = nullptr;
    int32_t count = 0;
    ASSERT_EQ(qiv_get_flv_keyframes(h, &times, &count), QIV_OK);
    ASSERT_EQ(count, static_cast<int32_t>(keys_.size()));
    for (int32_t i = 0; i < count; ++i) EXPECT_NEAR(times[i] + keys_[0].time - times[0], keys_[i].time, 0.0015) << i;

    // A seek to 12 s: the first picture after it is the key frame at or
    // before 12 s, by the index's times (frame 120 at 12.0 s) or by the
    // packets' own, which the muxer's delay puts 23 ms later (frame 108);
    // FFmpeg's seek takes the one or the other as its index stands.
    int32_t by_packets = -1;
    for (const KeyFrame& k : keys_)
        if (k.time <= 12.0) by_packets = static_cast<int32_t>(std::lround((k.time - keys_[0].time) * kFps));
    const int32_t by_index = 120;
    const int32_t want = by_packets;
    ASSERT_GE(want, 100);
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        before = p.frames.size();
    }
    ASSERT_EQ(qiv_seek(h, 12), QIV_OK);
    ASSERT_TRUE(p.wait_until([&] { return p.frames.size() > before && p.frames.back().first >= want; }, 30s));
    std::lock_guard<std::mutex> lock(p.mu);
    int32_t first_new = -1;
    for (size_t i = before; i < p.frames.size(); ++i) {
        if (p.frames[i].first >= 100) {
            first_new = p.frames[i].first;
            break;
        }
    }
    EXPECT_TRUE(first_new == by_packets || first_new == by_index) << first_new;
}

TEST_F(QivEngineStreamE2E, AFinishedDownloadPlaysFromItsFileThroughTheRing) {
    const std::string url = url_of("movie.flv");
    OZR_CREATE_TASK_PARAM c{};
    c.kind = OZR_TASK_CREATE_BY_URL;
    c.url = url.c_str();
    c.url_length = static_cast<uint32_t>(url.size());
    uint32_t id = 0;
    ASSERT_EQ(ozr_create_task(&c, &id), 0);
    OZR_TASK_INFO info{};
    ASSERT_TRUE(
        wait_for([&] { return ozr_get_task_info(id, &info) == 0 && info.state == OZR_TASK_STATE_SUCCESS; }, 30s))
        << info.state;

    Player p;
    const int32_t h = qiv_test::create_instance();
    ASSERT_NE(h, 0);
    ASSERT_NO_FATAL_FAILURE(p.attach(h));
    ASSERT_EQ(qiv_open(h, url.c_str()), QIV_OK);
    ASSERT_TRUE(p.wait_event(QIV_EVT_OPEN, 30s));
    ASSERT_EQ(p.event_code(QIV_EVT_OPEN), 0);
    ASSERT_EQ(qiv_play(h), QIV_OK);
    ASSERT_TRUE(p.wait_until([&] { return p.frames.size() >= 10; }, 30s));
    uint32_t task = 0;
    ASSERT_EQ(qiv_get_vod_task_id(h, &task), QIV_OK);
    EXPECT_EQ(task, id) << "the downloaded task is played";
    int32_t complete = 0;
    ASSERT_EQ(qiv_is_movie_downloaded(h, &complete), QIV_OK);
    EXPECT_EQ(complete, 1);
    // The pictures come in order from the start (a loaded machine may drop a
    // late one, never show one twice or out of its order).
    std::lock_guard<std::mutex> lock(p.mu);
    EXPECT_EQ(p.frames[0].first, 0);
    for (size_t i = 1; i < 10; ++i) EXPECT_GT(p.frames[i].first, p.frames[i - 1].first) << i;
}

TEST_F(QivEngineStreamE2E, ACloseEndsAnOpenBlockedOnAStarvedStreamPromptly) {
    // The open request carries the URL; its task id is 0.
    std::vector<uint8_t> request(QIV_LOAD_PARAM_SIZE, 0);
    const std::string url = url_of("crawl/movie.flv");
    std::memcpy(request.data() + QIV_REQ_URL, url.data(), url.size());
    Player p;
    const int32_t h = qiv_test::create_instance();
    ASSERT_NE(h, 0);
    ASSERT_NO_FATAL_FAILURE(p.attach(h));
    ASSERT_EQ(qiv_open_request(h, reinterpret_cast<const tagLoadParam*>(request.data())), QIV_OK);
    // The open reads the head of the file at 4 KB/s: its reads wait.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(p.wait_event(QIV_EVT_OPEN, 10ms)) << "the open was not blocked";
    const auto t0 = Clock::now();
    ASSERT_EQ(qiv_close(h), QIV_OK);
    ASSERT_TRUE(p.wait_event(QIV_EVT_CLOSE, 5s));
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(wait_for([&] { return qiv_find_instance(h) == nullptr; }, 5s));
}

// Reads the whole of `size` bytes, as FFmpeg's input does (short reads wait
// inside the stream layer).
int32_t read_all(qiv_stream* s, uint8_t* out, int32_t size) {
    int32_t got = 0;
    for (int i = 0; i < 100 && got < size; ++i) {
        const int32_t n = qiv_io_read(out + got, size - got, s);
        if (n <= 0) return got > 0 ? got : n;
        got += n;
    }
    return got;
}

TEST_F(QivEngineStreamE2E, HeldReadsAnswerTryAgainUntilTheSeekWhichReadsFromItsTarget) {
    qiv_io_register_hooks(nullptr, nullptr);
    const std::vector<uint8_t> file = qiv_test::read_file(flv_);
    ASSERT_EQ(static_cast<int64_t>(file.size()), size_);
    qiv_stream* s = qiv_io_open(url_of("movie.flv").c_str());
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(read_all(s, buf.data(), 1000), 1000);
    EXPECT_EQ(std::memcmp(buf.data(), file.data(), 1000), 0);
    EXPECT_EQ(qiv_io_size(s), size_);

    qiv_io_hold_reads(s);
    EXPECT_EQ(qiv_io_read(buf.data(), 100, s), -2);
    EXPECT_EQ(qiv_io_in_error(s), 1);
    const int64_t at = 500001;
    EXPECT_EQ(qiv_io_seek(static_cast<uint32_t>(at), 0, s), at);
    qiv_io_seek_done(s);
    ASSERT_EQ(read_all(s, buf.data(), 4096), 4096);
    EXPECT_EQ(std::memcmp(buf.data(), file.data() + at, 4096), 0);
    EXPECT_EQ(qiv_io_in_error(s), 0);
    EXPECT_EQ(qiv_io_get_read_pos(s), at + 4096);

    // The end of the file: what is left, then nothing.
    EXPECT_EQ(qiv_io_seek(static_cast<uint32_t>(size_ - 10), 0, s), size_ - 10);
    EXPECT_EQ(read_all(s, buf.data(), 100), 10);
    EXPECT_EQ(std::memcmp(buf.data(), file.data() + size_ - 10, 10), 0);
    EXPECT_EQ(qiv_io_read(buf.data(), 100, s), 0);
    EXPECT_EQ(qiv_io_get_buffer_percent(s), 100);
    qiv_io_close(s);
}

TEST_F(QivEngineStreamE2E, AStopEndsAReadWaitingForData) {
    qiv_io_register_hooks(nullptr, nullptr);
    const std::string url = url_of("crawl/movie.flv");
    qiv_stream* s = qiv_io_open(url.c_str());
    ASSERT_NE(s, nullptr);
    std::atomic<int32_t> result{99};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 20);
        result = qiv_io_read(buf.data(), static_cast<int32_t>(buf.size()), s);
        done = true;
    });
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(done.load()) << "a megabyte at 4 KB/s";
    const auto t0 = Clock::now();
    qiv_io_stop(s);
    EXPECT_TRUE(wait_for([&] { return done.load(); }, 2s));
    EXPECT_LT(Clock::now() - t0, 1s);
    reader.join();
    // What came before the stop is given; the next read answers the stop.
    EXPECT_GE(result.load(), -1);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(qiv_io_read(buf.data(), 16, s), -1);
    EXPECT_EQ(qiv_io_in_error(s), 1);
    const auto c0 = Clock::now();
    qiv_io_close(s);
    EXPECT_LT(Clock::now() - c0, 2s);
}

// Shared files of a Wi-Fi share host carry their size after ":5162/": two
// files of equal size opened one after the other each play from a task of
// their own, and a file opened again finds its task.
TEST_F(QivEngineStreamE2E, SharedFilesOfEqualSizePlayFromTasksOfTheirOwn) {
    const std::string number = std::to_string(size_);
    const std::string a = "http://ipadvizzel:@127.0.0.1:5162/" + number + "/a/movie.flv";
    const std::string b = "http://ipadvizzel:@127.0.0.1:5162/" + number + "/b/movie.flv";
    qiv_engine_stream* first = qiv_engine_stream_open(a.c_str());
    ASSERT_NE(first, nullptr);
    const uint32_t firstTask = qiv_engine_stream_task_id(first);
    EXPECT_NE(firstTask, 0u);
    qiv_engine_stream_close(first);
    qiv_engine_stream* second = qiv_engine_stream_open(b.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(qiv_engine_stream_task_id(second), 0u);
    EXPECT_NE(qiv_engine_stream_task_id(second), firstTask);
    qiv_engine_stream_close(second);
    qiv_engine_stream* again = qiv_engine_stream_open(a.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qiv_engine_stream_task_id(again), firstTask);
    qiv_engine_stream_close(again);
}

}  // namespace
