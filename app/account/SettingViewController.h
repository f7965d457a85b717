// SettingViewController: the settings screen.
// Not built yet: a placeholder screen with its title.
#pragma once

#include "core/FZPlaceholderViewController.h"

class SettingViewController : public FZPlaceholderViewController {
  public:
    SettingViewController() : FZPlaceholderViewController("设置") {}
};
