// FZLogicOstrel: the offline space's logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicOstrel : public NSObject {
  public:
    FZLogicOstrel() = default;
};
