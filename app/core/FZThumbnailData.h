// FZThumbnailData: the thumbnail bridge's index of local thumbnails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// User default holding dicThumbnailName whole.
inline constexpr const char* FZThumbnailDictionaryKey = "thumbnailDictionary";

class FZThumbnailData : public NSObject {
  public:
    // From an engine task id in decimal to its thumbnail file's name.
    ValueDictionary dicThumbnailName;
};
