// FZThumbnailData: the index of local thumbnails, created at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZThumbnailData : public NSObject {
  public:
    // From an engine task id in decimal to its thumbnail file's name.
    ValueDictionary dicThumbnailName;
};
