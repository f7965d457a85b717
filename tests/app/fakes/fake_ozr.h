// A fake download engine behind the application's engine seam (FZOzr): made
// in a test, it installs its table of entry points and takes it out again
// when it goes away. Every call is logged by name with its main argument;
// each entry point answers the status scripted for its name (0 by default)
// and fills its out-records from the scripted records below. Callbacks that
// the engine would run on its own threads (task changes, member events) run
// on a thread of the fake's own. One fake at a time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/FZOzr.h"

class FakeOzr {
  public:
    FakeOzr();
    ~FakeOzr();
    FakeOzr(const FakeOzr&) = delete;
    FakeOzr& operator=(const FakeOzr&) = delete;

    // The status that the entry point of that name ("ozr_parse_magnet_link") answers.
    void setStatus(const std::string& function, int32_t status);
    // The calls so far, each "name" or "name(argument)", in call order.
    std::vector<std::string> calls() const;
    // How many calls of one entry point came.
    size_t callCount(const std::string& function) const;

    // Records that the parse and open calls hand back on success.
    OZR_MAGNET_LINK_INFO magnet{};
    OZR_ED2K_LINK_INFO ed2k{};
    uint8_t torrentInfoHash[20] = {};
    std::string peerId = "0123456789ABCDEF";
    // Page detection: the kept results by page URL (the identifier form and
    // the records answer them; a page kept here is answered inside
    // ozr_detect_resource), the detections waiting for fireDetect, the
    // links ozr_is_url_downloadable answers 1 for, and the offline task ids
    // that ozr_ostrel_get_task_id_by_url finds by hash (kind 1) or link.
    struct PendingDetect {
        std::string url;
        uint32_t value = 0;
        OZR_DETECT_CALLBACK callback = nullptr;
        uint32_t jobId = 0;
    };
    std::map<std::string, std::vector<OZR_DETECT_RESOURCE_INFO>> detectPages;
    std::vector<PendingDetect> pendingDetects;
    uint32_t nextDetectJobId = 100;
    std::mutex detectMutex_;
    std::set<std::string> downloadableUrls;
    std::map<std::string, uint64_t> ostrelTaskIds;
    // Runs the callback of the waiting detection of the page on a thread of
    // the fake with that result; false when none waits.
    bool fireDetect(const std::string& url, int32_t result);
    // The host that ozr_get_vod_server_host writes (at most 255 bytes).
    std::string vodServerHost = "127.0.0.1";
    // Torrent summaries handed out and not yet released.
    int openTorrents() const;

    // Runs the registered task callback (or member callback) on a thread of
    // the fake and waits until it returned; false when none is registered.
    bool fireTaskNotify(uint32_t taskId, const OZR_TASK_INFO& info);
    bool fireMemberEvent(int32_t event, int32_t code);
    // Runs the callback of the last accepted offline-space login with the
    // record on a thread of the fake and waits; false when there is none.
    bool fireOstrelLogin(const OZR_OSTREL_LOGIN_RESULT& result);

    // What ozr_member_get_info copies out, and the portrait path that
    // ozr_member_get_picture_path answers (empty: null).
    OZR_MEMBER_INFO memberInfo{};
    std::string picturePath;
    // The parameters of the last ozr_ostrel_login, texts copied.
    struct OstrelLogin {
        uint64_t userId = 0;
        bool hasNewUserNumber = false, hasUserName = false;
        std::string newUserNumber, userName, sessionId, jumpKey;
        uint32_t vipLevel = 0;
    } ostrelLogin;
    OZR_OSTREL_LOGIN_CALLBACK ostrelLoginCallback = nullptr;

    // Tasks. ozr_create_task hands out nextTaskId and keeps a copy of the
    // record's texts in createdTasks; the task-id listing answers the ids
    // scripted per state (with the engine's count protocol: a null or short
    // array gets the count and 102411); the per-task queries answer the
    // scripted records (a missing one answers 102402 unless a status is set).
    struct CreatedTask {
        uint32_t kind = 0;
        std::string directory, fileName, url, cid, cookie;
        uint64_t fileSize = 0;
    };
    struct AddedResource {
        uint32_t taskId = 0;
        std::string url, cookie;
    };
    uint32_t nextTaskId = 1;
    std::vector<CreatedTask> createdTasks;
    std::vector<AddedResource> addedResources;
    uint64_t unstartedTasksFileSize = 0;
    std::map<uint32_t, std::vector<uint32_t>> taskIdsByState;
    std::map<uint32_t, OZR_RUNNING_TASK_INFO> runningInfo;
    std::map<uint32_t, OZR_TASK_INFO> taskInfo;
    std::map<uint32_t, std::string> taskCid;
    std::map<uint32_t, uint32_t> ostrelMode;
    std::map<uint32_t, OZ_OSTREL_SPEED_INFO> ostrelSpeed;
    // The last value given to ozr_set_download_limit_speed (0 before any).
    int32_t downloadLimit = 0;

    // The offline-space task list: the engine's cache (ozr_ostrel_get_task_ids
    // lists the ids whose state bit lies in the mask, 0 for all, in this
    // order; ozr_ostrel_get_task_info answers the status scripted for an id,
    // else its record or 102433), the cache question's answer, and the
    // callbacks of the last accepted list, expired-list and one-task
    // requests (each fired on a thread of the fake, which waits; false when
    // none was accepted). The one-task reply carries the request's user data.
    std::vector<OZR_OSTREL_TASK_INFO> ostrelTasks;
    std::map<uint64_t, int32_t> ostrelTaskInfoStatus;
    int32_t ostrelCacheExists = 0;
    std::string ostrelCookie;
    uint32_t lastActionId = 0;
    OZR_OSTREL_LIST_CALLBACK ostrelListCallback = nullptr;
    OZR_OSTREL_OVERDUE_CALLBACK ostrelOverdueCallback = nullptr;
    OZR_OSTREL_ACTION_CALLBACK ostrelQueryCallback = nullptr;
    void* ostrelQueryUserData = nullptr;
    bool fireOstrelList(const OZR_OSTREL_LIST_RESULT& result);
    bool fireOstrelOverdue(const OZR_OSTREL_OVERDUE_RESULT& result);
    bool fireOstrelQuery(int32_t result);
    // The last accepted file-information query: its callback and handle;
    // fireFileInfo answers it with the record (user data set to the handle).
    OZ_FILE_INFO_CALLBACK fileInfoCallback = nullptr;
    uint32_t fileInfoHandle = 0;
    bool fireFileInfo(OZ_FILE_INFO_RESULT result);
    // Offline-space creation, maintenance, sub-files and play addresses:
    // every accepted request is kept in call order with its callback and
    // user data (and the texts of a creation); fireOstrelCreate and the
    // others run the callback of the last request of that entry point with
    // the record (its action id and user data filled from the request) on a
    // thread of the fake and wait; false when there is none. Sub-files:
    // ozr_ostrel_get_bt_file_infos lists the ids of btFiles[task] whose state
    // lies in the mask (102434 for a task not there), ozr_ostrel_get_bt_file_info
    // answers the record by sub-file id (15364 when none) unless a status is
    // set for that id. With btListFromCache the sub-file request is answered
    // inside the call with action id 2,147,483,647, the action id untouched.
    struct OstrelRequest {
        std::string function;
        uint64_t taskId = 0;
        uint64_t size = 0;
        std::string link, name, torrentPath;
        void* userData = nullptr;
        void* callback = nullptr;
        uint32_t actionId = 0;
    };
    std::vector<OstrelRequest> ostrelRequests;
    std::mutex ostrelRequestMutex_;
    std::map<uint64_t, std::vector<OZR_OSTREL_BT_FILE_INFO>> btFiles;
    std::map<uint64_t, int32_t> btFileInfoStatus;
    bool btListFromCache = false;
    std::optional<OstrelRequest> lastOstrelRequest(const std::string& function);
    bool fireOstrelCreate(const std::string& function, OZR_OSTREL_CREATE_RESULT result);
    bool fireOstrelAction(const std::string& function, OZR_OSTREL_ACTION_RESULT result);
    bool fireOstrelBtList(OZR_OSTREL_BT_LIST_RESULT result);
    bool fireOstrelPlayUrl(OZR_OSTREL_PLAY_URL_RESULT result);
    // Local tasks: every task id in the engine's order, the total of their
    // sizes, and the number of tasks run at once (pause and start are logged).
    std::vector<uint32_t> allTaskIds;
    uint64_t allTasksFileSize = 0;
    uint32_t maxRunningTasks = 1;

    // For the fake's entry points.
    static FakeOzr& current();
    int32_t record(const std::string& function, const std::string& argument = std::string());

    // The last LAN scan request that ozr_start_lan_server_scan accepted; its
    // handlers run on a thread of the fake (false when none is set).
    LAN_SCAN_REQUEST lanScanRequest{};
    bool fireLanServer(const LAN_SERVER* server);
    bool fireLanScanDone(int32_t result);
    std::mutex lanMutex_;

    OZR_TASK_NOTIFY_FN taskCallback = nullptr;
    OZR_MEMBER_CALLBACK memberCallback = nullptr;
    int openTorrents_ = 0;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int32_t> statuses_;
    std::vector<std::string> calls_;
};
