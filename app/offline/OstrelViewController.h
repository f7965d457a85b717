// OstrelViewController: the offline space's task list.
// Not built yet: a placeholder screen with its title.
#pragma once

#include "core/FZPlaceholderViewController.h"

class OstrelViewController : public FZPlaceholderViewController {
  public:
    OstrelViewController() : FZPlaceholderViewController("离线空间", true) {}
};
