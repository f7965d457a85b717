// The player screen's control bar and pop-ups, through the screen on the
// virtual clock with the player logic's replies posted by the test: the
// slider and position label, the rate label, the size mode button, the
// subtitle list and its rows, the definition pop-up, the seek preview's
// sheets and the volume pop-up. PNGs: subtitle list, definition, volume,
// preview, guide.
#include <gtest/gtest.h>

#include <cmath>

#include "core/QECommonKits_FZ.h"
#include "player/FZLogicVolumeControl.h"
#include "player/FZPlayerSlider.h"
#include "player/PlayerDefinitionView.h"
#include "player/PlayerGuideView.h"
#include "player/PlayerSubtitleView.h"
#include "player/PlayerVideoMiniView.h"
#include "player/PlayerVolumeView.h"
#include "player_screen_test_support.h"
#include "ui/NSBundle.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UISlider.h"
#include "ui/UITableView.h"
#include "ui_testing/UITestDriver.h"

namespace {

using screen_test::PlayerScreenTest;

// Adds shortcuts to the control bar on top of PlayerScreenTest. Both helpers go through screen on
// each call and cache nothing, so they follow whichever player screen is presented at that moment.
class ControlBarTest : public PlayerScreenTest {
  protected:
    std::shared_ptr<PlayerControlBarViewController> bar() { return screen->playerControlBarVC; }
    // controlSlider is a weak pointer, so the result is null once the slider is gone; the returned
    // pointer keeps it alive while the caller uses it.
    std::shared_ptr<FZPlayerSlider> slider() { return bar()->controlSlider.lock(); }
};

// Follows one drag from start to end. The touch events are sent straight to the slider, so each
// phase can be checked with position updates slipped in between.
TEST_F(ControlBarTest, PositionFollowsExceptWhileDragging) {
    present();
    EXPECT_FALSE(slider()->isUserInteractionEnabled()) << "inert until the open result";
    opened();
    EXPECT_TRUE(slider()->isUserInteractionEnabled());
    EXPECT_FLOAT_EQ(slider()->maximumValue(), 300);
    // The slider keeps the fraction, while the label drops it: 61.7 s reads 00:01:01, not
    // 00:01:02.
    bar()->showCurrentPos(61.7f);
    EXPECT_FLOAT_EQ(slider()->value(), 61.7f);
    EXPECT_EQ(bar()->timeLabel->text(), "00:01:01/00:05:00");

    slider()->sendActionsForControlEvents(UIControlEventTouchDown);
    EXPECT_FALSE(bar()->bCanChangeSliderValue);
    EXPECT_FALSE(screen->seekTimeView->isHidden()) << "the seek box follows the slider";
    // A playback position that arrives in mid-drag must be ignored by both slider and label, or
    // the thumb would jump away from the finger to 200.
    bar()->showCurrentPos(200);
    EXPECT_FLOAT_EQ(slider()->value(), 61.7f) << "no update during a drag";
    EXPECT_EQ(bar()->timeLabel->text(), "00:01:01/00:05:00");
    // setValue alone stands for the thumb's movement; the ValueChanged event after it is what
    // fills the seek box. The offset of 30 s for a target of 90 s means that it is counted from
    // about 60 s, not from the 61.7 s last shown on the bar.
    slider()->setValue(90);
    slider()->sendActionsForControlEvents(UIControlEventValueChanged);
    EXPECT_EQ(screen->seekTimeLabel->text(), "00:01:30");
    EXPECT_EQ(screen->offsetTimeLabel->text(), "[+00:00:30]");
    driver.snapshot("player-seek-box");
    // Lifting the finger ends the drag: the flag is set again, the box goes, and the next
    // position, 95 s, reaches the label.
    slider()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_TRUE(bar()->bCanChangeSliderValue);
    EXPECT_TRUE(screen->seekTimeView->isHidden());
    bar()->showCurrentPos(95);
    EXPECT_EQ(bar()->timeLabel->text(), "00:01:35/00:05:00");
}

// The maximum comes with a successful open. After an error reply the slider keeps UISlider's
// default range of 0 to 1 and stays inert.
TEST_F(ControlBarTest, FailedOpenLeavesTheSliderWithoutMaximum) {
    present();
    post(kFZNotificationPlayerLoad, error(-1));
    driver.runUntilIdle();
    EXPECT_FALSE(slider()->isUserInteractionEnabled());
    EXPECT_FLOAT_EQ(slider()->maximumValue(), 1);
}

TEST_F(ControlBarTest, RateText) {
    // The unit changes at exactly 1024, where the value is divided by 1024 and given one decimal:
    // 1536 / 1024 = 1.5. Below that the rate is rounded to a whole number, so 99.6 gives 100KB/s.
    const struct {
        float rate;
        const char* text;
    } cases[] = {{1023, "1023KB/s"}, {1024, "1.0MB/s"}, {0, "0KB/s"}, {1536, "1.5MB/s"}, {99.6f, "100KB/s"}};
    // A play type of 0 with a network address makes this a stream. It is set before present(),
    // since the rate label must already be visible without any open result.
    play->iPlayType = 0;
    play->strCurrentUrl = play->strNormalUrl = "http://127.0.0.1:9/v.mp4";
    present();
    EXPECT_FALSE(bar()->speedLabel->isHidden()) << "a stream shows its rate";
    for (const auto& c : cases) {
        bar()->showDownLoadRate(c.rate);
        EXPECT_EQ(bar()->speedLabel->text(), c.text) << c.rate;
    }
}

TEST_F(ControlBarTest, SizeModeButtonAndDoubleTap) {
    present();
    opened();
    auto mode = bar()->screenModeBtn.lock();
    ASSERT_TRUE(mode);
    // The button's tag holds the size mode: 0 is the whole picture and 1 the height mode, and the
    // image follows the tag.
    EXPECT_EQ(mode->tag(), 0);
    ASSERT_TRUE(driver.tap(mode));
    EXPECT_EQ(mode->tag(), 1);
    EXPECT_EQ(mode->imageForState(UIControlStateNormal), player_screen::image("player_height_mode_btn"));
    ASSERT_TRUE(driver.tap(mode));
    EXPECT_EQ(mode->tag(), 0) << "two presses return to the whole picture";
    // A double tap on the video switches it too.
    const CGPoint middle = centreOf(*screen->gestureView);
    // The clock is not advanced between the two taps, so they fall together as one double tap.
    ASSERT_TRUE(driver.tapAt(middle));
    ASSERT_TRUE(driver.tapAt(middle));
    // Gives a pending single tap time to fire; had it been recognised as well, it would have
    // hidden the bars.
    driver.advance(0.5);
    EXPECT_EQ(mode->tag(), 1);
    EXPECT_FALSE(screen->bBarsHidden) << "the double tap is no single tap";
    mode->setTag(7);
    bar()->screenModeAction(nullptr);
    EXPECT_EQ(mode->tag(), 7) << "another tag changes nothing";
}

TEST_F(ControlBarTest, PlayAndPauseButtons) {
    present();
    opened();
    EXPECT_FALSE(paused());
    ASSERT_TRUE(driver.tap(bar()->pauseBtn));
    EXPECT_TRUE(paused());
    EXPECT_FALSE(bar()->playBtn->isHidden());
    // 12 s is longer than the 10 s hide time, so bars still visible here show that pausing holds
    // the timer off.
    driver.advance(12);
    EXPECT_FALSE(screen->bBarsHidden) << "the bars stay while paused";
    ASSERT_TRUE(driver.tap(bar()->playBtn));
    EXPECT_FALSE(paused());
    // Just over 10 s after the tap on play, which counts as the last use and starts the wait
    // again.
    driver.advance(10.5);
    EXPECT_TRUE(screen->bBarsHidden) << "hidden 10 s after the last use";
}

// Adds the subtitle data and row lookup that the pop-up tests share.
class PopupTest : public ControlBarTest {
  protected:
    // Replaces the whole subtitle list with one entry per given state: 0 is not loaded, 1 loading,
    // 2 loaded. Names and addresses count from 1 but table rows from 0, so row 1 is 字幕2 with
    // 2.srt.
    void subtitles(std::initializer_list<int> states) {
        play->marSubTitles.clear();
        int n = 0;
        for (int s : states) {
            auto sub = std::make_shared<FZPlayDataSubTitle>();
            sub->strSubTitleName = "字幕" + std::to_string(++n);
            sub->strUrl = "http://127.0.0.1:9/" + std::to_string(n) + ".srt";
            sub->uSubTitleState = s;
            play->marSubTitles.push_back(sub);
        }
    }
    // Looks the cell up afresh each time, so that it is still right after reloadData. The pointer
    // owns nothing and should not be kept; it is null when the row has no cell of this type.
    PlayerSubtitleCell* cell(long row) {
        return dynamic_cast<PlayerSubtitleCell*>(
            screen->subtitleView->subtitleTableView->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)).get());
    }
};

// Walks one list through its life: waiting for the reply, showing the states, deselecting,
// switching off, choosing another subtitle and closing. Each step starts from the states the
// previous one left.
TEST_F(PopupTest, SubtitleListStatesAndRows) {
    subtitles({0, 2, 0});
    present();
    opened();
    ASSERT_TRUE(driver.tap(screen->subtitleBtn));
    ASSERT_TRUE(screen->subtitleView);
    EXPECT_TRUE(paused()) << "the list pauses";
    EXPECT_FALSE(screen->subtitleBtn->isEnabled());
    auto list = screen->subtitleView;
    // State 0 means that no reply has come yet, which is why the spinner runs although the play
    // data already holds three subtitles.
    EXPECT_EQ(list->enumSubtitleViewState, 0);
    EXPECT_FALSE(list->subtitleLoadingActivityView->isHidden());
    EXPECT_TRUE(list->subtitleLoadingActivityView->isAnimating());

    // A reply without an error object counts as success. It has to be delivered before the rows
    // and notices are checked.
    post("rspVodGetSubTitle:");
    driver.runUntilIdle();
    EXPECT_TRUE(list->subtitleLoadingActivityView->isHidden());
    EXPECT_TRUE(list->noSubtitleL->isHidden());
    // A fresh list shows every row's state: the loaded one is marked.
    ASSERT_TRUE(cell(1));
    EXPECT_FALSE(cell(1)->lineImgV->isHidden());
    EXPECT_FALSE(cell(1)->controlBtn->isHidden());
    EXPECT_TRUE(cell(1)->nameL->textColor()->isEqual(*UIColor::colorWithRed(25 / 255.0, 112 / 255.0, 218 / 255.0, 1)));
    EXPECT_TRUE(cell(0)->lineImgV->isHidden());
    driver.snapshot("player-subtitle-list");

    // The player logic (without a bridge) changes the subtitles' states.
    auto logic = std::make_shared<FZLogicPlayer>();
    centre->setPlayerLogic(logic);
    // The loaded one chosen again: only deselected.
    UITestDriver td;
    ASSERT_TRUE(td.choose(list->subtitleTableView.get(), NSIndexPath::indexPathForRow(1, 0)));
    // Choosing the loaded row must not download it again: the selection is dropped and its state
    // stays 2.
    EXPECT_FALSE(list->selectedIndexPath);
    EXPECT_EQ(play->marSubTitles[1]->uSubTitleState, 2);
    // Its button turns subtitles off.
    ASSERT_TRUE(driver.tap(cell(1)->controlBtn));
    EXPECT_EQ(play->marSubTitles[1]->uSubTitleState, 0);
    EXPECT_TRUE(cell(1)->controlBtn->isHidden());
    EXPECT_TRUE(cell(1)->lineImgV->isHidden());
    // The button has just set this state to 0. It is put back to 2 so that the next choice has a
    // loaded subtitle to unload.
    play->marSubTitles[1]->uSubTitleState = 2;
    list->subtitleTableView->reloadData();

    // Another: the current one is unloaded first, the chosen row spins.
    ASSERT_TRUE(td.choose(list->subtitleTableView.get(), NSIndexPath::indexPathForRow(2, 0)));
    ASSERT_TRUE(list->selectedIndexPath);
    EXPECT_EQ(list->selectedIndexPath->row, 2);
    // The old subtitle goes from 2 to 0 as the new one goes from 0 to 1, so two are never marked
    // as loaded together.
    EXPECT_EQ(play->marSubTitles[1]->uSubTitleState, 0);
    EXPECT_EQ(play->marSubTitles[2]->uSubTitleState, 1);
    EXPECT_FALSE(cell(2)->activityView->isHidden());
    EXPECT_TRUE(cell(2)->activityView->isAnimating());
    EXPECT_TRUE(cell(0)->activityView->isHidden()) << "other rows show no state once one is chosen";
    // The download from a closed port fails; the list hears of it.
    EXPECT_TRUE(waitFor([&] { return logic->runningSubtitleDownloads() == 0; }));
    driver.runUntilIdle();

    // A tap outside the list closes it and plays, whatever the state before.
    ASSERT_TRUE(driver.tapAt(CGPoint{20, 200}));
    driver.advance(0.5);
    EXPECT_FALSE(screen->subtitleView);
    EXPECT_FALSE(paused());
    EXPECT_TRUE(screen->subtitleBtn->isEnabled());
}

// Runs each kind of reply through a new player screen, then reopens the list to check that the
// outcome was remembered by the screen and not just by the list.
TEST_F(PopupTest, SubtitleListNotices) {
    struct Case {
        const char* what;
        int64_t code;  // -1: no error
        bool empty;
        bool failedShown, noneShown;
        int screenState;
    };
    // Error 2 is an answer, not a failure: it ends in state 2 with the "none" notice, just like an
    // empty success. Error 5 ends in state 1 with the failure notice. With rows present neither
    // notice shows.
    const Case cases[] = {
        {"loaded, empty", -1, true, false, true, 2},
        {"loaded, with rows", -1, false, false, false, 2},
        {"no subtitles", 2, true, false, true, 2},
        {"failed", 5, true, true, false, 1},
    };
    for (const Case& c : cases) {
        if (c.empty) {
            subtitles({});
        } else {
            subtitles({0});
        }
        present();
        opened();
        ASSERT_TRUE(driver.tap(screen->subtitleBtn)) << c.what;
        auto list = screen->subtitleView;
        post("rspVodGetSubTitle:", c.code < 0 ? nullptr : error(c.code));
        driver.runUntilIdle();
        EXPECT_EQ(!list->subtitleLoadFailedL->isHidden(), c.failedShown) << c.what;
        EXPECT_EQ(!list->noSubtitleL->isHidden(), c.noneShown) << c.what;
        EXPECT_FALSE(list->subtitleLoadingActivityView->isAnimating()) << c.what;
        EXPECT_EQ(screen->enumSubtitleViewState, c.screenState) << c.what;
        // A list opened later starts in the screen's state.
        screen->subtitleViewWillDismiss();
        ASSERT_TRUE(driver.tap(screen->subtitleBtn)) << c.what;
        // No reply is posted for this second list, so its state and notice can only come from the
        // screen.
        EXPECT_EQ(screen->subtitleView->enumSubtitleViewState, c.screenState) << c.what;
        EXPECT_EQ(!screen->subtitleView->subtitleLoadFailedL->isHidden(), c.failedShown) << c.what;
        // Each round must take its screen down, with time for the animation, before the next one
        // presents its own.
        screen->dismissPlayerViewController();
        driver.advance(0.5);
    }
}

TEST_F(PopupTest, DefinitionButtonsAndChoice) {
    play->iPlayType = 0;
    play->strNormalUrl = "http://127.0.0.1:9/normal.mp4";
    play->strHighUrl = "";
    // The current address decides which definition counts as playing; here it equals the normal
    // one, hence the 标清 title and the selected normal button.
    play->strCurrentUrl = play->strNormalUrl;
    present();
    opened();
    EXPECT_EQ(screen->definitionBtn->titleForState(UIControlStateNormal), "标清");
    ASSERT_TRUE(driver.tap(screen->definitionBtn));
    ASSERT_TRUE(screen->definitionView);
    EXPECT_FALSE(screen->definitionView->hignDefinitionBtn->isEnabled()) << "no high address";
    EXPECT_TRUE(screen->definitionView->normalDefinitionBtn->isEnabled());
    EXPECT_TRUE(screen->definitionView->normalDefinitionBtn->isSelected());
    driver.snapshot("player-definition");
    // The one playing: the pop-up only closes.
    ASSERT_TRUE(driver.tap(screen->definitionView->normalDefinitionBtn));
    EXPECT_FALSE(screen->definitionView);
    EXPECT_FALSE(screen->definitionChangingStateView);

    // The address is added while the pop-up is closed; the buttons are worked out again at each
    // opening, so high is now enabled but not selected.
    play->strHighUrl = "http://127.0.0.1:9/high.mp4";
    ASSERT_TRUE(driver.tap(screen->definitionBtn));
    EXPECT_TRUE(screen->definitionView->hignDefinitionBtn->isEnabled());
    EXPECT_FALSE(screen->definitionView->hignDefinitionBtn->isSelected());
    // A second tap on the opener closes it.
    ASSERT_TRUE(driver.tap(screen->definitionBtn));
    EXPECT_FALSE(screen->definitionView);
    ASSERT_TRUE(driver.tap(screen->definitionBtn));
    // The other one: the switch is asked for; the cover shows until the next open result.
    play->movieType = 1;  // the button follows the play type, not the movie type
    // The player logic (without a bridge) makes the chosen address the current one.
    centre->setPlayerLogic(std::make_shared<FZLogicPlayer>());
    screen->definitionView->highDefinitionAction(nullptr);
    driver.runUntilIdle();
    // The title already changes when the switch is requested, while the cover stays up and the
    // subtitle button stays disabled until the open result.
    EXPECT_EQ(screen->definitionBtn->titleForState(UIControlStateNormal), "高清");
    EXPECT_FALSE(screen->definitionView);
    ASSERT_TRUE(screen->definitionChangingStateView);
    EXPECT_NE(UIDriver::findText(PlayerViewController::kSwitchingText), nullptr);
    EXPECT_FALSE(screen->subtitleBtn->isEnabled());
    driver.snapshot("player-definition-switching");
    // Posts a further open result on the same screen, which ends the switch.
    opened();
    EXPECT_FALSE(screen->definitionChangingStateView);
    EXPECT_TRUE(screen->subtitleBtn->isEnabled());
}

// Index 0 is the first sheet's top-left picture; 123 the picture in row 2,
// column 3 of the second sheet; past the sheets the first one; none without sheets.
TEST_F(PopupTest, PreviewSheetsAndPictures) {
    // Records each address asked for. The loader sets its picture at once, so the spinner must be
    // hidden as soon as showPreviewIndex returns.
    std::vector<std::string> loads;
    player_screen::setImageLoader([&](UIImageView& v, const std::string& url) {
        loads.push_back(url);
        v.setImage(UIImage::imageWithColor(0.2, 0.6, 0.3, 1, CGSize{900, 500}));
    });
    play->marBigScreenSnptUrl = {"http://127.0.0.1:9/s0.jpg", "http://127.0.0.1:9/s1.jpg"};
    NSBundle::mainBundle();
    PlayerVideoMiniView::registerInterfaceFile();
    auto mini = std::dynamic_pointer_cast<PlayerVideoMiniView>(
        NSBundle::mainBundle()->loadNibNamed(PlayerVideoMiniView::kInterfaceFile, nullptr).front());
    ASSERT_TRUE(mini);
    auto content = mini->videoContentImageView.lock();
    // The window is the size of one picture. The sheet behind it is moved left and up by whole
    // pictures, and clipping hides the rest.
    const CGSize w = mini->videoWindow.lock()->frame().size;
    EXPECT_TRUE(mini->videoWindow.lock()->clipsToBounds());
    struct Case {
        int index;
        const char* sheet;
        int row, column;
    };
    // A sheet holds 10 by 10 pictures: 123 is sheet 1, remainder 23, so row 2, column 3. For 250
    // there is no sheet 2, so the first is used, but the remainder 50 still gives row 5, column 0.
    const Case cases[] = {{0, "s0", 0, 0}, {123, "s1", 2, 3}, {5, "s0", 0, 5}, {199, "s1", 9, 9}, {250, "s0", 5, 0}};
    for (const Case& c : cases) {
        mini->showPreviewIndex(c.index);
        EXPECT_NE(mini->strLastSnpUrl.find(c.sheet), std::string::npos) << c.index;
        EXPECT_FLOAT_EQ(content->frame().origin.y, -w.height * c.row) << c.index;
        EXPECT_FLOAT_EQ(content->frame().origin.x, -w.width * c.column) << c.index;
        EXPECT_TRUE(mini->loadingActivityView.lock()->isHidden());
    }
    // Each case needs a different sheet from the one before, so all five load, and going back to
    // an earlier sheet loads it again.
    EXPECT_EQ(loads, (std::vector<std::string>{"http://127.0.0.1:9/s0.jpg", "http://127.0.0.1:9/s1.jpg",
                                               "http://127.0.0.1:9/s0.jpg", "http://127.0.0.1:9/s1.jpg",
                                               "http://127.0.0.1:9/s0.jpg"}))
        << "a sheet is loaded once while the index stays within it";
    // With the sheets gone, the old picture must be cleared and not left standing for the wrong
    // position.
    play->marBigScreenSnptUrl.clear();
    mini->showPreviewIndex(3);
    EXPECT_EQ(content->image(), nullptr);
    EXPECT_FALSE(mini->loadingActivityView.lock()->isHidden());
    EXPECT_TRUE(mini->loadingActivityView.lock()->isAnimating());
}

// With preview sheets the slider shows the preview instead of the seek box,
// placed over the thumb and never past the control bar.
TEST_F(PopupTest, SliderShowsThePreview) {
    int loads = 0;
    player_screen::setImageLoader([&](UIImageView& v, const std::string&) {
        ++loads;
        v.setImage(UIImage::imageWithColor(0.2, 0.3, 0.6, 1, CGSize{900, 500}));
    });
    play->marBigScreenSnptUrl = {"http://127.0.0.1:9/s0.jpg"};
    present();
    opened();
    auto s = slider();
    s->sendActionsForControlEvents(UIControlEventTouchDown);
    // Both ends and the middle of the 300 s range. At the ends a preview centred on the thumb
    // would stick out past the bar, so these values test the clamping.
    for (float v : {0.0f, 150.0f, 300.0f}) {
        s->setValue(v);
        s->sendActionsForControlEvents(UIControlEventValueChanged);
        ASSERT_TRUE(screen->videoMiniView) << v;
        EXPECT_TRUE(screen->seekTimeView->isHidden());
        auto holder = screen->controlBarView.lock();
        const CGRect f = screen->videoMiniView->frame();
        EXPECT_GE(f.origin.x, 0) << v;
        EXPECT_LE(f.origin.x + f.size.width, holder->frame().size.width) << v;
        // The preview sits 5 points above the control bar, rounded down to a whole point.
        EXPECT_FLOAT_EQ(f.origin.y, std::floor(holder->frame().origin.y - f.size.height - 5));
        EXPECT_EQ(screen->videoMiniView->playedTimeLabel.lock()->text(),
                  QECommonKits_FZ::formatTimeBySecond(static_cast<int>(v)));
    }
    // The three positions share the single sheet, so moving the thumb only shifts it.
    EXPECT_EQ(loads, 1);
    driver.snapshot("player-preview");
    s->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_FALSE(screen->videoMiniView);
}

TEST_F(PopupTest, VolumePopupFollowsTheSystemVolume) {
    // Set up before the first volume call, because the volume control needs a player module to act
    // on.
    core->modularManager->setPlayerModular(FZModularPlayer::create());
    auto control = centre->playerVolumeControl;
    control->setVolumeValue(40);
    present();
    opened();
    ASSERT_TRUE(driver.tap(bar()->volumeBtn));
    ASSERT_TRUE(screen->volumeView);
    auto slider = screen->volumeView->volumeSlider;
    EXPECT_FLOAT_EQ(slider->value(), 40);
    EXPECT_FLOAT_EQ(slider->maximumValue(), 100);
    // In a rotation matrix b is the sine of the angle, so -1 means -90 degrees, which stands the
    // slider upright.
    EXPECT_NEAR(slider->transform().b, -1, 1e-6) << "a quarter turn anticlockwise";
    // The system reports volume from 0 to 1 and the slider runs from 0 to 100, so 0.7 must arrive
    // as about 70. The steps below check the opposite way, from slider to control.
    AudioSessionHardwareVolumeChanged(0.7f);
    driver.runUntilIdle();
    EXPECT_NEAR(slider->value(), 70, 0.5);
    slider->setValue(25);
    slider->sendActionsForControlEvents(UIControlEventValueChanged);
    EXPECT_NEAR(control->getVolumeValue(), 25, 0.5);
    driver.snapshot("player-volume");
    ASSERT_TRUE(driver.tap(bar()->volumeBtn));
    EXPECT_FALSE(screen->volumeView) << "a second tap closes it";
}

// The guide pauses playback and blocks the subtitle button until it is dismissed, which undoes
// both.
TEST_F(PopupTest, GuideOnTheFirstOpenOnly) {
    qe_globalClassObject<FZAppData>()->setBPlayerFirstStart(true);
    present();
    opened();
    EXPECT_TRUE(paused());
    EXPECT_FALSE(screen->subtitleBtn->isEnabled());
    driver.snapshot("player-guide");
    ASSERT_TRUE(driver.tap("知道了"));
    EXPECT_FALSE(paused());
    EXPECT_TRUE(screen->subtitleBtn->isEnabled());
    EXPECT_EQ(UIDriver::findText("知道了"), nullptr);
    // A second open result on the same screen, as after a definition change, must not bring the
    // guide back.
    opened();
    EXPECT_EQ(UIDriver::findText("知道了"), nullptr) << "once only";
}

}  // namespace
