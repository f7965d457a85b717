// FZLogicDetect: the detecting browser's resource detection. It asks the
// download engine to fetch a page and scan it for downloadable resources and
// turns the answer into the lists of FZDetectData; it decides whether the
// browser may load an address (the sentinel page, the file-list pseudo
// address and black-listed addresses are refused); it creates an offline task
// from one detected resource and finds the offline-space row of a resource's
// task. Replies are notifications posted with the module as object.
//
// Main thread, except detect_resource_callback, which runs on the download
// manager's thread (possibly inside ozr_detect_resource while the main thread
// waits there), copies the engine's record and hands it to the main queue.
//
// A page's file list ("http://filelist" followed by a separator and a
// percent-escaped XML document) creates nothing by itself: the parsed items
// go to the file-list delegate (the browser), which asks the user with the
// count and calls createPomreyTask on consent. Documents over
// kFileListMaxBytes or with more than kFileListMaxItems files are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ozr_api.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZDetectResourceData;
class FZLogicAuthority;
class FZLogicOstrel;
class FZLogicReport;
class NSNotification;

// Posted at the end of every detection: an array holding the page address
// alone on success, or the page address and an error object.
inline constexpr const char* FZDetectNotificationDetectResource = "rspDetectResource:";

// The file-list pseudo address.
inline constexpr const char* FZDetectFileListPrefix = "http://filelist";

// Names that a resource gets when its fields cannot be read, and the name
// handed to the offline logic for a resource without one.
inline constexpr const char* FZDetectUnknownFileName = "未知文件";
inline constexpr const char* FZDetectBadUrl = "bad url";
inline constexpr const char* FZDetectUnnamedTaskName = "未知文件名";

// What the detection needs of the offline-space logic: the creation of one
// task (parameter [name, link]), of a batch (items [name, link, ...] or a
// link text), and whether a torrent link already has an offline task. The
// outcome of a creation is the offline logic's "rspCreatOstrelTask:".
class FZDetectOstrelService {
  public:
    virtual ~FZDetectOstrelService() = default;
    virtual void reqCreateOstrelTaskByParam(const ValueArray& param) = 0;
    virtual void reqCreateMutiOstrelTaskByParam(const ValueArray& items) = 0;
    virtual bool isBtTorrentUrlInOstrel(const std::string& link) = 0;
};

// The offline-space logic behind that seam: each call goes to the module as
// it is (its refusals and replies are its own posts). Without a module (it
// is gone) a creation posts the "not built" failure and no link is held.
class FZDetectOstrelLogicService : public FZDetectOstrelService {
  public:
    explicit FZDetectOstrelLogicService(std::weak_ptr<FZLogicOstrel> logic) : logic_(std::move(logic)) {}
    void reqCreateOstrelTaskByParam(const ValueArray& param) override;
    void reqCreateMutiOstrelTaskByParam(const ValueArray& items) override;
    bool isBtTorrentUrlInOstrel(const std::string& link) override;

  private:
    std::weak_ptr<FZLogicOstrel> logic_;
};

// The browser, told of a file list that a page handed over.
class FZLogicDetectFileListDelegate {
  public:
    virtual ~FZLogicDetectFileListDelegate() = default;
    // items: one [name, url, size] array per listed file, in document
    // order; never empty.
    virtual void detectLogicDidReceiveFileList(const ValueArray& items) = 0;
};

class FZLogicDetect : public NSObject {
  public:
    // The largest file-list document (after its escapes are removed) and the
    // most files a list may hold.
    static constexpr size_t kFileListMaxBytes = 64u << 10;
    static constexpr size_t kFileListMaxItems = 100;

    FZLogicDetect() = default;
    ~FZLogicDetect() override;

    // Settings: the service's download portal ("http://host[:port]"); its
    // "/stophere" is the sentinel page, which the browser's page scripts open
    // in place of the portal's own download action.
    static void setDownloadPortalAddress(std::string address);
    static std::string downloadPortalAddress();
    static std::string sentinelPageUrl() { return downloadPortalAddress() + "/stophere"; }

    // ---- collaborators (the rights, statistics and offline-space modules
    // by default the logic centre's; without an offline logic a creation
    // fails with FZLogicErrorCreateOstrelTask) ----
    void setOstrelService(std::shared_ptr<FZDetectOstrelService> service) { ostrel_ = std::move(service); }
    void setAuthorityLogic(std::shared_ptr<FZLogicAuthority> logic) { authority_ = std::move(logic); }
    void setReportLogic(std::shared_ptr<FZLogicReport> logic) { report_ = std::move(logic); }
    void setFileListDelegate(std::weak_ptr<FZLogicDetectFileListDelegate> delegate) {
        fileListDelegate_ = std::move(delegate);
    }

    // ---- detection ----
    void reqDetectResource(const std::string& url);
    // Main-thread end of a detection: data holding one OZR_DETECT_RESULT.
    void responseDetectResource(const std::vector<uint8_t>& data);
    // 0 built; -1 without ids or when an engine call failed (the records
    // read before it stay).
    int getDetectResourceListInfoFromOZR();
    void clearDetectResourceList();
    bool urlDownloadable(const std::string& url);

    // ---- page-load policy ----
    bool logicDetect_webViewShouldStartLoadWithURL(const std::string& url);
    void logicDetect_webViewDidStartLoadURL(const std::string& url) { lastStartedUrl_ = url; }
    void logicDetect_webViewDidFinishLoadURL(const std::string&) {}
    void logicDetect_webViewDidFailLoadWithError(const std::shared_ptr<NSError>&) {}
    bool isInBlackList(const std::string* url);
    bool isInBlackList(const std::string& url) { return isInBlackList(&url); }

    // ---- offline tasks ----
    void reqCreateOstrelTaskByResource(uint32_t index);
    void rspCreatOstrelTask(const NSNotification& notification);
    int ostrelIndexByCreatedTask(uint32_t index);
    int ostrelIndexByOstrelTaskId(uint64_t taskId);
    uint64_t ostrelTaskIdByResourceData(const std::shared_ptr<FZDetectResourceData>& resource);
    void createPomreyTask(const ValueArray& items);
    void createMutliOstrelTask(const ValueArray& items);
    void createMutliTask(const std::string& links);

    // The resource whose creation is pending.
    uint32_t selectedIndex = 0;

    // The kelvash link's wrapped link: the Base64 text after "kelvash://"
    // (a trailing "/" dropped) decoded, without two characters at each end;
    // "" when nothing decodes.
    static std::string kelvashOriginUrl(const std::string& link);
    // The resource name and link of the engine's fixed fields.
    static std::string resourceName(const char* field, size_t capacity);
    static std::string resourceLink(const char* field, size_t capacity);

  private:
    std::shared_ptr<FZDetectOstrelService> ostrelService() const;
    std::shared_ptr<FZLogicAuthority> authorityLogic() const;
    std::shared_ptr<FZLogicReport> reportLogic() const;
    void report(int64_t event);
    void postDetect(const std::string& url, const std::shared_ptr<NSError>& error);
    void handleFileList(const std::string& url);

    std::shared_ptr<FZDetectOstrelService> ostrel_;
    std::shared_ptr<FZLogicAuthority> authority_;
    std::shared_ptr<FZLogicReport> report_;
    std::weak_ptr<FZLogicDetectFileListDelegate> fileListDelegate_;
    std::string lastStartedUrl_;
    bool observingCreate_ = false;
};

// The detection callback handed to the engine: copies the record and hands it
// to the main queue for the detecting module (the one that asked last).
void detect_resource_callback(const void* result);
