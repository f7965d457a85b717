// FZLogicRegister: the registration's logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicRegister : public NSObject {
  public:
    FZLogicRegister() = default;
};
