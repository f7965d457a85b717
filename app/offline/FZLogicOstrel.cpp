#include "offline/FZLogicOstrel.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZOzr.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/notification_center.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

constexpr const char* kDownloadFinished = "downloadFinishedNotification:";
constexpr int64_t kEventOstrelList = 15;
constexpr uint32_t kListCount = 1500;
constexpr int kBitTorrentType = 5;

constexpr const char* kListFailed = "获取离线任务失败";
constexpr const char* kOverdueFailed = "获取离线过期任务失败";
constexpr const char* kTaskInfoFailed = "获取离线任务信息失败";
constexpr const char* kNoMemory = "内存分配失败";
constexpr const char* kTimedOut = "获取离线任务超时";

std::atomic<double> gWatchdogSeconds{120.0};

std::shared_ptr<NSError> ozrError(int32_t code, const char* text) {
    return NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, text);
}

std::shared_ptr<FZOstrelData> ostrelData() { return qe_globalClassObject<FZOstrelData>(); }

// A fixed text field of a record up to its first NUL (or its end).
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

bool isUtf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// The reply record copied out of a data value; nullopt for nil or a value
// of another size.
template <typename Record>
std::optional<Record> recordOf(const Value& value) {
    const std::vector<uint8_t>* bytes = value.data();
    if (bytes == nullptr || bytes->size() != sizeof(Record)) return std::nullopt;
    Record record;
    std::memcpy(&record, bytes->data(), sizeof record);
    return record;
}

// The engine's thread: hands a copy of the reply record to the module's
// handler on the main thread, without waiting. -1 when there is no module
// or it does not answer the handler.
template <typename Record>
int handOver(const char* handler, const Record* record) {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZLogicCenter> centre = core ? core->logicLayer : nullptr;
    std::shared_ptr<FZLogicOstrel> logic = centre ? centre->ostrelLogic : nullptr;
    if (!logic || !logic->respondsToSelector(handler)) return -1;
    Value copy;
    if (record != nullptr) {
        std::vector<uint8_t> bytes(sizeof(Record));
        std::memcpy(bytes.data(), record, sizeof(Record));
        copy = Value(std::move(bytes));
    }
    logic->performSelectorOnMainThread(handler, copy);
    return 0;
}

void fz_ostrel_list_callback(const OZR_OSTREL_LIST_RESULT* result) { handOver("responseRefreshOstrel:", result); }
void fz_ostrel_overdue_callback(const OZR_OSTREL_OVERDUE_RESULT* result) {
    handOver("responseRefreshOstrelOverdue:", result);
}
void fz_ostrel_query_callback(const OZR_OSTREL_ACTION_RESULT* result) {
    handOver("responseQueryOstrelBtTask:", result);
}

// Lower-case text without diacritics: canonical decomposition, combining
// marks dropped, then case folding.
std::string foldForSearch(const std::string& text) {
    gchar* decomposed = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFD);
    if (decomposed == nullptr) return text;
    std::string bare;
    for (const gchar* p = decomposed; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const GUnicodeType type = g_unichar_type(c);
        if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK)
            continue;
        bare.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    g_free(decomposed);
    gchar* folded = g_utf8_casefold(bare.data(), static_cast<gssize>(bare.size()));
    std::string out = folded != nullptr ? folded : bare;
    g_free(folded);
    return out;
}

}  // namespace

FZLogicOstrel::FZLogicOstrel() {
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { downloadFinishedNotification(n); }, kDownloadFinished);
}

FZLogicOstrel::~FZLogicOstrel() {
    NSNotificationCenter::defaultCenter().removeObserver(this, kDownloadFinished);
    NSObject::cancelPreviousPerformRequestsWithTarget(this);
}

void FZLogicOstrel::setRefreshWatchdogSeconds(double seconds) { gWatchdogSeconds = seconds; }
double FZLogicOstrel::refreshWatchdogSeconds() { return gWatchdogSeconds; }

// ---- helpers ----

void FZLogicOstrel::post(const char* name, const Value& parameter) {
    NSNotificationCenter_FZ::postNotificationName(name, parameter, this);
}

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

void FZLogicOstrel::setResult(int64_t result) { qe_globalClassObject<FZReportData>()->lResult = result; }

// The guard goes down and the list counts as complete, whatever the outcome.
void FZLogicOstrel::endRefresh() {
    isRefreshing = false;
    deliveries_ = 0;
    ostrelData()->bOstrelListComplete = true;
    disarmWatchdog();
}

void FZLogicOstrel::armWatchdog() {
    disarmWatchdog();
    if (std::shared_ptr<NSObject> self = weak_from_this().lock())
        performSelector("refreshWatchdogFired", Value(), gWatchdogSeconds.load());
}

void FZLogicOstrel::disarmWatchdog() {
    NSObject::cancelPreviousPerformRequestsWithTarget(this, "refreshWatchdogFired", Value());
}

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
    cell.ullTaskId = record.task_id;
    cell.uTaskType = static_cast<int>(record.type);
    cell.uTaskState = static_cast<int>(record.state);
    const std::string name = field(record.name, sizeof record.name);
    cell.strTaskName = isUtf8(name) ? name : std::string(FZOstrelUnknownFileName);
    cell.iFileType = QECommonKits_FZ::getFileTypeFromName(cell.strTaskName);
    cell.ullTaskSize = record.size;
    cell.iTaskProgress = static_cast<int>(record.progress);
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

std::shared_ptr<NSError> FZLogicOstrel::reloadOstrelTask(int mask, FZOstrelRows& array) {
    array.clear();
    uint32_t count = 0;
    int32_t status = FZOzr().ozr_ostrel_get_task_ids(static_cast<uint32_t>(mask), nullptr, &count);
    if (status != 0) return ozrError(status, kListFailed);
    if (count == 0) return nullptr;
    std::unique_ptr<uint64_t[]> ids(new (std::nothrow) uint64_t[count]);
    if (!ids) return NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNoMemory, kNoMemory);
    status = FZOzr().ozr_ostrel_get_task_ids(static_cast<uint32_t>(mask), ids.get(), &count);
    if (status != 0) return ozrError(status, kListFailed);
    for (uint32_t i = 0; i < count; ++i) {
        auto record = std::make_unique<OZR_OSTREL_TASK_INFO>();
        std::memset(record.get(), 0, sizeof *record);
        status = FZOzr().ozr_ostrel_get_task_info(ids[i], record.get());
        if (status != 0) return ozrError(status, kTaskInfoFailed);
        array.push_back(cellFromRecord(*record, false));
    }
    return nullptr;
}

std::shared_ptr<NSError> FZLogicOstrel::reloadOneOstrelTask(uint64_t taskId, int inBt) {
    auto record = std::make_unique<OZR_OSTREL_TASK_INFO>();
    std::memset(record.get(), 0, sizeof *record);
    const int32_t status = FZOzr().ozr_ostrel_get_task_info(taskId, record.get());
    if (status != 0) return NSError_FZ::errorWithDomain(FZLogicErrorDomain, status, kListFailed);
    if (std::shared_ptr<FZOstrelCellData> cell = getCellDataByOstrelid(taskId, inBt))
        fillCell(*cell, *record, inBt != 0);
    return nullptr;
}

// ---- the task list ----

void FZLogicOstrel::reqRefreshOstrelTask() {
    if (isRefreshing) return;
    OZR_OSTREL_LIST_PARAM param{};
    param.offset = 0;
    param.count = kListCount;
    param.user_data = nullptr;
    param.callback = fz_ostrel_list_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_refresh_task_list(&param, &action);
    if (status != 0) {
        post(kFZNotificationRspRefreshOstrel, Value(ozrError(status, kListFailed)));
        return;
    }
    isRefreshing = true;
    deliveries_ = 0;
    ostrelData()->bOstrelListComplete = false;
    report(kEventOstrelList);
    uOstrelActionId = action;
    armWatchdog();
}

void FZLogicOstrel::responseRefreshOstrel(const Value& value) {
    uOstrelActionId = 0;
    std::optional<OZR_OSTREL_LIST_RESULT> reply = recordOf<OZR_OSTREL_LIST_RESULT>(value);
    auto data = ostrelData();
    if (!reply) {
        endRefresh();
        post(kFZNotificationRspRefreshOstrel, Value(ozrError(0, kListFailed)));
        return;
    }
    if (reply->result != 0) {
        setResult(reply->result);
        sendReportNow(kEventOstrelList);
        int32_t exists = 0;
        if (FZOzr().ozr_ostrel_has_task_list_cache(qe_globalClassObject<FZUserData>()->ullUserId, &exists) == 0 &&
            exists != 0 && !reloadOstrelTask(FZOstrelMaskKept, data->marNormalOstrelList)) {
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
    FZOstrelRows rows = data->marNormalOstrelList;
    rows.insert(rows.end(), data->marOverdueOstrelList.begin(), data->marOverdueOstrelList.end());
    data->marOstrelList = std::move(rows);
    post(kFZNotificationRspRefreshOstrel, Value());
    if (std::shared_ptr<FZLogicReport> r = reportLogic())
        if (r->respondsToSelector("recordFirstResponseTimeForOstrelGetList"))
            r->performSelector("recordFirstResponseTimeForOstrelGetList");

    // The engine delivers at most twice: the second delivery of a refresh
    // ends the list phase even when its totals do not meet.
    ++deliveries_;
    if (reply->total_tasks == reply->tasks_received || (isRefreshing && deliveries_ >= 2)) {
        reqRefreshOstrelOverdueTask();
    } else if (isRefreshing) {
        armWatchdog();
    }
}

void FZLogicOstrel::reqRefreshOstrelOverdueTask() {
    OZR_OSTREL_OVERDUE_PARAM param{};
    param.kind = 1;
    param.offset = 0;
    param.count = kListCount;
    param.user_data = nullptr;
    param.callback = fz_ostrel_overdue_callback;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_refresh_overdue_task_list(&param, &action);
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
    if (!reply) return;
    auto data = ostrelData();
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
    FZOstrelRows rows = data->marNormalOstrelList;
    rows.insert(rows.end(), data->marOverdueOstrelList.begin(), data->marOverdueOstrelList.end());
    data->marOstrelList = std::move(rows);
    endRefresh();
    post(kFZNotificationRspRefreshOstrel, Value());
    setResult(0);
    sendReportNow(kEventOstrelList);
}

void FZLogicOstrel::setNoRefreshing() {
    isRefreshing = false;
    deliveries_ = 0;
    disarmWatchdog();
}

// ---- one task ----

void FZLogicOstrel::reqQueryOneTaskInfo(uint64_t taskId) {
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
    const uint64_t taskId = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply->user_data));
    if (reloadOneOstrelTask(taskId, 0)) return;
    const FZOstrelRows& rows = ostrelData()->marOstrelList;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] && rows[i]->ullTaskId == taskId) {
            post(kFZNotificationRspRefreshOneTask, Value(static_cast<uint64_t>(i)));
            return;
        }
    }
}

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
    for (const auto& row : ostrelData()->marOstrelList)
        if (row && !row->strOriginURL.empty() && row->strOriginURL == *url) return row;
    return nullptr;
}

bool FZLogicOstrel::nameContains(const std::string& name, const std::string& keyword) {
    return foldForSearch(name).find(foldForSearch(keyword)) != std::string::npos;
}

FZOstrelRows FZLogicOstrel::arrayByFileType(int fileType, const std::optional<std::string>& keyword) const {
    const FZOstrelRows& all = ostrelData()->marOstrelList;
    FZOstrelRows rows;
    if (fileType == QECommonKits_FZ::FZFileTypeNoExtension) {
        rows = all;
    } else {
        for (const auto& row : all)
            if (row && row->iFileType == fileType && row->uTaskType != kBitTorrentType) rows.push_back(row);
    }
    if (qe_isEmptyString(keyword)) return rows;
    FZOstrelRows found;
    for (const auto& row : rows)
        if (row && nameContains(row->strTaskName, *keyword)) found.push_back(row);
    return found;
}

void FZLogicOstrel::downloadFinishedNotification(const NSNotification&) {}

const SelectorTable& FZLogicOstrel::selectorTable() const {
    static const SelectorTable table =
        SelectorTable(&NSObject::selectorTable())
            .method("reqRefreshOstrelTask", &FZLogicOstrel::reqRefreshOstrelTask)
            .method("reqRefreshOstrelOverdueTask", &FZLogicOstrel::reqRefreshOstrelOverdueTask)
            .method("setNoRefreshing", &FZLogicOstrel::setNoRefreshing)
            .method("responseRefreshOstrel:", &FZLogicOstrel::responseRefreshOstrel)
            .method("responseRefreshOstrelOverdue:", &FZLogicOstrel::responseRefreshOstrelOverdue)
            .method("responseQueryOstrelBtTask:", &FZLogicOstrel::responseQueryOstrelBtTask)
            .method("refreshWatchdogFired", &FZLogicOstrel::refreshWatchdogFired);
    return table;
}
