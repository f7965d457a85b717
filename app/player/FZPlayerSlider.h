// FZPlayerSlider: the player's skinned seek slider. Loaded from an interface
// file it takes the progress track images ("player_progress_left" and
// "player_progress_right", stretchable with caps 3.3 / 5 / 3.3 / 5) and the
// thumb "player_thumb" for the normal and highlighted states.
#pragma once

#include "ui/UISlider.h"

class FZPlayerSlider : public UISlider {
  public:
    FZPlayerSlider() = default;
    explicit FZPlayerSlider(CGRect frame) : UISlider(frame) {}
    void awakeFromNib();
};
