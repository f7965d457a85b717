// FZPlayData: the video being opened or played. So far only the lists that
// the data manager creates at start; the rest comes with the player.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZPlayDataSubTitle;

class FZPlayData : public NSObject {
  public:
    // The subtitles offered for the video.
    std::vector<std::shared_ptr<FZPlayDataSubTitle>> marSubTitles;
    // Not used.
    ValueArray marLocalSubTitles;
    // Addresses of the large screenshots shown while the progress bar is dragged.
    std::vector<std::string> marBigScreenSnptUrl;
};
