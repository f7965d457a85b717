/*
 * Answers the ozr engine's calls in tests from scripted data. A table of plain functions is
 * installed through FZOzr_installTable, and its entries log their calls in the one live FakeOzr,
 * then answer from its public fields. The status scripted for a function, 0 by default, generally
 * decides whether its data or callback is used at all. Callbacks accepted that way are kept, and
 * the fire methods run them later on a thread of their own, joined before the method returns. So a
 * test makes the fake first, scripts it, runs the code under test, then fires the answers.
 */
#include "app/fakes/fake_ozr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/FZOzr_test_hooks.h"
#include "ozr_status.h"

namespace {

// Table entries are plain functions with no context argument, so they reach the fake through this
// pointer. The constructor sets it and the destructor clears it; the fake is not owned here.
FakeOzr* g_fake = nullptr;

// A null text is logged as "(null)", which keeps it apart from an empty one: record() leaves out
// the brackets for an empty argument.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string("(null)"); }
// Takes n bytes as they are, so the text needs no terminator and zero bytes inside it stay in the
// log.
std::string text(const char* s, uint32_t n) { return s != nullptr ? std::string(s, n) : std::string("(null)"); }

FakeOzr& F() { return FakeOzr::current(); }

// An entry that is nothing but a record() call succeeds until setStatus() gives its name another
// status. The names logged here are the keys for setStatus() and callCount().
int32_t f_init(const char* dir, uint32_t n) { return F().record("ozr_init", text(dir, n)); }
int32_t f_uninit() { return F().record("ozr_uninit"); }
int32_t f_open_network(int32_t iap) { return F().record("ozr_open_network", std::to_string(iap)); }
// The pointer is into the fake's own string and goes stale once peerId is changed or the fake is
// destroyed. A status scripted for this name has no effect, as there is none to return.
const char* f_get_peer_id() {
    F().record("ozr_get_peer_id");
    return F().peerId.c_str();
}
int32_t f_set_net_type(uint32_t t) { return F().record("ozr_set_net_type", std::to_string(t)); }
int32_t f_set_default_encoding_mode(int32_t m) {
    return F().record("ozr_set_default_encoding_mode", std::to_string(m));
}
int32_t f_set_download_path(const char* p, uint32_t n) { return F().record("ozr_set_download_path", text(p, n)); }
int32_t f_set_vod_cache_path(const char* p, uint32_t n) { return F().record("ozr_set_vod_cache_path", text(p, n)); }
int32_t f_set_task_auto_start(int32_t flag) { return F().record("ozr_set_task_auto_start", std::to_string(flag)); }
// A refused registration leaves the earlier callback in place. An accepted null one clears it, and
// fireTaskNotify() then returns false.
int32_t f_set_task_notify_callback(OZR_TASK_NOTIFY_FN fn) {
    const int32_t status = F().record("ozr_set_task_notify_callback");
    if (status == 0) F().taskCallback = fn;
    return status;
}
// The three values share one log entry, parted by commas: "1.0", 2 and 3 give
// "ozr_set_ui_version(1.0,2,3)".
int32_t f_set_ui_version(const char* v, int32_t product, int32_t partner) {
    return F().record("ozr_set_ui_version", text(v) + "," + std::to_string(product) + "," + std::to_string(partner));
}
// The limit changes only when the call is accepted, so a test can tell a refused call from one
// that took effect.
int32_t f_set_download_limit_speed(int32_t kb) {
    const int32_t status = F().record("ozr_set_download_limit_speed", std::to_string(kb));
    if (status == 0) F().downloadLimit = kb;
    return status;
}
int32_t f_feedback_post(const char* d, uint32_t n) { return F().record("ozr_feedback_post", text(d, n)); }
int32_t f_report_post(const char* d, uint32_t n) { return F().record("ozr_report_post", text(d, n)); }

// The scripted status is looked at before the out pointer, so a scripted failure wins over the
// 1624 given for a null info.
int32_t f_open_torrent(const char* path, uint32_t mode, OZR_TORRENT_INFO** info) {
    const int32_t status = F().record("ozr_open_torrent", text(path) + "," + std::to_string(mode));
    if (status != 0) return status;
    if (info == nullptr) return 1624;
    // Zeroed memory leaves all the fields but info_hash at 0. It must come from calloc, since
    // f_release_torrent gives it back with free().
    auto* summary = static_cast<OZR_TORRENT_INFO*>(std::calloc(1, sizeof(OZR_TORRENT_INFO)));
    std::memcpy(summary->info_hash, F().torrentInfoHash, 20);
    *info = summary;
    ++F().openTorrents_;
    return 0;
}
// The summary is freed and the count lowered even when a failure is scripted; the status changes
// just the return value. A null pointer leaves the count alone.
int32_t f_release_torrent(OZR_TORRENT_INFO* info) {
    const int32_t status = F().record("ozr_release_torrent");
    if (info == nullptr) return 1624;
    std::free(info);
    --F().openTorrents_;
    return status;
}
// The link is logged but not read: any accepted link yields the scripted ed2k record.
// f_parse_magnet_link works the same way with magnet.
int32_t f_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* info) {
    const int32_t status = F().record("ozr_parse_ed2k_link", text(link));
    if (status != 0) return status;
    if (link == nullptr || info == nullptr) return 1624;
    *info = F().ed2k;
    return 0;
}
int32_t f_parse_magnet_link(const char* link, OZR_MAGNET_LINK_INFO* info) {
    const int32_t status = F().record("ozr_parse_magnet_link", text(link));
    if (status != 0) return status;
    if (link == nullptr || info == nullptr) return 1624;
    *info = F().magnet;
    return 0;
}

// Has two ways to answer. A page present in detectPages is answered through the callback before
// this returns; any other page waits in pendingDetects until fireDetect() is called for its
// address. A page scripted with an empty list counts as present and reports 0 resources.
int32_t f_detect_resource(const char* url, uint32_t value, OZR_DETECT_CALLBACK cb, uint32_t* job) {
    const int32_t status = F().record("ozr_detect_resource", text(url));
    if (status != 0) return status;
    if (url == nullptr || cb == nullptr || job == nullptr) return 1624;
    auto kept = F().detectPages.find(url);
    if (kept != F().detectPages.end()) {
        // A kept result is answered inside the call, as the engine does.
        OZR_DETECT_RESULT r{};
        // The id is 4294967295, not one from nextDetectJobId. It is stored in *job ahead of the
        // callback, so a caller that looks at its job id from inside the callback finds it set.
        r.action_id = static_cast<uint32_t>(-1);
        r.user_data = value;
        std::snprintf(r.page_url, sizeof r.page_url, "%s", url);
        r.resource_count = static_cast<uint32_t>(kept->second.size());
        *job = r.action_id;
        cb(&r);
        return 0;
    }
    // The lock covers the job id and the list together, because fireDetect() searches and erases
    // the same list.
    std::lock_guard<std::mutex> lock(F().detectMutex_);
    *job = F().nextDetectJobId++;
    F().pendingDetects.push_back({url, value, cb, *job});
    return 0;
}
// Called twice by a reader: with null ids to learn the count, then with a buffer. The log tells
// them apart by ",count" and ",ids" after the address.
int32_t f_get_detect_result(const char* url, uint32_t* ids, uint32_t* count) {
    const int32_t status = F().record("ozr_get_detect_result", text(url) + (ids == nullptr ? ",count" : ",ids"));
    if (status != 0) return status;
    if (url == nullptr || count == nullptr) return 1624;
    auto kept = F().detectPages.find(url);
    // An unscripted page is an error with the count set to 0, while a page scripted with an empty
    // list is a success with 0.
    if (kept == F().detectPages.end()) {
        *count = 0;
        return 102439;
    }
    const auto n = static_cast<uint32_t>(kept->second.size());
    if (ids == nullptr) {
        *count = n;
        return 0;
    }
    // A short buffer is filled as far as it goes and is no error: with room for 2 and 5 resources
    // kept, 2 ids are written, *count becomes 2 and the status is 0.
    const uint32_t copied = std::min(*count, n);
    for (uint32_t i = 0; i < copied; ++i) ids[i] = kept->second[i].resource_id;
    *count = copied;
    return 0;
}
int32_t f_get_detect_resource_info(uint32_t id, OZR_DETECT_RESOURCE_INFO* info) {
    const int32_t status = F().record("ozr_get_detect_resource_info", std::to_string(id));
    if (status != 0) return status;
    if (info == nullptr) return 1624;
    // Looks through the lists of all pages, so a resource id should be unique across them; with a
    // duplicate the first one met is returned.
    for (const auto& [page, list] : F().detectPages) {
        for (const OZR_DETECT_RESOURCE_INFO& r : list) {
            if (r.resource_id == id) {
                *info = r;
                return 0;
            }
        }
    }
    return 102439;
}
// Returns a yes or no, not a status: 1 for an address in downloadableUrls, else 0. A status
// scripted for this name is ignored.
int32_t f_is_url_downloadable(const char* url) {
    F().record("ozr_is_url_downloadable", text(url));
    return url != nullptr && F().downloadableUrls.count(url) != 0 ? 1 : 0;
}
int32_t f_ostrel_get_task_id_by_url(const OZR_OSTREL_URL_PARAM* param, uint64_t* task_id) {
    std::string key;
    // Kind 1 is looked up by hash_text, other kinds by the address with its given length. Both
    // share the map ostrelTaskIds, so a test scripts whichever text the caller will send.
    if (param != nullptr) {
        key = param->kind == 1 ? std::string(param->hash_text)
                               : (param->url != nullptr ? std::string(param->url, param->url_len) : std::string());
    }
    // The key is worked out before the call is logged so that the log shows it after the kind, as
    // in "ozr_ostrel_get_task_id_by_url(1,ABC)".
    const int32_t status =
        F().record("ozr_ostrel_get_task_id_by_url",
                   (param != nullptr ? std::to_string(param->kind) : std::string("(null)")) + "," + key);
    if (status != 0) return status;
    if (param == nullptr || task_id == nullptr) return 1624;
    auto it = F().ostrelTaskIds.find(key);
    if (it == F().ostrelTaskIds.end()) return 102402;
    *task_id = it->second;
    return 0;
}

int32_t f_member_set_callback(OZR_MEMBER_CALLBACK cb) {
    const int32_t status = F().record("ozr_member_set_callback");
    if (status == 0) F().memberCallback = cb;
    return status;
}
// The second argument is left out of the log on purpose of the signature: it has no name here, so
// a test can check the user but not that value.
int32_t f_member_login(const char* user, const char*) { return F().record("ozr_member_login", text(user)); }
int32_t f_member_session_login(const char* session, uint64_t uid) {
    return F().record("ozr_member_session_login", text(session) + "," + std::to_string(uid));
}
// A null info is accepted here and does not turn into 1624, unlike in the parse and torrent
// entries.
int32_t f_member_get_info(OZR_MEMBER_INFO* info) {
    const int32_t status = F().record("ozr_member_get_info");
    if (status == 0 && info != nullptr) *info = F().memberInfo;
    return status;
}
// An empty picturePath stands for no picture and gives null. Otherwise the pointer is into the
// fake's string and lasts until that is changed.
const char* f_member_get_picture_path() {
    F().record("ozr_member_get_picture_path");
    return F().picturePath.empty() ? nullptr : F().picturePath.c_str();
}
int32_t f_member_logout() { return F().record("ozr_member_logout"); }
int32_t f_member_refresh_user_info() { return F().record("ozr_member_refresh_user_info"); }
int32_t f_ostrel_login(const OZR_OSTREL_LOGIN_PARAM* param, uint32_t* action) {
    const int32_t status = F().record("ozr_ostrel_login");
    // The parameters are copied even when the login is refused, so a test can check what was sent.
    // The callback alone waits for status 0.
    if (param != nullptr) {
        FakeOzr::OstrelLogin& l = F().ostrelLogin;
        l.userId = param->user_id;
        // The flag keeps a null number apart from an empty one, since both leave newUserNumber
        // empty; hasUserName does the same for the name. A null session id has no flag and is kept
        // as "(null)".
        l.hasNewUserNumber = param->new_user_number != nullptr;
        l.newUserNumber = l.hasNewUserNumber ? param->new_user_number : "";
        l.hasUserName = param->user_name != nullptr;
        l.userName = l.hasUserName ? param->user_name : "";
        l.sessionId = text(param->session_id);
        // The key is taken as bytes with a length, so zero bytes in it survive.
        l.jumpKey = param->jump_key != nullptr
                        ? std::string(reinterpret_cast<const char*>(param->jump_key), param->jump_key_len)
                        : "";
        l.vipLevel = param->vip_level;
        if (status == 0) F().ostrelLoginCallback = param->callback;
    }
    // The action id here is the fixed value 1 and does not advance lastActionId.
    if (status == 0 && action != nullptr) *action = 1;
    return status;
}
int32_t f_ostrel_logout() { return F().record("ozr_ostrel_logout"); }
int32_t f_ostrel_has_task_list_cache(uint64_t user, int32_t* exists) {
    const int32_t status = F().record("ozr_ostrel_has_task_list_cache", std::to_string(user));
    if (status == 0 && exists != nullptr) *exists = F().ostrelCacheExists;
    return status;
}
int32_t f_ostrel_refresh_task_list(const OZR_OSTREL_LIST_PARAM* param, uint32_t* action) {
    const int32_t status = F().record("ozr_ostrel_refresh_task_list");
    // A null param returns the status, 0 unless scripted, without keeping a callback or handing
    // out an id.
    if (status != 0 || param == nullptr) return status;
    F().ostrelListCallback = param->callback;
    // Counts up before handing out, so lastActionId holds the id of the latest accepted action.
    // The requests stored by keepOstrelRequest() draw on the same counter.
    if (action != nullptr) *action = ++F().lastActionId;
    return 0;
}
int32_t f_ostrel_refresh_overdue_task_list(const OZR_OSTREL_OVERDUE_PARAM* param, uint32_t* action) {
    const int32_t status = F().record("ozr_ostrel_refresh_overdue_task_list");
    if (status != 0 || param == nullptr) return status;
    F().ostrelOverdueCallback = param->callback;
    if (action != nullptr) *action = ++F().lastActionId;
    return 0;
}
int32_t f_ostrel_get_task_ids(uint32_t mask, uint64_t* ids, uint32_t* count) {
    const int32_t status = F().record("ozr_ostrel_get_task_ids", std::to_string(mask));
    if (status != 0) return status;
    if (count == nullptr) return 1624;
    std::vector<uint64_t> chosen;
    // A mask of 0 takes all tasks; otherwise one shared bit is enough. With mask 6, states 2 and 4
    // are chosen and state 1 is not.
    for (const OZR_OSTREL_TASK_INFO& t : F().ostrelTasks)
        if (mask == 0 || (t.state & mask) != 0) chosen.push_back(static_cast<uint64_t>(t.task_id));
    const uint32_t n = static_cast<uint32_t>(chosen.size());
    // A short buffer gets no ids at all, just the needed count: 3 chosen tasks with room for 2 set
    // *count to 3 and return OZR_ERR_BUFFER_TOO_SMALL. Null ids ask for the count and succeed.
    if (ids == nullptr || *count < n) {
        *count = n;
        return ids == nullptr ? 0 : OZR_ERR_BUFFER_TOO_SMALL;
    }
    std::copy(chosen.begin(), chosen.end(), ids);
    *count = n;
    return 0;
}
int32_t f_ostrel_get_task_info(uint64_t id, OZR_OSTREL_TASK_INFO* info) {
    int32_t status = F().record("ozr_ostrel_get_task_info", std::to_string(id));
    // One task can be made to fail while the others still answer. A status scripted for the whole
    // function comes before it.
    auto refused = F().ostrelTaskInfoStatus.find(id);
    if (status == 0 && refused != F().ostrelTaskInfoStatus.end()) status = refused->second;
    if (status != 0) return status;
    for (const OZR_OSTREL_TASK_INFO& t : F().ostrelTasks)
        if (t.task_id == id) {
            if (info != nullptr) *info = t;
            return 0;
        }
    return OZR_ERR_NOT_FOUND;
}
int32_t f_ostrel_batch_query_task_info(const uint64_t* ids, uint32_t count, void* user_data,
                                       OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action) {
    // Of the ids, just the first goes into the log, and none are kept. The callback and user data
    // wait for fireOstrelQuery().
    const int32_t status = F().record("ozr_ostrel_batch_query_task_info",
                                      ids != nullptr && count != 0 ? std::to_string(ids[0]) : "(null)");
    if (status != 0) return status;
    F().ostrelQueryCallback = callback;
    F().ostrelQueryUserData = user_data;
    if (action != nullptr) *action = ++F().lastActionId;
    return 0;
}

// For kept data rather than the log: null becomes an empty string here, where text() would give
// "(null)".
std::string text_or_empty(const char* s, uint32_t n) { return s != nullptr ? std::string(s, n) : std::string(); }

// Every record asked for is kept, refused ones too (texts copied).
int32_t f_create_task(const OZR_CREATE_TASK_PARAM* param, uint32_t* id) {
    const int32_t status = F().record("ozr_create_task", param != nullptr ? std::to_string(param->kind) : "(null)");
    if (param != nullptr) {
        FakeOzr::CreatedTask task;
        task.kind = param->kind;
        task.directory = text_or_empty(param->directory, param->directory_length);
        task.fileName = text_or_empty(param->file_name, param->file_name_length);
        task.url = text_or_empty(param->url, param->url_length);
        // The cid comes without a length, so the read stops at 40 characters even if no terminator
        // follows.
        task.cid = param->cid != nullptr ? std::string(param->cid, strnlen(param->cid, 40)) : std::string();
        task.cookie = text_or_empty(param->cookie, param->cookie_length);
        task.fileSize = param->file_size;
        F().createdTasks.push_back(task);
    }
    // A scripted refusal wins over 1624, and both leave before nextTaskId moves, so ids are used
    // up by accepted tasks alone.
    if (status != 0 || param == nullptr || id == nullptr) return status != 0 ? status : 1624;
    *id = F().nextTaskId++;
    return 0;
}
int32_t f_delete_task(uint32_t id, int32_t delete_file) {
    return F().record("ozr_delete_task", std::to_string(id) + "," + std::to_string(delete_file));
}
int32_t f_start_lan_server_scan(const LAN_SCAN_REQUEST* request) {
    const int32_t status = F().record("ozr_start_lan_server_scan");
    if (status == 0 && request != nullptr) {
        // The request is copied whole because its handlers are called later; fireLanServer() and
        // fireLanScanDone() read the copy under the same lock.
        std::lock_guard<std::mutex> lock(F().lanMutex_);
        F().lanScanRequest = *request;
    }
    return status;
}
// The kept scan request stays after a stop, so a test can still fire its handlers and see how late
// answers are treated.
int32_t f_stop_lan_server_scan() { return F().record("ozr_stop_lan_server_scan"); }
int32_t f_add_task_server_resource(uint32_t id, const OZR_SERVER_RESOURCE_PARAM* resource) {
    const int32_t status = F().record("ozr_add_task_server_resource", std::to_string(id));
    if (status == 0 && resource != nullptr) {
        F().addedResources.push_back({id, text_or_empty(resource->url, resource->url_length),
                                      text_or_empty(resource->cookie, resource->cookie_length)});
    }
    return status;
}
int32_t f_set_task_ostrel_mode(uint32_t id, uint32_t flag) {
    const int32_t status = F().record("ozr_set_task_ostrel_mode", std::to_string(id) + "," + std::to_string(flag));
    if (status == 0) F().ostrelMode[id] = flag;
    return status;
}
uint32_t f_get_task_ostrel_mode(uint32_t id) {
    F().record("ozr_get_task_ostrel_mode", std::to_string(id));
    // Uses find() so that asking about a task adds no entry; a task whose mode was not set reads
    // as 0.
    auto it = F().ostrelMode.find(id);
    return it != F().ostrelMode.end() ? it->second : 0;
}
int32_t f_get_task_ostrel_speed_info(uint32_t id, int32_t, OZ_OSTREL_SPEED_INFO* info) {
    int32_t status = F().record("ozr_get_task_ostrel_speed_info", std::to_string(id));
    // Cleared before anything is decided, so a failed call leaves zeros in info and not the
    // caller's old values. f_get_running_task_info and f_get_task_info do the same.
    if (info != nullptr) std::memset(info, 0, sizeof *info);
    auto it = F().ostrelSpeed.find(id);
    // A task without a scripted record gives 102402, but a scripted failure is kept as it is.
    if (status == 0 && it == F().ostrelSpeed.end()) status = 102402;
    if (status == 0 && info != nullptr) *info = it->second;
    return status;
}
uint64_t f_get_unstarted_tasks_file_size() {
    F().record("ozr_get_unstarted_tasks_file_size");
    return F().unstartedTasksFileSize;
}
int32_t f_get_task_id_by_state(uint32_t state, uint32_t* ids, uint32_t* count) {
    const int32_t status = F().record("ozr_get_task_id_by_state", std::to_string(state));
    if (status != 0) return status;
    if (count == nullptr) return 1624;
    // The state is an exact key here, not a mask. A state not yet scripted gets an empty list
    // through operator[], which leads to a count of 0 and status 0.
    const std::vector<uint32_t>& scripted = F().taskIdsByState[state];
    const uint32_t n = static_cast<uint32_t>(scripted.size());
    // Unlike f_ostrel_get_task_ids, asking with null ids is answered by OZR_ERR_BUFFER_TOO_SMALL
    // when there are tasks: 3 of them set *count to 3. With none it succeeds.
    if (ids == nullptr || *count < n) {
        *count = n;
        return n == 0 ? 0 : OZR_ERR_BUFFER_TOO_SMALL;
    }
    std::copy(scripted.begin(), scripted.end(), ids);
    *count = n;
    return 0;
}
int32_t f_get_running_task_info(uint32_t id, OZR_RUNNING_TASK_INFO* info) {
    int32_t status = F().record("ozr_get_running_task_info", std::to_string(id));
    if (info != nullptr) std::memset(info, 0, sizeof *info);
    auto it = F().runningInfo.find(id);
    if (status == 0 && it == F().runningInfo.end()) status = 102402;
    if (status == 0 && info != nullptr) *info = it->second;
    return status;
}
int32_t f_get_task_info(uint32_t id, OZR_TASK_INFO* info) {
    int32_t status = F().record("ozr_get_task_info", std::to_string(id));
    if (info != nullptr) std::memset(info, 0, sizeof *info);
    auto it = F().taskInfo.find(id);
    if (status == 0 && it == F().taskInfo.end()) status = 102402;
    if (status == 0 && info != nullptr) *info = it->second;
    return status;
}
const char* f_get_task_cid(uint32_t id) {
    F().record("ozr_get_task_cid", std::to_string(id));
    // The text belongs to the map entry and is valid while that entry is unchanged; a task without
    // one gives null.
    auto it = F().taskCid.find(id);
    return it != F().taskCid.end() ? it->second.c_str() : nullptr;
}
// Links: the engine's own readers, which run in the caller's thread.
int32_t f_get_url_site_type(const char* url) {
    // The leading :: picks the real global function, so the answer is not scripted and a status
    // set for this name changes nothing.
    F().record("ozr_get_url_site_type", text(url));
    return ::ozr_get_url_site_type(url);
}
int32_t f_parse_link_name(const char* link, uint32_t length, char* name, uint32_t* name_length, uint64_t* size) {
    const int32_t status = F().record("ozr_parse_link_name", text(link, length));
    // A scripted failure returns before the real reader runs and leaves the out arguments
    // untouched.
    if (status != 0) return status;
    return ::ozr_parse_link_name(link, length, name, name_length, size);
}
// An accepted offline-space request is kept with its callback and user data.
int32_t keepOstrelRequest(const std::string& function, int32_t status, FakeOzr::OstrelRequest request,
                          uint32_t* action) {
    // The status comes from the caller, which has already logged the call with its own argument. A
    // refused request is not kept and uses no action id.
    if (status != 0) return status;
    // The name is stored because requests of all kinds share one list, and lastOstrelRequest()
    // finds them again by it.
    request.function = function;
    request.actionId = ++F().lastActionId;
    if (action != nullptr) *action = request.actionId;
    std::lock_guard<std::mutex> lock(F().ostrelRequestMutex_);
    F().ostrelRequests.push_back(request);
    return 0;
}
int32_t f_ostrel_get_bt_file_infos(uint64_t task, uint32_t mask, uint64_t* ids, uint32_t* count) {
    const int32_t status =
        F().record("ozr_ostrel_get_bt_file_infos", std::to_string(task) + "," + std::to_string(mask));
    if (status != 0) return status;
    if (count == nullptr) return 1624;
    auto files = F().btFiles.find(task);
    // A task with no entry in btFiles is an error, while one with an empty list succeeds with a
    // count of 0.
    if (files == F().btFiles.end()) return 102434;
    std::vector<uint64_t> chosen;
    for (const OZR_OSTREL_BT_FILE_INFO& f : files->second)
        if (mask == 0 || (f.state & mask) != 0) chosen.push_back(f.file_id);
    if (ids == nullptr) {
        *count = static_cast<uint32_t>(chosen.size());
        return 0;
    }
    // Copies as many ids as fit and succeeds, where f_ostrel_get_task_ids would refuse: room for 2
    // and 5 files chosen gives 2 ids and *count of 2.
    const uint32_t n = std::min(*count, static_cast<uint32_t>(chosen.size()));
    std::copy(chosen.begin(), chosen.begin() + n, ids);
    *count = n;
    return 0;
}
int32_t f_ostrel_get_bt_file_info(uint64_t task, uint64_t file, OZR_OSTREL_BT_FILE_INFO* info) {
    int32_t status = F().record("ozr_ostrel_get_bt_file_info", std::to_string(task) + "," + std::to_string(file));
    // Refusals are keyed by file id alone, so a file id used in two tasks is refused in both.
    auto refused = F().btFileInfoStatus.find(file);
    if (status == 0 && refused != F().btFileInfoStatus.end()) status = refused->second;
    if (status != 0) return status;
    auto files = F().btFiles.find(task);
    if (files == F().btFiles.end()) return 102434;
    for (const OZR_OSTREL_BT_FILE_INFO& f : files->second)
        if (f.file_id == file) {
            if (info != nullptr) *info = f;
            return 0;
        }
    // Reached when the task is known but the file is not, hence a different code from the 102434
    // above.
    return 15364;
}
int32_t f_ostrel_create_task(const OZR_OSTREL_CREATE_PARAM* p, uint32_t* action) {
    FakeOzr::OstrelRequest r;
    if (p != nullptr) {
        // The link and name are arrays inside the record. Bounding the read by their size copes
        // with one filled to the end without a terminator.
        r.link = std::string(p->link, strnlen(p->link, sizeof p->link));
        r.name = std::string(p->name, strnlen(p->name, sizeof p->name));
        r.userData = p->user_data;
        // Stored as void* so one record type can hold callbacks of several signatures;
        // fireOstrel() must cast it back to the same type before the call.
        r.callback = reinterpret_cast<void*>(p->callback);
    }
    // With a null record the request is still logged and, if accepted, kept, but it has no
    // callback and firing it returns false.
    return keepOstrelRequest("ozr_ostrel_create_task", F().record("ozr_ostrel_create_task", r.link), r, action);
}
int32_t f_ostrel_restart_task(uint64_t task, void* user_data, OZR_OSTREL_CREATE_CALLBACK cb, uint32_t* action) {
    FakeOzr::OstrelRequest r;
    r.taskId = task;
    r.userData = user_data;
    r.callback = reinterpret_cast<void*>(cb);
    return keepOstrelRequest("ozr_ostrel_restart_task", F().record("ozr_ostrel_restart_task", std::to_string(task)), r,
                             action);
}
int32_t f_ostrel_create_bt_task(const OZR_OSTREL_BT_CREATE_PARAM* p, uint32_t* action) {
    FakeOzr::OstrelRequest r;
    if (p != nullptr) {
        // These texts are pointers, so null is turned into an empty string before the copy.
        r.name = p->name != nullptr ? p->name : "";
        r.torrentPath = p->torrent_path != nullptr ? p->torrent_path : "";
        r.link = p->link != nullptr ? p->link : "";
        r.userData = p->user_data;
        r.callback = reinterpret_cast<void*>(p->callback);
    }
    // The log shows the link when there is one and the torrent path otherwise.
    return keepOstrelRequest("ozr_ostrel_create_bt_task",
                             F().record("ozr_ostrel_create_bt_task", r.link.empty() ? r.torrentPath : r.link), r,
                             action);
}
// Shared by the delete, delete-overdue and delay entries. The name passed in serves for the log,
// the scripted status and the later lookup by fireOstrelAction(), so it must match the entry's
// own.
int32_t actionRequest(const char* function, uint64_t task, void* user_data, OZR_OSTREL_ACTION_CALLBACK cb,
                      uint32_t* action) {
    FakeOzr::OstrelRequest r;
    r.taskId = task;
    r.userData = user_data;
    r.callback = reinterpret_cast<void*>(cb);
    return keepOstrelRequest(function, F().record(function, std::to_string(task)), r, action);
}
int32_t f_ostrel_delete_tasks(uint64_t task, void* user_data, OZR_OSTREL_ACTION_CALLBACK cb, uint32_t* action) {
    return actionRequest("ozr_ostrel_delete_tasks", task, user_data, cb, action);
}
int32_t f_ostrel_delete_overdue_tasks(uint64_t task, void* user_data, OZR_OSTREL_ACTION_CALLBACK cb, uint32_t* action) {
    return actionRequest("ozr_ostrel_delete_overdue_tasks", task, user_data, cb, action);
}
int32_t f_ostrel_delay_task(uint64_t task, void* user_data, OZR_OSTREL_ACTION_CALLBACK cb, uint32_t* action) {
    return actionRequest("ozr_ostrel_delay_task", task, user_data, cb, action);
}
int32_t f_ostrel_request_bt_file_list(const OZR_OSTREL_BT_LIST_PARAM* p, uint32_t* action) {
    const int32_t status =
        F().record("ozr_ostrel_request_bt_file_list", p != nullptr ? std::to_string(p->task_id) : "(null)");
    if (status != 0 || p == nullptr) return status;
    // With btListFromCache set, the callback runs on the caller's thread before this returns. No
    // request is kept, so fireOstrelBtList() has nothing new to answer.
    if (F().btListFromCache && p->callback != nullptr) {
        // answered inside the call; the action id is left as it was
        OZR_OSTREL_BT_LIST_RESULT r{};
        // This id is not drawn from lastActionId, so it does not match one the caller was given.
        r.action_id = 2147483647u;
        r.task_id = p->task_id;
        r.user_data = p->user_data;
        p->callback(&r);
        return 0;
    }
    FakeOzr::OstrelRequest r;
    r.taskId = p->task_id;
    r.userData = p->user_data;
    r.callback = reinterpret_cast<void*>(p->callback);
    // The call is already logged and its status known to be 0; calling record() again here would
    // count it twice.
    return keepOstrelRequest("ozr_ostrel_request_bt_file_list", 0, r, action);
}
int32_t f_ostrel_get_play_url(const OZR_OSTREL_PLAY_URL_PARAM* p, uint32_t* action) {
    FakeOzr::OstrelRequest r;
    if (p != nullptr) {
        // The file size is kept in the request and not put in the log, so a test reads it through
        // lastOstrelRequest().
        r.size = p->file_size;
        r.userData = p->user_data;
        r.callback = reinterpret_cast<void*>(p->callback);
    }
    return keepOstrelRequest("ozr_ostrel_get_play_url", F().record("ozr_ostrel_get_play_url"), r, action);
}
// The cookie: the scripted text, null for an empty one.
const char* f_ostrel_get_cookie() {
    F().record("ozr_ostrel_get_cookie");
    return F().ostrelCookie.empty() ? nullptr : F().ostrelCookie.c_str();
}
int32_t f_ostrel_cancel_action(uint32_t action) {
    return F().record("ozr_ostrel_cancel_action", std::to_string(action));
}
int32_t f_query_file_info(const OZ_FILE_INFO_QUERY* query, uint32_t user_data) {
    const int32_t status = F().record("ozr_query_file_info");
    if (status == 0 && query != nullptr) {
        // The user data is a plain number kept beside the callback, and fireFileInfo() puts it
        // into the answer.
        F().fileInfoCallback = query->callback;
        F().fileInfoHandle = user_data;
    }
    return status;
}
int32_t f_get_vod_server_host(uint32_t id, char* buffer) {
    const int32_t status = F().record("ozr_get_vod_server_host", std::to_string(id));
    if (status == 0 && buffer != nullptr) {
        // The call carries no buffer size. At most 255 characters and a terminator are written, so
        // the caller must provide up to 256 bytes.
        const size_t n = std::min(F().vodServerHost.size(), size_t(255));
        std::memcpy(buffer, F().vodServerHost.data(), n);
        buffer[n] = '\0';
    }
    return status;
}
int32_t f_get_all_task_ids(uint32_t* ids, uint32_t* count) {
    const int32_t status = F().record("ozr_get_all_task_ids");
    if (status != 0) return status;
    if (count == nullptr) return 1624;
    const std::vector<uint32_t>& all = F().allTaskIds;
    const uint32_t n = static_cast<uint32_t>(all.size());
    // Same rule as f_get_task_id_by_state: the needed count is reported with
    // OZR_ERR_BUFFER_TOO_SMALL, or 0 when there are no tasks, and no partial list is written.
    if (ids == nullptr || *count < n) {
        *count = n;
        return n == 0 ? 0 : OZR_ERR_BUFFER_TOO_SMALL;
    }
    std::copy(all.begin(), all.end(), ids);
    *count = n;
    return 0;
}
uint64_t f_get_all_tasks_file_size() {
    F().record("ozr_get_all_tasks_file_size");
    return F().allTasksFileSize;
}
int32_t f_pause_task(uint32_t id) { return F().record("ozr_pause_task", std::to_string(id)); }
int32_t f_start_task(uint32_t id) { return F().record("ozr_start_task", std::to_string(id)); }
int32_t f_set_max_running_tasks(uint32_t n) {
    const int32_t status = F().record("ozr_set_max_running_tasks", std::to_string(n));
    // f_get_max_running_tasks reads this back, so a refused change leaves the earlier number
    // visible.
    if (status == 0) F().maxRunningTasks = n;
    return status;
}
uint32_t f_get_max_running_tasks() {
    F().record("ozr_get_max_running_tasks");
    return F().maxRunningTasks;
}

// The entries are matched to the fields of FZOzrTable by position, so a new one must go in at its
// field's place. Two neighbours of the same type, such as f_pause_task and f_start_task, would
// swap without a compile error. The table is static, so the installed pointer outlasts any fake.
const FZOzrTable kFakeTable = {
    f_init,
    f_uninit,
    f_open_network,
    f_get_peer_id,
    f_set_net_type,
    f_set_default_encoding_mode,
    f_set_download_path,
    f_set_vod_cache_path,
    f_set_task_auto_start,
    f_set_task_notify_callback,
    f_set_ui_version,
    f_set_download_limit_speed,
    f_feedback_post,
    f_open_torrent,
    f_release_torrent,
    f_parse_ed2k_link,
    f_parse_magnet_link,
    f_detect_resource,
    f_get_detect_result,
    f_get_detect_resource_info,
    f_is_url_downloadable,
    f_ostrel_get_task_id_by_url,
    f_start_lan_server_scan,
    f_stop_lan_server_scan,
    f_member_set_callback,
    f_member_login,
    f_member_session_login,
    f_member_get_info,
    f_member_get_picture_path,
    f_member_logout,
    f_member_refresh_user_info,
    f_ostrel_login,
    f_ostrel_logout,
    f_ostrel_has_task_list_cache,
    f_ostrel_refresh_task_list,
    f_ostrel_refresh_overdue_task_list,
    f_ostrel_get_task_ids,
    f_ostrel_get_task_info,
    f_ostrel_batch_query_task_info,
    f_ostrel_get_bt_file_infos,
    f_ostrel_get_bt_file_info,
    f_ostrel_create_task,
    f_ostrel_restart_task,
    f_ostrel_create_bt_task,
    f_ostrel_delete_tasks,
    f_ostrel_delete_overdue_tasks,
    f_ostrel_delay_task,
    f_ostrel_request_bt_file_list,
    f_ostrel_get_play_url,
    f_ostrel_get_cookie,
    f_ostrel_cancel_action,
    f_create_task,
    f_delete_task,
    f_add_task_server_resource,
    f_set_task_ostrel_mode,
    f_get_task_ostrel_mode,
    f_get_task_ostrel_speed_info,
    f_get_unstarted_tasks_file_size,
    f_get_task_id_by_state,
    f_get_running_task_info,
    f_get_task_info,
    f_get_task_cid,
    f_query_file_info,
    f_get_vod_server_host,
    f_get_all_task_ids,
    f_get_all_tasks_file_size,
    f_pause_task,
    f_start_task,
    f_set_max_running_tasks,
    f_get_max_running_tasks,
    f_report_post,
    f_get_url_site_type,
    f_parse_link_name,
};

}  // namespace

FakeOzr::FakeOzr() {
    // Throws before anything is changed. The destructor does not run for an object whose
    // constructor threw, so the first fake stays installed.
    if (g_fake != nullptr) throw std::logic_error("one FakeOzr at a time");
    // Set before the table goes in, so an entry called right after the installation finds its
    // fake.
    g_fake = this;
    FZOzr_installTable(&kFakeTable);
}

FakeOzr::~FakeOzr() {
    // Undone in the reverse order of the constructor: the table is taken out while the fake can
    // still be reached through g_fake.
    FZOzr_installTable(nullptr);
    g_fake = nullptr;
}

FakeOzr& FakeOzr::current() {
    if (g_fake == nullptr) std::abort();  // a fake entry point called with no fake made
    return *g_fake;
}

// The status holds for all later calls of that name until it is set again; setting 0 brings back
// success.
void FakeOzr::setStatus(const std::string& function, int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[function] = status;
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// logging.
std::vector<std::string> FakeOzr::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t FakeOzr::callCount(const std::string& function) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Matches the bare name or the name followed by a bracket. Counting
    // "ozr_ostrel_get_bt_file_info" therefore leaves out "ozr_ostrel_get_bt_file_infos(7,0)".
    for (const std::string& call : calls_)
        if (call == function || call.rfind(function + "(", 0) == 0) ++n;
    return n;
}

// Summaries handed out less those released; a test expects 0 at its end if the code frees what it
// opens.
int FakeOzr::openTorrents() const { return openTorrents_; }

// Logs the call and looks up its status in one locked step, as entries may be called from several
// threads. Task 7 paused becomes "ozr_pause_task(7)", while an empty argument leaves the bare
// name. The call is logged even when its status is a failure.
int32_t FakeOzr::record(const std::string& function, const std::string& argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(argument.empty() ? function : function + "(" + argument + ")");
    auto it = statuses_.find(function);
    return it != statuses_.end() ? it->second : 0;
}

// The callback runs on another thread, and the join means its direct effects are done on return.
// It must not wait for the thread that fires it, which is blocked in join(). False means no
// callback is registered. The info pointer is good for the length of the callback.
bool FakeOzr::fireTaskNotify(uint32_t taskId, const OZR_TASK_INFO& info) {
    if (taskCallback == nullptr) return false;
    std::thread t([this, taskId, info] { taskCallback(taskId, &info); });
    t.join();
    return true;
}

bool FakeOzr::fireMemberEvent(int32_t event, int32_t code) {
    if (memberCallback == nullptr) return false;
    std::thread t([this, event, code] { memberCallback(event, code); });
    t.join();
    return true;
}

// The result reaches the callback as the test filled it in, ids included.
bool FakeOzr::fireOstrelLogin(const OZR_OSTREL_LOGIN_RESULT& result) {
    if (ostrelLoginCallback == nullptr) return false;
    std::thread t([this, result] { ostrelLoginCallback(&result); });
    t.join();
    return true;
}

// The server pointer is handed on as given, so the object must live until this returns.
bool FakeOzr::fireLanServer(const LAN_SERVER* server) {
    LAN_SERVER_HANDLER handler = nullptr;
    {
        // Just the handler is read under the lock. It is called after the lock is released, since
        // a handler that starts another scan takes the same mutex.
        std::lock_guard<std::mutex> lock(lanMutex_);
        handler = lanScanRequest.server_handler;
    }
    if (handler == nullptr) return false;
    std::thread t([handler, server] { handler(server); });
    t.join();
    return true;
}

bool FakeOzr::fireLanScanDone(int32_t result) {
    LAN_SCAN_DONE_HANDLER handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(lanMutex_);
        handler = lanScanRequest.done_handler;
    }
    if (handler == nullptr) return false;
    std::thread t([handler, result] { handler(result); });
    t.join();
    return true;
}

// Answers the oldest waiting request for the address and removes it, so each request is answered
// once and a second call needs a second request.
bool FakeOzr::fireDetect(const std::string& url, int32_t result) {
    PendingDetect pending;
    {
        // The lock ends before the callback runs, which leaves the callback free to ask for
        // another detection.
        std::lock_guard<std::mutex> lock(detectMutex_);
        auto it = std::find_if(pendingDetects.begin(), pendingDetects.end(),
                               [&](const PendingDetect& p) { return p.url == url; });
        if (it == pendingDetects.end()) return false;
        pending = *it;
        pendingDetects.erase(it);
    }
    OZR_DETECT_RESULT r{};
    r.action_id = pending.jobId;
    r.user_data = pending.value;
    std::snprintf(r.page_url, sizeof r.page_url, "%s", url.c_str());
    r.result = result;
    // The count is taken when firing, so resources scripted after the request are included. It
    // does not depend on the result code passed in.
    auto kept = detectPages.find(url);
    r.resource_count = kept != detectPages.end() ? static_cast<uint32_t>(kept->second.size()) : 0;
    // Capturing by reference works because the thread is joined in the same statement, while
    // pending and r are still alive.
    std::thread([&] { pending.callback(&r); }).join();
    return true;
}

bool FakeOzr::fireOstrelList(const OZR_OSTREL_LIST_RESULT& result) {
    if (ostrelListCallback == nullptr) return false;
    std::thread t([this, result] { ostrelListCallback(&result); });
    t.join();
    return true;
}

bool FakeOzr::fireOstrelOverdue(const OZR_OSTREL_OVERDUE_RESULT& result) {
    if (ostrelOverdueCallback == nullptr) return false;
    std::thread t([this, result] { ostrelOverdueCallback(&result); });
    t.join();
    return true;
}

bool FakeOzr::fireOstrelQuery(int32_t result) {
    if (ostrelQueryCallback == nullptr) return false;
    OZR_OSTREL_ACTION_RESULT record{};
    // This is the latest id handed out by any action, not one kept for the query, so fire before
    // another action is started if the id matters.
    record.action_id = lastActionId;
    record.user_data = ostrelQueryUserData;
    record.result = result;
    std::thread t([this, record] { ostrelQueryCallback(&record); });
    t.join();
    return true;
}

bool FakeOzr::fireFileInfo(OZ_FILE_INFO_RESULT result) {
    if (fileInfoCallback == nullptr) return false;
    // Overwrites whatever the test put there with the value given at the query, which lets the
    // receiver match the answer to its request.
    result.user_data = fileInfoHandle;
    std::thread t([this, result] { fileInfoCallback(&result); });
    t.join();
    return true;
}

// Searches from the newest back and returns a copy, which stays valid when the list grows. The
// request remains in the list, so it can be fired more than once.
std::optional<FakeOzr::OstrelRequest> FakeOzr::lastOstrelRequest(const std::string& function) {
    std::lock_guard<std::mutex> lock(ostrelRequestMutex_);
    for (auto it = ostrelRequests.rbegin(); it != ostrelRequests.rend(); ++it)
        if (it->function == function) return *it;
    return std::nullopt;
}

namespace {
// Fills in the ids of the newest request of that name and calls its callback on a joined thread.
// Callback must be the type the entry stored: the cast from void* hides a mismatch from the
// compiler, and calling through the wrong type is undefined.
template <typename Record, typename Callback>
bool fireOstrel(FakeOzr& fake, const std::string& function, Record result) {
    std::optional<FakeOzr::OstrelRequest> request = fake.lastOstrelRequest(function);
    if (!request || request->callback == nullptr) return false;
    result.action_id = request->actionId;
    result.user_data = request->userData;
    auto callback = reinterpret_cast<Callback>(request->callback);
    std::thread([callback, result] { callback(&result); }).join();
    return true;
}
}  // namespace

// The name must be that of an entry taking an OZR_OSTREL_CREATE_CALLBACK, such as
// "ozr_ostrel_restart_task".
bool FakeOzr::fireOstrelCreate(const std::string& function, OZR_OSTREL_CREATE_RESULT result) {
    return fireOstrel<OZR_OSTREL_CREATE_RESULT, OZR_OSTREL_CREATE_CALLBACK>(*this, function, result);
}
// Serves the requests made through actionRequest(). The batch query is not in that list and is
// answered by fireOstrelQuery().
bool FakeOzr::fireOstrelAction(const std::string& function, OZR_OSTREL_ACTION_RESULT result) {
    return fireOstrel<OZR_OSTREL_ACTION_RESULT, OZR_OSTREL_ACTION_CALLBACK>(*this, function, result);
}
bool FakeOzr::fireOstrelBtList(OZR_OSTREL_BT_LIST_RESULT result) {
    std::optional<OstrelRequest> request = lastOstrelRequest("ozr_ostrel_request_bt_file_list");
    // The answer also names its task, which fireOstrel() does not fill in. Without a request this
    // is skipped and fireOstrel() returns false.
    if (request) result.task_id = request->taskId;
    return fireOstrel<OZR_OSTREL_BT_LIST_RESULT, OZR_OSTREL_BT_LIST_CALLBACK>(*this, "ozr_ostrel_request_bt_file_list",
                                                                              result);
}
// The action id and user data in the result are replaced by those of the request; the rest is the
// test's own.
bool FakeOzr::fireOstrelPlayUrl(OZR_OSTREL_PLAY_URL_RESULT result) {
    return fireOstrel<OZR_OSTREL_PLAY_URL_RESULT, OZR_OSTREL_PLAY_URL_CALLBACK>(*this, "ozr_ostrel_get_play_url",
                                                                                result);
}
