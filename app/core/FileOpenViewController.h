// FileOpenViewController: the shared file-open screen.
// Not built yet: a placeholder screen with its title.
#pragma once

#include "core/FZPlaceholderViewController.h"

class FileOpenViewController : public FZPlaceholderViewController {
  public:
    FileOpenViewController() : FZPlaceholderViewController("打开文件") {}
};
