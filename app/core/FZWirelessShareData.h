// FZWirelessShareData: the Wi-Fi share client's data. So far only the host
// and file lists that the data manager creates at start; the rest comes with
// the share client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZWirelessShareHostCellData;
class FZWirelessShareFileCellData;

class FZWirelessShareData : public NSObject {
  public:
    std::vector<std::shared_ptr<FZWirelessShareHostCellData>> marWirelessShareHostList;
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> marWirelessShareFileList;
};
