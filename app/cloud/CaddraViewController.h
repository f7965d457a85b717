// CaddraViewController: the file box's list screen.
// Not built yet: a placeholder screen with its title.
#pragma once

#include "core/FZPlaceholderViewController.h"

class CaddraViewController : public FZPlaceholderViewController {
  public:
    CaddraViewController() : FZPlaceholderViewController("网盘", true) {}
};
