// FZLogicAPNS: the push token's upload (apnsLogic of the logic centre). The
// application delegate stores the token the system delivers and asks for the
// upload; it is fire-and-forget. Main thread.
#pragma once

#include "platform/ns_object.h"
#include "platform/value.h"

class FZLogicAPNS : public NSObject {
  public:
    // reqDeviceTokenUpload: hands the stored device token to the client; nil.
    virtual Value reqDeviceTokenUpload();
};
