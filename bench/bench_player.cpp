// The player's threads at rest and at work, through the public API:
//  - processor use of an open, paused instance (all of the process's threads,
//    user and system time, in per cent of one core; aim below 0.5 %);
//  - command-to-thread latency: from qiv_play / qiv_pause to the main
//    thread's event callback (the command reached its thread), and to the
//    audio output's resume / pause callback on the audio render thread (the
//    state reached a worker); aim below 5 ms.
// Figures are the median with min and max over the runs.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "qiv_api.h"

namespace {

using bench::stats;
using bench::Stats;

using Clock = std::chrono::steady_clock;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Covers all threads of the process, so the player's own threads are included. Seconds and
// microseconds are summed apart: 1 s + 0 s and 700,000 + 600,000 microseconds give 2.3.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A sound output that plays what it is given at real-time speed, and the
// moments of the callbacks the bench waits for.
struct Bridge {
    // Guards the fields below. event() and render() lock it themselves; advance() expects its
    // caller to hold it.
    std::mutex m;
    std::condition_variable cv;
    int64_t event_at[QIV_EVENT_SLOTS] = {};
    // Counts, not flags: main takes the count before a command and waits for one more, so an
    // earlier event can't pass for the new one.
    int32_t events[QIV_EVENT_SLOTS] = {};
    int64_t resumed_at = 0;
    int64_t paused_at = 0;
    int32_t open_code = -1;

    // Sound: chunks queued with their length, played against the wall clock.
    std::deque<std::pair<int64_t, int64_t>> chunks;  // (media time, duration) in microseconds
    bool playing = false;
    int64_t last_tick = 0;
    int64_t heard = 0;
    // End of the last chunk played out; GET_CLOCK reports it while the queue is empty. It is -1
    // until a chunk has finished.
    int64_t last_clock = -1;
    int64_t bytes_per_second = 44100 * 4;

    // Catches the queue up with the wall clock whenever a callback asks, so no playing thread is
    // needed. With 3 ms left in the front chunk and 10 ms elapsed, that chunk is dropped,
    // last_clock moves to its end and the next one has 7 ms heard. Time left over when the queue
    // runs dry is lost.
    void advance() {
        const int64_t now = now_us();
        // While paused nothing is consumed, yet last_tick still moves on below, so the length of
        // the pause isn't played back after the resume.
        int64_t elapsed = playing && last_tick > 0 ? now - last_tick : 0;
        while (elapsed > 0 && !chunks.empty()) {
            const int64_t left = chunks.front().second - heard;
            if (elapsed < left) {
                heard += elapsed;
                elapsed = 0;
            } else {
                elapsed -= left;
                last_clock = chunks.front().first + chunks.front().second;
                chunks.pop_front();
                heard = 0;
            }
        }
        last_tick = now;
    }

    template <int32_t Slot>
    static void event(void* user, int32_t, int32_t code) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> l(b->m);
        b->event_at[Slot] = now_us();
        ++b->events[Slot];
        if (Slot == QIV_EVT_OPEN) b->open_code = code;
        b->cv.notify_all();
    }

    template <int32_t Slot>
    static void render(void* user, void* record, float) {
        auto* b = static_cast<Bridge*>(user);
        auto* req = static_cast<qiv_audio_request*>(record);
        std::lock_guard<std::mutex> l(b->m);
        switch (Slot) {
            case QIV_RDR_AUDIO_OPEN:
            case QIV_RDR_AUDIO_RESUME:
                // advance() comes before playing changes, so the time up to now is counted under
                // the old state. The pause case keeps the same order.
                b->advance();
                b->playing = true;
                b->resumed_at = now_us();
                b->cv.notify_all();
                break;
            case QIV_RDR_AUDIO_PAUSE:
                b->advance();
                b->playing = false;
                b->paused_at = now_us();
                b->cv.notify_all();
                break;
            case QIV_RDR_AUDIO_CLOSE:
            case QIV_RDR_AUDIO_FLUSH:
                b->chunks.clear();
                b->heard = 0;
                break;
            case QIV_RDR_AUDIO_WRITE:
                b->advance();
                // At 176,400 bytes a second a write of 17,640 bytes lasts 100,000 microseconds.
                // Multiplying first, in 64 bits, keeps the fraction of a second.
                b->chunks.emplace_back(req->time, req->length * 1000000LL / b->bytes_per_second);
                req->write_result = 0;
                break;
            case QIV_RDR_AUDIO_GET_CLOCK:
                b->advance();
                req->time = b->chunks.empty() ? b->last_clock : b->chunks.front().first + b->heard;
                break;
            case QIV_RDR_AUDIO_GET_QUEUED:
                b->advance();
                req->queued = static_cast<int32_t>(b->chunks.size());
                break;
            case QIV_RDR_AUDIO_IS_FULL:
                // From 11 chunks on the output reports full. WRITE takes a chunk regardless, so
                // the limit holds only if the writer asks first.
                req->full = b->chunks.size() >= 11 ? 1 : 0;
                break;
            default:
                break;
        }
    }

    static void frame(void*, void*, float) {}

    // Waits (at most 5 s) until `done` holds; false on time-out.
    template <typename Done>
    bool wait(Done done) {
        // done() runs with m held: it may read the fields but must not lock m again. It is checked
        // again after a notify_all, which events and the open, resume and pause callbacks send.
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return done(); });
    }
};

template <int32_t... Slots>
void register_events(int32_t h, Bridge* b) {
    ((qiv_set_event_callback(h, Slots, &Bridge::event<Slots>, b)), ...);
}

template <int32_t... Slots>
void register_audio(int32_t h, Bridge* b) {
    ((qiv_set_render_callback(h, Slots, &Bridge::render<Slots>, b)), ...);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench_player_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::printf("bench_player: no temporary folder\n");
        return 0;
    }
    const std::string dir = tmpl;
    const std::string media = dir + "/clip.mp4";
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -ac 2 -t 60 -c:v libx264 -preset veryfast -g 50 "
        "-pix_fmt yuv420p -c:a aac '" +
        media + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::printf("bench_player: ffmpeg could not make the clip\n");
        return 0;
    }
    if (qiv_init(dir.c_str()) != QIV_OK) {
        std::printf("bench_player: qiv_init failed\n");
        return 0;
    }
    Bridge bridge;
    int32_t h = 0;
    if (qiv_create_instance(&h) != QIV_OK) {
        std::printf("bench_player: no instance\n");
        return 0;
    }
    // The callbacks go in before qiv_open, so the open event can't be missed. They hold a pointer
    // to bridge, which has to outlive the instance.
    register_events<QIV_EVT_OPEN, QIV_EVT_CLOSE, QIV_EVT_PLAY, QIV_EVT_PAUSE>(h, &bridge);
    register_audio<QIV_RDR_AUDIO_OPEN, QIV_RDR_AUDIO_CLOSE, QIV_RDR_AUDIO_WRITE, QIV_RDR_AUDIO_FLUSH,
                   QIV_RDR_AUDIO_RESUME, QIV_RDR_AUDIO_PAUSE, QIV_RDR_AUDIO_GET_CLOCK, QIV_RDR_AUDIO_GET_QUEUED,
                   QIV_RDR_AUDIO_IS_FULL>(h, &bridge);
    qiv_set_render_callback(h, QIV_RDR_VIDEO_FRAME, &Bridge::frame, &bridge);
    qiv_open(h, media.c_str());
    if (!bridge.wait([&] { return bridge.events[QIV_EVT_OPEN] > 0; }) || bridge.open_code != 0) {
        std::printf("bench_player: the open failed\n");
        return 0;
    }

    // Command-to-thread latency: play and pause in turn, a moment apart.
    constexpr int kToggles = 40;
    std::vector<double> to_main, to_worker;
    // A second of playing comes first, so that the first toggle (i = 0, a pause) meets a running
    // player. Even i pause and odd i play, 20 of each; the last one plays.
    qiv_play(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int i = 0; i < kToggles; ++i) {
        const bool play = i % 2 == 1;
        int32_t want = 0;
        {
            std::lock_guard<std::mutex> l(bridge.m);
            want = bridge.events[play ? QIV_EVT_PLAY : QIV_EVT_PAUSE] + 1;
        }
        // Taken before the call, so time spent inside qiv_play or qiv_pause counts as latency.
        const int64_t t0 = now_us();
        if (play) {
            qiv_play(h);
        } else {
            qiv_pause(h);
        }
        const int32_t slot = play ? QIV_EVT_PLAY : QIV_EVT_PAUSE;
        // Both sides must have answered this command: the event count has gone up and the worker's
        // stamp isn't older than t0. A time-out adds no sample; the number of commands printed
        // shows how many counted.
        const bool ok = bridge.wait([&] {
            const int64_t worker = play ? bridge.resumed_at : bridge.paused_at;
            return bridge.events[slot] >= want && worker >= t0;
        });
        if (ok) {
            std::lock_guard<std::mutex> l(bridge.m);
            to_main.push_back(static_cast<double>(bridge.event_at[slot] - t0) / 1000.0);
            to_worker.push_back(static_cast<double>((play ? bridge.resumed_at : bridge.paused_at) - t0) / 1000.0);
        }
        // Playing time adds up to about 7 seconds (1 s plus 20 times 0.3 s), well inside the
        // 60-second clip.
        std::this_thread::sleep_for(std::chrono::milliseconds(play ? 300 : 150));
    }

    // Processor use while paused: the process's time over 3-second windows.
    qiv_pause(h);
    // Lets the work of pausing itself die down before the first window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    constexpr int kWindows = 5;
    std::vector<double> cpu;
    for (int i = 0; i < kWindows; ++i) {
        const double c0 = cpu_seconds();
        const int64_t w0 = now_us();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double used = cpu_seconds() - c0;
        // The wall time is measured, as sleep_for may run over 3 s. 0.015 s of processor time in 3
        // s gives 0.5 %; several busy threads could pass 100 %.
        const double wall = static_cast<double>(now_us() - w0) / 1e6;
        cpu.push_back(100.0 * used / wall);
    }
    qiv_close(h);
    // The close is reported by an event, so this waits up to 5 seconds for it before qiv_uninit.
    bridge.wait([&] { return bridge.events[QIV_EVT_CLOSE] > 0; });
    qiv_uninit();
    std::system(("rm -rf '" + dir + "'").c_str());

    const Stats c = stats(cpu);
    const Stats m = stats(to_main);
    const Stats w = stats(to_worker);
    std::printf("bench_player: one instance on a 640x360 H.264/AAC clip, public API\n");
    std::printf(
        "  paused instance, processor use   : median %6.3f %%  min %6.3f  max %6.3f  (%d windows of 3 s; aim < 0.5 "
        "%%)\n",
        c.median, c.min, c.max, kWindows);
    std::printf(
        "  command -> main thread (event)   : median %6.3f ms min %6.3f  max %6.3f  (%zu commands; aim < 5 ms)\n",
        m.median, m.min, m.max, to_main.size());
    std::printf(
        "  command -> audio render thread   : median %6.3f ms min %6.3f  max %6.3f  (%zu commands; aim < 5 ms)\n",
        w.median, w.min, w.max, to_worker.size());
    return 0;
}
