// PlayerVolumeView: the volume pop-up, a slider from 0 to 100 turned a
// quarter turn anticlockwise (minimum at the bottom). It follows the system
// volume through the volume control's listener and sets the volume as the
// slider moves; dragging pauses the hide-bars timer. Main thread.
#pragma once

#include <memory>

#include "player/FZLogicVolumeControl.h"
#include "ui/UIView.h"

class UIImageView;
class UISlider;

class PlayerVolumeView : public UIView, public PlayerVolumeListenerDelegate {
  public:
    static constexpr const char* kInterfaceFile = "PlayerVolumeView";
    using UIView::UIView;
    ~PlayerVolumeView() override;

    void awakeFromNib();
    void sliderBeginAction(UISlider* sender);
    void sliderEndAction(UISlider* sender);
    void sliderCancelAction(UISlider* sender);
    void sliderChangeAction(UISlider* sender);
    void playerVolumeChangeTo(float percent) override;

    std::shared_ptr<UISlider> volumeSlider;
    std::shared_ptr<UIImageView> backgroundImgV;

    static void registerInterfaceFile();
};
