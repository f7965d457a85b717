// The volume control on the system volume through a real bridge (no video
// open), the hardware-volume listener, and the hide-bars timer on the
// virtual clock: pause and re-arm, the tracking mode, start twice and
// reclock before start.
#include "player/FZLogicVolumeControl.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/FZModularManager.h"
#include "core/FZSupportCore.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "player/FZLogicPlayerHideBarsTimer.h"
#include "player/FZModularPlayer.h"
#include "player/audio_service.h"

namespace {

// Keeps the values in order of arrival, on the control's scale of 0 to 100 and not the system's 0
// to 1.
class VolumeListener : public PlayerVolumeListenerDelegate {
  public:
    void playerVolumeChangeTo(float percent) override { heard.push_back(percent); }
    std::vector<float> heard;
};

// The system volume and the support core are shared by the whole process, so the volume is set to
// full before and after each test and a new module manager replaces the old one. That manager
// starts without a player bridge. env is declared first and is therefore destroyed last, after the
// control.
class FZLogicVolumeControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_system_set_volume(1.0f);
        core = FZSupportCore::shareSupportCore();
        core->setModularManager(std::make_shared<FZModularManager>());
    }
    void TearDown() override { audio_system_set_volume(1.0f); }

    AppEnvironment env;
    std::shared_ptr<FZSupportCore> core;
    std::shared_ptr<FZLogicVolumeControl> control = std::make_shared<FZLogicVolumeControl>();
};

TEST_F(FZLogicVolumeControlTest, ChangeVolumeIsClampedToTheRange) {
    // Changes go through the bridge, so without this line they would be dropped, as the next test
    // shows.
    core->modularManager->setPlayerModular(FZModularPlayer::create());
    const struct {
        float start, change, want;
    } cases[] = {{80, 30, 100}, {20, -30, 0}, {50, 10, 60}, {50, -10, 40}, {0, -1, 0}, {100, 1, 100}};
    // The sum is clamped, not refused: 80 + 30 gives 100, and 20 - 30 gives 0. The system volume
    // must follow at a hundredth of the value, so 60 is stored as 0.6.
    for (const auto& c : cases) {
        control->setVolumeValue(c.start);
        EXPECT_FLOAT_EQ(control->getVolumeValue(), c.start);
        control->changeVolume(c.change);
        EXPECT_NEAR(control->getVolumeValue(), c.want, 1e-3) << c.start << " + " << c.change;
        EXPECT_NEAR(audio_system_get_volume(), c.want / 100.0f, 1e-5);
    }
}

TEST_F(FZLogicVolumeControlTest, WithoutABridgeVolumeChangesAreDropped) {
    audio_system_set_volume(0.4f);
    control->setVolumeValue(90);
    control->changeVolume(30);
    // Reading needs no bridge: the value still comes from the system volume, 0.4 times 100.
    EXPECT_NEAR(control->getVolumeValue(), 40.0f, 1e-3);
}

TEST_F(FZLogicVolumeControlTest, HardwareVolumeReachesTheListenerOnTheMainThreadWhileListening) {
    auto listener = std::make_shared<VolumeListener>();
    control->listenerVolumeChange();
    AudioSessionHardwareVolumeChanged(0.3f);  // no listener delegate yet: ignored
    env.runUntilIdle();
    EXPECT_NEAR(control->getVolumeValue(), 30.0f, 1e-3);

    // The delegate can be set after listening has begun; the next change reaches it without a new
    // listenerVolumeChange().
    control->setVolumeListenerDelegate(listener);
    AudioSessionHardwareVolumeChanged(0.55f);
    EXPECT_TRUE(listener->heard.empty()) << "delivered in a later pass";
    env.runUntilIdle();
    ASSERT_EQ(listener->heard.size(), 1u);
    EXPECT_NEAR(listener->heard[0], 55.0f, 1e-3);

    // Another property does nothing.
    FZLogicVolumeControl::hardwareVolumeListener(control.get(), 0x12345678, 0, nullptr);
    // That call carried a null value of size 0, so the property must be checked before the value
    // is read.
    EXPECT_EQ(listener->heard.size(), 1u);

    control->stopListerVolumeChange();
    AudioSessionHardwareVolumeChanged(0.2f);
    env.runUntilIdle();
    EXPECT_EQ(listener->heard.size(), 1u) << "no longer listening";

    // A change queued while listening but delivered after the stop is dropped,
    // and a module that has gone is never called.
    control->listenerVolumeChange();
    AudioSessionHardwareVolumeChanged(0.7f);
    // The module goes while its delivery is still queued, so the pass below runs with no control
    // left to call.
    control.reset();
    env.runUntilIdle();
    EXPECT_EQ(listener->heard.size(), 1u);
}

class HideDelegate : public PlayerTimerFiredToHideDelegate {
  public:
    void timerFiredToHide() override { ++fired; }
    int fired = 0;
};

class FZLogicPlayerHideBarsTimerTest : public ::testing::Test {
  protected:
    // The delegate is set before start(), and the fixture keeps it alive for the whole test.
    void SetUp() override { timer->setDelegate(hide); }
    void advance(double s) { env.advance(s); }

    AppEnvironment env;
    std::shared_ptr<FZLogicPlayerHideBarsTimer> timer = std::make_shared<FZLogicPlayerHideBarsTimer>();
    std::shared_ptr<HideDelegate> hide = std::make_shared<HideDelegate>();
};

TEST_F(FZLogicPlayerHideBarsTimerTest, FiresEveryTenSecondsPausesAndReArms) {
    timer->reclock();  // before start: nothing
    timer->pause();
    // Neither call may create the timer; that is left to start().
    EXPECT_EQ(timer->hideBarsTimer, nullptr);
    EXPECT_EQ(RunLoop::main().pendingCount(), 0u);

    timer->start();
    auto first = timer->hideBarsTimer;
    timer->start();
    EXPECT_EQ(timer->hideBarsTimer, first) << "start twice keeps one timer";
    EXPECT_EQ(RunLoop::main().pendingCount(), 1u);

    advance(9.9);
    EXPECT_EQ(hide->fired, 0);
    // Brings the clock to exactly 10 s, where the timer is due; the second fire follows at 20 s.
    advance(0.1);
    EXPECT_EQ(hide->fired, 1);
    advance(10.0);
    EXPECT_EQ(hide->fired, 2) << "keeps repeating";

    timer->pause();
    advance(60.0);
    EXPECT_EQ(hide->fired, 2);

    advance(3.0);
    timer->reclock();  // ten seconds from now
    // The timer was re-armed at 83 s, so it is due at 93. Had the old schedule been kept, it would
    // have fired at 90, before this step ends at 92.5.
    advance(9.5);
    EXPECT_EQ(hide->fired, 2);
    advance(0.5);
    EXPECT_EQ(hide->fired, 3);

    timer->close();
    EXPECT_EQ(timer->hideBarsTimer, nullptr);
    advance(30.0);
    EXPECT_EQ(hide->fired, 3);
    EXPECT_EQ(RunLoop::main().pendingCount(), 0u);
}

TEST_F(FZLogicPlayerHideBarsTimerTest, DoesNotFireWhileTheRunLoopTracks) {
    timer->start();
    RunLoop::main().setMode(RunLoopMode::Tracking);
    // The fire times at 10 s and 20 s both pass while the run loop is in tracking mode.
    advance(25.0);
    EXPECT_EQ(hide->fired, 0) << "a slider is being dragged";
    RunLoop::main().setMode(RunLoopMode::Default);
    env.runUntilIdle();
    EXPECT_EQ(hide->fired, 1) << "the missed fire times are skipped, one fire follows";
    advance(10.0);
    // Ten more seconds must bring at least one further fire; how the schedule is aligned after the
    // skipped ones is left open.
    EXPECT_GE(hide->fired, 2);
    // A repeating timer left open would stay on the shared main run loop.
    timer->close();
}

}  // namespace
