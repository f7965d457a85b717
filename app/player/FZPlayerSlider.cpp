/*
 * Dresses the seek slider in the player's track and thumb images when awakeFromNib() is called.
 */
#include "player/FZPlayerSlider.h"

#include "player/PlayerScreenSupport.h"
#include "ui/UIControl.h"
#include "ui/UIImage.h"

void FZPlayerSlider::awakeFromNib() {
    const UIEdgeInsets caps = UIEdgeInsetsMake(3.3, 5, 3.3, 5);
    // Tested because the image is dereferenced for its stretchable copy; a missing one leaves that
    // side of the track as it was.
    if (auto left = player_screen::image("player_progress_left")) {
        setMinimumTrackImage(left->resizableImageWithCapInsets(caps, UIImageResizingModeStretch), UIControlStateNormal);
    }
    if (auto right = player_screen::image("player_progress_right")) {
        setMaximumTrackImage(right->resizableImageWithCapInsets(caps, UIImageResizingModeStretch),
                             UIControlStateNormal);
    }
    auto thumb = player_screen::image("player_thumb");
    setThumbImage(thumb, UIControlStateNormal);
    setThumbImage(thumb, UIControlStateHighlighted);
}
