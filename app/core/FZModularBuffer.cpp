/*
 * Downloads single files into the application's buffer folder, keeps an index from key to file
 * name, and measures or empties the folder. A download is checked, then handed to the HTTP manager
 * with this object as its delegate; the bytes gather under a temporary name and get their final
 * one after a complete answer. The index lives in the shared buffer data and is copied to the user
 * defaults after a change. Emptying the folder runs on its own thread and returns to the main
 * thread before it touches the index. Errors found before a download starts are returned, later
 * outcomes are posted as notifications.
 */
#include "core/FZModularBuffer.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "statistics/FZLogicReport.h"

namespace fs = std::filesystem;

namespace {

// Keeps unfinished bytes apart from a finished file. The request appends it and fileDidDownload
// cuts it off, so both must use this constant.
constexpr const char* kDownloadSuffix = ".download";

std::shared_ptr<NSError> logicError(int32_t code, const char* description) {
    return NSError_FZ::errorWithDomain(FZLogicErrorDomain, code, description);
}

// "/a/b.mp4" gives "b.mp4"; a path without a slash is returned unchanged.
std::string lastPathComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the whole dictionary over the stored one, so it has to be called after the change in
// memory.
void saveIndex(const FZBufferData& data) {
    NSUserDefaults::standardUserDefaults()->setObject(Value(data.dicBufferFilePath), FZBufferDictionaryKey);
}

}  // namespace

bool FZIsSafePathComponent(const std::string& name) {
    // The limit counts bytes. With a dot and 16 characters of extension (17) and ".download" (9),
    // a key of 200 makes a name of 226 bytes, below the 255 that file systems commonly allow.
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string FZSafeExtensionOfName(const std::string& name) {
    // The last dot decides: "a.tar.gz" gives "gz". A name without a dot, or ending in one, gives
    // an empty extension, as does one with more than 16 characters or with anything but ASCII
    // letters and digits.
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 16) return std::string();
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::string();
    return ext;
}

FZModularBuffer::~FZModularBuffer() = default;

// Takes [address, key, name, cookie]. A null result means that the request was handed over, not
// that the file has arrived.
std::shared_ptr<NSError> FZModularBuffer::reqDownloadToBuffer(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() < 4) return logicError(FZLogicErrorBadArgument, "参数太少");

    const std::string folder = qe_globalClassObject<FZAppData>()->strBufferPath;
    // An existing folder has to be tested first, because create_directories answers false when it
    // has nothing to create.
    std::error_code ec;
    if (folder.empty() || (!fs::is_directory(folder, ec) && !fs::create_directories(folder, ec)))
        return logicError(FZLogicErrorCreateCache, "创建缓存失败");

    const std::string address = (*items)[0].stringValue();
    if (address.empty()) return logicError(FZLogicErrorNoDownloadUrl, "下载地址不存在");
    const std::string key = (*items)[1].stringValue();
    const std::string name = (*items)[2].stringValue();
    if (key.empty() || name.empty()) return logicError(FZLogicErrorBadArgument, "参数太少");
    // The key names the cached file: it must stay one entry of the folder.
    if (!FZIsSafePathComponent(key)) return logicError(FZLogicErrorBadArgument, "参数太少");

    std::shared_ptr<QEHttpRequest> request = QEHttpRequest::requestWithURL(address, std::string());
    request->timeoutInterval = 20.0;
    std::string cookie = (*items)[3].stringValue();
    if (!cookie.empty()) {
        // The header name is given separately below, so "Cookie:a=1" is shortened to "a=1".
        if (cookie.compare(0, 7, "Cookie:") == 0) cookie.erase(0, 7);
        request->setValue(cookie, "Cookie");
    }
    // Token 0 marks this class's downloads; both callbacks leave answers with another token alone.
    request->setToken(0);
    // The key travels with the request and comes back in the response, where it becomes the index
    // entry.
    request->setUserData(Value(key));

    const std::string ext = FZSafeExtensionOfName(name);
    // The name contributes just its extension: key "k1" and name "film.mp4" give "k1.mp4" in the
    // folder, downloaded as "k1.mp4.download".
    const std::string target = folder + "/" + key + (ext.empty() ? std::string() : "." + ext);
    // shared_from_this needs this object to be owned by a shared_ptr; otherwise it throws.
    auto self = std::static_pointer_cast<FZModularBuffer>(shared_from_this());
    QEHttpManager::sharedManager()->requestDownload(request, target + kDownloadSuffix, self);
    // One request is remembered, so reqCancelDownload reaches the latest download, not an earlier
    // one.
    currentRequest = request;
    return nullptr;
}

bool FZModularBuffer::fileDidDownload(const std::shared_ptr<QEHttpResponse>& response, const std::string& filePath) {
    if (response && response->token != 0) return true;
    std::error_code ec;
    // The final path is recovered from the temporary one by cutting the suffix, so no path has to
    // be remembered between request and reply.
    std::string target = filePath;
    const size_t suffix = std::char_traits<char>::length(kDownloadSuffix);
    if (target.size() > suffix && target.compare(target.size() - suffix, suffix, kDownloadSuffix) == 0)
        target.resize(target.size() - suffix);

    if (!response || response->statusCode != 200) {
        // The body of an error answer must not end up as a cached file. The result of the removal
        // is ignored, since there may be nothing to remove.
        fs::remove(filePath, ec);
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer,
                                                      Value(logicError(-15, "获取失败")), this);
        return true;
    }
    // A body-less answer puts nothing beside the target: the file is empty.
    if (fs::exists(filePath, ec)) {
        // Both names lie in the same folder, so this is a plain rename, and a file cached earlier
        // under the same key and extension is replaced.
        fs::rename(filePath, target, ec);
    } else {
        // The old file goes first, so that a failed creation does not leave earlier content to
        // pass for the new answer. fopen sets no error_code; its failure is translated so that the
        // check below covers both branches.
        fs::remove(target, ec);
        std::FILE* f = std::fopen(target.c_str(), "wb");
        if (f != nullptr) std::fclose(f);
        ec = f != nullptr ? std::error_code() : std::make_error_code(std::errc::io_error);
    }
    if (ec) {
        fs::remove(filePath, ec);
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer,
                                                      Value(logicError(FZLogicErrorCreateCache, "创建缓存失败")), this);
        return true;
    }

    auto data = qe_globalClassObject<FZBufferData>();
    const std::string component = lastPathComponent(target);
    // The index holds the bare file name, while strBufferFilePath holds the full path of the
    // latest file. A key that is already present gets its entry replaced. All of this is set
    // before the notification, so a listener can read it at once.
    data->dicBufferFilePath[response->userData.stringValue()] = Value(component);
    data->strBufferFilePath = target;
    data->uFileType = QECommonKits_FZ::getFileTypeFromName(component);
    saveIndex(*data);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer, Value(), this);
    return true;
}

bool FZModularBuffer::fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                          const std::shared_ptr<NSError>& error) {
    // A null request passes this test and is reported as a failure of this class's download. The
    // index stays as it was.
    if (request && request->token() != 0) return true;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer, Value(error), this);
    return true;
}

std::shared_ptr<NSError> FZModularBuffer::reqCancelDownload() {
    // Nothing requested so far and a refusal by the manager give the same error.
    if (!currentRequest || !QEHttpManager::sharedManager()->cancelDownload(currentRequest))
        return logicError(FZLogicErrorCancelCache, "取消缓存失败");
    return nullptr;
}

std::shared_ptr<NSError> FZModularBuffer::reqGetUsedBufferSize() {
    // The result is left in the shared buffer data, where the caller reads it; the folder is
    // measured on the calling thread.
    qe_globalClassObject<FZBufferData>()->ullUsedBufferSize =
        QECommonKits_FZ::getFolderSize(qe_globalClassObject<FZAppData>()->strBufferPath);
    return nullptr;
}

void FZModularBuffer::reqClearBuffer() {
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    // Without a logic layer just the statistics event is dropped; the clearing goes ahead.
    if (centre && centre->reportLogic) centre->reportLogic->report(FZReportEventClearBuffer);
    auto self = std::static_pointer_cast<FZModularBuffer>(shared_from_this());
    const std::string folder = qe_globalClassObject<FZAppData>()->strBufferPath;
    // The thread gets its own copy of the path, so it does not read the shared data, and holds
    // self, so the object outlives the detached work.
    std::thread([self, folder] { self->clearBufferInBackgroundThread(folder); }).detach();
}

void FZModularBuffer::clearBufferInBackgroundThread(const std::string& folder) {
    // Stays null for success. symlink_status looks at the entry itself, so a link whose target is
    // gone still counts as present; a removal count of 0 is treated as an error.
    std::shared_ptr<NSError> result;
    std::error_code ec;
    // A folder that is not there cannot be removed.
    if (folder.empty() || !fs::exists(fs::symlink_status(folder, ec)) || fs::remove_all(folder, ec) == 0 || ec) {
        result = logicError(FZLogicErrorClearCache, "清除缓存出错！");
    } else if (!fs::create_directories(folder, ec) && !fs::is_directory(folder, ec)) {
        // This code tells the main thread that the old files are gone although the empty folder
        // could not be made again.
        result = logicError(FZLogicErrorCreateCache, "重新创建缓存文件夹失败！");
    }
    auto self = std::static_pointer_cast<FZModularBuffer>(shared_from_this());
    // The index and the notification belong to the main thread, so just the result crosses over.
    RunLoop::main().performOnMain([self, result] { self->responseClearBufferOnMainThread(result); });
}

void FZModularBuffer::responseClearBufferOnMainThread(const std::shared_ptr<NSError>& error) {
    // In both cases the cached files have been removed and their entries would point nowhere.
    // After a failed removal some files may remain, so the index is kept.
    if (!error || error->code() == FZLogicErrorCreateCache) {
        auto data = qe_globalClassObject<FZBufferData>();
        data->dicBufferFilePath.clear();
        saveIndex(*data);
    }
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspClearBuffer, Value(error), this);
}

const SelectorTable& FZModularBuffer::selectorTable() const {
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable());
    return table;
}
