/*
 * Builds the playback control bar in code and links its controls to the player logic, the
 * hide-bars timer and the delegate. loadView() registers a builder and loads it with the
 * controller as owner, and the builder fills the controller's fields. Taps and drags go out to the
 * logic, while positions and download rates come back through showCurrentPos() and
 * showDownLoadRate(). The slider takes no touches until a load result without a parameter arrives,
 * and bCanChangeSliderValue keeps playback from moving it during a drag.
 */
#include "player/PlayerControlBarViewController.h"

#include <cstdio>

#include "core/FZPlayData.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/notification_center.h"
#include "player/FZLogicPlayerHideBarsTimer.h"
#include "player/FZPlayerSlider.h"
#include "player/PlayerScreenSupport.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

namespace {

// The pressed picture is looked up under the same name with "_down" added, so "player_play_btn"
// needs a "player_play_btn_down" beside it.
std::shared_ptr<UIButton> imageButton(CGRect frame, const std::string& name) {
    auto b = std::make_shared<UIButton>(frame);
    b->setImage(player_screen::image(name), UIControlStateNormal);
    b->setImage(player_screen::image(name + "_down"), UIControlStateHighlighted);
    return b;
}

std::shared_ptr<UILabel> smallLabel(CGRect frame, NSTextAlignment alignment) {
    auto l = std::make_shared<UILabel>(frame);
    l->setBackgroundColor(UIColor::clearColor());
    l->setTextColor(UIColor::whiteColor());
    l->setFont(UIFont::systemFontOfSize(11));
    l->setTextAlignment(alignment);
    return l;
}

// The cast drops the fraction: 59.9 is formatted as 59 seconds.
std::string timeText(float seconds) { return QECommonKits_FZ::formatTimeBySecond(static_cast<int>(seconds)); }

}  // namespace

void PlayerControlBarViewController::registerInterfaceFile() {
    // The lambda captures nothing: the controller reaches it as the owner at load time, so one
    // registration serves every bar.
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>& owner) {
        auto bar = std::dynamic_pointer_cast<PlayerControlBarViewController>(owner);
        // Frames are worked out for a width of 480. On a wider bar the flexible widths stretch the
        // background and the slider, and the flexible left margins keep the speed label and the
        // right-hand buttons at their distance from the right edge.
        const float w = 480, h = kHeight;
        auto view = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
        view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        view->setBackgroundColor(UIColor::clearColor());
        // Without a controller as owner there are no fields to fill, so just the empty view is
        // returned.
        if (!bar) return std::vector<std::shared_ptr<NSObject>>{view};
        bar->controlBackgroundImgV = std::make_shared<UIImageView>(CGRect{{0, 0}, {w, h}});
        bar->controlBackgroundImgV->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        view->addSubview(bar->controlBackgroundImgV);
        bar->playBtn = imageButton(CGRect{{8, 2}, {40, 40}}, "player_play_btn");
        bar->playBtn->setAccessibilityLabel("播放");
        // Play and pause share one frame, so exactly one of them may be visible; the bar starts
        // out showing pause.
        bar->playBtn->setHidden(true);
        bar->playBtn->addTarget(bar, &PlayerControlBarViewController::playAction, UIControlEventTouchUpInside);
        bar->pauseBtn = imageButton(CGRect{{8, 2}, {40, 40}}, "player_pause_btn");
        bar->pauseBtn->setAccessibilityLabel("暂停");
        bar->pauseBtn->addTarget(bar, &PlayerControlBarViewController::pauseAction, UIControlEventTouchUpInside);
        view->addSubview(bar->playBtn);
        view->addSubview(bar->pauseBtn);
        // The slider starts 63 points from the bar's left edge.
        bar->controlSliderHeld = std::make_shared<FZPlayerSlider>(CGRect{{63, 4}, {w - 63 - 150, 20}});
        bar->controlSliderHeld->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        // The slider is made in code here, so its image setup has to be called by hand.
        bar->controlSliderHeld->awakeFromNib();
        // Touches stay off until rspLoadResult() has set the maximum; before that a slider value
        // does not stand for a second of the video.
        bar->controlSliderHeld->setUserInteractionEnabled(false);
        // controlSlider is a weak reference that the other methods lock; controlSliderHeld is the
        // owning one.
        bar->controlSlider = bar->controlSliderHeld;
        auto& s = *bar->controlSliderHeld;
        s.addTarget(bar, &PlayerControlBarViewController::sliderBeginAction, UIControlEventTouchDown);
        s.addTarget(bar, &PlayerControlBarViewController::sliderChangeAction, UIControlEventValueChanged);
        // A release outside the slider counts as an end too. Otherwise the flag cleared at touch
        // down would stay false and the bar would stop following playback.
        s.addTarget(bar, &PlayerControlBarViewController::sliderEndAction,
                    UIControlEventTouchUpInside | UIControlEventTouchUpOutside);
        s.addTarget(bar, &PlayerControlBarViewController::sliderCancelAction, UIControlEventTouchCancel);
        view->addSubview(bar->controlSliderHeld);
        bar->timeLabel = smallLabel(CGRect{{63, 24}, {130, 18}}, NSTextAlignmentLeft);
        bar->timeLabel->setText("00:00:00/00:00:00");
        view->addSubview(bar->timeLabel);
        // The x works out as 480 - 63 - 150 - 70 + 63 = 260, so the label ends at 330, level with
        // the slider's right end (63 + 267).
        bar->speedLabel = smallLabel(CGRect{{w - 63 - 150 - 70 + 63, 24}, {70, 18}}, NSTextAlignmentRight);
        bar->speedLabel->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        view->addSubview(bar->speedLabel);
        bar->definitionL = smallLabel(CGRect{{w - 140, 0}, {1, 1}}, NSTextAlignmentLeft);
        bar->definitionL->setHidden(true);
        view->addSubview(bar->definitionL);
        bar->definitionBtn = std::make_shared<UIButton>(CGRect{{w - 140, 0}, {1, 1}});
        bar->definitionBtn->setHidden(true);
        view->addSubview(bar->definitionBtn);
        bar->volumeBtn = imageButton(CGRect{{w - 136, 2}, {40, 40}}, "player_volume_btn");
        bar->volumeBtn->setAccessibilityLabel("音量");
        bar->volumeBtn->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        bar->volumeBtn->addTarget(bar, &PlayerControlBarViewController::soundAction, UIControlEventTouchUpInside);
        view->addSubview(bar->volumeBtn);
        bar->screenModeBtnHeld = imageButton(CGRect{{w - 88, 2}, {40, 40}}, "player_width_mode_btn");
        bar->screenModeBtnHeld->setAccessibilityLabel("画面");
        // The tag holds the current picture mode, which screenModeAction() reads and switches.
        bar->screenModeBtnHeld->setTag(0);
        bar->screenModeBtnHeld->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        bar->screenModeBtnHeld->addTarget(bar, &PlayerControlBarViewController::screenModeAction,
                                          UIControlEventTouchUpInside);
        bar->screenModeBtn = bar->screenModeBtnHeld;
        view->addSubview(bar->screenModeBtnHeld);
        return std::vector<std::shared_ptr<NSObject>>{view};
    });
}

// The connections need a shared_ptr to the bar, which does not exist yet inside the constructor. A
// bar made without this function gets no load results, positions or rates.
std::shared_ptr<PlayerControlBarViewController> PlayerControlBarViewController::make() {
    auto bar = std::make_shared<PlayerControlBarViewController>();
    NSNotificationCenter::defaultCenter().addObserver(bar, &PlayerControlBarViewController::rspLoadResult,
                                                      kFZNotificationPlayerLoad);
    if (auto logic = player_screen::playerLogic()) {
        logic->setShowCurrentPosDelegate(bar);
        logic->setShowDownLoadRateDelegate(bar);
    }
    return bar;
}

PlayerControlBarViewController::PlayerControlBarViewController() = default;

PlayerControlBarViewController::~PlayerControlBarViewController() {
    // Removed by raw pointer, since shared_from_this() no longer works in a destructor.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

void PlayerControlBarViewController::loadView() {
    registerInterfaceFile();
    auto objects =
        NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, std::static_pointer_cast<NSObject>(shared_from_this()));
    // The builder puts the bar's view first in its list; an empty list or an object of another
    // type gives a plain view of the same size instead.
    auto view = objects.empty() ? nullptr : std::dynamic_pointer_cast<UIView>(objects.front());
    setView(view ? view : std::make_shared<UIView>(CGRect{{0, 0}, {480, kHeight}}));
}

// Uses the fields without null tests, so the builder must have run in loadView() before this.
void PlayerControlBarViewController::viewDidLoad() {
    if (auto bg = player_screen::image("player_controlbar")) {
        controlBackgroundImgV->setImage(
            bg->resizableImageWithCapInsets(UIEdgeInsetsMake(5, 5, 5, 5), UIImageResizingModeStretch));
    }
    if (qe_globalClassObject<FZPlayData>()->iPlayType == 1) speedLabel->setHidden(true);
}

void PlayerControlBarViewController::pauseAction(UIButton*) {
    // The buttons are null until the view is loaded, and this may be called before that.
    if (!isViewLoaded()) view();
    playBtn->setHidden(false);
    pauseBtn->setHidden(true);
    if (auto logic = player_screen::playerLogic()) logic->pause();
    if (auto t = player_screen::hideBarsTimer()) t->pause();
}

void PlayerControlBarViewController::playAction(UIButton*) {
    if (!isViewLoaded()) view();
    playBtn->setHidden(true);
    pauseBtn->setHidden(false);
    if (auto logic = player_screen::playerLogic()) logic->play();
    // Starts the hide-bars countdown again, which pauseAction() had stopped along with the video.
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
}

void PlayerControlBarViewController::sliderBeginAction(UISlider*) {
    // From here showCurrentPos() is ignored; both ways out of a drag, end and cancel, must set the
    // flag back.
    bCanChangeSliderValue = false;
    if (auto t = player_screen::hideBarsTimer()) t->pause();
    if (auto d = delegate.lock()) d->sliderBeginAction();
}

// Passes the value on for display without seeking. Dragging from 60 to 300 reports the values
// between to the delegate, and sliderEndAction() then makes a single seek to 300.
void PlayerControlBarViewController::sliderChangeAction(UISlider* sender) {
    if (auto d = delegate.lock()) d->sliderChangeActionWithValue(sender ? sender->value() : 0);
}

void PlayerControlBarViewController::sliderEndAction(UISlider* sender) {
    bCanChangeSliderValue = true;
    if (auto logic = player_screen::playerLogic(); logic && sender) logic->seek(sender->value());
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
    if (auto d = delegate.lock()) d->sliderEndAction();
}

// Ends the drag like sliderEndAction() but without a seek, so the next showCurrentPos() takes the
// slider back to the playing position.
void PlayerControlBarViewController::sliderCancelAction(UISlider*) {
    bCanChangeSliderValue = true;
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
    if (auto d = delegate.lock()) d->sliderCancelAction();
}

void PlayerControlBarViewController::soundAction(UIButton* sender) {
    if (auto d = delegate.lock()) d->soundAction(sender);
}

void PlayerControlBarViewController::screenModeAction(UIButton*) {
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
    auto btn = screenModeBtn.lock();
    if (!btn) return;
    auto logic = player_screen::playerLogic();
    // Tag 0 goes to align mode 1 and tag 1 goes back to 0. Tag 2 is treated like 1, though it is
    // not set here; other tags change nothing. Tag and pictures switch even when there is no
    // player logic.
    if (btn->tag() == 0) {
        if (logic) logic->setVideoAlignmode(1);
        btn->setTag(1);
        btn->setImage(player_screen::image("player_height_mode_btn"), UIControlStateNormal);
        btn->setImage(player_screen::image("player_height_mode_btn_down"), UIControlStateHighlighted);
    } else if (btn->tag() == 1 || btn->tag() == 2) {
        if (logic) logic->setVideoAlignmode(0);
        btn->setTag(0);
        btn->setImage(player_screen::image("player_width_mode_btn"), UIControlStateNormal);
        btn->setImage(player_screen::image("player_width_mode_btn_down"), UIControlStateHighlighted);
    }
}

void PlayerControlBarViewController::showCurrentPos(float seconds) {
    // Holds the time label as well as the slider during a drag, and drops positions that come
    // before the labels exist.
    if (!bCanChangeSliderValue || !isViewLoaded()) return;
    if (auto s = controlSlider.lock()) s->setValue(seconds);
    timeLabel->setText(timeText(seconds) + "/" + timeText(qe_globalClassObject<FZPlayData>()->fVideoTotalTime));
}

std::string PlayerControlBarViewController::rateText(float r) {
    char text[64];
    // The rate is in KB/s: 512 gives "512KB/s" and 1536 gives "1.5MB/s". The test comes before
    // rounding, so 1023.6 still reads "1024KB/s".
    if (r >= 1024) {
        std::snprintf(text, sizeof text, "%.1fMB/s", static_cast<double>(r) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.fKB/s", static_cast<double>(r));
    }
    return text;
}

void PlayerControlBarViewController::showDownLoadRate(float r) {
    if (isViewLoaded()) speedLabel->setText(rateText(r));
}

void PlayerControlBarViewController::rspLoadResult(const NSNotification& n) {
    // A parameter in the notification means the load did not succeed, and the slider is left as it
    // was.
    if (!NSNotification_FZ::parameter(n).isNil()) return;
    // Calling view() loads the view if needed, so the builder has set controlSlider before it is
    // locked below.
    view()->setUserInteractionEnabled(true);
    if (auto s = controlSlider.lock()) {
        s->setUserInteractionEnabled(true);
        // With the length in seconds as maximum, slider values are seconds: in a video of 3600 the
        // middle is 1800, which seek() and showCurrentPos() use unconverted.
        s->setMaximumValue(qe_globalClassObject<FZPlayData>()->fVideoTotalTime);
    }
}
