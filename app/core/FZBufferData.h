// FZBufferData: the index of cloud files cached for opening. So far only
// the index, which the data manager creates at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZBufferData : public NSObject {
  public:
    // From a cloud file's content id to the cached file's name.
    ValueDictionary dicBufferFilePath;
};
