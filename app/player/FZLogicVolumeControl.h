// FZLogicVolumeControl: the player's volume control.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicVolumeControl : public NSObject {
  public:
    FZLogicVolumeControl() = default;
};
