// FZWirelessShareInterface: the HTTP client of one share host. It fetches the
// list of a folder ("/filelist/?node=<path>&needcid=1", optional Basic
// authentication as "ipadvizzel"), reads the XML reply off the main thread
// into file entries, forms the address under which the player streams a
// shared file, and probes a shared file before the Wi-Fi share logic turns it
// into a download task. It answers the logic through its response operations.
// Main thread (the XML is read on a thread of its own).
//
// What comes from a host is checked: a folder list's file addresses are kept
// only when they name the host and port that served the list, the probe's
// file name is reduced to one safe name inside the download folder, and every
// body is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FZWirelessShareData.h"
#include "detect/FZWirelessShareHttpRequest.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZLogicWirelessShare;

using FZWirelessShareFileList = std::vector<std::shared_ptr<FZWirelessShareFileCellData>>;

// The list being built while a reply is read.
class FZWirelessShareFileCellList : public NSObject {
  public:
    std::shared_ptr<FZWirelessShareFileList> marFileList = std::make_shared<FZWirelessShareFileList>();
    std::shared_ptr<FZWirelessShareFileCellData> fileCellData;
};

// The user name of share hosts' Basic authentication and streaming addresses.
inline constexpr const char* FZWirelessShareUserName = "ipadvizzel";
// A file of at most this many bytes is fetched whole by its probe.
inline constexpr uint64_t FZWirelessShareLittleFileSize = 10240;

// One safe name for a file in a folder: the last path component of the name,
// without zero bytes and control characters; "." or ".." or nothing becomes
// "未命名文件".
std::string FZWirelessShareSafeFileName(const std::string& name);
// The folder, "/" and the safe name, when the result lies inside the folder
// (the folder resolved; nothing otherwise).
std::optional<std::string> FZWirelessSharePathInFolder(const std::string& folder, const std::string& name);

class FZWirelessShareInterface : public NSObject {
  public:
    enum : int { kTagFolderList = 1, kTagProbe = 2 };

    FZWirelessShareInterface();

    static std::shared_ptr<FZWirelessShareInterface> defaultWirelessShareInterface();

    // The module answered; by default the logic centre's wirelessShareLogic.
    void setDelegate(std::weak_ptr<FZLogicWirelessShare> delegate) { delegate_ = std::move(delegate); }

    std::shared_ptr<FZWirelessShareHttpRequest> openFolderRequest;
    bool bUICanceled() const { return canceled_->load(); }
    void setBUICanceled(bool canceled) { canceled_->store(canceled); }

    // 0 when the folder request started; -1 without an address or path or with port 0.
    int32_t requestRefreshWirelessShareFileList(const std::string& address, uint32_t port,
                                                const std::string& requestPath,
                                                const std::optional<std::string>& password);
    // 0 when the probe started; -1 without an address.
    int32_t requestTryCreateWirelessShareTask(const std::string& url, uint64_t filesize, const std::string& filename,
                                              const std::string& cid);
    void cancelOpenFolder();

    // The ordered entries, or nothing when the document holds no "dir" and
    // no "file" or when the cancellation flag is set while it is read. With a
    // host, file addresses not on that host and port are dropped.
    std::optional<FZWirelessShareFileList> parseXmlData(const std::vector<uint8_t>& data,
                                                        const std::string& host = std::string(), uint32_t port = 0);
    // The streaming address, or "" when the address does not begin with
    // "http://" or has no ":5162/".
    static std::string convertToVodUrl(const std::string& url, uint64_t fileSize);

    void dealRequestFileList(const std::shared_ptr<FZWirelessShareHttpRequest>& request);
    void dealTryCreateTask(const std::shared_ptr<FZWirelessShareHttpRequest>& request);
    void requestFinished(const std::shared_ptr<FZWirelessShareHttpRequest>& request);
    void requestFailed(const std::shared_ptr<FZWirelessShareHttpRequest>& request);

    // Bounds and the folder request's time-out.
    static constexpr uint64_t kFolderListMaxBytes = 8u << 20;
    static constexpr double kFolderListTimeOut = 30.0;
    static constexpr double kProbeTimeOut = 5.0;

    // Folder lists being read off the main thread (tests wait for 0).
    static int parsingCount();

  private:
    std::shared_ptr<FZLogicWirelessShare> delegate() const;

    std::weak_ptr<FZLogicWirelessShare> delegate_;
    // Shared with the reading thread, which may outlive a call.
    std::shared_ptr<std::atomic<bool>> canceled_ = std::make_shared<std::atomic<bool>>(false);
};
