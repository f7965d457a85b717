// PlayerControlBarViewController: the control bar at the bottom of the
// player screen. Play and pause buttons, the seek slider (a position in
// seconds) with the position label "hh:mm:ss/hh:mm:ss", the download-rate
// label, the volume button and the picture size button (its tag holds the
// size mode, 0 whole picture or 1 filled). It talks to the player logic for
// play, pause, seek and size mode, is fed the position and the rate by the
// player logic's timers, and tells its delegate (the player screen) about
// slider drags and the volume button. While the user drags the slider the
// position updates leave the slider and the label alone. The slider takes
// no touches until the video has opened. Main thread.
#pragma once

#include <memory>

#include "player/FZLogicPlayer.h"
#include "ui/UIViewController.h"

class FZPlayerSlider;
class NSNotification;
class UIButton;
class UIImageView;
class UILabel;
class UISlider;

class PlayerControlBarDelegate {
  public:
    virtual ~PlayerControlBarDelegate() = default;
    virtual void sliderBeginAction() {}
    virtual void sliderChangeActionWithValue(float seconds) { (void)seconds; }
    virtual void sliderEndAction() {}
    virtual void sliderCancelAction() {}
    virtual void soundAction(UIButton* sender) { (void)sender; }
};

class PlayerControlBarViewController : public UIViewController,
                                       public PlayerShowCurrentPosDelegate,
                                       public PlayerShowDownLoadRateDelegate {
  public:
    static constexpr const char* kInterfaceFile = "PlayerControlBarViewController";
    static constexpr float kHeight = 44;

    // initWithNibName:bundle: (the observation and the player logic's
    // delegates are set up by make, once the bar is held by a shared pointer).
    static std::shared_ptr<PlayerControlBarViewController> make();
    PlayerControlBarViewController();
    ~PlayerControlBarViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    void pauseAction(UIButton* sender);
    void playAction(UIButton* sender);
    void sliderBeginAction(UISlider* sender);
    void sliderChangeAction(UISlider* sender);
    void sliderEndAction(UISlider* sender);
    void sliderCancelAction(UISlider* sender);
    void soundAction(UIButton* sender);
    void screenModeAction(UIButton* sender);

    void showCurrentPos(float seconds) override;
    void showDownLoadRate(float kilobytesPerSecond) override;
    void rspLoadResult(const NSNotification& notification);

    // The rate text: "%.1fMB/s" of r / 1024 from 1024 on, else "%.fKB/s".
    static std::string rateText(float kilobytesPerSecond);

    // Outlets, filled by the interface file.
    std::shared_ptr<UILabel> speedLabel;
    std::shared_ptr<UILabel> timeLabel;
    std::shared_ptr<UIImageView> controlBackgroundImgV;
    std::shared_ptr<UIButton> volumeBtn;
    std::weak_ptr<UIButton> screenModeBtn;
    bool bCanChangeSliderValue = true;
    std::weak_ptr<FZPlayerSlider> controlSlider;
    std::shared_ptr<UILabel> definitionL;
    std::shared_ptr<UIButton> definitionBtn;
    std::weak_ptr<PlayerControlBarDelegate> delegate;
    std::shared_ptr<UIButton> playBtn;
    std::shared_ptr<UIButton> pauseBtn;

    // The views the bar holds for its not-owned outlets.
    std::shared_ptr<UIButton> screenModeBtnHeld;
    std::shared_ptr<FZPlayerSlider> controlSliderHeld;

    static void registerInterfaceFile();
};
