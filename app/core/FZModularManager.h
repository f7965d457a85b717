// FZModularManager: the bridge manager to the download manager.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZModularManager : public NSObject {
  public:
    FZModularManager() = default;
};
