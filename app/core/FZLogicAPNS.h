// FZLogicAPNS: the push token's upload.
// Not built yet: the logic centre makes it and keeps it for the process;
// its operations answer kFZNotBuilt and do nothing.
#pragma once

#include "platform/ns_object.h"
#include "platform/value.h"
#include "core/FZNotBuilt.h"

class FZLogicAPNS : public NSObject {
  public:
    // reqDeviceTokenUpload: sends the stored device token to the service.
    virtual Value reqDeviceTokenUpload() { return Value(kFZNotBuilt); }
};
