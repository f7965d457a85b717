// FZLocalData: the local download list (the download engine's tasks on this
// machine) and FZLocalCellData, one of those tasks. Filled by the local-
// download logic, the offline-space and file-box logic when they add a task
// and the download bridge's status poll. In memory only. Main thread; no
// locks (the observed count notifies on the thread that sets it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// User default of the thumbnail bridge: from an engine task id in decimal
// ("%u") to the task's global content id.
inline constexpr const char* FZLocalGcidToTaskidKey = "localGcidToTaskid";

class FZLocalCellData : public NSObject {
  public:
    // The file's name, and its full path (the task's folder, "/", the name).
    std::string strTaskName;
    std::string strTaskPath;
    // Not used.
    std::string strVideoScreenshotPath;
    // The engine's task state: 0 waiting, 1 downloading, 2 paused,
    // 3 finished, 4 failed.
    int uTaskState = 0;
    // The file-type code of strTaskName.
    int uTaskType = 0;
    // The engine's task id.
    uint32_t uTaskID = 0;
    uint64_t ullTaskFileSize = 0;
    uint64_t ullTaskDownloadedSize = 0;
    // Bytes per second, from the status poll.
    uint32_t uTaskDownloadSpeed = 0;

    // Derived: the stored path when there is one; otherwise the entry of
    // "vodScreenshotCache" for strGcid, which is then stored and never looked
    // up again; empty (storing nothing) while the cache lacks it.
    std::string strThumPath();
    void setStrThumPath(std::string path) { strThumPath_ = std::move(path); }

    // The content id as 40 hexadecimal characters, as the engine gives it.
    std::string strCID;
    // The global content id as hexadecimal text.
    std::string strGcid;
    // Why a failed task failed: "空间不足" for the engine's code 112.
    std::string strTaskFailedReason;
    // A running task that the engine accelerates through the offline space,
    // and the part of the speed that brings (never more than the speed).
    bool bIsOstrelTask = false;
    uint32_t uOstrelDownloadSpeed = 0;

  private:
    std::string strThumPath_;
};

class FZLocalData : public NSObject {
  public:
    // The engine's tasks as the local-download screen lists them.
    std::vector<std::shared_ptr<FZLocalCellData>> marTaskList;
    // Indexes into marTaskList of the tasks that are downloading; while it is
    // not empty the application keeps running in the background.
    std::vector<int32_t> marRunningTaskIndexList;
    // Not used.
    uint64_t ullAllTaskSize = 0;
    // Total bytes of the local downloads.
    uint64_t ullDownloadedTaskSize = 0;
    // Free and total bytes of the file system, read at start.
    uint64_t ullRemainSpace = 0;
    uint64_t ullTotalSpace = 0;

    // Number of tasks whose state is not 3 (finished). Observable: the
    // setter notifies the observers of "iDownloadUnfinishedTaskCount"
    // synchronously on every set, also when the value does not change.
    int iDownloadUnfinishedTaskCount() const { return iDownloadUnfinishedTaskCount_; }
    void setIDownloadUnfinishedTaskCount(int count);

  private:
    int iDownloadUnfinishedTaskCount_ = 0;
};
