/*
 * Builds the guide overlay in code and lets its button close it. The registered builder makes a
 * dimmed 480 x 320 view with a picture and a button, then calls awakeFromNib, which loads the
 * stretchable picture and widens the view on a four-inch screen. A tap informs the delegate first
 * and takes the view off the screen afterwards.
 */
#include "player/PlayerGuideView.h"

#include "core/FZDeviceData.h"
#include "player/PlayerScreenSupport.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"

void PlayerGuideView::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<PlayerGuideView>(CGRect{{0, 0}, {480, 320}});
        v->setBackgroundColor(UIColor::colorWithWhite(0, 0.6));
        v->playerGuideImageView = std::make_shared<UIImageView>(CGRect{{0, 0}, {480, 320}});
        v->addSubview(v->playerGuideImageView);
        v->closeBtn = std::make_shared<UIButton>(CGRect{{190, 250}, {100, 40}});
        v->closeBtn->setTitle("知道了", UIControlStateNormal);
        v->closeBtn->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
        v->closeBtn->addTarget(std::static_pointer_cast<PlayerGuideView>(v->sharedView()),
                               &PlayerGuideView::closeBtnAction, UIControlEventTouchUpInside);
        v->addSubview(v->closeBtn);
        v->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

void PlayerGuideView::awakeFromNib() {
    playerGuideImageView->setAutoresizingMask(playerGuideImageView->autoresizingMask() |
                                              UIViewAutoresizingFlexibleHeight);
    if (auto img = player_screen::image("guide_player")) {
        // Only the part right of the first 460 points stretches sideways. At a width of 568 a
        // picture wider than 460 keeps those 460 points unscaled, and the rest fills the remaining
        // 108.
        playerGuideImageView->setImage(
            img->resizableImageWithCapInsets(UIEdgeInsetsMake(160, 460, 160, 0), UIImageResizingModeStretch));
    }
    if (qe_globalClassObject<FZDeviceData>()->bFourInchScreen) {
        CGRect f = frame();
        f.size.width = 568;
        setFrame(f);
        CGRect g = playerGuideImageView->frame();
        g.size.width = 568;
        playerGuideImageView->setFrame(g);
    }
}

void PlayerGuideView::closeBtnAction(UIButton*) {
    // Holds the view until the method returns, because the delegate or the removal from the
    // superview may drop the last other reference.
    auto keep = sharedView();
    if (auto d = delegate.lock()) d->guideViewWillDismiss();
    removeFromSuperview();
}
