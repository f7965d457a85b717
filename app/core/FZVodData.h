// FZVodData: the cloud-play list. So far only the containers that the data
// manager creates at start; the rest comes with the cloud-play list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZVodCellData;

class FZVodData : public NSObject {
  public:
    // The records fetched so far, in the service's order.
    std::vector<std::shared_ptr<FZVodCellData>> marVodList;
    // From a row of the sectioned list to the record's index in marVodList.
    ValueDictionary mdicVodListIndexForIndexPath;
    // Number of rows per date section.
    ValueDictionary mdicRowsForSection;
    // The files of the BitTorrent record that is open.
    std::vector<std::shared_ptr<FZVodCellData>> marSubFileList;
};
