// FZFileActionInterface: the file-box command client (transfers and platform
// queries of the user's file box). Not built yet: the shared client answers
// FZFileActionNotBuilt from every request and does nothing. The upload bridge
// (core/FZModularUpload) drives it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ns_object.h"
#include "platform/value.h"

// What a request of the client answers while it is not built.
inline constexpr int32_t FZFileActionNotBuilt = -1;

class FZFileActionInterface : public NSObject {
  public:
    // The shared client of the process.
    static std::shared_ptr<FZFileActionInterface> defaultFileActionInterface();
    // Another shared client (a test double); null puts the built-in one back.
    static void setDefaultFileActionInterface(std::shared_ptr<FZFileActionInterface> client);

    // Starts the transfer of the upload record's data.
    virtual int32_t uploadFile() { return FZFileActionNotBuilt; }
    // Stops the transfer.
    virtual int32_t cancelUpload() { return FZFileActionNotBuilt; }
    // Asks the platform for the upload's progress: [path, transaction id].
    virtual int32_t requestQuery(const Value&) { return FZFileActionNotBuilt; }
    // Tells the platform the upload was cancelled: [transaction id].
    virtual int32_t requestCancelFileUpload(const Value&) { return FZFileActionNotBuilt; }
};
