// FZLogicQuicklink: the quick links' logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicQuicklink : public NSObject {
  public:
    FZLogicQuicklink() = default;
};
