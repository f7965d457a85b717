// The timer service: repeating and one-shot timers on the virtual clock,
// replacing and killing by id, a one-shot function that sets its id again,
// and the kit's calls while the service is off.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/QECTimer.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"

namespace {

// Passed to the timers as a raw user pointer, so an instance must live at least as long as the
// timers that use it.
struct Calls {
    std::vector<std::pair<uint64_t, double>> fired;  // id, clock
    int rearmsLeft = 0;
    bool killSelf = false;
};

// Stores the virtual clock's time, which lets the tests compare firing times with exact values.
void record(uint64_t id, void* user) {
    auto* calls = static_cast<Calls*>(user);
    calls->fired.emplace_back(id, RunLoop::main().now());
}

// Sets the same id again from inside its own call. Starting from rearmsLeft = 2 it fires at 1, 2
// and 3 s; the third call finds 0 and sets nothing.
void recordAndRearm(uint64_t id, void* user) {
    auto* calls = static_cast<Calls*>(user);
    record(id, user);
    if (calls->rearmsLeft-- > 0) QECommonKits::setTimer(id, 1.0, false, &recordAndRearm, user);
}

// The size is read after recording, so the kill happens within the second call.
void recordAndKill(uint64_t id, void* user) {
    record(id, user);
    if (static_cast<Calls*>(user)->fired.size() == 2) QECommonKits::killTimer(id);
}

// The user pointer must be the start of an array of at least two elements; the entry goes into the
// second one.
void recordOther(uint64_t id, void* user) {
    static_cast<Calls*>(user)[1].fired.emplace_back(id, RunLoop::main().now());
}

// Type 4 switches on the timer service. The environment is a member, so it is in place before
// SetUp asks for the framework object.
class CTimerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(QEFramework::getObj()->initPropertyOfType(4)); }
    std::shared_ptr<QECTimer> timers() { return QEFramework::getObj()->cTimer(); }
    AppEnvironment env_;
};

TEST_F(CTimerTest, RepeatingTimerFiresAtEachIntervalUntilKilled) {
    Calls calls;
    QECommonKits::setTimer(3, 0.5, true, &record, &calls);
    // 1.6 s holds three intervals of 0.5 s; the firing times must be 0.5, 1.0 and 1.5 s, without
    // drift.
    EXPECT_TRUE(env_.runLoop().advance(1.6));
    ASSERT_EQ(calls.fired.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls.fired[i].first, 3u);
        EXPECT_DOUBLE_EQ(calls.fired[i].second, 0.5 * static_cast<double>(i + 1));
    }
    QECommonKits::killTimer(3);
    EXPECT_FALSE(timers()->hasTimer(3));
    env_.runLoop().advance(5);
    EXPECT_EQ(calls.fired.size(), 3u);
    QECommonKits::killTimer(3);   // no longer set
    QECommonKits::killTimer(99);  // never set
}

// The two timers share only the id; function, interval and user data differ. The first would have
// fired at 1 s, and its empty list proves it is gone. The second fires at 3 and 6 s.
TEST_F(CTimerTest, SettingAnIdAgainReplacesItsTimer) {
    Calls calls[2];
    QECommonKits::setTimer(7, 1.0, true, &record, &calls[0]);
    QECommonKits::setTimer(7, 3.0, true, &recordOther, calls);
    env_.runLoop().advance(6.5);
    EXPECT_TRUE(calls[0].fired.empty());
    ASSERT_EQ(calls[1].fired.size(), 2u);
    EXPECT_DOUBLE_EQ(calls[1].fired[0].second, 3.0);
    EXPECT_DOUBLE_EQ(calls[1].fired[1].second, 6.0);
}

TEST_F(CTimerTest, OneShotTimerFiresOnceAndIsGone) {
    Calls calls;
    QECommonKits::setTimer(1, 2.0, false, &record, &calls);
    EXPECT_TRUE(timers()->hasTimer(1));
    env_.runLoop().advance(10);
    ASSERT_EQ(calls.fired.size(), 1u);
    EXPECT_DOUBLE_EQ(calls.fired[0].second, 2.0);
    // A one-shot timer drops its id once it has fired, and the kill that follows finds nothing to
    // do.
    EXPECT_FALSE(timers()->hasTimer(1));
    QECommonKits::killTimer(1);
    EXPECT_EQ(calls.fired.size(), 1u);
}

// The service must not remove the id after the function returns, or it would throw away the timer
// that the function has just set.
TEST_F(CTimerTest, OneShotFunctionThatSetsItsIdAgainKeepsTheNewTimer) {
    Calls calls;
    calls.rearmsLeft = 2;
    QECommonKits::setTimer(5, 1.0, false, &recordAndRearm, &calls);
    env_.runLoop().advance(10);
    ASSERT_EQ(calls.fired.size(), 3u) << "the first fire and two re-armed ones";
    EXPECT_DOUBLE_EQ(calls.fired[1].second, 2.0);
    EXPECT_DOUBLE_EQ(calls.fired[2].second, 3.0);
    EXPECT_FALSE(timers()->hasTimer(5));
}

// The timer is killed while its own function is running, and the interval at 3 s must then bring
// no further call.
TEST_F(CTimerTest, RepeatingFunctionThatKillsItsTimerStopsIt) {
    Calls calls;
    QECommonKits::setTimer(2, 1.0, true, &recordAndKill, &calls);
    env_.runLoop().advance(10);
    EXPECT_EQ(calls.fired.size(), 2u);
    EXPECT_FALSE(timers()->hasTimer(2));
}

TEST(CTimerOffTest, KitCallsDoNothingWhileTheServiceIsOff) {
    AppEnvironment env;
    ASSERT_EQ(QEFramework::getObj()->cTimer(), nullptr);
    Calls calls;
    QECommonKits::setTimer(1, 0.5, true, &record, &calls);
    QECommonKits::setTimer(2, 0.5, false, &record, &calls);
    QECommonKits::killTimer(1);
    // Nothing may be queued at all, which is stricter than timers that run out without calling
    // anybody.
    EXPECT_EQ(env.runLoop().pendingCount(), 0u);
    env.runLoop().advance(5);
    EXPECT_TRUE(calls.fired.empty());
}

// The service dies at the end of the inner block while both timers still have 1 s to go. Whatever
// remains in the run loop must then neither reach the service nor call the functions.
TEST(CTimerOffTest, TimersOfAServiceThatWentAwayDoNothing) {
    AppEnvironment env;
    Calls calls;
    {
        auto service = std::make_shared<QECTimer>();
        service->setTimer(1, 1.0, true, &record, &calls);
        service->setTimer(2, 1.0, false, &record, &calls);
    }
    env.runLoop().advance(5);
    EXPECT_TRUE(calls.fired.empty());
}

}  // namespace
