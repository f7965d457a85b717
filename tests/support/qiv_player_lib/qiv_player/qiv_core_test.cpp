// Tests of the player core (instances, main thread, states, events, close)
// and of the worker threads with the A/V clock, on media made by ffmpeg.
#include "qiv_player/qiv_core.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "qiv_decoder/qiv_dec.h"
#include "qiv_player/qiv_core_test_hooks.h"
#include "qiv_player/qiv_threads.h"
#include "support/qiv_player_lib/qiv_test_media.h"
#include "support/qiv_player_lib/qiv_test_bridge.h"

namespace {

using namespace std::chrono_literals;

// Reads the player's own clock, so that times taken in a test can be compared with, or stored as,
// the player's clock base.
int64_t now_us() { return qiv_time_us(); }

// Takes the play statistics in place of the download manager's user-action
// entry: the last report and the number of reports.
struct ReportRecorder {
    std::mutex m;
    int32_t count = 0;
    int32_t source = 0;
    int32_t action = 0;
    std::vector<uint8_t> data;

    // One shared object, because the report function is installed as a plain pointer without a
    // user argument. It outlives single tests, so SetUp resets it.
    static ReportRecorder& get() {
        static ReportRecorder r;
        return r;
    }
    // Copies the bytes during the call, so nothing depends on how long the caller keeps its
    // buffer. A length below zero is treated as empty. A later report replaces the one before,
    // while the count goes on rising.
    static int32_t take(int32_t source, int32_t action, const void* data, int32_t length) {
        ReportRecorder& r = get();
        std::lock_guard<std::mutex> l(r.m);
        ++r.count;
        r.source = source;
        r.action = action;
        const auto* p = static_cast<const uint8_t*>(data);
        r.data.assign(p, p + (length > 0 ? length : 0));
        return 0;
    }
    void reset() {
        std::lock_guard<std::mutex> l(m);
        count = 0;
        source = action = 0;
        data.clear();
    }
};

using qiv_test::make_media;
using qiv_test::read_file;
using qiv_test::write_file;

// 25 pictures a second with a key frame at least once a second and a 440 Hz tone. ffmpeg picks the
// container from the extension in `name`, which is how the tests get MP4 or a transport stream
// from the same arguments.
std::string av_file(const std::string& dir, const std::string& name, int seconds, const char* size = "320x240") {
    return make_media(dir, name,
                      std::string("-f lavfi -i testsrc=size=") + size +
                          ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " + std::to_string(seconds) +
                          " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac");
}

// Linux lists each thread of the process as a directory under /proc/self/task. The entries "." and
// ".." are left out by their first character, and the result is 0 if the directory cannot be read.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// ------------------------------------------------------------ event record --

struct Recorder {
    // Guards what the callbacks write. count, slots and wait_event lock it themselves and so must
    // not be called with it held, whereas close_word relies on the caller's lock.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> events;  // (slot, code)
    std::vector<int> statuses;
    std::vector<int> states_at_event;
    bool notified = false;
    // A copy of the record passed to the notify slot, taken during the callback. It is meaningful
    // once `notified` is set.
    uint8_t close_record[QIV_CLOSE_RECORD_SIZE] = {};
    tagDecObj* obj = nullptr;

    // Waits for the nth event of a slot, counted from the start of the recording and not from the
    // call. After two seeks, nth = 2 means the second one even if both have already arrived. The
    // code is written only on success.
    bool wait_event(int slot, std::chrono::milliseconds timeout, int* code = nullptr, int nth = 1) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, timeout, [&] {
            int seen = 0;
            for (auto& e : events)
                if (e.first == slot && ++seen == nth) {
                    if (code) *code = e.second;
                    return true;
                }
            return false;
        });
    }
    int count(int slot) {
        std::lock_guard<std::mutex> l(m);
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == slot; }));
    }
    // A 32-bit word of the close record; the caller holds m.
    int32_t close_word(int32_t offset) const {
        // Copied with memcpy because the record is a byte array, which need not be aligned for a
        // 32-bit read. The offset counts bytes.
        int32_t word;
        std::memcpy(&word, close_record + offset, 4);
        return word;
    }
    std::vector<int> slots() {
        std::lock_guard<std::mutex> l(m);
        std::vector<int> v;
        for (auto& e : events) v.push_back(e.first);
        return v;
    }
};

// Shared body of the thirteen event callbacks; the notify under the lock wakes wait_event.
void on_event_slot(Recorder* r, int slot, int code) {
    std::lock_guard<std::mutex> l(r->m);
    r->events.emplace_back(slot, code);
    r->cv.notify_all();
}

// The event callback is not told its slot, so the slot is a template argument and each one is
// registered with its own instantiation.
template <int Slot>
void on_event(void* user, int32_t, int32_t code) {
    on_event_slot(static_cast<Recorder*>(user), Slot, code);
}

// Gives no signal on the condition variable, so tests that wait for a status have to poll for it.
void on_status(void* user, int32_t, int32_t code) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> l(r->m);
    r->statuses.push_back(code);
}

// The record is copied whole, since the tests read it after the instance has gone. No signal is
// given here either: the tests look at it after the close event.
void on_notify(void* user, void* record, float) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> l(r->m);
    r->notified = true;
    std::memcpy(r->close_record, record, QIV_CLOSE_RECORD_SIZE);
}

// ------------------------------------------------------- sound device model --

// The sound device with the instance it serves (its rate comes from the
// decoder when the player opens the output).
struct SoundDevice {
    std::mutex m;
    // Needed to reach the decoder when the output is opened; attach_av sets it before the
    // callbacks are registered.
    tagDecObj* obj = nullptr;
    qiv_test::SoundOutput out;
    // Takes no lock: the caller holds m, as on_frame does.
    int64_t clock() { return out.clock(); }
};

void on_audio(SoundDevice* d, int slot, void* record) {
    std::lock_guard<std::mutex> l(d->m);
    // The rate has to be in place before the model handles the open, because the model turns
    // written bytes into time with it. It is sample rate * channels * 2 bytes for 16-bit sound:
    // 44100 Hz mono gives 88200 bytes a second.
    if (slot == QIV_RDR_AUDIO_OPEN) {
        void* dec = d->obj->decoder.load();
        d->out.bytes_per_second = static_cast<int64_t>(qiv_dec_get_sample_rate(dec)) * qiv_dec_get_channels(dec) * 2;
    }
    d->out.handle(slot, record);
}

// One instantiation per sound slot, for the same reason as on_event: the render callback does not
// carry the slot number.
template <int Slot>
void on_audio_slot(void* user, void* record, float) {
    on_audio(static_cast<SoundDevice*>(user), Slot, record);
}

// Records presented pictures with the sound device's clock at that moment.
struct Screen {
    std::mutex m;
    tagDecObj* obj = nullptr;
    // May stay null for media without sound; on_frame then records picture times but no offsets.
    SoundDevice* device = nullptr;
    std::vector<int64_t> times;
    // Positive when the picture is ahead of the sound. Pictures shown before the device clock is
    // known have no entry, so this list can be shorter than `times`.
    std::vector<int64_t> offsets;  // picture time - device clock (device clock known)
    int redraws = 0;
    int calls = 0;
};

void on_frame(void* user, void* record, float) {
    auto* s = static_cast<Screen*>(user);
    auto* rec = static_cast<qiv_video_frame*>(record);
    std::lock_guard<std::mutex> l(s->m);
    ++s->calls;
    // A record without data is a request to draw the last picture again and brings no new picture
    // time.
    if (!rec->data) {
        ++s->redraws;
        return;
    }
    // With both rendering switches on, a picture is presented twice. The second pass is skipped
    // here, so that `times` has one entry per picture.
    if (s->obj->second_present.load()) return;
    // The record holds pixels but not the time the test needs, so the time is read from the
    // picture that the instance is presenting at this moment.
    qiv_picture* pic = s->obj->frame_presented;
    if (!pic) return;
    s->times.push_back(pic->time);
    if (s->device) {
        int64_t clock;
        {
            // The device lock is taken inside the screen lock. Code that needs both must use the
            // same order, as the step test does at its end; on_audio takes the device lock alone,
            // so the two cannot block each other.
            std::lock_guard<std::mutex> dl(s->device->m);
            clock = s->device->clock();
        }
        if (clock >= 0) s->offsets.push_back(pic->time - clock);
    }
}

// ---------------------------------------------------------------- fixture --

// An instance with its events on a recorder and its sound and pictures on the
// sound device and screen models.
struct AvInstance {
    // The player's callbacks get pointers to these members, so the object must stay in place until
    // the instance has closed. Tests bind the members by position, as [r, d, s, h, obj]; a change
    // of order here would give those names other members.
    Recorder r;
    SoundDevice d;
    Screen s;
    int32_t h = 0;
    tagDecObj* obj = nullptr;
};

// Runs the core below the public API: it writes callbacks straight into the instance and posts
// commands itself. Each test also ends with a check that no player thread is left.
class QivCore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Counted before qiv_init, so that a thread started by the library itself also has to be
        // gone by the end of the test.
        threads_at_start_ = thread_count();
        ASSERT_EQ(qiv_init(dir_.path().c_str()), 0);
        ReportRecorder::get().reset();
        qiv_core_set_report_fn(ReportRecorder::take);
    }
    void TearDown() override {
        // The library goes down first and the report function is removed afterwards, so a report
        // sent during the shutdown still reaches the recorder.
        EXPECT_EQ(qiv_uninit(), 0);
        qiv_core_set_report_fn(nullptr);
        EXPECT_EQ(thread_count(), threads_at_start_) << "a thread of the player was not joined";
    }

    // Creates an instance and registers the recorder on every event slot.
    int32_t create(Recorder& r) {
        int32_t h = 0;
        EXPECT_EQ(qiv_create_instance(&h), 0);
        tagDecObj* obj = qiv_find_instance(h);
        EXPECT_NE(obj, nullptr);
        // The EXPECT above only records the failure, so a null object has to be caught here before
        // the slots are written.
        if (!obj) return 0;
        r.obj = obj;
        // Entry i carries slot number i. The array is as long as the player's slot table, so a
        // larger table would leave null callbacks at its end and a smaller one would not compile.
        qiv_event_fn fns[QIV_EVENT_SLOTS] = {on_event<0>,  on_event<1>,  on_event<2>, on_event<3>, on_event<4>,
                                             on_event<5>,  on_event<6>,  on_event<7>, on_event<8>, on_event<9>,
                                             on_event<10>, on_event<11>, on_event<12>};
        for (int i = 0; i < QIV_EVENT_SLOTS; ++i) {
            // The user pointer goes in before the function: a player thread that finds the
            // function set then also finds the recorder it needs.
            obj->events[i].user.store(&r);
            obj->events[i].fn.store(fns[i]);
        }
        obj->status_user.store(&r);
        obj->status_fn.store(on_status);
        obj->renders[QIV_RDR_NOTIFY].user.store(&r);
        obj->renders[QIV_RDR_NOTIFY].fn.store(on_notify);
        return h;
    }

    static void attach_av(tagDecObj* obj, SoundDevice& d, Screen& s) {
        d.obj = obj;
        s.obj = obj;
        s.device = &d;
        // The entries of this list and of fns belong together: on_audio_slot<12> serves the first
        // name, <13> the second, and so on. Both lists have to be changed together, or a call
        // would be handled as another slot.
        const int slots[] = {QIV_RDR_AUDIO_OPEN,      QIV_RDR_AUDIO_CLOSE,      QIV_RDR_AUDIO_WRITE,
                             QIV_RDR_AUDIO_FLUSH,     QIV_RDR_AUDIO_RESUME,     QIV_RDR_AUDIO_PAUSE,
                             QIV_RDR_AUDIO_GET_CLOCK, QIV_RDR_AUDIO_GET_QUEUED, QIV_RDR_AUDIO_IS_FULL};
        const qiv_render_fn fns[] = {on_audio_slot<12>, on_audio_slot<13>, on_audio_slot<14>,
                                     on_audio_slot<15>, on_audio_slot<16>, on_audio_slot<17>,
                                     on_audio_slot<18>, on_audio_slot<19>, on_audio_slot<20>};
        for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
            obj->renders[slots[i]].user.store(&d);
            obj->renders[slots[i]].fn.store(fns[i]);
        }
        obj->renders[QIV_RDR_VIDEO_FRAME].user.store(&s);
        obj->renders[QIV_RDR_VIDEO_FRAME].fn.store(on_frame);
    }

    // The object is looked up again by handle, because create returns only the handle. With no
    // instance, obj stays null and no sound or picture callbacks are attached.
    void create_av(AvInstance& av) {
        av.h = create(av.r);
        av.obj = qiv_find_instance(av.h);
        if (av.obj) attach_av(av.obj, av.d, av.s);
    }

    static int32_t open(int32_t h, const std::string& url) {
        // The command carries just a pointer, so the text must outlive this call. The copy comes
        // from the library's allocator and travels with the command; nothing here frees it.
        // snprintf cuts a URL that is too long and keeps the terminating zero.
        char* copy = static_cast<char*>(qiv_calloc(1, QIV_URL_SIZE));
        std::snprintf(copy, QIV_URL_SIZE, "%s", url.c_str());
        return qiv_post_command(h, QIV_CMD_OPEN, reinterpret_cast<intptr_t>(copy));
    }
    // What the public seek does before posting.
    static int32_t seek(int32_t h, int32_t seconds) {
        tagDecObj* obj = qiv_find_instance(h);
        if (!obj) return 1;
        // These are stored before the command is posted, so the main thread finds the request and
        // the raised counter when it takes the command. The seconds go in unchecked, which lets a
        // test send targets outside the media.
        obj->seek_pending.store(1);
        obj->seek_requested.store(1);
        obj->seek_request.store(seconds);
        obj->seeks_requested.fetch_add(1);
        return qiv_post_command(h, QIV_CMD_SEEK, seconds);
    }
    // What the public close does before posting.
    static int32_t close(int32_t h) {
        tagDecObj* obj = qiv_find_instance(h);
        if (!obj) return 1;
        // Raised before posting, so that work already under way can see the close without waiting
        // for the command to reach the front of the queue.
        obj->closing.store(1);
        qiv_library_closing.store(1);
        obj->initial_buffering.store(0);
        return qiv_post_command(h, QIV_CMD_CLOSE, 0);
    }

    static bool wait_state(tagDecObj* obj, int32_t state, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (obj->state.load() == state) return true;
            std::this_thread::sleep_for(2ms);
        }
        // Looks once more after the deadline: a thread that overslept on a loaded machine still
        // sees a state reached in the meantime.
        return obj->state.load() == state;
    }

    // The assertions are fatal in here only; a caller that must stop with them wraps the call in
    // ASSERT_NO_FATAL_FAILURE. Unlike the wait for the event, a slot that is not freed in time is
    // reported without ending the function.
    void close_and_wait(int32_t h, Recorder& r, int nth = 1, std::chrono::milliseconds timeout = 20s) {
        ASSERT_EQ(close(h), 0);
        ASSERT_TRUE(r.wait_event(QIV_EVT_CLOSE, timeout, nullptr, nth));
        // The slot is freed right after the close event.
        for (int i = 0; i < 2000 && qiv_find_instance(h); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(qiv_find_instance(h), nullptr);
    }

    qiv_test::TempDir dir_{"qiv_core_test"};
    int threads_at_start_ = 0;
};

// ------------------------------------------------------------------ tests --

TEST_F(QivCore, CreateAnswersOneWhileAnInstanceLivesAndIdsAdvance) {
    Recorder r1;
    const int32_t h1 = create(r1);
    ASSERT_NE(h1, 0);
    // Starts at -1 so that it cannot be mistaken for a handle. The refused call answers 1, as does
    // the one with a null output.
    int32_t h2 = -1;
    EXPECT_EQ(qiv_create_instance(&h2), 1);
    EXPECT_EQ(qiv_create_instance(nullptr), 1);
    EXPECT_EQ(qiv_find_instance(h1)->state.load(), 0);
    close_and_wait(h1, r1);
    // A new instance after the close gets a new id; the table has three slots.
    Recorder r2;
    const int32_t h3 = create(r2);
    EXPECT_NE(h3, 0);
    EXPECT_NE(h3, h1);
    EXPECT_EQ(qiv_find_instance(0), nullptr);
    // Ids are not used again at once, so the old handle does not reach the new instance and the
    // post is refused with 1.
    EXPECT_EQ(qiv_post_command(h1, QIV_CMD_PLAY, 0), 1);  // stale handle
    close_and_wait(h3, r2);
    // Closing an instance that never opened: both close events with code 0.
    int code = -1;
    // The close is already over, so this returns at once; the call is there to fetch the code of
    // the earlier of the two close events.
    ASSERT_TRUE(r2.wait_event(QIV_EVT_BEFORE_CLOSE, 1s, &code));
    EXPECT_EQ(code, 0);
}

TEST_F(QivCore, OpenPlayPauseSeekStopCloseWalkTheStates) {
    // Each step waits for its event with a deadline for a loaded 2-core machine.
    constexpr auto kWait = 30s;
    // Polls conditions for which the recorder gives no signal, such as fields of the instance. It
    // evaluates the condition a last time for its result. Some callers ignore that result, because
    // the assertion after the call reports the failure more precisely.
    const auto until = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return done();
    };
    const std::string media = av_file(dir_.path(), "clip.mp4", 4);
    ASSERT_FALSE(media.empty());
    AvInstance av;
    create_av(av);
    // The names refer to the members of av itself, not to copies, so the callbacks and the test
    // see the same objects.
    auto& [r, d, s, h, obj] = av;

    ASSERT_EQ(open(h, media), 0);
    int code = -1;
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, kWait, &code));
    EXPECT_EQ(code, 0);
    // The event is waited for first and the state second, since the two need not change at the
    // same instant.
    ASSERT_TRUE(wait_state(obj, QIV_STATE_OPENED, kWait));
    EXPECT_EQ(obj->no_video.load(), 0);
    EXPECT_STREQ(obj->ext, "mp4");
    EXPECT_EQ(obj->local_file.load(), 1);

    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PLAY, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_PLAY, kWait));
    ASSERT_TRUE(wait_state(obj, QIV_STATE_PLAYING, kWait));
    // The initial buffering goes through state 12 with status 1, then 0.
    until([&] {
        std::lock_guard<std::mutex> l(r.m);
        return r.statuses.size() >= 2;
    });
    {
        std::lock_guard<std::mutex> l(r.m);
        ASSERT_GE(r.statuses.size(), 2u);
        // Order matters here: buffering is announced first and its end second. The lock is taken
        // again, because the one inside the polling condition was released with each look.
        EXPECT_EQ(r.statuses[0], 1);
        EXPECT_EQ(r.statuses[1], 0);
    }
    EXPECT_TRUE(until([&] { return obj->video_clock.load() > 0; }));  // pictures are shown

    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PAUSE, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_PAUSE, kWait));
    ASSERT_TRUE(wait_state(obj, QIV_STATE_PAUSED, kWait));
    // In 300 ms running playback would advance by 300000 microseconds. The allowance of 80000 is
    // two pictures, for those already on their way when the pause took effect.
    const int64_t paused_at = obj->video_clock.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(obj->video_clock.load() - paused_at, 80000) << "pictures went on while paused";

    // A seek while paused comes back paused and shows the first picture after it.
    ASSERT_EQ(seek(h, 2), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_SEEK, kWait));
    until([&] { return obj->seeks_performed.load() >= 1; });
    ASSERT_TRUE(wait_state(obj, QIV_STATE_PAUSED, kWait));
    // The flag drops to 0 when the picture after the seek has been shown. The paused state comes
    // back independently of that, so reading the video clock before this wait could give the old
    // position.
    until([&] { return obj->first_frame_after_seek.load() == 0; });
    EXPECT_EQ(obj->first_frame_after_seek.load(), 0);
    // Key frames come once a second, so 2 s is one itself. The tolerance accepts 1.4 s to 2.6 s.
    EXPECT_NEAR(obj->video_clock.load(), 2000000, 600000);
    EXPECT_EQ(obj->seek_target.load(), 2);

    ASSERT_EQ(qiv_post_command(h, QIV_CMD_STOP, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_STOP, kWait));
    ASSERT_TRUE(wait_state(obj, QIV_STATE_STOPPED, kWait));
    // A seek from stopped starts playing.
    ASSERT_EQ(seek(h, 1), 0);
    // Asks for the second seek event; the first, from the seek while paused, is still in the list
    // and would satisfy a plain wait.
    ASSERT_TRUE(r.wait_event(QIV_EVT_SEEK, kWait, nullptr, 2));
    until([&] { return obj->seeks_performed.load() >= 2; });
    ASSERT_TRUE(wait_state(obj, QIV_STATE_PLAYING, kWait));

    close_and_wait(h, r);
    // Taken before the lock below, because slots() locks the same mutex.
    const std::vector<int> slots = r.slots();
    ASSERT_GE(slots.size(), 2u);
    // Looks only at the last two events, as the number of events before them is not the subject
    // here.
    EXPECT_EQ(slots[slots.size() - 2], QIV_EVT_BEFORE_CLOSE);
    EXPECT_EQ(slots.back(), QIV_EVT_CLOSE);
    std::lock_guard<std::mutex> l(r.m);
    ASSERT_TRUE(r.notified);
    EXPECT_EQ(r.close_word(QIV_CLOSE_OFF_PRESENT), 1);
    EXPECT_EQ(r.close_word(QIV_CLOSE_OFF_DURATION), 4);
    EXPECT_EQ(r.close_word(QIV_CLOSE_OFF_RESULT), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(r.close_record + QIV_CLOSE_OFF_SIZE_TEXT), "320x240");
    // The play statistics reached the engine's user-action entry.
    ReportRecorder& rec = ReportRecorder::get();
    std::lock_guard<std::mutex> rl(rec.m);
    EXPECT_EQ(rec.source, 201);
    EXPECT_EQ(rec.action, 10);
    // 68 bytes are 17 words of four bytes, copied into an array so that they can be read by index.
    // The extension is text that starts in word 1 and ends at its zero byte.
    ASSERT_EQ(rec.data.size(), 68u);
    uint32_t words[17];
    std::memcpy(words, rec.data.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&words[1])), "mp4");
    // The two seeks above, the one while paused and the one from stopped, are both counted.
    EXPECT_EQ(words[9], 2u);  // seeks
    EXPECT_EQ(words[10], static_cast<uint32_t>(AV_CODEC_ID_H264));
    EXPECT_EQ(words[14], 320u);
    EXPECT_EQ(words[15], 240u);
    EXPECT_EQ(words[16], 4u);
    // Two reports were sent, and the recorder keeps the last, so the words checked above are those
    // of the second.
    EXPECT_EQ(rec.count, 2);
}

// Real-time playback check: runs alone (label e2e).
// Run on both decoder paths: the software decoder (platform versions before
// 4.1) and the H.264 segment path (from 4.1 on).
class QivCoreE2E : public QivCore, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        // The version is set before the library starts and withdrawn after it has stopped, so one
        // run does not mix two decoder paths.
        qiv_platform_set_system_version(GetParam());
        QivCore::SetUp();
    }
    void TearDown() override {
        QivCore::TearDown();
        qiv_platform_set_system_version(nullptr);
    }
};
INSTANTIATE_TEST_SUITE_P(DecoderPaths, QivCoreE2E, ::testing::Values("4.0", "4.1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Tests the digit after the dot, '0' in "4.0". gtest test names
                             // cannot contain a dot, so the version is turned into a word.
                             return std::string(info.param[2] == '0' ? "Software" : "Segments");
                         });

TEST_P(QivCoreE2E, AudioAndVideoStayInStepWithARealTimeSoundDevice) {
    // 10 s at 25 pictures a second are 250 pictures, the number that the limits below are measured
    // against.
    const std::string media = av_file(dir_.path(), "av10.mp4", 10, "640x360");
    ASSERT_FALSE(media.empty());
    AvInstance av;
    create_av(av);
    auto& [r, d, s, h, obj] = av;
    ASSERT_EQ(open(h, media), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s));
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PLAY, 0), 0);
    int code = -1;
    ASSERT_TRUE(r.wait_event(QIV_EVT_EOF, 30s, &code));
    EXPECT_EQ(code, 0);
    // Read directly after the end-of-media event without waiting, so the state and the flag must
    // be set before that event goes out.
    EXPECT_EQ(obj->state.load(), QIV_STATE_STOPPED);
    EXPECT_EQ(obj->ended.load(), 1);
    close_and_wait(h, r);

    std::lock_guard<std::mutex> l(s.m);
    EXPECT_GE(s.times.size(), 240u) << "pictures presented of 250";
    EXPECT_TRUE(std::is_sorted(s.times.begin(), s.times.end()));
    // Fewer than the pictures required above, since those shown before the device clock was known
    // have no offset.
    ASSERT_GE(s.offsets.size(), 200u);
    size_t within = 0;
    int64_t worst = 0;
    for (int64_t off : s.offsets) {
        if (off >= -80000 && off <= 80000) ++within;
        worst = std::max<int64_t>(worst, off < 0 ? -off : off);
    }
    std::vector<int64_t> sorted = s.offsets;
    // Sorted by absolute distance, so the middle entry is the median distance whether pictures
    // came early or late. The signed median could hide large errors that cancel out.
    std::sort(sorted.begin(), sorted.end(), [](int64_t a, int64_t b) { return std::llabs(a) < std::llabs(b); });
    EXPECT_LE(std::llabs(sorted[sorted.size() / 2]), 40000) << "median distance to the sound clock";
    // Every picture is presented within 80 ms of the sound; allow a couple of
    // stragglers for a loaded test machine.
    EXPECT_GE(within * 100, s.offsets.size() * 98) << "worst " << worst << " us";
    // Taken while s.m is held, the same order as in on_frame.
    std::lock_guard<std::mutex> dl(d.m);
    // Sound must play through on a single output; a reopening in the middle would count as a
    // second open.
    EXPECT_EQ(d.out.opens, 1);
    // 10 s of 44.1 kHz sound reached the device (16-bit, at most two channels).
    EXPECT_GE(d.out.bytes_written, 9 * d.out.bytes_per_second);
}

TEST_F(QivCore, GarbageAndTruncatedFilesGiveTheOpenFailureCode) {
    const std::string good = make_media(dir_.path(), "good.mp4",
                                        "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -preset ultrafast");
    ASSERT_FALSE(good.empty());
    const std::string garbage = dir_.path() + "/garbage.mp4";
    {
        // The fixed seed gives the same bytes in each run, so a failure can be repeated.
        std::mt19937 rng(7);
        std::ofstream f(garbage, std::ios::binary);
        for (int i = 0; i < 200000; ++i) f.put(static_cast<char>(rng()));
    }
    const std::string truncated = dir_.path() + "/truncated.mp4";
    const std::vector<uint8_t> whole = read_file(good);
    // ffmpeg by default writes an MP4's index after the media data, so the first half has the data
    // but not the index needed to open it.
    write_file(truncated, whole.data(), whole.size() / 2);
    const std::string cases[] = {garbage, truncated, dir_.path() + "/missing.flv", std::string()};
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        Recorder r;
        const int32_t h = create(r);
        tagDecObj* obj = qiv_find_instance(h);
        // Posting succeeds for unusable input as well; the failure is reported later through the
        // open event.
        ASSERT_EQ(open(h, url), 0);
        int code = -1;
        ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s, &code));
        EXPECT_EQ(code, QIV_CODE_OPEN_FAILED);
        ASSERT_TRUE(wait_state(obj, QIV_STATE_STOPPED, 5s));
        close_and_wait(h, r);
        // Both close events repeat the code of the failed open, and so does the result word of the
        // close record.
        ASSERT_TRUE(r.wait_event(QIV_EVT_BEFORE_CLOSE, 1s, &code));
        EXPECT_EQ(code, QIV_CODE_OPEN_FAILED);
        ASSERT_TRUE(r.wait_event(QIV_EVT_CLOSE, 1s, &code));
        EXPECT_EQ(code, QIV_CODE_OPEN_FAILED);
        std::lock_guard<std::mutex> l(r.m);
        ASSERT_TRUE(r.notified);
        EXPECT_EQ(r.close_word(QIV_CLOSE_OFF_RESULT), QIV_CODE_OPEN_FAILED);
        // The expected format is whatever follows the last dot, so "missing.flv" gives "flv"
        // although there is no such file. Without a dot the field must be empty.
        const char* dot = std::strrchr(url.c_str(), '.');
        EXPECT_STREQ(reinterpret_cast<char*>(r.close_record + QIV_CLOSE_OFF_FORMAT), dot ? dot + 1 : "");
    }
    // Play, seek and pause are still taken after a failed open, without a crash;
    // each resets the code that the close events carry.
    Recorder r;
    const int32_t h = create(r);
    ASSERT_EQ(open(h, garbage), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s));
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PLAY, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_PLAY, 5s));
    ASSERT_EQ(seek(h, 3), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_SEEK, 5s));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PAUSE, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_PAUSE, 5s));
    close_and_wait(h, r);
    int code = -1;
    ASSERT_TRUE(r.wait_event(QIV_EVT_CLOSE, 1s, &code));
    // The open failed, yet the close event carries 0 here, because the commands in between
    // replaced the failure code. The loop above, with no command between, expects the failure
    // code.
    EXPECT_EQ(code, 0);
}

TEST_F(QivCore, UrlGivesExtensionAndInputKind) {
    // The upper-case extension shows that the case of a local file's extension is kept. Since the
    // name is unusual, the container is given to ffmpeg with -f.
    const std::string flv =
        make_media(dir_.path(), "clip.FLV", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v flv -f flv");
    ASSERT_FALSE(flv.empty());
    struct Case {
        std::string url;
        const char* ext;
        int32_t network;
        int32_t network_41;
        int32_t open_code;
    };
    // The library is already running at this point, so the version is read no earlier than when an
    // instance is made or opened. The network_41 column depends on it.
    qiv_platform_set_system_version("4.1");
    const Case cases[] = {
        {flv, "FLV", 0, 0, 0},
        {"http://127.0.0.1:1/movie.mp4?token=1", "flv", 1, 1, QIV_CODE_OPEN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        const int32_t h = create(r);
        tagDecObj* obj = qiv_find_instance(h);
        ASSERT_EQ(open(h, c.url), 0);
        int code = -1;
        ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s, &code));
        // The fields below are checked even when the open failed: extension and input kind come
        // from the URL alone. The network row expects "flv" although its path ends in .mp4.
        EXPECT_EQ(code, c.open_code);
        EXPECT_STREQ(obj->ext, c.ext);
        EXPECT_EQ(obj->network.load(), c.network);
        // The two flags exclude each other, so the table needs just the network column.
        EXPECT_EQ(obj->local_file.load(), 1 - c.network);
        EXPECT_EQ(obj->network_41.load(), c.network_41);
        close_and_wait(h, r);
    }
    qiv_platform_set_system_version(nullptr);
}

TEST_F(QivCore, TruncatedStreamPlaysToItsEnd) {
    // A transport stream is a run of 188-byte packets without an index at its end. The first part
    // of one can therefore still be opened and played, unlike the halved MP4 in the test above.
    const std::string ts = av_file(dir_.path(), "clip.ts", 3);
    ASSERT_FALSE(ts.empty());
    const std::string cut = dir_.path() + "/cut.ts";
    const std::vector<uint8_t> whole = read_file(ts);
    write_file(cut, whole.data(), whole.size() / 2 + 77);  // mid-packet
    AvInstance av;
    create_av(av);
    auto& [r, d, s, h, obj] = av;
    ASSERT_EQ(open(h, cut), 0);
    int code = -1;
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s, &code));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PLAY, 0), 0);
    // EXPECT lets the test go on to close the instance if the end does not come, so the recorder
    // and models are not destroyed under a running player.
    EXPECT_TRUE(r.wait_event(QIV_EVT_EOF, 15s));
    close_and_wait(h, r);
    std::lock_guard<std::mutex> l(s.m);
    // Half of 3 s at 25 pictures a second is about 37 pictures. The low limit only shows that
    // pictures were played at all before the cut.
    EXPECT_GT(s.times.size(), 5u);
}

TEST_F(QivCore, BackToBackSeeksRunOnlyTheLastAndTargetsAreClamped) {
    const std::string media = av_file(dir_.path(), "clip.mp4", 4);
    ASSERT_FALSE(media.empty());
    AvInstance av;
    create_av(av);
    auto& [r, d, s, h, obj] = av;
    ASSERT_EQ(open(h, media), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s));
    ASSERT_TRUE(wait_state(obj, QIV_STATE_OPENED, 5s));
    // Pausing first gives the seeks a fixed state to come back to and keeps playback from moving
    // on during the checks.
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PAUSE, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_PAUSE, 5s));

    struct Case {
        std::vector<int32_t> seeks;
        int64_t target;
    };
    // The media lasts 4 s: -5 becomes 0 and 1000 becomes 4. Of the pair 1 and 3, the later target
    // must be the one that remains.
    const Case cases[] = {{{1, 3}, 3}, {{-5}, 0}, {{1000}, 4}};
    int performed = 0;
    int seek_events = 0;
    for (const Case& c : cases) {
        // Post the run while the main thread is kept busy taking nothing else.
        for (int32_t t : c.seeks) ASSERT_EQ(seek(h, t), 0);
        // Counts the seeks asked for, including those that a later one replaces; the player's
        // counter has to arrive at the same number. After {1, 3} both stand at 2, after the third
        // case at 4.
        performed += static_cast<int>(c.seeks.size());
        for (int i = 0; i < 1000 && obj->seeks_performed.load() < performed; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(obj->seeks_performed.load(), performed);
        ASSERT_TRUE(wait_state(obj, QIV_STATE_PAUSED, 5s));
        EXPECT_EQ(obj->seek_target.load(), c.target);
        // Replaced seeks may pass without an event, so there can be fewer events than seeks. How
        // many depends on timing, which is why the test sets only an upper limit.
        seek_events = r.count(QIV_EVT_SEEK);
        EXPECT_LE(seek_events, performed);
    }
    // The statistics count the seeks that were really run, as the events do, and not all that were
    // asked for.
    EXPECT_EQ(obj->stats[QIV_STAT_SEEKS], static_cast<uint32_t>(seek_events));
    close_and_wait(h, r);
}

TEST_F(QivCore, SoundOnlyMediaPlaysOnTheAudioClock) {
    const std::string media = make_media(dir_.path(), "tone.m4a", "-f lavfi -i sine=sample_rate=22050 -t 2 -c:a aac");
    ASSERT_FALSE(media.empty());
    AvInstance av;
    create_av(av);
    auto& [r, d, s, h, obj] = av;
    ASSERT_EQ(open(h, media), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s));
    ASSERT_TRUE(wait_state(obj, QIV_STATE_OPENED, 5s));
    // Without pictures the player starts no video decoding thread and makes no subtitle mutex, so
    // code that uses either must allow for null.
    EXPECT_EQ(obj->no_video.load(), 1);
    EXPECT_EQ(obj->thread_video_decode, nullptr);
    EXPECT_EQ(obj->sub_mutex, nullptr);
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PLAY, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_EOF, 15s));
    // The clock is in microseconds. At the end of 2 s of sound it must have passed 1.5 s, which it
    // can do only by following the sound, as there are no pictures.
    EXPECT_GE(obj->audio_clock.load(), 1500000);
    close_and_wait(h, r);
}

TEST_F(QivCore, PictureOnlyMediaPlaysToTheEnd) {
    const std::string media = make_media(
        dir_.path(), "pictures.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -preset ultrafast");
    ASSERT_FALSE(media.empty());
    Recorder r;
    const int32_t h = create(r);
    tagDecObj* obj = qiv_find_instance(h);
    Screen s;
    s.obj = obj;
    // Only the picture slot is registered. The sound slots stay empty and s.device stays null, so
    // on_frame records times without offsets.
    obj->renders[QIV_RDR_VIDEO_FRAME].user.store(&s);
    obj->renders[QIV_RDR_VIDEO_FRAME].fn.store(on_frame);
    ASSERT_EQ(open(h, media), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_OPEN, 10s));
    ASSERT_EQ(qiv_post_command(h, QIV_CMD_PLAY, 0), 0);
    ASSERT_TRUE(r.wait_event(QIV_EVT_EOF, 15s));
    close_and_wait(h, r);
    std::lock_guard<std::mutex> l(s.m);
    // Every picture was shown before the end was announced.
    EXPECT_GE(s.times.size(), 45u);
}

TEST_F(QivCore, CommandsFromSeveralThreadsEndCleanly) {
    const std::string media = av_file(dir_.path(), "clip.mp4", 3);
    ASSERT_FALSE(media.empty());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        AvInstance av;
        create_av(av);
        auto& [r, d, s, h, obj] = av;
        // Comes before the threads are started, since leaving the test with a running std::thread
        // would end the process.
        ASSERT_NE(h, 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&, t] {
                // A fixed seed per round and thread repeats the same series of commands in each
                // run, while the interleaving stays free.
                std::mt19937 rng(static_cast<unsigned>(round * 10 + t));
                while (!stop.load()) {
                    switch (rng() % 5) {
                        case 0:
                            // May come while an earlier open is still running or the media is
                            // playing; the player has to cope with a repeated open on the same
                            // instance.
                            open(h, media);
                            break;
                        case 1:
                            qiv_post_command(h, QIV_CMD_PLAY, 0);
                            break;
                        case 2:
                            qiv_post_command(h, QIV_CMD_PAUSE, 0);
                            break;
                        case 3:
                            // Gives targets from -1 to 3. The cast comes before the subtraction,
                            // because the generator's result is unsigned and 0 - 1 would wrap to a
                            // huge number.
                            seek(h, static_cast<int32_t>(rng() % 5) - 1);
                            break;
                        default:
                            // The lock keeps the instance from going away during the query. It is
                            // released only if it was obtained, as a handle without an instance
                            // gives null.
                            if (tagDecObj* o = qiv_lock_instance(h)) {
                                (void)qiv_core_buffered_percent(o);
                                qiv_unlock_instance(o);
                            }
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 40));
                }
            });
        }
        std::this_thread::sleep_for(1000ms);
        stop.store(true);
        // All callers have ended before the close is posted, so they cannot fill the queue again
        // while the loop below waits for room, and obj is still alive there.
        for (auto& t : callers) t.join();
        // A full command queue drops commands: close once there is room.
        for (int i = 0; i < 3000 && qiv_queue_is_full(obj->q_main); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_NO_FATAL_FAILURE(close_and_wait(h, r, 1, 30s));
    }
}

// ------------------------------------------------- worker threads in isolation --

class QivThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        // The object is built by hand instead of by the library, and zeroes stand for "not set" in
        // all members that the test does not fill. The cast to void* keeps the compiler from
        // warning about clearing a type with atomic members.
        std::memset(static_cast<void*>(&obj_), 0, sizeof obj_);
        obj_.q_vrdr_cmd = qiv_queue_create(100);
        obj_.q_pictures = qiv_queue_create(10);
        // Made for 50 entries, the number of chunks that the two-second test below expects.
        obj_.q_chunks = qiv_queue_create(50);
        obj_.q_adec_cmd = qiv_queue_create(100);
        obj_.q_ardr_cmd = qiv_queue_create(100);
        obj_.post_mutex = qiv_mutex_create();
        ASSERT_EQ(qiv_signals_create(&obj_), 0);  // the threads wait on them
        obj_.decoder.store(&obj_);                // any object: the render thread only needs one
        obj_.id.store(-77);
    }
    // The queues must be emptied before they are destroyed, since they hold plain pointers. Chunks
    // need their own release function for the sample buffer they own. Commands are single blocks,
    // and the pictures in q_pictures are not freed because they belong to the test. Threads must
    // have been joined by now.
    void TearDown() override {
        while (void* p = qiv_queue_pop(obj_.q_chunks)) qiv_sound_chunk_free(static_cast<qiv_sound_chunk*>(p));
        for (qiv_queue* q : {obj_.q_vrdr_cmd, obj_.q_adec_cmd, obj_.q_ardr_cmd}) {
            while (void* p = qiv_queue_pop(q)) qiv_free(p);
        }
        for (qiv_queue* q : {obj_.q_vrdr_cmd, obj_.q_pictures, obj_.q_chunks, obj_.q_adec_cmd, obj_.q_ardr_cmd})
            qiv_queue_destroy(q);
        qiv_mutex_destroy(obj_.post_mutex);
        qiv_signals_destroy(&obj_);
    }
    tagDecObj obj_;
};

struct Presented {
    std::mutex m;
    // The wall clock comes from the player's time source, so it can be compared with the clock
    // base that the test sets.
    std::vector<std::pair<int64_t, int64_t>> shown;  // (picture time, wall clock)
    tagDecObj* obj;
};

void on_presented(void* user, void* record, float) {
    auto* p = static_cast<Presented*>(user);
    auto* rec = static_cast<qiv_video_frame*>(record);
    // Skips redraw requests, which bring no new picture.
    if (!rec->data) return;
    std::lock_guard<std::mutex> l(p->m);
    p->shown.emplace_back(p->obj->frame_presented->time, now_us());
}

TEST_F(QivThreads, RenderWindowsHoldEarlyAndDropLatePictures) {
    Presented seen;
    seen.obj = &obj_;
    obj_.renders[QIV_RDR_VIDEO_FRAME].user.store(&seen);
    obj_.renders[QIV_RDR_VIDEO_FRAME].fn.store(on_presented);
    obj_.rendering_on.store(0);  // one present per picture
    uint8_t pixels[4][16] = {};
    qiv_picture pics[4] = {};
    for (int i = 0; i < 4; ++i) {
        // The content does not matter, but the pointer must not be null, or on_presented would
        // take the picture for a redraw request.
        pics[i].data = pixels[i];
        pics[i].length = 16;
        // These pictures live on the test's stack and not in the instance's pool, so they name no
        // pool slot.
        pics[i].pool_slot = -1;
    }
    const int64_t start = now_us();
    // A picture with time t is due at start + t on the wall clock; the one at 150000 may not
    // appear before about 150 ms from now.
    obj_.clock_base.store(start);    // media time 0 is now
    pics[0].time = -200000;          // 200 ms late with more queued: dropped
    pics[1].time = -40000;           // 40 ms late: presented
    pics[2].time = 150000;           // 150 ms early: held until due
    pics[3].time = 150000 - 500000;  // late, but the last one queued: presented
    // All four are queued before the thread starts. Whether a late picture is dropped depends on
    // others waiting behind it, so a thread that ran earlier could see the first one alone and
    // present it.
    for (auto& p : pics) ASSERT_EQ(qiv_queue_push(obj_.q_pictures, &p), 0);
    qiv_thread* t = qiv_thread_start(qiv_video_render_thread, &obj_);
    ASSERT_NE(t, nullptr);
    obj_.vrdr_prev_command = QIV_STATE_PLAYING;  // no re-base from the play order
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_vrdr_cmd, QIV_STATE_PLAYING), 0);
    // An empty queue only says that the last picture has been taken, not that it has been shown;
    // the extra 100 ms cover its presentation. The wait is limited to about a second in case the
    // thread hangs.
    for (int i = 0; i < 200 && !qiv_queue_is_empty(obj_.q_pictures); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_vrdr_cmd, QIV_STATE_CLOSING), 0);
    ASSERT_EQ(qiv_thread_join(t, nullptr), 0);
    std::lock_guard<std::mutex> l(seen.m);
    // Three of the four: the one 200 ms late is missing. The last is later still, yet it is shown
    // because nothing was waiting behind it.
    ASSERT_EQ(seen.shown.size(), 3u);
    EXPECT_EQ(seen.shown[0].first, pics[1].time);
    EXPECT_EQ(seen.shown[1].first, pics[2].time);
    // Allows the held picture to appear up to 20 ms before it is due, so 130 ms after the start is
    // the earliest.
    EXPECT_GE(seen.shown[1].second - start, 150000 - 20000) << "an early picture was shown too soon";
    EXPECT_EQ(seen.shown[2].first, pics[3].time);
    // The video clock takes the time of the last picture shown, even though that lies before the
    // one shown previously.
    EXPECT_EQ(obj_.video_clock.load(), pics[3].time);
}

TEST_F(QivThreads, TwoSecondsOfSoundBecomeFiftyChunksOf40ms) {
    constexpr int32_t bps = 44100 * 2 * 2;
    // Allocated with the library's functions, because qiv_audio_queue_decoded takes the chunk
    // over; the test does not free it.
    auto* chunk = static_cast<qiv_sound_chunk*>(qiv_calloc(1, sizeof(qiv_sound_chunk)));
    chunk->length = bps * 2;
    chunk->data = static_cast<uint8_t*>(qiv_malloc(static_cast<size_t>(chunk->length)));
    // A running pattern lets the first byte of a piece tell where it was cut from: the second
    // piece starts at offset 7056, and 7056 * 7 leaves 240 in a byte.
    for (int32_t i = 0; i < chunk->length; ++i) chunk->data[i] = static_cast<uint8_t>(i * 7);
    chunk->time = 5000000;
    chunk->bytes_per_second = bps;
    chunk->duration = 2000000;
    qiv_audio_queue_decoded(&obj_, chunk);
    // 352800 bytes at 176400 a second are 2 s, and at 40 ms each that makes 50 pieces.
    ASSERT_EQ(qiv_queue_count(obj_.q_chunks), 50);
    int64_t expected_time = 5000000;
    int32_t offset = 0;
    for (int i = 0; i < 50; ++i) {
        auto* c = static_cast<qiv_sound_chunk*>(qiv_queue_pop(obj_.q_chunks));
        ASSERT_NE(c, nullptr);
        // 176400 / 25 = 7056 bytes, a multiple of the 4 bytes of a stereo 16-bit sample pair, so
        // no piece splits a sample.
        EXPECT_EQ(c->length, bps / 25) << i;
        EXPECT_EQ(c->time, expected_time) << i;
        EXPECT_EQ(c->duration, 40000);
        EXPECT_EQ(c->data[0], static_cast<uint8_t>(offset * 7));
        expected_time += 40000;
        offset += c->length;
        qiv_sound_chunk_free(c);
    }
    // A short result is queued whole.
    auto* small = static_cast<qiv_sound_chunk*>(qiv_calloc(1, sizeof(qiv_sound_chunk)));
    // A quarter of a second, 44100 bytes, would make more than six pieces of 40 ms, yet it must
    // stay one. It is left in the queue for TearDown to free.
    small->length = bps / 4;
    small->data = static_cast<uint8_t*>(qiv_calloc(1, static_cast<size_t>(small->length)));
    small->bytes_per_second = bps;
    qiv_audio_queue_decoded(&obj_, small);
    EXPECT_EQ(qiv_queue_count(obj_.q_chunks), 1);
}

TEST_F(QivThreads, FrameBufferPoolHandsOutThreeBuffers) {
    qiv_output_pix_fmt.store(3);
    // Bytes per line of the three planes; the chroma lines are half as long as the luma lines.
    const int32_t lines[3] = {320, 160, 160};
    qiv_picture* got[4];
    // Asks for one buffer more than the pool has. The fourth request must answer null at once and
    // not wait for a release.
    for (int i = 0; i < 4; ++i) got[i] = qiv_get_frame_buffer(&obj_, 320, 240, lines);
    ASSERT_NE(got[0], nullptr);
    ASSERT_NE(got[2], nullptr);
    EXPECT_EQ(got[3], nullptr);
    EXPECT_EQ(got[0]->capacity, 320 * 240 * 2);
    // The middle buffer is given back while the other two stay in use, so the next request can be
    // met only with this same buffer.
    qiv_picture_release(&obj_, got[1]);
    EXPECT_EQ(qiv_get_frame_buffer(&obj_, 320, 240, lines), got[1]);
    // Wide pictures size the pool by their planes.
    qiv_picture_pool_destroy(&obj_);
    const int32_t wide[3] = {1920, 960, 960};
    qiv_picture* w = qiv_get_frame_buffer(&obj_, 1920, 1080, wide);
    ASSERT_NE(w, nullptr);
    // Each plane is counted with the full height: 1080 * 3840 = 4147200 bytes. That is more than
    // 4:2:0 needs, as its chroma planes have half the lines.
    EXPECT_EQ(w->capacity, 1080 * (1920 + 960 + 960));
    // TearDown does not touch the pool, so a test that creates one has to remove it itself.
    qiv_picture_pool_destroy(&obj_);
    EXPECT_EQ(qiv_get_frame_buffer(&obj_, 0, 0, lines), nullptr);
    EXPECT_EQ(qiv_output_bytes_per_pixel(2), 3);
    EXPECT_EQ(qiv_output_bytes_per_pixel(7), 2);
    EXPECT_EQ(qiv_output_bytes_per_pixel(8), 4);
}

struct AudioCalls {
    std::mutex m;
    std::vector<int> slots;
    std::vector<float> volumes;
    // What the model writes into the record of an open: 1 lets the output open, 0 makes it fail.
    // Changed under m, since the render thread reads it.
    int32_t open_answer = 1;
};

template <int Slot>
void on_audio_call(void* user, void* record, float volume) {
    auto* a = static_cast<AudioCalls*>(user);
    std::lock_guard<std::mutex> l(a->m);
    a->slots.push_back(Slot);
    // The open call expects its answer in the first 32-bit word of the record. Records of other
    // slots are left as they came.
    if (Slot == QIV_RDR_AUDIO_OPEN) *static_cast<int32_t*>(record) = a->open_answer;
    if (Slot == QIV_RDR_AUDIO_SET_VOLUME) a->volumes.push_back(volume);
}

TEST_F(QivThreads, AudioOutputVolumeAndReopenFailures) {
    AudioCalls calls;
    const qiv_render_fn fns[] = {on_audio_call<12>, on_audio_call<13>, on_audio_call<14>, on_audio_call<15>,
                                 on_audio_call<16>, on_audio_call<17>, on_audio_call<18>, on_audio_call<19>,
                                 on_audio_call<20>, on_audio_call<21>};
    // Covers the slots 12 to 21, and fns[i] must be the instantiation for slot 12 + i, because the
    // recorded numbers are compared with the slot names below.
    for (int i = 0; i < 10; ++i) {
        obj_.renders[12 + i].user.store(&calls);
        obj_.renders[12 + i].fn.store(fns[i]);
    }
    tagPlayEffect e{0.5f, 0.5f, 0.5f, 1.0f};
    qiv_effect_set(&e);
    // Marks the volume of 1.0 as already applied, so that the first effect order finds nothing to
    // change and makes no volume call.
    qiv_effect_mark_applied(&obj_, 1, 1);
    // The flag belongs to the library and not to obj_, so a value left by other code would spoil
    // the checks; it is cleared again at the end.
    qiv_playback_failed.store(0);
    qiv_thread* t = qiv_thread_start(qiv_audio_render_thread, &obj_);
    ASSERT_NE(t, nullptr);
    // Play opens the output; pause pauses it; an unchanged volume is not applied.
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_STATE_PLAYING), 0);
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_WORKER_EFFECT), 0);
    // The render thread may not have reached the first effect order yet. In that case that order
    // applies 0.25 and the second finds it unchanged, so one volume call results either way.
    e.volume = 0.25f;
    qiv_effect_set(&e);
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_WORKER_EFFECT), 0);
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_STATE_PAUSED), 0);
    // 20 failed reopenings in a row set the playback-failure flag.
    {
        std::lock_guard<std::mutex> l(calls.m);
        calls.open_answer = 0;
    }
    // One short of the limit: after 19 failures the flag must still be clear, and the twentieth
    // below must set it.
    for (int i = 0; i < 19; ++i) ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_WORKER_REOPEN_AUDIO), 0);
    for (int i = 0; i < 500 && !qiv_queue_is_empty(obj_.q_ardr_cmd); ++i) std::this_thread::sleep_for(5ms);
    // The queue is empty as soon as the last order is taken, so a little more time is given for it
    // to be carried out before the flag is read.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(qiv_playback_failed.load(), 0);
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_WORKER_REOPEN_AUDIO), 0);
    ASSERT_EQ(qiv_post_worker(&obj_, obj_.q_ardr_cmd, QIV_STATE_CLOSING), 0);
    ASSERT_EQ(qiv_thread_join(t, nullptr), 0);
    // Read after the join, when the twentieth attempt has surely been dealt with and the thread
    // can no longer change the flag.
    EXPECT_EQ(qiv_playback_failed.load(), 1);
    qiv_playback_failed.store(0);
    std::lock_guard<std::mutex> l(calls.m);
    // Orders, without the clock and queue queries of the playing turns.
    std::vector<int> orders;
    // The polling queries come in numbers that depend on timing, so they are left out before the
    // order of the remaining calls is compared.
    for (int sl : calls.slots)
        if (sl != QIV_RDR_AUDIO_GET_CLOCK && sl != QIV_RDR_AUDIO_GET_QUEUED) orders.push_back(sl);
    ASSERT_GE(orders.size(), 4u);
    EXPECT_EQ(orders[0], QIV_RDR_AUDIO_OPEN);
    EXPECT_EQ(orders[1], QIV_RDR_AUDIO_SET_VOLUME);
    EXPECT_EQ(orders[2], QIV_RDR_AUDIO_PAUSE);
    // One call for two effect orders: the unchanged volume was not sent to the output again.
    ASSERT_EQ(calls.volumes.size(), 1u);
    EXPECT_FLOAT_EQ(calls.volumes[0], 0.25f);
    // One opening by the play order plus the 20 reopenings, so each failed order tries exactly
    // once.
    EXPECT_EQ(std::count(calls.slots.begin(), calls.slots.end(), QIV_RDR_AUDIO_OPEN), 21);
    EXPECT_EQ(calls.slots.back(), QIV_RDR_AUDIO_CLOSE);  // the output is closed at the end
}

}  // namespace
