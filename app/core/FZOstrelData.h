// FZOstrelData: the member's offline space (the tasks that the service's
// servers download for the member) and FZOstrelCellData, one offline task or
// one sub-file of an offline BitTorrent task. Filled by the offline-space
// logic; read by the list screens, the detection logic and the statistics.
// In memory only. Main thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZOstrelCellData : public NSObject {
  public:
    // The offline task's id on the service (for a sub-file, the sub-file's id).
    uint64_t ullTaskId = 0;
    // The task's type as the service gives it; 5 is a BitTorrent task.
    int uTaskType = 0;
    // One state bit: 1 waiting, 2 downloading, 4 paused (all in the cloud),
    // 8 finished, 16 failed, 32 expired, 64 deleted in the cloud.
    int uTaskState = 0;
    // The task's or file's name ("未知文件名" when the service gives none).
    std::string strTaskName;
    uint64_t ullTaskSize = 0;
    // The service's download progress; nothing reads it.
    int iTaskProgress = 0;
    // Content id and global content id, 20 bytes each, and the same as 40
    // upper-case hexadecimal characters.
    std::vector<uint8_t> dCid;
    std::vector<uint8_t> dGcid;
    std::string strCidHex;
    std::string strGcidHex;
    // Where the finished file is fetched from the offline server, and the
    // cookie to send with it.
    std::string strURL;
    std::string strCookie;
    // Days for which the service still keeps the task.
    uint32_t uLeftDays = 0;
    // The file-type code of strTaskName.
    int iFileType = 0;
    // Sub-files of a BitTorrent task, and how many of them are finished.
    uint32_t uSubNum = 0;
    uint32_t uFinishNum = 0;
    // Not used.
    uint32_t uVideoTime = 0;
    std::string strNormalURL;
    std::string strHighURL;
    std::string strCookieForVod;
    std::string strRecommendedURL;
    // Download addresses and sizes of the standard- and high-definition
    // transcodes of a video, asked for on demand.
    std::string strNormalURLForDownload;
    uint64_t ullNormalSize = 0;
    std::string strHighURLForDownload;
    uint64_t ullHighSize = 0;
    // The link from which the task was created.
    std::string strOriginURL;
    // The entry is a sub-file of a BitTorrent task, at this index in it.
    bool bIsBt = false;
    uint32_t uFileIndex = 0;

    // Derived: the stored address when there is one; otherwise the entry of
    // "vodScreenshotCache" for strGcidHex, which is then stored and never
    // looked up again; empty (storing nothing) while the cache lacks it.
    std::string strSmallShotUrl();
    void setStrSmallShotUrl(std::string url) { strSmallShotUrl_ = std::move(url); }

  private:
    std::string strSmallShotUrl_;
};

class FZOstrelData : public NSObject {
  public:
    // Set by the offline-space logic while it refreshes; nothing reads it.
    bool bOstrelListComplete = false;
    // What the offline-space screen shows: kept tasks, then expired ones.
    std::vector<std::shared_ptr<FZOstrelCellData>> marOstrelList;
    // The tasks still kept, and the expired ones, from the last refreshes.
    std::vector<std::shared_ptr<FZOstrelCellData>> marNormalOstrelList;
    std::vector<std::shared_ptr<FZOstrelCellData>> marOverdueOstrelList;
    // The sub-files of the BitTorrent task that is open.
    std::vector<std::shared_ptr<FZOstrelCellData>> marSubFileList;
    // The quota and the bytes used, in bytes.
    uint64_t ullOstrelTotalSpace = 0;
    uint64_t ullOstrelUsedSpace = 0;
    // The last creation of several tasks at once: links, created, failed.
    uint32_t uMutiTaskCount = 0;
    uint32_t uMutiTaskSuccessfulCount = 0;
    uint32_t uMutiTaskFailedCount = 0;
    // The offline task id of the BitTorrent task whose sub-files
    // marSubFileList holds.
    uint64_t ullBtMainTaskId = 0;
};
