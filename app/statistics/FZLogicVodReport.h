// FZLogicVodReport: the cloud-play quality reports of the logic centre. The
// first-buffer and stall reports go out only for a cloud stream (iPlayType
// 0 of the play data); the play-speed report whenever asked for. Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ns_object.h"

class FZLogicVodReport : public NSObject {
  public:
    FZLogicVodReport() = default;

    void reqFirstBufferReport(uint32_t seconds);
    void reqBufferReport(float position, const std::string& playUrl, int buffType);
    // The speed in kilobytes per second, truncated to a whole number.
    void reqPlaySpeedReport(float speed);
};
