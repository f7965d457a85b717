// FZLogicVod: the cloud-play list's logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicVod : public NSObject {
  public:
    FZLogicVod() = default;
};
