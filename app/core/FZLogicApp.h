// FZLogicApp: the application logic (application facts, engine start, configuration files).
// Not built yet: the logic centre makes it and keeps it for the process;
// its operations answer kFZNotBuilt and do nothing.
#pragma once

#include "platform/ns_object.h"
#include "platform/value.h"
#include "core/FZNotBuilt.h"

class FZLogicApp : public NSObject {
  public:
    virtual Value getAppInfo() { return Value(kFZNotBuilt); }
    virtual Value initializeDownloadEngine() { return Value(kFZNotBuilt); }
    virtual Value getDeviceInfo() { return Value(kFZNotBuilt); }
    virtual Value getChannelId() { return Value(kFZNotBuilt); }
    virtual Value reqCheckUpdate() { return Value(kFZNotBuilt); }
    virtual Value reqGetRecommendUrl() { return Value(kFZNotBuilt); }
    virtual Value reqGetBlacklistUrl() { return Value(kFZNotBuilt); }
    virtual Value reqGetFilterStrings() { return Value(kFZNotBuilt); }
    virtual Value getBufferDictionary() { return Value(kFZNotBuilt); }
    virtual Value getThumbnailDictionary() { return Value(kFZNotBuilt); }
    virtual Value getUserInfo() { return Value(kFZNotBuilt); }
};
