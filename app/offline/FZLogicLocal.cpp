/*
 * Keeps the list of local download tasks in FZLocalData in step with the download engine, which is
 * reached through FZOzr. getLocalFileList() rebuilds the list; the single-task requests take a row
 * of it, run the engine call on a detached thread and come back to the main thread to post the
 * reply. A pause or resume has two halves: the request posts only errors, and pauseFinished() or
 * resumeFinished() posts the success. pasueAllRunningTask() remembers the tasks it pauses for
 * resumeAllRunningTask(), so the two are called in that order. Thumbnail names and GCIDs are
 * looked up by task id, written in decimal.
 */
#include "offline/FZLogicLocal.h"

#include <cstring>
#include <new>
#include <set>
#include <thread>

#include "core/FZAppData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZModularThumbnail.h"
#include "core/FZOzr.h"
#include "ozr_status.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZThumbnailData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

constexpr const char* kDownloadFinished = "downloadFinishedNotification:";
constexpr const char* kRspVodGetScreenShot = "rspVodGetScreenShot:";
constexpr int64_t kEventLocalRemove = 11;
constexpr int kStateWaiting = 0;
constexpr int kStateRunning = 1;
constexpr int kStatePaused = 2;
constexpr int kStateFinished = 3;
constexpr int kFileTypeVideo = 7;

std::shared_ptr<NSError> ozrError(int32_t code, const char* text) {
    return NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, text);
}
std::shared_ptr<NSError> logicError(int32_t code, const char* text) {
    return NSError_FZ::errorWithDomain(FZLogicErrorDomain, code, text);
}

std::shared_ptr<FZLocalData> localData() { return qe_globalClassObject<FZLocalData>(); }

std::shared_ptr<FZModularManager> modularManager() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core ? core->modularManager : nullptr;
}

// Works without an ending zero too: strnlen stops at the array's size, so a name that fills its
// whole array is kept in full.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The record at a row of the list; nil past the end.
std::shared_ptr<FZLocalCellData> recordAt(uint64_t row) {
    // The row is compared as 64 bits before it is narrowed, so a negative number turned unsigned
    // is simply past the end.
    const auto& list = localData()->marTaskList;
    return row < list.size() ? list[static_cast<size_t>(row)] : nullptr;
}

// The engine's task ids (count first, then the ids); nil or the error.
std::shared_ptr<NSError> idsByState(uint32_t state, std::vector<uint32_t>& ids) {
    ids.clear();
    uint32_t count = 0;
    // The first call passes no buffer and only asks for the count, so "buffer too small" is an
    // expected answer here and an error in the second call.
    int32_t status = FZOzr().ozr_get_task_id_by_state(state, nullptr, &count);
    if (status != 0 && status != OZR_ERR_BUFFER_TOO_SMALL) return ozrError(status, "获取任务失败");
    if (count == 0) return nullptr;
    ids.resize(count);
    status = FZOzr().ozr_get_task_id_by_state(state, ids.data(), &count);
    if (status != 0) {
        ids.clear();
        return ozrError(status, "获取任务失败");
    }
    // The second call may give fewer ids than the first announced; the unused tail must not be
    // taken for tasks with id 0.
    ids.resize(count);
    return nullptr;
}

}  // namespace

FZLogicLocal::FZLogicLocal() {
    // The closure holds a bare this, so the destructor has to remove the observer before the
    // object goes.
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { downloadFinishedNotification(n); }, kDownloadFinished);
}

FZLogicLocal::~FZLogicLocal() { NSNotificationCenter::defaultCenter().removeObserver(this, kDownloadFinished); }

void FZLogicLocal::post(const char* name, const Value& parameter) {
    NSNotificationCenter_FZ::postNotificationName(name, parameter, this);
}

void FZLogicLocal::startQueryTimer() {
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        if (manager->downloadModular) manager->downloadModular->startQueryTimer();
}

// ---- the list ----

std::shared_ptr<NSError> FZLogicLocal::getLocalFileList(const Value&) {
    auto data = localData();
    // Emptied before the engine is asked: an error return leaves the list empty or holding the
    // tasks read so far. Rows handed out earlier may no longer name the same tasks.
    data->marTaskList.clear();
    int unfinished = 0;
    data->setIDownloadUnfinishedTaskCount(0);

    uint32_t count = 0;
    int32_t status = FZOzr().ozr_get_all_task_ids(nullptr, &count);
    if (status != 0 && status != OZR_ERR_BUFFER_TOO_SMALL) return ozrError(status, "获取本地任务失败");
    std::vector<uint32_t> ids;
    if (count != 0) {
        try {
            ids.resize(count);
        } catch (const std::bad_alloc&) {
            return logicError(FZLogicErrorNoMemory, "内存分配失败");
        }
        status = FZOzr().ozr_get_all_task_ids(ids.data(), &count);
        if (status != 0) return ozrError(status, "获取本地任务失败");
        ids.resize(count);
    }

    // GCIDs of tasks the engine no longer lists go.
    auto defaults = NSUserDefaults::standardUserDefaults();
    ValueDictionary gcids = defaults->dictionaryForKey(FZLocalGcidToTaskidKey);
    const std::set<std::string> listed = [&] {
        std::set<std::string> keys;
        for (uint32_t id : ids) keys.insert(std::to_string(id));
        return keys;
    }();
    // Keys are task ids as text. With ids 3 and 5 listed and keys "3" and "4" stored, "4" is
    // dropped and the dictionary is written back; without a dropped key nothing is written.
    bool pruned = false;
    for (auto it = gcids.begin(); it != gcids.end();) {
        if (listed.count(it->first) == 0) {
            it = gcids.erase(it);
            pruned = true;
        } else {
            ++it;
        }
    }
    if (pruned) defaults->setObject(Value(gcids), FZLocalGcidToTaskidKey);
    // This comes after the pruning, so that an engine without tasks also clears the stored GCIDs.
    if (ids.empty()) return nullptr;

    const std::string thumbnailFolder = qe_globalClassObject<FZAppData>()->strThumbnailPath;
    const ValueDictionary& thumbnails = qe_globalClassObject<FZThumbnailData>()->dicThumbnailName;
    // Walked from the back: the last id the engine lists becomes row 0.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        const uint32_t id = *it;
        OZR_TASK_INFO info;
        std::memset(&info, 0, sizeof info);
        status = FZOzr().ozr_get_task_info(id, &info);
        if (status != 0) return logicError(status, "获取本地任务失败");

        auto record = std::make_shared<FZLocalCellData>();
        record->strTaskName = field(info.file_name, sizeof info.file_name);
        record->uTaskID = id;
        record->strTaskPath = field(info.directory, sizeof info.directory) + "/" + record->strTaskName;
        record->uTaskState = static_cast<int>(info.state);
        if (info.failure_code == FZLocalTaskNoSpaceCode) record->strTaskFailedReason = FZLocalTaskNoSpaceReason;
        record->ullTaskFileSize = info.file_size;
        record->ullTaskDownloadedSize = info.downloaded_size;
        const std::string key = std::to_string(id);
        if (auto thumb = thumbnails.find(key); thumb != thumbnails.end())
            record->setStrThumPath(thumbnailFolder + "/" + thumb->second.stringValue());
        record->uTaskType = QECommonKits_FZ::getFileTypeFromName(record->strTaskName);
        if (const char* cid = FZOzr().ozr_get_task_cid(id)) record->strCID = cid;
        if (auto gcid = gcids.find(key); gcid != gcids.end()) record->strGcid = gcid->second.stringValue();
        // The answer goes to the user defaults, not into this record, which gets its GCID when the
        // list is next rebuilt.
        if (record->strGcid.empty()) getGcidByCid(record->strCID, record->ullTaskFileSize, record->uTaskID);

        if (record->uTaskState == kStateRunning) {
            record->bIsOstrelTask = FZOzr().ozr_get_task_ostrel_mode(id) != 0;
            if (record->bIsOstrelTask) {
                OZ_OSTREL_SPEED_INFO speed;
                std::memset(&speed, 0, sizeof speed);
                record->uOstrelDownloadSpeed = FZOzr().ozr_get_task_ostrel_speed_info(id, 0, &speed) == 0
                                                   ? speed.speed
                                                   : record->uTaskDownloadSpeed;
                if (record->uOstrelDownloadSpeed > record->uTaskDownloadSpeed)
                    record->uOstrelDownloadSpeed = record->uTaskDownloadSpeed;
            }
        }
        // Waiting, running, paused and any other state but 3 count as unfinished: states 1, 3 and
        // 2 give a count of 2.
        if (record->uTaskState != kStateFinished) data->setIDownloadUnfinishedTaskCount(++unfinished);
        data->marTaskList.push_back(record);
    }
    getLocalDownloadSize();
    return nullptr;
}

std::shared_ptr<NSError> FZLogicLocal::getLocalDownloadSize(const Value&) {
    // Tasks not yet started are taken out of the total: 900 for all and 200 unstarted give 700.
    localData()->ullDownloadedTaskSize =
        FZOzr().ozr_get_all_tasks_file_size() - FZOzr().ozr_get_unstarted_tasks_file_size();
    return nullptr;
}

// ---- one task ----

void FZLogicLocal::reqRemoveLocalFile(const Value& args) { startSingle(Single::Remove, args); }
void FZLogicLocal::reqPauseLocalFile(const Value& args) { startSingle(Single::Pause, args); }
void FZLogicLocal::reqResumeLocalFile(const Value& args) { startSingle(Single::Resume, args); }

void FZLogicLocal::startSingle(Single kind, const Value& args) {
    // The reply's name is chosen first because each failure below is posted under it too.
    const char* reply = kind == Single::Remove  ? kFZNotificationRspRemoveLocalFile
                        : kind == Single::Pause ? kFZNotificationRspPauseLocalFile
                                                : kFZNotificationRspResumeLocalFile;
    if (args.count() == 0) {
        post(reply, Value(logicError(FZLogicErrorBadArgument, "参数太少")));
        return;
    }
    // This is a row of the list, whereas pauseFinished() and resumeFinished() are given a task id.
    const uint64_t row = args.objectAtIndex(0).unsignedLongLongValue();
    if (kind == Single::Remove) {
        // The row is put into FZReportData before the report is made and before the deletion
        // rebuilds the list, while it still points at the record. The core's report object serves
        // when this one has none.
        qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(row);
        std::shared_ptr<FZLogicReport> report = report_;
        if (!report) {
            std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
            if (core && core->logicLayer) report = core->logicLayer->reportLogic;
        }
        if (report) report->report(kEventLocalRemove);
    }
    std::shared_ptr<FZLocalCellData> record = recordAt(row);
    if (!record) {
        post(reply,
             Value(logicError(FZLogicErrorNotFound, kind == Single::Remove ? "没有找到该文件。" : "没有找到该节点")));
        return;
    }
    // Only the id goes to the worker: the record belongs to a list that the main thread may
    // rebuild meanwhile. The weak pointer lets this object go away while the engine call runs.
    const uint32_t taskId = record->uTaskID;
    std::weak_ptr<FZLogicLocal> weak = std::static_pointer_cast<FZLogicLocal>(shared_from_this());
    std::thread([weak, kind, reply, taskId] {
        std::shared_ptr<NSError> error;
        if (taskId == 0) {
            error = logicError(FZLogicErrorBadArgument, "参数错误");
        } else if (kind == Single::Remove) {
            if (int32_t status = FZOzr().ozr_delete_task(taskId, 1)) error = ozrError(status, "删除失败");
        } else if (kind == Single::Pause) {
            if (int32_t status = FZOzr().ozr_pause_task(taskId)) error = ozrError(status, "暂停失败");
        } else {
            if (int32_t status = FZOzr().ozr_start_task(taskId)) error = ozrError(status, "继续任务失败");
        }
        // A pause or resume that the engine took ends with its report.
        if (!error && kind != Single::Remove) return;
        // List and notifications are handled on the main thread. For a removal the list is rebuilt
        // first, after a failure too, so that observers of the reply find the rows already
        // current.
        RunLoop::main().performOnMain([weak, kind, reply, error] {
            std::shared_ptr<FZLogicLocal> self = weak.lock();
            if (!self) return;
            if (kind == Single::Remove) self->getLocalFileList();
            self->post(reply, error ? Value(error) : Value());
        });
    }).detach();
    if (kind == Single::Remove) {
        if (std::shared_ptr<FZModularManager> manager = modularManager())
            if (manager->thumbnailModular)
                manager->thumbnailModular->reqRemoveThumbnail(Value(ValueArray{Value(taskId)}));
    }
}

void FZLogicLocal::pauseFinished(const Value& args) {
    if (args.count() == 0) return;
    // An id that is not in the list changes no record, but the timer is started and the reply
    // posted all the same; resumeFinished() returns early in that case.
    const uint64_t taskId = args.objectAtIndex(0).unsignedLongLongValue();
    for (const auto& record : localData()->marTaskList) {
        if (record && record->uTaskID == taskId) {
            record->uTaskState = kStatePaused;
            break;
        }
    }
    startQueryTimer();
    post(kFZNotificationRspPauseLocalFile, Value());
}

void FZLogicLocal::resumeFinished(const Value& args) {
    if (args.count() == 0) return;
    const uint64_t taskId = args.objectAtIndex(0).unsignedLongLongValue();
    std::shared_ptr<FZLocalCellData> found;
    for (const auto& record : localData()->marTaskList) {
        if (record && record->uTaskID == taskId) {
            found = record;
            break;
        }
    }
    if (!found) return;
    // The state is worked out from the slots, not asked of the engine: with a limit of 3, two
    // running tasks make this one running and three make it waiting.
    found->uTaskState =
        localData()->marRunningTaskIndexList.size() < getDownloadEngineTaskNum() ? kStateRunning : kStateWaiting;
    startQueryTimer();
    post(kFZNotificationRspResumeLocalFile, Value());
}

// ---- all tasks ----

std::shared_ptr<NSError> FZLogicLocal::pasueAllRunningTask() {
    runningTaskIds.clear();
    waittingTaskIds.clear();
    runningTaskNum = 0;
    waittingTaskNum = 0;
    // Both lists are read before anything is paused, because pausing changes the states they are
    // picked by. Each call starts the lists anew, so a second pause without a resume between would
    // forget the tasks of the first.
    if (std::shared_ptr<NSError> error = idsByState(kStateRunning, runningTaskIds)) return error;
    runningTaskNum = static_cast<uint32_t>(runningTaskIds.size());
    if (std::shared_ptr<NSError> error = idsByState(kStateWaiting, waittingTaskIds)) return error;
    waittingTaskNum = static_cast<uint32_t>(waittingTaskIds.size());
    // Waiting tasks go first, so that none is left to move up when a running one is paused. An
    // error stops the loop with the ids kept, and resumeAllRunningTask() can still start the tasks
    // already paused.
    for (const std::vector<uint32_t>* ids : {&waittingTaskIds, &runningTaskIds})
        for (uint32_t id : *ids)
            if (int32_t status = FZOzr().ozr_pause_task(id)) return ozrError(status, "暂停失败");
    return nullptr;
}

std::shared_ptr<NSError> FZLogicLocal::resumeAllRunningTask() {
    // Running tasks are started first, to get their slots back before the waiting ones. The lists
    // are cleared only after full success; after an error the next call begins again with the
    // first id.
    for (const std::vector<uint32_t>* ids : {&runningTaskIds, &waittingTaskIds})
        for (uint32_t id : *ids)
            if (int32_t status = FZOzr().ozr_start_task(id)) return ozrError(status, "继续失败");
    runningTaskIds.clear();
    waittingTaskIds.clear();
    runningTaskNum = 0;
    waittingTaskNum = 0;
    return nullptr;
}

// ---- engine settings ----

void FZLogicLocal::stopLocalDownload() {
    // No task is paused here: a speed limit is held under this class's owner key, and
    // resumeLocalDownload() must release it with the same key.
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        manager->holdDownloadLimit(FZLogicLocalLimitOwner, FZLogicLocalLimitKbps);
}

void FZLogicLocal::resumeLocalDownload() {
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        manager->releaseDownloadLimit(FZLogicLocalLimitOwner);
}

uint32_t FZLogicLocal::getDownloadEngineTaskNum() { return FZOzr().ozr_get_max_running_tasks(); }

void FZLogicLocal::setDownloadEngineTaskNum(uint32_t count) {
    if (count != FZOzr().ozr_get_max_running_tasks()) FZOzr().ozr_set_max_running_tasks(count);
}

// ---- GCIDs, thumbnails, screenshots ----

void FZLogicLocal::appendNewTask(uint32_t taskId) {
    OZR_TASK_INFO info;
    std::memset(&info, 0, sizeof info);
    if (FZOzr().ozr_get_task_info(taskId, &info) != 0) return;
    auto cell = std::make_shared<FZLocalCellData>();
    cell->strTaskName = field(info.file_name, sizeof info.file_name);
    cell->uTaskID = taskId;
    cell->strTaskPath = field(info.directory, sizeof info.directory) + "/" + cell->strTaskName;
    cell->uTaskState = static_cast<int>(info.state);
    cell->ullTaskFileSize = info.file_size;
    cell->ullTaskDownloadedSize = info.downloaded_size;
    const ValueDictionary& thumbnails = qe_globalClassObject<FZThumbnailData>()->dicThumbnailName;
    auto thumbnail = thumbnails.find(std::to_string(taskId));
    if (thumbnail != thumbnails.end())
        cell->setStrThumPath(qe_globalClassObject<FZAppData>()->strThumbnailPath + "/" +
                             thumbnail->second.stringValue());
    cell->uTaskType = QECommonKits_FZ::getFileTypeFromName(cell->strTaskName);
    if (const char* cid = FZOzr().ozr_get_task_cid(taskId)) cell->strCID = cid;
    auto local = qe_globalClassObject<FZLocalData>();
    // Added at the end, so the rows before it stay valid. No check is made for an id already
    // listed, so this is for one call per new task; the unfinished count rises by one whatever the
    // state.
    local->marTaskList.push_back(cell);
    local->setIDownloadUnfinishedTaskCount(local->iDownloadUnfinishedTaskCount() + 1);
}

void FZLogicLocal::getGcidByCid(const std::string& cid, uint64_t fileSize, uint32_t taskId) {
    if (cid.empty() || fileSize == 0 || taskId == 0) return;
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (!manager || !manager->thumbnailModular) return;
    // The closure takes the id alone, so a late answer does not need this object.
    manager->thumbnailModular->reqGetGcidByCid(cid, fileSize, [taskId](int status, const std::string& gcid) {
        if (status != 0 || gcid.empty()) return;
        auto defaults = NSUserDefaults::standardUserDefaults();
        // Read again for each answer: several requests can be open, and writing back an older copy
        // would lose entries stored since.
        ValueDictionary map = defaults->dictionaryForKey(FZLocalGcidToTaskidKey);
        map[std::to_string(taskId)] = Value(gcid);
        defaults->setObject(Value(map), FZLocalGcidToTaskidKey);
    });
}

void FZLogicLocal::downloadFinishedNotification(const NSNotification& notification) {
    const Value row = NSNotification_FZ::parameter(notification);
    std::shared_ptr<FZLocalCellData> record = row.isNumber() ? recordAt(row.unsignedLongLongValue()) : nullptr;
    if (!record) return;
    auto data = localData();
    // Lowered before the picture test, since every finished download with a record counts while
    // only some get a thumbnail.
    data->setIDownloadUnfinishedTaskCount(data->iDownloadUnfinishedTaskCount() - 1);
    const bool picture = record->uTaskType == 3 || record->uTaskType == 4;
    if (!picture || !QECommonKits_FZ::openEnabledForFileSize(record->ullTaskFileSize)) return;
    const std::string id = std::to_string(static_cast<int32_t>(record->uTaskID));
    // The thumbnail is made from the local path and named after the CID, so both must be there; a
    // CID "ab" gives "ab.png".
    if (NSString_FZ::nullForString(record->strTaskPath) || NSString_FZ::nullForString(record->strCID)) return;
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        if (manager->thumbnailModular)
            manager->thumbnailModular->reqCreateThumbnail(
                Value(ValueArray{Value(record->strTaskPath), Value(id), Value(record->strCID + ".png")}));
}

void FZLogicLocal::reqGetScreenShot(uint32_t row) {
    std::shared_ptr<FZLocalCellData> record = recordAt(row);
    if (!record) {
        post(kRspVodGetScreenShot, Value(logicError(FZLogicErrorNotFound, "没有找到该文件。")));
        return;
    }
    // Only a missing row is answered with an error. A row that is no video, has no GCID or already
    // has a thumbnail path ends here without a notification.
    if (record->uTaskType != kFileTypeVideo || qe_isEmptyString(record->strGcid) || !record->strThumPath().empty())
        return;
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        if (manager->thumbnailModular) manager->thumbnailModular->reqGetThumbnailWithGicd(record->strGcid);
}

const SelectorTable& FZLogicLocal::selectorTable() const {
    // Built once, on the first call, from NSObject's entries plus these. Calls by name look up the
    // exact text, so "pasueAllRunningTask" has to keep its spelling here as long as callers use
    // it.
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                           .method("getLocalFileList:", &FZLogicLocal::getLocalFileList)
                                           .method("reqRemoveLocalFile:", &FZLogicLocal::reqRemoveLocalFile)
                                           .method("reqPauseLocalFile:", &FZLogicLocal::reqPauseLocalFile)
                                           .method("reqResumeLocalFile:", &FZLogicLocal::reqResumeLocalFile)
                                           .method("pauseFinished:", &FZLogicLocal::pauseFinished)
                                           .method("resumeFinished:", &FZLogicLocal::resumeFinished)
                                           .method("pasueAllRunningTask", &FZLogicLocal::pasueAllRunningTask)
                                           .method("resumeAllRunningTask", &FZLogicLocal::resumeAllRunningTask)
                                           .method("stopLocalDownload", &FZLogicLocal::stopLocalDownload)
                                           .method("resumeLocalDownload", &FZLogicLocal::resumeLocalDownload)
                                           .method("getDownloadEngineTaskNum", &FZLogicLocal::getDownloadEngineTaskNum)
                                           .method("getLocalDownloadSize:", &FZLogicLocal::getLocalDownloadSize)
                                           .method("reqGetLocalRemainSize:", &FZLogicLocal::reqGetLocalRemainSize)
                                           .method("rspGetLocalRemainSize:", &FZLogicLocal::rspGetLocalRemainSize);
    return table;
}
