// Start and stop of the runtime's threads and how fast a posted command
// reaches its thread. Each figure is the median of repeated runs with the
// smallest and largest beside it. Prints figures; never fails.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/asyn.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_init.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartStopRuns = 30;
constexpr int kPostRuns = 200;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
    double median, min, max;
};

// Takes a copy to sort and needs at least one value. With 30 values it picks index 15, the upper
// of the two middle ones, and does not average them.
Figures summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void print_row(const char* what, const Figures& f, const char* aim) {
    printf("%-44s median %8.3f ms  min %8.3f  max %8.3f   (aim %s)\n", what, f.median, f.min, f.max, aim);
}

// The time a posted function takes to run on its thread, seen from the poster.
struct Arrival {
    // The flag guards the plain field below: at is written before the release store and read after
    // the acquire wait, so the poster sees the finished time stamp.
    std::atomic<bool> ran{false};
    Clock::time_point at;
};

void note_arrival(void* arg) {
    auto* a = static_cast<Arrival*>(arg);
    // Stamped first, so the cost of waking the poster stays out of the figure.
    a->at = Clock::now();
    a->ran.store(true, std::memory_order_release);
    a->ran.notify_all();
}

// Adapts note_arrival to ozr_post_function, whose callbacks return a value.
int32_t note_arrival_ozr(void* arg) {
    note_arrival(arg);
    return 0;
}

template <typename Post>
std::vector<double> post_latencies(Post post) {
    std::vector<double> out;
    for (int i = 0; i < kPostRuns; ++i) {
        // The posted function writes into this local, so the wait below must finish before the
        // iteration ends.
        Arrival a;
        const auto t0 = Clock::now();
        // A refused post ends the series early; the result may then be short or empty, which
        // callers check before summarising.
        if (post(&a) != 0) break;
        a.ran.wait(false, std::memory_order_acquire);
        // Uses the stamp from the target thread, not the time at which the poster woke up.
        out.push_back(std::chrono::duration<double, std::milli>(a.at - t0).count());
        // Let the thread go back to waiting, so the next post wakes it.
        usleep(2000);
    }
    return out;
}

void engine_figures() {
    std::vector<double> start_stop;
    for (int i = 0; i < kStartStopRuns; ++i) {
        // One sample covers a start and the stop that follows it, so the next pass begins with the
        // threads down again.
        const auto t0 = Clock::now();
        if (asyn_start_thread(nullptr, nullptr, nullptr, nullptr) != 0) {
            printf("engine thread: start failed\n");
            return;
        }
        asyn_stop_thread();
        start_stop.push_back(ms_since(t0));
    }
    print_row("engine threads start + stop", summarise(start_stop), "< 20 ms");
    // The loop left the threads stopped, so they are started once more and kept up for the whole
    // series of posts.
    asyn_start_thread(nullptr, nullptr, nullptr, nullptr);
    const auto lat = post_latencies([](Arrival* a) { return asyn_post_function(note_arrival, a); });
    asyn_stop_thread();
    if (!lat.empty()) print_row("posted function reaches the engine thread", summarise(lat), "< 5 ms");
}

// Takes the same two measurements as engine_figures, through the ozr_ calls.
void task_thread_figures() {
    std::vector<double> start_stop;
    for (int i = 0; i < kStartStopRuns; ++i) {
        const auto t0 = Clock::now();
        if (ozr_start_thread(nullptr, nullptr, nullptr, nullptr) != 0) {
            printf("task-manager thread: start failed\n");
            return;
        }
        ozr_stop_thread();
        start_stop.push_back(ms_since(t0));
    }
    print_row("task-manager thread start + stop", summarise(start_stop), "< 20 ms");
    ozr_start_thread(nullptr, nullptr, nullptr, nullptr);
    const auto lat = post_latencies([](Arrival* a) { return ozr_post_function(note_arrival_ozr, a); });
    ozr_stop_thread();
    if (!lat.empty()) print_row("posted call reaches the task-manager thread", summarise(lat), "< 5 ms");
}

}  // namespace

int main() {
    const std::string dir = "/tmp/bench_runtime_" + std::to_string(getpid());
    const std::string cmd = "mkdir -p " + dir;
    if (system(cmd.c_str()) != 0) return 0;
    // Runtime setup comes before any thread is started, and pw_uninit follows only after both
    // functions have stopped theirs. The process id in the folder name keeps parallel runs apart.
    if (pw_init((dir + "/log.cfg").c_str()) != 0) {
        printf("runtime init failed\n");
        return 0;
    }
    printf("runtime threads: %d start/stop runs, %d posts each (engine: reactor, 4 file threads, DNS)\n",
           kStartStopRuns, kPostRuns);
    engine_figures();
    task_thread_figures();
    pw_uninit();
    const std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) return 0;
    return 0;
}
