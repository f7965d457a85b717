/*
 * Prepares the application's shared state at start, runs the download engine's start and stop, and
 * keeps the configuration files fresh. The get methods fill the global data objects from the
 * device, the bundle and the user defaults; initializeDownloadEngine then creates the folders and
 * configures the engine with them. Engine callbacks are turned into selector calls on the main
 * thread. Each configuration file follows a loop: a req method sends the fetch, the matching
 * response method handles the answer and schedules the next req, sooner after a failure.
 */
#include "core/FZLogicApp.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "account/FZAccountSupport.h"
#include "account/FZLogicLogin.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZDeviceData.h"
#include "core/FZDownloadLimit.h"
#include "core/FZForbiddenUrlInterface.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZOzr.h"
#include "core/FZRecomendedUrlInterface.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZThumbnailData.h"
#include "core/FZUpdateInterface.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "detect/FZWebStringsFilterInterface.h"
#include "player/FZLogicPlayer.h"
#include "statistics/FZLogicReport.h"
#include "core/QECommonKits_FZ.h"
#include "core/UIDevice_FZ.h"
#include "offline/FZLogicLocal.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSFileManager_QE.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIDevice_QE.h"
#include "ui/NSBundle.h"

namespace fs = std::filesystem;

namespace {

// These paths are relative: the engine, download and cloud-play folders are placed in the
// documents folder, the buffer and thumbnail folders in the library's caches.
constexpr const char* kEngineFolder = "/nimberaHD/ozr";
constexpr const char* kDownloadFolder = "/nimberaHD/DIviduvezi";
constexpr const char* kVodCacheFolder = "/nimberaHD/vodCache";
constexpr const char* kBufferFolder = "/nimberaHD/buffer";
constexpr const char* kThumbnailFolder = "/nimberaHD/thumbnail";
constexpr const char* kDetectRules = "detect_string_config.xml";
constexpr int32_t kEncodingMode = 2;
constexpr int32_t kDefaultAccessPoint = -1;
constexpr uint32_t kNetTypeWifi = 0x80000;
constexpr uint32_t kNetTypeMobile = 0x40000;
constexpr int32_t kProductId = 42;
constexpr int32_t kPartnerId = 0;
constexpr int32_t kNoDownloadLimit = -1;
// Seconds to the next fetch of a configuration file.
constexpr double kUpdateAfterSuccess = 86400;
// Ten minutes after a failed update check against a day after a good one; the lists below wait two
// days, or five minutes after a failure.
constexpr double kUpdateAfterFailure = 600;
constexpr double kListAfterSuccess = 172800;
constexpr double kListAfterFailure = 300;
constexpr int64_t kEventCheckUpdate = 1;

Value errorValue(const std::string& domain, int32_t code, const std::string& text) {
    // Stored as an NSObject; a receiver gets the error back with objectAs.
    return Value(std::static_pointer_cast<NSObject>(NSError_FZ::errorWithDomain(domain, code, text)));
}

Value createPathError() { return errorValue(FZLogicErrorDomain, FZLogicErrorCreatePath, "创建应用路径失败"); }

Value engineError(int32_t status) { return errorValue(FZOzrErrorDomain, status, "下载库初始化失败"); }

bool makeFolder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // The answer comes from this test and not from create_directories, which returns false for a
    // folder that already exists. A plain file at the path, or a failed creation, gives false.
    return fs::is_directory(path, ec);
}

// Both lookups go through the support core at each call and can give null, so callers test the
// result before using it.
std::shared_ptr<FZModularManager> modularManager() { return FZSupportCore::shareSupportCore()->modularManager; }
std::shared_ptr<FZLogicCenter> logicCentre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// The main bundle's resource "name" (with its extension); empty when absent.
std::string bundleResource(const std::string& name) {
    auto bundle = NSBundle::mainBundle();
    if (bundle == nullptr) return std::string();
    const std::string path = bundle->bundlePath() + "/" + name;
    std::error_code ec;
    // A folder of that name counts as absent.
    return fs::is_regular_file(path, ec) ? path : std::string();
}

}  // namespace

// A fetch may be waiting for up to two days; its delayed call must not outlive this object.
FZLogicApp::~FZLogicApp() { NSObject::cancelPreviousPerformRequestsWithTarget(this); }

const SelectorTable& FZLogicApp::selectorTable() const {
    // The names are the contract with performSelector: scheduleFetch uses the req names, and the
    // interface clients answer with the response names. A name ending in a colon takes one
    // argument. responseGetFilterStrings is overloaded, so the cast picks the version that takes a
    // Value. Renaming an entry breaks its callers without a compile error.
    static const SelectorTable table =
        SelectorTable(&NSObject::selectorTable())
            .method("getAppInfo", &FZLogicApp::getAppInfo)
            .method("initializeDownloadEngine", &FZLogicApp::initializeDownloadEngine)
            .method("uninitializeDownloadEngine", &FZLogicApp::uninitializeDownloadEngine)
            .method("getDeviceInfo", &FZLogicApp::getDeviceInfo)
            .method("getChannelId", &FZLogicApp::getChannelId)
            .method("getBufferDictionary", &FZLogicApp::getBufferDictionary)
            .method("getThumbnailDictionary", &FZLogicApp::getThumbnailDictionary)
            .method("getUserInfo", &FZLogicApp::getUserInfo)
            .method("reqCheckUpdate", &FZLogicApp::reqCheckUpdate)
            .method("reqGetRecommendUrl", &FZLogicApp::reqGetRecommendUrl)
            .method("reqGetBlacklistUrl", &FZLogicApp::reqGetBlacklistUrl)
            .method("reqGetFilterStrings", &FZLogicApp::reqGetFilterStrings)
            .method("responseCheckUpdate:", &FZLogicApp::responseCheckUpdate)
            .method("responseGetRecommendedUrl:", &FZLogicApp::responseGetRecommendedUrl)
            .method("responseGetBlacklistUrl:", &FZLogicApp::responseGetBlacklistUrl)
            .method("responseGetFilterStrings:",
                    static_cast<void (FZLogicApp::*)(const Value&)>(&FZLogicApp::responseGetFilterStrings))
            .method("responseGetDisableDolby:", &FZLogicApp::responseGetDisableDolby);
    return table;
}

Value FZLogicApp::getAppInfo() {
    auto app = qe_globalClassObject<FZAppData>();
    // An unknown version is passed on as an empty string.
    app->readStoredSettings(QECommonKits::getAppVersion().value_or(std::string()));
    return Value();
}

Value FZLogicApp::getDeviceInfo() {
    auto device = qe_globalClassObject<FZDeviceData>();
    device->strSystemVersion = QECommonKits::getIOSVersion();
    device->strModel = UIDevice_QE::deviceModelName();
    device->bRetina = QECommonKits::deviceIsRetina();
    device->bLowPerformance = QECommonKits::deviceIsLowPerformance();
    // Without a peer id from the engine, the one held before stays.
    if (const char* peer = FZOzr().ozr_get_peer_id(); peer != nullptr) device->strPeerId = peer;
    device->bFourInchScreen = QECommonKits_FZ::fourInchScreen();
    auto local = qe_globalClassObject<FZLocalData>();
    local->ullTotalSpace = UIDevice_FZ::getTotalDiskSpace();
    local->ullRemainSpace = UIDevice_FZ::getFreeDiskSpace();
    device->bSystemVersionBeyond7 = UIDevice_FZ::systemVersionBeyondSeven();
    return Value();
}

Value FZLogicApp::getChannelId() {
    auto app = qe_globalClassObject<FZAppData>();
    // The default is set first and stands when the resource is missing or cannot be read.
    app->strChannelId = FZDefaultChannelId;
    const std::string path = bundleResource("nimbera_channelid.txt");
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The file's text is taken unchanged as the channel id.
        if (in) app->strChannelId = text.str();
    }
    return Value();
}

Value FZLogicApp::getUserInfo() { return getUsernameAndPasswordFromDefaultSystem(); }

Value FZLogicApp::getUsernameAndPasswordFromDefaultSystem() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    auto user = qe_globalClassObject<FZUserData>();
    const Value name = defaults->objectForKey(FZAutoLoginUsernameKey);
    if (name.isString()) {
        // A name that does not decode leaves strUsername as it was.
        if (auto decoded = QECommonKits_FZ::base64Decode(name.stringValue())) user->strUsername = *decoded;
    }
    // The password as earlier versions kept it: moved into the secure store.
    const Value legacy = defaults->objectForKey(FZAutoLoginPasswordKey);
    if (legacy.isString()) {
        if (auto decoded = QECommonKits_FZ::base64Decode(legacy.stringValue())) {
            // The old entry is removed only after the new store has accepted the password; if that
            // write fails, the entry stays and the move is tried again at the next call.
            if (fz_set_secure_item(FZAutoLoginPasswordKey, *decoded))
                defaults->removeObjectForKey(FZAutoLoginPasswordKey);
        } else {
            // An entry that does not decode can never be moved, so it is dropped.
            defaults->removeObjectForKey(FZAutoLoginPasswordKey);
        }
    }
    // Read after the move, so a password moved just now is already used in this run.
    if (auto password = fz_secure_item(FZAutoLoginPasswordKey)) user->strPassword = *password;
    return Value();
}

Value FZLogicApp::uninitializeDownloadEngine() {
    FZOzr().ozr_uninit();
    return Value();
}

// The order matters: the engine must be initialised before it takes a limit, paths or settings,
// and each folder must exist before its path is handed over. The first failing step ends the start
// with its error, and the paths already stored in FZAppData stay. Nil means that every checked
// step succeeded.
Value FZLogicApp::initializeDownloadEngine() {
    // 1. Stop a running engine.
    uninitializeDownloadEngine();
    auto app = qe_globalClassObject<FZAppData>();

    // 2-4. The engine's folder and the engine.
    const std::string engineFolder = NSFileManager_QE::pathInDocuments(std::string(kEngineFolder));
    if (!makeFolder(engineFolder)) return createPathError();
    // The path goes over as a pointer and a byte length. A non-zero status becomes the error's
    // code unchanged, in the engine's own error domain.
    if (int32_t status = FZOzr().ozr_init(engineFolder.data(), static_cast<uint32_t>(engineFolder.size()));
        status != 0) {
        return engineError(status);
    }
    // The engine keeps its speed limit across runs: a limit left by a run
    // that ended mid-upload must not throttle this one.
    if (auto manager = modularManager()) {
        // Limits that are held at this moment are put back in force too, so a restart of the
        // engine in mid-run does not lose them.
        manager->downloadLimit()->apply();
    } else {
        FZOzr().ozr_set_download_limit_speed(kNoDownloadLimit);
    }
    app->strOzrPath = engineFolder;

    // 5. Detection rules: copied once, never replaced.
    if (const std::string rules = bundleResource(kDetectRules); !rules.empty()) {
        const std::string target = engineFolder + "/" + kDetectRules;
        std::error_code ec;
        if (!fs::exists(target, ec)) {
            // A failed copy is answered with the same error as a folder that cannot be created.
            if (!fs::copy_file(rules, target, ec) || ec) return createPathError();
        }
    }

    // 6. Download folder.
    const std::string downloadFolder = NSFileManager_QE::pathInDocuments(std::string(kDownloadFolder));
    if (!makeFolder(downloadFolder)) return createPathError();
    if (int32_t status =
            FZOzr().ozr_set_download_path(downloadFolder.data(), static_cast<uint32_t>(downloadFolder.size()));
        status != 0) {
        return engineError(status);
    }
    app->strOzrDownloadPath = downloadFolder;

    // 7. Cloud-play cache, emptied at every start.
    const std::string vodCache = NSFileManager_QE::pathInDocuments(std::string(kVodCacheFolder));
    {
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link whose target is gone is found as
        // well, where a plain exists would report nothing. remove_all deletes such a link and not
        // what it points to.
        if (fs::exists(fs::symlink_status(vodCache, ec))) fs::remove_all(vodCache, ec);
    }
    // The folder was just deleted, so it has to be created again before the engine gets its path.
    if (!makeFolder(vodCache)) return createPathError();
    if (int32_t status = FZOzr().ozr_set_vod_cache_path(vodCache.data(), static_cast<uint32_t>(vodCache.size()));
        status != 0) {
        return engineError(status);
    }
    app->strOzrVodCachePath = vodCache;

    // 8-12. Settings whose answers do not matter.
    FZOzr().ozr_set_default_encoding_mode(kEncodingMode);
    FZOzr().ozr_open_network(kDefaultAccessPoint);
    if (auto assist = FZSupportCore::shareSupportCore()->assistLayer) {
        // Status 1 is passed on as the wifi type and 2 as the mobile type; any status but 0, 1 and
        // 2 leaves the engine's setting alone.
        switch (assist->networkStatus()) {
            case 0:
                FZOzr().ozr_set_net_type(0);
                break;
            case 1:
                FZOzr().ozr_set_net_type(kNetTypeWifi);
                break;
            case 2:
                FZOzr().ozr_set_net_type(kNetTypeMobile);
                break;
            default:
                break;
        }
    }
    FZOzr().ozr_set_task_auto_start(1);
    FZOzr().ozr_set_task_notify_callback(&FZLogicApp::taskNotify);
    // The version is read from FZAppData, so it must have been filled in before this start.
    FZOzr().ozr_set_ui_version(app->strAppVersion.c_str(), kProductId, kPartnerId);

    // 13. Backup exclusion: this platform has no device backup to leave the
    // folders out of.
    return Value();
}

// Translates an engine state into a selector and sends it to its receiver on the main thread. A
// task 7 that is paused makes the local logic receive "pauseFinished:" with an array holding 7;
// when it succeeds, the download module receives "downloadFinished:" with the same array.
void FZLogicApp::taskNotify(uint32_t taskId, const OZR_TASK_INFO* info) {
    if (info == nullptr) return;
    // The state is copied here because the info pointer is not used after the callback returns.
    const uint32_t state = info->state;
    // The selector points to string literals, which live as long as the program, so the lambda can
    // capture the bare pointer.
    const char* selector = nullptr;
    bool toLocalLogic = false;
    switch (state) {
        // Waiting and running are reported alike: both mean that a resume took effect.
        case OZR_TASK_STATE_WAITING:
        case OZR_TASK_STATE_RUNNING:
            selector = "resumeFinished:";
            toLocalLogic = true;
            break;
        case OZR_TASK_STATE_PAUSED:
            selector = "pauseFinished:";
            toLocalLogic = true;
            break;
        case OZR_TASK_STATE_SUCCESS:
            selector = "downloadFinished:";
            break;
        case OZR_TASK_STATE_FAILED:
            selector = "downloadingTaskFailed:";
            break;
        default:
            // Other states are dropped without a message.
            return;
    }
    // Only the id and the state leave this thread; the receivers are looked
    // up on the main thread.
    RunLoop::main().performOnMain([taskId, selector, toLocalLogic] {
        std::shared_ptr<NSObject> receiver;
        if (toLocalLogic) {
            if (auto centre = logicCentre()) receiver = centre->localLogic;
        } else if (auto manager = modularManager()) {
            receiver = manager->downloadModular;
        }
        // A receiver that does not exist at delivery time, or lacks the selector, loses the
        // message silently.
        if (receiver == nullptr || !receiver->respondsToSelector(selector)) return;
        // The id travels inside an array of one element, which is the argument form these
        // selectors receive.
        receiver->performSelector(selector, Value(ValueArray{Value(taskId)}));
    });
}

Value FZLogicApp::getBufferDictionary() {
    const std::string folder = NSFileManager_QE::pathInLibraryCaches(std::string(kBufferFolder));
    if (!makeFolder(folder)) return createPathError();
    // The path is stored even when there is no saved index, so new buffers have a folder on a
    // first run.
    qe_globalClassObject<FZAppData>()->strBufferPath = folder;
    const Value index = NSUserDefaults::standardUserDefaults()->objectForKey(FZBufferDictionaryKey);
    // A missing value, or one that is not a dictionary, leaves the index in memory unchanged.
    if (const ValueDictionary* dictionary = index.dictionary()) {
        qe_globalClassObject<FZBufferData>()->dicBufferFilePath = *dictionary;
        if (auto manager = modularManager(); manager != nullptr && manager->bufferModular != nullptr) {
            // Asked for only once the index is in place.
            manager->bufferModular->reqGetUsedBufferSize();
        }
    }
    return Value();
}

Value FZLogicApp::getThumbnailDictionary() {
    const std::string folder = NSFileManager_QE::pathInLibraryCaches(std::string(kThumbnailFolder));
    if (!makeFolder(folder)) return createPathError();
    // As with the buffer folder, the path is set before the index is looked at, and a missing
    // index is no error.
    qe_globalClassObject<FZAppData>()->strThumbnailPath = folder;
    const Value index = NSUserDefaults::standardUserDefaults()->objectForKey(FZThumbnailDictionaryKey);
    if (const ValueDictionary* dictionary = index.dictionary()) {
        qe_globalClassObject<FZThumbnailData>()->dicThumbnailName = *dictionary;
    }
    return Value();
}

void FZLogicApp::saveAppSearchEngine(int64_t engine) {
    // Memory and user defaults are written together, so the choice holds at once and after a
    // restart.
    qe_globalClassObject<FZAppData>()->defaultAppSearchEngine = static_cast<int>(engine);
    NSUserDefaults::standardUserDefaults()->setInteger(engine, FZSaveAppSearchEngineKey);
}

// Moves the engine and download folders from the caches to the documents folder. It replaces the
// folders the engine works in, so it has to run before initializeDownloadEngine.
Value FZLogicApp::moveDownloadEngineFromCachesToDocument() {
    const std::string documents = NSFileManager_QE::pathInDocuments(std::string("/nimberaHD"));
    // The common parent is created first because a rename does not create missing parent folders.
    if (!makeFolder(documents)) return createPathError();
    for (const char* folder : {kEngineFolder, kDownloadFolder}) {
        const std::string from = NSFileManager_QE::pathInLibraryCaches(std::string(folder));
        const std::string to = NSFileManager_QE::pathInDocuments(std::string(folder));
        std::error_code ec;
        // Once a folder has been moved its source is gone, so a later call skips it and keeps what
        // is in the documents folder.
        if (!fs::is_directory(from, ec)) continue;
        // A directory cannot be renamed onto one that has contents, so the target is cleared
        // first.
        fs::remove_all(to, ec);
        fs::rename(from, to, ec);
    }
    return Value();
}

// ---- configuration files ----

namespace {

Value requestError(int32_t sent, const char* text) {
    // Only a request that could not be sent is reported here; the result of the fetch comes later
    // to the matching response method.
    if (sent == 0) return Value();
    // The constant is used for its value -1, which in this domain stands for a fetch, parse or
    // argument failure.
    return errorValue(FZInterfaceErrorDomain, FZLogicErrorBadArgument, text);
}

}  // namespace

Value FZLogicApp::reqCheckUpdate() {
    return requestError(FZUpdateInterface::defaultUpdateInterface()->requestUpdateInfo(), "拉取更新xml失败");
}

Value FZLogicApp::reqGetRecommendUrl() {
    return requestError(FZRecomendedUrlInterface::defaultRecomendedUrlInterface()->requestRecomendedUrl(),
                        "拉取推荐URL配置文件失败");
}

Value FZLogicApp::reqGetBlacklistUrl() {
    // requestForbiddenUrl returns 0 in every case, so this answers nil.
    return requestError(FZForbiddenUrlInterface::defaultForbiddenUrlInterface()->requestForbiddenUrl(),
                        "拉取拒绝URL配置文件失败");
}

// One pending fetch per file: a new schedule replaces an older one.
static void scheduleFetch(FZLogicApp* self, const char* selector, double delay) {
    // The cancel names the selector and the empty argument, so it must use the same pair as the
    // schedule below; pending fetches of the other files are left alone.
    NSObject::cancelPreviousPerformRequestsWithTarget(self, selector, Value());
    self->performSelector(selector, Value(), delay);
}

// Three outcomes: an error is reported with its code and retried after ten minutes; an available
// update is announced by notification without a report; no update is reported as 0. The last two
// check again after a day.
void FZLogicApp::responseCheckUpdate(const Value& error) {
    auto report = qe_globalClassObject<FZReportData>();
    auto centre = logicCentre();
    if (auto e = error.objectAs<NSError>()) {
        // The result travels to the report through the shared FZReportData, so it is set before
        // report is called.
        report->lResult = e->code();
        if (centre != nullptr && centre->reportLogic != nullptr) centre->reportLogic->report(kEventCheckUpdate);
        scheduleFetch(this, "reqCheckUpdate", kUpdateAfterFailure);
        return;
    }
    // The flag must already reflect the reply when this method is called.
    if (qe_globalClassObject<FZAppData>()->bAppUpdate) {
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspCheckUpdate, Value(), this);
    } else {
        report->lResult = 0;
        if (centre != nullptr && centre->reportLogic != nullptr) centre->reportLogic->report(kEventCheckUpdate);
    }
    scheduleFetch(this, "reqCheckUpdate", kUpdateAfterSuccess);
}

void FZLogicApp::responseGetRecommendedUrl(const Value& error) {
    // Posted on success and on failure alike; observers tell them apart by the error, which is nil
    // on success.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspGetRecommendUrl, error, this);
    scheduleFetch(this, "reqGetRecommendUrl", error.isNil() ? kListAfterSuccess : kListAfterFailure);
}

void FZLogicApp::responseGetBlacklistUrl(const Value& error) {
    // No notification is needed: the client has replaced the list before it answers, from its
    // bundled copy after a failure. Such a failure brings the next try after 300 seconds, a
    // success after 172800.
    scheduleFetch(this, "reqGetBlacklistUrl", error.isNil() ? kListAfterSuccess : kListAfterFailure);
}

Value FZLogicApp::reqGetFilterStrings() {
    FZWebStringsFilterInterface::defaultWebStringsFilterInterface()->requestFilterStrings();
    // Answers the number 0, unlike the other req methods, which answer nil when the request was
    // sent.
    return Value(int64_t{0});
}

// Entry for calls by selector. A value that holds no NSError turns into a null pointer and so
// counts as success.
void FZLogicApp::responseGetFilterStrings(const Value& error) { responseGetFilterStrings(error.objectAs<NSError>()); }

void FZLogicApp::responseGetFilterStrings(const std::shared_ptr<NSError>& error) {
    scheduleFetch(this, "reqGetFilterStrings", error ? kListAfterFailure : kListAfterSuccess);
}

void FZLogicApp::responseGetDisableDolby(const Value& error) {
    // After a failed fetch the player keeps the setting it has.
    if (!error.isNil()) return;
    auto centre = logicCentre();
    if (centre == nullptr || centre->playerLogic == nullptr) return;
    // The player is reached by name, and one that does not know the selector is passed over. The
    // value comes from FZAppData, not from this method's argument, so it has to be stored there
    // before the call.
    if (centre->playerLogic->respondsToSelector("setDisableDolby:")) {
        centre->playerLogic->performSelector("setDisableDolby:",
                                             Value(qe_globalClassObject<FZAppData>()->bDisableDolby));
    }
}
