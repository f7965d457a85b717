// The player's public API driven as the application's player bridge drives it:
// callbacks that record pictures and consume sound at real-time speed, with
// ffmpeg-made media.

#include "qiv_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qiv_player/qiv_gmt.h"
#include "support/qiv_player_lib/qiv_test_media.h"
#include "support/qiv_player_lib/qiv_test_bridge.h"

using Clock = std::chrono::steady_clock;

namespace {

using qiv_test::TempDir;

// Each picture carries its frame number in eight blocks of 80 pixels across
// (bit k white when set), so a presented picture tells its media time.
std::string make_numbered(const TempDir& dir, const char* name, int w, int h, int seconds, int gop) {
    char args[1024];
    // Block k is white when bit k of the frame number is set: frame 100 is binary 1100100, so
    // blocks 2, 5 and 6 are white. Eight blocks hold 0 to 255, so the numbers start again at frame
    // 256, 10.24 s into the media. Equal -g and -keyint_min with scene-cut detection off pin the
    // key frames to multiples of gop.
    snprintf(args, sizeof args,
             "-f lavfi -i \"color=c=black:s=%dx%d:r=25:d=%d,"
             "geq=lum='if(mod(floor(N/pow(2\\,floor(X/%d)))\\,2)\\,235\\,16)':cb=128:cr=128\" "
             "-f lavfi -i sine=f=440:sample_rate=44100:d=%d -c:v libx264 -preset ultrafast -g %d "
             "-keyint_min %d -sc_threshold 0 -crf 23 -pix_fmt yuv420p -c:a aac -ac 2 -shortest",
             w, h, seconds, w / 8, seconds, gop, gop);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and does
    // not compile in a function that returns a string.
    EXPECT_FALSE(qiv_test::make_media(dir.path(), name, args).empty()) << args;
    return dir.file(name);
}

// The application side: an audio output that plays what it is given at
// real-time speed, and a video surface that records the pictures.
struct Bridge {
    // Held by the callbacks while they record and by the waits while they look. It is not
    // recursive, so code that runs with it held must not call a method that locks it again.
    std::mutex mu;
    std::condition_variable cv;
    // Must be set before pictures can arrive: render divides by it to find the picture height.
    // create_and_open therefore stores it before it registers the callbacks.
    int32_t width = 0;  // luma line length of the presented pictures

    // events
    std::vector<std::pair<int32_t, int32_t>> events;  // slot, code
    std::vector<int32_t> statuses;

    qiv_test::SoundOutput sound;

    // pictures
    struct Shown {
        // The number read back from the eight blocks, not a count of pictures. At 25 pictures a
        // second, frame n stands for media time n * 40000 microseconds.
        int32_t frame;
        // The sound output's clock in microseconds at the moment the picture came; negative while
        // no sound has played yet.
        int64_t audio_clock;
        // How many times the sound had been flushed by then. A seek flushes the sound, so a higher
        // value marks pictures shown after the seek, and the same frame number seen again after a
        // flush is recorded as a new entry.
        int32_t flushes;
    };
    std::vector<Shown> shown;
    int32_t redraws = 0;

    // Stores the pair as (slot, code), the reverse of the parameter order. The notify wakes
    // wait_event and wait_until, which check their condition again under the same mutex.
    static void on_event(void* user, int32_t, int32_t code, int32_t slot) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        b->events.emplace_back(slot, code);
        b->cv.notify_all();
    }
    // The player's event callback does not say which slot it was registered for, so each slot gets
    // its own instantiation with the number built in.
    template <int32_t Slot>
    static void event(void* user, int32_t handle, int32_t code) {
        on_event(user, handle, code, Slot);
    }
    // Does not notify the condition variable, so a wait_until on the statuses would notice a new
    // one only at the next event, the next picture or the timeout.
    static void status(void* user, int32_t, int32_t code) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        b->statuses.push_back(code);
    }

    // Common body of the render callbacks. The video slot reads the frame number out of the
    // pixels, and the other slots go to the sound model.
    static void render(void* user, void* record, float, int32_t slot) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        switch (slot) {
            case QIV_RDR_VIDEO_FRAME: {
                auto* f = static_cast<qiv_video_frame*>(record);
                // A record without pixels asks for the last picture to be drawn again. It is
                // counted apart, since there is no frame number to read from it.
                if (f->data == nullptr) {
                    ++b->redraws;
                    break;
                }
                const auto* y = static_cast<const uint8_t*>(f->data);
                // A 4:2:0 picture takes w * h * 3 / 2 bytes, so the height follows from the
                // length: 345600 * 2 / 3 / 640 = 360. That holds for the planar and the bi-planar
                // layout, and both begin with the luma plane that y points to.
                int32_t w = b->width, h = f->length * 2 / 3 / w, n = 0;
                // Samples the middle row at the centre of each block, for w = 640 at x = 40, 120,
                // 200 and so on. The threshold of 128 lies between the luma values 16 and 235, so
                // compression noise does not flip a bit. White at blocks 0 and 2 gives n = 5.
                for (int k = 0; k < 8; ++k)
                    if (y[size_t(h / 2) * w + w / 16 + k * (w / 8)] > 128) n |= 1 << k;
                // Both rendering switches on: every picture comes twice in a row.
                if (b->shown.empty() || b->shown.back().frame != n || b->shown.back().flushes != b->sound.flushes)
                    b->shown.push_back({n, b->sound.clock(), b->sound.flushes});
                b->cv.notify_all();
                break;
            }
            default:
                // Runs with b->mu held, as the picture case does, so the clock and flush count
                // stored with a picture cannot change halfway through a sound call.
                b->sound.handle(slot, record);
                break;
        }
    }
    // Same device as event(): the slot number is fixed at compile time, because the render
    // callback does not receive it.
    template <int32_t Slot>
    static void rdr(void* user, void* record, float volume) {
        render(user, record, volume, Slot);
    }

    // A bridge never goes away under a live instance (a failed assertion
    // leaves the test early): it closes its instance and waits for the end.
    int32_t handle = 0;
    // A destructor's body runs before the members are destroyed, so callbacks that arrive during
    // the wait still find the mutex and the vectors. The handle is not cleared when a test closes
    // the instance itself, so the call may get one that is already gone.
    ~Bridge() { qiv_test::close_and_wait(handle); }

    // Registers the slots that the tests look at; events of other slots leave no trace in
    // `events`. A failed ASSERT in here returns from attach alone, and the caller goes on unless
    // it checks for fatal failures.
    void attach(int32_t h) {
        // Stored before the first registration, so that the destructor closes the instance even if
        // one of the assertions below ends this method early.
        handle = h;
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_OPEN, &event<QIV_EVT_OPEN>, this), QIV_OK);
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_CLOSE, &event<QIV_EVT_CLOSE>, this), QIV_OK);
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_PLAY, &event<QIV_EVT_PLAY>, this), QIV_OK);
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_PAUSE, &event<QIV_EVT_PAUSE>, this), QIV_OK);
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_SEEK, &event<QIV_EVT_SEEK>, this), QIV_OK);
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_BEFORE_CLOSE, &event<QIV_EVT_BEFORE_CLOSE>, this), QIV_OK);
        ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_EOF, &event<QIV_EVT_EOF>, this), QIV_OK);
        ASSERT_EQ(qiv_set_status_callback(h, &status, this), QIV_OK);
        ASSERT_EQ(qiv_set_render_callback(h, QIV_RDR_VIDEO_FRAME, &rdr<QIV_RDR_VIDEO_FRAME>, this), QIV_OK);
        ASSERT_EQ(qiv_test::register_audio_slots(h, this), QIV_OK);
    }

    // Takes no lock itself: wait_event calls it from its predicate with mu already held, and a
    // second lock in the same thread would hang.
    bool has_event(int32_t slot) {
        for (auto& e : events)
            if (e.first == slot) return true;
        return false;
    }
    // Code of the first event recorded for the slot, or -1 if there was none. A bridge serves one
    // instance, so the first open or close event is the one the tests mean.
    int32_t event_code(int32_t slot) {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& e : events)
            if (e.first == slot) return e.second;
        return -1;
    }
    // Returns at once if the event came before the call, because the predicate is tested before
    // sleeping and events are not removed. A test can therefore post a command first and wait
    // afterwards without losing the event.
    bool wait_event(int32_t slot, int seconds) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return has_event(slot); });
    }
    // The predicate runs with mu held, so it may read shown, events and sound directly but must
    // not call event_code or wait_event. Wakeups come from events and pictures; sound calls do not
    // cause any.
    template <typename Pred>
    bool wait_until(Pred pred, int seconds) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
    }
};

// Creation answers 1 while the previous instance is still being torn down.
using qiv_test::create_instance;

int32_t state_of(int32_t h) {
    // Stays -1 if the query fails without writing its output, so that a caller's comparison with a
    // state then fails.
    int32_t s = -1;
    qiv_get_play_state(h, &s);
    return s;
}

// Polls, because a state change by itself does not signal the bridge. Tests wait for the event
// first and then for the state, without assuming that both change at the same instant.
bool wait_state(int32_t h, int32_t want, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (state_of(h) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Starts the library in a fresh temporary directory for each test and shuts it down afterwards.
// gtest builds a new fixture object per test, so media files of one test do not meet those of
// another.
class QivApi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The option and the rendering switch are settings of the library, not of an instance.
        // They are set again here because tests in this file change them and may stop halfway.
        qiv_set_option(0);
        qiv_init_video_rendering(1);
        ASSERT_EQ(qiv_init(dir_.path().c_str()), QIV_OK);
    }
    void TearDown() override {
        // A test that failed early can leave an instance running. It has to end before qiv_uninit
        // takes the library down beneath its threads.
        qiv_test::close_all_instances();
        qiv_uninit();
    }
    TempDir dir_{"qiv_api"};
};

// A new instance on the bridge, which takes pictures `width` pixels wide,
// opened on `file`; its handle in *h.
void create_and_open(Bridge& b, int32_t width, const std::string& file, int32_t* h) {
    *h = create_instance();
    // Ends this function only. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that the test
    // stops as well instead of going on with handle 0.
    ASSERT_NE(*h, 0);
    b.width = width;
    b.attach(*h);
    ASSERT_EQ(qiv_open(*h, file.c_str()), QIV_OK);
    // The open event also reports failures, so reaching this point does not mean that the media
    // opened. Callers look at event_code(QIV_EVT_OPEN), which is 0 on success.
    ASSERT_TRUE(b.wait_event(QIV_EVT_OPEN, 20));
}

// Needs the bridge's callback on the close slot, otherwise the wait runs into its 20 s limit. The
// loop at the end gives up after about two seconds without reporting a failure; a test that
// depends on the freed slot checks it itself.
void close_and_wait(int32_t h, Bridge& b) {
    ASSERT_EQ(qiv_close(h), QIV_OK);
    ASSERT_TRUE(b.wait_event(QIV_EVT_CLOSE, 20));
    // The slot is freed right after the close event.
    for (int i = 0; i < 2000 && qiv_find_instance(h) != nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST_F(QivApi, BadHandlesAndIndices) {
    // The odd starting values show which outputs a failing call writes. The fake pointers are only
    // compared, never called or followed.
    int32_t v = 7;
    int64_t pos = 7;
    qiv_render_fn fn = reinterpret_cast<qiv_render_fn>(1);
    void* user = reinterpret_cast<void*>(1);
    for (int32_t bad : {0, 12345}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qiv_open(bad, "/x"), QIV_ERR_BAD);
        EXPECT_EQ(qiv_play(bad), QIV_ERR_BAD);
        EXPECT_EQ(qiv_pause(bad), QIV_ERR_BAD);
        EXPECT_EQ(qiv_seek(bad, 3), QIV_ERR_BAD);
        EXPECT_EQ(qiv_close(bad), QIV_ERR_BAD);
        EXPECT_EQ(qiv_reopen_audio(bad), QIV_ERR_BAD);
        EXPECT_EQ(qiv_get_play_state(bad, &v), QIV_ERR_BAD);
        // The position query differs from its neighbours: it answers QIV_ERR_NOT_READY for an
        // unknown handle and still sets the output to 0.
        EXPECT_EQ(qiv_get_current_pos(bad, &pos), QIV_ERR_NOT_READY);
        EXPECT_EQ(pos, 0);
        EXPECT_EQ(qiv_get_total_time(bad, &pos), QIV_ERR_BAD);
        EXPECT_EQ(qiv_get_movie_width(bad, &v), QIV_ERR_BAD);
        EXPECT_EQ(qiv_get_buffered_percent(bad, &v), QIV_ERR_BAD);
        EXPECT_EQ(qiv_set_event_callback(bad, 2, nullptr, nullptr), QIV_ERR_BAD);
        EXPECT_EQ(qiv_get_render_callback(bad, 4, &fn, &user), QIV_ERR_BAD);
        EXPECT_EQ(qiv_get_subtitle_exist_type(bad), 0);
    }
    // With slot 4 an unknown handle gave QIV_ERR_BAD above. Here the slot is out of range and that
    // error wins, and both outputs are cleared to null.
    EXPECT_EQ(qiv_get_render_callback(1, 30, &fn, &user), QIV_ERR_RENDER_SLOT);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(qiv_set_option(42), 1);
    EXPECT_EQ(qiv_set_play_effect(nullptr), QIV_ERR_BAD);
    EXPECT_EQ(qiv_is_video_rendering(), 1);
    EXPECT_EQ(qiv_init_video_rendering(0), QIV_OK);
    EXPECT_EQ(qiv_is_video_rendering(), 0);
    EXPECT_EQ(qiv_init_video_rendering(1), QIV_OK);
}

TEST_F(QivApi, LibrarySwitches) {
    // The media-information worker starts once and stops.
    EXPECT_EQ(qiv_gmt_init(), QIV_GMT_OK);
    // Kept to show that a second init answers OK but leaves the same worker in place.
    qiv_gmt_worker* w = qiv_gmt_get_worker();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qiv_gmt_init(), QIV_GMT_OK);
    EXPECT_EQ(qiv_gmt_get_worker(), w);
    // One uninit ends the worker although init was called twice: the calls are not counted.
    qiv_gmt_uninit();
    EXPECT_EQ(qiv_gmt_get_worker(), nullptr);
    tagInput in{"/nothing", 0, 8, 8, nullptr, nullptr};
    // There is no worker any more at this point, and the task is turned down with the argument
    // error.
    EXPECT_EQ(qiv_gmt_add_task(&in), QIV_GMT_ERR_ARG);
    qiv_gmt_uninit();  // twice is harmless

    // The effect becomes the library's; with no instance nothing is posted.
    tagPlayEffect e{0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(qiv_set_play_effect(&e), QIV_OK);
    tagPlayEffect got{};
    qiv_effect_get(&got);
    // Compared exactly on purpose: the values must come back as they were stored, without
    // rescaling or rounding.
    EXPECT_EQ(got.brightness, 0.1f);
    EXPECT_EQ(got.volume, 0.4f);
    EXPECT_EQ(qiv_reopen_audio_all(1), QIV_OK);
    EXPECT_EQ(qiv_reopen_audio_all(0), QIV_OK);
}

TEST_F(QivApi, CallbackRegistration) {
    int32_t h = create_instance();
    ASSERT_NE(h, 0);
    int token = 0;
    // The unary plus turns the captureless lambda into a plain function pointer, which can be
    // registered and compared with what the getter returns.
    auto fn = +[](void*, void*, float) {};
    // Render slots run from 0 to 29, so 29 is the last valid one, and 30 and -1 lie just outside.
    EXPECT_EQ(qiv_set_render_callback(h, 29, fn, &token), QIV_OK);
    EXPECT_EQ(qiv_set_render_callback(h, 30, fn, &token), QIV_ERR_BAD);
    EXPECT_EQ(qiv_set_render_callback(h, -1, fn, &token), QIV_ERR_BAD);
    qiv_render_fn got = nullptr;
    void* user = nullptr;
    EXPECT_EQ(qiv_get_render_callback(h, 29, &got, &user), QIV_OK);
    EXPECT_EQ(got, fn);
    EXPECT_EQ(user, &token);
    // Nothing was registered on slot 28. The call succeeds and overwrites the pointer left in
    // `got` by the query before it with null.
    EXPECT_EQ(qiv_get_render_callback(h, 28, &got, &user), QIV_OK);
    EXPECT_EQ(got, nullptr);
    // Event slots end at 12 and subtitle slots at 2. A null function is accepted, so an
    // out-of-range slot is what makes the next call of each pair fail.
    EXPECT_EQ(qiv_set_event_callback(h, 12, nullptr, nullptr), QIV_OK);
    EXPECT_EQ(qiv_set_event_callback(h, 13, nullptr, nullptr), QIV_ERR_BAD);
    EXPECT_EQ(qiv_set_subtitle_callback(h, 2, nullptr, nullptr), QIV_OK);
    EXPECT_EQ(qiv_set_subtitle_callback(h, 3, nullptr, nullptr), QIV_ERR_BAD);
    EXPECT_EQ(qiv_set_status_callback(h, nullptr, nullptr), QIV_OK);
    // Without a decoder: 517 for the total time, outputs left alone.
    int64_t total = -5;
    EXPECT_EQ(qiv_get_total_time(h, &total), QIV_ERR_NOT_READY);
    // Unlike the total time, the width query answers OK without a decoder, so a caller can tell
    // that nothing was written only by its own starting value.
    int32_t w = -5;
    EXPECT_EQ(qiv_get_movie_width(h, &w), QIV_OK);
    EXPECT_EQ(w, -5);
    // A URL that does not fit the open command's 1024 bytes is refused.
    std::string long_url(QIV_URL_SIZE, 'a');
    EXPECT_EQ(qiv_open(h, long_url.c_str()), QIV_ERR_BAD);
    EXPECT_EQ(qiv_open(h, nullptr), QIV_ERR_BAD);
    // Takes the close event and nothing else. attach is not called, so the bridge's own handle
    // stays 0 and closing is left to close_and_wait.
    Bridge b;
    ASSERT_EQ(qiv_set_event_callback(h, QIV_EVT_CLOSE, &Bridge::event<QIV_EVT_CLOSE>, &b), QIV_OK);
    close_and_wait(h, b);
}

TEST_F(QivApi, OpenFailureAndOpenRequest) {
    int32_t h = create_instance();
    ASSERT_NE(h, 0);
    Bridge b;
    b.attach(h);
    // Posting the open succeeds even for a missing file, since the file is looked at later. The
    // failure arrives as the code of the open event and comes back once more with the close event.
    ASSERT_EQ(qiv_open(h, dir_.file("missing.mp4").c_str()), QIV_OK);
    ASSERT_TRUE(b.wait_event(QIV_EVT_OPEN, 20));
    EXPECT_EQ(b.event_code(QIV_EVT_OPEN), QIV_CODE_OPEN_FAILED);
    EXPECT_TRUE(wait_state(h, QIV_STATE_STOPPED, 5));
    close_and_wait(h, b);
    EXPECT_EQ(b.event_code(QIV_EVT_CLOSE), QIV_CODE_OPEN_FAILED);

    // An open request travels as the internal URL naming the instance.
    h = create_instance();
    ASSERT_NE(h, 0);
    Bridge b2;
    b2.attach(h);
    std::vector<uint8_t> request(QIV_LOAD_PARAM_SIZE);
    // A pattern that changes from byte to byte, so that a shifted or shortened copy would not
    // compare equal.
    for (size_t i = 0; i < request.size(); ++i) request[i] = uint8_t(i * 7);
    EXPECT_EQ(qiv_open_request(h, nullptr), QIV_ERR_BAD);
    ASSERT_EQ(qiv_open_request(h, reinterpret_cast<const tagLoadParam*>(request.data())), QIV_OK);
    tagDecObj* obj = qiv_find_instance(h);
    ASSERT_NE(obj, nullptr);
    // Compared straight after the call, so the request has to be copied into the instance before
    // qiv_open_request returns; the caller's buffer is not needed later.
    EXPECT_EQ(memcmp(obj->load_param, request.data(), request.size()), 0);
    // Waits for the open to end and leaves its code alone, because the subject here is the URL.
    // For handle 5 that is the prefix followed by "5l/3352/".
    ASSERT_TRUE(b2.wait_event(QIV_EVT_OPEN, 20));
    EXPECT_EQ(std::string(obj->url), std::string(QIV_LOAD_URL_PREFIX) + std::to_string(h) + "l/3352/");
    close_and_wait(h, b2);
}

// Real-time playback checks: run alone (label e2e), so that a loaded machine
// does not starve the player's threads.
// Run on both decoder paths: the software decoder (platform versions before
// 4.1) and the H.264 segment path (from 4.1 on).
class QivApiE2E : public QivApi, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        // Set before the base class starts the library, and withdrawn in TearDown only after the
        // library has stopped, so that one whole run sees a single version.
        qiv_platform_set_system_version(GetParam());
        QivApi::SetUp();
    }
    void TearDown() override {
        QivApi::TearDown();
        qiv_platform_set_system_version(nullptr);
    }
    bool segments() const { return std::string(GetParam()) != "4.0"; }
};
INSTANTIATE_TEST_SUITE_P(DecoderPaths, QivApiE2E, ::testing::Values("4.0", "4.1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Character 2 is the digit after the dot, '0' in "4.0". The version
                             // itself cannot serve as a test name, because gtest does not allow
                             // dots there.
                             return std::string(info.param[2] == '0' ? "Software" : "Segments");
                         });

TEST_P(QivApiE2E, PlaysTenSecondsInStepWithTheSound) {
    // Ten seconds are frames 0 to 249, which fit into the eight blocks, so each number stands for
    // one picture.
    std::string mp4 = make_numbered(dir_, "e2e.mp4", 640, 360, 10, 50);
    Bridge b;
    int32_t h = 0;
    ASSERT_NO_FATAL_FAILURE(create_and_open(b, 640, mp4, &h));
    ASSERT_EQ(b.event_code(QIV_EVT_OPEN), 0);
    ASSERT_TRUE(wait_state(h, QIV_STATE_OPENED, 5));

    int32_t v = 0;
    int64_t total = 0;
    EXPECT_EQ(qiv_get_total_time(h, &total), QIV_OK);
    EXPECT_EQ(total, 10);
    EXPECT_EQ(qiv_get_movie_width(h, &v), QIV_OK);
    EXPECT_EQ(v, 640);
    EXPECT_EQ(qiv_get_movie_height(h, &v), QIV_OK);
    EXPECT_EQ(v, 360);
    EXPECT_EQ(qiv_get_audio_sample_rate(h, &v), QIV_OK);
    EXPECT_EQ(v, 44100);
    EXPECT_EQ(qiv_get_audio_channels(h, &v), QIV_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(qiv_get_output_pix_fmt(&v), QIV_OK);
    // Planar YUV 4:2:0 from the software decoder, bi-planar from the
    // segments; luma first in both.
    ASSERT_EQ(v, segments() ? 7 : 3);
    qiv_frame_layout layout{};
    EXPECT_EQ(qiv_get_video_frame_info(h, &layout), QIV_OK);
    EXPECT_EQ(layout.width, 640);
    EXPECT_EQ(layout.height, 360);
    int64_t pos = -1;
    EXPECT_EQ(qiv_get_current_pos(h, &pos), QIV_OK);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(qiv_get_buffered_percent(h, &v), QIV_OK);
    // A local file is all there; the segment path counts its first segment.
    if (!segments()) EXPECT_EQ(v, 100);

    ASSERT_EQ(qiv_play(h), QIV_OK);
    // Within the first second the clock is near 0: the requested target (none: 0).
    ASSERT_TRUE(b.wait_until([&] { return !b.shown.empty(); }, 20));
    EXPECT_EQ(qiv_get_current_pos(h, &pos), QIV_OK);
    EXPECT_EQ(pos, 0);
    // Frame 60 is 2.4 s into the media, and positions are whole seconds. The range of 2 to 4
    // leaves room for playback that goes on between the picture and the query.
    ASSERT_TRUE(b.wait_until([&] { return !b.shown.empty() && b.shown.back().frame >= 60; }, 20));
    EXPECT_EQ(qiv_get_current_pos(h, &pos), QIV_OK);
    EXPECT_GE(pos, 2);
    EXPECT_LE(pos, 4);
    ASSERT_TRUE(b.wait_event(QIV_EVT_EOF, 40));
    EXPECT_EQ(qiv_get_current_pos(h, &pos), QIV_OK);
    EXPECT_EQ(pos, 10);  // ended: the duration
    close_and_wait(h, b);

    std::lock_guard<std::mutex> lock(b.mu);
    std::vector<int32_t> frames;
    int64_t worst = 0;
    int32_t worst_frame = -1;
    for (const auto& s : b.shown) {
        frames.push_back(s.frame);
        if (s.audio_clock < 0) continue;  // before the first sound
        // Frame 60 belongs at 60 * 40000 = 2400000 microseconds; with the sound at 2430000 the
        // distance is 30000. The limit checked below is 80000, the length of two pictures.
        int64_t off = std::llabs(int64_t(s.frame) * 40000 - s.audio_clock);
        if (off > worst) {
            worst = off;
            worst_frame = s.frame;
        }
    }
    // Sorts and thins a copy, since b.shown has to keep its order of arrival for the check further
    // down. Of 250 pictures up to ten may be missing.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    EXPECT_GE(frames.size(), 240u);
    // The trace of pictures and sound writes is built only when a limit is broken, so that the log
    // shows where the two drifted apart.
    if (frames.size() < 240u || worst > 80000) {
        std::string trace;
        for (const auto& s : b.shown)
            trace += std::to_string(s.frame) + "@" + std::to_string(s.audio_clock / 1000) + " ";
        ADD_FAILURE() << "presented (frame@audio ms): " << trace;
        trace.clear();
        for (size_t i = 0; i < b.sound.writes.size() && i < 120; ++i)
            trace += std::to_string(b.sound.writes[i].second / 1000) + " ";
        ADD_FAILURE() << "writes: " << trace;
    }
    // Although pictures may be dropped on the way, the last one must have been shown.
    EXPECT_EQ(frames.back(), 249);
    EXPECT_LE(worst, 80000) << "frame " << worst_frame;
    // Pictures come in order.
    for (size_t i = 1; i < b.shown.size(); ++i) EXPECT_LT(b.shown[i - 1].frame, b.shown[i].frame);
    // Events in order: open, play, end of media, before close, close.
    std::vector<int32_t> order;
    // The whole list is compared, so a stray pause or seek event fails the test just as a missing
    // one does.
    for (auto& e : b.events) order.push_back(e.first);
    EXPECT_EQ(order,
              (std::vector<int32_t>{QIV_EVT_OPEN, QIV_EVT_PLAY, QIV_EVT_EOF, QIV_EVT_BEFORE_CLOSE, QIV_EVT_CLOSE}));
}

TEST_P(QivApiE2E, SeekPresentsTheKeyFrameBeforeTheTargetFirst) {
    std::string mp4 = make_numbered(dir_, "seek.mp4", 320, 180, 10, 50);  // key frames every 2 s
    Bridge b;
    int32_t h = 0;
    ASSERT_NO_FATAL_FAILURE(create_and_open(b, 320, mp4, &h));
    ASSERT_EQ(b.event_code(QIV_EVT_OPEN), 0);
    ASSERT_EQ(qiv_play(h), QIV_OK);
    // Ten pictures make sure that playback is running, so the seek interrupts sound and pictures
    // in flight.
    ASSERT_TRUE(b.wait_until([&] { return b.shown.size() >= 10; }, 20));

    int32_t flushes_before;
    {
        // The sound callback changes the counter from the player's side, hence the lock. Pictures
        // and sound writes with a higher count than this belong to the time after the seek.
        std::lock_guard<std::mutex> lock(b.mu);
        flushes_before = b.sound.flushes;
    }
    ASSERT_EQ(qiv_seek(h, 5), QIV_OK);
    int64_t pos = -1;
    EXPECT_EQ(qiv_get_current_pos(h, &pos), QIV_OK);
    EXPECT_EQ(pos, 5);  // the requested target until the first picture after it
    ASSERT_TRUE(b.wait_event(QIV_EVT_SEEK, 10));
    ASSERT_TRUE(b.wait_until(
        [&] {
            int n = 0;
            // Adds 1 for each picture recorded after the flush. Waiting for ten of them also gives
            // the sound time to start again before the close.
            for (auto& s : b.shown) n += s.flushes > flushes_before;
            return n >= 10;
        },
        20));
    close_and_wait(h, b);

    std::lock_guard<std::mutex> lock(b.mu);
    const Bridge::Shown* first = nullptr;
    for (auto& s : b.shown) {
        if (s.flushes > flushes_before) {
            first = &s;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    // The target of 5 s is frame 125. Key frames are at 0, 50, 100 and 150, so decoding starts
    // again at 100 and that picture must not be skipped.
    EXPECT_EQ(first->frame, 100);  // the key frame at 4 s
    // After the seek no sound older than the first picture is written.
    int32_t after = 0;
    for (auto& w : b.sound.writes) {
        // The first member of a write is the flush count and the second its media time in
        // microseconds. Writes from before the seek are passed over.
        if (w.first <= flushes_before) continue;
        ++after;
        // The 25 ms of room allow a chunk that begins shortly before the picture at 4 s; one AAC
        // frame of 1024 samples lasts about 23 ms at 44.1 kHz.
        EXPECT_GE(w.second, 4000000 - 25000) << "chunk at " << w.second;
        EXPECT_LT(w.second, 9000000);
    }
    // Without this the loop above would also pass if no sound had been written after the seek.
    EXPECT_GT(after, 0);
}

// Without sound nothing aligns on the pictures after a seek: they are paced
// by the clock at once, not shown as fast as they decode to the end.
TEST_F(QivApi, PicturesWithoutSoundPlayAtTheirPaceAfterASeekE2E) {
    // Builds its own media because make_numbered adds a sound track. The blocks are 8 pixels wide
    // here, which matches render's w / 8 for a width of 64.
    char args[512];
    snprintf(args, sizeof args,
             "-f lavfi -i \"color=c=black:s=64x36:r=25:d=30,"
             "geq=lum='if(mod(floor(N/pow(2\\,floor(X/8)))\\,2)\\,235\\,16)':cb=128:cr=128\" "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -an");
    const std::string mp4 = qiv_test::make_media(dir_.path(), "mute.mp4", args);
    ASSERT_FALSE(mp4.empty());
    Bridge b;
    int32_t h = 0;
    ASSERT_NO_FATAL_FAILURE(create_and_open(b, 64, mp4, &h));
    ASSERT_EQ(b.event_code(QIV_EVT_OPEN), 0);
    ASSERT_EQ(qiv_play(h), QIV_OK);
    ASSERT_TRUE(b.wait_until([&] { return b.shown.size() >= 5; }, 20));
    ASSERT_EQ(qiv_seek(h, 10), QIV_OK);
    ASSERT_TRUE(b.wait_event(QIV_EVT_SEEK, 10));
    // The target of 10 s is frame 250, a key frame with -g 25, and its number still fits into
    // eight bits.
    ASSERT_TRUE(b.wait_until([&] { return !b.shown.empty() && b.shown.back().frame >= 250; }, 20));
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int32_t last = 0;
    {
        std::lock_guard<std::mutex> lock(b.mu);
        last = b.shown.back().frame;
    }
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    // 25 pictures a second from 10 s on: far from the end at 30 s.
    EXPECT_LE(last, 250 + static_cast<int32_t>((waited + 1.0) * 25)) << waited;
    EXPECT_FALSE(b.has_event(QIV_EVT_EOF));
    close_and_wait(h, b);
}

TEST_F(QivApi, RenderingSwitchPausesAndResumesOnlyLongMedia) {
    struct Case {
        int seconds;
        int32_t state_after_on;
    };
    // Both files are paused when rendering goes off, and only the 62 s one starts again when it
    // comes back on. The two lengths lie on either side of the limit without pinning down where it
    // is.
    const Case cases[] = {{10, QIV_STATE_PAUSED}, {62, QIV_STATE_PLAYING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::string mp4 =
            make_numbered(dir_, ("r" + std::to_string(c.seconds) + ".mp4").c_str(), 64, 36, c.seconds, 25);
        Bridge b;
        int32_t h = 0;
        ASSERT_NO_FATAL_FAILURE(create_and_open(b, 64, mp4, &h));
        ASSERT_EQ(qiv_play(h), QIV_OK);
        ASSERT_TRUE(b.wait_until([&] { return b.shown.size() >= 30; }, 20));  // past 1 s
        ASSERT_EQ(qiv_set_video_rendering(0), QIV_OK);
        EXPECT_EQ(qiv_is_video_rendering(), 0);
        // Read without waiting, so the pause must have taken effect by the time
        // qiv_set_video_rendering returns.
        EXPECT_EQ(state_of(h), QIV_STATE_PAUSED);
        ASSERT_EQ(qiv_set_video_rendering(1), QIV_OK);
        EXPECT_EQ(qiv_is_video_rendering(), 1);
        EXPECT_TRUE(wait_state(h, c.state_after_on, 5));
        if (c.state_after_on == QIV_STATE_PAUSED) {
            // The wait above ends at once for the short file, which is paused already. The delay
            // gives a wrong resume time to show before the state is read again.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(state_of(h), QIV_STATE_PAUSED);
        }
        close_and_wait(h, b);
    }
}

TEST_F(QivApi, CommandsFromSeveralThreadsEndCleanly) {
    std::string mp4 = make_numbered(dir_, "short.mp4", 160, 96, 3, 25);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        int32_t h = create_instance();
        ASSERT_NE(h, 0);
        Bridge b;
        b.width = 160;
        b.attach(h);
        if (round > 0) {  // the first round closes an instance that never opened
            ASSERT_EQ(qiv_open(h, mp4.c_str()), QIV_OK);
            if (round > 1) {  // round 1 closes while opening
                ASSERT_TRUE(b.wait_event(QIV_EVT_OPEN, 20));
            }
        }
        // The assertions that can leave the test come before the threads start: destroying a
        // std::thread that was not joined ends the process. A failure inside close_and_wait
        // returns only from there, so the join is still reached.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                // Fixed seeds give each thread the same series of calls in every run; only the way
                // the threads interleave varies.
                std::mt19937 rng(round * 10 + t);
                while (!stop.load()) {
                    int64_t p;
                    int32_t v;
                    switch (rng() % 6) {
                        case 0:
                            // The results are ignored in this switch, because the calls may
                            // rightly fail before the open and after the close.
                            qiv_play(h);
                            break;
                        case 1:
                            qiv_pause(h);
                            break;
                        case 2:
                            qiv_seek(h, rng() % 4);
                            break;
                        case 3:
                            qiv_get_current_pos(h, &p);
                            break;
                        case 4:
                            qiv_get_buffered_percent(h, &v);
                            break;
                        default:
                            qiv_get_total_time(h, &p);
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
        }
        // In round 1 the close follows immediately, to meet the open while it is under way. The
        // other rounds let the threads work for 400 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 1 ? 0 : 400));
        // The threads go on calling while the instance closes and after its slot is free. That
        // covers the race with the close as well as calls with a handle that is gone, so `stop`
        // must not be set earlier.
        close_and_wait(h, b);
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(qiv_find_instance(h), nullptr);
    }
}
