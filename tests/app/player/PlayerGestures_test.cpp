// The player screen's bars, gestures and lock, dragged and tapped through
// the driver on the virtual clock: a tap toggles the bars, the hide-bars
// timer hides them, horizontal pans seek (1 point = 1 second, clamped), a
// vertical or equal diagonal pan changes the volume, hiding the bars closes
// the volume and definition pop-ups but not the subtitle list, and the
// screen lock with its statistics. PNGs: bars hidden, locked, pan seek box.
#include <gtest/gtest.h>

#include "account/FZLogicPrivPassword.h"
#include "player/FZLogicVolumeControl.h"
#include "player/PlayerVolumeView.h"
#include "player_screen_test_support.h"
#include "ui/UILabel.h"

namespace {

using screen_test::PlayerScreenTest;

class GestureTest : public PlayerScreenTest {
  protected:
    void SetUp() override {
        PlayerScreenTest::SetUp();
        // A bridge, so that the volume control acts (nothing is opened).
        core->modularManager->setPlayerModular(FZModularPlayer::create());
        volume()->setVolumeValue(50);
        present();
        opened();
    }
    std::shared_ptr<FZLogicVolumeControl> volume() { return centre->playerVolumeControl; }
    CGPoint middle() { return centreOf(*screen->gestureView); }
    float barTop() { return screen->controlBarView.lock()->frame().origin.y; }
    // A pan from the middle by the offset, watching the seek box as it goes.
    void pan(CGPoint by, bool* seekBoxSeen = nullptr) {
        const CGPoint from = middle();
        bool seen = false;
        const uint64_t id = RunLoop::main().addPassObserver([&] { seen = seen || !screen->seekTimeView->isHidden(); });
        ASSERT_TRUE(driver.drag(from, CGPoint{from.x + by.x, from.y + by.y}, 12, 0.3));
        RunLoop::main().removePassObserver(id);
        if (seekBoxSeen) *seekBoxSeen = seen;
        driver.advance(0.5);
    }
};

TEST_F(GestureTest, TapTogglesTheBarsAndTheTimerHidesThem) {
    EXPECT_FALSE(screen->bBarsHidden);
    const float h = screen->view()->bounds().size.height;
    ASSERT_TRUE(driver.tapAt(middle()));
    driver.advance(0.5);
    EXPECT_TRUE(screen->bBarsHidden);
    EXPECT_FLOAT_EQ(barTop(), h);
    EXPECT_FLOAT_EQ(screen->titleView->frame().origin.y, -20 - screen->titleView->frame().size.height);
    EXPECT_FLOAT_EQ(screen->screenLockBtn.lock()->alpha(), 0);
    EXPECT_TRUE(UIApplication::sharedApplication()->isStatusBarHidden());
    driver.snapshot("player-bars-hidden");
    ASSERT_TRUE(driver.tapAt(middle()));
    driver.advance(0.5);
    EXPECT_FALSE(screen->bBarsHidden);
    EXPECT_FLOAT_EQ(barTop(), h - 44);
    EXPECT_FLOAT_EQ(screen->titleView->frame().origin.y, 0);
    driver.advance(9);
    EXPECT_FALSE(screen->bBarsHidden);
    driver.advance(1.5);
    EXPECT_TRUE(screen->bBarsHidden) << "10 s after being shown";
}

TEST_F(GestureTest, HorizontalPanSeeksOnePointASecond) {
    struct Case {
        const char* what;
        float current, dx;
        const char* seek;
        const char* offset;
    };
    // Total 300 s. The label is filled while the finger moves; the last one stays.
    const Case cases[] = {
        {"forward", 60, 100, "00:02:40", "[+00:01:40]"},
        {"backward", 60, -40, "00:00:20", "[-00:00:40]"},
        {"past the end shows the total", 260, 100, "00:05:00", "[+00:01:40]"},
        {"before the start shows 0", 20, -100, "00:00:00", "[-00:01:40]"},
    };
    for (const Case& c : cases) {
        play->fVideoCurrentTime = c.current;
        bool seen = false;
        pan(CGPoint{c.dx, 0}, &seen);
        EXPECT_TRUE(seen) << c.what << ": the seek box shows while panning";
        EXPECT_TRUE(screen->seekTimeView->isHidden()) << c.what;
        EXPECT_EQ(screen->enumDirection, 1) << c.what;
        EXPECT_EQ(screen->seekTimeLabel->text(), c.seek) << c.what;
        EXPECT_EQ(screen->offsetTimeLabel->text(), c.offset) << c.what;
        EXPECT_FLOAT_EQ(volume()->getVolumeValue(), 50) << c.what;
    }
    // The label text of a pan past the end, directly.
    play->fVideoCurrentTime = 290;
    screen->handlePanGestureForProgress(CGPoint{30, 0});
    EXPECT_EQ(screen->seekTimeLabel->text(), "00:05:00");
    screen->seekTimeView->setHidden(false);
    driver.snapshot("player-pan-seek");
}

TEST_F(GestureTest, VerticalAndEqualDiagonalPansChangeTheVolume) {
    struct Case {
        const char* what;
        CGPoint by;
        bool up;
    };
    const Case cases[] = {
        {"up", {0, -60}, true},
        {"down", {0, 60}, false},
        {"equal diagonal", {48, -48}, true},
        {"steep then sideways", {10, -60}, true},
    };
    for (const Case& c : cases) {
        volume()->setVolumeValue(50);
        bool seen = false;
        pan(c.by, &seen);
        EXPECT_EQ(screen->enumDirection, 2) << c.what;
        EXPECT_FALSE(seen) << c.what << ": no seek box";
        const float v = volume()->getVolumeValue();
        if (c.up) {
            EXPECT_GT(v, 50) << c.what;
            EXPECT_LE(v, 50 + 0.5f * std::abs(c.by.y) + 0.01f) << c.what << ": 0.5 a point at most";
        } else {
            EXPECT_LT(v, 50) << c.what;
        }
    }
    // One step: moving up by 2 points raises the volume by 1.
    volume()->setVolumeValue(50);
    screen->lastVolumeGestureTransition = CGPoint{0, 0};
    screen->handlePanGestureForSound(CGPoint{0, -2});
    EXPECT_NEAR(volume()->getVolumeValue(), 51, 1e-3);
}

TEST_F(GestureTest, PanEndingVerticalDoesNotSeek) {
    play->fVideoCurrentTime = 60;
    screen->seekTimeLabel->setText("");
    const CGPoint from = middle();
    // Starts vertical, then moves far sideways: the direction stays volume.
    ASSERT_TRUE(driver.drag(from, CGPoint{from.x + 2, from.y - 30}, 6, 0.1));
    EXPECT_EQ(screen->enumDirection, 2);
    EXPECT_EQ(screen->seekTimeLabel->text(), "") << "no seek box for a volume pan";
    pan(CGPoint{0, 40});
    EXPECT_EQ(screen->seekTimeLabel->text(), "");
}

TEST_F(GestureTest, HidingTheBarsClosesVolumeAndDefinitionButNotSubtitles) {
    ASSERT_TRUE(driver.tap(screen->playerControlBarVC->volumeBtn));
    ASSERT_TRUE(screen->volumeView);
    screen->hideControlBar();
    EXPECT_FALSE(screen->volumeView);
    screen->displayControlBar();
    screen->definitionBtn->setHidden(false);
    screen->definitionAction(nullptr);
    ASSERT_TRUE(screen->definitionView);
    screen->hideControlBar();
    EXPECT_FALSE(screen->definitionView);
    screen->displayControlBar();
    ASSERT_TRUE(driver.tap(screen->subtitleBtn));
    ASSERT_TRUE(screen->subtitleView);
    EXPECT_TRUE(paused());
    screen->hideControlBar();
    EXPECT_TRUE(screen->subtitleView) << "the subtitle list stays";
    // Opening one closes the others.
    screen->displayControlBar();
    screen->soundAction(screen->playerControlBarVC->volumeBtn.get());
    EXPECT_TRUE(screen->volumeView);
    EXPECT_FALSE(screen->subtitleView);
}

TEST_F(GestureTest, ScreenLock) {
    auto lock = screen->screenLockBtn.lock();
    ASSERT_TRUE(driver.tap(lock));
    driver.advance(0.5);
    ASSERT_TRUE(screen->screenLockBackgroundControl);
    EXPECT_TRUE(screen->bBarsHidden);
    EXPECT_FLOAT_EQ(lock->alpha(), 0);
    EXPECT_EQ(lock->imageForState(UIControlStateNormal), player_screen::image("player_lock"));
    ASSERT_EQ(report->of(49).size(), 1u);
    EXPECT_EQ(report->of(49)[0].second, 0);
    driver.snapshot("player-locked");

    // A tap on the video shows the lock button; the bars stay hidden; it fades after 2 s.
    ASSERT_TRUE(driver.tapAt(middle()));
    driver.advance(0.5);
    EXPECT_TRUE(screen->bBarsHidden);
    EXPECT_FLOAT_EQ(lock->alpha(), 1);
    driver.snapshot("player-locked-button-shown");
    driver.advance(1.3);
    EXPECT_FLOAT_EQ(lock->alpha(), 1);
    driver.advance(0.5);
    EXPECT_FLOAT_EQ(lock->alpha(), 0);
    // Pans do nothing while locked.
    play->fVideoCurrentTime = 60;
    volume()->setVolumeValue(50);
    pan(CGPoint{0, -60});
    EXPECT_FLOAT_EQ(volume()->getVolumeValue(), 50);

    ASSERT_TRUE(driver.tapAt(middle()));
    driver.advance(0.4);
    ASSERT_TRUE(driver.tap(lock));
    driver.advance(0.5);
    EXPECT_FALSE(screen->screenLockBackgroundControl);
    EXPECT_FALSE(screen->bBarsHidden);
    EXPECT_EQ(lock->imageForState(UIControlStateNormal), player_screen::image("player_unlock"));
    ASSERT_EQ(report->of(49).size(), 2u);
    EXPECT_EQ(report->of(49)[1].second, 1);
}

// Going inactive with a privacy password hides the bars.
TEST_F(GestureTest, ResignActiveWithAPasswordHidesTheBars) {
    struct WithPassword : FZLogicPrivPassword {
        bool existPassWord() override { return true; }
    };
    centre->setPrivPasswordLogic(std::make_shared<WithPassword>());
    UIApplication::sharedApplication()->resignActive();
    driver.advance(0.5);
    EXPECT_TRUE(screen->bBarsHidden);
    EXPECT_TRUE(paused());
}

}  // namespace
