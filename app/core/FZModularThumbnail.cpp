/*
 * Does three separate jobs. Screenshot addresses are fetched by gcid through a queue of HTTP
 * requests and cached in the user defaults, with one notice when the queue has run dry. Pictures
 * are scaled and written into the thumbnail folder, and an index from task id to file name is
 * saved and later used for removal. A gcid is found from a content id by an engine query, whose
 * answer is handed from the engine's thread to the main thread. The bridge must be owned by a
 * shared_ptr, since its callbacks hold it weakly.
 */
#include "core/FZModularThumbnail.h"

#include <deque>
#include <map>
#include <optional>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZModularBuffer.h"
#include "core/FZOzr.h"
#include "core/QECommonKits_FZ.h"
#include "core/FZSupportCore.h"
#include "core/FZThumbnailData.h"
#include "core/FZVodScreenshotCache.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/UIImage_QEUI_FZ.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "ui/UIImage.h"

namespace fs = std::filesystem;

namespace {

// Screenshot requests running at once.
constexpr size_t kMaxRunning = 2;

// Guards gServerAddress; serverAddress returns a copy, so the caller needs no lock to use it.
std::mutex gServerMutex;
std::string gServerAddress = "http://vod.nimbera.invalid";

std::shared_ptr<NSError> logicError(int32_t code, const char* description) {
    return NSError_FZ::errorWithDomain(FZLogicErrorDomain, code, description);
}

std::string lastPathComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the whole index, so it has to be called after the change in memory, not before.
void saveThumbnailIndex(const FZThumbnailData& data) {
    NSUserDefaults::standardUserDefaults()->setObject(Value(data.dicThumbnailName), FZThumbnailDictionaryKey);
}

}  // namespace

// State of the screenshot queue. A request sits in pending until a slot is free and is then
// counted in running until its answer comes. dicFailedItems has the gcid as key and value, and an
// entry stays for the life of the bridge.
struct FZModularThumbnail::Impl {
    bool queueCreated = false;
    std::deque<std::shared_ptr<QEHttpRequest>> pending;
    size_t running = 0;
    ValueDictionary dicFailedItems;
};

FZModularThumbnail::FZModularThumbnail() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr has to delete it.
FZModularThumbnail::~FZModularThumbnail() = default;

void FZModularThumbnail::setServerAddress(std::string address) {
    std::lock_guard<std::mutex> lock(gServerMutex);
    gServerAddress = std::move(address);
}

std::string FZModularThumbnail::serverAddress() {
    std::lock_guard<std::mutex> lock(gServerMutex);
    return gServerAddress;
}

const ValueDictionary& FZModularThumbnail::dicFailedItems() const { return impl_->dicFailedItems; }
size_t FZModularThumbnail::queuedRequestCount() const { return impl_->pending.size() + impl_->running; }

// ---- screenshot addresses ----

void FZModularThumbnail::reqGetThumbnailWithGicd(const std::string& gcid) {
    std::shared_ptr<FZAssistLayer> monitor = FZSupportCore::shareSupportCore()->assistLayer;
    // Without a network nothing is queued, so no notice follows either.
    if (!monitor || monitor->networkStatus() == 0) return;
    impl_->queueCreated = true;
    // A gcid whose answer could not be used before is not asked for again.
    if (gcid.empty() || impl_->dicFailedItems.count(gcid) != 0) return;

    auto request = QEHttpRequest::requestWithURL(serverAddress() + "/req_screenshot", "req_list=" + gcid);
    // startQueued reads the gcid back from here when the request's turn comes.
    request->setUserData(Value(ValueDictionary{{"gcid", Value(gcid)}}));
    request->setRepeated(true);
    impl_->pending.push_back(request);
    startQueued();
}

// Fills the free slots in order of arrival. Of five requests the first two are sent and three
// wait; each answer frees a slot and calls this again, which sends the next.
void FZModularThumbnail::startQueued() {
    while (impl_->running < kMaxRunning && !impl_->pending.empty()) {
        std::shared_ptr<QEHttpRequest> next = impl_->pending.front();
        impl_->pending.pop_front();
        // Counted before sending, so the count is right even if the completion runs inside the
        // call.
        ++impl_->running;
        const std::string gcid = next->userData().objectForKey("gcid").stringValue();
        std::weak_ptr<FZModularThumbnail> weak = std::static_pointer_cast<FZModularThumbnail>(shared_from_this());
        QEHttpManager::sharedManager()->sendHttpRequest(
            next, [weak, gcid](const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>* data,
                               const std::shared_ptr<NSError>& error) {
                auto self = weak.lock();
                if (!self) return;
                // The slot must be freed before startQueued runs below, or the waiting requests
                // would find none.
                --self->impl_->running;
                if (error || data == nullptr)
                    self->requestFailed(gcid, error);
                else
                    self->requestFinished(gcid, response, *data);
                self->startQueued();
                // Checked after the refill, so the notice comes once per drained queue: with three
                // requests, the answers one and two leave work behind and only the third posts it.
                // Requests made later lead to a new notice.
                if (self->impl_->running == 0 && self->impl_->pending.empty()) self->queueFinished();
            });
    }
}

// An answer that cannot be used marks the gcid as failed and so bars it from further requests.
void FZModularThumbnail::requestFinished(const std::string& gcid, const std::shared_ptr<QEHttpResponse>&,
                                         const std::vector<uint8_t>& data) {
    if (analysisReciveData(data)) impl_->dicFailedItems[gcid] = Value(gcid);
}

// A transport failure is not recorded, so the same gcid may be asked for again later.
void FZModularThumbnail::requestFailed(const std::string&, const std::shared_ptr<NSError>&) {}

void FZModularThumbnail::queueFinished() {
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspVodGetScreenShot, Value(), this);
}

// Returns nil when the answer was taken into the cache, else the error. New addresses are merged
// into the stored dictionary, so those from earlier answers remain unless the same gcid comes
// again.
std::shared_ptr<NSError> FZModularThumbnail::analysisReciveData(const std::vector<uint8_t>& data) {
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    nlohmann::json body = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "JSON解析出错");
    // A missing or odd "resp" becomes a null value. It passes the checks below, adds nothing and
    // still counts as success, as does an answer without "ret".
    const nlohmann::json resp = body.contains("resp") && body["resp"].is_object() ? body["resp"] : nlohmann::json();
    if (resp.is_object() && resp.contains("ret") && resp["ret"].is_number_integer() && resp["ret"].get<int64_t>() != 0)
        return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, static_cast<int32_t>(resp["ret"].get<int64_t>()),
                                           "");
    auto defaults = NSUserDefaults::standardUserDefaults();
    ValueDictionary cache = defaults->dictionaryForKey(FZVodScreenshotCacheKey);
    if (resp.is_object() && resp.contains("screenshot_list") && resp["screenshot_list"].is_array()) {
        for (const nlohmann::json& item : resp["screenshot_list"]) {
            // Gives "" for a missing key, a value that is not text or an item that is not an
            // object, so a malformed item does not throw.
            const auto text = [&](const char* key) {
                return item.is_object() && item.contains(key) && item[key].is_string() ? item[key].get<std::string>()
                                                                                       : std::string();
            };
            const std::string url = text("smallshot_url");
            // The cache is a local copy until it is stored after the loop, so one item without an
            // address drops the whole answer: if the second of three lacks it, the first is not
            // kept either.
            if (url.empty()) return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "");
            cache[text("gcid")] = Value(url);
        }
    }
    defaults->setObject(Value(cache), FZVodScreenshotCacheKey);
    return nullptr;
}

// ---- thumbnails of pictures ----

int64_t FZModularThumbnail::indexInLocalListByTaskId(uint32_t taskId) {
    // The first match wins and null entries are passed over. The position holds only until the
    // list changes, so callers look it up right before they use it.
    const auto& list = qe_globalClassObject<FZLocalData>()->marTaskList;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] && list[i]->uTaskID == taskId) return static_cast<int64_t>(i);
    return -1;
}

// Takes [picture path, task id, name]. Nil after the drawing part means that the write was handed
// over, not that the thumbnail exists; saveThumnailPath announces it.
std::shared_ptr<NSError> FZModularThumbnail::reqCreateThumbnail(const Value& args) {
    const std::string folder = qe_globalClassObject<FZAppData>()->strThumbnailPath;
    std::error_code ec;
    // The directory test has to come first, since create_directories also returns false when the
    // folder is already there.
    if (folder.empty() || (!fs::is_directory(folder, ec) && !fs::create_directories(folder, ec)))
        return logicError(FZLogicErrorCreateCache, "创建缓存失败");
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() < 3) return logicError(FZLogicErrorBadArgument, "参数不足");

    const std::string picture = (*items)[0].stringValue();
    // Cut to 32 bits before it becomes the key, as reqRemoveThumbnail does, so both arrive at the
    // same text.
    const auto taskId = static_cast<uint32_t>((*items)[1].unsignedLongLongValue());
    const std::string key = std::to_string(taskId);
    const std::string name = (*items)[2].stringValue();
    // The name becomes a file of the folder: one entry, nothing outside it.
    if (!FZIsSafePathComponent(name)) return logicError(FZLogicErrorBadArgument, "参数太少");

    auto thumbnails = qe_globalClassObject<FZThumbnailData>();
    for (const auto& [taskKey, stored] : thumbnails->dicThumbnailName) {
        if (stored.stringValue() != name) continue;
        const int64_t index = indexInLocalListByTaskId(taskId);
        if (index < 0) return logicError(FZLogicErrorNotFound, "本地文件丢失");
        qe_globalClassObject<FZLocalData>()->marTaskList[static_cast<size_t>(index)]->setStrThumPath(folder + "/" +
                                                                                                     name);
        thumbnails->dicThumbnailName[key] = Value(name);
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationGetThumbnailSuccess, Value(index), this);
        return nullptr;
    }

    std::shared_ptr<UIImage> image = UIImage::imageWithContentsOfFile(picture);
    if (!image) return logicError(FZLogicErrorNotFound, "本地文件丢失");
    std::shared_ptr<UIImage> thumbnail = UIImage_QEUI_FZ::thumbnailOfImage(image, CGSize{164, 116});
    // The extension is added to whatever name was given, "12.png" becoming "12.png.jpg", and
    // saveThumnailPath stores the name in that form, so the removal can use it as the file name.
    const std::string path = folder + "/" + name + ".jpg";
    std::weak_ptr<FZModularThumbnail> weak = std::static_pointer_cast<FZModularThumbnail>(shared_from_this());
    // If scaling gave nothing, the full picture is written instead. The block has its own copies
    // of path and key because this call may have returned by the time it runs.
    UIImage_QEUI_FZ::writeToPath(thumbnail ? thumbnail : image, path, [weak, path, key](bool, bool) {
        if (auto self = weak.lock()) self->saveThumnailPath(path, key);
    });
    return nullptr;
}

// Keeps the bare file name in the index and gives the full path to the list entry. The index is
// saved before the task is looked up, so the name is kept even when the task is not in the list;
// then no notice is posted.
void FZModularThumbnail::saveThumnailPath(const std::string& path, const std::string& key) {
    auto thumbnails = qe_globalClassObject<FZThumbnailData>();
    thumbnails->dicThumbnailName[key] = Value(lastPathComponent(path));
    saveThumbnailIndex(*thumbnails);
    // Turns the key back into the id it was made from, "42" into 42.
    const int64_t index = indexInLocalListByTaskId(static_cast<uint32_t>(Value(key).unsignedLongLongValue()));
    if (index < 0) return;
    qe_globalClassObject<FZLocalData>()->marTaskList[static_cast<size_t>(index)]->setStrThumPath(path);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationGetThumbnailSuccess, Value(index), this);
}

// Drops the task's index entry and deletes the file when no other task uses it. Returns nil on
// every path, also when the task has no thumbnail.
std::shared_ptr<NSError> FZModularThumbnail::reqRemoveThumbnail(const Value& args) {
    const ValueArray* items = args.array();
    // An empty request asks for nothing.
    if (items == nullptr || items->empty()) return nullptr;
    const std::string key = std::to_string(static_cast<uint32_t>((*items)[0].unsignedLongLongValue()));
    auto thumbnails = qe_globalClassObject<FZThumbnailData>();
    auto found = thumbnails->dicThumbnailName.find(key);
    if (found == thumbnails->dicThumbnailName.end()) return nullptr;
    const std::string name = found->second.stringValue();
    // Erased before the search below, which would otherwise find this very entry and keep the
    // file. The name was copied first because the erase ends the entry's life.
    thumbnails->dicThumbnailName.erase(found);
    saveThumbnailIndex(*thumbnails);
    // Tasks can share a file: if 7 and 9 both have a.jpg, removing 7 keeps it and removing 9
    // deletes it.
    for (const auto& [other, stored] : thumbnails->dicThumbnailName)
        if (stored.stringValue() == name) return nullptr;
    // The name comes from the index, so it is tested again before it becomes part of a path to
    // delete.
    if (FZIsSafePathComponent(name)) {
        std::error_code ec;
        // The error_code form does not throw; a file that is already gone changes nothing.
        fs::remove(qe_globalClassObject<FZAppData>()->strThumbnailPath + "/" + name, ec);
    }
    return nullptr;
}

// ---- GCID by CID ----

namespace {

// Lookups in flight, under the handle that travels as the query's user data:
// the bridge that asked (a reply for a bridge that is gone is dropped) and
// its block. The engine's reply takes the entry out on its own thread.
struct GcidLookup {
    std::weak_ptr<FZModularThumbnail> bridge;
    FZModularThumbnail::GcidBlock block;
};
// Guards gLookups and gNextLookup, which the asking thread and the engine's thread both use.
std::mutex gLookupMutex;
std::map<uint32_t, GcidLookup> gLookups;
uint32_t gNextLookup = 0;

// Gives out a handle that is neither 0 nor in use. After 4294967295 the counter wraps to 0, which
// is skipped, and goes on with 1 unless that lookup is still waiting.
uint32_t addLookup(GcidLookup lookup) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    do {
        ++gNextLookup;
    } while (gNextLookup == 0 || gLookups.count(gNextLookup) != 0);
    gLookups.emplace(gNextLookup, std::move(lookup));
    return gNextLookup;
}

// Finds and erases under one lock, so a handle is redeemed at most once; a second try gets
// nullopt.
std::optional<GcidLookup> takeLookup(uint32_t handle) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    auto found = gLookups.find(handle);
    if (found == gLookups.end()) return std::nullopt;
    GcidLookup lookup = std::move(found->second);
    gLookups.erase(found);
    return lookup;
}

// The engine's thread: the answer goes to the main thread without waiting.
void gcidLookupAnswered(const OZ_FILE_INFO_RESULT* result) {
    if (result == nullptr) return;
    std::optional<GcidLookup> lookup = takeLookup(result->user_data);
    if (!lookup) return;
    // Status and gcid are copied out here, so the posted block does not depend on the engine's
    // result after this callback returns.
    const int status = static_cast<int>(result->result);
    // 20 bytes become 40 hex digits; with a status other than 0 the block gets an empty gcid.
    const std::string gcid = status == 0 ? QECommonKits_FZ::hexStringFromBytes(result->gcid, 20) : std::string();
    RunLoop::main().performOnMain([lookup = std::move(*lookup), status, gcid] {
        // Tested on the main thread, right before the call, because the bridge may go away while
        // the answer is waiting there.
        if (lookup.bridge.expired() || !lookup.block) return;
        lookup.block(status, gcid);
    });
}

}  // namespace

size_t FZModularThumbnail::pendingGcidLookupCount() {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    return gLookups.size();
}

// An empty content id or a size of 0 returns without calling the block, so a caller must not count
// on an answer.
void FZModularThumbnail::reqGetGcidByCid(const std::string& cid, uint64_t fileSize, GcidBlock block) {
    if (cid.empty() || fileSize == 0) return;
    OZ_FILE_INFO_QUERY query{};
    QECommonKits_FZ::bytesFromHesString(cid.c_str(), query.cid);
    query.file_size = fileSize;
    query.callback = gcidLookupAnswered;
    // Registered before the query is sent: the engine may answer on its own thread before
    // ozr_query_file_info returns, and the answer must find its entry.
    const uint32_t handle =
        addLookup({std::static_pointer_cast<FZModularThumbnail>(shared_from_this()), std::move(block)});
    // A refused query never answers: its block is not called.
    if (FZOzr().ozr_query_file_info(&query, handle) != 0) takeLookup(handle);
}

// Adds no names of its own, so by selector only NSObject's entries can be reached.
const SelectorTable& FZModularThumbnail::selectorTable() const {
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable());
    return table;
}
