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
// Creation (single, batch, from a magnet link or a torrent address, whose
// file is fetched first), the torrent records, deletion, renewal,
// re-creation, the sub-files of a BitTorrent task and retrieval to the phone
// post their own replies:
//
//   "rspCreatOstrelTask:"        a single creation ended or was refused
//   "rspCreatMutiOstrelTask:"    a batch ended (counters in ostrelData)
//   "rspDeleteOstrelTask:", "rspDelayOstrelTask:", "rspReCreateOstrelTask:"
//   "rspOpenBt:"                 the sub-files are in marSubFileList
//   "rspGetVodUrlForDownload:"   the definitions' addresses are on the row
//   "rspDownloadTask:"           a local task was created
//
// Opening a finished task or sub-file: cloud play fills FZPlayData and hands
// over to the cloud-play module (which answers "rspVodOpenVideo:"); other
// files stream from the offline server into the cache folder through the
// buffer bridge while the engine's own downloads are held to 10 KB/s, and
// end with
//
//   "rspOpenOstrelTask:"   nil (bufferData's strBufferFilePath and uFileType
//                          describe the cached file) or the error: -3 no such
//                          row, -1 a cache key or extension that cannot name a
//                          file, the bridge's refusal, -12 the download
//                          failed, -11 the member cancelled
//
// The speed hold is released on every way out (end, refusal, cancel, a late
// end after a cancel); a hold of another module (an upload) stays.
//
// User data that a request needs back travels as a handle of the engine
// seam (FZOzrHandleRegister), released by the reply, by a refusal or by a
// cancel. Torrent fetches run one at a time, in order.
//
// A refresh ends with the expired list, with a failure, with
// setNoRefreshing, after the second delivery of the list (the engine
// delivers at most twice, so that one ends the list phase whatever its
// totals), or when no delivery came for refreshWatchdogSeconds (the refresh
// then fails with a time-out error). Main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
#include "qe_framework/QEHttpConnDelegate.h"

struct FZOzrUserBlock;

class FZLogicReport;
class NSNotification;

inline constexpr const char* kFZNotificationRspRefreshOstrel = "rspRefreshOstrel:";
// kFZNotificationOstrelSpaceChanged ("ostrelSpaceChangedNotification") is the
// account notifications' name.
inline constexpr const char* kFZNotificationRspRefreshOneTask = "rspRefreshOneTask:";
inline constexpr const char* kFZNotificationRspCreatOstrelTask = "rspCreatOstrelTask:";
inline constexpr const char* kFZNotificationRspCreatMutiOstrelTask = "rspCreatMutiOstrelTask:";
inline constexpr const char* kFZNotificationRspDeleteOstrelTask = "rspDeleteOstrelTask:";
inline constexpr const char* kFZNotificationRspDelayOstrelTask = "rspDelayOstrelTask:";
inline constexpr const char* kFZNotificationRspReCreateOstrelTask = "rspReCreateOstrelTask:";
inline constexpr const char* kFZNotificationRspOpenBt = "rspOpenBt:";
inline constexpr const char* kFZNotificationRspGetVodUrlForDownload = "rspGetVodUrlForDownload:";
inline constexpr const char* kFZNotificationRspDownloadTask = "rspDownloadTask:";
inline constexpr const char* kFZNotificationRspOpenOstrelTask = "rspOpenOstrelTask:";

// The download limit held while a file streams into the cache, and its
// holder's name in the shared download limit.
inline constexpr const char* FZLogicOstrelOpenLimitOwner = "ostrelOpen";
inline constexpr int32_t FZLogicOstrelOpenLimitKbps = 10;
// Seconds between a cloud play's position request and its address request.
inline constexpr double FZLogicOstrelVodUrlDelay = 0.4;

// User-defaults key of the torrent records: MD5 hex of a torrent address ->
// the 40 hexadecimal characters of its info hash.
inline constexpr const char* FZOstrelBtUrlRecordsKey = "btUrlRecords";
// The name that asks for the link's own name.
inline constexpr const char* FZOstrelNoName = "未知文件名";
// Byte limits of the texts of a creation record (their fields less the NUL).
inline constexpr size_t FZOstrelLinkLimit = 1023;
inline constexpr size_t FZOstrelNameLimit = 511;
// Sub-folder of the cache folder that holds fetched torrent files.
inline constexpr const char* FZOstrelTorrentFolder = "torrent";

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

class FZLogicOstrel : public NSObject, public QEHttpConnDelegate {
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

    // ---- creation ----
    // [name, link]: YES when the creation is under way, NO when it was
    // refused (the refusal is posted).
    bool reqCreateOstrelTaskByParam(const Value& param);
    // Elements [name, link] or plain links (name "NULL").
    void reqCreateMutiOstrelTaskByParam(const Value& param);
    bool creatNormalOstrelTask(const char* link, const char* name);
    bool creatMagnetOstrelTask(const char* link, const char* name);
    bool creatEmuleOstrelTask(const char* link, const char* name);
    // Fetches the torrent file of the address, then creates the task from it.
    void downloadBTTorrent(const std::string& url, const std::string& name);
    bool creatBTOstrelTaskWithFilePath(const std::string& path);
    bool fileDidDownload(const std::shared_ptr<QEHttpResponse>& response, const std::string& filePath) override;
    bool fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>& request,
                             const std::shared_ptr<NSError>& error) override;
    void responseCreatOstrelTask(const Value& record);
    void responseCreatSingleOstrelTask(const OZR_OSTREL_CREATE_RESULT& record);
    void responseCreatMutiOstrelTask(const OZR_OSTREL_CREATE_RESULT& record);
    void addNewTaskToData(uint64_t taskId, uint64_t maxSpace, uint64_t availableSpace);
    // The torrent records of "btUrlRecords".
    void recordBtTorrentUrl(const std::string& url, const std::string& path);
    bool isBtTorrentUrlInOstrel(const std::string& url);
    void clearBtTorrentUrlRecords();
    // The local path of a torrent address: "<cache>/torrent/<MD5 of it>.torrent".
    static std::string torrentPathForUrl(const std::string& url);
    // The first bytes of the text, at most limit of them, cut at a UTF-8
    // character boundary.
    static std::string cutUtf8(const std::string& text, size_t limit);
    // The host of the membership site named in the non-member message.
    static void setMembershipSiteHost(std::string host);
    static std::string membershipSiteHost();
    // Torrent fetches waiting for the one in flight.
    size_t pendingTorrentFetches() const { return torrentQueue_.size(); }

    // ---- maintenance ----
    void reqDeleteOstrelTask(uint32_t row, bool inBT);
    void reqDelayOstrelTask(uint32_t row, bool inBT);
    void reqReCreateOstrelTask(uint32_t row, bool inBT);
    void responseDeleteOstrelTask(const Value& record);
    void responseDelayOstrelTask(const Value& record);
    void responseCreateOstrelTaskAgain(const Value& record);
    void responseDeleteOstrelOverdueForReCreate(const Value& record);

    // ---- sub-files of a BitTorrent task ----
    void reqOpenBT(uint32_t row);
    std::shared_ptr<NSError> reloadOstrelBTTask(int mask, const std::shared_ptr<FZOstrelCellData>& task);
    void responseOpenBT(const Value& record);
    static void fillSubFileCell(FZOstrelCellData& cell, const OZR_OSTREL_BT_FILE_INFO& record, uint32_t leftDays);

    // ---- retrieval to the phone ----
    void reqDownloadOstrelTask(uint32_t row, bool inBT);
    void reqGetVodUrlForDownload(uint32_t row, bool inBT);
    void responseGetVodUrlForDownload(const Value& record);
    void reqDownloadOstrelVideoTask(uint32_t row, const std::optional<std::string>& downloadURL, bool inBT);
    void addNewTaskToLocalData(uint32_t taskId);
    // The local file name of a retrieval: the name's last path component;
    // an empty one, ".", ".." or one with a NUL becomes "<GCID hex>.<extension>".
    static std::string localFileName(const std::string& name, const std::string& gcidHex);
    // The name of a retrieved definition: "高清"/"标清" removed, then
    // "-高清.<ext>" or "-标清.<ext>", then ".flv" unless the extension is flv.
    static std::string definitionFileName(const std::string& name, bool high);

    // ---- opening ----
    // Cloud play of the task at the row of marOstrelList, or with the flag of
    // the sub-file at the row of marSubFileList of the BitTorrent task at
    // btFolderIndex; "rspVodOpenVideo:" (from the cloud-play module, or -3
    // here for a missing row).
    void reqOpenVodVideo(int64_t row, bool isInBt, uint32_t btFolderIndex);
    // Opens the row through the cache; "rspOpenOstrelTask:".
    void reqOpenOstrelTask(uint32_t row, bool inBT);
    // nil when the cache download was cancelled ("rspOpenOstrelTask:" -11
    // posted), else the bridge's error (nothing posted).
    std::shared_ptr<NSError> cancelOpenOstrelTask();
    // Drops the pending offline-space request in the engine (no reply comes).
    void cancelAction();
    // The small screenshot of a video row, through the thumbnail bridge;
    // "rspVodGetScreenShot:" -3 for a missing row.
    void reqGetScreenShot(uint32_t row, bool isInBt);
    // Puts the cookie of a cookie text ("Cookie: name=value") into the shared
    // cookie store for the service domain, replacing one of the same name
    // there, when the address's host lies within that domain. A text with CR
    // or LF, without "=" or with an empty name sets nothing.
    void setCookieToSystem(const std::string& url, const std::string& cookieStr);
    // Observer of the buffer bridge's "rspDownloadToBuffer:".
    void rspDownloadToBuffer(const NSNotification& notification);
    // The service's parent domain of the cookie, with its leading dot.
    static void setCookieDomain(std::string domain);
    static std::string cookieDomain();
    // Whether a cache key can name a cached file: 40 hexadecimal characters.
    static bool isCacheKey(const std::string& key);
    // Whether the extension of a name (after its last ".") is at most 10
    // letters or digits; a name without one passes.
    static bool hasCacheExtension(const std::string& name);
    // The cache download is running (the speed hold is held).
    bool isOpeningThroughCache() const { return cacheOpenRunning_; }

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
    struct TorrentFetch {
        std::string url;
        std::string name;
        bool inBatch = false;
    };
    void post(const char* name, const Value& parameter);
    bool sendWithBlock(const FZOzrUserBlock& block, const char* notification, const char* failed,
                       const std::function<int32_t(void* handle, uint32_t* action)>& send, uint32_t* action);
    std::shared_ptr<FZOstrelCellData> rowAt(uint32_t row, bool inBT) const;
    bool createRefused(int32_t code);
    void startNextTorrentFetch();
    void torrentFetchEnded();
    void countMutiFailure();
    void endMutiTask(bool postSpaceAndRows);
    void setLocalThrottle(bool on);
    std::shared_ptr<NSError> startLocalDownload(const std::string& name, uint64_t size, const std::string& cid,
                                                const std::string& gcid, const std::string& url,
                                                const std::string& cookie);
    void endRefresh();
    void armWatchdog();
    void disarmWatchdog();
    void report(int64_t event);
    void sendReportNow(int64_t event);
    void setResult(int64_t result);
    std::shared_ptr<FZLogicReport> reportLogic() const;

    void endCacheOpen();

    std::shared_ptr<FZLogicReport> report_;
    // A cache download runs: the speed hold is held and the bridge observed.
    bool cacheOpenRunning_ = false;
    bool observingBuffer_ = false;
    // Deliveries of the list in the refresh in flight.
    int deliveries_ = 0;
    // Torrent fetches: the one in flight (and whether a batch counts it),
    // and those waiting for it.
    bool torrentInFlight_ = false;
    bool torrentInBatch_ = false;
    // The engine's action id of the creation from the fetched torrent.
    uint32_t torrentActionId_ = 0;
    std::deque<TorrentFetch> torrentQueue_;
};
