/*
 * Builds the volume slider view in code and ties it to two shared helpers, the volume control and
 * the hide-bars timer. The registered builder creates the subviews, then calls awakeFromNib, which
 * loads the current volume, connects the slider events and starts listening. Changes then travel
 * both ways until the destructor stops the listening.
 */
#include "player/PlayerVolumeView.h"

#include <cmath>

#include "player/FZLogicPlayerHideBarsTimer.h"
#include "player/PlayerScreenSupport.h"
#include "ui/CGAffineTransform.h"
#include "ui/NSBundle.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UISlider.h"

void PlayerVolumeView::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<PlayerVolumeView>(CGRect{{0, 0}, {44, 150}});
        v->backgroundImgV = std::make_shared<UIImageView>(CGRect{{0, 0}, {44, 150}});
        v->backgroundImgV->setImage(player_screen::image("player_volume_bg"));
        v->addSubview(v->backgroundImgV);
        // Laid out horizontally, centred, then turned.
        v->volumeSlider = std::make_shared<UISlider>(CGRect{{-43, 65}, {130, 20}});
        v->volumeSlider->setMinimumValue(0);
        v->volumeSlider->setMaximumValue(100);
        v->addSubview(v->volumeSlider);
        // Must follow the slider's creation, since awakeFromNib uses volumeSlider without a null
        // check.
        v->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

PlayerVolumeView::~PlayerVolumeView() {
    if (auto c = player_screen::volumeControl()) c->stopListerVolumeChange();
}

void PlayerVolumeView::awakeFromNib() {
    auto control = player_screen::volumeControl();
    if (control) volumeSlider->setValue(control->getVolumeValue());
    // The turn is about the centre (22, 75), so the 130 by 20 slider becomes 20 wide and 130 high,
    // spanning y 10 to 140 of the 150-point view.
    volumeSlider->setTransform(CGAffineTransformMakeRotation(-M_PI / 2));
    auto self = std::static_pointer_cast<PlayerVolumeView>(sharedView());
    volumeSlider->addTarget(self, &PlayerVolumeView::sliderBeginAction, UIControlEventTouchDown);
    volumeSlider->addTarget(self, &PlayerVolumeView::sliderEndAction,
                            UIControlEventTouchUpInside | UIControlEventTouchUpOutside);
    volumeSlider->addTarget(self, &PlayerVolumeView::sliderCancelAction, UIControlEventTouchCancel);
    volumeSlider->addTarget(self, &PlayerVolumeView::sliderChangeAction, UIControlEventValueChanged);
    if (control) {
        // Set before listening starts, so that the first reported change already has a receiver.
        control->setVolumeListenerDelegate(self);
        control->listenerVolumeChange();
    }
}

void PlayerVolumeView::sliderBeginAction(UISlider*) {
    if (auto t = player_screen::hideBarsTimer()) t->pause();
}

void PlayerVolumeView::sliderEndAction(UISlider*) {
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
}

// A cancelled touch sends no touch-up, so without this handler the timer would stay paused after
// the drag.
void PlayerVolumeView::sliderCancelAction(UISlider*) {
    if (auto t = player_screen::hideBarsTimer()) t->reclock();
}

void PlayerVolumeView::sliderChangeAction(UISlider* sender) {
    if (auto c = player_screen::volumeControl(); c && sender) c->setVolumeValue(sender->value());
}

// Takes percent on the slider's own 0 to 100 scale, unconverted.
void PlayerVolumeView::playerVolumeChangeTo(float percent) { volumeSlider->setValue(percent); }
