/*
 * Turns a start request into one engine task and mirrors the engine's state into the shared
 * download list, marTaskList. startDownload checks the input and the free space, sets the members
 * that the create steps read, and publishes the new task id. A status query matches the running
 * tasks to list entries by task id and copies their progress; it also starts or stops the timer
 * that repeats it. Finish and failure events update one entry and announce its list position, not
 * its task id. Nothing here adds entries, so a task must already be in the list to be followed.
 */
#include "core/FZModularDownload.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/FZDownloadData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZModularDownload_test_hooks.h"
#include "core/FZOzr.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/UIDevice_FZ.h"
#include "ozr_status.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "platform/user_defaults.h"

namespace {

// Creation by address below this size, by content id from it on.
constexpr uint64_t kSmallFileBytes = 16384;
constexpr double kQueryInterval = 2.0;

// A plain global without a lock, so it has to be set before a start can read it.
uint64_t (*g_freeSpaceSource)() = nullptr;

uint64_t freeDiskSpace() {
    return g_freeSpaceSource != nullptr ? g_freeSpaceSource() : UIDevice_FZ::getFreeDiskSpace();
}

std::shared_ptr<NSError> logicError(int32_t code, const std::string& text) {
    return NSError_FZ::errorWithDomain(FZLogicErrorDomain, code, text);
}

// The code is the engine's raw status, to be read against the engine's list and not the logic
// codes.
std::shared_ptr<NSError> ozrError(int32_t code, const std::string& text) {
    return NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, text);
}

// Decimal text, 42 becoming "42". startDownload writes the gcid map under this form and
// downloadFinished looks it up, so both must use it.
std::string taskKey(uint32_t taskId) { return std::to_string(taskId); }

// The first entry of the local list with that task id; -1 when none.
int indexOfTask(const FZLocalData& local, uint32_t taskId) {
    for (size_t i = 0; i < local.marTaskList.size(); ++i) {
        if (local.marTaskList[i] != nullptr && local.marTaskList[i]->uTaskID == taskId) return static_cast<int>(i);
    }
    return -1;
}

// The task id of an event: the first element of the array, when there is one.
bool firstTaskId(const Value& taskIds, uint32_t* taskId) {
    // Anything but an array that begins with a number is refused and leaves *taskId untouched;
    // further elements are ignored.
    const ValueArray* array = taskIds.array();
    if (array == nullptr || array->empty() || !(*array)[0].isNumber()) return false;
    *taskId = static_cast<uint32_t>((*array)[0].unsignedLongLongValue());
    return true;
}

// Copies a fixed char array that may be filled to its last byte without a terminator: strnlen
// stops at N, so the four bytes abcd in a char[4] give "abcd" instead of reading on.
template <size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

}  // namespace

void FZModularDownload_setFreeDiskSpaceSource(uint64_t (*source)()) { g_freeSpaceSource = source; }

FZModularDownload::~FZModularDownload() {
    if (downloadQueryTimer != nullptr) downloadQueryTimer->invalidate();
}

// Built once, on first use, on top of NSObject's entries. The names are the keys for calls by
// selector, so changing one breaks whoever calls by that text.
const SelectorTable& FZModularDownload::selectorTable() const {
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                           .method("timeoutToQuery:", &FZModularDownload::timeoutToQuery)
                                           .method("downloadFinished:", &FZModularDownload::downloadFinished)
                                           .method("downloadingTaskFailed:", &FZModularDownload::downloadingTaskFailed);
    return table;
}

// The parameters go into members because the create steps read them there and hand the engine
// pointers into those strings, which must stay unchanged until the engine call returns. They are
// cleared before the error is looked at, so a refused start leaves none behind.
std::shared_ptr<NSError> FZModularDownload::startDownload(const std::string& name, uint64_t filesize,
                                                          const std::string& cid, const std::string& gcid,
                                                          const std::string& url, const std::string& cookie,
                                                          bool ostrelMode) {
    if (name.empty() || filesize == 0 || (cid.empty() && url.empty())) {
        return logicError(FZLogicErrorBadArgument, "参数太少");
    }
    const uint64_t claimed = FZOzr().ozr_get_unstarted_tasks_file_size();
    const uint64_t freeBytes = freeDiskSpace();
    // The first test keeps the unsigned subtraction from wrapping. With 1000 bytes free and 400
    // claimed by unstarted tasks, 600 remain: a file of 600 passes, one of 601 is refused.
    if (claimed >= freeBytes || freeBytes - claimed < filesize) {
        return logicError(FZLogicErrorLocalDiskFull, "本地磁盘空间不足");
    }
    strFileName = name;
    ullFileSize = filesize;
    strCID = cid;
    strURL = url;
    strCookie = cookie;
    bOstrelMode = ostrelMode;

    std::shared_ptr<NSError> error;
    if (!cid.empty() && !url.empty()) {
        // With both known, a file of 16383 bytes still goes by address and one of 16384 by content
        // id, where the address is added as a further source.
        error = filesize < kSmallFileBytes ? createTaskByURL() : createTaskByCID();
    } else if (!cid.empty()) {
        error = createTaskByCID();
    } else {
        error = createTaskByURL();
    }

    strFileName.clear();
    ullFileSize = 0;
    strCID.clear();
    strURL.clear();
    strCookie.clear();
    if (error != nullptr) return error;

    // Reached only after a success, so a failed start leaves the last published id in place.
    qe_globalClassObject<FZDownloadData>()->uTaskId = uTaskId;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationCreateDownloadTaskSuccess, Value(), this);
    if (!gcid.empty()) {
        // The map runs from task id to gcid, the reverse of its key's name. It is stored whole, so
        // it is read, extended and written back to keep the other tasks' entries.
        auto defaults = NSUserDefaults::standardUserDefaults();
        ValueDictionary map = defaults->dictionaryForKey(FZLocalGcidToTaskidKey);
        map[taskKey(uTaskId)] = Value(gcid);
        defaults->setObject(Value(std::move(map)), FZLocalGcidToTaskidKey);
    }
    return nullptr;
}

std::shared_ptr<NSError> FZModularDownload::createTaskByCID() {
    if (strCID.empty()) return logicError(FZLogicErrorBadArgument, "缺少关键参数：CID");
    OZR_CREATE_TASK_PARAM param;
    // Zeroed first so that a field skipped below reaches the engine as null or 0 and not as
    // leftover stack bytes.
    std::memset(&param, 0, sizeof param);
    param.kind = OZR_TASK_CREATE_BY_CID;
    // The content id travels without a length and so must end in NUL, while name, address and
    // cookie carry their byte counts.
    param.cid = strCID.c_str();
    if (!strFileName.empty()) {
        param.file_name = strFileName.data();
        param.file_name_length = static_cast<uint32_t>(strFileName.size());
    }
    param.file_size = ullFileSize;
    if (!strCookie.empty()) {
        param.cookie = strCookie.data();
        param.cookie_length = static_cast<uint32_t>(strCookie.size());
    }
    const int32_t status = FZOzr().ozr_create_task(&param, &uTaskId);
    if (status != 0) {
        return ozrError(status, "创建下载任务失败！错误码：" + std::to_string(static_cast<uint32_t>(status)));
    }
    // Has to follow the creation, which fills uTaskId. The result is not checked: the task exists
    // by its content id, and a refused address does not undo the start.
    if (!strURL.empty()) addResourceForTask();
    FZOzr().ozr_set_task_ostrel_mode(uTaskId, bOstrelMode ? 1 : 0);
    return nullptr;
}

// The counterpart for an address: the content id is passed along when known, and no resource is
// added afterwards because the address is already the task's source.
std::shared_ptr<NSError> FZModularDownload::createTaskByURL() {
    if (strURL.empty()) return logicError(FZLogicErrorBadArgument, "缺少关键参数：URL");
    OZR_CREATE_TASK_PARAM param;
    std::memset(&param, 0, sizeof param);
    param.kind = OZR_TASK_CREATE_BY_URL;
    param.url = strURL.data();
    param.url_length = static_cast<uint32_t>(strURL.size());
    if (!strFileName.empty()) {
        param.file_name = strFileName.data();
        param.file_name_length = static_cast<uint32_t>(strFileName.size());
    }
    param.file_size = ullFileSize;
    if (!strCID.empty()) param.cid = strCID.c_str();
    if (!strCookie.empty()) {
        param.cookie = strCookie.data();
        param.cookie_length = static_cast<uint32_t>(strCookie.size());
    }
    const int32_t status = FZOzr().ozr_create_task(&param, &uTaskId);
    if (status != 0) return ozrError(status, "创建下载任务失败！错误码：" + std::to_string(status));
    FZOzr().ozr_set_task_ostrel_mode(uTaskId, bOstrelMode ? 1 : 0);
    return nullptr;
}

std::shared_ptr<NSError> FZModularDownload::addResourceForTask() {
    if (strURL.empty()) return logicError(FZLogicErrorBadArgument, "缺少关键参数：URL");
    // 0 stands for no task yet, as in the member's initial value.
    if (uTaskId == 0) return logicError(FZLogicErrorBadArgument, "缺少关键参数：TaskId");
    OZR_SERVER_RESOURCE_PARAM resource;
    std::memset(&resource, 0, sizeof resource);
    resource.url = strURL.data();
    resource.url_length = static_cast<uint32_t>(strURL.size());
    if (!strCookie.empty()) {
        resource.cookie = strCookie.data();
        resource.cookie_length = static_cast<uint32_t>(strCookie.size());
    }
    const int32_t status = FZOzr().ozr_add_task_server_resource(uTaskId, &resource);
    if (status != 0) return ozrError(status, "添加资源失败！错误码：" + std::to_string(status));
    return nullptr;
}

// Asks the engine twice: first without a buffer for the count, then with one of that size for the
// ids. The error returns post nothing, so listeners hear only of a refresh that got through all
// the listed running entries.
std::shared_ptr<NSError> FZModularDownload::reqQueryDownloadStatus(const Value& param) {
    uint32_t count = 0;
    int32_t status = FZOzr().ozr_get_task_id_by_state(OZR_TASK_STATE_RUNNING, nullptr, &count);
    // With a null buffer "too small" is an expected answer that still leaves a count to use.
    if (status != 0 && status != OZR_ERR_BUFFER_TOO_SMALL) return logicError(status, "内存分配失败");
    FZLocalData& local = *qe_globalClassObject<FZLocalData>();
    // Emptied before the count is looked at, so positions from the last poll do not survive when
    // nothing runs any more.
    local.marRunningTaskIndexList.clear();
    if (count == 0) {
        // The poll ends itself here, without a notification; a later query that finds running
        // tasks starts it again.
        killQueryTimer();
        return nullptr;
    }
    // Started before the steps that can fail, so a failed round is followed by another try on the
    // next tick.
    startQueryTimer();
    std::vector<uint32_t> ids;
    try {
        ids.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return logicError(FZLogicErrorBadArgument, "内存分配失败");
    }
    status = FZOzr().ozr_get_task_id_by_state(OZR_TASK_STATE_RUNNING, ids.data(), &count);
    if (status != 0) return logicError(status, "获取本地任务失败");
    // The running set can change between the two calls. If three were counted and two filled, the
    // trailing 0 goes; the min keeps a larger count from adding made-up ids.
    ids.resize(std::min<size_t>(count, ids.size()));

    for (size_t i = 0; i < local.marTaskList.size(); ++i) {
        const auto& entry = local.marTaskList[i];
        if (entry == nullptr) continue;
        for (uint32_t id : ids) {
            if (entry->uTaskID == id) {
                // Stores the position, not the id, so the value fits only as long as marTaskList
                // is not reordered or shortened.
                local.marRunningTaskIndexList.push_back(static_cast<int32_t>(i));
                break;
            }
        }
    }
    if (local.marRunningTaskIndexList.empty()) {
        return logicError(FZLogicErrorNotFound, "有任务正在下载但不在列表中");
    }

    for (int32_t index : local.marRunningTaskIndexList) {
        const auto& entry = local.marTaskList[static_cast<size_t>(index)];
        OZR_RUNNING_TASK_INFO info;
        std::memset(&info, 0, sizeof info);
        status = FZOzr().ozr_get_running_task_info(entry->uTaskID, &info);
        if (status != 0) return ozrError(status, "获取下载状态失败");
        entry->uTaskState = static_cast<int>(info.state);
        entry->ullTaskFileSize = info.file_size;
        entry->ullTaskDownloadedSize = info.downloaded_size;
        entry->uTaskDownloadSpeed = info.speed;
        entry->bIsOstrelTask = FZOzr().ozr_get_task_ostrel_mode(entry->uTaskID) != 0;
        if (entry->bIsOstrelTask) {
            OZ_OSTREL_SPEED_INFO speed;
            std::memset(&speed, 0, sizeof speed);
            // The ostrel speed is held at or below the total: 650 against a total of 500 is shown
            // as 500, while 300 stays 300. When the engine cannot tell, the total is taken.
            if (FZOzr().ozr_get_task_ostrel_speed_info(entry->uTaskID, 0, &speed) != 0) {
                entry->uOstrelDownloadSpeed = info.speed;
            } else {
                entry->uOstrelDownloadSpeed = speed.speed > info.speed ? info.speed : speed.speed;
            }
        }
    }
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspQueryDownloadStatus, param, this);
    return nullptr;
}

void FZModularDownload::timeoutToQuery(const Value& timer) {
    // A tick from a timer that was killed or replaced is ignored; the comparison is by identity.
    if (downloadQueryTimer == nullptr || timer.objectAs<NSTimer>() != downloadQueryTimer) return;
    reqQueryDownloadStatus(Value());
}

void FZModularDownload::startQueryTimer() {
    if (downloadQueryTimer != nullptr) return;
    // The timer holds the bridge weakly: the bridge owns the timer.
    std::weak_ptr<NSObject> weak = weak_from_this();
    downloadQueryTimer = NSTimer::scheduledTimerWithTimeInterval(kQueryInterval, true, [weak](NSTimer& timer) {
        if (auto self = std::static_pointer_cast<FZModularDownload>(weak.lock())) {
            // The temporary shared_ptr keeps the timer alive through the call, in which the query
            // may kill it and drop the member.
            self->timeoutToQuery(Value(std::static_pointer_cast<NSTimer>(timer.shared_from_this())));
        }
    });
}

void FZModularDownload::killQueryTimer() {
    if (downloadQueryTimer == nullptr) return;
    downloadQueryTimer->invalidate();
    downloadQueryTimer = nullptr;
}

void FZModularDownload::downloadFinished(const Value& taskIds) {
    uint32_t taskId = 0;
    if (!firstTaskId(taskIds, &taskId)) return;
    FZLocalData& local = *qe_globalClassObject<FZLocalData>();
    const int index = indexOfTask(local, taskId);
    if (index < 0) return;
    OZR_TASK_INFO info;
    std::memset(&info, 0, sizeof info);
    if (FZOzr().ozr_get_task_info(taskId, &info) != 0) return;
    const auto& entry = local.marTaskList[static_cast<size_t>(index)];
    // The name comes first because the path and the file type below are built from it: /docs and
    // a.mp4 give /docs/a.mp4.
    entry->strTaskName = field(info.file_name);
    entry->uTaskID = info.task_id;
    entry->strTaskPath = field(info.directory) + "/" + entry->strTaskName;
    entry->uTaskState = static_cast<int>(info.state);
    entry->ullTaskFileSize = info.file_size;
    entry->ullTaskDownloadedSize = info.downloaded_size;
    entry->uTaskType = QECommonKits_FZ::getFileTypeFromName(entry->strTaskName);
    // A null answer leaves the content id the entry already had, unlike the gcid below, which is
    // emptied when the map has none.
    if (const char* cid = FZOzr().ozr_get_task_cid(taskId); cid != nullptr) entry->strCID = cid;
    const ValueDictionary map = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZLocalGcidToTaskidKey);
    auto it = map.find(taskKey(taskId));
    entry->strGcid = it != map.end() && it->second.isString() ? it->second.stringValue() : std::string();
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationDownloadFinished, Value(index), this);
}

// Changes the state alone; sizes and speed stay as the last poll left them.
void FZModularDownload::downloadingTaskFailed(const Value& taskIds) {
    uint32_t taskId = 0;
    if (!firstTaskId(taskIds, &taskId)) return;
    FZLocalData& local = *qe_globalClassObject<FZLocalData>();
    const int index = indexOfTask(local, taskId);
    if (index < 0) return;
    local.marTaskList[static_cast<size_t>(index)]->uTaskState = OZR_TASK_STATE_FAILED;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationDownloadFailed, Value(index), this);
}
