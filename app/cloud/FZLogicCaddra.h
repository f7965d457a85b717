// FZLogicCaddra: the file box's logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicCaddra : public NSObject {
  public:
    FZLogicCaddra() = default;
};
