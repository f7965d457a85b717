// FZLogicVodReport: the cloud-play statistics.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicVodReport : public NSObject {
  public:
    FZLogicVodReport() = default;
};
