// FZCaddraData: the signed-in member's file box. So far only its lists,
// which the data manager creates at start; the rest comes with the file box.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZCaddraCellData;

class FZCaddraData : public NSObject {
  public:
    // The files of the file box, and the files whose upload failed.
    std::vector<std::shared_ptr<FZCaddraCellData>> marCaddraList;
    std::vector<std::shared_ptr<FZCaddraCellData>> marFailedList;
};
