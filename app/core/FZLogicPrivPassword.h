// FZLogicPrivPassword: the privacy password's logic. Only its question
// whether a password is stored stands so far; the password's storage comes
// with the keypad screen and the settings switch.
#pragma once

#include "platform/ns_object.h"

class FZLogicPrivPassword : public NSObject {
  public:
    // Whether a privacy password is stored.
    bool existPassWord();
};
