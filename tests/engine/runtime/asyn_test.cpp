/*
 * Posts timers, messages and functions to the engine thread and checks which callbacks arrive and
 * with what values. Each callback is logged in a Recorder, and the test thread waits for the
 * expected number of calls, then often sleeps a little longer so that a surplus call would show.
 * The Asyn tests find an engine already running. The AsynLifecycle tests bring it up themselves,
 * in the order pw_init, asyn_start_thread, asyn_stop_thread, pw_uninit.
 */
#include "engine/runtime/asyn.h"
#include "engine/runtime/asyn_test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/runtime/critical_error.h"
#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/errcode.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

class Asyn : public EngineTest {};

TEST_F(Asyn, TimerRunsRepeatTimesWithIntervalAsElapsed) {
    Recorder rec;
    const uint32_t id = post(info_for(&rec), 3, 20);
    ASSERT_TRUE(rec.wait_for(3));
    // 80 ms covers four more intervals of 20 ms, enough for an unwanted fourth call to turn up.
    std::this_thread::sleep_for(80ms);
    auto calls = rec.calls();
    ASSERT_EQ(3u, calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(-1, calls[i].code);
        // repeat_left counts the calls still to come, so three repeats report 2, 1 and 0.
        EXPECT_EQ(static_cast<int32_t>(2 - i), calls[i].repeat_left);
        // The handler is given the interval that was asked for, not a measured time, which is why
        // an exact comparison holds.
        EXPECT_EQ(20, calls[i].elapsed_ms);
        EXPECT_EQ(id, calls[i].msg_id);
    }
}

// A zero timeout overrides the repeat count: 5 is asked for, yet one call comes and it already
// reports 0 left.
TEST_F(Asyn, ZeroTimeoutRunsOnceEvenWithRepeat) {
    Recorder rec;
    post(info_for(&rec), 5, 0);
    ASSERT_TRUE(rec.wait_for(1));
    std::this_thread::sleep_for(60ms);
    auto calls = rec.calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(-1, calls[0].code);
    EXPECT_EQ(0, calls[0].elapsed_ms);
    EXPECT_EQ(0, calls[0].repeat_left);
}

TEST_F(Asyn, RepeatZeroOrBelowMinusOneNeverRuns) {
    Recorder rec;
    // Of the negative counts only -1 means repeat without end. The others are tried with a zero
    // and a non-zero timeout, since the two behave differently for valid counts.
    for (int16_t repeat : {int16_t{0}, int16_t{-2}, int16_t{-100}}) {
        post(info_for(&rec), repeat, 0);
        post(info_for(&rec), repeat, 10);
    }
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(rec.calls().empty());
}

TEST_F(Asyn, CancelFromOwnHandlerGivesOneMoreCallWithMinusTwo) {
    Recorder rec;
    rec.hook = [](const MSG_INFO*, const Call& call) {
        // The hook also sees the final -2 call, and without this test it would cancel the same id
        // again from there.
        if (call.code == -1) {
            EXPECT_EQ(0, asyn_cancel_timer(call.msg_id));
        }
    };
    uint32_t id = 0;
    int32_t ret = -100;
    on_engine([&] { ret = asyn_start_timer(Recorder::handler, -1, 10, 77, &rec, &id); });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(rec.wait_for(2));
    std::this_thread::sleep_for(80ms);
    auto calls = rec.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(-1, calls[0].code);
    EXPECT_EQ(-2, calls[1].code);
    // The closing call still carries the device value given at the start and the timer's id, so a
    // handler can tell what was cancelled.
    EXPECT_EQ(77u, calls[1].device);
    EXPECT_EQ(id, calls[1].msg_id);
}

TEST_F(Asyn, CancelledLongTimerRunsOnceWithMinusTwo) {
    Recorder rec;
    const uint32_t id = post(info_for(&rec), -1, 60000);
    on_engine([&] { EXPECT_EQ(0, asyn_cancel_msg(id)); });
    // The timer is a minute away, so a call arriving here comes from the cancellation and not from
    // the timeout.
    ASSERT_TRUE(rec.wait_for(1));
    std::this_thread::sleep_for(40ms);
    auto calls = rec.calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(-2, calls[0].code);
    // An endless timer reports 0 once cancelled, because no further call will follow.
    EXPECT_EQ(0, calls[0].repeat_left);
}

TEST_F(Asyn, CancelOfAnotherDueTimerFromHandler) {
    // Two timers due in the same pass: the first cancels the second, which
    // then runs once with -2 instead of -1.
    Recorder first, second;
    uint32_t second_id = 0;
    // second_id is read when the hook runs, not when it is set up. Both posts happen inside one
    // engine callback, so the id is filled in before the loop can dispatch the first timer.
    first.hook = [&](const MSG_INFO*, const Call&) { asyn_cancel_msg(second_id); };
    on_engine([&] {
        MSG_INFO a = info_for(&first), b = info_for(&second);
        ASSERT_EQ(0, asyn_post_msg(&a, Recorder::handler, 1, 30, nullptr));
        ASSERT_EQ(0, asyn_post_msg(&b, Recorder::handler, -1, 30, &second_id));
    });
    ASSERT_TRUE(second.wait_for(1));
    std::this_thread::sleep_for(60ms);
    auto calls = second.calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(-2, calls[0].code);
    EXPECT_EQ(0, calls[0].repeat_left);
    EXPECT_EQ(1u, first.calls().size());
}

TEST_F(Asyn, CancelOfUnknownIdStaysPending) {
    // Cancelling returns 0 even when no message has that id, so the result does not tell a caller
    // whether anything was there to cancel.
    on_engine([] { EXPECT_EQ(0, asyn_cancel_msg(123456)); });
    int32_t has = -1;
    on_engine([&] { has = asyn_test_cancel_pending_has(123456); });
    EXPECT_EQ(1, has);
    // An id that was never cancelled serves as the control: the look-up must tell the two apart.
    on_engine([&] { has = asyn_test_cancel_pending_has(654321); });
    EXPECT_EQ(0, has);
}

TEST_F(Asyn, RepeatingTimerDoesNotCatchUpAfterABusyLoop) {
    Recorder rec;
    post(info_for(&rec), -1, 20);
    ASSERT_TRUE(rec.wait_for(1));
    on_engine([] { pw_sleep_ms(200); });  // the loop is busy for ten intervals
    // Counted after the busy spell, so the three further calls are ones made once the loop was
    // free again.
    const size_t before = rec.calls().size();
    ASSERT_TRUE(rec.wait_for(before + 3));
    auto calls = rec.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(20, calls[i].elapsed_ms);
        EXPECT_EQ(-1, calls[i].code);
        // Re-armed from the time it ran: never two calls in one pass.
        if (i > 0) {
            // The bound is well under the 20 ms interval to allow for scheduling jitter, while
            // calls made to catch up would sit almost on top of each other.
            EXPECT_GE(calls[i].at - calls[i - 1].at, 9ms);
        }
    }
}

TEST_F(Asyn, MessageIdsWrapToOne) {
    Recorder rec;
    uint32_t a = 0, b = 0, c = 0;
    on_engine([&] {
        MSG_INFO info = info_for(&rec);
        // The counter holds the last id given out: from 0xFFFFFFFE the next ids are 0xFFFFFFFF,
        // then 1, then 2. Zero is skipped.
        asyn_test_set_msg_id_counter(0xFFFFFFFEu);
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, MSG_TIMEOUT_NONE, &a));
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, MSG_TIMEOUT_NONE, &b));
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, MSG_TIMEOUT_NONE, &c));
        // These messages have no timeout, so cancelling them is what produces the three calls.
        // Waiting for those calls also ensures that no message still points at rec when it goes
        // out of scope.
        asyn_cancel_msg(a);
        asyn_cancel_msg(b);
        asyn_cancel_msg(c);
    });
    EXPECT_EQ(0xFFFFFFFFu, a);
    EXPECT_EQ(1u, b);
    EXPECT_EQ(2u, c);
    ASSERT_TRUE(rec.wait_for(3));
}

TEST_F(Asyn, StartWhileRunningIsRefused) {
    EXPECT_EQ(1, asyn_is_running());
    // Null callbacks are accepted by a normal start, so the refusal here is due to the running
    // engine alone.
    EXPECT_EQ(ERR_ALREADY_STARTED, asyn_start_thread(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Asyn, PostErrors) {
    Recorder rec;
    on_engine([&] {
        MSG_INFO info = info_for(&rec);
        EXPECT_EQ(ERR_ASYN_NULL_HANDLER, asyn_post_msg(&info, nullptr, 1, 0, nullptr));
        // The record is rebuilt for each case so that it has just the one fault being tested.
        info = info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_RECV, 3);
        EXPECT_EQ(ERR_ASYN_BAD_OPERATION, asyn_post_msg(&info, Recorder::handler, 1, 0, nullptr));
        info = info_for(&rec, DEVICE_TYPE_TCP, 1024 + 12, 3);
        EXPECT_EQ(ERR_ASYN_BAD_OPERATION, asyn_post_msg(&info, Recorder::handler, 1, 0, nullptr));
        info = info_for(&rec, DEVICE_TYPE_NONE, DEVICE_OP_DNS, 0, nullptr);  // a look-up needs its record
        EXPECT_EQ(ERR_INVALID_ARGUMENT, asyn_post_msg(&info, Recorder::handler, 1, 0, nullptr));
        EXPECT_EQ(ERR_NOT_SUPPORTED, asyn_cancel_device_msgs(3, DEVICE_TYPE_FILE));
        // Starting from 9 shows that the successful call writes the count, and that the value is
        // not merely left over.
        uint32_t count = 9;
        EXPECT_EQ(ERR_NOT_SUPPORTED, asyn_pending_device_ops(3, DEVICE_TYPE_FILE, &count));
        EXPECT_EQ(0, asyn_pending_device_ops(3, DEVICE_TYPE_TCP, &count));
        EXPECT_EQ(0u, count);
    });
    EXPECT_EQ(ERR_ASYN_NULL_HANDLER, asyn_post_function(nullptr, nullptr));
    // A refused post must leave nothing behind, so the handler gets neither a normal nor a
    // cancelled call.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(rec.calls().empty());
}

TEST_F(Asyn, PostFunctionFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kPosts = 200;
    struct Shared {
        std::atomic<int> runs{0};
        std::atomic<int> off_engine{0};
        pthread_t engine;
    } shared;
    shared.engine = engine_thread_;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                // The lambda captures nothing, so that it converts to a plain function pointer,
                // and its state travels through the argument instead.
                ASSERT_EQ(0, asyn_post_function(
                                 [](void* arg) {
                                     auto* s = static_cast<Shared*>(arg);
                                     // off_engine is raised before runs, so once runs reaches the
                                     // total every off-engine call has been counted too.
                                     if (!pthread_equal(pthread_self(), s->engine)) s->off_engine++;
                                     s->runs++;
                                 },
                                 &shared));
            }
        });
    }
    for (auto& t : threads) t.join();
    // Joining the threads only shows that the posts were made. The functions run later, so this
    // allows them up to about 5 seconds (500 waits of 10 ms).
    for (int i = 0; i < 500 && shared.runs.load() < kThreads * kPosts; ++i) pw_sleep_ms(10);
    EXPECT_EQ(kThreads * kPosts, shared.runs.load());
    EXPECT_EQ(0, shared.off_engine.load());
}

TEST(AsynLifecycle, InitFailureIsTheStartResultAndEngineCanStartAgain) {
    pwtest::TempDir dir;
    ASSERT_EQ(0, pw_init(dir.file("log.cfg").c_str()));
    struct Seen {
        int init = 0, uninit = 0;
    } seen;
    auto init_fail = [](void* arg) -> int32_t {
        static_cast<Seen*>(arg)->init++;
        return 4242;
    };
    auto init_ok = [](void* arg) -> int32_t {
        static_cast<Seen*>(arg)->init++;
        return 0;
    };
    auto uninit = [](void* arg) -> int32_t {
        static_cast<Seen*>(arg)->uninit++;
        return 0;
    };
    // The init callback's own value comes back unchanged as the start result, and it is also left
    // behind as the critical error.
    EXPECT_EQ(4242, asyn_start_thread(init_fail, &seen, uninit, &seen));
    EXPECT_EQ(4242, oz_get_critical_error());
    // Cleared by hand so that the first failure does not carry over into the second start or into
    // later tests.
    oz_set_critical_error(0);
    EXPECT_EQ(0, asyn_is_running());
    // Stopping when nothing runs succeeds and does not call uninit, because the init it would pair
    // with failed.
    EXPECT_EQ(0, asyn_stop_thread());
    EXPECT_EQ(0, seen.uninit);
    EXPECT_EQ(0, asyn_start_thread(init_ok, &seen, uninit, &seen));
    EXPECT_EQ(1, asyn_is_running());
    EXPECT_EQ(0, asyn_stop_thread());
    EXPECT_EQ(0, asyn_is_running());
    EXPECT_EQ(2, seen.init);
    // Two inits but one uninit: only the start that succeeded is undone.
    EXPECT_EQ(1, seen.uninit);
    pw_uninit();
}

TEST(AsynLifecycle, StopFreesMessagesStillArmed) {
    // Leak detection checks that armed messages and their records are freed.
    pwtest::TempDir dir;
    ASSERT_EQ(0, pw_init(dir.file("log.cfg").c_str()));
    ASSERT_EQ(0, asyn_start_thread(nullptr, nullptr, nullptr, nullptr));
    Recorder rec;
    on_engine([&] {
        MSG_INFO info{};
        info.flags = MSG_INFO_FLAGS;
        info.user_data = &rec;
        // The three posts cover a timer far from due, a message with no timeout and one ready to
        // run.
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, -1, 100000, nullptr));
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, -1, MSG_TIMEOUT_NONE, nullptr));
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, 0, nullptr));  // not yet dispatched
    });
    EXPECT_EQ(0, asyn_stop_thread());
    EXPECT_NE(0, asyn_post_function([](void*) {}, nullptr));  // no engine thread
    pw_uninit();
}

// What a module cancels in its stop still reaches its handler when the stop
// drains the loop; timers it left armed do not fire, and the drain is only
// for the thread's own stop.
TEST(AsynLifecycle, StopDrainAnswersTheCancellationsOfTheUninit) {
    pwtest::TempDir dir;
    ASSERT_EQ(0, pw_init(dir.file("log.cfg").c_str()));
    struct Stop {
        // One recorder takes the messages that uninit cancels and the other the timer it leaves
        // armed, so the two outcomes can be counted apart.
        Recorder cancelled;
        Recorder left;
        uint32_t ids[2] = {0, 0};
        int32_t drain = -100;
        size_t answered_in_uninit = 0;
        size_t left_before = 0;
        size_t left_after = 0;
    } stop;
    auto uninit = [](void* arg) -> int32_t {
        auto* s = static_cast<Stop*>(arg);
        s->left_before = s->left.calls().size();
        // Cancelling only marks the messages. Their handlers are called when the drain below runs
        // the loop.
        for (uint32_t id : s->ids) asyn_cancel_msg(id);
        s->drain = asyn_drain(1000);
        // Counted inside uninit, right after the drain, so answers delivered later in the stop
        // would not be included.
        s->answered_in_uninit = s->cancelled.calls().size();
        s->left_after = s->left.calls().size();
        return 0;
    };
    ASSERT_EQ(0, asyn_start_thread(nullptr, nullptr, uninit, &stop));
    EXPECT_EQ(ERR_GENERIC, asyn_drain(10));  // not the thread's stop
    on_engine([&] {
        MSG_INFO info{};
        info.flags = MSG_INFO_FLAGS;
        info.user_data = &stop.cancelled;
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, -1, 100000, &stop.ids[0]));
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, MSG_TIMEOUT_NONE, &stop.ids[1]));
        info.user_data = &stop.left;
        ASSERT_EQ(0, asyn_start_timer(Recorder::handler, -1, 1, 0, &stop.left, nullptr));
    });
    // One call before the stop proves that the timer works, so its silence during the drain means
    // something.
    ASSERT_TRUE(stop.left.wait_for(1));
    std::this_thread::sleep_for(20ms);  // the 1 ms timer is due during the drain
    EXPECT_EQ(0, asyn_stop_thread());
    // drain starts at -100, so 0 shows both that uninit ran and that the drain succeeded.
    EXPECT_EQ(0, stop.drain);
    EXPECT_EQ(2u, stop.answered_in_uninit);
    for (const Call& c : stop.cancelled.calls()) EXPECT_EQ(MSG_CODE_CANCELLED, c.code);
    // The 1 ms timer was due while the loop drained, yet its count must not move.
    EXPECT_EQ(stop.left_before, stop.left_after);
    pw_uninit();
}

}  // namespace
