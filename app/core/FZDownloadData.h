// FZDownloadData: the engine task id of the task that the download bridge
// started last.
#pragma once

#include <cstdint>

#include "platform/ns_object.h"

class FZDownloadData : public NSObject {
  public:
    uint32_t uTaskId = 0;
};
