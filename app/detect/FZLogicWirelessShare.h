// FZLogicWirelessShare: the Wi-Fi share module. It searches the local network
// for share hosts (one SSDP discovery, each answering host asked for its
// description; the engine's scan when SSDP found none), lists a folder of a
// host, turns a shared file into a download task of the engine, downloads a
// shared file into the cache folder for opening, cancels these, deletes a
// share download task and looks for subtitle files next to a played share
// video. Outcomes are reply notifications. Main thread, except the host-found
// handler, which runs on the search thread.
//
// The SSDP target (multicast group and port), the answer wait and the
// engine's scan range and port are settings, so that a test searches hosts on
// 127.0.0.1 only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FZWirelessShareData.h"
#include "detect/FZWirelessShareHttpRequest.h"
#include "detect/FZWirelessShareSearch.h"
#include "ozr_api.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZLogicReport;

inline constexpr const char* kFZNotificationRefreshWirelessShareHost = "rspRefreshWirelessShareHost:";
inline constexpr const char* kFZNotificationRefreshWirelessShareHostFinish = "rspRefreshWirelessShareHostFinish:";
inline constexpr const char* kFZNotificationRefreshWirelessShareTask = "rspRefreshWirelessShareTask:";
inline constexpr const char* kFZNotificationCreateWirelessShareTask = "rspCreateWirelessShareTask:";
inline constexpr const char* kFZNotificationOpenWirelessShareTask = "rspOpenWirelessShareTask:";
inline constexpr const char* kFZNotificationVodGetSubTitle = "rspVodGetSubTitle:";

// The name of a host that gave none.
inline constexpr const char* FZWirelessShareUnknownHostName = "未知主机名";

class FZLogicWirelessShare : public NSObject {
  public:
    FZLogicWirelessShare();
    ~FZLogicWirelessShare() override;

    // ---- settings ----
    static void setSearchTarget(const FZWirelessShareSearchTarget& target);
    static FZWirelessShareSearchTarget searchTarget();
    // The engine's scan: addresses (host order; both 0: the device's subnet)
    // and ports (5162 by default).
    struct ScanRange {
        uint32_t firstIp = 0;
        uint32_t lastIp = 0;
        uint32_t firstPort = 5162;
        uint32_t lastPort = 5162;
    };
    static void setScanRange(const ScanRange& range);
    static ScanRange scanRange();
    // The statistics module that records events (by default the logic centre's).
    void setReportLogic(std::shared_ptr<FZLogicReport> report) { report_ = std::move(report); }

    // ---- host search ----
    void reqSearchWirelessShareHost();
    void stopSearchWirelessShareHost();
    void reqSearchServerByOzr();
    // Search thread: asks the host at the location for its description and
    // hands the outcome to the main thread. 0 when handed over.
    int32_t responseRefreshWirelessShareHostSSDP(const std::string* location,
                                                 const std::function<bool()>& stopping = {});
    // A status is a 4-byte data value holding the integer (nil: missing).
    void responseRefreshWirelessShareHostFinishSSDP(const Value& status);
    // A copy of the engine's record (null: missing).
    void responseRefreshWirelessShareHost(const LAN_SERVER* server);
    void responseRefreshWirelessShareHostFinish(const Value& status);
    // Name, file count and password flag of a description; null for an empty text.
    static std::shared_ptr<FZWirelessShareHostCellData> hostInfoByDescription(const std::string& description);
    static Value statusValue(int32_t status);

    // ---- folders, tasks, opening, subtitles ----
    void reqRefreshWirelessShareTask(uint32_t index, const std::string& requestPath,
                                     const std::optional<std::string>& hostPassword);
    void cancelOpenWirelessFolder();
    void responseRefreshWirelessShareTask(const std::shared_ptr<NSError>& error, const Value& userdata);
    std::shared_ptr<NSError> reqCreateWirelessShareTask(
        uint32_t index, const std::vector<std::shared_ptr<FZWirelessShareFileCellData>>* list);
    void responseCreateWirelessShareTask(const std::shared_ptr<NSError>& error, const Value& userdata);
    void responseCreateWirelessShareLittleTask(const std::shared_ptr<NSError>& error, const Value& userdata);
    int32_t createWirelessShareTask(const std::string& url, uint64_t filesize, const std::string& filename,
                                    const std::string& cid);
    void reqOpenWirelessTask(uint32_t index);
    void cancelOpenWirelessTask();
    void downloadFinished(const std::shared_ptr<FZWirelessShareHttpRequest>& request);
    void downloadFailed(const std::shared_ptr<FZWirelessShareHttpRequest>& request);
    void destoryWirelessShareVodTask(uint32_t taskId, int32_t deleteFile);
    void findSubTitlesForPlayer(const std::string& videoName);

    std::shared_ptr<FZWirelessShareHttpRequest> theOpenningRequest;

  private:
    std::shared_ptr<FZLogicReport> reportLogic() const;
    void report(int64_t event);
    void post(const char* name, const Value& parameter);
    void postHostError(int32_t code, const char* text);

    std::shared_ptr<FZLogicReport> report_;
    std::unique_ptr<FZWirelessShareSearch> search_;
    // Hand-overs of a search (the SSDP thread's and the engine's) carry the
    // generation they belong to; a stop or a new search drops older ones.
    std::atomic<uint64_t> generation_{0};
};
