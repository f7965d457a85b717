/*
 * Runs the ozr thread through its interface and a few test hooks, checking start and stop, calls,
 * messages, timers and a stop with work still queued. Each fixture test begins with clean
 * counters, and the fixture stops the thread afterwards. Handlers run on that thread and leave
 * their traces in atomics or mutex-guarded logs, which the test body polls with a time limit
 * before it checks them. An init callback stores the thread's identity, so that handlers can count
 * any run on a different thread. Test locals passed to a handler must outlive its last run, which
 * is why some tests stop the thread before they return.
 */
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/ozr_thread_test_hooks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/timer_wheel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls pred every millisecond for at most ms milliseconds.
template <typename Pred>
bool wait_until(Pred pred, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    // The predicate is tested before the clock, so a condition that already holds succeeds even
    // with a limit of 0. False comes back only after a failed test past the deadline.
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A call frame: the common head, then the operation's arguments.
struct MulFrame {
    // Handlers get the frame as a plain pointer and use the head to hand back the result and wake
    // the caller.
    OZR_CALL_HEAD head;
    int32_t a;
    int32_t b;
};

std::atomic<pthread_t> g_tm_thread{};
std::atomic<int> g_off_thread_runs{0};

// Counts a mismatch instead of failing on the spot; TearDown checks the total once the thread has
// stopped. The comparison needs g_tm_thread, so a test using such handlers must start the thread
// with an init callback that stores it.
void note_thread() {
    if (!pthread_equal(pthread_self(), g_tm_thread.load())) g_off_thread_runs.fetch_add(1);
}

int32_t init_note_thread(void*) {
    g_tm_thread.store(pthread_self());
    return 0;
}

int32_t mul_handler(void* arg) {
    note_thread();
    MulFrame* f = static_cast<MulFrame*>(arg);
    f->head.result = f->a * f->b;
    // The post comes last because the frame lives on the caller's stack: once woken, the caller
    // may return and the frame is gone. The result has to be in place by then.
    pw_sem_post(&f->head.sem);
    return 0;
}

std::atomic<int> g_never_runs{0};
// Stands in for a handler whose call must be refused or dropped. If it does run, the count gives
// it away, and the semaphore is still posted so that the caller is not left waiting and the test
// can report the failure.
int32_t must_not_run(void* arg) {
    g_never_runs.fetch_add(1);
    MulFrame* f = static_cast<MulFrame*>(arg);
    // The tests pass tiny fake pointers such as 1, which must not be dereferenced. Real frames lie
    // above this limit.
    if (reinterpret_cast<uintptr_t>(f) >= 1000) pw_sem_post(&f->head.sem);
    return 0;
}

// Returns either the product or an error code in the same int32_t, so tests pick factors whose
// product can be told from the errors. The frame is local, so no handler may touch it after
// ozr_sync_call has returned.
int32_t sync_mul(int32_t a, int32_t b, OZR_FUNCTION fn = mul_handler) {
    MulFrame f{};
    f.a = a;
    f.b = b;
    return ozr_sync_call(fn, &f, &f, &f.head.result);
}

class OzrThread : public ::testing::Test {
  protected:
    void SetUp() override {
        g_off_thread_runs = 0;
        g_never_runs = 0;
        ozr_set_critical_error(0);
    }
    void TearDown() override {
        // Runs after the test body's locals have been destroyed, so a test whose handlers could
        // still reach such a local has to stop the thread itself. Stopping a second time returns
        // 0, which makes this call fine after an explicit stop.
        ozr_stop_thread();
        const int32_t state = ozr_test_thread_state();
        EXPECT_TRUE(state == OZR_THREAD_ENDED || state == OZR_THREAD_STARTING) << state;
        EXPECT_EQ(0, g_off_thread_runs.load());
        ozr_set_critical_error(0);
    }
    // A fatal assertion leaves only this helper, not the test that called it; the test body goes
    // on after a failed start.
    void start() { ASSERT_EQ(0, ozr_start_thread(init_note_thread, nullptr, nullptr, nullptr)); }
};

// ---- start and stop ----

struct LifeLog {
    // -1 marks a callback that has not run.
    std::atomic<int> init_state{-1};
    std::atomic<int> uninit_state{-1};
    std::atomic<bool> same_thread{false};
    // Needs no atomic: it is written by the init callback and read by the uninit callback, which
    // the test expects on the same thread.
    pthread_t init_thread{};
};

int32_t life_init(void* arg) {
    LifeLog* log = static_cast<LifeLog*>(arg);
    log->init_state = ozr_test_thread_state();
    log->init_thread = pthread_self();
    g_tm_thread.store(pthread_self());
    return 0;
}

int32_t life_uninit(void* arg) {
    LifeLog* log = static_cast<LifeLog*>(arg);
    log->uninit_state = ozr_test_thread_state();
    log->same_thread = pthread_equal(log->init_thread, pthread_self()) != 0;
    return 0;
}

TEST_F(OzrThread, StartsOnceRunsCallbacksOnItsThreadAndRestartsAfterStop) {
    LifeLog log;
    ASSERT_EQ(0, ozr_start_thread(life_init, &log, life_uninit, &log));
    // Checked right after the start returns, so the start must have waited for the init callback.
    // That callback still sees STARTING; RUNNING comes after it has succeeded.
    EXPECT_EQ(OZR_THREAD_STARTING, log.init_state.load());
    EXPECT_EQ(OZR_THREAD_RUNNING, ozr_test_thread_state());
    EXPECT_EQ(ERR_ALREADY_STARTED, ozr_start_thread(life_init, &log, life_uninit, &log));
    EXPECT_EQ(6, sync_mul(2, 3));

    EXPECT_EQ(0, ozr_stop_thread());
    EXPECT_EQ(OZR_THREAD_ENDED, ozr_test_thread_state());
    // The uninit callback runs before the stop returns, while the state is STOPPING and not yet
    // ENDED.
    EXPECT_EQ(OZR_THREAD_STOPPING, log.uninit_state.load());
    EXPECT_TRUE(log.same_thread.load());
    EXPECT_EQ(0, ozr_stop_thread());  // nothing left to stop

    LifeLog again;
    ASSERT_EQ(0, ozr_start_thread(life_init, &again, life_uninit, &again));
    EXPECT_EQ(42, sync_mul(6, 7));
    EXPECT_EQ(0, ozr_stop_thread());  // before `again` goes away
    EXPECT_EQ(OZR_THREAD_STOPPING, again.uninit_state.load());
}

int32_t failing_init(void* arg) {
    *static_cast<int*>(arg) += 1;
    return 4242;
}

TEST_F(OzrThread, FailedInitEndsTheThreadWithItsCode) {
    int calls = 0;
    // The init code comes back as the start's return value. life_uninit gets a null log here and
    // would write through it, so the test also depends on the uninit callback being skipped after
    // a failed init.
    EXPECT_EQ(4242, ozr_start_thread(failing_init, &calls, life_uninit, nullptr));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(OZR_THREAD_ENDED, ozr_test_thread_state());
    EXPECT_EQ(4242, ozr_get_critical_error());
    // Nothing runs any more: every kind of post is refused.
    EXPECT_EQ(ERR_GENERIC, sync_mul(1, 1));
    EXPECT_EQ(ERR_GENERIC, ozr_async_call(mul_handler, &calls));
    uint32_t id = 0;
    EXPECT_EQ(ERR_GENERIC, ozr_start_timer([](const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) { return 0; }, 1,
                                           10, 0, nullptr, &id));
    ozr_set_critical_error(0);
    start();  // a failed start does not block the next one
    EXPECT_EQ(9, sync_mul(3, 3));
}

TEST_F(OzrThread, CriticalErrorIsRecordedAndCleared) {
    EXPECT_EQ(0, ozr_get_critical_error());
    EXPECT_EQ(0, ozr_set_critical_error(102419));
    EXPECT_EQ(102419, ozr_get_critical_error());
    EXPECT_EQ(0, ozr_set_critical_error(0));
    EXPECT_EQ(0, ozr_get_critical_error());
}

int32_t noop_msg(const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) { return 0; }

TEST_F(OzrThread, ArgumentErrors) {
    start();
    // Each row is one combination of operation, device type and handler with the expected return
    // code. Receiving is accepted for TCP and refused for UDP, while a null handler is refused
    // even when the rest is plain.
    struct Case {
        uint16_t operation;
        uint16_t device_type;
        MSG_HANDLER handler;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 0, noop_msg, 0},
        {0, DEVICE_TYPE_TCP, noop_msg, 0},
        {DEVICE_OP_RECV, DEVICE_TYPE_TCP, noop_msg, 0},
        {DEVICE_OP_RECV, DEVICE_TYPE_UDP, noop_msg, ERR_ASYN_BAD_OPERATION},
        {0, 0, nullptr, ERR_ASYN_NULL_HANDLER},
    };
    for (const Case& c : cases) {
        MSG_INFO info{};
        info.flags = MSG_INFO_FLAGS;
        info.operation = c.operation;
        info.device_type = c.device_type;
        // Never due, so the handler is not called; freed at the stop.
        EXPECT_EQ(c.expected, ozr_post_msg(&info, c.handler, 1, MSG_TIMEOUT_NONE, nullptr))
            << c.operation << "/" << c.device_type;
    }
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_post_msg(nullptr, noop_msg, 1, 0, nullptr));
    EXPECT_EQ(ERR_ASYN_NULL_HANDLER, ozr_post_function(nullptr, nullptr));
    EXPECT_EQ(ERR_ASYN_NULL_HANDLER, ozr_async_call(nullptr, nullptr));
    MulFrame f{};
    // The handler's argument is valid here; the null call head alone causes the refusal.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_sync_call(mul_handler, &f, nullptr, &f.head.result));
    // Cancelling id 0 is accepted and does nothing. Message ids skip 0 when the counter wraps.
    EXPECT_EQ(0, ozr_cancel_msg(0));
}

// ---- asynchronous calls and messages ----

struct OrderLog {
    std::mutex m;
    std::vector<int> seen;
};
// append_tag receives just a Tagged, so it finds its log through this pointer. It must be set
// before the first post and stay valid until the last handler has run.
OrderLog* g_order = nullptr;

struct Tagged {
    int tag;
};

int32_t append_tag(void* arg) {
    note_thread();
    std::lock_guard<std::mutex> lock(g_order->m);
    g_order->seen.push_back(static_cast<Tagged*>(arg)->tag);
    return 0;
}

TEST_F(OzrThread, AsynchronousCallsRunInPostingOrderPerPoster) {
    start();
    OrderLog log;
    g_order = &log;
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 100;
    // Sized once and never grown, because the posted calls hold pointers to its elements.
    std::vector<Tagged> tags(kPosters * kPerPoster);
    for (int i = 0; i < kPosters * kPerPoster; ++i) tags[i].tag = i;
    std::vector<std::thread> posters;
    std::atomic<int> failures{0};
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i)
                if (ozr_async_call(append_tag, &tags[p * kPerPoster + i]) != 0) failures++;
        });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(log.m);
        return log.seen.size() == tags.size();
    }));
    std::vector<int> last(kPosters, -1);
    for (int tag : log.seen) {
        // Tag 237 gives 237 / 100 = 2, the third poster. Calls of different posters may
        // interleave, but within one poster the tags must strictly rise, which also rules out a
        // call that runs twice.
        const int p = tag / kPerPoster;
        EXPECT_LT(last[p], tag) << "poster " << p;
        last[p] = tag;
    }
    // The stop comes before the pointer is cleared and the log goes out of scope, so no handler
    // can still be using either.
    ozr_stop_thread();
    g_order = nullptr;
}

// One handler call as it was received, plus the time at which it was recorded.
struct MsgRecord {
    int32_t errcode;
    int32_t repeat_left;
    int32_t elapsed;
    uint32_t id;
    uint32_t device;
    void* user_data;
    Clock::time_point at;
};

// Filled on the ozr thread and read by the test thread. Tests poll size() and then work on a copy,
// so the lock is not held while they check.
struct MsgLog {
    std::mutex m;
    std::vector<MsgRecord> calls;
    size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return calls.size();
    }
    std::vector<MsgRecord> copy() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

// Expects user_data to point at a MsgLog. Handlers with a richer context pass on a changed copy of
// the info.
int32_t record_msg(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed, uint32_t id) {
    note_thread();
    MsgLog* log = static_cast<MsgLog*>(info->user_data);
    std::lock_guard<std::mutex> lock(log->m);
    log->calls.push_back({errcode, repeat_left, elapsed, id, info->device, info->user_data, Clock::now()});
    return 0;
}

TEST_F(OzrThread, MessagesFromManyPostersRunOnceEachInOrder) {
    start();
    MsgLog log;
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 200;
    std::vector<std::thread> posters;
    std::atomic<int> failures{0};
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                MSG_INFO info{};
                info.flags = MSG_INFO_FLAGS;
                // The device number carries poster and sequence: 437 is message 37 of poster 2,
                // since 437 = 2 * 200 + 37. The checks below take it apart again.
                info.device = static_cast<uint32_t>(p * kPerPoster + i);
                info.user_data = &log;
                if (ozr_post_msg(&info, record_msg, 1, 0, nullptr) != 0) failures++;
            }
        });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_TRUE(wait_until([&] { return log.size() == kPosters * kPerPoster; }));
    std::vector<int> last(kPosters, -1);
    std::vector<bool> seen(kPosters * kPerPoster, false);
    for (const MsgRecord& r : log.copy()) {
        // A time-out of 0 still goes through the timer path's reporting: the code is TIMEOUT, with
        // no repeats left and 0 ms elapsed.
        EXPECT_EQ(MSG_CODE_TIMEOUT, r.errcode);
        EXPECT_EQ(0, r.repeat_left);
        EXPECT_EQ(0, r.elapsed);
        ASSERT_LT(r.device, seen.size());
        EXPECT_FALSE(seen[r.device]);
        seen[r.device] = true;
        const int p = static_cast<int>(r.device) / kPerPoster;
        EXPECT_LT(last[p], static_cast<int>(r.device));
        last[p] = static_cast<int>(r.device);
    }
}

TEST_F(OzrThread, MessageIdAfterTheLastIsOne) {
    start();
    MsgLog log;
    // The id handed out is the counter's next value, so the first timer gets 0xFFFFFFFF. The step
    // after that would be 0, which is skipped in favour of 1.
    ozr_test_set_msg_id_counter(0xFFFFFFFEu);
    uint32_t ids[3] = {};
    for (uint32_t& id : ids) ASSERT_EQ(0, ozr_start_timer(record_msg, 1, 0, 0, &log, &id));
    EXPECT_EQ(0xFFFFFFFFu, ids[0]);
    EXPECT_EQ(1u, ids[1]);
    EXPECT_EQ(2u, ids[2]);
    ASSERT_TRUE(wait_until([&] { return log.size() == 3; }));
    auto calls = log.copy();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ids[i], calls[i].id);
}

// ---- synchronous calls ----

TEST_F(OzrThread, EightConcurrentSyncCallersEachGetTheirOwnResult) {
    start();
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    std::atomic<int> wrong{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Caller t gets products from (t + 1) * 1000 to (t + 1) * 1099, for example 2000
                // to 2198 for t = 1 and 3000 to 3297 for t = 2. These ranges do not overlap, so a
                // result delivered to another thread's frame is noticed.
                const int32_t got = sync_mul(t + 1, i + 1000);
                if (got == OZR_ERR_BUSY) busy++;
                if (got != (t + 1) * (i + 1000)) wrong++;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(0, busy.load());
    EXPECT_EQ(0, wrong.load());
}

TEST_F(OzrThread, CallerFindingACallPendingGetsBusyAndLeavesTheLockFree) {
    start();
    MulFrame other{};
    // Makes the thread look as if a synchronous call were in progress, without posting one. The
    // pending entry has to be cleared again before a normal call can work.
    ozr_test_set_pending_call(&other, &other.head.result);
    EXPECT_EQ(OZR_ERR_BUSY, sync_mul(2, 2, must_not_run));
    EXPECT_EQ(OZR_ERR_BUSY, sync_mul(2, 2, must_not_run));  // the call lock was released
    ozr_test_set_pending_call(nullptr, nullptr);
    EXPECT_EQ(20, sync_mul(4, 5));
    EXPECT_EQ(0, g_never_runs.load());
}

TEST_F(OzrThread, SyncCallWithAnInvalidArgumentIsFailed) {
    start();
    MulFrame f{};
    // The argument is a fake pointer but the call head is real, so the error can still reach the
    // caller through the head.
    EXPECT_EQ(OZR_ERR_INVALID_CALL, ozr_sync_call(must_not_run, reinterpret_cast<void*>(1), &f, &f.head.result));
    EXPECT_EQ(12, sync_mul(3, 4));  // nothing left pending
    EXPECT_EQ(0, g_never_runs.load());
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_blocking{false};
int32_t blocker(void*) {
    g_blocking = true;
    // Holds the thread inside a handler, so that later posts pile up in the queue. The wait has
    // the default limit of 5 seconds, so a test that fails before releasing it does not block the
    // stop forever.
    wait_until([] { return g_release.load(); });
    return 0;
}

TEST_F(OzrThread, InvalidPostFailsTheQueuedSyncCallWhoseHandlerThenNeverRuns) {
    start();
    g_release = false;
    g_blocking = false;
    int dummy = 0;
    ASSERT_EQ(0, ozr_async_call(blocker, &dummy));
    ASSERT_TRUE(wait_until([] { return g_blocking.load(); }));
    // Queued behind the blocker and ahead of the synchronous call, so the thread meets the bad
    // argument first. The synchronous call then fails although its own argument is valid.
    ASSERT_EQ(0, ozr_async_call(mul_handler, reinterpret_cast<void*>(7)));  // invalid argument
    int32_t got = 0;
    std::thread caller([&] { got = sync_mul(5, 5, must_not_run); });
    // Releasing the blocker earlier could let the invalid post be handled before the synchronous
    // call is queued, and the call would then run normally.
    ASSERT_TRUE(wait_until([] { return ozr_test_call_queued() == 1; }));
    g_release = true;
    caller.join();
    EXPECT_EQ(OZR_ERR_INVALID_CALL, got);
    EXPECT_EQ(16, sync_mul(4, 4));  // the dropped slot has come back
    EXPECT_EQ(0, g_never_runs.load());
}

std::atomic<int32_t> g_inner_result{0};
int32_t sync_from_inside(void*) {
    // If it were allowed, the thread would wait for a handler that only it can run. The refusal
    // has to come back at once; 0 in g_inner_result means that it has not come back yet.
    g_inner_result = sync_mul(1, 2);
    return 0;
}

TEST_F(OzrThread, SyncCallFromTheThreadItselfIsRefused) {
    start();
    g_inner_result = 0;
    int dummy = 0;
    ASSERT_EQ(0, ozr_async_call(sync_from_inside, &dummy));
    ASSERT_TRUE(wait_until([] { return g_inner_result.load() != 0; }));
    EXPECT_EQ(OZR_ERR_INVALID_CALL, g_inner_result.load());
}

std::atomic<int> g_counted{0};
int32_t count_call(void*) {
    g_counted.fetch_add(1);
    return 0;
}

TEST_F(OzrThread, PosterWaitsWhileAllCallSlotsAreTaken) {
    start();
    g_release = false;
    g_blocking = false;
    g_counted = 0;
    int dummy = 0;
    ASSERT_EQ(0, ozr_async_call(blocker, &dummy));
    ASSERT_TRUE(wait_until([] { return g_blocking.load(); }));
    // Starts at 1 because the running blocker still holds a slot. With these posts all
    // OZR_CALL_SLOTS are taken.
    for (int i = 1; i < OZR_CALL_SLOTS; ++i) ASSERT_EQ(0, ozr_async_call(count_call, &dummy));
    std::atomic<bool> returned{false};
    std::atomic<int32_t> ret{-7};
    std::thread poster([&] {
        ret = ozr_async_call(count_call, &dummy);
        returned = true;
    });
    sleep_ms(30);
    EXPECT_FALSE(returned.load());  // every slot is taken
    g_release = true;
    poster.join();
    EXPECT_EQ(0, ret.load());
    // The blocker is not counted: OZR_CALL_SLOTS - 1 queued calls plus the one that had to wait
    // make OZR_CALL_SLOTS.
    ASSERT_TRUE(wait_until([] { return g_counted.load() == OZR_CALL_SLOTS; }));
}

// ---- timers ----

TEST_F(OzrThread, TimerWithRepeatThreeFiresThreeTimes) {
    start();
    MsgLog log;
    uint32_t id = 0;
    ASSERT_EQ(0, ozr_start_timer(record_msg, 3, 20, 77, &log, &id));
    ASSERT_TRUE(wait_until([&] { return log.size() == 3; }));
    sleep_ms(60);  // three runs only
    const auto calls = log.copy();
    ASSERT_EQ(3u, calls.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(MSG_CODE_TIMEOUT, calls[i].errcode);
        // Counts the runs still to come: 2, 1, then 0 on the last. The elapsed value is the 20 ms
        // of one period, not the total since the start.
        EXPECT_EQ(2 - i, calls[i].repeat_left);
        EXPECT_EQ(20, calls[i].elapsed);
        EXPECT_EQ(id, calls[i].id);
        EXPECT_EQ(77u, calls[i].device);
        EXPECT_EQ(&log, calls[i].user_data);
    }
    // The timer is gone: cancelling it changes nothing.
    EXPECT_EQ(0, ozr_cancel_timer(id));
    sleep_ms(30);
    EXPECT_EQ(3u, log.size());
}

TEST_F(OzrThread, OneShotFiresOnceNotBeforeItsTimeoutAndRepeatZeroNever) {
    start();
    MsgLog once, never;
    // Taken before the post, so delays in posting can only lengthen the measured time and never
    // cause a false early result.
    const auto posted = Clock::now();
    // A repeat of 0 is accepted without error, yet the handler is not called. Its 10 ms are long
    // past when the 100 ms timer has fired.
    ASSERT_EQ(0, ozr_start_timer(record_msg, 0, 10, 0, &never, nullptr));
    ASSERT_EQ(0, ozr_start_timer(record_msg, 1, 100, 0, &once, nullptr));
    ASSERT_TRUE(wait_until([&] { return once.size() == 1; }));
    sleep_ms(40);
    const auto calls = once.copy();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(MSG_CODE_TIMEOUT, calls[0].errcode);
    EXPECT_EQ(0, calls[0].repeat_left);
    EXPECT_EQ(100, calls[0].elapsed);
    // The wheel counts 10 ms ticks: never more than one tick early.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(calls[0].at - posted).count(), 90);
    EXPECT_EQ(0u, never.size());
}

TEST_F(OzrThread, MessageWithoutTimeoutRunsOnlyWhenCancelled) {
    start();
    MsgLog log;
    uint32_t id = 0;
    MSG_INFO info{};
    info.flags = MSG_INFO_FLAGS;
    info.user_data = &log;
    ASSERT_EQ(0, ozr_post_msg(&info, record_msg, 1, MSG_TIMEOUT_NONE, &id));
    sleep_ms(50);
    EXPECT_EQ(0u, log.size());
    ASSERT_EQ(0, ozr_cancel_msg(id));
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    sleep_ms(30);
    const auto calls = log.copy();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(MSG_CODE_CANCELLED, calls[0].errcode);
    EXPECT_EQ(0, calls[0].repeat_left);
    // The sleep above lasts at least 50 ms; the bound leaves one 10 ms tick of slack.
    EXPECT_GE(calls[0].elapsed, 40);  // time since it was armed
    EXPECT_LT(calls[0].elapsed, 60000);
}

TEST_F(OzrThread, CancellingAnArmedTimerCallsItOnceWithCancelled) {
    start();
    MsgLog log, other;
    uint32_t id = 0, other_id = 0;
    // Repeats without end and is due only after 10 seconds, so the single call seen below can come
    // only from the cancel.
    ASSERT_EQ(0, ozr_start_timer(record_msg, -1, 10000, 0, &log, &id));
    ASSERT_EQ(0, ozr_start_timer(record_msg, 2, 20, 0, &other, &other_id));
    // Far enough from both ids in use to match neither; the second timer must still complete its
    // two runs.
    ASSERT_EQ(0, ozr_cancel_timer(id + 1000));  // unknown: no effect
    ASSERT_EQ(0, ozr_cancel_timer(id));
    ASSERT_TRUE(wait_until([&] { return log.size() == 1 && other.size() == 2; }));
    sleep_ms(40);
    const auto calls = log.copy();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(MSG_CODE_CANCELLED, calls[0].errcode);
    EXPECT_EQ(0, calls[0].repeat_left);
    for (const MsgRecord& r : other.copy()) EXPECT_EQ(MSG_CODE_TIMEOUT, r.errcode);
    EXPECT_EQ(2u, other.size());
}

// A repeating timer that cancels itself from inside its own handler.
struct SelfCancel {
    MsgLog log;
    int cancel_on = 3;
};

int32_t self_cancelling(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed, uint32_t id) {
    SelfCancel* sc = static_cast<SelfCancel*>(info->user_data);
    // record_msg reads user_data as a MsgLog, while here it points to the enclosing struct. The
    // info is const, so a local copy is redirected.
    MSG_INFO as_log = *info;
    as_log.user_data = &sc->log;
    record_msg(&as_log, errcode, repeat_left, elapsed, id);
    // record_msg has released the log's mutex by now, so size() can lock it again. The errcode
    // test keeps the cancelled call from cancelling once more.
    if (errcode == MSG_CODE_TIMEOUT && static_cast<int>(sc->log.size()) == sc->cancel_on) ozr_cancel_timer(id);
    return 0;
}

TEST_F(OzrThread, TimerCancelledFromInsideItsHandlerStops) {
    start();
    SelfCancel sc;
    uint32_t id = 0;
    ASSERT_EQ(0, ozr_start_timer(self_cancelling, -1, 10, 0, &sc, &id));
    // Three time-outs and then one cancelled call. An endless timer reports -1 repeats left each
    // time, but the cancelled call reports 0.
    ASSERT_TRUE(wait_until([&] { return sc.log.size() == 4; }));
    sleep_ms(60);
    const auto calls = sc.log.copy();
    ASSERT_EQ(4u, calls.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(MSG_CODE_TIMEOUT, calls[i].errcode);
        EXPECT_EQ(-1, calls[i].repeat_left);
    }
    EXPECT_EQ(MSG_CODE_CANCELLED, calls[3].errcode);
    EXPECT_EQ(0, calls[3].repeat_left);
}

// Two timers of the same time-out: the one that runs first cancels the other,
// which is then called once with cancelled, wherever it was at that moment.
struct Pair {
    MsgLog log;
    std::atomic<uint32_t> ids[2];
    std::atomic<bool> first_done{false};
};

int32_t cancel_partner(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed, uint32_t id) {
    Pair* p = static_cast<Pair*>(info->user_data);
    MSG_INFO as_log = *info;
    as_log.user_data = &p->log;
    record_msg(&as_log, errcode, repeat_left, elapsed, id);
    // The exchange lets just the first handler through, so the survivor's later runs cancel
    // nothing. Device 0 cancels ids[1], and device 1 cancels ids[0].
    if (errcode == MSG_CODE_TIMEOUT && !p->first_done.exchange(true))
        ozr_cancel_timer(p->ids[info->device == 0 ? 1 : 0].load());
    return 0;
}

// Runs on the ozr thread itself, so no timer handler can run until both timers are armed and both
// ids stored. Armed from the test thread, the first could fire with its partner's id still unset.
int32_t arm_pair(void* arg) {
    Pair* p = static_cast<Pair*>(arg);
    uint32_t a = 0, b = 0;
    ozr_start_timer(cancel_partner, 5, 100, 0, p, &a);
    ozr_start_timer(cancel_partner, 5, 100, 1, p, &b);
    p->ids[0] = a;
    p->ids[1] = b;
    return 0;
}

TEST_F(OzrThread, TimerCancelledByAnotherDueTimerRunsOnceCancelled) {
    start();
    Pair p;
    ASSERT_EQ(0, ozr_async_call(arm_pair, &p));
    ASSERT_TRUE(wait_until([&] { return p.log.size() == 2; }));
    sleep_ms(20);  // well before the survivor's next tick (100 ms)
    const auto calls = p.log.copy();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(MSG_CODE_TIMEOUT, calls[0].errcode);
    // The first run uses one of the five repeats. The partner never gets its own time-out, only
    // the cancelled call.
    EXPECT_EQ(4, calls[0].repeat_left);
    EXPECT_EQ(MSG_CODE_CANCELLED, calls[1].errcode);
    EXPECT_NE(calls[0].id, calls[1].id);
}

// The thread's wheel with one loop pass per 10 ms tick: the tick on which a
// timer armed on a tick boundary runs out.
TEST_F(OzrThread, WheelFiresOnTheTickOfItsTimeout) {
    const struct {
        uint32_t timeout_ms;
        uint32_t tick;
    } cases[] = {{500, 50}, {1000, 100}, {2500, 250}, {5, 1}, {10, 1}, {30, 3}};
    for (const auto& c : cases) {
        TIMER_WHEEL wheel;
        ASSERT_EQ(0, timer_wheel_init(&wheel, 0));
        MSG msg{};
        msg.msg_id = 1;
        msg.timeout_ms = c.timeout_ms;
        ASSERT_EQ(0, timer_wheel_add(&wheel, &msg, 0));
        LIST due;
        list_init(&due);
        uint32_t fired = 0;
        // The clock moves one tick per pass, and the loop ends at the first tick that yields a due
        // message. 300 ticks cover the longest case; fired stays 0 if nothing comes out.
        for (uint32_t tick = 1; tick <= 300 && fired == 0; ++tick) {
            timer_wheel_update_clock(&wheel, tick * 10);
            ASSERT_EQ(0, timer_wheel_expire(&wheel, &due));
            if (list_size(&due) != 0) fired = tick;
        }
        EXPECT_EQ(c.tick, fired) << c.timeout_ms << " ms";
        list_clear(&due);
        timer_wheel_uninit(&wheel);
    }
}

// ---- stopping with work still queued ----

struct StopScene {
    std::atomic<int> ran{0};
    // -7 marks a value that was never written, so a skipped step cannot pass for a real return
    // code.
    std::atomic<int32_t> seventeenth{-7};
    std::atomic<int32_t> sync_result{-7};
    std::atomic<int> late_posts_refused{0};
    std::thread sync_caller;
    std::thread late_poster;
    MsgLog timers;
};
StopScene* g_scene = nullptr;

int32_t scene_count(void*) {
    g_scene->ran.fetch_add(1);
    return 0;
}

int32_t scene_sync_handler(void* arg) {
    // Adds 100 where scene_count adds 1, so a non-zero total tells which kind of handler ran.
    g_scene->ran.fetch_add(100);
    MulFrame* f = static_cast<MulFrame*>(arg);
    f->head.result = 1;
    pw_sem_post(&f->head.sem);
    return 0;
}

// Runs on the thread after its loop: everything posted here stays queued.
int32_t scene_uninit(void* arg) {
    StopScene* s = static_cast<StopScene*>(arg);
    // Leaves exactly one slot free for the synchronous call, which a separate thread has to make
    // because this one would be refused.
    for (int i = 0; i < OZR_CALL_SLOTS - 1; ++i) ozr_async_call(scene_count, s);
    s->sync_caller = std::thread([s] { s->sync_result = sync_mul(1, 1, scene_sync_handler); });
    // The synchronous call must hold the last slot before the next post, or that post would take
    // the slot itself.
    wait_until([] { return ozr_test_call_queued() == 1; }, 2000);
    // Every slot is taken now: this thread is refused instead of waiting for
    // itself, another thread waits until the stop wakes it.
    s->seventeenth = ozr_async_call(scene_count, s);
    s->late_poster = std::thread([s] {
        for (int i = 0; i < 3; ++i)
            if (ozr_async_call(scene_count, s) == ERR_GENERIC) s->late_posts_refused++;
    });
    uint32_t id;
    ozr_start_timer(record_msg, -1, 10, 0, &s->timers, &id);
    ozr_start_timer(record_msg, 1, 5000, 0, &s->timers, &id);
    // Due at once, but the loop has already ended, so this one must not run either.
    ozr_start_timer(record_msg, 1, 0, 0, &s->timers, &id);
    MSG_INFO info{};
    info.flags = MSG_INFO_FLAGS;
    info.user_data = &s->timers;
    ozr_post_msg(&info, record_msg, 1, MSG_TIMEOUT_NONE, &id);
    // Gives the late poster time to start waiting and lets the 10 ms timer pass its due time
    // before the stop goes on.
    sleep_ms(20);
    return 0;
}

TEST_F(OzrThread, StopWithWorkStillQueuedEndsCleanly) {
    StopScene scene;
    // Set before the start and cleared at the very end, because scene_count and scene_sync_handler
    // reach their counters through it.
    g_scene = &scene;
    ASSERT_EQ(0, ozr_start_thread(init_note_thread, nullptr, scene_uninit, &scene));
    // Armed timers and a message without time-out are left behind as well.
    MsgLog armed;
    uint32_t id;
    ASSERT_EQ(0, ozr_start_timer(record_msg, 1, 60000, 0, &armed, &id));
    ASSERT_EQ(0, ozr_start_timer(record_msg, -1, 250000, 0, &armed, &id));
    EXPECT_EQ(0, ozr_stop_thread());
    EXPECT_EQ(OZR_THREAD_ENDED, ozr_test_thread_state());
    // Both threads were created inside the uninit callback. They must be joined before the results
    // are read and before scene is destroyed, since destroying a joinable std::thread terminates
    // the program.
    scene.sync_caller.join();
    scene.late_poster.join();
    EXPECT_EQ(OZR_ERR_INVALID_CALL, scene.sync_result.load());
    EXPECT_EQ(ERR_MSG_QUEUE_FULL, scene.seventeenth.load());
    EXPECT_EQ(3, scene.late_posts_refused.load());
    EXPECT_EQ(0, scene.ran.load());
    // Messages left behind by a stop are dropped without a call, not even one with the cancelled
    // code.
    EXPECT_EQ(0u, scene.timers.size());
    EXPECT_EQ(0u, armed.size());
    EXPECT_EQ(0, ozr_get_critical_error());
    // Posts after the stop are refused, and the thread starts again.
    EXPECT_EQ(ERR_GENERIC, ozr_async_call(scene_count, &scene));
    start();
    EXPECT_EQ(2, sync_mul(1, 2));
    g_scene = nullptr;
}

}  // namespace
