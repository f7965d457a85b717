// FZAPNSInterface: uploads the push token to the service's token endpoint
// ("/reportToken" on the configuration server) with the member's user id,
// the peer id and the system and application versions, as one asynchronous
// GET whose outcome is ignored. Every value is percent-encoded in the query.
// Nothing is sent without a token. Main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"

class FZAPNSInterface : public NSObject {
  public:
    // The one shared instance, kept for the life of the process.
    static std::shared_ptr<FZAPNSInterface> sharedInterface();

    // Starts the upload; nothing when the device data holds no token.
    void requestDeviceTokenUpload();
    // The upload's address for the stored values (tests).
    static std::string uploadAddress();
};
