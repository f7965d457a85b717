/*
 * Runs the offline space: it lists, creates, deletes, extends and restarts the engine's tasks,
 * opens or retrieves their files, and turns the outcome into rows and notifications. A req method
 * gives the engine a C callback; the callback copies the reply record into a Value and queues the
 * matching response method on the main thread. The rows live in the shared FZOstrelData object and
 * callers name them by position, so a request carries the task id across the wait and the response
 * looks the row up again. A refresh has two phases, kept tasks and then expired ones, under the
 * isRefreshing guard and a watchdog. Torrent files are fetched one at a time, because one set of
 * members holds the name, address and path of the fetch. Requests that need context when the
 * answer comes register a block and pass its handle as user data, and the response has to take it
 * back.
 */
#include "offline/FZLogicOstrel.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "account/FZLogicAuthority.h"
#include "cloud/FZLogicVod.h"
#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZDownloadData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZModularThumbnail.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZBufferData.h"
#include "core/FZSupportCore.h"
#include "core/FZThumbnailData.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "offline/FZLogicLocal.h"
#include "platform/notification_center.h"
#include "platform/ns_http_cookie_storage.h"
#include "platform/user_defaults.h"
#include "ozr_status.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits_MessageBox.h"
#include "qe_framework/QEHttpManager.h"
#include "qe_framework/NSString_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

constexpr const char* kDownloadFinished = "downloadFinishedNotification:";
constexpr int64_t kEventOstrelList = 15;
// The list, expired and sub-file requests start at offset 0 and ask for this many entries, so one
// request covers at most 1500.
constexpr uint32_t kListCount = 1500;
// Compared with uTaskType, which comes from the engine's task record. kKindTorrent has the same
// number but belongs to the link kinds of ozr_get_url_site_type, so the two are not
// interchangeable.
constexpr int kBitTorrentType = 5;

constexpr const char* kListFailed = "获取离线任务失败";
constexpr const char* kOverdueFailed = "获取离线过期任务失败";
constexpr const char* kTaskInfoFailed = "获取离线任务信息失败";
constexpr const char* kNoMemory = "内存分配失败";
constexpr const char* kTimedOut = "获取离线任务超时";
constexpr const char* kNotFound = "没有找到该文件。";
constexpr const char* kCreateFailed = "创建离线任务失败!";
constexpr const char* kTaskExists = "该任务已经添加至离线空间!";
constexpr const char* kRecreateFailed = "创建离线任务失败";
constexpr const char* kReplyCreateFailed = "创建任务失败";
constexpr const char* kTorrentFailed = "获取BT种子失败！";
constexpr const char* kDeleteFailed = "删除离线任务失败";
constexpr const char* kDelayFailed = "续期离线任务失败";
constexpr const char* kOpenBtFailed = "打开bt文件夹失败";
constexpr const char* kDownloadUrlFailed = "获取可下载url出错！";
constexpr const char* kEmptyDownloadUrl = "downloadURL为空";
constexpr const char* kUnknownSubFileName = "Unknown file name";

constexpr int64_t kEventOstrelOpen = 16;
constexpr int64_t kEventOstrelRemove = 17;
constexpr int64_t kEventOstrelDownload = 18;
constexpr int64_t kEventOstrelRenew = 19;
constexpr int64_t kEventOstrelCreate = 20;
constexpr int64_t kEventOstrelRecreate = 21;
constexpr int64_t kEventOstrelQueryDownloadTrans = 44;

// This refusal picks its own message in createRefused, and for a torrent it still gets the address
// recorded, since the task is in the space already.
constexpr int32_t kErrTaskExists = 102409;

// Results of ozr_get_url_site_type that need a path of their own; other kinds go to the engine as
// plain links.
constexpr int kKindKelvash = 2;
constexpr int kKindMagnet = 4;
constexpr int kKindTorrent = 5;
// A row in this state is deleted with a different engine call and gives back no used space.
constexpr uint32_t kExpiredState = 32;
constexpr uint32_t kTorrentEncodingMode = 2;

// Guards both the membership host and the cookie domain. Their getters return copies, so a
// caller's text stays valid when another thread sets a new one.
std::mutex gMembershipMutex;
std::string gMembershipHost = "vip.nimbera.invalid";
std::string gCookieDomain = ".nimbera.invalid";

// Read when the watchdog is armed, so a new value takes effect at the next arming and leaves a
// running timer alone.
std::atomic<double> gWatchdogSeconds{120.0};

// Puts the engine's status into the engine's error domain, while logicError uses this layer's own
// domain. A receiver has to look at the domain before it reads the code.
std::shared_ptr<NSError> ozrError(int32_t code, const char* text) {
    return NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, text);
}

std::shared_ptr<FZOstrelData> ostrelData() { return qe_globalClassObject<FZOstrelData>(); }

// A fixed text field of a record up to its first NUL (or its end).
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The length is passed explicitly, so a NUL inside the text makes it invalid instead of ending the
// check early. An empty text is valid.
bool isUtf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// The reply record copied out of a data value; nullopt for nil or a value
// of another size.
template <typename Record>
std::optional<Record> recordOf(const Value& value) {
    const std::vector<uint8_t>* bytes = value.data();
    // The size is the one check that these bytes are a Record. Two record types of equal size
    // would pass for each other, so a handler must ask for the same type that its callback hands
    // over.
    if (bytes == nullptr || bytes->size() != sizeof(Record)) return std::nullopt;
    Record record;
    // Copied instead of cast, because the bytes of the vector promise no alignment for Record.
    std::memcpy(&record, bytes->data(), sizeof record);
    return record;
}

// The engine's thread: hands a copy of the reply record to the module's
// handler on the main thread, without waiting. -1 when there is no module
// or it does not answer the handler.
template <typename Record>
int handOver(const char* handler, const Record* record) {
    // Any of these layers may be absent, for instance before the core is set up, so the chain is
    // walked anew for each reply.
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZLogicCenter> centre = core ? core->logicLayer : nullptr;
    std::shared_ptr<FZLogicOstrel> logic = centre ? centre->ostrelLogic : nullptr;
    if (!logic || !logic->respondsToSelector(handler)) return -1;
    Value copy;
    if (record != nullptr) {
        // The handler runs after this function has returned, when the engine's record may be gone,
        // so the bytes travel in a vector of their own. A null record travels as a nil value,
        // which recordOf turns into nullopt.
        std::vector<uint8_t> bytes(sizeof(Record));
        std::memcpy(bytes.data(), record, sizeof(Record));
        copy = Value(std::move(bytes));
    }
    logic->performSelectorOnMainThread(handler, copy);
    return 0;
}

// The result of handOver is ignored where the request carried no handle: a reply that nobody takes
// leaves nothing to release.
void fz_ostrel_list_callback(const OZR_OSTREL_LIST_RESULT* result) { handOver("responseRefreshOstrel:", result); }
void fz_ostrel_overdue_callback(const OZR_OSTREL_OVERDUE_RESULT* result) {
    handOver("responseRefreshOstrelOverdue:", result);
}
// The user data of this request is a task id, not a handle, so it must not go through
// handOverWithBlock.
void fz_ostrel_query_callback(const OZR_OSTREL_ACTION_RESULT* result) {
    handOver("responseQueryOstrelBtTask:", result);
}

// As handOver, for a request whose user data is a handle: when nobody takes
// the reply, its block is released here.
template <typename Record>
void handOverWithBlock(const char* handler, const Record* record) {
    // The block has one owner at a time: a delivered reply leaves it to the response method, which
    // takes it; an undelivered one is taken here, or it would stay registered. A null record gives
    // no handle to take.
    if (handOver(handler, record) != 0 && record != nullptr) FZOzrHandleTake(record->user_data);
}

void fz_ostrel_create_callback(const OZR_OSTREL_CREATE_RESULT* result) { handOver("responseCreatOstrelTask:", result); }
void fz_ostrel_delete_callback(const OZR_OSTREL_ACTION_RESULT* result) {
    handOverWithBlock("responseDeleteOstrelTask:", result);
}
void fz_ostrel_delay_callback(const OZR_OSTREL_ACTION_RESULT* result) {
    handOverWithBlock("responseDelayOstrelTask:", result);
}
void fz_ostrel_recreate_callback(const OZR_OSTREL_CREATE_RESULT* result) {
    handOverWithBlock("responseCreateOstrelTaskAgain:", result);
}
// The request behind this reply is sent with null user data, so there is no block to release.
void fz_ostrel_recreate_delete_callback(const OZR_OSTREL_ACTION_RESULT* result) {
    handOver("responseDeleteOstrelOverdueForReCreate:", result);
}
// The records' lists are valid only during the call: the copies drop them.
void fz_ostrel_bt_list_callback(const OZR_OSTREL_BT_LIST_RESULT* result) {
    if (result == nullptr) return;
    OZR_OSTREL_BT_LIST_RESULT copy = *result;
    // The response needs just the result and the handle; reloadOstrelBTTask then asks the engine
    // for the sub-files themselves.
    copy.files = nullptr;
    handOverWithBlock("responseOpenBT:", &copy);
}
void fz_ostrel_play_url_callback(const OZR_OSTREL_PLAY_URL_RESULT* result) {
    if (result == nullptr) return;
    // The record holds fixed text buffers for its qualities, so the copy is kept on the heap and
    // not on the stack of the engine's thread.
    auto copy = std::make_unique<OZR_OSTREL_PLAY_URL_RESULT>(*result);
    copy->segments = nullptr;
    handOverWithBlock("responseGetVodUrlForDownload:", copy.get());
}

std::shared_ptr<NSError> logicError(int32_t code, const char* text) {
    return NSError_FZ::errorWithDomain(FZLogicErrorDomain, code, text);
}

std::shared_ptr<FZReportData> reportData() { return qe_globalClassObject<FZReportData>(); }

// Copies text into a fixed field: at most limit bytes, cut whole, NUL-ended.
void copyField(char* field, size_t fieldSize, const std::string& text) {
    // One byte is kept for the NUL, so a 512-byte field takes at most 511 bytes of text. fieldSize
    // must be at least 1, or the subtraction wraps.
    const std::string cut = FZLogicOstrel::cutUtf8(text, fieldSize - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

// A UTF-8 text of a record's field; "" when it is not UTF-8.
std::string utf8Field(const char* text, size_t size) {
    std::string out = field(text, size);
    return isUtf8(out) ? out : std::string();
}

// The extension of the last path component (after its last "."), or "".
std::string pathExtension(const std::string& name) {
    // The directory part goes first, so a dot in a folder name does not count: "a.b/c" gives "",
    // "x/b.tar.gz" gives "gz". A leading dot starts a hidden name and not an extension, so ".flv"
    // gives "", and so does "name.".
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = last.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
}

std::string lowercase(std::string text) {
    // The cast to unsigned char is required: tolower is undefined for negative values, which the
    // bytes of Chinese names have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void removeAll(std::string& text, const std::string& what) {
    // The search starts over after each cut, so a match formed by joining the two sides goes too.
    // what must not be empty: an empty text is found at 0 for ever and the loop would not end.
    for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

// May return null; callers have to check.
std::shared_ptr<FZLogicLocal> localLogic() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->localLogic : nullptr;
}

// Lower-case text without diacritics: canonical decomposition, combining
// marks dropped, then case folding.
std::string foldForSearch(const std::string& text) {
    // Normalising returns null for text that is not UTF-8, which then comes back unchanged and is
    // compared byte by byte. For valid text, "Café" decomposes to "Cafe" plus a combining accent,
    // loses the accent and folds to "cafe".
    gchar* decomposed = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFD);
    if (decomposed == nullptr) return text;
    std::string bare;
    for (const gchar* p = decomposed; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const GUnicodeType type = g_unichar_type(c);
        if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK)
            continue;
        // Appends the whole byte sequence of the character, since a character outside ASCII takes
        // two to four bytes.
        bare.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    g_free(decomposed);
    // Folding comes after the marks are dropped and gives text for comparison, not for display.
    gchar* folded = g_utf8_casefold(bare.data(), static_cast<gssize>(bare.size()));
    std::string out = folded != nullptr ? folded : bare;
    g_free(folded);
    return out;
}

}  // namespace

// The observer captures a bare this, so the destructor has to remove it before the object goes.
FZLogicOstrel::FZLogicOstrel() {
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { downloadFinishedNotification(n); }, kDownloadFinished);
}

// Takes back what could still call into the object: the two observers, of which the cache one
// exists only while observingBuffer_ is set, and a pending watchdog timer.
FZLogicOstrel::~FZLogicOstrel() {
    NSNotificationCenter::defaultCenter().removeObserver(this, kDownloadFinished);
    if (observingBuffer_)
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspDownloadToBuffer);
    NSObject::cancelPreviousPerformRequestsWithTarget(this);
}

void FZLogicOstrel::setRefreshWatchdogSeconds(double seconds) { gWatchdogSeconds = seconds; }
double FZLogicOstrel::refreshWatchdogSeconds() { return gWatchdogSeconds; }

// ---- helpers ----

void FZLogicOstrel::post(const char* name, const Value& parameter) {
    // The module goes along as the notification's object, so observers can tell its posts from
    // those of other modules. The parameter is nil for success or the error; the one-task refresh
    // carries the row's position instead.
    NSNotificationCenter_FZ::postNotificationName(name, parameter, this);
}

// A module set on this object wins over the logic centre's. The result may be null, and report and
// sendReportNow then do nothing.
std::shared_ptr<FZLogicReport> FZLogicOstrel::reportLogic() const {
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

void FZLogicOstrel::report(int64_t event) {
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->report(event);
}

void FZLogicOstrel::sendReportNow(int64_t event) {
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->sendReportNow(event);
}

// sendReportNow takes no result of its own, so this has to be called before it.
void FZLogicOstrel::setResult(int64_t result) { qe_globalClassObject<FZReportData>()->lResult = result; }

// The guard goes down and the list counts as complete, whatever the outcome.
void FZLogicOstrel::endRefresh() {
    // Callers run this before they post the outcome, so an observer that starts a new refresh from
    // inside the notification is not turned away by the guard.
    isRefreshing = false;
    deliveries_ = 0;
    ostrelData()->bOstrelListComplete = true;
    disarmWatchdog();
}

void FZLogicOstrel::armWatchdog() {
    // Drops the pending timer first, so at most one runs and each arming gives the full time
    // again: with the default, another 120 seconds after a first partial delivery.
    disarmWatchdog();
    // The timer is set only while a shared_ptr owns the module.
    if (std::shared_ptr<NSObject> self = weak_from_this().lock())
        performSelector("refreshWatchdogFired", Value(), gWatchdogSeconds.load());
}

void FZLogicOstrel::disarmWatchdog() {
    // The selector name and the nil argument repeat those of armWatchdog, so that the cancel
    // matches the timer set there.
    NSObject::cancelPreviousPerformRequestsWithTarget(this, "refreshWatchdogFired", Value());
}

// Ends a refresh whose answer did not come in time. It does not cancel the engine's action, so a
// late reply may still arrive and update the rows.
void FZLogicOstrel::refreshWatchdogFired() {
    if (!isRefreshing) return;
    endRefresh();
    setResult(FZOstrelRefreshTimeoutCode);
    sendReportNow(kEventOstrelList);
    post(kFZNotificationRspRefreshOstrel,
         Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZOstrelRefreshTimeoutCode, kTimedOut)));
}

// ---- rows ----

void FZLogicOstrel::fillCell(FZOstrelCellData& cell, const OZR_OSTREL_TASK_INFO& record, bool isBt) {
    // Rewrites the row in place: reloadOneOstrelTask passes a row that is already listed, so
    // whoever holds the pointer sees the new values. Members not set here, such as the addresses
    // stored by responseGetVodUrlForDownload, keep what they had.
    cell.ullTaskId = record.task_id;
    cell.uTaskType = static_cast<int>(record.type);
    cell.uTaskState = static_cast<int>(record.state);
    const std::string name = field(record.name, sizeof record.name);
    cell.strTaskName = isUtf8(name) ? name : std::string(FZOstrelUnknownFileName);
    // Has to follow the name, from which the type is worked out; a name that is not UTF-8 is typed
    // by its replacement.
    cell.iFileType = QECommonKits_FZ::getFileTypeFromName(cell.strTaskName);
    cell.ullTaskSize = record.size;
    cell.iTaskProgress = static_cast<int>(record.progress);
    // The ids are kept twice: the raw bytes go back to the engine in the play address request, the
    // hex texts serve as cache key, file name and argument for the bridges.
    cell.dCid.assign(record.cid, record.cid + sizeof record.cid);
    cell.dGcid.assign(record.gcid, record.gcid + sizeof record.gcid);
    cell.strCidHex = QECommonKits_FZ::hexStringFromBytes(record.cid, sizeof record.cid);
    cell.strGcidHex = QECommonKits_FZ::hexStringFromBytes(record.gcid, sizeof record.gcid);
    const std::string url = field(record.download_url, sizeof record.download_url);
    cell.strURL = isUtf8(url) ? url : std::string();
    const std::string cookie = field(record.cookie, sizeof record.cookie);
    cell.strCookie = isUtf8(cookie) ? cookie : std::string();
    cell.uLeftDays = record.days_left;
    cell.uSubNum = record.sub_file_count;
    cell.uFinishNum = record.finished_sub_files;
    const std::string origin = field(record.origin_url, sizeof record.origin_url);
    cell.strOriginURL = QECommonKits_FZ::stringByCString_FZ(origin.c_str());
    cell.bIsBt = isBt;
}

std::shared_ptr<FZOstrelCellData> FZLogicOstrel::cellFromRecord(const OZR_OSTREL_TASK_INFO& record, bool isBt) {
    auto cell = std::make_shared<FZOstrelCellData>();
    fillCell(*cell, record, isBt);
    return cell;
}

// Fills the array from the engine's own task store in two steps, first the ids under the mask,
// then a record for each id. The array is emptied first, so on failure the caller holds an empty
// or partial list, not the old one.
std::shared_ptr<NSError> FZLogicOstrel::reloadOstrelTask(int mask, FZOstrelRows& array) {
    array.clear();
    uint32_t count = 0;
    // Without a buffer the call yields just the number of ids, by which the buffer is then sized.
    int32_t status = FZOzr().ozr_ostrel_get_task_ids(static_cast<uint32_t>(mask), nullptr, &count);
    if (status != 0) return ozrError(status, kListFailed);
    if (count == 0) return nullptr;
    // The count comes from the engine, so a failed allocation is turned into an error to return
    // instead of an exception.
    std::unique_ptr<uint64_t[]> ids(new (std::nothrow) uint64_t[count]);
    if (!ids) return NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNoMemory, kNoMemory);
    // The count goes in again and may come back changed; the loop below uses the value from this
    // second call.
    status = FZOzr().ozr_ostrel_get_task_ids(static_cast<uint32_t>(mask), ids.get(), &count);
    if (status != 0) return ozrError(status, kListFailed);
    for (uint32_t i = 0; i < count; ++i) {
        auto record = std::make_unique<OZR_OSTREL_TASK_INFO>();
        // Fields that the engine leaves alone then read as zero or as empty text.
        std::memset(record.get(), 0, sizeof *record);
        status = FZOzr().ozr_ostrel_get_task_info(ids[i], record.get());
        // The rows read before the failure stay in the array.
        if (status != 0) return ozrError(status, kTaskInfoFailed);
        array.push_back(cellFromRecord(*record, false));
    }
    return nullptr;
}

// Refreshes one listed row from the engine. inBt picks the list to search, the sub-files when it
// is not 0, and also becomes the row's bIsBt.
std::shared_ptr<NSError> FZLogicOstrel::reloadOneOstrelTask(uint64_t taskId, int inBt) {
    auto record = std::make_unique<OZR_OSTREL_TASK_INFO>();
    std::memset(record.get(), 0, sizeof *record);
    const int32_t status = FZOzr().ozr_ostrel_get_task_info(taskId, record.get());
    if (status != 0) return NSError_FZ::errorWithDomain(FZLogicErrorDomain, status, kListFailed);
    // A row that has left the list in the meantime is no error: nothing changes and nil is
    // returned.
    if (std::shared_ptr<FZOstrelCellData> cell = getCellDataByOstrelid(taskId, inBt))
        fillCell(*cell, *record, inBt != 0);
    return nullptr;
}

// ---- the task list ----

void FZLogicOstrel::reqRefreshOstrelTask() {
    // A second request during a refresh is dropped without a notification; the outcome of the
    // running one answers both.
    if (isRefreshing) return;
    OZR_OSTREL_LIST_PARAM param{};
    param.offset = 0;
    param.count = kListCount;
    param.user_data = nullptr;
    param.callback = fz_ostrel_list_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_refresh_task_list(&param, &action);
    // A refused request has not raised the guard yet, so the next call can try again at once.
    if (status != 0) {
        post(kFZNotificationRspRefreshOstrel, Value(ozrError(status, kListFailed)));
        return;
    }
    // The reply is queued on the main thread and not run inside the engine call, so with this
    // method on the main thread these fields are set before the reply is handled.
    isRefreshing = true;
    deliveries_ = 0;
    ostrelData()->bOstrelListComplete = false;
    report(kEventOstrelList);
    uOstrelActionId = action;
    armWatchdog();
}

void FZLogicOstrel::responseRefreshOstrel(const Value& value) {
    // The action has answered, so a later cancelAction must not name it.
    uOstrelActionId = 0;
    std::optional<OZR_OSTREL_LIST_RESULT> reply = recordOf<OZR_OSTREL_LIST_RESULT>(value);
    auto data = ostrelData();
    // A null record from the engine arrives here as nil and ends the refresh as a failure with
    // code 0.
    if (!reply) {
        endRefresh();
        post(kFZNotificationRspRefreshOstrel, Value(ozrError(0, kListFailed)));
        return;
    }
    if (reply->result != 0) {
        setResult(reply->result);
        sendReportNow(kEventOstrelList);
        // When the service fails, the task list the engine has cached for this user can stand in.
        // The tests run in this order for a reason: the reload empties marNormalOstrelList, so it
        // is tried only once a cache is known to exist.
        int32_t exists = 0;
        if (FZOzr().ozr_ostrel_has_task_list_cache(qe_globalClassObject<FZUserData>()->ullUserId, &exists) == 0 &&
            exists != 0 && !reloadOstrelTask(FZOstrelMaskKept, data->marNormalOstrelList)) {
            // The failure has gone to the statistics, but observers see success. The combined list
            // then holds the kept tasks alone, without expired ones.
            data->marOstrelList = data->marNormalOstrelList;
            endRefresh();
            post(kFZNotificationRspRefreshOstrel, Value());
            return;
        }
        endRefresh();
        post(kFZNotificationRspRefreshOstrel, Value(ozrError(reply->result, kListFailed)));
        return;
    }

    data->ullOstrelTotalSpace = reply->total_space;
    // The sizes are unsigned, so without the test an available space above the total would wrap to
    // a huge number. With a total of 100 and 30 available, 70 are used; an impossible pair leaves
    // the old value.
    if (reply->total_space >= reply->available_space)
        data->ullOstrelUsedSpace = reply->total_space - reply->available_space;
    post(kFZNotificationOstrelSpaceChanged, Value());

    if (std::shared_ptr<NSError> error = reloadOstrelTask(FZOstrelMaskKept, data->marNormalOstrelList)) {
        endRefresh();
        post(kFZNotificationRspRefreshOstrel, Value(error));
        setResult(error->code());
        sendReportNow(kEventOstrelList);
        return;
    }
    // The expired rows of the previous refresh are appended for now, so they do not vanish from
    // the list while the second phase runs. The list is built aside and then moved in whole.
    FZOstrelRows rows = data->marNormalOstrelList;
    rows.insert(rows.end(), data->marOverdueOstrelList.begin(), data->marOverdueOstrelList.end());
    data->marOstrelList = std::move(rows);
    // Shows the kept tasks without waiting for the expired ones; the second phase posts again when
    // it succeeds.
    post(kFZNotificationRspRefreshOstrel, Value());
    if (std::shared_ptr<FZLogicReport> r = reportLogic())
        if (r->respondsToSelector("recordFirstResponseTimeForOstrelGetList"))
            r->performSelector("recordFirstResponseTimeForOstrelGetList");

    // The engine delivers at most twice: the second delivery of a refresh
    // ends the list phase even when its totals do not meet.
    ++deliveries_;
    // Equal totals mean the list is whole. After a timeout isRefreshing is down: a late reply has
    // still updated the rows above, but it starts the second phase only when its totals meet.
    if (reply->total_tasks == reply->tasks_received || (isRefreshing && deliveries_ >= 2)) {
        reqRefreshOstrelOverdueTask();
    } else if (isRefreshing) {
        // More is to come, so the second delivery gets the full waiting time of its own.
        armWatchdog();
    }
}

// The second phase of a refresh. It can also be called by selector on its own; isRefreshing is
// then down and no watchdog is armed.
void FZLogicOstrel::reqRefreshOstrelOverdueTask() {
    OZR_OSTREL_OVERDUE_PARAM param{};
    param.kind = 1;
    param.offset = 0;
    param.count = kListCount;
    param.user_data = nullptr;
    param.callback = fz_ostrel_overdue_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_refresh_overdue_task_list(&param, &action);
    // The kept rows of the first phase stay listed; the error tells observers that the expired
    // part is missing.
    if (status != 0) {
        setResult(status);
        sendReportNow(kEventOstrelList);
        endRefresh();
        post(kFZNotificationRspRefreshOstrel, Value(ozrError(status, kOverdueFailed)));
        return;
    }
    uOstrelActionId = action;
    if (isRefreshing) armWatchdog();
}

void FZLogicOstrel::responseRefreshOstrelOverdue(const Value& value) {
    std::optional<OZR_OSTREL_OVERDUE_RESULT> reply = recordOf<OZR_OSTREL_OVERDUE_RESULT>(value);
    // A reply that cannot be read ends nothing here; a running refresh is then closed by the
    // watchdog.
    if (!reply) return;
    auto data = ostrelData();
    // A failure in this phase goes to the statistics and posts nothing, as the rows shown after
    // the first phase still stand.
    if (reply->result != 0) {
        setResult(reply->result);
        sendReportNow(kEventOstrelList);
        endRefresh();
        return;
    }
    if (std::shared_ptr<NSError> error = reloadOstrelTask(FZOstrelMaskExpired, data->marOverdueOstrelList)) {
        endRefresh();
        setResult(error->code());
        sendReportNow(kEventOstrelList);
        return;
    }
    // Same joining as in the first phase, now with the fresh expired rows. The kept ones come
    // first, so positions among them do not shift.
    FZOstrelRows rows = data->marNormalOstrelList;
    rows.insert(rows.end(), data->marOverdueOstrelList.begin(), data->marOverdueOstrelList.end());
    data->marOstrelList = std::move(rows);
    endRefresh();
    post(kFZNotificationRspRefreshOstrel, Value());
    setResult(0);
    sendReportNow(kEventOstrelList);
}

// Lowers the guard without an outcome: unlike endRefresh it leaves bOstrelListComplete as it is,
// and it posts nothing.
void FZLogicOstrel::setNoRefreshing() {
    isRefreshing = false;
    deliveries_ = 0;
    disarmWatchdog();
}

// ---- one task ----

void FZLogicOstrel::reqQueryOneTaskInfo(uint64_t taskId) {
    // The status is not looked at: after a refusal the row just keeps the values it has.
    const uint64_t ids[1] = {taskId};
    uint32_t action = 0;
    // The task id itself travels as the user data.
    FZOzr().ozr_ostrel_batch_query_task_info(ids, 1, reinterpret_cast<void*>(static_cast<uintptr_t>(taskId)),
                                             fz_ostrel_query_callback, &action);
}

void FZLogicOstrel::responseQueryOstrelBtTask(const Value& value) {
    uOstrelActionId = 0;
    std::optional<OZR_OSTREL_ACTION_RESULT> reply = recordOf<OZR_OSTREL_ACTION_RESULT>(value);
    if (!reply || reply->result != 0) return;
    // Undoes the cast made in reqQueryOneTaskInfo. The id comes back whole only where a pointer
    // has 64 bits.
    const uint64_t taskId = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply->user_data));
    if (reloadOneOstrelTask(taskId, 0)) return;
    // The position is looked up now, after the wait, because rows may have been added or removed
    // since the query. When the task has left the list nothing is posted.
    const FZOstrelRows& rows = ostrelData()->marOstrelList;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] && rows[i]->ullTaskId == taskId) {
            post(kFZNotificationRspRefreshOneTask, Value(static_cast<uint64_t>(i)));
            return;
        }
    }
}

// ---- creation ----

std::string FZLogicOstrel::cutUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // end is the index of the first byte to drop. Cutting "ab高" (2 + 3 bytes) at 4 lands inside
    // the character; the loop steps from 4 to 3 to 2, its first byte, and "ab" remains. A limit
    // that falls on a first byte needs no step.
    size_t end = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void FZLogicOstrel::setMembershipSiteHost(std::string host) {
    std::lock_guard<std::mutex> lock(gMembershipMutex);
    gMembershipHost = std::move(host);
}

std::string FZLogicOstrel::membershipSiteHost() {
    std::lock_guard<std::mutex> lock(gMembershipMutex);
    return gMembershipHost;
}

std::string FZLogicOstrel::torrentPathForUrl(const std::string& url) {
    // The MD5 of the address gives a name of fixed length without path separators. The same
    // address maps to the same file, so downloadBTTorrent removes an older one before it fetches.
    return qe_globalClassObject<FZAppData>()->strBufferPath + "/" + FZOstrelTorrentFolder + "/" +
           QECommonKits_FZ::md5Encode(url) + ".torrent";
}

// Null stands for a position past the end as well as for an empty slot, and callers answer both as
// not found. A position is good only for the list as it is now, so it must not be kept across a
// request.
std::shared_ptr<FZOstrelCellData> FZLogicOstrel::rowAt(uint32_t row, bool inBT) const {
    auto data = ostrelData();
    const FZOstrelRows& rows = inBT ? data->marSubFileList : data->marOstrelList;
    return row < rows.size() ? rows[row] : nullptr;
}

// Whether the engine took the creation; a refusal is posted.
bool FZLogicOstrel::createRefused(int32_t code) {
    // True means refused, which is why the creators return its negation: true from them says that
    // a reply will follow.
    if (code == 0) return false;
    post(kFZNotificationRspCreatOstrelTask,
         Value(ozrError(code, code == kErrTaskExists ? kTaskExists : kCreateFailed)));
    return true;
}

// Takes [name, link] and picks the creation path by the kind of the link. True means that a
// request or a torrent fetch was started or queued; the outcome comes later as a notification.
// False means the failure has been posted already.
bool FZLogicOstrel::reqCreateOstrelTaskByParam(const Value& param) {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZLogicAuthority> authority = core && core->logicLayer ? core->logicLayer->authorityLogic : nullptr;
    // A missing authority module counts as no membership.
    if (!authority || !authority->ostrelAuthority()) {
        QECommonKits_MessageBox::MessageBox("您还不是Quiloe会员，使用离线空间需开通会员服务。您可以登录" +
                                            membershipSiteHost() + "开通会员");
        post(kFZNotificationRspCreatOstrelTask, Value(logicError(FZLogicErrorCreateOstrelTask, kCreateFailed)));
        return false;
    }
    const ValueArray* items = param.array();
    const std::string link =
        items != nullptr && items->size() >= 2 && (*items)[1].isString() ? (*items)[1].stringValue() : std::string();
    // A link that is not empty also proves that items is there and has two elements, so the name
    // below is read without a check.
    if (link.empty()) {
        post(kFZNotificationRspCreatOstrelTask, Value(logicError(FZLogicErrorBadArgument, kCreateFailed)));
        return false;
    }
    // A name that is not a string asks for the link's own name.
    std::string name = (*items)[0].isString() ? (*items)[0].stringValue() : std::string(FZOstrelNoName);

    char nameBuffer[512] = {};
    bool named = false;
    if (name == FZOstrelNoName) {
        // The size goes in as the room in the buffer.
        uint32_t size = sizeof nameBuffer;
        if (FZOzr().ozr_parse_link_name(link.data(), static_cast<uint32_t>(link.size()), nameBuffer, &size, nullptr) ==
            0) {
            // The engine may have filled the buffer to its end, so the last byte is forced to NUL
            // before the buffer is read as text.
            nameBuffer[sizeof nameBuffer - 1] = '\0';
            name = nameBuffer;
            named = true;
        }
    }
    // Also runs when the link gave no name; the placeholder text itself then goes to the engine as
    // the name.
    if (!named) copyField(nameBuffer, sizeof nameBuffer, name);

    auto stats = reportData();
    stats->strURL = link;
    stats->strName = name;
    if (stats->iActionPromoter == -1) stats->iActionPromoter = 0;

    // A wrapped link names its kind inside: Base64 of two marks, the link,
    // two marks. A wrapped magnet link or torrent address is handed on
    // unwrapped, since neither of those paths unwraps it.
    std::string handedOn = link;
    int kind = FZOzr().ozr_get_url_site_type(link.c_str());
    // The first 10 bytes are the prefix of the wrapped form; a link no longer than that has
    // nothing to decode.
    if (kind == kKindKelvash && link.size() > 10) {
        std::optional<std::string> decoded = QECommonKits_FZ::base64Decode(std::string_view(link).substr(10));
        // Fewer than four characters cannot hold two marks on either side, and the offsets below
        // would leave the text.
        if (decoded && g_utf8_strlen(decoded->data(), static_cast<gssize>(decoded->size())) >= 4) {
            // The marks are counted in characters, not bytes. From "AAmagnet:?xt=1ZZ" the steps of
            // 2 and -2 leave "magnet:?xt=1"; exactly four characters leave an empty link.
            const char* begin = g_utf8_offset_to_pointer(decoded->data(), 2);
            const char* end = g_utf8_offset_to_pointer(decoded->data() + decoded->size(), -2);
            const std::string inner = begin < end ? std::string(begin, end) : std::string();
            // The inner kind replaces the outer one. When it is neither magnet nor torrent,
            // handedOn is still the wrapped link and goes down the plain path.
            kind = FZOzr().ozr_get_url_site_type(inner.c_str());
            if (kind == kKindMagnet || kind == kKindTorrent) handedOn = inner;
        }
    }

    switch (kind) {
        case kKindMagnet:
            return creatMagnetOstrelTask(handedOn.c_str(), nameBuffer);
        case kKindTorrent:
            // Slows the local downloads while the small torrent file is fetched. fileDidDownload
            // and fileDownloadDidFail lift the throttle.
            setLocalThrottle(true);
            downloadBTTorrent(handedOn, nameBuffer);
            // Also true when the fetch was merely queued. In a batch this keeps the element from
            // being counted as failed here; its success or failure is counted when the fetch or
            // the creation ends.
            return true;
        default:
            return creatNormalOstrelTask(handedOn.c_str(), nameBuffer);
    }
}

// Sends a link that the engine handles by itself. The texts are copied into fixed fields and cut
// at a character boundary when too long.
bool FZLogicOstrel::creatNormalOstrelTask(const char* link, const char* name) {
    auto param = std::make_unique<OZR_OSTREL_CREATE_PARAM>();
    std::memset(param.get(), 0, sizeof *param);
    copyField(param->link, sizeof param->link, link != nullptr ? link : "");
    copyField(param->name, sizeof param->name, name != nullptr ? name : "");
    param->flag = 1;
    param->user_data = nullptr;
    param->callback = fz_ostrel_create_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_create_task(param.get(), &action);
    auto stats = reportData();
    // The request and its status enter the shared statistics before the report starts. The reply
    // overwrites them through recordCreateReply.
    stats->uActionId = action;
    stats->lResult = status;
    report(kEventOstrelCreate);
    return !createRefused(status);
}

// Here the record holds pointers and not copies, so link and name must outlive the engine call;
// the caller's local buffers do. link is set and torrent_path null, the reverse of
// creatBTOstrelTaskWithFilePath.
bool FZLogicOstrel::creatMagnetOstrelTask(const char* link, const char* name) {
    OZR_OSTREL_BT_CREATE_PARAM param{};
    param.name = name;
    param.torrent_path = nullptr;
    param.link = link;
    param.flag = 1;
    param.user_data = nullptr;
    param.callback = fz_ostrel_create_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_create_bt_task(&param, &action);
    auto stats = reportData();
    stats->uActionId = action;
    stats->lResult = status;
    report(kEventOstrelCreate);
    return !createRefused(status);
}

bool FZLogicOstrel::creatEmuleOstrelTask(const char*, const char*) { return true; }

// Without a local downloads module there is nothing to slow and the call does nothing.
void FZLogicOstrel::setLocalThrottle(bool on) {
    if (std::shared_ptr<FZLogicLocal> local = localLogic()) {
        if (on) {
            local->stopLocalDownload();
        } else {
            local->resumeLocalDownload();
        }
    }
}

void FZLogicOstrel::downloadBTTorrent(const std::string& url, const std::string& name) {
    // One fetch at a time: the slot of names below belongs to it until its
    // creation has been answered.
    if (torrentInFlight_) {
        // The batch flag is queued too, since the batch that asked may be over by the time this
        // fetch starts.
        torrentQueue_.push_back({url, name, bCreatMutiTask});
        return;
    }
    torrentInFlight_ = true;
    torrentInBatch_ = bCreatMutiTask;
    // 0 means that the engine has no creation for this fetch yet, so no reply can match it.
    torrentActionId_ = 0;
    auto stats = reportData();
    stats->strURL = url;
    stats->strName = name;
    stats->uActionId = 0;
    report(kEventOstrelCreate);

    const std::string path = torrentPathForUrl(url);
    // The slot: creatBTOstrelTaskWithFilePath and the create replies read the name, address and
    // path from here, which is why a second fetch must not start before this one has ended.
    strBTName = name;
    strBTURL = url;
    strBTPath = path;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Takes away the file of an earlier fetch of the same address, which fileDidDownload would
    // otherwise accept as the new one.
    std::filesystem::remove(path, ec);
    std::shared_ptr<QEHttpRequest> request = QEHttpRequest::requestWithURL(url, std::string());
    // shared_from_this needs the module to be owned by a shared_ptr and throws otherwise.
    auto self = std::static_pointer_cast<FZLogicOstrel>(shared_from_this());
    QEHttpManager::sharedManager()->requestDownload(request, path, self);
}

// The fetch in flight is over (with its creation); the next one starts.
void FZLogicOstrel::torrentFetchEnded() {
    // The flags are cleared first, because startNextTorrentFetch does nothing while a fetch is in
    // flight.
    torrentInFlight_ = false;
    torrentInBatch_ = false;
    torrentActionId_ = 0;
    startNextTorrentFetch();
}

void FZLogicOstrel::startNextTorrentFetch() {
    if (torrentInFlight_ || torrentQueue_.empty()) return;
    // Moved out and popped before the fetch starts, so the queue no longer holds it if more
    // fetches are added.
    TorrentFetch next = std::move(torrentQueue_.front());
    torrentQueue_.pop_front();
    // The end of the previous fetch lifted the throttle, so it is set again for this one.
    setLocalThrottle(true);
    downloadBTTorrent(next.url, next.name);
    // downloadBTTorrent has just noted the batch flag as it stands now; the one from when the
    // fetch was asked for replaces it.
    torrentInBatch_ = next.inBatch;
}

// A file counts as fetched only with status 200 and a regular file on disk. Otherwise whatever was
// written, such as the body of an error page, is removed and the failure path runs.
bool FZLogicOstrel::fileDidDownload(const std::shared_ptr<QEHttpResponse>& response, const std::string& filePath) {
    std::error_code ec;
    if (!response || response->statusCode != 200 || !std::filesystem::is_regular_file(filePath, ec)) {
        std::filesystem::remove(filePath, ec);
        fileDownloadDidFail(nullptr, nullptr);
        return true;
    }
    setLocalThrottle(false);
    const bool inBatch = torrentInBatch_;
    // An accepted creation leaves the fetch in flight until its reply arrives. A refused one gets
    // no reply, so it is counted and the fetch ended right here.
    if (!creatBTOstrelTaskWithFilePath(filePath)) {
        // Both flags are needed: the fetch must come from a batch, and a batch must still be
        // running.
        if (inBatch && bCreatMutiTask) countMutiFailure();
        torrentFetchEnded();
    }
    return true;
}

bool FZLogicOstrel::fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>&, const std::shared_ptr<NSError>&) {
    setLocalThrottle(false);
    const bool inBatch = torrentInBatch_;
    post(kFZNotificationRspCreatOstrelTask, Value(logicError(FZLogicErrorFetch, kTorrentFailed)));
    setResult(FZLogicErrorFetch);
    sendReportNow(kEventOstrelCreate);
    // Counted before the fetch ends, since the engine will send no creation reply that could count
    // it.
    if (inBatch && bCreatMutiTask) countMutiFailure();
    torrentFetchEnded();
    return true;
}

bool FZLogicOstrel::creatBTOstrelTaskWithFilePath(const std::string& path) {
    OZR_OSTREL_BT_CREATE_PARAM param{};
    // The pointers go into the slot and the caller's path, both of which stay put during the call.
    param.name = strBTName.c_str();
    param.torrent_path = path.c_str();
    param.link = nullptr;
    param.flag = 1;
    param.user_data = nullptr;
    param.callback = fz_ostrel_create_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_create_bt_task(&param, &action);
    auto stats = reportData();
    stats->uActionId = action;
    stats->lResult = status;
    stats->strPath = path;
    std::shared_ptr<FZLogicReport> r = reportLogic();
    // A statistics module that knows this selector deals with the report itself; without it, a
    // refusal is sent here, as no reply will come to send it.
    if (r && r->respondsToSelector("changeReportKeyForOstrelCreate")) {
        r->performSelector("changeReportKeyForOstrelCreate");
    } else if (status != 0) {
        sendReportNow(kEventOstrelCreate);
    }
    if (status == 0) {
        // Kept so that responseCreatOstrelTask can tell this creation's reply from those of other
        // links.
        torrentActionId_ = action;
        return true;
    }
    createRefused(status);
    // The torrent is in the space already, so its address is worth recording for
    // isBtTorrentUrlInOstrel. Clearing strBTURL marks it as recorded.
    if (status == kErrTaskExists && !strBTURL.empty()) {
        recordBtTorrentUrl(strBTURL, strBTPath);
        strBTURL.clear();
    }
    return false;
}

void FZLogicOstrel::responseCreatOstrelTask(const Value& value) {
    std::optional<OZR_OSTREL_CREATE_RESULT> reply = recordOf<OZR_OSTREL_CREATE_RESULT>(value);
    if (!reply) return;
    // The reply of the torrent creation in flight ends its fetch.
    const bool torrentReply = torrentInFlight_ && torrentActionId_ != 0 && reply->action_id == torrentActionId_;
    // The choice depends on the batch flag, not on the reply: a create reply that arrives while a
    // batch runs is counted in the batch.
    if (bCreatMutiTask) {
        responseCreatMutiOstrelTask(*reply);
    } else {
        responseCreatSingleOstrelTask(*reply);
    }
    // Decided before the handlers run but carried out after them: they compare against
    // torrentActionId_ and use the slot's address, and ending the fetch resets the one and may
    // refill the other.
    if (torrentReply) torrentFetchEnded();
}

namespace {
// Runs for failed replies too, so that the report sent right after it carries the reply's result.
void recordCreateReply(const OZR_OSTREL_CREATE_RESULT& reply) {
    qe_globalClassObject<FZDetectData>()->ullOstrelTaskIdCreated = reply.task_id;
    auto stats = reportData();
    stats->uActionId = reply.action_id;
    stats->ullOstrelTaskId = reply.task_id;
    stats->ullFileSize = reply.size;
    stats->iTaskState = static_cast<int>(reply.state);
    stats->lResult = reply.result;
}
}  // namespace

void FZLogicOstrel::responseCreatSingleOstrelTask(const OZR_OSTREL_CREATE_RESULT& reply) {
    recordCreateReply(reply);
    sendReportNow(kEventOstrelCreate);
    // The slot needs no care here: for a torrent the caller ends the fetch next.
    if (reply.result != 0) {
        post(kFZNotificationRspCreatOstrelTask, Value(ozrError(reply.result, kReplyCreateFailed)));
        return;
    }
    // Only the torrent creation in flight owns the slot's address.
    if (!strBTURL.empty() && torrentInFlight_ && reply.action_id == torrentActionId_) {
        recordBtTorrentUrl(strBTURL, strBTPath);
        strBTURL.clear();
    }
    auto data = ostrelData();
    const uint64_t available =
        reply.available_space == data->ullOstrelUsedSpace ? reply.available_space : reply.available_space - reply.size;
    addNewTaskToData(reply.task_id, reply.total_space, available);
    // The new row and the space totals are in place before these posts, and the outcome comes
    // last, so its observer finds the task in the list.
    post(kFZNotificationOstrelSpaceChanged, Value());
    post(kFZNotificationRspRefreshOstrel, Value());
    post(kFZNotificationRspCreatOstrelTask, Value());
}

// Inside a batch no single outcome is posted; replies are just counted until the batch is
// complete.
void FZLogicOstrel::responseCreatMutiOstrelTask(const OZR_OSTREL_CREATE_RESULT& reply) {
    recordCreateReply(reply);
    sendReportNow(kEventOstrelCreate);
    if (reply.result != 0) {
        ++uMutiTaskFailedCount;
    } else {
        ++uMutiTaskSuccessfulCount;
        if (!strBTURL.empty() && torrentInFlight_ && reply.action_id == torrentActionId_) {
            recordBtTorrentUrl(strBTURL, strBTPath);
            strBTURL.clear();
        }
        addNewTaskToData(reply.task_id, reply.total_space, reply.available_space);
    }
    // Elements refused at once are already among the failures. Of three links with one refused,
    // two good replies bring the sum to 1 + 2 = 3 and end the batch.
    if (uMutiTaskSuccessfulCount + uMutiTaskFailedCount >= uMutiTaskCount) endMutiTask(true);
}

// Counts a torrent that failed before the engine had a creation to answer, and ends the batch if
// that was the last one outstanding.
void FZLogicOstrel::countMutiFailure() {
    ++uMutiTaskFailedCount;
    if (uMutiTaskSuccessfulCount + uMutiTaskFailedCount >= uMutiTaskCount) endMutiTask(true);
}

void FZLogicOstrel::endMutiTask(bool postSpaceAndRows) {
    // Lowered before the posts, so an observer can start a new batch, and later replies take the
    // single path.
    bCreatMutiTask = false;
    auto data = ostrelData();
    data->uMutiTaskCount = uMutiTaskSuccessfulCount + uMutiTaskFailedCount;
    data->uMutiTaskSuccessfulCount = uMutiTaskSuccessfulCount;
    data->uMutiTaskFailedCount = uMutiTaskFailedCount;
    // Not wanted when every element was refused at once, since neither rows nor space changed.
    if (postSpaceAndRows) {
        post(kFZNotificationOstrelSpaceChanged, Value());
        post(kFZNotificationRspRefreshOstrel, Value());
    }
    post(kFZNotificationRspCreatMutiOstrelTask, Value());
}

void FZLogicOstrel::addNewTaskToData(uint64_t taskId, uint64_t maxSpace, uint64_t availableSpace) {
    auto data = ostrelData();
    // A total of 0 is taken as not given, and the known totals stay.
    if (maxSpace != 0) {
        data->ullOstrelTotalSpace = maxSpace;
        if (maxSpace >= availableSpace) data->ullOstrelUsedSpace = maxSpace - availableSpace;
    }
    auto record = std::make_unique<OZR_OSTREL_TASK_INFO>();
    std::memset(record.get(), 0, sizeof *record);
    // Without a record there is no row to show; the space totals above are kept all the same.
    if (FZOzr().ozr_ostrel_get_task_info(taskId, record.get()) != 0) return;
    std::shared_ptr<FZOstrelCellData> row = cellFromRecord(*record, false);
    // Goes to the front of the combined list, which moves the other rows down by one.
    // marNormalOstrelList is rebuilt by the next refresh.
    data->marOstrelList.insert(data->marOstrelList.begin(), row);
    // Asks for fresh details of a BitTorrent task. The row has to be in the list first, because
    // responseQueryOstrelBtTask looks it up there to fill it in.
    if (row->uTaskType == kBitTorrentType) reqQueryOneTaskInfo(taskId);
}

void FZLogicOstrel::reqCreateMutiOstrelTaskByParam(const Value& param) {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZLogicAuthority> authority = core && core->logicLayer ? core->logicLayer->authorityLogic : nullptr;
    if (!authority || !authority->ostrelAuthority()) {
        QECommonKits_MessageBox::MessageBox("您还不是Quiloe会员，使用离线空间需开通会员服务。您可以登录" +
                                            membershipSiteHost() + "开通会员");
        post(kFZNotificationRspCreatMutiOstrelTask, Value(logicError(FZLogicErrorCreateOstrelTask, kCreateFailed)));
        return;
    }
    const ValueArray* items = param.array();
    const ValueArray elements = items != nullptr ? *items : ValueArray();
    // Raised before the loop, because downloadBTTorrent notes it for each fetch it starts or
    // queues.
    bCreatMutiTask = true;
    uMutiTaskCount = static_cast<uint32_t>(elements.size());
    uMutiTaskSuccessfulCount = 0;
    uMutiTaskFailedCount = 0;
    for (const Value& element : elements) {
        bool started = false;
        // An element is a link alone or a pair of strings, name and link; anything else counts as
        // failed without a request.
        if (element.isString()) {
            started = reqCreateOstrelTaskByParam(Value(ValueArray{Value("NULL"), element}));
        } else if (const ValueArray* pair = element.array();
                   pair != nullptr && pair->size() == 2 && (*pair)[0].isString() && (*pair)[1].isString()) {
            started = reqCreateOstrelTaskByParam(element);
        }
        if (!started) ++uMutiTaskFailedCount;
    }
    // With nothing started no reply will come to end the batch, so it ends here. An empty list
    // does too, as 0 equals 0. Otherwise the last counted reply or failure ends it.
    if (uMutiTaskCount == uMutiTaskFailedCount) endMutiTask(false);
}

// ---- the torrent records ----

void FZLogicOstrel::recordBtTorrentUrl(const std::string& url, const std::string& path) {
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    // The whole dictionary is read, changed and written back, so records of other addresses are
    // kept.
    ValueDictionary records = defaults->dictionaryForKey(FZOstrelBtUrlRecordsKey);
    OZR_TORRENT_INFO* info = nullptr;
    if (FZOzr().ozr_open_torrent(path.c_str(), kTorrentEncodingMode, &info) == 0 && info != nullptr) {
        // The key has a fixed length whatever the address. The value is the info hash in hex,
        // which isBtTorrentUrlInOstrel expects to be 40 characters long.
        records[QECommonKits_FZ::md5Encode(url)] =
            Value(QECommonKits_FZ::hexStringFromBytes(info->info_hash, sizeof info->info_hash));
        // An opened torrent belongs to the caller and has to be released, which is done only after
        // a successful open.
        FZOzr().ozr_release_torrent(info);
    }
    defaults->setObject(Value(std::move(records)), FZOstrelBtUrlRecordsKey);
}

// Answers whether a torrent address leads to a task already in the space, without fetching the
// file: the recorded info hash is looked up by the engine. False also means that the address was
// not recorded.
bool FZLogicOstrel::isBtTorrentUrlInOstrel(const std::string& url) {
    const Value stored = NSUserDefaults::standardUserDefaults()->objectForKey(FZOstrelBtUrlRecordsKey);
    const ValueDictionary* records = stored.dictionary();
    if (records == nullptr) return false;
    auto found = records->find(QECommonKits_FZ::md5Encode(url));
    if (found == records->end()) return false;
    const std::string hash = found->second.stringValue();
    // The copy below takes exactly 40 bytes, so a stored value of another length is treated as no
    // record.
    if (hash.size() != 40) return false;
    OZR_OSTREL_URL_PARAM param{};
    param.kind = 1;
    param.url = nullptr;
    param.url_len = 0;
    std::memcpy(param.hash_text, hash.data(), 40);
    uint64_t taskId = 0;
    return FZOzr().ozr_ostrel_get_task_id_by_url(&param, &taskId) == 0 && taskId != 0;
}

void FZLogicOstrel::clearBtTorrentUrlRecords() {
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    // Leaves the defaults untouched when there is nothing to clear.
    if (defaults->objectForKey(FZOstrelBtUrlRecordsKey).isNil()) return;
    defaults->setObject(Value(ValueDictionary()), FZOstrelBtUrlRecordsKey);
}

// ---- maintenance ----

// Sends an offline-space request whose user data is the block's handle. A
// refused request releases the block and posts its failure under the
// notification; an accepted one binds the block to its action, so that a
// cancel releases it (an answer from the engine's cache comes inside the
// call, takes the block and leaves the action at 0).
bool FZLogicOstrel::sendWithBlock(const FZOzrUserBlock& block, const char* notification, const char* failed,
                                  const std::function<int32_t(void* handle, uint32_t* action)>& send,
                                  uint32_t* action) {
    // Registered before the send, because the answer can come before send returns and has to carry
    // a handle that already exists.
    void* handle = FZOzrHandleRegister(block);
    *action = 0;
    const int32_t status = send(handle, action);
    if (status != 0) {
        FZOzrHandleTake(handle);
        post(notification, Value(ozrError(status, failed)));
        return false;
    }
    if (*action != 0) FZOzrHandleBindAction(handle, *action);
    return true;
}

// Sends the deletion of one row. The block carries the size across the wait, because the row will
// be gone when the used space is corrected.
void FZLogicOstrel::reqDeleteOstrelTask(uint32_t row, bool inBT) {
    std::shared_ptr<FZOstrelCellData> task = rowAt(row, inBT);
    if (!task) {
        post(kFZNotificationRspDeleteOstrelTask, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = inBT ? 1 : 0;
    report(kEventOstrelRemove);
    const bool expired = static_cast<uint32_t>(task->uTaskState) == kExpiredState;
    FZOzrUserBlock block;
    block.taskId = task->ullTaskId;
    // An expired task gives 0 here, so its deletion leaves the used space as it was.
    block.size = expired ? 0 : task->ullTaskSize;
    const uint64_t id = task->ullTaskId;
    uint32_t action = 0;
    // The lambda captures by reference, which holds because sendWithBlock runs it before it
    // returns.
    const auto send = [&](void* handle, uint32_t* out) {
        return expired ? FZOzr().ozr_ostrel_delete_overdue_tasks(id, handle, fz_ostrel_delete_callback, out)
                       : FZOzr().ozr_ostrel_delete_tasks(id, handle, fz_ostrel_delete_callback, out);
    };
    if (!sendWithBlock(block, kFZNotificationRspDeleteOstrelTask, kDeleteFailed, send, &action)) return;
    uOstrelActionId = action;
}

void FZLogicOstrel::responseDeleteOstrelTask(const Value& value) {
    uOstrelActionId = 0;
    std::optional<OZR_OSTREL_ACTION_RESULT> reply = recordOf<OZR_OSTREL_ACTION_RESULT>(value);
    if (!reply) return;
    // Taken before the result is looked at, so a failed reply releases the block as well.
    std::optional<FZOzrUserBlock> block = FZOzrHandleTake(reply->user_data);
    const uint64_t size = block ? block->size : 0;
    if (reply->result != 0) {
        post(kFZNotificationRspDeleteOstrelTask, Value(ozrError(reply->result, kDeleteFailed)));
        return;
    }
    auto data = ostrelData();
    // Rebuilds the combined list with every state in the mask, so positions change for observers.
    // The separate kept and expired lists wait for the next refresh.
    if (std::shared_ptr<NSError> error = reloadOstrelTask(FZOstrelMaskAll, data->marOstrelList)) {
        post(kFZNotificationRspDeleteOstrelTask, Value(error));
        return;
    }
    // Stops at 0: the numbers are unsigned and would wrap if the task were larger than the noted
    // used space. With 50 used and a task of 20, 30 remain.
    data->ullOstrelUsedSpace = data->ullOstrelUsedSpace >= size ? data->ullOstrelUsedSpace - size : 0;
    post(kFZNotificationOstrelSpaceChanged, Value());
    post(kFZNotificationRspDeleteOstrelTask, Value());
}

void FZLogicOstrel::reqDelayOstrelTask(uint32_t row, bool inBT) {
    std::shared_ptr<FZOstrelCellData> task = rowAt(row, inBT);
    if (!task) {
        post(kFZNotificationRspDelayOstrelTask, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = 0;
    report(kEventOstrelRenew);
    FZOzrUserBlock block;
    block.taskId = task->ullTaskId;
    // Tells the response which list holds the row, as sub-files are kept apart from tasks.
    block.inBT = inBT ? 1 : 0;
    const uint64_t id = task->ullTaskId;
    uint32_t action = 0;
    const auto send = [id](void* handle, uint32_t* out) {
        return FZOzr().ozr_ostrel_delay_task(id, handle, fz_ostrel_delay_callback, out);
    };
    if (!sendWithBlock(block, kFZNotificationRspDelayOstrelTask, kDelayFailed, send, &action)) return;
    uOstrelActionId = action;
}

void FZLogicOstrel::responseDelayOstrelTask(const Value& value) {
    uOstrelActionId = 0;
    std::optional<OZR_OSTREL_ACTION_RESULT> reply = recordOf<OZR_OSTREL_ACTION_RESULT>(value);
    if (!reply) return;
    std::optional<FZOzrUserBlock> block = FZOzrHandleTake(reply->user_data);
    if (reply->result != 0) {
        post(kFZNotificationRspDelayOstrelTask, Value(ozrError(reply->result, kDelayFailed)));
        return;
    }
    // The engine did extend the task, but without the block its id is unknown and the row cannot
    // be reloaded.
    if (!block) {
        post(kFZNotificationRspDelayOstrelTask, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    // The days left are read anew from the engine. A null error from the reload is what observers
    // see as success.
    post(kFZNotificationRspDelayOstrelTask, Value(reloadOneOstrelTask(block->taskId, block->inBT)));
}

// Restarts an expired task in two steps: the engine creates a new task, then
// responseCreateOstrelTaskAgain deletes the old record. The block keeps the old id for that second
// step.
void FZLogicOstrel::reqReCreateOstrelTask(uint32_t row, bool inBT) {
    std::shared_ptr<FZOstrelCellData> task = rowAt(row, inBT);
    if (!task) {
        post(kFZNotificationRspReCreateOstrelTask, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = inBT ? 1 : 0;
    report(kEventOstrelRecreate);
    FZOzrUserBlock block;
    block.taskId = task->ullTaskId;
    block.inBT = inBT ? 1 : 0;
    const uint64_t id = task->ullTaskId;
    uint32_t action = 0;
    const auto send = [id](void* handle, uint32_t* out) {
        return FZOzr().ozr_ostrel_restart_task(id, handle, fz_ostrel_recreate_callback, out);
    };
    if (!sendWithBlock(block, kFZNotificationRspReCreateOstrelTask, kRecreateFailed, send, &action)) return;
    uOstrelActionId = action;
}

void FZLogicOstrel::responseCreateOstrelTaskAgain(const Value& value) {
    std::optional<OZR_OSTREL_CREATE_RESULT> reply = recordOf<OZR_OSTREL_CREATE_RESULT>(value);
    if (!reply) return;
    std::optional<FZOzrUserBlock> block = FZOzrHandleTake(reply->user_data);
    if (reply->result != 0) {
        post(kFZNotificationRspReCreateOstrelTask, Value(ozrError(reply->result, kReplyCreateFailed)));
        return;
    }
    auto stats = reportData();
    stats->ullOstrelTaskId = reply->task_id;
    stats->ullFileSize = reply->size;
    stats->iTaskState = static_cast<int>(reply->state);
    uint32_t action = 0;
    // Without the block the old task is unknown, and 0 skips the deletion.
    const uint64_t oldTask = block ? block->taskId : 0;
    // When no deletion was sent or the engine refused it, no further reply will come, so success
    // is posted at once. Otherwise responseDeleteOstrelOverdueForReCreate posts it, and the two
    // never both do for one restart.
    if (oldTask == 0 ||
        FZOzr().ozr_ostrel_delete_overdue_tasks(oldTask, nullptr, fz_ostrel_recreate_delete_callback, &action) != 0) {
        post(kFZNotificationRspReCreateOstrelTask, Value());
    }
}

void FZLogicOstrel::responseDeleteOstrelOverdueForReCreate(const Value& value) {
    uOstrelActionId = 0;
    // The new task exists by now, so the result of deleting the old record is not looked at.
    if (!value.isNil()) post(kFZNotificationRspReCreateOstrelTask, Value());
}

// ---- sub-files of a BitTorrent task ----

void FZLogicOstrel::reqOpenBT(uint32_t row) {
    std::shared_ptr<FZOstrelCellData> task = rowAt(row, false);
    if (!task) {
        post(kFZNotificationRspOpenBt, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = 0;
    report(kEventOstrelOpen);
    FZOzrUserBlock block;
    block.taskId = task->ullTaskId;
    // The id is that of the task itself, so the response has to search the main list and not the
    // sub-files.
    block.inBT = 0;
    OZR_OSTREL_BT_LIST_PARAM param{};
    param.task_id = task->ullTaskId;
    param.file_attribute = 0;
    param.kind = 0;
    param.offset = 0;
    param.count = kListCount;
    param.callback = fz_ostrel_bt_list_callback;
    // An answer from the engine's cache comes inside the call and leaves the
    // action id at 0.
    uint32_t action = 0;
    // The handle is known only once sendWithBlock has registered the block, so the user data is
    // filled in at the last moment, through the reference to param.
    const auto send = [&param](void* handle, uint32_t* out) {
        param.user_data = handle;
        return FZOzr().ozr_ostrel_request_bt_file_list(&param, out);
    };
    if (!sendWithBlock(block, kFZNotificationRspOpenBt, kListFailed, send, &action)) return;
    uOstrelActionId = action;
}

void FZLogicOstrel::responseOpenBT(const Value& value) {
    uOstrelActionId = 0;
    std::optional<OZR_OSTREL_BT_LIST_RESULT> reply = recordOf<OZR_OSTREL_BT_LIST_RESULT>(value);
    if (!reply) return;
    std::optional<FZOzrUserBlock> block = FZOzrHandleTake(reply->user_data);
    // Found again by id, because the row's position may have changed while the request ran.
    std::shared_ptr<FZOstrelCellData> task = block ? getCellDataByOstrelid(block->taskId, 0) : nullptr;
    // A task deleted while its request ran is answered as not found, also
    // when the engine's reply already failed for it.
    if (reply->result != 0 && (task || reply->result != OZR_ERR_INVALID_TASK_ID)) {
        post(kFZNotificationRspOpenBt, Value(ozrError(reply->result, kOpenBtFailed)));
        return;
    }
    // Reached after a good reply without a task, or after the invalid-id error for a task that is
    // gone. The same error for a task still listed was posted as the engine's above.
    if (!task) {
        post(kFZNotificationRspOpenBt, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    post(kFZNotificationRspOpenBt, Value(reloadOstrelBTTask(FZOstrelMaskKept, task)));
}

void FZLogicOstrel::fillSubFileCell(FZOstrelCellData& cell, const OZR_OSTREL_BT_FILE_INFO& record, uint32_t leftDays) {
    // Holds the sub-file's id, not the task's, so getCellDataByOstrelid must be given a file id
    // when it searches marSubFileList.
    cell.ullTaskId = record.file_id;
    cell.uTaskState = static_cast<int>(record.state);
    const std::string name = utf8Field(record.name, sizeof record.name);
    // An empty name is replaced too, whereas fillCell replaces only names that are not UTF-8.
    cell.strTaskName = name.empty() ? std::string(kUnknownSubFileName) : name;
    cell.iFileType = QECommonKits_FZ::getFileTypeFromName(cell.strTaskName);
    cell.ullTaskSize = record.size;
    cell.iTaskProgress = static_cast<int>(record.progress);
    cell.dCid.assign(record.cid, record.cid + sizeof record.cid);
    cell.dGcid.assign(record.gcid, record.gcid + sizeof record.gcid);
    cell.strCidHex = QECommonKits_FZ::hexStringFromBytes(record.cid, sizeof record.cid);
    cell.strGcidHex = QECommonKits_FZ::hexStringFromBytes(record.gcid, sizeof record.gcid);
    cell.strURL = utf8Field(record.download_url, sizeof record.download_url);
    cell.strCookie = utf8Field(record.cookie, sizeof record.cookie);
    // The sub-file record is not asked for a lifetime: the days left are those of the whole task.
    cell.uLeftDays = leftDays;
    cell.uFileIndex = record.file_index;
    cell.bIsBt = true;
}

// Rebuilds the one shared sub-file list for the given task, in the same two steps as
// reloadOstrelTask. The list is emptied even when the task is missing, so rows of the task opened
// before do not linger.
std::shared_ptr<NSError> FZLogicOstrel::reloadOstrelBTTask(int mask, const std::shared_ptr<FZOstrelCellData>& task) {
    FZOstrelRows& rows = ostrelData()->marSubFileList;
    rows.clear();
    if (!task) return logicError(FZLogicErrorNotFound, kNotFound);
    uint32_t count = 0;
    int32_t status =
        FZOzr().ozr_ostrel_get_bt_file_infos(task->ullTaskId, static_cast<uint32_t>(mask), nullptr, &count);
    if (status != 0) return ozrError(status, kListFailed);
    if (count == 0) return nullptr;
    std::unique_ptr<uint64_t[]> ids(new (std::nothrow) uint64_t[count]);
    if (!ids) return logicError(FZLogicErrorNoMemory, kNoMemory);
    status = FZOzr().ozr_ostrel_get_bt_file_infos(task->ullTaskId, static_cast<uint32_t>(mask), ids.get(), &count);
    if (status != 0) return ozrError(status, kListFailed);
    // Each record is asked for by the sub-file id that the listing gave.
    for (uint32_t i = 0; i < count; ++i) {
        auto record = std::make_unique<OZR_OSTREL_BT_FILE_INFO>();
        std::memset(record.get(), 0, sizeof *record);
        status = FZOzr().ozr_ostrel_get_bt_file_info(task->ullTaskId, ids[i], record.get());
        // The sub-files read before the failure stay in the list.
        if (status != 0) return logicError(status, kListFailed);
        auto cell = std::make_shared<FZOstrelCellData>();
        fillSubFileCell(*cell, *record, task->uLeftDays);
        rows.push_back(cell);
    }
    return nullptr;
}

// ---- retrieval to the phone ----

std::string FZLogicOstrel::localFileName(const std::string& name, const std::string& gcidHex) {
    // Only the part after the last "/" is kept, so a task name cannot place the file in another
    // folder: "dir/b.mkv" gives "b.mkv".
    const size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // These parts name no file of their own, so the GCID takes their place, with an extension when
    // one can be drawn from the name. "dir/" ends in an empty part and is such a case. With an
    // empty GCID the result is empty.
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos) {
        const std::string ext = FZSafeExtensionOfName(last);
        return gcidHex + (ext.empty() || gcidHex.empty() ? std::string() : "." + ext);
    }
    return last;
}

// Names the file of a chosen definition. "Movie高清.mkv" in high loses the old mark, becomes
// "Movie-高清.mkv" and ends as "Movie-高清.mkv.flv"; "clip.FLV" in normal gives "clip-标清.FLV", since
// the test for flv ignores case.
std::string FZLogicOstrel::definitionFileName(const std::string& name, bool high) {
    const std::string ext = pathExtension(name);
    std::string base = name;
    removeAll(base, "高清");
    removeAll(base, "标清");
    // Measured again on the shortened name, since removing the marks may have changed the
    // extension; the extra 1 is the dot.
    const std::string baseExt = pathExtension(base);
    if (!baseExt.empty()) base.resize(base.size() - baseExt.size() - 1);
    std::string out = base + (high ? "-高清" : "-标清") + (ext.empty() ? std::string() : "." + ext);
    if (lowercase(ext) != "flv") out += ".flv";
    return out;
}

// Starts a download through the engine bridge and returns its error or null. After success the
// callers read the new task's id from FZDownloadData at once, before another start can replace it.
std::shared_ptr<NSError> FZLogicOstrel::startLocalDownload(const std::string& name, uint64_t size,
                                                           const std::string& cid, const std::string& gcid,
                                                           const std::string& url, const std::string& cookie) {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZModularDownload> bridge =
        core && core->modularManager ? core->modularManager->downloadModular : nullptr;
    if (!bridge) return logicError(FZLogicErrorBadArgument, "参数太少");
    return bridge->startDownload(name, size, cid, gcid, url, cookie, qe_globalClassObject<FZAppData>()->bOstrelSpeedUp);
}

void FZLogicOstrel::reqDownloadOstrelTask(uint32_t row, bool inBT) {
    std::shared_ptr<FZOstrelCellData> item = rowAt(row, inBT);
    if (!item) {
        post(kFZNotificationRspDownloadTask, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = inBT ? 1 : 0;
    // The level tells the statistics which address was used: 0 for the task's own file, 1 for
    // normal and 2 for high definition.
    stats->iUrlLevel = 0;
    report(kEventOstrelDownload);
    // Without the speed-up the bridge creates the task by content id.
    const bool speedUp = qe_globalClassObject<FZAppData>()->bOstrelSpeedUp;
    std::shared_ptr<NSError> error =
        startLocalDownload(localFileName(item->strTaskName, item->strGcidHex), item->ullTaskSize, item->strCidHex,
                           item->strGcidHex, speedUp ? item->strURL : std::string(), item->strCookie);
    if (error) {
        post(kFZNotificationRspDownloadTask, Value(error));
        return;
    }
    // The local list gets its row before the notification, so an observer finds it there.
    addNewTaskToLocalData(qe_globalClassObject<FZDownloadData>()->uTaskId);
    post(kFZNotificationRspDownloadTask, Value());
}

// Asks for the addresses of the normal and high definition versions of a row. Nothing is
// downloaded yet: the answer is stored in the row, and reqDownloadOstrelVideoTask is called later
// with one of the addresses.
void FZLogicOstrel::reqGetVodUrlForDownload(uint32_t row, bool inBT) {
    std::shared_ptr<FZOstrelCellData> item = rowAt(row, inBT);
    if (!item) {
        post(kFZNotificationRspGetVodUrlForDownload, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    OZR_OSTREL_PLAY_URL_PARAM param{};
    param.file_size = item->ullTaskSize;
    // A row without content ids (not yet known to the service) asks with zeros.
    if (!item->dCid.empty()) std::memcpy(param.cid, item->dCid.data(), std::min(item->dCid.size(), sizeof param.cid));
    if (!item->dGcid.empty())
        std::memcpy(param.gcid, item->dGcid.data(), std::min(item->dGcid.size(), sizeof param.gcid));
    FZOzrUserBlock block;
    block.taskId = item->ullTaskId;
    block.inBT = inBT ? 1 : 0;
    block.row = row;
    param.callback = fz_ostrel_play_url_callback;
    uint32_t action = 0;
    const auto send = [&param](void* handle, uint32_t* out) {
        param.user_data = handle;
        return FZOzr().ozr_ostrel_get_play_url(&param, out);
    };
    // A refused request records no statistics: its record would never be
    // completed.
    if (!sendWithBlock(block, kFZNotificationRspGetVodUrlForDownload, kDownloadUrlFailed, send, &action)) {
        uOstrelActionId = action;
        return;
    }
    auto stats = reportData();
    stats->iActionPromoter = inBT ? 1 : 0;
    stats->iActionFileIndex = static_cast<int>(row);
    report(kEventOstrelQueryDownloadTrans);
    uOstrelActionId = action;
}

void FZLogicOstrel::responseGetVodUrlForDownload(const Value& value) {
    uOstrelActionId = 0;
    // Does what recordOf does, but keeps the record on the heap because of its large text buffers.
    const std::vector<uint8_t>* bytes = value.data();
    if (bytes == nullptr || bytes->size() != sizeof(OZR_OSTREL_PLAY_URL_RESULT)) return;
    auto reply = std::make_unique<OZR_OSTREL_PLAY_URL_RESULT>();
    std::memcpy(reply.get(), bytes->data(), sizeof *reply);
    std::optional<FZOzrUserBlock> block = FZOzrHandleTake(reply->user_data);
    if (reply->result != 0) {
        post(kFZNotificationRspGetVodUrlForDownload, Value(ozrError(reply->result, kDownloadUrlFailed)));
        return;
    }
    // The row may have gone while the request ran. The block holds both the id and the list to
    // search.
    std::shared_ptr<FZOstrelCellData> item = block ? getCellDataByOstrelid(block->taskId, block->inBT) : nullptr;
    if (!item) {
        post(kFZNotificationRspGetVodUrlForDownload, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    // The order is fixed: index 0 is stored as normal, index 1 as high definition.
    const OZR_OSTREL_PLAY_QUALITY& normal = reply->quality[0];
    const OZR_OSTREL_PLAY_QUALITY& high = reply->quality[1];
    item->strNormalURLForDownload = utf8Field(normal.url, sizeof normal.url);
    // Without an address that can be used the size is 0, so the row does not offer a size for a
    // version it cannot fetch.
    item->ullNormalSize = item->strNormalURLForDownload.empty() ? 0 : normal.file_size;
    item->strHighURLForDownload = utf8Field(high.url, sizeof high.url);
    item->ullHighSize = item->strHighURLForDownload.empty() ? 0 : high.file_size;
    post(kFZNotificationRspGetVodUrlForDownload, Value());
}

// Downloads the version of a video that the address stands for. The address is compared with those
// in the row, so it has to be handed back exactly as responseGetVodUrlForDownload stored it.
void FZLogicOstrel::reqDownloadOstrelVideoTask(uint32_t row, const std::optional<std::string>& downloadURL, bool inBT) {
    if (!downloadURL || downloadURL->empty()) {
        post(kFZNotificationRspDownloadTask, Value(logicError(FZLogicErrorEmptyDownloadUrl, kEmptyDownloadUrl)));
        return;
    }
    std::shared_ptr<FZOstrelCellData> item = rowAt(row, inBT);
    // The task's own address is no converted version and takes the plain path, with its original
    // name, size and ids.
    if (item && *downloadURL == item->strURL) {
        reqDownloadOstrelTask(row, inBT);
        return;
    }
    // An address that is neither the task's own nor the high one is handled as normal definition.
    // A missing row does not stop the download; it then goes on with an empty name and a size of
    // 0.
    const bool high = item && *downloadURL == item->strHighURLForDownload;
    const std::string name =
        item ? localFileName(definitionFileName(item->strTaskName, high), item->strGcidHex) : std::string();
    const uint64_t size = item ? (high ? item->ullHighSize : item->ullNormalSize) : 0;
    auto stats = reportData();
    stats->iUrlLevel = high ? 2 : 1;
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = inBT ? 1 : 0;
    report(kEventOstrelDownload);
    // Uses the engine's current cookie and not the row's, which serves the task's own address. A
    // null is passed on as an empty text.
    const char* cookie = FZOzr().ozr_ostrel_get_cookie();
    const std::string cookieText = cookie != nullptr ? std::string(cookie) : std::string();
    std::shared_ptr<NSError> error = startLocalDownload(
        name, size, std::string(), item ? item->strGcidHex : std::string(), *downloadURL, cookieText);
    if (error) {
        post(kFZNotificationRspDownloadTask, Value(error));
        return;
    }
    addNewTaskToLocalData(qe_globalClassObject<FZDownloadData>()->uTaskId);
    post(kFZNotificationRspDownloadTask, Value());
}

void FZLogicOstrel::addNewTaskToLocalData(uint32_t taskId) { FZLogicLocal::appendNewTask(taskId); }

// ---- lookups and the filter ----

std::shared_ptr<FZOstrelCellData> FZLogicOstrel::getCellDataByOstrelid(uint64_t taskId, int inBt) const {
    auto data = ostrelData();
    const FZOstrelRows& rows = inBt != 0 ? data->marSubFileList : data->marOstrelList;
    for (const auto& row : rows)
        if (row && row->ullTaskId == taskId) return row;
    return nullptr;
}

std::shared_ptr<FZOstrelCellData> FZLogicOstrel::getOstrelInfoByOrignUrl(const std::optional<std::string>& url) const {
    // A missing link equals nothing.
    if (!url || url->empty()) return nullptr;
    // Rows without an original link are passed over, and the first match wins.
    for (const auto& row : ostrelData()->marOstrelList)
        if (row && !row->strOriginURL.empty() && row->strOriginURL == *url) return row;
    return nullptr;
}

bool FZLogicOstrel::nameContains(const std::string& name, const std::string& keyword) {
    // Both sides are folded the same way, so case and accents do not matter: "CAFE" finds "Café".
    // An empty keyword would match any name.
    return foldForSearch(name).find(foldForSearch(keyword)) != std::string::npos;
}

FZOstrelRows FZLogicOstrel::arrayByFileType(int fileType, const std::optional<std::string>& keyword) const {
    const FZOstrelRows& all = ostrelData()->marOstrelList;
    FZOstrelRows rows;
    // This type stands for no filter, so BitTorrent tasks are kept here. Under a real type they
    // are left out below, as such a row stands for a set of files and not for one of that type.
    if (fileType == QECommonKits_FZ::FZFileTypeNoExtension) {
        rows = all;
    } else {
        for (const auto& row : all)
            if (row && row->iFileType == fileType && row->uTaskType != kBitTorrentType) rows.push_back(row);
    }
    // A missing or empty keyword ends here, so the search below has a text to work with.
    if (qe_isEmptyString(keyword)) return rows;
    FZOstrelRows found;
    for (const auto& row : rows)
        if (row && nameContains(row->strTaskName, *keyword)) found.push_back(row);
    return found;
}

void FZLogicOstrel::downloadFinishedNotification(const NSNotification&) {}

// ---- opening ----

namespace {

constexpr int kVideoFileType = 7;
constexpr const char* kTooFewArguments = "参数太少";
constexpr const char* kDownloadToCacheFailed = "下载到缓存失败";
constexpr const char* kUserCancelled = "用户取消该操作";
constexpr size_t kCacheKeyLength = 40;
constexpr size_t kCacheExtensionLimit = 10;

std::shared_ptr<FZModularManager> modularManager() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core ? core->modularManager : nullptr;
}

std::shared_ptr<FZModularBuffer> bufferBridge() {
    std::shared_ptr<FZModularManager> manager = modularManager();
    return manager ? manager->bufferModular : nullptr;
}

std::shared_ptr<FZLogicVod> vodLogic() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodLogic : nullptr;
}

// The speed hold of the cache open, in the shared download limit (so that
// another module's hold stays when this one is released).
void holdOpenLimit() {
    // The owner name is the key of the hold, and releaseOpenLimit must pass the same one. Without
    // a manager the engine's single limit is set directly, and the release sets it to -1.
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        manager->holdDownloadLimit(FZLogicOstrelOpenLimitOwner, FZLogicOstrelOpenLimitKbps);
    else
        FZOzr().ozr_set_download_limit_speed(FZLogicOstrelOpenLimitKbps);
}

void releaseOpenLimit() {
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        manager->releaseDownloadLimit(FZLogicOstrelOpenLimitOwner);
    else
        FZOzr().ozr_set_download_limit_speed(-1);
}

// Plain range tests, which depend neither on the locale nor on the sign of char, unlike the ctype
// functions.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void FZLogicOstrel::setCookieDomain(std::string domain) {
    std::lock_guard<std::mutex> lock(gMembershipMutex);
    gCookieDomain = std::move(domain);
}

std::string FZLogicOstrel::cookieDomain() {
    std::lock_guard<std::mutex> lock(gMembershipMutex);
    return gCookieDomain;
}

// A CID in hex has two digits for each byte, 40 in all. The fixed set of characters also keeps "/"
// and "." out of a text that becomes a file name.
bool FZLogicOstrel::isCacheKey(const std::string& key) {
    return key.size() == kCacheKeyLength && std::all_of(key.begin(), key.end(), isHexDigit);
}

// The extension becomes part of the cached file's name. No dot at all passes, and so does "a.",
// whose extension is empty; "a.b/c" fails because of the "/" after its last dot.
bool FZLogicOstrel::hasCacheExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return true;
    const std::string ext = name.substr(dot + 1);
    return ext.size() <= kCacheExtensionLimit && std::all_of(ext.begin(), ext.end(), isAlnum);
}

// Prepares the shared play data for a row and hands over to the cloud-play module. It posts only
// when the row is missing; what follows is up to that module.
void FZLogicOstrel::reqOpenVodVideo(int64_t row, bool isInBt, uint32_t btFolderIndex) {
    auto data = ostrelData();
    std::shared_ptr<FZOstrelCellData> item;
    std::shared_ptr<FZOstrelCellData> btTask;
    // Tested before narrowing, because 4294967296 would otherwise turn into row 0 and open the
    // wrong video.
    if (row >= 0 && row <= UINT32_MAX) item = rowAt(static_cast<uint32_t>(row), isInBt);
    if (item && isInBt) {
        // A sub-file is played as part of its task: without the task there
        // is no link to name it by.
        btTask = rowAt(btFolderIndex, false);
        // Dropping the item sends a sub-file without its task down the same not-found path.
        if (!btTask) item = nullptr;
    }
    if (!item) {
        post(kFZNotificationRspVodOpenVideo, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = isInBt ? 1 : 0;
    report(kEventOstrelOpen);
    stats->ullOstrelTaskId = item->ullTaskId;
    FZOzr().ozr_member_refresh_user_info();

    std::shared_ptr<FZLogicVod> vod = vodLogic();
    // A new open for the cloud-play module: an earlier cancel no longer holds.
    if (vod) vod->beginOpen();
    std::shared_ptr<FZPlayData> play = qe_globalClassObject<FZPlayData>();
    // Play data is shared between opens, so leftovers of the previous video are cleared before the
    // fields are filled.
    play->resetProperties();
    play->bIsBt = isInBt;
    play->uBtIndex = item->uFileIndex;
    play->strCid = item->strCidHex;
    play->strGcid = item->strGcidHex;
    play->iPlayType = 0;
    if (isInBt) {
        play->strBtTaskName = btTask->strTaskName;
        play->strBtOriginUrl = btTask->strOriginURL;
        // A sub-file has no link of its own, so it is named by the task's link and its index, such
        // as "link/3". The hash, however, is taken from the task's link alone.
        play->strOrignUrl = btTask->strOriginURL + "/" + std::to_string(item->uFileIndex);
        play->ullUrlHash = static_cast<uint64_t>(QECommonKits_FZ::urlHashFromString(btTask->strOriginURL));
    } else {
        play->strOrignUrl = item->strOriginURL;
        play->ullUrlHash = static_cast<uint64_t>(QECommonKits_FZ::urlHashFromString(item->strOriginURL));
    }
    play->strVideoName = item->strTaskName;
    play->ullFileSize = item->ullTaskSize;
    if (!vod) return;
    vod->reqQueryPlayPos();
    // The address is asked for by GCID, so a row without one gets no such request; the text
    // "<null>" counts as none.
    if (!play->strGcid.empty() && play->strGcid != "<null>") vod->scheduleGetVodUrl(FZLogicOstrelVodUrlDelay);
}

void FZLogicOstrel::reqOpenOstrelTask(uint32_t row, bool inBT) {
    // Lowered first, or the result of this open would be swallowed because of an earlier cancel.
    bOstrelOpenCanceled = false;
    std::shared_ptr<FZOstrelCellData> item = rowAt(row, inBT);
    if (!item) {
        post(kFZNotificationRspOpenOstrelTask, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    auto stats = reportData();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = inBT ? 1 : 0;
    report(kEventOstrelOpen);

    // The key names the cached file: only a content id may become a path.
    if (!isCacheKey(item->strCidHex)) {
        post(kFZNotificationRspOpenOstrelTask, Value(logicError(FZLogicErrorBadArgument, kTooFewArguments)));
        return;
    }
    auto buffer = qe_globalClassObject<FZBufferData>();
    // A file already in the cache is answered at once, without throttle, observer or download.
    auto cached = buffer->dicBufferFilePath.find(item->strCidHex);
    if (cached != buffer->dicBufferFilePath.end()) {
        const std::string name = cached->second.stringValue();
        // An index entry that cannot name one file of the folder is not used.
        if (FZIsSafePathComponent(name)) {
            buffer->strBufferFilePath = qe_globalClassObject<FZAppData>()->strBufferPath + "/" + name;
            buffer->uFileType = QECommonKits_FZ::getFileTypeFromName(name);
            post(kFZNotificationRspOpenOstrelTask, Value());
            return;
        }
    }
    if (!hasCacheExtension(item->strTaskName)) {
        post(kFZNotificationRspOpenOstrelTask, Value(logicError(FZLogicErrorBadArgument, kTooFewArguments)));
        return;
    }

    std::shared_ptr<FZModularBuffer> bridge = bufferBridge();
    // Held before the download is asked for. Every way out from here has to release it: a refusal
    // below, the bridge's notice, or a cancel.
    holdOpenLimit();
    cacheOpenRunning_ = true;
    // A cancelled open leaves its observer in place, so the flag keeps a second one from being
    // added, which would handle each notice twice.
    if (!observingBuffer_) {
        observingBuffer_ = true;
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspDownloadToBuffer(n); }, kFZNotificationRspDownloadToBuffer);
    }
    // The cookie has to be in the shared storage before the bridge sends its request.
    setCookieToSystem(item->strURL, item->strCookie);
    // The bridge needs all four; a missing one ends the list there.
    ValueArray args;
    // The order is address, CID, name, cookie. Stopping at the first empty text keeps the later
    // ones from moving into its position; the short list is then for the bridge to refuse.
    for (const std::string* text : {&item->strURL, &item->strCidHex, &item->strTaskName, &item->strCookie}) {
        if (text->empty()) break;
        args.push_back(Value(*text));
    }
    std::shared_ptr<NSError> refused = bridge ? bridge->reqDownloadToBuffer(Value(std::move(args)))
                                              : logicError(FZLogicErrorBadArgument, kTooFewArguments);
    // A refused request sends no notice, so the hold and the observer are taken back here.
    if (refused) {
        endCacheOpen();
        post(kFZNotificationRspOpenOstrelTask, Value(refused));
    }
}

// Undoes what reqOpenOstrelTask set up. It may run again after a cancel has already released the
// hold, and the flag makes the removal of the observer happen once.
void FZLogicOstrel::endCacheOpen() {
    releaseOpenLimit();
    cacheOpenRunning_ = false;
    if (observingBuffer_) {
        observingBuffer_ = false;
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspDownloadToBuffer);
    }
}

void FZLogicOstrel::rspDownloadToBuffer(const NSNotification& notification) {
    // Comes before the cancel test, so that a cancelled open also gives up its hold and its
    // observer.
    endCacheOpen();
    // cancelOpenOstrelTask has posted its own outcome, and a second one would answer the same open
    // twice.
    if (bOstrelOpenCanceled) return;
    const Value parameter = NSNotification_FZ::parameter(notification);
    if (parameter.isNil()) {
        post(kFZNotificationRspOpenOstrelTask, Value());
        return;
    }
    post(kFZNotificationRspOpenOstrelTask, Value(logicError(FZLogicErrorDownloadToCache, kDownloadToCacheFailed)));
}

std::shared_ptr<NSError> FZLogicOstrel::cancelOpenOstrelTask() {
    // Raised before the bridge is called, so a notice that arrives during the call already counts
    // as cancelled.
    bOstrelOpenCanceled = true;
    std::shared_ptr<FZModularBuffer> bridge = bufferBridge();
    std::shared_ptr<NSError> error =
        bridge ? bridge->reqCancelDownload() : logicError(FZLogicErrorCancelCache, "取消缓存失败");
    // After a failed cancel the hold stays with the running download. The flag is up, so the
    // notice that ends the download releases the hold and posts nothing.
    if (error) return error;
    // The observation stays until the bridge's next notice, which then only
    // releases the hold again.
    releaseOpenLimit();
    cacheOpenRunning_ = false;
    post(kFZNotificationRspOpenOstrelTask, Value(logicError(FZLogicErrorUserCancelled, kUserCancelled)));
    return nullptr;
}

void FZLogicOstrel::cancelAction() {
    // One id is kept, that of the latest request, so an earlier one still running is not reached.
    FZOzrCancelAction(uOstrelActionId);
    uOstrelActionId = 0;
}

void FZLogicOstrel::reqGetScreenShot(uint32_t row, bool isInBt) {
    std::shared_ptr<FZOstrelCellData> item = rowAt(row, isInBt);
    if (!item) {
        post(kFZNotificationRspVodGetScreenShot, Value(logicError(FZLogicErrorNotFound, kNotFound)));
        return;
    }
    // Asks only for a video that has a GCID, is not part of a BitTorrent task and has no picture
    // address yet; the other rows are passed over without a notification.
    if (item->iFileType != kVideoFileType || qe_isEmptyString(item->strGcidHex) || item->bIsBt ||
        !item->strSmallShotUrl().empty())
        return;
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (manager && manager->thumbnailModular) manager->thumbnailModular->reqGetThumbnailWithGicd(item->strGcidHex);
}

void FZLogicOstrel::setCookieToSystem(const std::string& url, const std::string& cookieStr) {
    std::string text = cookieStr;
    // The text may come with the header's name in front; the 8 is the length of "Cookie: ", and
    // whatever stands before it goes too.
    const size_t prefix = text.find("Cookie: ");
    if (prefix != std::string::npos) text.erase(0, prefix + 8);
    // A text that would split a header is no cookie.
    if (text.find_first_of("\r\n") != std::string::npos) return;
    // The name ends at the first "=" and the value at the second, if there is one: "Cookie: id=42"
    // gives id and 42, and so does "id=42=x". A text without "=" or with an empty name stores
    // nothing.
    const size_t first = text.find('=');
    if (first == std::string::npos || first == 0) return;
    const size_t second = text.find('=', first + 1);
    const std::string name = text.substr(0, first);
    const std::string value =
        text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // Only for a download address of the service: a host the service names
    // elsewhere gets no cookie of the service's domain.
    const std::string domain = cookieDomain();
    const std::optional<NSHTTPCookieURLParts> parts = NSHTTPCookieParseURL(url);
    // An empty domain, an address that cannot be parsed and a foreign host all end here without a
    // cookie.
    if (domain.empty() || !parts || !NSHTTPCookieHostInDomain(parts->host, domain)) return;
    ValueDictionary properties;
    properties[NSHTTPCookieName] = Value(name);
    properties[NSHTTPCookieValue] = Value(value);
    // The leading dot makes the cookie count for the hosts below the domain; it is added when the
    // setting lacks it.
    properties[NSHTTPCookieDomain] = Value(domain[0] == '.' ? domain : "." + domain);
    properties[NSHTTPCookiePath] = Value("/");
    properties[NSHTTPCookieVersion] = Value("0");
    if (std::shared_ptr<NSHTTPCookie> cookie = NSHTTPCookie::cookieWithProperties(properties))
        NSHTTPCookieStorage::sharedHTTPCookieStorage().setCookie(cookie);
}

const SelectorTable& FZLogicOstrel::selectorTable() const {
    // Built once, on the first call. The names must match the texts used in handOver and
    // performSelector: a handler missing here makes respondsToSelector fail, and its reply is
    // dropped. A trailing colon marks a method that takes a Value.
    static const SelectorTable table =
        SelectorTable(&NSObject::selectorTable())
            .method("reqRefreshOstrelTask", &FZLogicOstrel::reqRefreshOstrelTask)
            .method("reqRefreshOstrelOverdueTask", &FZLogicOstrel::reqRefreshOstrelOverdueTask)
            .method("setNoRefreshing", &FZLogicOstrel::setNoRefreshing)
            .method("responseRefreshOstrel:", &FZLogicOstrel::responseRefreshOstrel)
            .method("responseRefreshOstrelOverdue:", &FZLogicOstrel::responseRefreshOstrelOverdue)
            .method("responseQueryOstrelBtTask:", &FZLogicOstrel::responseQueryOstrelBtTask)
            .method("refreshWatchdogFired", &FZLogicOstrel::refreshWatchdogFired)
            .method("responseCreatOstrelTask:", &FZLogicOstrel::responseCreatOstrelTask)
            .method("responseDeleteOstrelTask:", &FZLogicOstrel::responseDeleteOstrelTask)
            .method("responseDelayOstrelTask:", &FZLogicOstrel::responseDelayOstrelTask)
            .method("responseCreateOstrelTaskAgain:", &FZLogicOstrel::responseCreateOstrelTaskAgain)
            .method("responseDeleteOstrelOverdueForReCreate:", &FZLogicOstrel::responseDeleteOstrelOverdueForReCreate)
            .method("responseOpenBT:", &FZLogicOstrel::responseOpenBT)
            .method("responseGetVodUrlForDownload:", &FZLogicOstrel::responseGetVodUrlForDownload);
    return table;
}
