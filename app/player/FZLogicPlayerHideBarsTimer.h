// FZLogicPlayerHideBarsTimer: the timer that hides the player's bars.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicPlayerHideBarsTimer : public NSObject {
  public:
    FZLogicPlayerHideBarsTimer() = default;
};
