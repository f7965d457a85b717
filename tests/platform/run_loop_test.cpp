// The main run loop: order of passes, timers and delayed performs under the
// virtual clock, cancel rules, and work handed over from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ns_object.h"
#include "platform/run_loop.h"

namespace {

// Records the selectors called on it, as "name(param)".
class Recorder : public NSObject {
  public:
    // The log is borrowed and has to outlive the recorder. The tag goes in front of its entries,
    // so two recorders can share one log.
    explicit Recorder(std::vector<std::string>* log, std::string tag = "") : log_(log), tag_(std::move(tag)) {}
    const SelectorTable& selectorTable() const override {
        // Built once for all recorders. The qualified call to the base avoids virtual dispatch,
        // which would lead back into this function.
        static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                               .method("ping:", &Recorder::ping)
                                               .method("pong:", &Recorder::pong)
                                               .method("tick:", &Recorder::tick);
        return table;
    }
    void ping(const Value& v) { log_->push_back(tag_ + "ping(" + v.stringValue() + ")"); }
    void pong(const Value& v) { log_->push_back(tag_ + "pong(" + v.stringValue() + ")"); }
    void tick(const Value& v) {
        // A timer with a target passes itself as the argument, and its user info is read from
        // there. A "?" in the log means that the argument was no timer.
        auto timer = v.objectAs<NSTimer>();
        log_->push_back(tag_ + "tick(" + (timer ? timer->userInfo().stringValue() : "?") + ")");
    }

  private:
    std::vector<std::string>* log_;
    std::string tag_;
};

class RunLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The main loop is one process-wide object, so leftovers of an earlier test go first.
        // After that this thread counts as the main one, and time moves when a test calls
        // advance().
        loop().reset();
        loop().setMainThread();
        loop().useVirtualClock(true);
    }
    void TearDown() override {
        // Drops pending work while log_, which the callbacks write to, still exists.
        loop().reset();
        loop().useVirtualClock(false);
    }
    static RunLoop& loop() { return RunLoop::main(); }
    std::vector<std::string> log_;
};

TEST_F(RunLoopTest, PerformsRunInALaterPassFirstInFirstOut) {
    loop().performOnMain([&] {
        log_.push_back("A");
        // Queued while a pass is running, so it waits for the next pass and comes after C, which
        // was already in line.
        loop().performOnMain([&] { log_.push_back("B (queued by A)"); });
    });
    loop().performOnMain([&] { log_.push_back("C"); });
    EXPECT_TRUE(log_.empty()) << "never run at once";
    EXPECT_EQ(loop().runUntilIdle(), 3u);
    EXPECT_EQ(log_, (std::vector<std::string>{"A", "C", "B (queued by A)"}));
    EXPECT_EQ(loop().pendingCount(), 0u);
}

TEST_F(RunLoopTest, DelayedPerformsFireInTimeThenSchedulingOrder) {
    auto r = std::make_shared<Recorder>(&log_);
    // Scheduled out of time order on purpose. The two with a delay of 1.0 run in the order they
    // were scheduled.
    ASSERT_TRUE(r->performSelector("ping:", Value(3), 3.0));
    ASSERT_TRUE(r->performSelector("ping:", Value(1), 1.0));
    ASSERT_TRUE(r->performSelector("pong:", Value(1), 1.0));
    ASSERT_TRUE(r->performSelector("ping:", Value(2), 2.0));
    loop().runUntilIdle();
    EXPECT_TRUE(log_.empty());
    loop().advance(0.999);
    EXPECT_TRUE(log_.empty()) << "nothing before its time";
    loop().advance(0.001);
    EXPECT_EQ(log_, (std::vector<std::string>{"ping(1)", "pong(1)"}));
    loop().advance(5);
    EXPECT_EQ(log_, (std::vector<std::string>{"ping(1)", "pong(1)", "ping(2)", "ping(3)"}));
    // 0.999, 0.001 and 5 add up to 6.0: the clock goes to the end of the span and does not stop at
    // the last fire time, 3.0.
    EXPECT_DOUBLE_EQ(loop().now(), 6.0);
}

TEST_F(RunLoopTest, ZeroDelayRunsInALaterPassAfterThatPasssPerforms) {
    auto r = std::make_shared<Recorder>(&log_);
    loop().performOnMain([&] {
        // Scheduled before "queued" but run after it, because a pass handles queued work before
        // the delayed performs that are due.
        r->performSelector("ping:", Value("delayed"), 0.0);
        loop().performOnMain([&] { log_.push_back("queued"); });
        log_.push_back("first");
    });
    loop().runUntilIdle();
    EXPECT_EQ(log_, (std::vector<std::string>{"first", "queued", "ping(delayed)"}));
}

TEST_F(RunLoopTest, CancelRulesByTargetSelectorAndParameter) {
    auto a = std::make_shared<Recorder>(&log_, "a.");
    auto b = std::make_shared<Recorder>(&log_, "b.");
    struct Case {
        const char* what;
        std::function<void()> cancel;
        std::vector<std::string> expected;
    };
    // A row's cancel runs against the four performs scheduled below, and expected lists what is
    // left. Given a target alone, all its performs go; otherwise the selector and the parameter
    // both have to match.
    const Case cases[] = {
        {"nothing cancelled", [] {}, {"a.ping(1)", "a.ping(2)", "a.pong(1)", "b.ping(1)"}},
        {"every perform of a", [&] { NSObject::cancelPreviousPerformRequestsWithTarget(a.get()); }, {"b.ping(1)"}},
        {"a's ping with 1",
         [&] { NSObject::cancelPreviousPerformRequestsWithTarget(a.get(), "ping:", Value(1)); },
         {"a.ping(2)", "a.pong(1)", "b.ping(1)"}},
        {"a's ping with 1.0 (equal number)",
         [&] { NSObject::cancelPreviousPerformRequestsWithTarget(a.get(), "ping:", Value(1.0)); },
         {"a.ping(2)", "a.pong(1)", "b.ping(1)"}},
        {"a's ping with \"1\" (a text is not the number)",
         [&] { NSObject::cancelPreviousPerformRequestsWithTarget(a.get(), "ping:", Value("1")); },
         {"a.ping(1)", "a.ping(2)", "a.pong(1)", "b.ping(1)"}},
        {"a selector a never scheduled",
         [&] { NSObject::cancelPreviousPerformRequestsWithTarget(a.get(), "tick:", Value(1)); },
         {"a.ping(1)", "a.ping(2)", "a.pong(1)", "b.ping(1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        a->performSelector("ping:", Value(1), 1.0);
        a->performSelector("ping:", Value(2), 1.0);
        a->performSelector("pong:", Value(1), 1.0);
        b->performSelector("ping:", Value(1), 1.0);
        c.cancel();
        loop().advance(1.0);
        EXPECT_EQ(log_, c.expected);
        EXPECT_EQ(loop().pendingCount(), 0u);
    }
}

TEST_F(RunLoopTest, CancelLetsGoOfTheTargetAndWorksFromAnEarlierCallbackOfThePass) {
    auto victim = std::make_shared<Recorder>(&log_, "victim.");
    std::weak_ptr<Recorder> watch = victim;
    // A plain pointer, because a shared one held by the timer's block would itself keep the target
    // alive and spoil the last check.
    NSObject* raw = victim.get();
    // Scheduled first for the same time: runs first in that pass.
    NSTimer::scheduledTimerWithTimeInterval(
        1.0, false, [raw](NSTimer&) { NSObject::cancelPreviousPerformRequestsWithTarget(raw); });
    victim->performSelector("ping:", Value(), 1.0);
    victim.reset();
    EXPECT_FALSE(watch.expired()) << "a delayed perform keeps its target";
    // Timer and perform are both due at 1.0. The timer runs first, and its cancel still stops the
    // perform that is due in the same pass.
    loop().advance(2.0);
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(watch.expired()) << "cancelling lets go of the target";
}

TEST_F(RunLoopTest, RepeatingTimerFiresOncePerIntervalUntilInvalidated) {
    int fired = 0;
    bool valid_inside = false;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(0.1, true, [&](NSTimer& t) {
        ++fired;
        valid_inside = t.isValid();
    });
    EXPECT_DOUBLE_EQ(timer->timeInterval(), 0.1);
    // The clock steps from one fire time to the next, at 0.1, 0.2 and so on up to 1.0, which makes
    // ten. The date after that is compared with a tolerance, since repeated sums of 0.1 are not
    // exact.
    loop().advance(1.0);
    EXPECT_EQ(fired, 10) << "virtual steps hit every fire time exactly";
    EXPECT_TRUE(valid_inside);
    EXPECT_NEAR(timer->fireDate(), 1.1, 1e-9);
    timer->invalidate();
    loop().advance(1.0);
    EXPECT_EQ(fired, 10);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(RunLoopTest, SetFireDateHoldsMovesAndFiresAtOnce) {
    int fires = 0;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(1.0, true, [&](NSTimer&) { ++fires; });
    timer->setFireDate(NSTimer::kDistantFuture);  // held
    loop().advance(100.0);
    EXPECT_EQ(fires, 0);
    // The clock stands at 100, so the next fire times are 101 and 102. The timer was held, not
    // ended, and a nearer date sets it going again.
    timer->setFireDate(loop().now() + 1.0);  // re-armed one interval from now
    loop().advance(0.9);
    EXPECT_EQ(fires, 0);
    loop().advance(0.1);
    EXPECT_EQ(fires, 1);
    loop().advance(1.0);
    EXPECT_EQ(fires, 2) << "repeats every interval from the new date";
    // The clock stands at 102 and the date becomes 97. The timer fires once without the clock
    // moving, and the intervals in between are not made up.
    timer->setFireDate(loop().now() - 5.0);  // in the past: the next pass
    loop().runUntilIdle();
    EXPECT_EQ(fires, 3);
    EXPECT_EQ(loop().pendingCount(), 1u) << "one entry for the timer";
    timer->invalidate();
    timer->setFireDate(loop().now());  // an invalid timer stays unscheduled
    loop().advance(5.0);
    EXPECT_EQ(fires, 3);
    EXPECT_EQ(loop().pendingCount(), 0u);
}

TEST_F(RunLoopTest, TimerInvalidatedInsideItsOwnBlockStopsAtOnce) {
    int fired = 0;
    NSTimer::scheduledTimerWithTimeInterval(1.0, true, [&](NSTimer& t) {
        // The third call comes at 3.0 of the 10 seconds, so the fire times after it must not
        // happen.
        if (++fired == 3) t.invalidate();
    });
    loop().advance(10);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(loop().pendingCount(), 0u);
}

TEST_F(RunLoopTest, OneShotTimerWithTargetFiresOnceAndLetsGo) {
    auto r = std::make_shared<Recorder>(&log_);
    std::weak_ptr<Recorder> watch = r;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(0.5, r, "tick:", Value("info"), false);
    // From here on the timer alone keeps the recorder alive until the tick.
    r.reset();
    // The 0.5 is the delay to the single firing. A timer that does not repeat reports an interval
    // of 0.
    EXPECT_EQ(timer->timeInterval(), 0.0);
    loop().advance(0.4);
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(timer->isValid());
    loop().advance(5);
    EXPECT_EQ(log_, (std::vector<std::string>{"tick(info)"}));
    EXPECT_FALSE(timer->isValid());
    // The test still holds the timer here, so the timer must have let go of its target after
    // firing.
    EXPECT_TRUE(watch.expired());
}

TEST_F(RunLoopTest, TimersAndDelayedPerformsInterleaveByFireTime) {
    auto r = std::make_shared<Recorder>(&log_);
    NSTimer::scheduledTimerWithTimeInterval(1.0, true, [&](NSTimer&) { log_.push_back("t"); });
    r->performSelector("ping:", Value("1.5"), 1.5);
    r->performSelector("ping:", Value("2"), 2.0);
    loop().advance(3.0);
    // At 2.0 the perform was scheduled (at 0) before the timer's next fire (at 1).
    EXPECT_EQ(log_, (std::vector<std::string>{"t", "ping(1.5)", "ping(2)", "t", "t"}));
}

TEST_F(RunLoopTest, ResetInvalidatesTimersAndDropsWork) {
    auto timer = NSTimer::scheduledTimerWithTimeInterval(1.0, true, [&](NSTimer&) { log_.push_back("t"); });
    loop().performOnMain([&] { log_.push_back("p"); });
    // No pass has run yet, so the queued work is still waiting and is dropped together with the
    // timer.
    loop().reset();
    EXPECT_FALSE(timer->isValid());
    loop().advance(5);
    EXPECT_TRUE(log_.empty());
}

TEST_F(RunLoopTest, WorkThatKeepsQueueingItselfDoesNotHangRunUntilIdle) {
    std::function<void()> again;
    size_t runs = 0;
    again = [&] {
        ++runs;
        loop().performOnMain(again);
    };
    loop().performOnMain(again);
    // The queue never empties here, so runUntilIdle() has to stop at its own limit, which the next
    // check puts at 100000 runs.
    loop().runUntilIdle();
    EXPECT_EQ(runs, 100000u);
    // One callback is still queued and refers to the locals again and runs, so it has to be
    // dropped before they are destroyed.
    loop().reset();
}

TEST_F(RunLoopTest, AdvanceNeedsTheVirtualClock) {
    loop().useVirtualClock(false);
    EXPECT_FALSE(loop().advance(1.0));
}

TEST_F(RunLoopTest, HostHooksWakeOnQueuedWorkAndTellTheNextFireTime) {
    std::atomic<int> wakes{0};
    loop().setWakeHandler([&] { wakes.fetch_add(1); });
    EXPECT_FALSE(loop().nextFireTime().has_value());
    NSTimer::scheduledTimerWithTimeInterval(2.5, false, [&](NSTimer&) { log_.push_back("t"); });
    // A new timer wakes the host too, since the host may have to come back earlier than it
    // planned.
    EXPECT_EQ(wakes.load(), 1);
    ASSERT_TRUE(loop().nextFireTime().has_value());
    EXPECT_DOUBLE_EQ(*loop().nextFireTime(), 2.5);
    // The block is queued from the other thread but runs in runPass() on this one, so log_ needs
    // no lock.
    std::thread other([&] { loop().performOnMain([&] { log_.push_back("p"); }); });
    other.join();
    EXPECT_EQ(wakes.load(), 2) << "woken from the queueing thread";
    EXPECT_DOUBLE_EQ(*loop().nextFireTime(), 0.0) << "queued work is due now";
    EXPECT_EQ(loop().runPass(), 1u);
    EXPECT_EQ(log_, (std::vector<std::string>{"p"}));
    EXPECT_DOUBLE_EQ(*loop().nextFireTime(), 2.5);
    // The handler refers to the local wakes and has to be taken out before the test ends. Queueing
    // after that leaves the count at 2.
    loop().setWakeHandler(nullptr);
    loop().performOnMain([] {});
    EXPECT_EQ(wakes.load(), 2);
}

TEST_F(RunLoopTest, PassObserversRunAfterEachPassAndAskedPassesKeepRunUntilIdleGoing) {
    int layouts_wanted = 0;
    const uint64_t id = loop().addPassObserver([&] {
        log_.push_back("observer");
        // The counter limits how many further passes the observer asks for, which lets
        // runUntilIdle() come to an end.
        if (layouts_wanted > 0) {
            --layouts_wanted;
            loop().setNeedsPass();
        }
    });
    loop().performOnMain([&] { log_.push_back("work"); });
    loop().runUntilIdle();
    EXPECT_EQ(log_, (std::vector<std::string>{"work", "observer"}));
    log_.clear();
    layouts_wanted = 2;
    // A pass can be asked for with no work queued. It then counts as pending, so there is a next
    // fire time.
    loop().setNeedsPass();
    EXPECT_TRUE(loop().nextFireTime().has_value());
    loop().runUntilIdle();
    // Starting from 2, the first and second pass each ask for another and the third asks for none.
    EXPECT_EQ(log_.size(), 3u) << "the asked pass, then one per request made by the observer";
    loop().reset();
    log_.clear();
    loop().runPass();
    EXPECT_EQ(log_, (std::vector<std::string>{"observer"})) << "observers stay across reset";
    // The observer refers to locals of this test and survives reset(), so it has to be removed by
    // its id.
    loop().removePassObserver(id);
    log_.clear();
    loop().runPass();
    EXPECT_TRUE(log_.empty());
}

TEST_F(RunLoopTest, TrackingModePausesDefaultModeTimersAndDelayedPerformsButNotCommonOnes) {
    auto recorder = std::make_shared<Recorder>(&log_);
    NSTimer::scheduledTimerWithTimeInterval(1.0, true, [&](NSTimer&) { log_.push_back("default"); });
    // Made without being scheduled, so that addTimer() can place it in the common mode.
    auto common = NSTimer::timerWithTimeInterval(1.0, true, [&](NSTimer&) { log_.push_back("common"); });
    loop().addTimer(common, RunLoopMode::Common);
    recorder->performSelector("ping:", Value("x"), 0.5);
    loop().performOnMain([&] { log_.push_back("perform"); });
    // From here the default timer and the delayed perform are held back, while work from
    // performOnMain() still runs.
    loop().setMode(RunLoopMode::Tracking);
    loop().advance(2.0);
    EXPECT_EQ(log_, (std::vector<std::string>{"perform", "common", "common"}));
    EXPECT_DOUBLE_EQ(*loop().nextFireTime(), 3.0) << "only the common timer counts while tracking";
    log_.clear();
    loop().setMode(RunLoopMode::Default);
    loop().runUntilIdle();
    // At 2.0 the perform has been due since 0.5 and the timer since 1.0, so they run in that
    // order. The timer missed both 1.0 and 2.0, yet it fires once.
    EXPECT_EQ(log_, (std::vector<std::string>{"ping(x)", "default"})) << "what waited runs once tracking ends";
    loop().reset();
}

TEST(RunLoopRealClockTest, EightThreadsArriveWholeAndInEachSendersOrder) {
    RunLoop& loop = RunLoop::main();
    loop.reset();
    loop.useVirtualClock(false);
    loop.setMainThread();
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::vector<int>> received(kThreads);
    // ready and go form a starting gate: the senders wait until all eight are running, so that
    // their queueing overlaps.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    int total = 0;
    bool all_on_main = true;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            ready.fetch_add(1, std::memory_order_acq_rel);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                // The callbacks run on the main thread, so received, total and all_on_main need no
                // lock. t and i are captured by value because the loop variables move on.
                loop.performOnMain([&, t, i] {
                    all_on_main = all_on_main && loop.isMainThread();
                    received[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    while (ready.load(std::memory_order_acquire) < kThreads) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    // Waits for 8 times 5000, or 40000, callbacks. The time limit turns a lost one into a failure
    // instead of a hang.
    EXPECT_TRUE(loop.runUntil([&] { return total == kThreads * kEach; }, 60.0));
    for (auto& s : senders) s.join();
    loop.runUntilIdle();
    EXPECT_TRUE(all_on_main);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(received[t].size(), static_cast<size_t>(kEach)) << "sender " << t;
        // The order is checked within one sender. How the senders mix is left open.
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(received[t][i], i) << "sender " << t;
    }
    loop.reset();
}

TEST(RunLoopRealClockTest, AFastRepeatingTimerDoesNotKeepRunUntilIdleGoing) {
    RunLoop& loop = RunLoop::main();
    loop.reset();
    loop.useVirtualClock(false);
    int fired = 0;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(0.0001, true, [&](NSTimer&) { ++fired; });
    // At an interval of 0.1 ms, about 50 fire times pass before the loop first runs, yet at most 3
    // calls are accepted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    loop.runUntilIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_GE(fired, 1);
    EXPECT_LE(fired, 3) << "missed fire times are skipped, and later ones wait for the next call";
    timer->invalidate();
    loop.reset();
}

TEST(RunLoopRealClockTest, RunUntilWakesForATimerAndStopEndsRun) {
    RunLoop& loop = RunLoop::main();
    loop.reset();
    loop.useVirtualClock(false);
    loop.setMainThread();
    bool fired = false;
    NSTimer::scheduledTimerWithTimeInterval(0.02, false, [&](NSTimer&) { fired = true; });
    // Nothing else is queued, so the loop has to wake by itself for the timer, well before the
    // limit of 10 seconds.
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, 10.0));

    // Posted as work and not called directly from the thread, so stop() takes effect inside run()
    // even when the thread gets there first.
    std::thread stopper([&] { loop.performOnMain([&] { loop.stop(); }); });
    loop.run();  // returns once the posted stop has run
    stopper.join();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 0.01)) << "a time-out answers whether done() held";
    loop.reset();
}

}  // namespace
