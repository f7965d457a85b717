// LoginViewController: the login screen.
// Not built yet: a placeholder whose one button goes on to the tabs, as a
// successful sign-in will.
#pragma once

#include "core/FZPlaceholderViewController.h"

class LoginViewController : public FZPlaceholderViewController {
  public:
    LoginViewController();
};
