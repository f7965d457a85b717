/*
 * Runs the file box for the interface layer: listing files, uploading, removing, downloading to
 * the phone and opening through a cache. Requests arrive by selector name or direct call, are
 * checked here and handed to the command clients or the modular bridges; outcomes go out as
 * notifications whose parameter is an error, or nil for success. An upload is a chain over the
 * shared upload record: reqAddCaddraFile fills it and asks for the list, the list reply leads to
 * continueUpload, and the addfile reply starts the transfer and the progress query. Opening holds
 * a download limit and a buffer observer that must be given back together. Two cancel flags let
 * late replies end without effect.
 */
#include "cloud/FZLogicCaddra.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "cloud/FZCaddraActionInterface.h"
#include "cloud/FZCaddraSettings.h"
#include "cloud/FZFileActionInterface.h"
#include "core/FZAppData.h"
#include "core/FZArchive.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZCaddraData.h"
#include "core/FZDownloadData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZModularUpload.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZThumbnailData.h"
#include "core/FZUploadData.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "offline/FZLogicLocal.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZSerialQueue.h"

namespace {

constexpr const char* kNotFound = "没有找到该文件。";
constexpr const char* kTooFewArguments = "参数太少";
constexpr const char* kUploadFailed = "上传失败";
constexpr const char* kSpaceFull = "网盘空间不足";
constexpr const char* kUserCancelled = "用户取消该操作";
constexpr const char* kCacheFailed = "下载到缓存失败";
constexpr const char* kBadArgument = "参数错误";
constexpr const char* kListRefused = "requestGetUserFileList failed!";
// Tag sent as user data with the list request of an upload. responseGetUserFileList compares the
// reply's user data with it to tell an upload's list from a plain refresh, so both places must use
// this constant.
constexpr const char* kUploadListUserData = "addfile";

// Guards gClock, which setClockForTesting replaces and now() reads.
std::mutex gClockMutex;
std::function<uint64_t()> gClock;

// For failures decided in this class, such as an unknown row, a full box or a cancel. Requests
// refused by a command client use interfaceError instead, so observers can tell the two by domain.
std::shared_ptr<NSError> logicError(int32_t code, const char* description) {
    return NSError_FZ::errorWithDomain(FZLogicErrorDomain, code, description);
}

std::shared_ptr<NSError> interfaceError(int32_t code, const char* description) {
    return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, code, description);
}

std::shared_ptr<FZCaddraData> caddraData() { return qe_globalClassObject<FZCaddraData>(); }
std::shared_ptr<FZUploadData> uploadData() { return qe_globalClassObject<FZUploadData>(); }
std::shared_ptr<FZUserData> userData() { return qe_globalClassObject<FZUserData>(); }

// Null while there is no support core; callers test for it and either fail the request or fall
// back to the engine or the command client.
std::shared_ptr<FZModularManager> modularManager() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core ? core->modularManager : nullptr;
}

// Answers 0 when the core or its assist layer is missing, and reqGetCaddraFileList takes 0 as
// offline, so a list asked for that early comes from the local cache.
int64_t networkStatus() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->assistLayer ? core->assistLayer->networkStatus() : 0;
}

// Frees the file's bytes but keeps the other fields of the record. clear() alone would keep the
// capacity, hence the shrink_to_fit. Empty bytes also serve as a sign: responseAddFile starts no
// transfer when it finds none.
void dropUploadData() {
    std::shared_ptr<FZUploadData> upload = uploadData();
    upload->dData.clear();
    upload->dData.shrink_to_fit();
}

// A row number of a request's array: its first element when it is a
// non-negative number.
std::optional<uint64_t> rowOf(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->empty() || !(*items)[0].isNumber()) return std::nullopt;
    const int64_t row = (*items)[0].integerValue();
    if (row < 0) return std::nullopt;
    return static_cast<uint64_t>(row);
}

}  // namespace

FZLogicCaddra::FZLogicCaddra() : cacheQueue_(std::make_unique<FZSerialQueue>()) {}

FZLogicCaddra::~FZLogicCaddra() {
    // The destructor can run while an open is still waiting for its buffer notification; the flag
    // tells whether a registration is left to remove.
    if (observingBuffer_)
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspDownloadToBuffer);
}

// Built once, on top of the NSObject table, so inherited selectors keep working. The cancel is
// entered with and without the colon and both names reach the same method.
const SelectorTable& FZLogicCaddra::selectorTable() const {
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                           .method("reqGetCaddraFileList:", &FZLogicCaddra::reqGetCaddraFileList)
                                           .method("reqAddCaddraFile:", &FZLogicCaddra::reqAddCaddraFile)
                                           .method("reqCancelAddFile:", &FZLogicCaddra::reqCancelAddFile)
                                           .method("reqCancelAddFile", &FZLogicCaddra::reqCancelAddFile)
                                           .method("reqRemoveCaddraFile:", &FZLogicCaddra::reqRemoveCaddraFile)
                                           .method("reqDownloadCaddraFile:", &FZLogicCaddra::reqDownloadCaddraFile)
                                           .method("reqOpenCaddraFile:", &FZLogicCaddra::reqOpenCaddraFile)
                                           .method("reqCancelOpen:", &FZLogicCaddra::reqCancelOpen);
    return table;
}

// An empty function puts the system clock back, because now() tests gClock before calling it.
void FZLogicCaddra::setClockForTesting(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    gClock = std::move(clock);
}

uint64_t FZLogicCaddra::now() {
    {
        // The test clock runs while the lock is held, and the mutex is not recursive, so a clock
        // function must not call now() or setClockForTesting itself.
        std::lock_guard<std::mutex> lock(gClockMutex);
        if (gClock) return gClock();
    }
    return static_cast<uint64_t>(std::time(nullptr));
}

// Puts "_<seconds>" before the last extension. With 100, "a.tar.gz" becomes "a.tar_100.gz". A dot
// that opens the name or directly follows a slash does not start an extension, so ".profile"
// becomes ".profile_100"; nor does a dot in a folder part, so "a.b/c" becomes "a.b/c_100".
std::string FZLogicCaddra::renamedWithTime(const std::string& name, uint64_t seconds) {
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of('/');
    const bool hasExt = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stamp = "_" + std::to_string(seconds);
    if (!hasExt) return name + stamp;
    return name.substr(0, dot) + stamp + name.substr(dot);
}

// A null error travels as a nil parameter, which means success to the observers. The object itself
// is passed as the sender.
void FZLogicCaddra::post(const char* name, const std::shared_ptr<NSError>& error) {
    NSNotificationCenter_FZ::postNotificationName(name, error ? Value(error) : Value(), this);
}

// A report logic set on this object takes precedence over the one of the logic centre. Null when
// neither exists, and report() then drops the event.
std::shared_ptr<FZLogicReport> FZLogicCaddra::reportLogic() const {
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

void FZLogicCaddra::report(int64_t event) {
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->report(event);
}

// Treats the two lists as one run of rows, the normal entries first and the failed ones after
// them. With 3 normal and 2 failed entries, row 4 is failed entry 1 and row 5 gives null. Without
// includeFailed, rows from 3 on give null. The result can also be null for an empty slot, so
// callers test it.
std::shared_ptr<FZCaddraCellData> FZLogicCaddra::entryAt(const Value& args, bool includeFailed) const {
    const std::optional<uint64_t> row = rowOf(args);
    if (!row) return nullptr;
    std::shared_ptr<FZCaddraData> data = caddraData();
    if (*row < data->marCaddraList.size()) return data->marCaddraList[*row];
    if (!includeFailed) return nullptr;
    const uint64_t failed = *row - data->marCaddraList.size();
    return failed < data->marFailedList.size() ? data->marFailedList[failed] : nullptr;
}

// ---- the list ----

void FZLogicCaddra::reqGetCaddraFileList(const Value& args) {
    report(FZReportEventCaddraGetList);
    // Offline, the answer is posted at once from the cache, without an error even when the cache
    // had nothing for this user.
    if (networkStatus() == 0) {
        getCaddraDataFromLocalStorage();
        post(kFZNotificationRspGetCaddraFileList, nullptr);
        return;
    }
    const ValueArray* items = args.array();
    // A single argument is passed along as the request's user data; with any other count a nil
    // value goes instead.
    const Value user = items != nullptr && items->size() == 1 ? (*items)[0] : Value();
    const int32_t result = FZCaddraActionInterface::defaultCaddraActionInterface()->requestGetUserFileList(
        Value(ValueArray{Value(userData()->ullUserId), Value("/"), user}));
    // A refused request gets no reply, so the failure has to be posted here or the observers would
    // keep waiting.
    if (result != 0) post(kFZNotificationRspGetCaddraFileList, interfaceError(result, ""));
}

// Handles plain refreshes and the first step of an upload alike. The total space comes from the
// settings rather than the reply and is set even on an error. The cache is written only after a
// success, so a failed reply leaves the last good copy in place. An upload goes on from here
// unless it was cancelled while the list was under way; a list error is passed to continueUpload,
// which ends the upload.
void FZLogicCaddra::responseGetUserFileList(const std::shared_ptr<NSError>& error, const Value& userData) {
    caddraData()->ullCloudTotalSpace = FZCaddraSettings::quotaBytes();
    post(kFZNotificationRspGetCaddraFileList, error);
    post(kFZNotificationRspCaddraUsedSpaceChange, nullptr);
    if (!error) saveCaddraDataToLocalStorage();
    if (userData.isString() && userData.stringValue() == kUploadListUserData && !bCaddraUploadCanceled)
        continueUpload(error);
}

// ---- the cache ----

void FZLogicCaddra::saveCaddraDataToLocalStorage() {
    const std::string user = userData()->strUsername;
    // The reader accepts the cache only for a matching, non-empty user name, so a copy without one
    // could not be read back.
    if (user.empty()) return;
    std::shared_ptr<FZCaddraData> data = caddraData();
    // The writes run later on the queue while replies may change the lists, so the queue gets its
    // own copies of the entries. Empty slots are left out.
    const auto copyOf = [](const std::vector<std::shared_ptr<FZCaddraCellData>>& list) {
        std::vector<std::shared_ptr<FZCaddraCellData>> copy;
        copy.reserve(list.size());
        for (const auto& entry : list)
            if (entry) copy.push_back(std::make_shared<FZCaddraCellData>(*entry));
        return copy;
    };
    auto entries = copyOf(data->marCaddraList);
    auto failed = copyOf(data->marFailedList);
    const uint64_t total = data->ullCloudTotalSpace;
    const uint64_t used = data->ullCloudUsedSpace;
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    // Everything is captured by value, including the user name, so a change of user after this
    // point cannot put another name on these lists.
    cacheQueue_->async([entries = std::move(entries), failed = std::move(failed), total, used, user, defaults] {
        defaults->setObject(Value(FZArchive::dataWithList(entries)), FZCaddraDataCaddraListKey);
        defaults->setObject(Value(FZArchive::dataWithList(failed)), FZCaddraDataFailedListKey);
        defaults->setObject(Value(total), FZCaddraDataCloudTotalSpaceKey);
        defaults->setObject(Value(used), FZCaddraDataCloudUsedSpaceKey);
        defaults->setObject(Value(user), FZCaddraDataUserNameKey);
    });
}

bool FZLogicCaddra::waitForCacheWrites(double seconds) { return cacheQueue_->waitUntilIdle(seconds); }

// Loads the cache only when it was written for the current user. Otherwise it returns early and
// the lists and both space figures stay as they are in memory.
void FZLogicCaddra::getCaddraDataFromLocalStorage() {
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    const std::string owner = defaults->stringForKey(FZCaddraDataUserNameKey);
    if (owner.empty() || owner != userData()->strUsername) return;
    std::shared_ptr<FZCaddraData> data = caddraData();
    data->marCaddraList = FZArchive::listWithData<FZCaddraCellData>(defaults->dataForKey(FZCaddraDataCaddraListKey));
    data->marFailedList = FZArchive::listWithData<FZCaddraCellData>(defaults->dataForKey(FZCaddraDataFailedListKey));
    data->ullCloudTotalSpace = defaults->objectForKey(FZCaddraDataCloudTotalSpaceKey).unsignedLongLongValue();
    data->ullCloudUsedSpace = defaults->objectForKey(FZCaddraDataCloudUsedSpaceKey).unsignedLongLongValue();
}

// ---- upload ----

void FZLogicCaddra::reqAddCaddraFile(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() < 3) {
        post(kFZNotificationRspAddCaddraFile, logicError(FZLogicErrorBadArgument, kTooFewArguments));
        return;
    }
    // Must be lowered before the list request, since the list reply goes on with the upload only
    // while the flag is down.
    bCaddraUploadCanceled = false;
    std::shared_ptr<FZUploadData> upload = uploadData();
    const std::string name = (*items)[2].stringValue();
    const std::vector<uint8_t>* bytes = (*items)[0].data();
    // An element that holds no bytes leaves the record empty with size 0; responseAddFile later
    // ends such an upload with an error.
    upload->dData = bytes != nullptr ? *bytes : std::vector<uint8_t>();
    upload->ullFileSize = upload->dData.size();
    upload->strPath = "/" + name;
    upload->strPicName = name;
    // What the platform handed out for an earlier upload names nothing now.
    upload->strURL.clear();
    upload->strTransactionId.clear();
    upload->strNodeId.clear();
    upload->iStatus = 0;
    upload->iProgress = 0;
    upload->iSpeed = 0;
    upload->strCid.clear();
    report(FZReportEventCaddraUpload);
    qe_globalClassObject<FZReportData>()->iActionPromoter = 2;
    report(FZReportEventCaddraGetList);
    const int32_t result = FZCaddraActionInterface::defaultCaddraActionInterface()->requestGetUserFileList(
        Value(ValueArray{Value(userData()->ullUserId), Value("/"), Value(kUploadListUserData)}));
    if (result != 0) post(kFZNotificationRspAddCaddraFile, interfaceError(result, kListRefused));
}

// Second step of an upload, run on the list reply: checks the space, settles the name and commits
// the file. Each way out that stops the upload frees the bytes, raises the cancel flag so that a
// late reply is ignored, and only then posts the error.
void FZLogicCaddra::continueUpload(const std::shared_ptr<NSError>& listError) {
    std::shared_ptr<FZUploadData> upload = uploadData();
    if (listError) {
        dropUploadData();
        bCaddraUploadCanceled = true;
        post(kFZNotificationRspAddCaddraFile, listError);
        return;
    }
    std::shared_ptr<FZCaddraData> data = caddraData();
    const uint64_t used = data->ullCloudUsedSpace;
    const uint64_t quota = data->ullCloudTotalSpace;
    // Compares without adding used and size, as that sum could wrap. The first test also keeps the
    // subtraction from going below zero. With a quota of 100 and 70 used, a size of 30 passes (70
    // > 70 is false), 31 is refused (70 > 69), and 120 is caught by the first test.
    if (upload->ullFileSize > quota || used > quota - upload->ullFileSize) {
        dropUploadData();
        bCaddraUploadCanceled = true;
        post(kFZNotificationRspAddCaddraFile, logicError(FZLogicErrorCaddraSpaceFull, kSpaceFull));
        return;
    }
    // A name already in the box gets a time stamp: "a.jpg" at second 100 becomes "a_100.jpg". Name
    // and path change together, because the path is what the commit and the later query send.
    // Failed entries are not compared, and the new name is not checked again.
    for (const auto& entry : data->marCaddraList) {
        if (entry && entry->strFileName == upload->strPicName) {
            upload->strPicName = renamedWithTime(upload->strPicName, now());
            upload->strPath = "/" + upload->strPicName;
            break;
        }
    }
    const int32_t result = FZFileActionInterface::defaultFileActionInterface()->requestAddFile(
        Value(ValueArray{Value(userData()->ullUserId), Value(upload->ullFileSize), Value(upload->strPath)}));
    if (result != 0) {
        dropUploadData();
        bCaddraUploadCanceled = true;
        post(kFZNotificationRspAddCaddraFile, interfaceError(result, ""));
    }
}

// Third step of an upload, run on the addfile reply. After a cancel it does nothing, as
// reqCancelAddFile has already posted the outcome and a transfer must not start any more.
void FZLogicCaddra::responseAddFile(const std::shared_ptr<NSError>& error, const Value&) {
    if (bCaddraUploadCanceled) return;
    post(kFZNotificationRspAddCaddraFile, error);
    std::shared_ptr<FZUploadData> upload = uploadData();
    if (error) {
        dropUploadData();
        bCaddraUploadCanceled = true;
        return;
    }
    if (upload->dData.empty()) {
        bCaddraUploadCanceled = true;
        post(kFZNotificationRspAddCaddraFile, logicError(FZLogicErrorBadArgument, kUploadFailed));
        return;
    }
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (manager && manager->uploadModular) manager->uploadModular->startUpload(Value(ValueArray{Value()}));
    // The transfer itself does not report its outcome, so the query is what tells how the upload
    // went. It names the upload by the record's path and transaction id, which is why it can only
    // follow the addfile reply.
    FZFileActionInterface::defaultFileActionInterface()->requestQuery(
        Value(ValueArray{Value(upload->strPath), Value(upload->strTransactionId)}));
}

// The flag goes up first, so that a list or addfile reply still on its way starts nothing. With an
// upload bridge the cancel is left to it; without one the transfer is stopped and the bytes freed
// here. The cancelled error is posted in both cases, even when no upload was running.
void FZLogicCaddra::reqCancelAddFile(const Value&) {
    bCaddraUploadCanceled = true;
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (manager && manager->uploadModular) {
        manager->uploadModular->cancelUpload(Value());
    } else {
        FZFileActionInterface::defaultFileActionInterface()->cancelUpload();
        dropUploadData();
    }
    post(kFZNotificationRspAddCaddraFile, logicError(FZLogicErrorUserCancelled, kUserCancelled));
}

// ---- removal ----

void FZLogicCaddra::reqRemoveCaddraFile(const Value& args) {
    // Failed entries count here, so rows past the normal list can be removed too, unlike in a
    // download or an open.
    std::shared_ptr<FZCaddraCellData> entry = entryAt(args, true);
    if (!entry) {
        post(kFZNotificationRspRemoveCaddraFile, logicError(FZLogicErrorNotFound, kNotFound));
        return;
    }
    // An entry was found, so the row is known to be valid and the optional can be read without
    // another test.
    const uint64_t row = *rowOf(args);
    qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(row);
    report(FZReportEventCaddraRemove);
    // The reply finds the entry again by its node id: a list reply may have
    // moved or dropped it meanwhile.
    const int32_t result = FZFileActionInterface::defaultFileActionInterface()->requestDeleteFile(
        Value(ValueArray{Value("/" + entry->strFileName), Value(ValueArray{Value(row), Value(entry->strNodeId)})}));
    if (result != 0) post(kFZNotificationRspRemoveCaddraFile, interfaceError(-1, kBadArgument));
}

// Takes the removed entry out of whichever list holds its node id and lowers the used space. The
// row, first element of the user data, is not used. On an error both lists stay as they were.
void FZLogicCaddra::responseDeleteFile(const std::shared_ptr<NSError>& error, const Value& userData) {
    if (error) {
        post(kFZNotificationRspRemoveCaddraFile, error);
        return;
    }
    const ValueArray* items = userData.array();
    const std::string nodeId = items != nullptr && items->size() == 2 ? (*items)[1].stringValue() : std::string();
    std::shared_ptr<FZCaddraData> data = caddraData();
    for (auto* list : {&data->marCaddraList, &data->marFailedList}) {
        // An empty node id skips the search, since it would otherwise match the first entry that
        // has none.
        for (auto it = list->begin(); !nodeId.empty() && it != list->end(); ++it) {
            if (!*it || (*it)->strNodeId != nodeId) continue;
            // The size is read before the entry is erased. The used space stops at 0 instead of
            // wrapping: 50 used and a file of 80 gives 0.
            const uint64_t size = (*it)->ullFileSize;
            data->ullCloudUsedSpace = data->ullCloudUsedSpace > size ? data->ullCloudUsedSpace - size : 0;
            post(kFZNotificationRspCaddraUsedSpaceChange, nullptr);
            list->erase(it);
            post(kFZNotificationRspRemoveCaddraFile, nullptr);
            // Returning right after the erase matters, because erase makes the iterator invalid
            // and the loop must not advance it.
            return;
        }
    }
    // The entry is gone from both lists already (a newer list): the platform
    // removed it and nothing here changes.
    post(kFZNotificationRspRemoveCaddraFile, nullptr);
}

// Only a reply tagged "getlist" is passed on, and it is posted as the answer to a list request;
// other replies have no effect.
void FZLogicCaddra::responseMakeDir(const std::shared_ptr<NSError>& error, const Value& userData) {
    if (userData.isString() && userData.stringValue() == "getlist") post(kFZNotificationRspGetCaddraFileList, error);
}

// ---- download to the phone ----

std::shared_ptr<NSError> FZLogicCaddra::reqDownloadCaddraFile(const Value& args) {
    const std::optional<uint64_t> row = rowOf(args);
    // Set before the row is checked, so the report also covers requests that fail; -1 stands for a
    // missing or unusable row.
    qe_globalClassObject<FZReportData>()->iActionFileIndex = row ? static_cast<int>(*row) : -1;
    report(FZReportEventCaddraDownload);
    const auto fail = [this](std::shared_ptr<NSError> error) {
        post(kFZNotificationRspDownloadCaddraFile, error);
        return error;
    };
    std::shared_ptr<FZCaddraCellData> entry = entryAt(args, false);
    if (!entry) return fail(logicError(FZLogicErrorNotFound, kNotFound));
    std::string name = FZCaddraSettings::localNameForServiceName(entry->strFileName, entry->strCid);
    if (name.empty()) return fail(logicError(FZLogicErrorNotFound, kNotFound));

    std::shared_ptr<FZUserData> user = userData();
    // The member's session goes only into a well-formed header, and only to
    // the platform's own hosts.
    if (!FZCaddraSettings::isCookieSafe(user->strVumboId) || !FZCaddraSettings::isCookieSafe(user->strSessionid) ||
        !FZCaddraSettings::isCookieSafe(user->strJunmkey) ||
        !FZCaddraSettings::addressWithinCookieDomain(entry->strURL))
        return fail(logicError(FZLogicErrorBadArgument, kBadArgument));

    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    if (core && core->logicLayer && core->logicLayer->localLogic)
        core->logicLayer->localLogic->getLocalFileList(Value());
    // A local task with the same name makes the new one take a time stamp, "a.mp4" becoming
    // "a_100.mp4" at second 100. The first match ends the search and the new name is not compared
    // again.
    for (const auto& task : qe_globalClassObject<FZLocalData>()->marTaskList) {
        if (task && task->strTaskName == name) {
            name = renamedWithTime(name, now());
            break;
        }
    }
    // The engine ends the header line itself.
    const std::string cookie = "Cookie: userid=" + std::to_string(user->ullUserId) + "; vumboid=" + user->strVumboId +
                               "; sessionid=" + user->strSessionid + "; jumpkey=" + user->strJunmkey;
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (!manager || !manager->downloadModular) return fail(logicError(FZLogicErrorBadArgument, kTooFewArguments));
    std::shared_ptr<NSError> error = manager->downloadModular->startDownload(
        name, entry->ullFileSize, entry->strCid, entry->strGcid, entry->strURL, cookie, false);
    if (error) return fail(error);
    post(kFZNotificationRspDownloadCaddraFile, nullptr);
    // The task id is read only after startDownload has reported no error; a failed start has
    // returned above and adds no task.
    addNewTaskToLocalData(qe_globalClassObject<FZDownloadData>()->uTaskId);
    return nullptr;
}

void FZLogicCaddra::addNewTaskToLocalData(uint32_t taskId) { FZLogicLocal::appendNewTask(taskId); }

// ---- open through the cache ----

void FZLogicCaddra::holdOpenLimit() {
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        manager->holdDownloadLimit(kOpenLimitOwner, kOpenDownloadLimit);
    else
        FZOzr().ozr_set_download_limit_speed(kOpenDownloadLimit);
}

void FZLogicCaddra::releaseOpenLimit() {
    if (std::shared_ptr<FZModularManager> manager = modularManager())
        manager->releaseDownloadLimit(kOpenLimitOwner);
    else
        FZOzr().ozr_set_download_limit_speed(-1);
}

// Can be called again without effect. Lowering the flag also makes rspDownloadToBuffer ignore a
// notification that still comes in.
void FZLogicCaddra::stopObservingBuffer() {
    if (!observingBuffer_) return;
    observingBuffer_ = false;
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspDownloadToBuffer);
}

// Opens a normal entry through the cache. A file already cached is answered at once; otherwise its
// address and the session are checked, the speed limit is held, and the answer comes later from
// rspDownloadToBuffer.
void FZLogicCaddra::reqOpenCaddraFile(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->empty()) {
        post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorBadArgument, kTooFewArguments));
        return;
    }
    bCaddraOpenCanceled = false;
    std::shared_ptr<FZCaddraCellData> entry = entryAt(args, false);
    if (!entry) {
        post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorNotFound, kNotFound));
        return;
    }
    // Done before the cache is looked at, so a video's play data is ready whether the file is
    // cached or still has to be fetched.
    if (entry->iType == QECommonKits_FZ::FZFileTypeVideo) {
        std::shared_ptr<FZPlayData> play = qe_globalClassObject<FZPlayData>();
        play->resetProperties();
        play->strVideoName = entry->strFileName;
        play->ullFileSize = entry->ullFileSize;
        play->strCid = entry->strCid;
        play->strGcid = entry->strGcid;
        play->iPlayType = 1;
    }
    std::shared_ptr<FZBufferData> buffer = qe_globalClassObject<FZBufferData>();
    const std::string folder = qe_globalClassObject<FZAppData>()->strBufferPath;
    auto cached = buffer->dicBufferFilePath.find(entry->strCid);
    // A recorded name that is not a proper cache file name is not joined to the folder; the entry
    // is then treated as not cached and fetched.
    if (cached != buffer->dicBufferFilePath.end() && FZCaddraSettings::isCacheFileName(cached->second.stringValue())) {
        const std::string name = cached->second.stringValue();
        buffer->strBufferFilePath = folder + "/" + name;
        buffer->uFileType = QECommonKits_FZ::getFileTypeFromName(name);
        post(kFZNotificationRspOpenCaddraFile, nullptr);
        return;
    }
    // The cache file is named by the content id: only a well-formed one may
    // name a file there.
    if (!FZCaddraSettings::isCacheKey(entry->strCid)) {
        post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorDownloadToCache, kCacheFailed));
        return;
    }
    std::shared_ptr<FZUserData> user = userData();
    if (!FZCaddraSettings::isCookieSafe(user->strSessionid) || !FZCaddraSettings::isCookieSafe(user->strJunmkey) ||
        !FZCaddraSettings::addressWithinCookieDomain(entry->strURL)) {
        post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorBadArgument, kBadArgument));
        return;
    }
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (!manager || !manager->bufferModular) {
        post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorDownloadToCache, kCacheFailed));
        return;
    }
    // From here on the limit has to be given back: on a failed start below, in
    // rspDownloadToBuffer, or in reqCancelOpen.
    holdOpenLimit();
    // Registered before the request, so a notification sent during the call is not missed. The
    // flag keeps a second open from registering twice while the first is still waiting.
    if (!observingBuffer_) {
        observingBuffer_ = true;
        // The handler holds no ownership, so a waiting open does not keep this object alive. The
        // object must itself be owned by a shared_ptr; otherwise the weak pointer is empty and the
        // handler does nothing.
        std::weak_ptr<NSObject> weak = weak_from_this();
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [weak](const NSNotification& n) {
                if (auto self = std::dynamic_pointer_cast<FZLogicCaddra>(weak.lock())) self->rspDownloadToBuffer(n);
            },
            kFZNotificationRspDownloadToBuffer);
    }
    // Only the header's value, without the "Cookie: " name that reqDownloadCaddraFile puts in
    // front for the download engine, so the two strings cannot be exchanged.
    const std::string cookie = "userid=" + std::to_string(user->ullUserId) + ";sessionid=" + user->strSessionid +
                               ";jumpkey=" + user->strJunmkey + ";";
    std::shared_ptr<NSError> error = manager->bufferModular->reqDownloadToBuffer(
        Value(ValueArray{Value(entry->strURL), Value(entry->strCid), Value(entry->strFileName), Value(cookie)}));
    if (error) {
        releaseOpenLimit();
        stopObservingBuffer();
        post(kFZNotificationRspOpenCaddraFile, error);
    }
}

// Ends an open. Limit and observer are given back before the cancel flag is tested, so a cancelled
// open releases them too and merely posts nothing. Any non-nil parameter counts as a failure; its
// content is not passed on, only the general cache error.
void FZLogicCaddra::rspDownloadToBuffer(const NSNotification& notification) {
    if (!observingBuffer_) return;
    releaseOpenLimit();
    stopObservingBuffer();
    if (bCaddraOpenCanceled) return;
    if (!NSNotification_FZ::parameter(notification).isNil())
        post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorDownloadToCache, kCacheFailed));
    else
        post(kFZNotificationRspOpenCaddraFile, nullptr);
}

void FZLogicCaddra::reqCancelOpen(const Value&) {
    bCaddraOpenCanceled = true;
    std::shared_ptr<FZModularManager> manager = modularManager();
    if (!manager || !manager->bufferModular) return;
    // A non-empty result leaves the limit and the observer in place. The flag is already up, so
    // when the buffer notification arrives, rspDownloadToBuffer gives both back without posting an
    // outcome.
    if (manager->bufferModular->reqCancelDownload()) return;
    releaseOpenLimit();
    stopObservingBuffer();
    post(kFZNotificationRspOpenCaddraFile, logicError(FZLogicErrorUserCancelled, kUserCancelled));
}
