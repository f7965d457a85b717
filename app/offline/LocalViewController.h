// LocalViewController: the local downloads' list.
// Not built yet: a placeholder screen with its title.
#pragma once

#include "core/FZPlaceholderViewController.h"

class LocalViewController : public FZPlaceholderViewController {
  public:
    LocalViewController() : FZPlaceholderViewController("本地") {}
};
