/*
 * Finds hosts that share files on the local network, lists their folders, creates download tasks
 * from their files and opens single files by downloading them into the buffer folder. A host
 * search first runs on its own thread and asks each location found for its description; if that
 * ends without error and without hosts, the download engine scans an address range instead.
 * Results from other threads are carried to the main queue, where generation numbers discard those
 * of a search or scan that was replaced or stopped. Hosts and files are kept in the shared
 * FZWirelessShareData, and outcomes go out as notifications, except that
 * reqCreateWirelessShareTask returns its immediate errors.
 */
#include "detect/FZLogicWirelessShare.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/UIDevice_FZ.h"
#include "detect/FZWirelessShareInterface.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

constexpr const char* kHostListFailed = "获取主机列表失败";
// Used with a non-zero end status, so this text travels inside an error object.
constexpr const char* kHostListDone = "获取主机列表完成";
constexpr const char* kNotFound = "没有找到该文件。";
constexpr const char* kUserCancelled = "用户取消该操作";
constexpr const char* kCreateFailed = "创建任务失败";
// Limits the body read for a host description, of which only a response header is used.
constexpr uint64_t kHostInfoMaxBytes = 64u << 10;
constexpr double kHostInfoTimeOut = 60.0;

// Covers g_target and g_scanRange. Both are copied in and out under it, so a search or scan
// already started keeps the values it began with.
std::mutex g_settingsMutex;
FZWirelessShareSearchTarget g_target;
FZLogicWirelessShare::ScanRange g_scanRange;

// The module whose engine scan runs and the generation it belongs to: the
// engine's callbacks have no user data.
std::mutex g_scanMutex;
// Weak, so that a running scan does not keep its module alive. It is empty when no module wants
// scan events.
std::weak_ptr<FZLogicWirelessShare> g_scanOwner;
// Raised at each scan start and at each stop; an event carries the value it saw when it was
// raised.
uint64_t g_scanGeneration = 0;

// Reverses statusValue. Anything but exactly four bytes gives no status, which the finish handlers
// turn into error -1.
std::optional<int32_t> statusOf(const Value& v) {
    const std::vector<uint8_t>* d = v.data();
    if (d == nullptr || d->size() != sizeof(int32_t)) return std::nullopt;
    int32_t s = 0;
    std::memcpy(&s, d->data(), sizeof s);
    return s;
}

// A decimal number read as the platform reads one: leading blanks, a sign,
// the digits up to the first other character; 0 without digits.
int64_t decimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once the value reaches 2^40 further digits are skipped without being added, so the
        // multiplication cannot overflow. For ordinary input " -12ab" gives -12.
        if (v < (int64_t(1) << 40)) v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

// The host and the port of "host[:port]" (port 0 when none).
void splitAuthority(const std::string& authority, std::string* host, uint32_t* port) {
    // Splits at the last colon: "host:8080" gives "host" and 8080.
    const size_t colon = authority.rfind(':');
    *host = colon == std::string::npos ? authority : authority.substr(0, colon);
    *port = colon == std::string::npos ? 0 : static_cast<uint32_t>(std::atoi(authority.c_str() + colon + 1));
}

// strnlen stops at the capacity, so a field filled to its last byte without a terminator is not
// read beyond its end.
std::string fixedText(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// Hands a scan event to the module that started the scan, on the main
// thread, unless another scan (or none) has begun since.
void toScanOwner(std::function<void(FZLogicWirelessShare&)> deliver) {
    std::weak_ptr<FZLogicWirelessShare> owner;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(g_scanMutex);
        // Owner and generation are taken together under one lock, on the thread that raised the
        // event, so the pair belongs to the same scan.
        owner = g_scanOwner;
        generation = g_scanGeneration;
    }
    RunLoop::main().performOnMain([owner, generation, deliver = std::move(deliver)] {
        std::shared_ptr<FZLogicWirelessShare> module = owner.lock();
        {
            std::lock_guard<std::mutex> lock(g_scanMutex);
            // The second look happens on the main thread, just before delivery: a stop or a new
            // scan in between has raised the generation, and the event is dropped.
            if (module == nullptr || generation != g_scanGeneration) return;
        }
        // Runs with the lock released, because responseRefreshWirelessShareHostFinish takes
        // g_scanMutex itself and a std::mutex must not be locked twice by one thread.
        deliver(*module);
    });
}

void scanServerFound(const LAN_SERVER* server) {
    std::shared_ptr<LAN_SERVER> copy;
    // The record is copied because the delivery runs later, when the engine's pointer may no
    // longer hold. A null record is passed on as null and becomes an error there.
    if (server != nullptr) copy = std::make_shared<LAN_SERVER>(*server);
    toScanOwner([copy](FZLogicWirelessShare& module) { module.responseRefreshWirelessShareHost(copy.get()); });
}

// The status is packed into a Value, since the finish handler shares that form with the one of the
// first search stage.
void scanFinished(int32_t result) {
    toScanOwner([result](FZLogicWirelessShare& module) {
        module.responseRefreshWirelessShareHostFinish(FZLogicWirelessShare::statusValue(result));
    });
}

// Decides whether a cid may be given to the engine; with any other length or character the task is
// created with a null cid.
bool isHex40(const std::string& cid) {
    if (cid.size() != 40) return false;
    for (char c : cid)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "movie.en.srt" gives "srt"; a name without a dot gives "".
std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// "movie.en.srt" gives "movie.en", since only the last part is cut; a name without a dot is
// returned whole.
std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

FZLogicWirelessShare::FZLogicWirelessShare() = default;

FZLogicWirelessShare::~FZLogicWirelessShare() {
    search_.reset();  // stops and joins the search thread
    // The request's handlers hold the module weakly, so one that still fires after this finds
    // nothing to call.
    if (theOpenningRequest) theOpenningRequest->cancel();
}

void FZLogicWirelessShare::setSearchTarget(const FZWirelessShareSearchTarget& target) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_target = target;
}

FZWirelessShareSearchTarget FZLogicWirelessShare::searchTarget() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_target;
}

void FZLogicWirelessShare::setScanRange(const ScanRange& range) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_scanRange = range;
}

FZLogicWirelessShare::ScanRange FZLogicWirelessShare::scanRange() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_scanRange;
}

// Null while neither an injected module nor the logic centre is there; report() then does nothing.
std::shared_ptr<FZLogicReport> FZLogicWirelessShare::reportLogic() const {
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

void FZLogicWirelessShare::report(int64_t event) {
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->report(event);
}

void FZLogicWirelessShare::post(const char* name, const Value& parameter) {
    NSNotificationCenter_FZ::postNotificationName(name, parameter, this);
}

// Uses the per-host notification and not the finish one: it tells of one failed host, and the
// search goes on.
void FZLogicWirelessShare::postHostError(int32_t code, const char* text) {
    post(kFZNotificationRefreshWirelessShareHost, Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, text)));
}

// Copies the four bytes in native order; statusOf reads them back in the same process.
Value FZLogicWirelessShare::statusValue(int32_t status) {
    std::vector<uint8_t> bytes(sizeof status);
    std::memcpy(bytes.data(), &status, sizeof status);
    return Value(std::move(bytes));
}

// ---------------------------------------------------------------- host search

void FZLogicWirelessShare::reqSearchWirelessShareHost() {
    // Starts a search and drops the one before it. The module must be owned by a shared_ptr, as
    // shared_from_this is used below. Without an error the end of the search is announced later,
    // by responseRefreshWirelessShareHostFinishSSDP or by the engine scan that it starts.
    auto bag = qe_globalClassObject<FZReportData>();
    if (bag->iActionPromoter == -1) bag->iActionPromoter = 0;
    report(FZReportEventWirelessSearchHost);
    search_.reset();  // the search started last is the one kept
    // Blocks the earlier search left in the main queue carry the old number and are ignored when
    // they run.
    const uint64_t generation = ++generation_;
    {
        std::lock_guard<std::mutex> lock(g_scanMutex);
        // Engine events raised from here on find no owner, so an engine scan left over from an
        // earlier search cannot add hosts to this one.
        g_scanOwner.reset();
    }
    // The callbacks hold the module weakly, so a running search does not keep it alive.
    std::weak_ptr<FZLogicWirelessShare> weak = std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this());
    FZWirelessShareSearchCallbacks callbacks;
    callbacks.hostFound = [weak](const std::string& location, const std::function<bool()>& stopping) -> int32_t {
        std::shared_ptr<FZLogicWirelessShare> self = weak.lock();
        // -1 tells the search that the module is gone.
        return self ? self->responseRefreshWirelessShareHostSSDP(&location, stopping) : -1;
    };
    callbacks.finished = [weak, generation](int32_t status) {
        // The search thread does not touch the module's state here; the status is handled on the
        // main thread, after the generation check.
        RunLoop::main().performOnMain([weak, generation, status] {
            std::shared_ptr<FZLogicWirelessShare> self = weak.lock();
            if (self && self->generation_ == generation)
                self->responseRefreshWirelessShareHostFinishSSDP(statusValue(status));
        });
    };
    search_ = wireless_share_search_start(searchTarget(), std::move(callbacks));
    // Without a search object neither callback will come, so the end is announced here.
    if (!search_) {
        post(kFZNotificationRefreshWirelessShareHostFinish,
             Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, -1, kHostListFailed)));
    }
    qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList.clear();
}

void FZLogicWirelessShare::stopSearchWirelessShareHost() {
    // Raised before the search is torn down, so that whatever its thread queues during the
    // teardown is stale already.
    ++generation_;
    search_.reset();
    {
        std::lock_guard<std::mutex> lock(g_scanMutex);
        g_scanOwner.reset();
        // Together with the dropped owner this also discards scan events that are waiting in the
        // main queue with the old number.
        ++g_scanGeneration;
    }
    // Posted at once and whether or not a search was running, so a listener gets an end for each
    // stop.
    post(kFZNotificationRefreshWirelessShareHostFinish,
         Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, -11, kHostListFailed)));
    // Comes last: an event the engine raises before or during this call finds no owner.
    FZOzr().ozr_stop_lan_server_scan();
}

int32_t FZLogicWirelessShare::responseRefreshWirelessShareHostSSDP(const std::string* location,
                                                                   const std::function<bool()>& stopping) {
    // Called on the search thread for each location, while the rest of the search waits for the
    // description. A return of 0 says only that the answer was handed on, not that a host was
    // added; -1 means that the search is being stopped.
    std::weak_ptr<FZLogicWirelessShare> weak = std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this());
    // Read before the request, so an answer that arrives after a stop or restart is recognised as
    // old.
    const uint64_t generation = generation_.load();
    if (location == nullptr) {
        RunLoop::main().performOnMain([weak, generation] {
            std::shared_ptr<FZLogicWirelessShare> self = weak.lock();
            if (self && self->generation_ == generation) self->postHostError(-1, kHostListFailed);
        });
        return 0;
    }
    auto request = FZWirelessShareHttpRequest::requestWithURL("http://" + *location + "/qe_server_info");
    request->timeOutSeconds = kHostInfoTimeOut;
    request->maxBodyBytes = kHostInfoMaxBytes;
    // Blocks this thread for up to the time-out; the stopping test is handed over so that a stop
    // can end the wait early, which matters because the stop joins this thread.
    request->performSynchronously(stopping);
    if (stopping && stopping()) return -1;
    const std::string authority = *location;
    RunLoop::main().performOnMain([weak, generation, request, authority] {
        std::shared_ptr<FZLogicWirelessShare> self = weak.lock();
        // From here on the code is on the main thread, so the shared host list can be changed
        // without a lock.
        if (!self || self->generation_ != generation) return;
        if (request->error()) {
            self->post(kFZNotificationRefreshWirelessShareHost, Value(request->error()));
            return;
        }
        const auto& headers = request->responseHeaders();
        auto it = headers.find("set-cookie");
        // A server that answers without this header does not describe itself as a sharing host and
        // is left out without a notification. The same holds when the description is empty.
        if (it == headers.end()) return;
        std::shared_ptr<FZWirelessShareHostCellData> host = hostInfoByDescription(it->second);
        if (!host) return;
        if (host->strHostName.empty()) host->strHostName = FZWirelessShareUnknownHostName;
        // Address and port come from the location that answered; the description supplies just the
        // name, the file count and the password mark.
        splitAuthority(authority, &host->strIpAddr, &host->uPort);
        qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList.push_back(host);
        self->post(kFZNotificationRefreshWirelessShareHost, Value());
    });
    return 0;
}

// Decides how the first stage ends: an unreadable status gives -1, a non-zero one is passed on,
// and zero gives success if there are hosts. Zero with an empty list is not announced but starts
// the engine scan, which then posts the finish notification.
void FZLogicWirelessShare::responseRefreshWirelessShareHostFinishSSDP(const Value& status) {
    const std::optional<int32_t> s = statusOf(status);
    if (!s) {
        post(kFZNotificationRefreshWirelessShareHostFinish,
             Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, -1, kHostListFailed)));
        return;
    }
    if (*s != 0) {
        post(kFZNotificationRefreshWirelessShareHostFinish,
             Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, *s, kHostListDone)));
        return;
    }
    if (!qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList.empty()) {
        post(kFZNotificationRefreshWirelessShareHostFinish, Value());
        return;
    }
    reqSearchServerByOzr();
}

void FZLogicWirelessShare::reqSearchServerByOzr() {
    const ScanRange range = scanRange();
    // Zero-initialised, so that fields not set here reach the engine as zero.
    LAN_SCAN_REQUEST request{};
    request.server_handler = scanServerFound;
    request.done_handler = scanFinished;
    request.first_ip = range.firstIp;
    request.last_ip = range.lastIp;
    request.first_port = range.firstPort;
    request.last_port = range.lastPort;
    {
        std::lock_guard<std::mutex> lock(g_scanMutex);
        // Set before the scan starts, because the engine may raise its first event before the
        // start call returns; without an owner that event would be lost.
        g_scanOwner = std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this());
        ++g_scanGeneration;
    }
    const int32_t rc = FZOzr().ozr_start_lan_server_scan(&request);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lock(g_scanMutex);
            // A refused scan must not leave an owner behind, and its end is announced right here
            // with the engine's code.
            g_scanOwner.reset();
        }
        post(kFZNotificationRefreshWirelessShareHostFinish,
             Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, rc, kHostListFailed)));
        return;
    }
    qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList.clear();
}

// Main-thread end of scanServerFound; the record is that function's copy and is valid for the
// length of this call.
void FZLogicWirelessShare::responseRefreshWirelessShareHost(const LAN_SERVER* server) {
    if (server == nullptr) {
        postHostError(-1, kHostListFailed);
        return;
    }
    auto host = std::make_shared<FZWirelessShareHostCellData>();
    host->serverType = static_cast<int32_t>(server->kind);
    host->strIpAddr = fixedText(server->ip_text, sizeof server->ip_text);
    host->uPort = server->port;
    host->uFileNum = server->file_num;
    // The engine's flag is a number; any non-zero value counts as protected.
    host->bHasPassword = server->has_password != 0;
    host->strDescription = fixedText(server->cookie, sizeof server->cookie);
    // The name shown for the host is taken from the record's version field, with the placeholder
    // when that is empty.
    host->strHostName = fixedText(server->version, sizeof server->version);
    if (host->strHostName.empty()) host->strHostName = FZWirelessShareUnknownHostName;
    qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList.push_back(host);
    post(kFZNotificationRefreshWirelessShareHost, Value());
}

void FZLogicWirelessShare::responseRefreshWirelessShareHostFinish(const Value& status) {
    {
        std::lock_guard<std::mutex> lock(g_scanMutex);
        // The scan is over, so the module is released from it before listeners are told; a
        // listener may start a new search from the notification, and clearing afterwards would
        // remove the new owner.
        g_scanOwner.reset();
    }
    const std::optional<int32_t> s = statusOf(status);
    if (!s) {
        post(kFZNotificationRefreshWirelessShareHostFinish,
             Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, -1, kHostListFailed)));
    } else if (*s == 0) {
        // Success here does not mean that hosts were found. This is the last stage, so an empty
        // list is announced as it is.
        post(kFZNotificationRefreshWirelessShareHostFinish, Value());
    } else {
        post(kFZNotificationRefreshWirelessShareHostFinish,
             Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, *s, kHostListDone)));
    }
}

std::shared_ptr<FZWirelessShareHostCellData> FZLogicWirelessShare::hostInfoByDescription(
    const std::string& description) {
    // Single bytes, at most 1,023; a byte above 254 ends the text.
    std::string text = description.substr(0, 1023);
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) > 254) {
            text.resize(i);
            break;
        }
    }
    // Nothing to read gives null. Any other text gives a host, whose fields keep their defaults
    // where a key is missing.
    if (text.empty()) return nullptr;
    auto host = std::make_shared<FZWirelessShareHostCellData>();
    // The name is what stands between the first "&" after "version=" and the next ";". In
    // "version=1&PC;file_num=12;password=1" the "&" is at 9 and the ";" at 12, which gives "PC".
    // If either mark is missing the name stays empty and the caller fills in the placeholder.
    const size_t version = text.find("version=");
    if (version != std::string::npos) {
        const size_t amp = text.find('&', version + 8);
        if (amp != std::string::npos) {
            const size_t semi = text.find(';', amp + 1);
            if (semi != std::string::npos)
                host->strHostName = text.substr(amp + 1, std::min<size_t>(semi - amp - 1, 1023));
        }
    }
    // The count needs its closing ";": in the same example 12 is read, while a text ending in
    // "file_num=12" leaves the count unset.
    const size_t files = text.find("file_num=");
    if (files != std::string::npos) {
        const size_t semi = text.find(';', files + 9);
        if (semi != std::string::npos) {
            const int64_t n = decimal(std::string_view(text).substr(files + 9, std::min<size_t>(semi - files - 9, 63)));
            host->uFileNum = static_cast<uint32_t>(n);
        }
    }
    const size_t password = text.find("password=");
    if (password != std::string::npos) {
        const size_t semi = text.find(';', password + 9);
        // Unlike the other two fields this one may end the text without a ";"; then a single
        // character is read, so a final "password=1" still marks the host as protected.
        const std::string_view digits = semi != std::string::npos
                                            ? std::string_view(text).substr(password + 9, semi - password - 9)
                                            : std::string_view(text).substr(password + 9, 1);
        host->bHasPassword = decimal(digits) != 0;
    }
    return host;
}

// ---------------------------------------------------------------- folders

void FZLogicWirelessShare::reqRefreshWirelessShareTask(uint32_t index, const std::string& requestPath,
                                                       const std::optional<std::string>& hostPassword) {
    // Asks a host for one folder; the answer comes to responseRefreshWirelessShareTask through the
    // delegate set here. The cancelled mark is cleared because cancelOpenWirelessFolder leaves it
    // set.
    auto client = FZWirelessShareInterface::defaultWirelessShareInterface();
    client->setDelegate(std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this()));
    client->setBUICanceled(false);
    // Only the root folder counts as connecting to a host; going into subfolders is not reported.
    if (requestPath == "/") report(FZReportEventWirelessConnectHost);
    auto data = qe_globalClassObject<FZWirelessShareData>();
    const auto& hosts = data->marWirelessShareHostList;
    // An index past the end falls back to the first host: index 5 with two hosts gives host 0. An
    // empty list ends in the not-found error.
    std::shared_ptr<FZWirelessShareHostCellData> host =
        hosts.empty() ? nullptr : (index < hosts.size() ? hosts[index] : hosts.front());
    if (!host) {
        post(kFZNotificationRefreshWirelessShareTask,
             Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kNotFound)));
        return;
    }
    // The password of the host in use, for the statistics; memory only.
    data->strPassWord = hostPassword.value_or(std::string());
    // The password is handed over as an optional, so "none given" stays distinct from an empty
    // one, although the copy above stores both as "". A non-zero result means that the request was
    // refused, so the error is posted here.
    if (client->requestRefreshWirelessShareFileList(host->strIpAddr, host->uPort, requestPath, hostPassword) != 0) {
        post(kFZNotificationRefreshWirelessShareTask,
             Value(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "请求主机任务列表参数有误~~")));
    }
}

void FZLogicWirelessShare::cancelOpenWirelessFolder() {
    auto client = FZWirelessShareInterface::defaultWirelessShareInterface();
    // The mark is set before the transfer is cancelled, so it is already in place if the
    // cancelling leads to a reply.
    client->setBUICanceled(true);
    client->cancelOpenFolder();
    post(kFZNotificationRefreshWirelessShareTask,
         Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorUserCancelled, kUserCancelled)));
}

// Passes the answer on; the second value is not used.
void FZLogicWirelessShare::responseRefreshWirelessShareTask(const std::shared_ptr<NSError>& error, const Value&) {
    post(kFZNotificationRefreshWirelessShareTask, error ? Value(error) : Value());
}

// ---------------------------------------------------------------- download tasks

std::shared_ptr<NSError> FZLogicWirelessShare::reqCreateWirelessShareTask(
    uint32_t index, const std::vector<std::shared_ptr<FZWirelessShareFileCellData>>* list) {
    // Returns an error when nothing was started and null when the request was accepted; the final
    // outcome follows as a notification. As with hosts, an index past the end takes the first
    // entry.
    std::shared_ptr<FZWirelessShareFileCellData> entry;
    if (list != nullptr && !list->empty()) entry = index < list->size() ? (*list)[index] : list->front();
    if (!entry) return NSError_FZ::errorWithDomain(FZOzrErrorDomain, -1, "index 无效");
    if (entry->strDownloadURL.empty()) return NSError_FZ::errorWithDomain(FZOzrErrorDomain, -1, "创建任务url为空");
    auto client = FZWirelessShareInterface::defaultWirelessShareInterface();
    // Set before the request, so that its reply reaches responseCreateWirelessShareTask of this
    // module.
    client->setDelegate(std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this()));
    const int32_t rc = client->requestTryCreateWirelessShareTask(entry->strDownloadURL, entry->ullTaskSize,
                                                                 entry->strTaskName, entry->strCid);
    if (rc != 0) return NSError_FZ::errorWithDomain(FZOzrErrorDomain, rc, kCreateFailed);
    // The statistics data is filled after the request was accepted and before the event is
    // reported. The list holds the same file objects and not copies of them.
    auto bag = qe_globalClassObject<FZReportData>();
    ValueArray entries;
    for (const auto& e : *list) entries.push_back(Value(e));
    bag->user_data = Value(std::move(entries));
    bag->iActionFileIndex = static_cast<int>(index);
    report(FZReportEventWirelessDownloadFile);
    return nullptr;
}

void FZLogicWirelessShare::responseCreateWirelessShareTask(const std::shared_ptr<NSError>& error,
                                                           const Value& userdata) {
    // Without a dictionary there are no task details to work with, so the result is simply
    // announced.
    if (userdata.dictionary() == nullptr) {
        post(kFZNotificationCreateWirelessShareTask, error ? Value(error) : Value());
        return;
    }
    // An error with code 2 does not end the creation: the task is still created from the details
    // below. Other errors are announced and stop here.
    if (error && error->code() != 2) {
        post(kFZNotificationCreateWirelessShareTask, Value(error));
        return;
    }
    const std::string url = userdata.objectForKey("url").stringValue();
    const std::string name = userdata.objectForKey("name").stringValue();
    // The size travels as decimal text: "1048576" becomes 1048576, and text without digits becomes
    // 0.
    const uint64_t size = std::strtoull(userdata.objectForKey("size").stringValue().c_str(), nullptr, 10);
    const std::string cid = userdata.objectForKey("cid").stringValue();
    const int32_t rc = createWirelessShareTask(url, size, name, cid);
    post(kFZNotificationCreateWirelessShareTask,
         rc != 0 ? Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, rc, kCreateFailed)) : Value());
}

void FZLogicWirelessShare::responseCreateWirelessShareLittleTask(const std::shared_ptr<NSError>& error,
                                                                 const Value& userdata) {
    if (userdata.dictionary() == nullptr) {
        post(kFZNotificationCreateWirelessShareTask, error ? Value(error) : Value());
        return;
    }
    // Creates a task for a local file in the download folder, instead of one that downloads from
    // the host's address.
    const std::string folder = qe_globalClassObject<FZAppData>()->strOzrDownloadPath;
    const std::string name = userdata.objectForKey("name").stringValue();
    const uint64_t size = std::strtoull(userdata.objectForKey("size").stringValue().c_str(), nullptr, 10);
    const std::string cid = userdata.objectForKey("cid").stringValue();
    OZR_CREATE_TASK_PARAM p{};
    p.kind = OZR_TASK_CREATE_LOCAL_FILE;
    // The parameter record points into the local strings, which have to stay alive and unchanged
    // until ozr_create_task returns.
    p.directory = folder.c_str();
    p.directory_length = static_cast<uint32_t>(folder.size());
    p.file_name = name.c_str();
    p.file_name_length = static_cast<uint32_t>(name.size());
    p.cid = isHex40(cid) ? cid.c_str() : nullptr;
    p.file_size = size;
    uint32_t taskId = 0;
    // An empty folder or name skips the engine call and takes the same way as a failed creation.
    const int32_t rc = folder.empty() || name.empty() ? -1 : FZOzr().ozr_create_task(&p, &taskId);
    if (rc != 0) {
        // Falls back to an ordinary download task built from the same details. The error is passed
        // as null, so the one received here cannot stop that attempt.
        responseCreateWirelessShareTask(nullptr, userdata);
        return;
    }
    post(kFZNotificationCreateWirelessShareTask, error ? Value(error) : Value());
}

int32_t FZLogicWirelessShare::createWirelessShareTask(const std::string& url, uint64_t filesize,
                                                      const std::string& filename, const std::string& cid) {
    // Returns the engine's code, -1 for an empty address or FZLogicErrorLocalDiskFull; the caller
    // turns it into a notification.
    if (url.empty()) return -1;
    // Space that tasks not yet started will need is still reported as free by the system, so it is
    // subtracted first.
    const uint64_t claimed = FZOzr().ozr_get_unstarted_tasks_file_size();
    const uint64_t free = UIDevice_FZ::getFreeDiskSpace();
    // The first test keeps the unsigned subtraction from wrapping. With 10 GB free and 4 GB
    // claimed, a file of 6 GB passes and one of 7 GB is refused.
    if (free <= claimed || free - claimed < filesize) return FZLogicErrorLocalDiskFull;
    // Kept in a local variable because the record below points to its characters.
    const std::string name = FZWirelessShareSafeFileName(filename);
    OZR_CREATE_TASK_PARAM p{};
    p.kind = OZR_TASK_CREATE_BY_LAN_URL;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.file_name = name.c_str();
    p.file_name_length = static_cast<uint32_t>(name.size());
    // The engine reads exactly 40 hexadecimal characters.
    p.cid = isHex40(cid) ? cid.c_str() : nullptr;
    p.file_size = filesize;
    uint32_t taskId = 0;
    return FZOzr().ozr_create_task(&p, &taskId);
}

// ---------------------------------------------------------------- opening

void FZLogicWirelessShare::reqOpenWirelessTask(uint32_t index) {
    auto data = qe_globalClassObject<FZWirelessShareData>();
    const auto& files = data->marWirelessShareFileList;
    // Here an index past the end is not replaced by the first entry; it ends in the not-found
    // error, as does a name for which no path in the buffer folder results.
    std::shared_ptr<FZWirelessShareFileCellData> entry = index < files.size() ? files[index] : nullptr;
    const std::optional<std::string> path =
        entry ? FZWirelessSharePathInFolder(qe_globalClassObject<FZAppData>()->strBufferPath, entry->strTaskName)
              : std::nullopt;
    if (!entry || !path) {
        post(kFZNotificationOpenWirelessShareTask,
             Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kNotFound)));
        return;
    }
    // Published before the download begins, so the path is known by the time the finish
    // notification goes out.
    qe_globalClassObject<FZBufferData>()->strBufferFilePath = *path;
    auto request = FZWirelessShareHttpRequest::requestWithURL(entry->strDownloadURL);
    request->downloadDestinationPath = *path;
    // Lifts the size limit, as the body is a whole media file written to disk.
    request->maxBodyBytes = UINT64_MAX;
    request->idleTimeOut = true;
    std::weak_ptr<FZLogicWirelessShare> weak = std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this());
    // The module owns the request and the request owns its handlers; a strong reference here would
    // close that circle and neither would be released.
    request->didFinish = [weak](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        if (auto self = weak.lock()) self->downloadFinished(r);
    };
    request->didFail = [weak](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        if (auto self = weak.lock()) self->downloadFailed(r);
    };
    // Stored before the start, so that a handler that runs early finds its own request when it
    // compares.
    theOpenningRequest = request;
    request->startAsynchronous();
}

void FZLogicWirelessShare::cancelOpenWirelessTask() {
    // Cancels a running download if there is one; the cancelled notification is posted in either
    // case.
    if (theOpenningRequest) theOpenningRequest->cancel();
    theOpenningRequest.reset();
    post(kFZNotificationOpenWirelessShareTask,
         Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorUserCancelled, kUserCancelled)));
}

void FZLogicWirelessShare::downloadFinished(const std::shared_ptr<FZWirelessShareHttpRequest>& request) {
    // The comparison keeps a late answer to an earlier request from clearing a newer one that has
    // taken its place.
    if (theOpenningRequest == request) theOpenningRequest.reset();
    const int status = request->responseStatusCode();
    // A completed transfer is not yet a success: a 404 answer also arrives here and is posted as
    // an error with code 404. Only 200 to 299 counts as opened.
    if (status < 200 || status >= 300) {
        post(kFZNotificationOpenWirelessShareTask,
             Value(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, status, "服务器响应错误")));
        return;
    }
    post(kFZNotificationOpenWirelessShareTask, Value());
}

void FZLogicWirelessShare::downloadFailed(const std::shared_ptr<FZWirelessShareHttpRequest>& request) {
    if (theOpenningRequest == request) theOpenningRequest.reset();
    // The error is posted anew in the interface domain with its code and text kept; without a
    // cause the code is -1 and the text empty.
    const std::shared_ptr<NSError>& cause = request->error();
    post(kFZNotificationOpenWirelessShareTask,
         Value(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, cause ? static_cast<int32_t>(cause->code()) : -1,
                                           cause ? cause->localizedDescription() : std::string())));
}

void FZLogicWirelessShare::destoryWirelessShareVodTask(uint32_t taskId, int32_t deleteFile) {
    // The engine's result is not looked at, and no notification is posted.
    FZOzr().ozr_delete_task(taskId, deleteFile);
}

// ---------------------------------------------------------------- subtitles

void FZLogicWirelessShare::findSubTitlesForPlayer(const std::string& videoName) {
    // The video's name without its extension is the prefix a subtitle has to match. For
    // "movie.en.mkv" it is "movie.en", so "movie.en.srt" and "movie.en.2.ass" fit while
    // "movie.srt" does not.
    const std::string base = withoutExtension(videoName);
    std::weak_ptr<FZLogicWirelessShare> weak = std::static_pointer_cast<FZLogicWirelessShare>(shared_from_this());
    // Runs once, a tenth of a second after this returns, so the caller gets no result directly.
    // The file list is read when the timer fires, not when the search is asked for.
    NSTimer::scheduledTimerWithTimeInterval(0.1, false, [weak, base](NSTimer&) {
        std::shared_ptr<FZLogicWirelessShare> self = weak.lock();
        if (!self) return;
        auto data = qe_globalClassObject<FZWirelessShareData>();
        auto play = qe_globalClassObject<FZPlayData>();
        for (const auto& entry : data->arWirelessShareCurrentFileList) {
            if (!entry) continue;
            const std::string ext = extensionOf(entry->strTaskName);
            // The comparison is case-sensitive, so these three are matched in lower case.
            if (ext != "srt" && ext != "ass" && ext != "ssa") continue;
            if (withoutExtension(entry->strTaskName).rfind(base, 0) != 0) continue;
            auto subtitle = std::make_shared<FZPlayDataSubTitle>();
            subtitle->strSubTitleName = entry->strTaskName;
            subtitle->strUrl = entry->strDownloadURL;
            // Matches are added to what the player data already holds; entries from an earlier
            // call are not removed here.
            play->marSubTitles.push_back(subtitle);
        }
        // Posted even when nothing matched, so that a listener waiting for the result can go on.
        self->post(kFZNotificationVodGetSubTitle, Value());
    });
}
