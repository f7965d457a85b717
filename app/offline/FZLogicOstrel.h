// FZLogicOstrel: the offline space's logic. It turns the engine's offline-
// space task list (the engine fetches it from the service in pages and keeps
// the last one in its cache) into the rows of ostrelData (FZOstrelData),
// keeps the space figures, refreshes single rows, and finds and filters
// rows. Outcomes reach the screens as reply notifications (object the
// module, parameter nil or the error object):
//
//   "rspRefreshOstrel:"                after each delivery of the list, after
//                                      the expired list, or on failure
//   "ostrelSpaceChangedNotification"   the space figures changed (no parameter)
//   "rspRefreshOneTask:"               row index in marOstrelList of a row
//                                      refreshed by the one-task query
//
// Engine replies arrive on the engine's thread in a C callback, which copies
// the reply record and hands it to the main thread without waiting; the
// handlers below take that copy (nil: no record). No reply carries a pointer
// of ours: the one-task query travels with its task id.
//
// A refresh ends with the expired list, with a failure, with
// setNoRefreshing, after the second delivery of the list (the engine
// delivers at most twice, so that one ends the list phase whatever its
// totals), or when no delivery came for refreshWatchdogSeconds (the refresh
// then fails with a time-out error). Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/FZAccountNotifications.h"
#include "core/FZOstrelData.h"
#include "ozr_api.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZLogicReport;
class NSNotification;

inline constexpr const char* kFZNotificationRspRefreshOstrel = "rspRefreshOstrel:";
// kFZNotificationOstrelSpaceChanged ("ostrelSpaceChangedNotification") is the
// account notifications' name.
inline constexpr const char* kFZNotificationRspRefreshOneTask = "rspRefreshOneTask:";

// Row masks of the engine's cache: kept tasks, expired tasks, both.
inline constexpr int FZOstrelMaskKept = 31;
inline constexpr int FZOstrelMaskExpired = 32;
inline constexpr int FZOstrelMaskAll = 63;

// The name given to a row whose name is not UTF-8.
inline constexpr const char* FZOstrelUnknownFileName = "未知文件名";

// The code of the time-out error of a refresh that heard nothing from the
// engine for refreshWatchdogSeconds (domain FZLogicErrorDomain).
inline constexpr int32_t FZOstrelRefreshTimeoutCode = -15;

using FZOstrelRows = std::vector<std::shared_ptr<FZOstrelCellData>>;

class FZLogicOstrel : public NSObject {
  public:
    FZLogicOstrel();
    ~FZLogicOstrel() override;

    // ---- state ----
    // The refresh guard: a task-list refresh is in flight.
    bool isRefreshing = false;
    // The engine's action id of the offline-space request whose reply is
    // awaited; 0 when none.
    uint32_t uOstrelActionId = 0;
    bool bOstrelOpenCanceled = false;
    // Batch creation in flight, with its element, success and failure counts.
    bool bCreatMutiTask = false;
    uint32_t uMutiTaskCount = 0;
    uint32_t uMutiTaskSuccessfulCount = 0;
    uint32_t uMutiTaskFailedCount = 0;
    // The torrent fetch in flight: link, task name, local torrent file.
    std::string strBTURL;
    std::string strBTName;
    std::string strBTPath;
    // Made empty; nothing fills them.
    FZOstrelRows _marOstrelVideoList;
    FZOstrelRows _marOstrelSearchList;
    FZOstrelRows currentOstrelList;

    // The statistics module (by default the logic centre's).
    void setReportLogic(std::shared_ptr<FZLogicReport> report) { report_ = std::move(report); }
    // Seconds without a delivery after which a refresh gives up (120).
    static void setRefreshWatchdogSeconds(double seconds);
    static double refreshWatchdogSeconds();

    // ---- the task list ----
    // Starts a refresh unless one is in flight.
    void reqRefreshOstrelTask();
    // Asks for the expired tasks (the list reply calls it).
    void reqRefreshOstrelOverdueTask();
    // Clears the refresh guard (the logout calls it).
    void setNoRefreshing();
    // Rebuilds the rows from the engine's cache for the mask; nil or the
    // error (the rows read before a failure stay).
    std::shared_ptr<NSError> reloadOstrelTask(int mask, FZOstrelRows& array);
    // Refreshes the row of the task (in marSubFileList when inBt is not 0)
    // from the engine's cache; nil also when no row has the id.
    std::shared_ptr<NSError> reloadOneOstrelTask(uint64_t taskId, int inBt);
    // Asks the service for the task's current record; its reply refreshes
    // the row and posts "rspRefreshOneTask:".
    void reqQueryOneTaskInfo(uint64_t taskId);

    // ---- lookups ----
    std::shared_ptr<FZOstrelCellData> getCellDataByOstrelid(uint64_t taskId, int inBt) const;
    // The first row of marOstrelList created from the link; nil for none.
    std::shared_ptr<FZOstrelCellData> getOstrelInfoByOrignUrl(const std::optional<std::string>& url) const;
    // 999: marOstrelList itself, else its rows of that file type that are not
    // BitTorrent tasks; then, for a keyword that is not blank, the rows whose
    // name contains it ignoring case and diacritics.
    FZOstrelRows arrayByFileType(int fileType, const std::optional<std::string>& keyword) const;
    // Whether the name contains the keyword, ignoring case and diacritics.
    static bool nameContains(const std::string& name, const std::string& keyword);

    // ---- reply handlers (main thread; the copied reply record or nil) ----
    void responseRefreshOstrel(const Value& record);
    void responseRefreshOstrelOverdue(const Value& record);
    void responseQueryOstrelBtTask(const Value& record);
    // Observer of "downloadFinishedNotification:"; does nothing.
    void downloadFinishedNotification(const NSNotification& notification);
    // The refresh watchdog's perform.
    void refreshWatchdogFired();

    // A row made from the engine's record of one offline task.
    static std::shared_ptr<FZOstrelCellData> cellFromRecord(const OZR_OSTREL_TASK_INFO& record, bool isBt);
    static void fillCell(FZOstrelCellData& cell, const OZR_OSTREL_TASK_INFO& record, bool isBt);

    const SelectorTable& selectorTable() const override;

  private:
    void post(const char* name, const Value& parameter);
    void endRefresh();
    void armWatchdog();
    void disarmWatchdog();
    void report(int64_t event);
    void sendReportNow(int64_t event);
    void setResult(int64_t result);
    std::shared_ptr<FZLogicReport> reportLogic() const;

    std::shared_ptr<FZLogicReport> report_;
    // Deliveries of the list in the refresh in flight.
    int deliveries_ = 0;
};
