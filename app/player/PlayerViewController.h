// PlayerViewController: the full-screen player. The file-open screen fills
// the play data and presents a new one; the screen opens the video through
// the player logic (a network stream for play type 0, a local file for 1),
// shows it on its video surface, hosts the control bar and the pop-ups, and
// dismisses itself once the player logic reports that the player closed.
//
// Opening: the controls stay disabled and the loading picture shows until
// the open result; without one within 30 seconds the player is closed and
// the box "加载视频超时，请重试" (777) dismisses the screen; a failed open
// shows "打开视频失败" (888) whose button closes. A stream that turns to
// mobile data pauses and, unless the open failed, asks "当前为3G网络，是否继续
// 播放?" (999: 退出 closes, 继续 plays). The video played to its end shows
// "播放完毕，正在退出…" and the screen goes 2 seconds later. Going inactive
// pauses (and hides the bars when a privacy password exists); becoming
// active plays again, after the privacy lock has gone, unless the video had
// been paused. An external screen takes the video (statistics event 48:
// 0 connected, 1 disconnected; recorded once the video has opened).
//
// Bars and gestures: a tap shows or hides the title bar and the control bar
// (hidden by themselves 10 seconds after the last use), a double tap
// switches the picture size, a horizontal pan seeks (1 point = 1 second), a
// vertical pan changes the volume (0.5 % a point). The lock button locks the
// screen: the bars hide and only the lock button reacts, shown for 2 seconds
// after a tap (statistics event 49: 0 locked, 1 unlocked).
//
// Nothing keeps a dismissed screen alive: its timers and delayed steps hold
// it weakly and end with it, and its observations end when it is released.
// Main thread.
#pragma once

#include <memory>
#include <vector>

#include "player/FZLogicPlayer.h"
#include "player/FZLogicPlayerHideBarsTimer.h"
#include "player/PlayerControlBarViewController.h"
#include "player/PlayerDefinitionView.h"
#include "player/PlayerGuideView.h"
#include "player/PlayerSubtitleView.h"
#include "ui/UIAlertView.h"
#include "ui/UIViewController.h"

class NSNotification;
class NSTimer;
class PlayerLoadingPercentView;
class PlayerVideoMiniView;
class PlayerVolumeView;
class UIButton;
class UIControl;
class UIImageView;
class UILabel;
class UIPanGestureRecognizer;
class UITapGestureRecognizer;
class videoView;

class PlayerViewController : public UIViewController,
                             public PlayerBufferPercentDelegate,
                             public PlayerTimerFiredToHideDelegate,
                             public PlayerControlBarDelegate,
                             public playerSubTitleViewDelegate,
                             public PlayerDefinitionViewDelegate,
                             public PlayerGuideViewDelegate,
                             public UIAlertViewDelegate {
  public:
    static constexpr const char* kInterfaceFile = "PlayerViewController";
    static constexpr double kLoadTimeOut = 30.0;
    static constexpr double kEndMessageSeconds = 2.0;
    static constexpr double kBarsAnimation = 0.3;
    static constexpr long kTagLoadTimeOut = 777;
    static constexpr long kTagOpenFailed = 888;
    static constexpr long kTagMobileData = 999;
    static constexpr int64_t kEventExternalScreen = 48;
    static constexpr int64_t kEventScreenLock = 49;
    static constexpr const char* kEndText = "播放完毕，正在退出…";
    static constexpr const char* kLoadingText = "正在加载..";
    static constexpr const char* kSwitchingText = "正在切换视频清晰度";

    // initWithNibName:bundle: ("PlayerViewController", no bundle).
    static std::shared_ptr<PlayerViewController> make();
    PlayerViewController();
    ~PlayerViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;

    // Rotation: the two landscape orientations (mask 24), landscape right
    // preferred, rotation only while allowed and without the privacy lock.
    unsigned supportedInterfaceOrientations() const { return 24; }
    UIInterfaceOrientation preferredInterfaceOrientationForPresentation() const {
        return UIInterfaceOrientationLandscapeRight;
    }
    bool shouldAutorotate() const;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    // Life cycle and boxes.
    void closeAction(UIButton* sender);
    void dismissPlayerViewController();
    void setPlayerControlEnable(bool enable);
    void showCurrentDefinition();
    void showLoadTimeOutMessageBox();
    void rspPlayerLoad(const NSNotification& n);
    void rspPlayerClose(const NSNotification& n);
    void rspVodGetSubTitle(const NSNotification& n);
    void loginStateChange(const NSNotification& n);
    void networkStatusChanged(const NSNotification& n);
    void applicationWillEnterForegroundNotification(const NSNotification& n);
    void applicationWillChangeStatusBarOrientationNotification(const NSNotification& n);
    void applicationWillResignActiveNotification(const NSNotification& n);
    void applicationDidBecomeActiveNotification(const NSNotification& n);
    void applicationWillTerminateNotification(const NSNotification& n);
    void screenDidConnect(const NSNotification* n);
    void screenDidDisconnect(const NSNotification* n);
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    // Buffering.
    void showBufferPercent(int percent) override;
    void bufferStart() override {}
    void bufferFinsih() override;

    // Bars, gestures, seek feedback, lock and pop-ups.
    void displayControlBar();
    void hideControlBar();
    void timerFiredToHide() override;
    void controlBarGesture(UIGestureRecognizer& recognizer);
    void doubleTapGesture(UIGestureRecognizer& recognizer);
    void progressAndSoundGesture(UIPanGestureRecognizer& recognizer);
    void handlePanGestureForProgress(CGPoint translation);
    void handlePanGestureForSound(CGPoint translation);
    void sliderBeginAction() override;
    void sliderChangeActionWithValue(float seconds) override;
    void sliderEndAction() override;
    void sliderCancelAction() override;
    void screenLockAction(UIButton* sender);
    void screenLockBackControl(UIControl* sender);
    void subtitleAction(UIButton* sender);
    void soundAction(UIButton* sender) override;
    void controlBarSoundAction(UIButton* sender);
    void definitionAction(UIButton* sender);
    void definitionWillChange() override;
    void definitionNotChange() override;
    void subtitleViewWillDismiss() override;
    void showMaskGuideView();
    void guideViewWillDismiss() override;

    // Fields.
    bool bBarsHidden = false;
    CGPoint lastVolumeGestureTransition{};
    int enumDirection = 0;
    std::shared_ptr<videoView> playerVideoView;
    std::shared_ptr<UIView> titleView;
    std::shared_ptr<UILabel> titleLabel;
    std::shared_ptr<UIButton> subtitleBtn;
    std::shared_ptr<UIView> gestureView;
    std::shared_ptr<UIView> seekTimeView;
    std::shared_ptr<UIImageView> seekTimeImgV;
    std::shared_ptr<UILabel> seekTimeLabel;
    std::shared_ptr<UILabel> offsetTimeLabel;
    std::weak_ptr<UIView> controlBarView;
    std::shared_ptr<UIImageView> headlineImgV;
    std::shared_ptr<UIImageView> playerBackImgV;
    std::shared_ptr<UIButton> definitionBtn;
    std::weak_ptr<UIButton> screenLockBtn;
    std::shared_ptr<UIView> airPlayView;
    std::shared_ptr<PlayerLoadingPercentView> bufferPercentView;
    std::shared_ptr<PlayerVolumeView> volumeView;
    std::shared_ptr<PlayerDefinitionView> definitionView;
    std::shared_ptr<PlayerSubtitleView> subtitleView;
    std::shared_ptr<PlayerVideoMiniView> videoMiniView;
    std::shared_ptr<UIControl> screenLockBackgroundControl;
    int enumSubtitleViewState = 0;
    std::shared_ptr<UIView> definitionChangingStateView;
    std::shared_ptr<UIPanGestureRecognizer> panGesture;
    int playerCloseType = 0;
    bool bPauseForPlayerStateRecord = false;
    bool bShouldAutorotate = true;
    std::shared_ptr<PlayerControlBarViewController> playerControlBarVC;
    std::weak_ptr<UITapGestureRecognizer> doubleTapGesture_;
    std::weak_ptr<UITapGestureRecognizer> singleTapGesture;

    // The close button of the title bar.
    std::shared_ptr<UIButton> closeBtn;
    // Whether the video has opened at least once (the loading picture is gone).
    bool loaded() const { return bLoaded_; }
    // The pending load time-out (tests).
    bool loadTimeOutPending() const;

    static void registerInterfaceFiles();

  private:
    std::shared_ptr<PlayerViewController> self();
    std::shared_ptr<NSTimer> after(double seconds, std::function<void(PlayerViewController&)> step);
    void cancelLoadTimeOut();
    void observeAll();
    void stopObserving();
    void endTimers();
    void removePopup(std::shared_ptr<UIView> popup);
    void removeVolumeView();
    void removeDefinitionView();
    void removeSubtitleView();
    void openVolumeView(UIButton* sender, bool fromControlBar);
    float videoTotal() const;
    float videoCurrent() const;

    bool bLoaded_ = false;
    bool bDismissing_ = false;
    std::shared_ptr<NSTimer> loadTimeOut_;
    std::vector<std::weak_ptr<NSTimer>> delayed_;
    // Views held for not-owned outlets.
    std::shared_ptr<UIView> controlBarViewHeld_;
    std::shared_ptr<UIButton> screenLockBtnHeld_;
    std::shared_ptr<UITapGestureRecognizer> doubleTapHeld_, singleTapHeld_;
};
