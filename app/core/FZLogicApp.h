// FZLogicApp: the application logic. Reads the application and device facts
// into the shared data objects, sets the first-run user defaults, makes the
// application's folders, starts the download engine with the application's
// settings and its task-event callback, reads the distribution channel and
// the stored credentials of the automatic login, and keeps the service's
// configuration files fresh. No state of its own. Main thread, except the
// task callback (the engine's thread), which only hands its event to the
// main thread.
//
// Operations that answer a Value answer nil for success or an NSError object.
#pragma once

#include <cstdint>
#include <memory>

#include "ozr_api.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "core/FZNotBuilt.h"

inline constexpr const char* kFZNotificationRspCheckUpdate = "rspCheckUpdate:";
inline constexpr const char* kFZNotificationRspGetRecommendUrl = "rspGetRecommendUrl:";
// The distribution channel without the bundle resource "nimbera_channelid.txt".
inline constexpr const char* FZDefaultChannelId = "0x21200001";

class FZLogicApp : public NSObject {
  public:
    ~FZLogicApp() override;
    const SelectorTable& selectorTable() const override;

    // Application facts and first-run defaults.
    virtual Value getAppInfo();
    // Folders and engine start, in fourteen steps; the first failing step
    // answers its error and skips the rest.
    virtual Value initializeDownloadEngine();
    virtual Value uninitializeDownloadEngine();
    virtual Value getDeviceInfo();
    virtual Value getChannelId();
    // Configuration files (fetch now; the replies schedule the next fetch).
    virtual Value reqCheckUpdate();
    virtual Value reqGetRecommendUrl();
    virtual Value reqGetBlacklistUrl();
    // Asks the file-name filter list to fetch the list (answers 0).
    virtual Value reqGetFilterStrings();
    // Replies of the configuration clients (nil or an NSError), each of which
    // schedules the next fetch of its file.
    void responseCheckUpdate(const Value& error);
    void responseGetRecommendedUrl(const Value& error);
    void responseGetBlacklistUrl(const Value& error);
    void responseGetFilterStrings(const Value& error);
    // The filter list's outcome: asks again 300 s after an error, 172,800 s
    // (48 h) after a success; a newer outcome replaces the fetch scheduled
    // before.
    virtual void responseGetFilterStrings(const std::shared_ptr<NSError>& error);
    void responseGetDisableDolby(const Value& error);
    // Cache folders and their indexes.
    virtual Value getBufferDictionary();
    virtual Value getThumbnailDictionary();
    // Credentials of the automatic login.
    virtual Value getUserInfo();
    Value getUsernameAndPasswordFromDefaultSystem();

    void saveAppSearchEngine(int64_t engine);
    Value moveDownloadEngineFromCachesToDocument();

    // The engine's task callback: hands the event to the main thread.
    static void taskNotify(uint32_t taskId, const OZR_TASK_INFO* info);
};
