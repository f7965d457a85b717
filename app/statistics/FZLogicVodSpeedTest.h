// FZLogicVodSpeedTest: the cloud-play speed test.
// Not built yet: the logic centre makes it and keeps it for the process;
// reqVodSpeedTestRegist only counts the registrations.
#pragma once

#include "platform/ns_object.h"

class FZLogicVodSpeedTest : public NSObject {
  public:
    FZLogicVodSpeedTest() = default;
    // Registers a speed test (a playback was interrupted for want of data).
    virtual void reqVodSpeedTestRegist() { ++registrations; }
    int registrations = 0;
};
