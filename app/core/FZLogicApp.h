// FZLogicApp: the application logic (application facts, engine start, configuration files).
// Not built yet but for the file-name filter list's fetch and its schedule:
// the logic centre makes it and keeps it for the process; its other
// operations answer kFZNotBuilt and do nothing.
#pragma once

#include <memory>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "core/FZNotBuilt.h"

class NSTimer;

class FZLogicApp : public NSObject {
  public:
    virtual Value getAppInfo() { return Value(kFZNotBuilt); }
    virtual Value initializeDownloadEngine() { return Value(kFZNotBuilt); }
    virtual Value getDeviceInfo() { return Value(kFZNotBuilt); }
    virtual Value getChannelId() { return Value(kFZNotBuilt); }
    virtual Value reqCheckUpdate() { return Value(kFZNotBuilt); }
    virtual Value reqGetRecommendUrl() { return Value(kFZNotBuilt); }
    virtual Value reqGetBlacklistUrl() { return Value(kFZNotBuilt); }
    // Asks the file-name filter list to fetch the list (answers 0).
    virtual Value reqGetFilterStrings();
    // The filter list's outcome: asks again on the main run loop 300 s after
    // an error, 172,800 s (48 h) after a success; a newer outcome replaces
    // the fetch scheduled before.
    virtual void responseGetFilterStrings(const std::shared_ptr<NSError>& error);
    static constexpr double kFilterStringsRetryAfterError = 300.0;
    static constexpr double kFilterStringsRefreshAfterSuccess = 172800.0;
    virtual Value getBufferDictionary() { return Value(kFZNotBuilt); }
    virtual Value getThumbnailDictionary() { return Value(kFZNotBuilt); }
    virtual Value getUserInfo() { return Value(kFZNotBuilt); }

    ~FZLogicApp() override;

  private:
    std::shared_ptr<NSTimer> filterStringsTimer_;
};
