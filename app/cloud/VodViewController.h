// VodViewController: the cloud-play list screen.
// Not built yet: a placeholder screen with its title.
#pragma once

#include "core/FZPlaceholderViewController.h"

class VodViewController : public FZPlaceholderViewController {
  public:
    VodViewController() : FZPlaceholderViewController("云播放", true) {}
};
