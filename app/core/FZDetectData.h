// FZDetectData: the detecting browser's state. So far only the lists that the
// data manager creates at start; the rest comes with resource detection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZDetectHistoryData;
class FZDetectQuicklinkData;
class FZDetectResourceData;

class FZDetectData : public NSObject {
  public:
    // The history: day entries, each with its pages.
    std::vector<std::shared_ptr<FZDetectHistoryData>> marDetectHistoryList;
    // The engine's ids of the resources of the current page.
    std::vector<uint32_t> marDetectResourceIDList;
    // The favourites.
    std::vector<std::shared_ptr<FZDetectQuicklinkData>> marDetectQuicklinkList;
    // The resources of the current page.
    std::vector<std::shared_ptr<FZDetectResourceData>> marDetectResourceList;
};
