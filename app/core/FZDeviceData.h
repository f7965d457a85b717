// FZDeviceData: the device's facts, set once at start (the push token when
// the system delivers it). Main thread; no locks.
#pragma once

#include <string>

#include "platform/ns_object.h"

class FZDeviceData : public NSObject {
  public:
    std::string strSystemVersion;
    // Hardware model identifier, or "DEVICE_UNKNOWN".
    std::string strModel;
    bool bRetina = false;
    bool bLowPerformance = false;
    // The download engine's 16-character peer id.
    std::string strPeerId;
    bool bFourInchScreen = false;
    // The push token as hexadecimal digits, without brackets or blanks.
    std::string strDeviceToken;
    bool bSystemVersionBeyond7 = false;
};
