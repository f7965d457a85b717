// The run loop as a GLib source: work queued from another thread runs in the
// next pass, a delayed perform at its time, and an idle loop runs no pass.
#include "host/gtk/run_loop_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/gtk/display_test_util.h"
#include "platform/run_loop.h"

namespace {

class RunLoopSourceE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_.reset();
        loop_.useVirtualClock(false);
        loop_.setMainThread();
        source_ = std::make_unique<RunLoopSource>(loop_);
        // the first pass, asked for at attachment
        ASSERT_TRUE(hosttest::spin_until([&] { return source_->passes() >= 1; }, 2000));
    }
    void TearDown() override {
        source_.reset();
        loop_.reset();
    }

    RunLoop& loop_ = RunLoop::main();
    std::unique_ptr<RunLoopSource> source_;
};

TEST_F(RunLoopSourceE2E, WorkQueuedFromAnotherThreadRunsInTheNextPass) {
    std::atomic<bool> ran{false};
    const unsigned long before = source_->passes();
    std::thread([&] { loop_.performOnMain([&] { ran = true; }); }).join();
    // one iteration of the context, blocking: the wake-up makes it run the pass
    g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(before + 1, source_->passes());
}

TEST_F(RunLoopSourceE2E, ADelayedPerformFiresAtItsTime) {
    bool fired = false;
    const double start = loop_.now();
    double at = 0;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(0.2, false, [&](NSTimer&) {
        fired = true;
        at = loop_.now();
    });
    ASSERT_TRUE(hosttest::spin_until([&] { return fired; }, 3000));
    EXPECT_GE(at - start, 0.2);
    EXPECT_LT(at - start, 1.5);
}

TEST_F(RunLoopSourceE2E, AnIdleLoopRunsNoPass) {
    hosttest::spin_until([] { return false; }, 100);
    const unsigned long before = source_->passes();
    hosttest::spin_until([] { return false; }, 500);
    EXPECT_EQ(before, source_->passes());
}

}  // namespace
