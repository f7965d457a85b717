// FZOstrelData: the member's offline space. So far only its lists, which the
// data manager creates at start; the rest comes with the offline space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZOstrelCellData;

class FZOstrelData : public NSObject {
  public:
    // What the offline-space screen shows: kept tasks, then expired ones.
    std::vector<std::shared_ptr<FZOstrelCellData>> marOstrelList;
    // The sub-files of the BitTorrent task that is open.
    std::vector<std::shared_ptr<FZOstrelCellData>> marSubFileList;
    // The tasks still kept, and the expired ones, from the last refreshes.
    std::vector<std::shared_ptr<FZOstrelCellData>> marNormalOstrelList;
    std::vector<std::shared_ptr<FZOstrelCellData>> marOverdueOstrelList;
};
