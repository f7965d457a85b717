// FZModularDownload: the download bridge. Starts local engine tasks for the
// offline-space and file-box logic (by content id or by address, with a free
// space check), polls the running tasks every two seconds into the local
// download list and turns the engine's finished and failed task events into
// list updates. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class NSTimer;

inline constexpr const char* kFZNotificationCreateDownloadTaskSuccess = "createDownloadTaskSuccess";
inline constexpr const char* kFZNotificationRspQueryDownloadStatus = "rspQueryDownloadStatus:";
inline constexpr const char* kFZNotificationDownloadFinished = "downloadFinishedNotification:";
inline constexpr const char* kFZNotificationDownloadFailed = "downloadFailedNotification:";

class FZModularDownload : public NSObject {
  public:
    ~FZModularDownload() override;
    const SelectorTable& selectorTable() const override;

    // Parameters of the start in progress (empty and 0 outside a start).
    std::string strFileName;
    uint64_t ullFileSize = 0;
    std::string strCID;
    std::string strURL;
    std::string strCookie;
    // Offline-space flag of the last start, and the last task created.
    bool bOstrelMode = false;
    uint32_t uTaskId = 0;
    // The repeating status-poll timer, null while no poll runs.
    std::shared_ptr<NSTimer> downloadQueryTimer;

    // Nil when the task was created (its id is then in the data manager's
    // downloadData), else the error.
    std::shared_ptr<NSError> startDownload(const std::string& name, uint64_t filesize, const std::string& cid,
                                           const std::string& gcid, const std::string& url, const std::string& cookie,
                                           bool ostrelMode);

    // Refreshes the running entries of the local list and posts
    // "rspQueryDownloadStatus:" with the argument.
    std::shared_ptr<NSError> reqQueryDownloadStatus(const Value& param);
    void timeoutToQuery(const Value& timer);
    // The engine's task events, on the main thread: an array whose first
    // element is the task id.
    void downloadFinished(const Value& taskIds);
    void downloadingTaskFailed(const Value& taskIds);

    void startQueryTimer();
    void killQueryTimer();

    // The steps of a start.
    std::shared_ptr<NSError> createTaskByCID();
    std::shared_ptr<NSError> createTaskByURL();
    std::shared_ptr<NSError> addResourceForTask();
};
