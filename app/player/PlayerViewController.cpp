/*
 * Runs the player screen: builds its views in code, starts the video through the shared player
 * logic, and turns gestures, notifications and timers into calls on that logic and the control
 * bar. Creation goes through make(); loadView then builds the views, viewDidLoad requests the
 * video and arms a time-out, and the open result enables the controls. A normal close is a request
 * to the logic, whose close notification later dismisses the screen. The flags for hidden bars, a
 * loaded video and a pause to be kept carry state between these paths.
 */
#include "player/PlayerViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicPrivPassword.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZDeviceData.h"
#include "core/FZLogicCenter.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "player/FZLogicVolumeControl.h"
#include "player/FZPlayerBridge.h"
#include "player/FZPlayerSlider.h"
#include "player/PlayerLoadingPercentView.h"
#include "player/PlayerScreenSupport.h"
#include "player/PlayerVideoMiniView.h"
#include "player/PlayerVolumeView.h"
#include "player/videoView.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits_MessageBox.h"
#include "qe_framework/UIView_QEUI.h"
#include "qe_framework/UIView_x.h"
#include "ui/CALayer.h"
#include "ui/NSBundle.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIControl.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIPanGestureRecognizer.h"
#include "ui/UIScreen.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

const char* const kGetSubTitle = "rspVodGetSubTitle:";
// The platform's notification before the status bar turns with the device
// (posted by a host that turns; the phone-sized desktop window does not).
const char* const UIApplicationWillChangeStatusBarOrientationNotification =
    "UIApplicationWillChangeStatusBarOrientationNotification";

std::shared_ptr<FZPlayData> playData() { return qe_globalClassObject<FZPlayData>(); }

// The cast drops the fraction, so 59.9 is shown as 59 seconds.
std::string timeText(float seconds) { return QECommonKits_FZ::formatTimeBySecond(static_cast<int>(seconds)); }

std::shared_ptr<UILabel> label(CGRect frame, float size, NSTextAlignment alignment) {
    auto l = std::make_shared<UILabel>(frame);
    l->setBackgroundColor(UIColor::clearColor());
    l->setTextColor(UIColor::whiteColor());
    l->setFont(UIFont::systemFontOfSize(size));
    l->setTextAlignment(alignment);
    return l;
}

std::shared_ptr<UIButton> titleButton(CGRect frame, const std::string& title) {
    auto b = std::make_shared<UIButton>(frame);
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    b->setTitleColor(UIColor::grayColor(), UIControlStateDisabled);
    return b;
}

// The pressed picture is found by name: player_lock needs a partner called player_lock_down.
void setLockImages(UIButton& b, const std::string& name) {
    b.setImage(player_screen::image(name), UIControlStateNormal);
    b.setImage(player_screen::image(name + "_down"), UIControlStateHighlighted);
}

}  // namespace

// ---- The interface file ----

void PlayerViewController::registerInterfaceFiles() {
    // The builders have to be registered before a view is asked for by name, both here in loadView
    // and later when the pop-ups open.
    PlayerControlBarViewController::registerInterfaceFile();
    PlayerVolumeView::registerInterfaceFile();
    PlayerSubtitleView::registerInterfaceFile();
    PlayerDefinitionView::registerInterfaceFile();
    PlayerGuideView::registerInterfaceFile();
    PlayerVideoMiniView::registerInterfaceFile();
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>& owner) {
        const CGRect screen = UIScreen::mainScreen()->bounds();
        const float w = screen.size.width, h = screen.size.height;
        auto view = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
        view->setBackgroundColor(UIColor::blackColor());
        view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        auto pc = std::dynamic_pointer_cast<PlayerViewController>(owner);
        // The pieces below are stored in the owner's members and use it as their action target, so
        // another kind of owner gets just the bare black view.
        if (!pc) return std::vector<std::shared_ptr<NSObject>>{view};
        const unsigned fill = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;

        // The order of adding is the stacking order: the video lies lowest, the loading picture
        // over it, then the gesture layer. The bars come later and therefore receive their touches
        // before the gesture layer does.
        pc->playerVideoView = std::make_shared<videoView>(CGRect{{0, 0}, {w, h}});
        pc->playerVideoView->setAutoresizingMask(fill);
        view->addSubview(pc->playerVideoView);
        pc->playerBackImgV = std::make_shared<UIImageView>(CGRect{{0, 0}, {w, h}});
        pc->playerBackImgV->setAutoresizingMask(fill);
        view->addSubview(pc->playerBackImgV);

        pc->gestureView = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
        pc->gestureView->setAutoresizingMask(fill);
        pc->gestureView->setBackgroundColor(UIColor::clearColor());
        auto doubleTap = std::make_shared<UITapGestureRecognizer>(pc, &PlayerViewController::doubleTapGesture);
        doubleTap->setNumberOfTapsRequired(2);
        auto singleTap = std::make_shared<UITapGestureRecognizer>(pc, &PlayerViewController::controlBarGesture);
        pc->panGesture = std::make_shared<UIPanGestureRecognizer>(pc, &PlayerViewController::progressAndSoundGesture);
        pc->gestureView->addGestureRecognizer(doubleTap);
        pc->gestureView->addGestureRecognizer(singleTap);
        pc->gestureView->addGestureRecognizer(pc->panGesture);
        // Owned here in addition to the weak singleTapGesture; viewDidLoad needs doubleTapHeld_ to
        // make the single tap wait for the double tap.
        pc->doubleTapHeld_ = doubleTap;
        pc->singleTapHeld_ = singleTap;
        pc->doubleTapGesture_ = doubleTap;
        pc->singleTapGesture = singleTap;
        view->addSubview(pc->gestureView);

        pc->airPlayView = std::make_shared<UIView>(CGRect{{w / 2 - 110, h / 2 - 30}, {220, 60}});
        pc->airPlayView->setBackgroundColor(UIColor::colorWithWhite(0.1, 0.8));
        pc->airPlayView->addSubview(label(CGRect{{0, 0}, {220, 60}}, 14, NSTextAlignmentCenter));
        // The label added on the line before is the last subview, which is what makes this static
        // cast valid.
        std::static_pointer_cast<UILabel>(pc->airPlayView->subviews().back())->setText("视频正在外接屏幕上播放");
        pc->airPlayView->setHidden(true);
        view->addSubview(pc->airPlayView);

        pc->seekTimeView = std::make_shared<UIView>(CGRect{{w / 2 - 75, h / 2 - 35}, {150, 70}});
        pc->seekTimeImgV = std::make_shared<UIImageView>(CGRect{{0, 0}, {150, 70}});
        pc->seekTimeImgV->setBackgroundColor(UIColor::colorWithWhite(0, 0.6));
        pc->seekTimeLabel = label(CGRect{{0, 8}, {150, 30}}, 20, NSTextAlignmentCenter);
        pc->offsetTimeLabel = label(CGRect{{0, 38}, {150, 24}}, 14, NSTextAlignmentCenter);
        pc->seekTimeView->addSubview(pc->seekTimeImgV);
        pc->seekTimeView->addSubview(pc->seekTimeLabel);
        pc->seekTimeView->addSubview(pc->offsetTimeLabel);
        pc->seekTimeView->setHidden(true);
        // The box lies above the gesture layer in the middle of the screen, so it must let touches
        // through.
        pc->seekTimeView->setUserInteractionEnabled(false);
        view->addSubview(pc->seekTimeView);

        pc->bufferPercentView =
            std::make_shared<PlayerLoadingPercentView>(CGRect{{w / 2 - 50, h / 2 - 50}, {100, 100}});
        pc->bufferPercentView->awakeFromNib();
        pc->bufferPercentView->setHidden(true);
        pc->bufferPercentView->setUserInteractionEnabled(false);
        view->addSubview(pc->bufferPercentView);

        pc->titleView = std::make_shared<UIView>(CGRect{{0, 0}, {w, 44}});
        pc->titleView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        pc->headlineImgV = std::make_shared<UIImageView>(CGRect{{0, 0}, {w, 44}});
        pc->headlineImgV->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        pc->titleView->addSubview(pc->headlineImgV);
        pc->closeBtn = titleButton(CGRect{{4, 2}, {50, 40}}, "返回");
        pc->closeBtn->addTarget(pc, &PlayerViewController::closeAction, UIControlEventTouchUpInside);
        pc->titleView->addSubview(pc->closeBtn);
        pc->titleLabel = label(CGRect{{58, 0}, {w - 58 - 110, 44}}, 15, NSTextAlignmentLeft);
        pc->titleLabel->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        pc->titleView->addSubview(pc->titleLabel);
        // A starting title; showCurrentDefinition replaces it for a network stream, and local play
        // hides the button.
        pc->definitionBtn = titleButton(CGRect{{w - 104, 2}, {50, 40}}, "标清");
        pc->definitionBtn->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        pc->definitionBtn->addTarget(pc, &PlayerViewController::definitionAction, UIControlEventTouchUpInside);
        pc->titleView->addSubview(pc->definitionBtn);
        pc->subtitleBtn = titleButton(CGRect{{w - 52, 2}, {50, 40}}, "字幕");
        pc->subtitleBtn->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        pc->subtitleBtn->addTarget(pc, &PlayerViewController::subtitleAction, UIControlEventTouchUpInside);
        pc->titleView->addSubview(pc->subtitleBtn);
        view->addSubview(pc->titleView);

        // An empty holder at the bottom edge. viewDidLoad puts the control bar's own view into it,
        // and showing or hiding the bar moves this holder.
        pc->controlBarViewHeld_ = std::make_shared<UIView>(
            CGRect{{0, h - PlayerControlBarViewController::kHeight}, {w, PlayerControlBarViewController::kHeight}});
        pc->controlBarViewHeld_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth |
                                                     UIViewAutoresizingFlexibleTopMargin);
        pc->controlBarView = pc->controlBarViewHeld_;
        view->addSubview(pc->controlBarViewHeld_);

        // The lock button lies above everything else of the screen.
        pc->screenLockBtnHeld_ = std::make_shared<UIButton>(CGRect{{8, h / 2 - 22}, {44, 44}});
        pc->screenLockBtnHeld_->setAccessibilityLabel("锁屏");
        pc->screenLockBtnHeld_->setAutoresizingMask(UIViewAutoresizingFlexibleTopMargin |
                                                    UIViewAutoresizingFlexibleBottomMargin);
        setLockImages(*pc->screenLockBtnHeld_, "player_unlock");
        pc->screenLockBtnHeld_->addTarget(pc, &PlayerViewController::screenLockAction, UIControlEventTouchUpInside);
        pc->screenLockBtn = pc->screenLockBtnHeld_;
        view->addSubview(pc->screenLockBtnHeld_);
        return std::vector<std::shared_ptr<NSObject>>{view};
    });
}

// ---- Creation and loading ----

std::shared_ptr<PlayerViewController> PlayerViewController::make() {
    // The object must be owned by a shared pointer before the steps below, because registering the
    // observers and handing over the delegate both need one. That is why they are here and not in
    // the constructor.
    auto pc = std::make_shared<PlayerViewController>();
    auto logic = player_screen::playerLogic();
    if (logic) logic->loadPlayerModular();
    pc->observeAll();
    if (logic) logic->setBufferPercentDelegate(pc);
    pc->enumSubtitleViewState = 0;
    pc->bShouldAutorotate = true;
    return pc;
}

PlayerViewController::PlayerViewController() = default;

// Removes the registrations made under this address and stops pending timers. It works with the
// raw pointer, since self() cannot be used once the last shared owner is gone.
PlayerViewController::~PlayerViewController() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    endTimers();
}

// Needs a living shared owner, so it must not be called from the constructor or the destructor.
std::shared_ptr<PlayerViewController> PlayerViewController::self() {
    return std::static_pointer_cast<PlayerViewController>(shared_from_this());
}

void PlayerViewController::observeAll() {
    auto me = self();
    auto& c = NSNotificationCenter::defaultCenter();
    c.addObserver(me, &PlayerViewController::rspPlayerLoad, kFZNotificationPlayerLoad);
    c.addObserver(me, &PlayerViewController::rspPlayerClose, kFZNotificationPlayerClose);
    c.addObserver(me, &PlayerViewController::rspVodGetSubTitle, kGetSubTitle);
    c.addObserver(me, &PlayerViewController::loginStateChange, kFZNotificationLoginStateChange);
    c.addObserver(me, &PlayerViewController::applicationWillEnterForegroundNotification,
                  UIApplicationWillEnterForegroundNotification);
    c.addObserver(me, &PlayerViewController::applicationWillChangeStatusBarOrientationNotification,
                  UIApplicationWillChangeStatusBarOrientationNotification);
    c.addObserver(me, &PlayerViewController::applicationWillResignActiveNotification,
                  UIApplicationWillResignActiveNotification);
    c.addObserver(me, &PlayerViewController::applicationDidBecomeActiveNotification,
                  UIApplicationDidBecomeActiveNotification);
    c.addObserver(me, &PlayerViewController::applicationWillTerminateNotification,
                  UIApplicationWillTerminateNotification);
    // The two lambdas are registered under this, so removeObserver(this) finds them like the
    // member functions. They hold the controller weakly so that the registration does not keep it
    // alive.
    std::weak_ptr<PlayerViewController> weak = me;
    c.addObserver(
        this,
        [weak](const NSNotification& n) {
            if (auto s = weak.lock()) s->screenDidConnect(&n);
        },
        UIScreenDidConnectNotification);
    c.addObserver(
        this,
        [weak](const NSNotification& n) {
            if (auto s = weak.lock()) s->screenDidDisconnect(&n);
        },
        UIScreenDidDisconnectNotification);
}

// Drops all registrations at once, including the one for the close notification; whoever calls it
// while the screen is still up must dismiss the screen by another way.
void PlayerViewController::stopObserving() { NSNotificationCenter::defaultCenter().removeObserver(this); }

// Runs the step once on the main run loop after the delay. The timer holds the controller weakly,
// so a step whose controller has gone is skipped, and steps must use the reference they are given
// instead of capturing this.
std::shared_ptr<NSTimer> PlayerViewController::after(double seconds, std::function<void(PlayerViewController&)> step) {
    std::weak_ptr<PlayerViewController> weak = self();
    auto timer = NSTimer::timerWithTimeInterval(seconds, false, [weak, step](NSTimer&) {
        if (auto s = weak.lock()) step(*s);
    });
    RunLoop::main().addTimer(timer, RunLoopMode::Default);
    // Entries of finished timers are dropped before the new one is added, so the list does not
    // grow with repeated use, for example with each tap on the locked screen.
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                  [](const std::weak_ptr<NSTimer>& t) {
                                      auto l = t.lock();
                                      return !l || !l->isValid();
                                  }),
                   delayed_.end());
    delayed_.push_back(timer);
    return timer;
}

// Used on dismissal and destruction: afterwards no step started through after() is still waiting.
void PlayerViewController::endTimers() {
    cancelLoadTimeOut();
    for (auto& t : delayed_) {
        if (auto l = t.lock()) l->invalidate();
    }
    delayed_.clear();
}

// Invalidating comes before the reset, because the run loop has the timer too and letting go of
// this pointer alone would not stop it from firing.
void PlayerViewController::cancelLoadTimeOut() {
    if (loadTimeOut_) loadTimeOut_->invalidate();
    loadTimeOut_.reset();
}

bool PlayerViewController::loadTimeOutPending() const { return loadTimeOut_ && loadTimeOut_->isValid(); }

void PlayerViewController::loadView() {
    // loadNibNamed finds the builder by name, so registration comes first. Passing this controller
    // as the owner lets the builder fill its members while it makes the view.
    registerInterfaceFiles();
    auto objects = NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, std::static_pointer_cast<NSObject>(self()));
    auto v = objects.empty() ? nullptr : std::dynamic_pointer_cast<UIView>(objects.front());
    setView(v ? v : std::make_shared<UIView>(UIScreen::mainScreen()->bounds()));
}

void PlayerViewController::viewDidLoad() {
    // Keeps the device from going to sleep during the film; dismissPlayerViewController allows it
    // again.
    UIApplication::sharedApplication()->setIdleTimerDisabled(true);
    // The caps keep 10 points at the top and sides and 2 at the bottom unstretched, while the
    // middle grows with the width of the title bar.
    if (auto img = player_screen::image("player_headline")) {
        headlineImgV->setImage(
            img->resizableImageWithCapInsets(UIEdgeInsetsMake(10, 10, 2, 10), UIImageResizingModeStretch));
    }
    const bool four = qe_globalClassObject<FZDeviceData>()->bFourInchScreen;
    if (playerBackImgV)
        playerBackImgV->setImage(player_screen::image(four ? "player_loading_big" : "player_loading_small"));
    // With both side margins flexible, a box stays centred when the width changes: a 150 wide box
    // at 165 on a 480 wide screen moves to 209 when the width becomes 568.
    const unsigned keepCentred = UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin;
    seekTimeView->setAutoresizingMask(keepCentred);
    airPlayView->setAutoresizingMask(keepCentred);
    bufferPercentView->setAutoresizingMask(keepCentred);
    seekTimeImgV->layer()->setCornerRadius(5);

    playerControlBarVC = PlayerControlBarViewController::make();
    if (auto holder = controlBarView.lock()) {
        auto barView = playerControlBarVC->view();
        barView->setFrame(CGRect{{0, 0}, holder->bounds().size});
        holder->addSubview(barView);
    }
    playerControlBarVC->delegate = std::static_pointer_cast<PlayerControlBarDelegate>(self());
    // The controls stay off until rspPlayerLoad reports success, since there is nothing to play,
    // seek or switch before that.
    setPlayerControlEnable(false);

    auto logic = player_screen::playerLogic();
    auto play = playData();
    // The render view and the display settings are handed over before the switch below starts
    // loading an address.
    if (logic) {
        logic->setVideoRender(playerVideoView);
        logic->setSubtitleFontSize(17);
        logic->setVideoAlignmode(0);
    }
    // A copy, so filtering changes the title shown and leaves the name in the play data as it is.
    std::string name = play->strVideoName;
    const auto& filter = qe_globalClassObject<FZAppData>()->marWebStringToFilter;
    if (!filter.empty()) {
        ValueArray tags;
        for (const auto& t : filter) tags.push_back(Value(t));
        name = NSString_FZ::filterWebString(name, tags);
    }
    titleLabel->setText(name);

    // 0 is the normal state; a failed opening sets 2. networkStatusChanged asks its question only
    // while this is 0.
    playerCloseType = 0;
    // Type 0 is a network stream: it shows its definition, watches the network and displays the
    // loading text. Type 1 is a local file, which has no definition to choose. Other values have
    // nothing to load, so the logic is asked to close.
    switch (play->iPlayType) {
        case 0:
            if (logic) logic->loadCurrentUrl();
            showCurrentDefinition();
            NSNotificationCenter::defaultCenter().addObserver(self(), &PlayerViewController::networkStatusChanged,
                                                              kFZNotificationNetworkStatusChanged);
            bufferPercentView->showLoadingWithText(kLoadingText);
            break;
        case 1:
            definitionBtn->setHidden(true);
            if (logic) logic->loadLocalUrl();
            break;
        default:
            closeAction(nullptr);
            break;
    }
    // Without this a double tap would also toggle the bars with its first tap. The price is a
    // short wait before a single tap takes effect.
    if (auto single = singleTapGesture.lock()) single->requireGestureRecognizerToFail(doubleTapHeld_);
    // Armed last and cancelled by the open result or by closing, whichever comes first; otherwise
    // the time-out message appears.
    loadTimeOut_ = after(kLoadTimeOut, [](PlayerViewController& s) { s.showLoadTimeOutMessageBox(); });
}

// hideControlBar may have hidden the status bar, which belongs to the whole application, so it is
// put back for the next screen.
void PlayerViewController::viewWillDisappear(bool) { UIApplication::sharedApplication()->setStatusBarHidden(false); }

// The screen does not turn while the password window is showing.
bool PlayerViewController::shouldAutorotate() const {
    return bShouldAutorotate && !player_screen::isDisplayingPrivatePasswordWindow();
}

// Portrait orientations are refused; the two landscape ones follow shouldAutorotate.
std::optional<bool> PlayerViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    return (o == UIInterfaceOrientationLandscapeRight || o == UIInterfaceOrientationLandscapeLeft) &&
           shouldAutorotate();
}

// Both times are read from the shared play data at each use, so the screen holds no copy that
// could go stale.
float PlayerViewController::videoTotal() const { return playData()->fVideoTotalTime; }
float PlayerViewController::videoCurrent() const { return playData()->fVideoCurrentTime; }

// The definition is derived by comparing addresses: anything other than the high address is titled
// as standard. The pressed state gets the same title so that a touch does not bring up a different
// one.
void PlayerViewController::showCurrentDefinition() {
    auto play = playData();
    const char* title = play->strCurrentUrl == play->strHighUrl ? "高清" : "标清";
    definitionBtn->setTitle(title, UIControlStateNormal);
    definitionBtn->setTitle(title, UIControlStateHighlighted);
}

// The close button and the tap gestures are left alone, so the user can leave and toggle the bars
// while the controls are off.
void PlayerViewController::setPlayerControlEnable(bool enable) {
    if (playerControlBarVC) playerControlBarVC->view()->setUserInteractionEnabled(enable);
    if (panGesture) panGesture->setEnabled(enable);
    subtitleBtn->setEnabled(enable);
    definitionBtn->setEnabled(enable);
}

// ---- Opening and closing ----

void PlayerViewController::rspPlayerLoad(const NSNotification& n) {
    // A result has arrived, good or bad, so the time-out must not fire on top of it.
    cancelLoadTimeOut();
    const Value p = NSNotification_FZ::parameter(n);
    // A parameter means that opening failed. Close type 2 is set before the message so that a
    // network change does not put a second question over it; answering the message leads to
    // closeAction.
    if (!p.isNil()) {
        playerCloseType = 2;
        QECommonKits_MessageBox::MessageBox("", "打开视频失败", kTagOpenFailed,
                                            std::static_pointer_cast<UIAlertViewDelegate>(self()));
        return;
    }
    // Present when this result follows a change of definition; definitionWillChange put it up and
    // turned the controls off.
    if (definitionChangingStateView) {
        definitionChangingStateView->removeFromSuperview();
        definitionChangingStateView.reset();
    }
    setPlayerControlEnable(true);
    // The loading picture covers the video and goes at the first success. The reset makes later
    // results, as after a change of definition, skip this step.
    if (playerBackImgV) {
        playerBackImgV->removeFromSuperview();
        playerBackImgV.reset();
    }
    // Must be set before the screenDidConnect call below, which does nothing while it is false.
    bLoaded_ = true;
    bufferPercentView->hideLoadingView();
    // The hide timer is shared, so this screen makes itself the delegate before starting it;
    // dismissPlayerViewController later uses that to tell whether the timer is still its own.
    if (auto t = player_screen::hideBarsTimer()) {
        t->setDelegate(std::static_pointer_cast<PlayerTimerFiredToHideDelegate>(self()));
        t->start();
    }
    auto logic = player_screen::playerLogic();
    auto bridge = logic ? logic->playerModular() : nullptr;
    // Catches up with a screen attached before the video was open. The player bridge decides if
    // there is one; otherwise more than one screen counts, since the device's own is in the list.
    if (bridge ? bridge->externalScreenConnected() : UIScreen::screens().size() > 1) screenDidConnect(nullptr);
    // Comes after the controls were enabled, because a guide that is shown turns them off again.
    showMaskGuideView();
    // A video that finishes opening while the application is inactive or behind the password
    // window is paused instead of playing unseen.
    if (UIApplication::sharedApplication()->applicationState() != UIApplicationStateActive ||
        player_screen::isDisplayingPrivatePasswordWindow()) {
        playerControlBarVC->pauseAction(nullptr);
    }
}

// No parameter and an error with code 2 both count as loaded, so an empty list shows the
// no-subtitle notice; any other parameter counts as a failure. The state is just kept here, and
// subtitleAction hands it to the list when it opens.
void PlayerViewController::rspVodGetSubTitle(const NSNotification& n) {
    const Value p = NSNotification_FZ::parameter(n);
    auto error = p.objectAs<NSError>();
    enumSubtitleViewState = (p.isNil() || (error && error->code() == 2)) ? 2 : 1;
}

// A value of 45 is shown as 45%, while 100 or more takes the view away instead of showing a full
// count.
void PlayerViewController::showBufferPercent(int percent) {
    if (percent >= 100) {
        bufferPercentView->hideLoadingView();
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%d%%", percent);
    bufferPercentView->showLoadingWithText(text);
}

void PlayerViewController::bufferFinsih() { bufferPercentView->hideLoadingView(); }

// The observers go before closeAction, so that the close notification does not dismiss the screen
// underneath the message. The answer to the message dismisses it instead, in clickedButtonAtIndex.
void PlayerViewController::showLoadTimeOutMessageBox() {
    loadTimeOut_.reset();
    stopObserving();
    closeAction(nullptr);
    QECommonKits_MessageBox::MessageBox("", "加载视频超时，请重试", kTagLoadTimeOut,
                                        std::static_pointer_cast<UIAlertViewDelegate>(self()));
}

// The sender tells who closes: a button means the user, null means the program, which leaves the
// play result untouched. The screen itself stays until rspPlayerClose, because here the logic is
// just asked to close.
void PlayerViewController::closeAction(UIButton* sender) {
    auto logic = player_screen::playerLogic();
    // The user leaves before the end: the play statistics carry -11.
    if (sender) {
        auto core = FZSupportCore::shareSupportCore();
        if (core->logicLayer && core->logicLayer->playerStatisticsLogic) {
            core->logicLayer->playerStatisticsLogic->setLPlayResult(-11);
        }
    }
    if (logic) logic->close();
}

void PlayerViewController::rspPlayerClose(const NSNotification&) {
    cancelLoadTimeOut();
    if (auto t = player_screen::hideBarsTimer()) t->close();
    // A total of 0 means no length is known, so there was no end to reach. Stopping at 90 of 100
    // seconds also dismisses at once; a current time equal to the total shows the end text first
    // and dismisses after kEndMessageSeconds.
    const float total = videoTotal();
    if (total == 0 || videoCurrent() != total) {
        dismissPlayerViewController();
        return;
    }
    qe_showLoadingViewWithText(view().get(), std::string(kEndText));
    after(kEndMessageSeconds, [](PlayerViewController& s) { s.dismissPlayerViewController(); });
}

// Several paths lead here: the close notification, the delayed end message, the time-out alert and
// application termination. The flag makes sure the dismissal is carried out once.
void PlayerViewController::dismissPlayerViewController() {
    if (bDismissing_) return;
    bDismissing_ = true;
    NSNotificationCenter::defaultCenter().removeObserver(this, UIApplicationWillChangeStatusBarOrientationNotification);
    UIApplication::sharedApplication()->setIdleTimerDisabled(false);
    // Stops delayed steps, such as the one that hides the status bar again, from acting after the
    // screen has gone.
    endTimers();
    if (auto t = player_screen::hideBarsTimer()) {
        // The timer is shared, so it is closed only if this screen is still its delegate; one
        // taken over by another owner keeps running.
        if (t->delegate.lock().get() == static_cast<PlayerTimerFiredToHideDelegate*>(this)) t->close();
    }
    dismissViewControllerAnimated(true);
}

void PlayerViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (!alertView) return;
    switch (alertView->tag()) {
        // showLoadTimeOutMessageBox has already asked the logic to close and removed the
        // observers, so no close notification will arrive and the screen is dismissed directly.
        case kTagLoadTimeOut:
            if (auto t = player_screen::hideBarsTimer()) t->close();
            dismissPlayerViewController();
            break;
        // The observers are still in place here, so asking the logic to close is enough and
        // rspPlayerClose does the rest.
        case kTagOpenFailed:
            closeAction(nullptr);
            break;
        case kTagMobileData:
            // Button 0 leaves and passes the close button as sender, so it counts as the user
            // leaving; button 1 goes on playing.
            if (buttonIndex == 0) {
                closeAction(closeBtn.get());
            } else if (buttonIndex == 1) {
                playerControlBarVC->playAction(nullptr);
            }
            break;
        default:
            break;
    }
}

void PlayerViewController::networkStatusChanged(const NSNotification&) {
    auto assist = FZSupportCore::shareSupportCore()->assistLayer;
    // Status 2 is the mobile network the question speaks of; other changes are ignored.
    if (!assist || assist->networkStatus() != 2) return;
    // Set so that applicationDidBecomeActiveNotification does not resume playback before the user
    // has answered.
    bPauseForPlayerStateRecord = true;
    playerControlBarVC->pauseAction(nullptr);
    // With a failed opening the pause still happens, but its own message is already up, so no
    // second question is asked.
    if (playerCloseType != 0) return;
    QECommonKits_MessageBox::MessageBox("", "当前为3G网络，是否继续播放?", kTagMobileData,
                                        std::static_pointer_cast<UIAlertViewDelegate>(self()),
                                        QECommonKits_MessageBox::Buttons{"退出", "继续"});
}

// Codes 2 and 3 close the player; other login changes let it play on. The null sender keeps this
// from being recorded as the user leaving.
void PlayerViewController::loginStateChange(const NSNotification& n) {
    auto error = NSNotification_FZ::parameter(n).objectAs<NSError>();
    if (error && (error->code() == 2 || error->code() == 3)) closeAction(nullptr);
}

// ---- Application state ----

void PlayerViewController::applicationWillResignActiveNotification(const NSNotification&) {
    auto logic = player_screen::playerLogic();
    // Drawing stops while the application is inactive; the resume step in
    // applicationDidBecomeActiveNotification turns it on again.
    if (logic) logic->setRenderEnabled(false);
    auto core = FZSupportCore::shareSupportCore();
    auto priv = core->logicLayer ? core->logicLayer->privPasswordLogic : nullptr;
    // With a private password set, visible bars are put away before the application leaves the
    // front, and the volume and definition pop-ups go with them.
    if (!bBarsHidden && priv && priv->existPassWord()) hideControlBar();
    // A hidden pause button means the video is already paused. True then tells the return to leave
    // it paused; false means the pause was made here and has to be undone.
    if (playerControlBarVC->pauseBtn->isHidden()) {
        bPauseForPlayerStateRecord = true;
    } else {
        bPauseForPlayerStateRecord = false;
        playerControlBarVC->pauseAction(nullptr);
    }
}

void PlayerViewController::applicationDidBecomeActiveNotification(const NSNotification&) {
    std::weak_ptr<PlayerViewController> weak = self();
    // Drawing is turned on before playback, and playback resumes only if it was stopped on
    // leaving. The step holds the controller weakly, since it may run much later.
    auto resume = [weak] {
        auto s = weak.lock();
        if (!s) return;
        if (auto logic = player_screen::playerLogic()) logic->setRenderEnabled(true);
        if (!s->bPauseForPlayerStateRecord) s->playerControlBarVC->playAction(nullptr);
    };
    // Playback must not start behind the password window, so the resume step waits until that
    // window is removed.
    if (player_screen::isDisplayingPrivatePasswordWindow()) {
        player_screen::privatePasswordWindowRemoveBlock([weak, resume] {
            if (auto s = weak.lock()) {
                s->bShouldAutorotate = false;
                s->bShouldAutorotate = true;
            }
            resume();
        });
    } else {
        resume();
    }
}

// Shows the status bar at once and hides it again after a second. The flag is read when the timer
// fires, so bars that the user brought up in the meantime keep their status bar.
void PlayerViewController::applicationWillEnterForegroundNotification(const NSNotification&) {
    UIApplication::sharedApplication()->setStatusBarHidden(false, true);
    after(1.0, [](PlayerViewController& s) {
        if (s.bBarsHidden && !player_screen::isDisplayingPrivatePasswordWindow()) {
            UIApplication::sharedApplication()->setStatusBarHidden(true, true);
        }
    });
}

// Turning the device gets the same treatment as returning to the front: the status bar shows
// briefly, then follows the bars.
void PlayerViewController::applicationWillChangeStatusBarOrientationNotification(const NSNotification& n) {
    applicationWillEnterForegroundNotification(n);
}

// There is no time to wait for a close notification, so the screen is dismissed directly, and the
// observers go afterwards.
void PlayerViewController::applicationWillTerminateNotification(const NSNotification&) {
    dismissPlayerViewController();
    stopObserving();
}

// ---- External screen ----

void PlayerViewController::screenDidConnect(const NSNotification*) {
    // While the video first loads nothing moves and nothing is recorded; the
    // open result runs this again when a screen is still attached.
    if (!bLoaded_) return;
    // Pauses the automatic hiding, so the bars stay at hand on the device while the picture is on
    // the other screen.
    if (auto t = player_screen::hideBarsTimer()) t->pause();
    auto logic = player_screen::playerLogic();
    if (auto bridge = logic ? logic->playerModular() : nullptr) bridge->openHMDI();
    airPlayView->setHidden(false);
    // The value tells the two events apart: 0 for a screen attached, 1 for one removed.
    player_screen::report(kEventExternalScreen, 0);
}

void PlayerViewController::screenDidDisconnect(const NSNotification*) {
    // Matches the check in screenDidConnect: before the first success nothing was moved, so there
    // is nothing to take back.
    if (!bLoaded_) return;
    auto logic = player_screen::playerLogic();
    if (auto bridge = logic ? logic->playerModular() : nullptr) bridge->closeHMDI();
    airPlayView->setHidden(true);
    // Puts the video beneath the other views again, so that it cannot cover the bars or the
    // gesture layer.
    view()->sendSubviewToBack(playerVideoView.get());
    player_screen::report(kEventExternalScreen, 1);
}

// ---- Bars ----

void PlayerViewController::displayControlBar() {
    // Showing the bars starts the wait for automatic hiding afresh, so they do not vanish right
    // after a tap.
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
    UIApplication::sharedApplication()->setStatusBarHidden(false, true);
    std::weak_ptr<PlayerViewController> weak = self();
    UIView::animateWithDuration(kBarsAnimation, [weak] {
        auto s = weak.lock();
        if (!s) return;
        // The height is read inside the animation step, so the bar is placed by the current size
        // of the view, also after a turn.
        const float h = s->view()->bounds().size.height;
        if (auto holder = s->controlBarView.lock()) {
            UIView_x::setTop(*holder, h - UIView_x::height(*s->playerControlBarVC->view()));
        }
        UIView_x::setTop(*s->titleView, 0);
        if (auto lock = s->screenLockBtn.lock()) lock->setAlpha(1);
    });
    // Set at once, not at the end of the animation, so a tap while the bars are still moving
    // already reverses them.
    bBarsHidden = false;
}

// Shared by the tap, the hide timer, the screen lock and the loss of the front. It pauses the hide
// timer, since nothing is left to hide; displayControlBar sets it going again.
void PlayerViewController::hideControlBar() {
    if (auto t = player_screen::hideBarsTimer()) t->pause();
    UIApplication::sharedApplication()->setStatusBarHidden(true, true);
    std::weak_ptr<PlayerViewController> weak = self();
    UIView::animateWithDuration(kBarsAnimation, [weak] {
        auto s = weak.lock();
        if (!s) return;
        const float h = s->view()->bounds().size.height;
        // A top equal to the view's height places the holder just below the bottom edge.
        if (auto holder = s->controlBarView.lock()) UIView_x::setTop(*holder, h);
        // The 44 point title bar ends up at -64: its own height plus 20 points more above the top
        // edge.
        UIView_x::setTop(*s->titleView, -20 - UIView_x::height(*s->titleView));
        if (auto lock = s->screenLockBtn.lock()) lock->setAlpha(0);
    });
    bBarsHidden = true;
    // These two pop-ups are placed beside buttons of the bars and would be left hanging without
    // them. The subtitle list is not touched.
    removeVolumeView();
    removeDefinitionView();
}

void PlayerViewController::timerFiredToHide() { hideControlBar(); }

void PlayerViewController::controlBarGesture(UIGestureRecognizer&) {
    if (bBarsHidden) {
        displayControlBar();
    } else {
        hideControlBar();
    }
}

void PlayerViewController::doubleTapGesture(UIGestureRecognizer&) { playerControlBarVC->screenModeAction(nullptr); }

// ---- Pan: seek and volume ----

void PlayerViewController::progressAndSoundGesture(UIPanGestureRecognizer& recognizer) {
    // The translation counts from the start of the pan, not from the last event. Seeking uses it
    // as it is; the volume needs the difference between two events.
    const CGPoint t = recognizer.translationInView(recognizer.view());
    switch (recognizer.state()) {
        case UIGestureRecognizerStateBegan:
            enumDirection = 0;
            lastVolumeGestureTransition = t;
            break;
        case UIGestureRecognizerStateChanged:
            // The first movement decides for the whole pan: 12 across and 5 down means seeking,
            // while equal or mostly vertical movement means volume. Later changes of direction do
            // not switch it.
            if (enumDirection == 0) enumDirection = std::fabs(t.x) > std::fabs(t.y) ? 1 : 2;
            if (enumDirection == 1) {
                seekTimeView->setHidden(false);
                handlePanGestureForProgress(t);
            } else {
                handlePanGestureForSound(t);
            }
            break;
        case UIGestureRecognizerStateEnded:
            if (enumDirection == 1) {
                // One point across is one second: 30 points to the right at 100 seconds asks for
                // 130. The seek is made when the finger lifts, not during the movement.
                if (auto logic = player_screen::playerLogic()) logic->setPanSeek(videoCurrent() + t.x);
            }
            seekTimeView->setHidden(true);
            break;
        // An interrupted pan puts the box away without seeking.
        case UIGestureRecognizerStateCancelled:
        case UIGestureRecognizerStateFailed:
            seekTimeView->setHidden(true);
            break;
        default:
            break;
    }
}

// The target shown is held within the film, while the offset keeps the finger's full distance. At
// 100 of 120 seconds a move of 30 shows 120 seconds and plus 30; at 10 seconds a move of -25 shows
// 0 and minus 25.
void PlayerViewController::handlePanGestureForProgress(CGPoint translation) {
    const float x = translation.x, c = videoCurrent(), total = videoTotal();
    const float t = c + x;
    if (t < 0) {
        seekTimeLabel->setText(timeText(0));
        offsetTimeLabel->setText("[-" + timeText(-x) + "]");
    } else if (t > total) {
        seekTimeLabel->setText(timeText(total));
        offsetTimeLabel->setText("[+" + timeText(x) + "]");
    } else if (x > 0) {
        seekTimeLabel->setText(timeText(t));
        offsetTimeLabel->setText("[+" + timeText(x) + "]");
    } else {
        seekTimeLabel->setText(timeText(t));
        offsetTimeLabel->setText("[-" + timeText(-x) + "]");
    }
}

// Upward movement has a falling y and raises the volume: from -10 to -30 gives a change of 10. The
// last translation is stored after each step, since otherwise the distance already covered would
// be counted again.
void PlayerViewController::handlePanGestureForSound(CGPoint translation) {
    if (auto c = player_screen::volumeControl())
        c->changeVolume((lastVolumeGestureTransition.y - translation.y) * 0.5f);
    lastVolumeGestureTransition = translation;
}

// ---- Seek box and preview from the slider ----

void PlayerViewController::sliderBeginAction() { seekTimeView->setHidden(false); }

// Without preview sheets the seek box shows the time and its distance from the current position;
// with sheets the picture view over the bar takes its place.
void PlayerViewController::sliderChangeActionWithValue(float v) {
    auto play = playData();
    if (play->marBigScreenSnptUrl.empty()) {
        seekTimeView->setHidden(false);
        seekTimeLabel->setText(timeText(v));
        // The sign is written apart from the time, so the formatter gets a positive number: slider
        // at 50 with playback at 80 shows 30 seconds behind a minus.
        const float d = v - play->fVideoCurrentTime;
        offsetTimeLabel->setText(d < 0 ? "[-" + timeText(-d) + "]" : "[+" + timeText(d) + "]");
        return;
    }
    seekTimeView->setHidden(true);
    auto holder = controlBarView.lock();
    if (!holder) return;
    // Made at the first movement of a drag and reused until sliderEndAction removes it, so the top
    // is set once and just the left edge follows the slider.
    if (!videoMiniView) {
        videoMiniView = std::dynamic_pointer_cast<PlayerVideoMiniView>(
            UIView_x::viewWithNib(PlayerVideoMiniView::kInterfaceFile, nullptr));
        if (!videoMiniView) return;
        // Leaves 5 points above the control bar: a holder at 260 and a view 82 high give 173.
        // Rounding down keeps the view on whole points.
        UIView_x::setTop(*videoMiniView, std::floor(UIView_x::top(*holder) - UIView_x::height(*videoMiniView) - 5));
        view()->addSubview(videoMiniView);
    }
    const float total = play->fVideoTotalTime;
    // A length of 0 would otherwise divide by zero; the preview then stays at the start.
    const float r = total > 0 ? v / total : 0;
    float sliderWidth = 0;
    if (auto s = playerControlBarVC->controlSlider.lock()) sliderWidth = UIView_x::width(*s);
    const float mini = UIView_x::width(*videoMiniView);
    // Centres the preview on the slider position. The last term runs from +10 at the start to -10
    // at the end. A slider 300 wide, a preview 100 wide and a ratio of 0.25 give 75 + 63 - 50 + 5
    // = 93.
    float left = std::trunc(sliderWidth * r + 63 - mini / 2 + (0.5f - r) * 20);
    // Keeps the preview within the bar: in a holder 400 wide, a computed left of 303 becomes 300.
    // The inner maximum matters when the preview is wider than the holder, since std::clamp needs
    // an upper limit not below the lower one.
    left = std::clamp(left, 0.0f, std::max(0.0f, UIView_x::width(*holder) - mini));
    UIView_x::setLeft(*videoMiniView, left);
    videoMiniView->setFVideoPlayedSeconds(v);
}

// Safe to call without a preview view, as after a drag that used the seek box. The reset makes the
// next drag build and place a new one.
void PlayerViewController::sliderEndAction() {
    seekTimeView->setHidden(true);
    if (videoMiniView) {
        videoMiniView->removeFromSuperview();
        videoMiniView.reset();
    }
}

// Takes the display away just like a normal end; nothing here seeks, so there is nothing to undo.
void PlayerViewController::sliderCancelAction() { sliderEndAction(); }

// ---- Screen lock ----

void PlayerViewController::screenLockAction(UIButton*) {
    auto lock = screenLockBtn.lock();
    if (!lock) return;
    // The existence of this control is the locked state itself; there is no separate flag.
    if (!screenLockBackgroundControl) {
        screenLockBackgroundControl = std::make_shared<UIControl>(view()->bounds());
        screenLockBackgroundControl->setBackgroundColor(UIColor::clearColor());
        // The clear control lies over everything on the screen except the lock button. It catches
        // the touches meant for the gestures and the bars, while the button above it can still
        // unlock.
        view()->insertSubviewBelow(screenLockBackgroundControl, lock.get());
        screenLockBackgroundControl->addTarget(self(), &PlayerViewController::screenLockBackControl,
                                               UIControlEventTouchUpInside);
        setLockImages(*lock, "player_lock");
        // This also fades out the lock button; a touch on the clear control brings it back through
        // screenLockBackControl.
        hideControlBar();
        player_screen::report(kEventScreenLock, 0);
    } else {
        setLockImages(*lock, "player_unlock");
        screenLockBackgroundControl->removeFromSuperview();
        screenLockBackgroundControl.reset();
        // The button's alpha returns to 1 with the bars, so unlocking leaves it visible.
        displayControlBar();
        player_screen::report(kEventScreenLock, 1);
    }
}

// A touch on the locked screen fades in the lock button for about two seconds, so that the user
// can unlock. A button already fully visible needs no second timer, so the touch is ignored.
void PlayerViewController::screenLockBackControl(UIControl*) {
    auto lock = screenLockBtn.lock();
    if (!lock || lock->alpha() >= 1) return;
    std::weak_ptr<UIButton> weakLock = lock;
    UIView::animateWithDuration(kBarsAnimation, [weakLock] {
        if (auto l = weakLock.lock()) l->setAlpha(1);
    });
    after(2.0, [](PlayerViewController& s) {
        // If the screen was unlocked in the meantime, the bars are showing and the button has to
        // stay with them.
        if (!s.bBarsHidden) return;
        std::weak_ptr<UIButton> w = s.screenLockBtn;
        UIView::animateWithDuration(kBarsAnimation, [w] {
            if (auto l = w.lock()) l->setAlpha(0);
        });
    });
}

// ---- Pop-ups ----

void PlayerViewController::removePopup(std::shared_ptr<UIView> popup) {
    // Null is accepted, so the callers need not check whether their pop-up is open. They reset
    // their member afterwards, and that empty member is what marks the pop-up as closed.
    if (popup) popup->removeFromSuperview();
}

void PlayerViewController::removeVolumeView() {
    removePopup(volumeView);
    volumeView.reset();
}

void PlayerViewController::removeDefinitionView() {
    removePopup(definitionView);
    definitionView.reset();
}

void PlayerViewController::removeSubtitleView() {
    removePopup(subtitleView);
    subtitleView.reset();
}

// Works as a switch: a second call closes the view. If the view cannot be loaded the member stays
// empty, and the next call tries again.
void PlayerViewController::openVolumeView(UIButton* sender, bool fromControlBar) {
    if (volumeView) {
        removeVolumeView();
        return;
    }
    volumeView = std::dynamic_pointer_cast<PlayerVolumeView>(
        UIView_x::viewWithNib(PlayerVolumeView::kInterfaceFile, std::static_pointer_cast<NSObject>(self())));
    if (!volumeView) return;
    const float h = UIView_x::height(*volumeView);
    CGPoint origin{0, 0};
    if (sender) {
        if (fromControlBar) {
            auto super = view()->superview();
            // In the button's coordinates the pop-up ends 5 points above the button's top: a
            // height of 150 puts its own top at -155.
            origin = sender->convertPointToView(CGPoint{0, -5 - h}, super ? super.get() : view().get());
        } else {
            // Here it overlaps the top of the button by 5 points instead and starts 10 points to
            // its right: a height of 150 gives -145.
            origin = sender->convertPointToView(CGPoint{10, 5 - h}, view().get());
        }
    }
    UIView_x::setPosition(*volumeView, origin);
    view()->addSubview(volumeView);
}

void PlayerViewController::soundAction(UIButton* sender) {
    // The other pop-ups are closed only when this call is about to open the volume view, not when
    // it closes it.
    if (!volumeView) {
        removeDefinitionView();
        removeSubtitleView();
    }
    openVolumeView(sender, false);
}

void PlayerViewController::controlBarSoundAction(UIButton* sender) { openVolumeView(sender, true); }

void PlayerViewController::definitionAction(UIButton*) {
    if (definitionView) {
        removeDefinitionView();
        return;
    }
    // Opening this pop-up closes the other two, so they do not lie over each other.
    removeVolumeView();
    removeSubtitleView();
    definitionView = std::dynamic_pointer_cast<PlayerDefinitionView>(
        UIView_x::viewWithNib(PlayerDefinitionView::kInterfaceFile, std::static_pointer_cast<NSObject>(self())));
    if (!definitionView) return;
    definitionView->delegate = std::static_pointer_cast<PlayerDefinitionViewDelegate>(self());
    // Starts 5 points above the button's lower edge. With the button at w - 104 and 2 and 40
    // points high, the pop-up's corner is at w - 97 and 37.
    UIView_x::setPosition(*definitionView, definitionBtn->convertPointToView(
                                               CGPoint{7, UIView_x::height(*definitionBtn) - 5}, view().get()));
    view()->addSubview(definitionView);
}

void PlayerViewController::subtitleAction(UIButton*) {
    if (subtitleView) {
        removeSubtitleView();
        return;
    }
    removeVolumeView();
    removeDefinitionView();
    subtitleView = std::dynamic_pointer_cast<PlayerSubtitleView>(
        UIView_x::viewWithNib(PlayerSubtitleView::kInterfaceFile, std::static_pointer_cast<NSObject>(self())));
    if (!subtitleView) return;
    subtitleView->subTitleDelegate = std::static_pointer_cast<playerSubTitleViewDelegate>(self());
    // The state is that of the last subtitle reply, which may have come long before the list was
    // opened.
    subtitleView->setEnumSubtitleViewState(enumSubtitleViewState);
    // Laid out in its file for a full-width screen below the title bar.
    subtitleView->setFrame(CGRect{{0, 44}, {view()->bounds().size.width, view()->bounds().size.height - 88}});
    view()->addSubview(subtitleView);
    // The video stands still and the controls are off while the list is open;
    // subtitleViewWillDismiss is the counterpart that undoes both.
    playerControlBarVC->pauseAction(nullptr);
    setPlayerControlEnable(false);
}

// Undoes what subtitleAction did when the list asks to be closed, so a change to one of the two
// methods usually needs the same change in the other.
void PlayerViewController::subtitleViewWillDismiss() {
    playerControlBarVC->playAction(nullptr);
    setPlayerControlEnable(true);
    removeSubtitleView();
}

void PlayerViewController::definitionWillChange() {
    removeDefinitionView();
    // The button is shown and refreshed by the play type (a network stream),
    // as when the view loaded.
    if (playData()->iPlayType == 0) showCurrentDefinition();
    // A clear view over the video that carries the switching text. It is kept as a member because
    // rspPlayerLoad takes it down when the open result arrives.
    definitionChangingStateView = std::make_shared<UIView>(playerVideoView->frame());
    definitionChangingStateView->setBackgroundColor(UIColor::clearColor());
    // Touches pass through to the gesture layer below, so the bars can still be toggled during the
    // switch.
    definitionChangingStateView->setUserInteractionEnabled(false);
    view()->addSubview(definitionChangingStateView);
    qe_showLoadingViewWithText(definitionChangingStateView.get(), std::string(kSwitchingText));
    // Turned on again by rspPlayerLoad after a successful opening, not in this method.
    setPlayerControlEnable(false);
}

// The video goes on as it is, so just the pop-up is closed and the controls stay on.
void PlayerViewController::definitionNotChange() { removeDefinitionView(); }

void PlayerViewController::showMaskGuideView() {
    // The guide is for the first start of the player; otherwise playback and the controls are left
    // as rspPlayerLoad set them.
    if (!qe_globalClassObject<FZAppData>()->bPlayerFirstStart()) return;
    auto guide = std::dynamic_pointer_cast<PlayerGuideView>(
        UIView_x::viewWithNib(PlayerGuideView::kInterfaceFile, std::static_pointer_cast<NSObject>(self())));
    if (!guide) return;
    guide->setFrame(view()->bounds());
    view()->addSubview(guide);
    guide->delegate = std::static_pointer_cast<PlayerGuideViewDelegate>(self());
    // The film waits under the guide with its controls off until guideViewWillDismiss starts it
    // and turns them on again.
    playerControlBarVC->pauseAction(nullptr);
    setPlayerControlEnable(false);
}

void PlayerViewController::guideViewWillDismiss() {
    playerControlBarVC->playAction(nullptr);
    setPlayerControlEnable(true);
}
