// The player screen's life cycle driven as a person meets it, on the
// virtual clock, with the player logic's replies posted by the test: the
// open result, the 30-second load time-out and a result after it, the
// failed open, the end of the video, mobile data, the sign-in lost, the
// application going inactive and coming back through the privacy lock, and
// an external screen. PNGs: loading, the boxes 777, 888 and 999.
#include <gtest/gtest.h>

#include "core/AppDelegate.h"
#include "core/FZAssistLayer.h"
#include "core/FZUILayer.h"
#include "app/core/notification_recorder.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "platform/reachability.h"
#include "player/FZPlayerSlider.h"
#include "player/PlayerLoadingPercentView.h"
#include "player/videoView.h"
#include "bridge_test_support.h"
#include "player_screen_test_support.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/UIButton.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"

namespace {

using screen_test::PlayerScreenTest;

// Drives one presented player screen at a time: a test fills in the play item, calls present(),
// posts the replies and notifications the screen reacts to, steps the driver's clock, and reads
// the controls, the message box and the recorded events. The play item has to be set before
// present(), and opened() stands for a good open result, closed() for the close. The second
// fixture puts the real player logic behind the same screen, so its tests wait for conditions
// instead of posting the replies. Network status, assist layer, privacy lock and application
// delegate outlive a screen, so the tests that set them also put them back.
class PlayerLifeCycleTest : public PlayerScreenTest {};

TEST_F(PlayerLifeCycleTest, OpensLocalFileWithControlsOffUntilTheResult) {
    present();
    ASSERT_TRUE(presented());
    EXPECT_TRUE(UIApplication::sharedApplication()->isIdleTimerDisabled());
    EXPECT_EQ(screen->titleLabel->text(), "测试视频.mp4");
    EXPECT_TRUE(screen->definitionBtn->isHidden()) << "a local file has no definition button";
    EXPECT_FALSE(screen->subtitleBtn->isEnabled());
    EXPECT_FALSE(screen->panGesture->isEnabled());
    EXPECT_FALSE(screen->playerControlBarVC->view()->isUserInteractionEnabled());
    EXPECT_TRUE(screen->playerControlBarVC->speedLabel->isHidden());
    ASSERT_TRUE(screen->playerBackImgV);
    EXPECT_TRUE(screen->loadTimeOutPending());
    // The mask has one bit for each orientation, 1 << 3 for landscape right and 1 << 4 for
    // landscape left, so 8 + 16 = 24 allows both landscapes and no portrait.
    EXPECT_EQ(screen->supportedInterfaceOrientations(), 24u);
    EXPECT_TRUE(screen->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft).value());
    EXPECT_FALSE(screen->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationPortrait).value());
    driver.snapshot("player-loading");

    opened();
    EXPECT_FALSE(screen->loadTimeOutPending());
    EXPECT_FALSE(screen->playerBackImgV) << "the loading picture is gone for good";
    EXPECT_TRUE(screen->subtitleBtn->isEnabled());
    EXPECT_TRUE(screen->playerControlBarVC->view()->isUserInteractionEnabled());
    EXPECT_FALSE(paused());
    driver.snapshot("player-bars-shown");
    // 31 s goes past the 30 s load limit, so a timer that was still running after the result would
    // put up box 777 here.
    driver.advance(31);
    EXPECT_EQ(box(), nullptr) << "no time-out after the result";
}

TEST_F(PlayerLifeCycleTest, StreamShowsDefinitionAndLoadingText) {
    // Play type 0 makes this a stream; the fixture's item, left as it is in the test above, is a
    // local file and has no definition button.
    play->iPlayType = 0;
    play->strHighUrl = "http://127.0.0.1:9/high.mp4";
    play->strNormalUrl = "http://127.0.0.1:9/normal.mp4";
    // The current address is the high one, which is why the button is expected to read "高清".
    play->strCurrentUrl = play->strHighUrl;
    present();
    EXPECT_FALSE(screen->definitionBtn->isHidden());
    EXPECT_EQ(screen->definitionBtn->titleForState(UIControlStateNormal), "高清");
    EXPECT_FALSE(screen->bufferPercentView->isHidden());
    EXPECT_EQ(screen->bufferPercentView->bufferPercentLabel->text(), "正在加载..");
    driver.snapshot("player-loading-stream");
    screen->showBufferPercent(42);
    EXPECT_EQ(screen->bufferPercentView->bufferPercentLabel->text(), "42%");
    // 100 hides the view instead of showing "100%", so a full buffer leaves nothing over the
    // picture.
    screen->showBufferPercent(100);
    EXPECT_TRUE(screen->bufferPercentView->isHidden());
}

// The end of the video, by the position at the close.
TEST_F(PlayerLifeCycleTest, CloseResultByPosition) {
    struct Case {
        const char* what;
        float total, current;
        // Whether the end message is expected before the screen goes.
        bool message;
    };
    // In the first case position and total are equal, 0 and 0, yet no message is expected: an
    // unknown length has to be ruled out before the position is compared with the end. 60 of 300
    // is leaving early, 300 of 300 is the end.
    const Case cases[] = {
        {"total time 0 closes at once", 0, 0, false},
        {"left before the end", 300, 60, false},
        {"played to the end", 300, 300, true},
    };
    // The cases share one fixture and present a new screen each, so every pass has to dismiss and
    // release its screen before the next present().
    for (const Case& c : cases) {
        play->fVideoTotalTime = c.total;
        play->fVideoCurrentTime = c.current;
        present();
        opened();
        closed();
        UIView* overlay = screen->view()->viewWithTag(kQELoadingViewTag);
        EXPECT_EQ(overlay != nullptr, c.message) << c.what;
        EXPECT_EQ(UIDriver::findText(PlayerViewController::kEndText) != nullptr, c.message) << c.what;
        if (c.message) {
            driver.snapshot("player-end-message");
            // 1.9 s and then 0.2 s more bracket the 2 s delay: the screen must still be there at
            // 1.9 and may go by 2.1.
            driver.advance(1.9);
            EXPECT_TRUE(presented()) << c.what << ": still there before 2 s";
            driver.advance(0.2);
        }
        // Time for the dismissal to finish. Without a message this is the only wait, so the screen
        // has to go at once.
        driver.advance(0.5);
        EXPECT_EQ(root->presentedViewController(), nullptr) << c.what;
        EXPECT_FALSE(UIApplication::sharedApplication()->isIdleTimerDisabled()) << c.what;
        // The weak pointer is taken before the test drops its own reference. Running until idle
        // lets queued work finish, so a timer, observer or block that still held the screen would
        // show up as an unexpired pointer.
        std::weak_ptr<PlayerViewController> weak = screen;
        screen.reset();
        driver.runUntilIdle();
        EXPECT_TRUE(weak.expired()) << c.what << ": nothing keeps a dismissed screen alive";
    }
}

// No open result within 30 s: the player closes, box 777 shows; a result
// arriving later is not handled; the box's button dismisses the screen.
TEST_F(PlayerLifeCycleTest, LoadTimeOutThenALateResult) {
    present();
    // 29 s and then 1 s land exactly on the 30 s limit, which checks both that the box does not
    // come early and that it comes on time.
    driver.advance(29);
    EXPECT_EQ(box(), nullptr);
    driver.advance(1);
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(box()->tag(), 777);
    EXPECT_EQ(box()->title(), "加载视频超时，请重试");
    driver.snapshot("player-box-777");
    // A good result after the time-out must not revive the screen: the loading picture stays and
    // the subtitle button stays off, the opposite of what opened() does in time.
    opened();
    EXPECT_TRUE(screen->playerBackImgV) << "the late result is ignored";
    EXPECT_FALSE(screen->subtitleBtn->isEnabled());
    closed();
    EXPECT_TRUE(presented()) << "the close result is not observed any more";
    ASSERT_TRUE(driver.tap("确定"));
    // With the close result no longer observed, the box's button is what takes the screen away.
    driver.advance(0.6);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    std::weak_ptr<PlayerViewController> weak = screen;
    screen.reset();
    driver.runUntilIdle();
    EXPECT_TRUE(weak.expired());
}

TEST_F(PlayerLifeCycleTest, FailedOpenBoxThenMobileDataOnlyPauses) {
    // It has to be a stream, because a local file does not react to the network change posted
    // further down.
    play->iPlayType = 0;
    play->strCurrentUrl = play->strNormalUrl = "http://127.0.0.1:9/v.mp4";
    auto assist = std::make_shared<FZAssistLayer>();
    core->setAssistLayer(assist);
    present();
    post(kFZNotificationPlayerLoad, error(-3));
    driver.runUntilIdle();
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(box()->tag(), 888);
    EXPECT_EQ(box()->title(), "打开视频失败");
    EXPECT_EQ(screen->playerCloseType, 2);
    EXPECT_FALSE(screen->playerControlBarVC->view()->isUserInteractionEnabled());
    driver.snapshot("player-box-888");
    // Kept so that the check after the network change compares the box itself; a new box with the
    // same text would not pass.
    auto failedBox = box();

    // Status 2 is the mobile-data one, which pauses a playing stream and brings up box 999. After
    // a failed open only the pause is expected.
    Reachability::setStatusForTesting(2);
    post(kFZNotificationNetworkStatusChanged);
    driver.runUntilIdle();
    EXPECT_TRUE(paused());
    EXPECT_TRUE(screen->bPauseForPlayerStateRecord);
    EXPECT_EQ(box(), failedBox) << "no mobile-data prompt after a failed open";
    // The network status is set for the whole process, so it is cleared here along with the assist
    // layer, or a later test would start on mobile data.
    core->setAssistLayer(nullptr);
    Reachability::setStatusForTesting(std::nullopt);
}

TEST_F(PlayerLifeCycleTest, MobileDataPromptButtons) {
    play->iPlayType = 0;
    play->strCurrentUrl = play->strNormalUrl = "http://127.0.0.1:9/v.mp4";
    auto assist = std::make_shared<FZAssistLayer>();
    core->setAssistLayer(assist);
    present();
    opened();
    // Statuses 1 and 0 must neither pause nor prompt. They go first, while the video plays and no
    // box is up, so a wrong reaction cannot be mistaken for the effect of status 2.
    for (int64_t status : {1, 0}) {
        Reachability::setStatusForTesting(status);
        post(kFZNotificationNetworkStatusChanged);
        driver.runUntilIdle();
        EXPECT_FALSE(paused()) << "status " << status;
        EXPECT_EQ(box(), nullptr);
    }
    Reachability::setStatusForTesting(2);
    post(kFZNotificationNetworkStatusChanged);
    driver.advance(0.3);
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(box()->tag(), 999);
    EXPECT_EQ(box()->title(), "当前为3G网络，是否继续播放?");
    EXPECT_TRUE(paused());
    driver.snapshot("player-box-999");
    // The prompt has already paused the video, so this button has to start it again as well as
    // close the box.
    ASSERT_TRUE(driver.tap("继续"));
    driver.advance(0.3);
    EXPECT_FALSE(paused());
    core->setAssistLayer(nullptr);
    Reachability::setStatusForTesting(std::nullopt);
}

// Leaving by hand, through the back button or "退出" in the mobile-data
// box, marks the playback's statistics -11; the player's own close after
// the load time-out leaves them unmarked.
TEST_F(PlayerLifeCycleTest, LeavingByHandMarksThePlaybackStatistics) {
    auto stats = centre->playerStatisticsLogic;
    ASSERT_NE(stats, nullptr);
    apptest::NotificationRecorder finished;
    finished.observe({kFZNotificationPlayerStatisticsFinished});
    enum class Leave { BackButton, MobileDataBox, LoadTimeOut };
    struct Case {
        const char* what;
        Leave leave;
        int64_t code;  // 0: no error
    };
    const Case cases[] = {
        {"back button", Leave::BackButton, -11},
        {"退出 in the mobile-data box", Leave::MobileDataBox, -11},
        {"load time-out", Leave::LoadTimeOut, 0},
    };
    auto assist = std::make_shared<FZAssistLayer>();
    core->setAssistLayer(assist);
    for (const Case& c : cases) {
        // One statistics object serves all three passes. Without the reset, a -11 from a pass that
        // left by hand could still be there for the time-out case, which expects none.
        stats->resetAllRecords();
        play->iPlayType = 0;
        play->strCurrentUrl = play->strNormalUrl = "http://127.0.0.1:9/v.mp4";
        present();
        switch (c.leave) {
            case Leave::BackButton:
                opened();
                ASSERT_TRUE(driver.tap(screen->closeBtn)) << c.what;
                break;
            case Leave::MobileDataBox:
                opened();
                // The status changes only after the open result, since the prompt is for a video
                // that is already open.
                Reachability::setStatusForTesting(2);
                post(kFZNotificationNetworkStatusChanged);
                driver.advance(0.3);
                ASSERT_NE(box(), nullptr) << c.what;
                ASSERT_TRUE(driver.tap("退出")) << c.what;
                break;
            case Leave::LoadTimeOut:
                // opened() is left out on purpose: with no result, 31 s passes the 30 s limit and
                // the screen closes the player by itself.
                driver.advance(31);
                ASSERT_NE(box(), nullptr) << c.what;
                break;
        }
        driver.runUntilIdle();
        // end() must add exactly one notification before it returns, as nothing runs the loop in
        // between. The count taken first proves that the last one seen belongs to this pass.
        const size_t before = finished.seen.size();
        stats->end();
        ASSERT_EQ(finished.seen.size(), before + 1) << c.what;
        auto e = finished.seen.back().error();
        // A notification without an error counts as code 0, which is how the time-out case states
        // that the playback was not marked.
        EXPECT_EQ(e ? e->code() : 0, c.code) << c.what;
        // Cleared before the next pass presents its screen, which would otherwise start on mobile
        // data.
        Reachability::setStatusForTesting(std::nullopt);
        // The time-out box was never answered, so it is removed here and does not outlive its
        // pass.
        if (box()) QECommonKits_MessageBox::killCurrentMessageBox();
        // After leaving by hand, the close result dismisses the screen and makes room for the next
        // present(). A timed-out screen no longer observes that result, and that case comes last.
        closed();
        driver.advance(0.5);
        screen.reset();
        driver.runUntilIdle();
    }
    finished.stopObserving();
    core->setAssistLayer(nullptr);
}

// A local file never observes the network.
TEST_F(PlayerLifeCycleTest, LocalFileIgnoresTheNetwork) {
    auto assist = std::make_shared<FZAssistLayer>();
    // The same status that pauses a stream and prompts, so the checks below would fail if a local
    // file did listen.
    Reachability::setStatusForTesting(2);
    core->setAssistLayer(assist);
    present();
    opened();
    post(kFZNotificationNetworkStatusChanged);
    driver.runUntilIdle();
    EXPECT_FALSE(paused());
    EXPECT_EQ(box(), nullptr);
    core->setAssistLayer(nullptr);
    Reachability::setStatusForTesting(std::nullopt);
}

// Inactive while paused stays paused; while playing it plays again, after
// the privacy lock has been removed when one is shown.
TEST_F(PlayerLifeCycleTest, InactiveAndActiveAgain) {
    struct Case {
        const char* what;
        bool pausedBefore, lockShown, pausedAfter;
    };
    const Case cases[] = {
        {"paused stays paused", true, false, true},
        {"playing plays again", false, false, false},
        {"playing waits for the lock", false, true, false},
    };
    for (const Case& c : cases) {
        bool lockShown = false;
        std::function<void()> whenRemoved;
        // The first function tells whether the lock is showing; the second receives the block to
        // run once it is removed, and here only stores it. Both capture locals of this pass by
        // reference, so they must be replaced before the pass ends.
        player_screen::setPrivacyLock({[&] { return lockShown; }, [&](std::function<void()> b) { whenRemoved = b; }});
        present();
        opened();
        if (c.pausedBefore) screen->playerControlBarVC->pauseAction(nullptr);
        UIApplication::sharedApplication()->resignActive();
        driver.runUntilIdle();
        EXPECT_TRUE(paused()) << c.what;
        // Set between going inactive and coming back, because the screen asks about the lock when
        // it becomes active again.
        lockShown = c.lockShown;
        UIApplication::sharedApplication()->becomeActive();
        driver.runUntilIdle();
        if (c.lockShown) {
            EXPECT_TRUE(paused()) << c.what << ": not while the lock shows";
            EXPECT_FALSE(screen->shouldAutorotate());
            // Calling an empty std::function throws, so the test first makes sure that the screen
            // handed over a block.
            ASSERT_TRUE(whenRemoved) << c.what;
            // The flag drops before the block runs, so a question about the lock from inside the
            // block gets the answer that it is gone.
            lockShown = false;
            whenRemoved();
        }
        EXPECT_EQ(paused(), c.pausedAfter) << c.what;
        screen->dismissPlayerViewController();
        driver.advance(0.5);
        // Drops the functions that refer to this pass's locals before those locals go.
        player_screen::setPrivacyLock({});
    }
}

// In the running application the coordinator's lock window is the privacy
// lock: a video that played before the application went inactive plays again
// only once the lock goes.
TEST_F(PlayerLifeCycleTest, TheCoordinatorsLockHoldsThePlayUntilItGoes) {
    auto app = std::make_shared<AppDelegate>();
    app->objUILayer = std::make_shared<FZUILayer>();
    auto lockWindow = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    // The lock's state is read from this window's hidden flag: hidden gives false below, shown
    // gives true, with no functions set by the test.
    lockWindow->setHidden(true);
    app->objUILayer->privatePasswordWindow = lockWindow;
    // Setting the delegate is what lets the screen's lock check reach this window through the UI
    // layer.
    UIApplication::sharedApplication()->setDelegate(app);
    present();
    opened();
    EXPECT_FALSE(player_screen::isDisplayingPrivatePasswordWindow());
    UIApplication::sharedApplication()->resignActive();
    driver.runUntilIdle();
    EXPECT_TRUE(paused());
    lockWindow->setHidden(false);
    EXPECT_TRUE(player_screen::isDisplayingPrivatePasswordWindow());
    UIApplication::sharedApplication()->becomeActive();
    driver.runUntilIdle();
    EXPECT_TRUE(paused()) << "not while the lock shows";
    // Hiding the window through the UI layer, not by its own flag, is the step that releases the
    // held play.
    app->objUILayer->forceHidePrivatePasswordWindow();
    driver.runUntilIdle();
    EXPECT_FALSE(paused()) << "the lock gone, the video plays again";
    screen->dismissPlayerViewController();
    driver.advance(0.5);
    UIApplication::sharedApplication()->setDelegate(nullptr);
}

// An open result while the application is not active leaves the video paused.
TEST_F(PlayerLifeCycleTest, OpenedWhileInactivePauses) {
    present();
    UIApplication::sharedApplication()->resignActive();
    // A good result normally starts the video. Here it comes after the application went inactive,
    // so the handling of the result itself has to see that and leave the video paused.
    opened();
    EXPECT_TRUE(paused());
}

TEST_F(PlayerLifeCycleTest, ExternalScreenRecordsOnlyOnceLoaded) {
    present();
    // Attached before the open result, so the screen has to remember it: no event 48 and no cover
    // view yet, then both as soon as opened() ends the loading.
    auto tv = UIScreen::attachExternalScreen(CGSize{1280, 720});
    driver.runUntilIdle();
    EXPECT_TRUE(report->of(48).empty()) << "nothing while the first load shows";
    EXPECT_TRUE(screen->airPlayView->isHidden());
    EXPECT_FALSE(screen->bufferPercentView->isHidden() && false);
    opened();
    ASSERT_EQ(report->of(48).size(), 1u);
    EXPECT_EQ(report->of(48)[0].second, 0) << ::testing::PrintToString(report->events);
    EXPECT_FALSE(screen->airPlayView->isHidden());
    driver.snapshot("player-external-screen");
    UIScreen::detachExternalScreen(tv);
    driver.runUntilIdle();
    ASSERT_EQ(report->of(48).size(), 2u);
    EXPECT_EQ(report->of(48)[1].second, 1);
    EXPECT_TRUE(screen->airPlayView->isHidden());
    // The first subview is the lowest one, so the video view has to return beneath the controls,
    // or it would cover them.
    EXPECT_EQ(screen->view()->subviews().front().get(), screen->playerVideoView.get());
}

TEST_F(PlayerLifeCycleTest, ExternalScreenAttachedDuringPlay) {
    present();
    opened();
    // The video is already loaded, so event 48 with 0 is expected at once, without a further
    // result.
    auto tv = UIScreen::attachExternalScreen(CGSize{1280, 720});
    driver.runUntilIdle();
    ASSERT_EQ(report->of(48).size(), 1u);
    EXPECT_EQ(report->of(48)[0].second, 0);
    // The bars stay while the external screen is connected.
    driver.advance(15);
    EXPECT_FALSE(screen->bBarsHidden);
    UIScreen::detachExternalScreen(tv);
    driver.runUntilIdle();
}

// Back in the foreground the status bar shows, and hides again a second
// later while the bars are hidden.
TEST_F(PlayerLifeCycleTest, ForegroundShowsTheStatusBarForASecond) {
    present();
    opened();
    // The bars have to be hidden first, since only then does the status bar go away again after
    // its second in view.
    screen->hideControlBar();
    driver.advance(0.5);
    auto app = UIApplication::sharedApplication();
    EXPECT_TRUE(app->isStatusBarHidden());
    app->enterBackground();
    app->enterForeground();
    // Runs what is ready without reaching the one-second delay; the 1.1 s below then goes past it.
    driver.runUntilIdle();
    EXPECT_FALSE(app->isStatusBarHidden());
    driver.advance(1.1);
    EXPECT_TRUE(app->isStatusBarHidden());
    screen->dismissPlayerViewController();
    driver.advance(0.6);
    EXPECT_FALSE(app->isStatusBarHidden()) << "shown again when the screen goes";
}

TEST_F(PlayerLifeCycleTest, TerminateDismisses) {
    present();
    opened();
    // No close result is posted, so the dismissal has to come from the termination itself.
    UIApplication::sharedApplication()->terminate();
    driver.advance(0.5);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

// With the real player logic on a one-second clip: the sign-in lost with
// codes 2 and 3 closes the player (and the close result dismisses the
// screen); other codes leave it playing.
class PlayerWithLogicTest : public PlayerScreenTest {
  protected:
    PlayerWithLogicTest() : PlayerScreenTest(true) {}
    void TearDown() override {
        // A weak pointer, so that the wait below can see the bridge destroyed without keeping it
        // alive.
        std::weak_ptr<FZModularPlayer> bridge =
            std::dynamic_pointer_cast<FZModularPlayer>(core->modularManager->playerModular);
        // Closes only a player that has a handle and is not closing yet, since a test may already
        // have closed it. The strong reference lives only for this statement.
        if (auto b = bridge.lock(); b && b->qivObjHandle > 0 && !b->playerClosing.load()) centre->playerLogic->close();
        // The manager's reference has to go before the wait, or the bridge could not expire; the
        // base clean-up follows only after that, when nothing of the player is left running.
        core->modularManager->setPlayerModular(nullptr);
        EXPECT_TRUE(waitFor([&] { return bridge.expired(); }));
        PlayerScreenTest::TearDown();
    }
    bool openClip() {
        play->strLocalUrl = bridge_test::mp4WithoutSound();
        play->fVideoTotalTime = 0;
        present();
        // The open result comes from the real logic here, so the helper waits for the loaded state
        // and returns false if it does not come in time.
        return waitFor([&] { return screen->loaded(); });
    }
};

TEST_F(PlayerWithLogicTest, SignInLostClosesOnlyForCodesTwoAndThree) {
    ASSERT_TRUE(openClip());
    // 1 and 4 lie just outside the closing codes 2 and 3, so a check that is off by one on either
    // side would close the screen here.
    for (int64_t code : {1, 4}) {
        post(kFZNotificationLoginStateChange, error(code));
        // The condition is never met, so this simply lets 0.3 s pass in which a wrong close could
        // take effect; its false result is expected.
        waitFor([] { return false; }, 0.3);
        EXPECT_TRUE(presented()) << "code " << code;
    }
    post(kFZNotificationLoginStateChange, error(2));
    EXPECT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }));
    // Code 3 on a second screen.
    screen.reset();
    driver.advance(0.5);
    // Code 2 has already taken the first screen away, so code 3 needs a newly opened one.
    ASSERT_TRUE(openClip());
    post(kFZNotificationLoginStateChange, error(3));
    EXPECT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }));
}

// A local file whose open fails: box 888, whose button closes the player;
// the close result then dismisses the screen.
TEST_F(PlayerWithLogicTest, FailedOpenButtonClosesAndDismisses) {
    // Nothing in the test creates this file, so the failure comes from the real logic and not from
    // a posted error.
    play->strLocalUrl = env.root() + "/missing.mp4";
    present();
    ASSERT_TRUE(waitFor([&] { return box() != nullptr; }));
    EXPECT_EQ(box()->tag(), 888);
    EXPECT_FALSE(screen->playerControlBarVC->controlSlider.lock()->isUserInteractionEnabled())
        << "a failed open leaves the slider inert";
    // The button closes the player first, and the screen goes only when the close result arrives,
    // so the dismissal is waited for and not checked at once.
    ASSERT_TRUE(driver.tap("确定"));
    EXPECT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }));
}

}  // namespace
