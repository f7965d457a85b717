// FZLogicCaddra: the file box's logic (the logic centre's caddraLogic).
// Lists the member's file box (from the platform, or without a network from
// the copy in the user defaults), uploads a file into it, removes a file,
// downloads a file to the phone through the engine, and fetches a file into
// the cache folder so that it can be opened. Every request returns at once;
// its outcome is a reply notification (object the module, parameter nil or
// the error), posted before the request returns when it is known at once:
//
//   "rspGetCaddraFileList:"      the list is loaded (platform or cache) or failed
//   "rspCaddraUsedSpaceChange:"  after each platform list reply and each removal
//   "rspAddCaddraFile:"          the upload's commit was accepted, or the
//                                upload failed before its transfer or was
//                                cancelled (-11); its progress is then the
//                                upload bridge's "rspQueryUploadStatus:"
//   "rspRemoveCaddraFile:"       the removal ended
//   "rspOpenCaddraFile:"         the file is in the cache (bufferData names it),
//                                or the open failed or was cancelled (-11)
//   "rspDownloadCaddraFile:"     the download to the phone started or was refused
//
// Rows: the screen shows the entry list, then the failed list; removal reads
// a row past the entry list into the failed list, download and open read
// the entry list only. A row naming no entry gives -3 "没有找到该文件。".
//
// The member's session values go into cookies only when none holds CR, LF,
// another control character or ";", and only to addresses within the
// configured cookie domain (FZCaddraSettings); otherwise the request fails
// with FZLogicErrorDomain -1 and nothing is sent.
//
// The quota is a setting (FZCaddraSettings::quotaBytes). The cache download
// of an open holds the engine's shared download limit at 10 KB/s under its
// own name, beside the upload's hold, so the end of one never lifts the
// other's. Main thread, except the cache save, which archives copies on a
// background queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZCaddraCellData;
class FZLogicReport;
class FZSerialQueue;
class NSNotification;

inline constexpr const char* kFZNotificationRspGetCaddraFileList = "rspGetCaddraFileList:";
inline constexpr const char* kFZNotificationRspCaddraUsedSpaceChange = "rspCaddraUsedSpaceChange:";
inline constexpr const char* kFZNotificationRspAddCaddraFile = "rspAddCaddraFile:";
inline constexpr const char* kFZNotificationRspRemoveCaddraFile = "rspRemoveCaddraFile:";
inline constexpr const char* kFZNotificationRspOpenCaddraFile = "rspOpenCaddraFile:";
inline constexpr const char* kFZNotificationRspDownloadCaddraFile = "rspDownloadCaddraFile:";

class FZLogicCaddra : public NSObject {
  public:
    FZLogicCaddra();
    ~FZLogicCaddra() override;
    const SelectorTable& selectorTable() const override;

    // Set by a cancel of the open in progress: its cache-download result is
    // not reported. Cleared by the next open.
    bool bCaddraOpenCanceled = false;
    // Set when the upload in progress was cancelled or failed: platform
    // replies of that upload are ignored. Cleared by the next upload.
    bool bCaddraUploadCanceled = false;
    void setBCaddraOpenCanceled(bool v) { bCaddraOpenCanceled = v; }
    void setBCaddraUploadCanceled(bool v) { bCaddraUploadCanceled = v; }

    // The statistics module (by default the logic centre's).
    void setReportLogic(std::shared_ptr<FZLogicReport> report) { report_ = std::move(report); }
    // The clock of new names, Unix seconds (null: the system clock).
    static void setClockForTesting(std::function<uint64_t()> clock);

    // ---- requests ----
    // [user data] (exactly one element) or anything else for none.
    void reqGetCaddraFileList(const Value& args = Value());
    // [file bytes, not read, file name].
    void reqAddCaddraFile(const Value& args);
    // The argument is not read.
    void reqCancelAddFile(const Value& unused = Value());
    // [row].
    void reqRemoveCaddraFile(const Value& args);
    // [row]: nil when the engine task started, else the error (both also
    // posted).
    std::shared_ptr<NSError> reqDownloadCaddraFile(const Value& args);
    // [row].
    void reqOpenCaddraFile(const Value& args);
    // The argument is not read.
    void reqCancelOpen(const Value& unused = Value());

    // ---- the cache in the user defaults ----
    void getCaddraDataFromLocalStorage();
    // Writes copies taken now on a background queue; nothing without a user name.
    void saveCaddraDataToLocalStorage();
    // Waits until the writes asked for so far are done; whether they are.
    bool waitForCacheWrites(double seconds);

    // ---- replies of the platform clients ----
    virtual void responseGetUserFileList(const std::shared_ptr<NSError>& error, const Value& userData);
    virtual void responseAddFile(const std::shared_ptr<NSError>& error, const Value& userData);
    // userData: [row, node id] of the removed entry.
    virtual void responseDeleteFile(const std::shared_ptr<NSError>& error, const Value& userData);
    virtual void responseMakeDir(const std::shared_ptr<NSError>& error, const Value& userData);

    // The cache-download bridge's result, while an open waits for it.
    void rspDownloadToBuffer(const NSNotification& notification);
    // Adds the engine task as a row of the local list.
    void addNewTaskToLocalData(uint32_t taskId);

    // "<base>_<seconds>.<ext>" ("<name>_<seconds>" without an extension).
    static std::string renamedWithTime(const std::string& name, uint64_t seconds);

    // The holder's name of the open's download limit.
    static constexpr const char* kOpenLimitOwner = "caddraOpen";
    static constexpr int32_t kOpenDownloadLimit = 10;

  private:
    void post(const char* name, const std::shared_ptr<NSError>& error);
    void report(int64_t event);
    std::shared_ptr<FZLogicReport> reportLogic() const;
    std::shared_ptr<FZCaddraCellData> entryAt(const Value& row, bool includeFailed) const;
    void continueUpload(const std::shared_ptr<NSError>& listError);
    void holdOpenLimit();
    void releaseOpenLimit();
    void stopObservingBuffer();
    static uint64_t now();

    std::shared_ptr<FZLogicReport> report_;
    std::unique_ptr<FZSerialQueue> cacheQueue_;
    bool observingBuffer_ = false;
};
