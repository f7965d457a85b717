// FZLocalData: the local download list. So far only its lists, which the
// data manager creates at start; the rest comes with the local downloads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZLocalCellData;

class FZLocalData : public NSObject {
  public:
    // The engine's tasks as the local-download screen lists them.
    std::vector<std::shared_ptr<FZLocalCellData>> marTaskList;
    // Ids of the tasks that are downloading.
    std::vector<uint32_t> marRunningTaskIndexList;
};
