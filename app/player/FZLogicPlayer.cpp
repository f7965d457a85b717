/*
 * Drives one video through the player bridge: an operation asks the bridge for something, the
 * bridge answers through an rsp method, and that method updates the shared play data and the
 * timers and posts a notification. A definition switch is a chain of such answers: close, reopen,
 * seek to the remembered position, with switchFlag telling these steps from an ordinary close or
 * seek. The timers are created at a video's first successful load and pass bridge readings on to
 * weakly held delegates. Subtitle files are fetched on detached threads through libcurl and a disk
 * cache, and their outcome is applied on the main thread. loadPlayerModular has to run before
 * setVideoRender, which does nothing without a bridge.
 */
#include "player/FZLogicPlayer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud/FZLogicVod.h"
#include "core/FZAppData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/device_facts.h"
#include "platform/run_loop.h"
#include "player/FZLogicPlayerStatistics.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIApplication.h"
#include "ui/UIScreen.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSubtitleChoiceEvent = 35;
const char* const kSubtitleNotFound = "没有找到该文件。";

// Whole seconds (truncated), NaN as 0 and the value kept inside int64.
int64_t wholeSeconds(double seconds) {
    // NaN is the one value that differs from itself. It has to go before the clamp, which would
    // let it through to the cast.
    if (!(seconds == seconds)) return 0;
    // Converting a double outside the int64 range is undefined, so infinities and huge values stop
    // at 1e12 first. The cast drops the fraction towards zero: 12.9 gives 12 and -0.5 gives 0.
    return static_cast<int64_t>(std::clamp(seconds, -1e12, 1e12));
}

// Wraps a player library code in an error with an empty message; observers tell results apart by
// domain and code. The code is narrowed to 32 bits here.
std::shared_ptr<NSError> playerError(const char* domain, int64_t code) {
    return NSError_FZ::errorWithDomain(domain, static_cast<int32_t>(code), "");
}

// ---------------------------------------------------------------- files --

bool readWholeFile(const std::string& path, std::string* out) {
    // Leaves *out untouched when the file cannot be opened. An empty file counts as read and gives
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Writes through a temporary file beside the destination and a rename, so
// that the destination holds either its old content or the whole new one.
bool writeFileAtomically(const std::string& path, const std::string& data) {
    const fs::path dest(path);
    // The temporary file has to share the destination's directory, because rename does not work
    // across file systems. For /docs/a.srt the template is /docs/.a.srt.XXXXXX, whose last six
    // characters mkstemp replaces to make a new, unique name.
    std::string tmpl = (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    size_t off = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from the offset reached. Empty
    // data skips the loop and produces an empty file.
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. Its own failure counts too, since a delayed write error can surface there.
    ok = ::close(fd) == 0 && ok;
    // Renaming replaces an existing destination in one step. If anything before it failed, the
    // destination is left alone and the temporary file is removed.
    if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmpl.c_str());
    return false;
}

// ----------------------------------------------------------- HTTP cache --
//
// A GET that revalidates a cached copy with the server (ETag and
// Last-Modified) and falls back on that copy when the load fails. The cache
// keeps one body and its validators per URL.

struct CachedFetch {
    std::string body;
    bool ok = false;        // body holds the resource
    bool tooLarge = false;  // the server's body passed the cap
    // Stays null when the server did answer but with an unusable status, or when the body was too
    // large. Callers therefore have to test ok as well and not take a null error for success.
    std::shared_ptr<NSError> transportError;
};

// State of one transfer, shared by the body and header callbacks through their user pointer. It
// has to outlive curl_easy_perform, which is why fetchRevalidated keeps it on its own stack.
struct CurlSink {
    std::string body;
    size_t cap = 0;
    bool tooLarge = false;
    std::string etag, lastModified;
};

size_t curlWrite(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<CurlSink*>(user);
    const size_t n = size * count;
    // Checked before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
    // held, a block of 2 is taken and a block of 3 ends the transfer.
    if (sink->body.size() + n > sink->cap) {
        sink->tooLarge = true;
        return 0;  // stops the transfer
    }
    sink->body.append(data, n);
    return n;
}

size_t curlHeader(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<CurlSink*>(user);
    const size_t n = size * count;
    // libcurl hands over one header line at a time, without a terminating null, so the length has
    // to come from size and count.
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive and arrive in lower case over HTTP/2, so they are
        // lowered before comparing. The cast to unsigned char is needed because tolower is
        // undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        if (name == "etag") sink->etag = line.substr(v);
        if (name == "last-modified") sink->lastModified = line.substr(v);
    } else if (line.rfind("HTTP/", 0) == 0) {
        // libcurl reports the headers of each response in a redirect chain. Without this reset, a
        // validator from the redirect could be stored with the body of the final answer.
        sink->etag.clear();  // a new answer (after a redirect) starts afresh
        sink->lastModified.clear();
    }
    // Returning any other number than the bytes received would make libcurl abort the transfer, so
    // header lines of no interest are reported as consumed too.
    return n;
}

// Translates libcurl results into the error codes of the HTTP domain, so that observers need not
// know libcurl. The four cases of a connection that broke off midway share one code.
int64_t urlErrorCode(CURLcode rc) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
            return QEHttpErrorBadURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return QEHttpErrorUnsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
            return QEHttpErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return QEHttpErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return QEHttpErrorTimedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return QEHttpErrorNetworkConnectionLost;
        default:
            return QEHttpErrorUnknown;
    }
}

// Turns a URL of any length into a short file name of at least 16 hexadecimal digits. Different
// URLs can hash alike, so the name alone proves nothing: the .meta file repeats the URL and
// fetchRevalidated compares it.
std::string cacheKey(const std::string& url) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(url));
    return buf;
}

// Blocks until the transfer ends, so it belongs on a worker thread. The outcome is one of four: a
// body with ok set, tooLarge, a transport error, or none of these when the status was unusable.
CachedFetch fetchRevalidated(const std::string& url, const std::string& cacheDir, size_t cap) {
    CachedFetch out;
    std::error_code ec;
    // A failure here is ignored on purpose of the flow below: reads then find no copy, cache
    // writes fail without effect on the result, and the download itself still goes ahead.
    fs::create_directories(cacheDir, ec);
    const std::string key = (fs::path(cacheDir) / cacheKey(url)).string();
    std::string cachedBody, meta;
    // A body without its .meta file cannot be matched to a URL or revalidated, so both have to be
    // readable for the copy to count.
    const bool cached = readWholeFile(key + ".body", &cachedBody) && readWholeFile(key + ".meta", &meta);
    std::string cachedUrl, cachedEtag, cachedModified;
    if (cached) {
        // The .meta file has three lines: URL, ETag, Last-Modified. A validator the server did not
        // send is an empty line, which keeps the order fixed.
        std::istringstream m(meta);
        std::getline(m, cachedUrl);
        std::getline(m, cachedEtag);
        std::getline(m, cachedModified);
    }
    // Rejects the copy of another URL with the same hash, and one larger than the cap of this
    // call, so the cap holds for cached bodies as well as fresh ones.
    const bool haveCopy = cached && cachedUrl == url && cachedBody.size() <= cap;

    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        out.transportError = NSError_FZ::errorWithDomain(QEHttpErrorDomain, QEHttpErrorUnknown, "no HTTP client");
        return out;
    }
    CurlSink sink;
    sink.cap = cap;
    curl_slist* headers = nullptr;
    // Validators are sent only along with a usable copy. Otherwise the server could answer 304 and
    // there would be no body to return.
    if (haveCopy && !cachedEtag.empty()) headers = curl_slist_append(headers, ("If-None-Match: " + cachedEtag).c_str());
    if (haveCopy && !cachedModified.empty())
        headers = curl_slist_append(headers, ("If-Modified-Since: " + cachedModified).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Limits both the first address and redirect targets to HTTP and HTTPS. Without the redirect
    // option a server could point the transfer at another scheme that libcurl supports.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its time-outs, which matters because transfers run on
    // threads other than the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Stops a transfer early when the server declares a length above the cap. curlWrite still
    // counts the bytes, since a length may be absent.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curlHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The header list is not copied by libcurl and has to stay alive until the transfer is over,
    // so it is freed here and not after setting the option. Freeing a null list is allowed.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Has to come before the general error test: a transfer stopped by curlWrite also ends with an
    // error code, and would otherwise be answered from the cached copy or reported as a transport
    // error.
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        out.tooLarge = true;
        return out;
    }
    if (rc != CURLE_OK) {
        // An unreachable server counts as success when a copy exists, so a subtitle fetched once
        // can still be loaded offline.
        if (haveCopy) {
            out.body = std::move(cachedBody);
            out.ok = true;
            return out;
        }
        out.transportError = NSError_FZ::errorWithDomain(QEHttpErrorDomain, static_cast<int32_t>(urlErrorCode(rc)),
                                                         curl_easy_strerror(rc));
        return out;
    }
    if (status == 200) {
        // The body moves into the result first and is written to the cache from there. The results
        // of both writes are ignored, since the caller already has what it needs.
        out.body = std::move(sink.body);
        out.ok = true;
        writeFileAtomically(key + ".body", out.body);
        writeFileAtomically(key + ".meta", url + "\n" + sink.etag + "\n" + sink.lastModified + "\n");
        return out;
    }
    // A 304 confirms the copy, and a server-side failure (500 and above) says nothing against it,
    // so both use it. A 404 does not, and leaves ok false even when a copy exists.
    if (haveCopy && (status == 304 || status >= 500)) {
        out.body = std::move(cachedBody);
        out.ok = true;
    }
    return out;  // another status without a copy: no file
}

// Accepts absolute HTTP and HTTPS addresses with a host. With no flags set, the parser refuses
// text without a scheme, so a bare path such as /docs/a.srt gives false.
bool isFetchableUrl(const std::string& text) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    ok = ok && scheme != nullptr && (std::string(scheme) == "http" || std::string(scheme) == "https");
    // Both strings are allocated by libcurl and have to go back through curl_free, which takes the
    // null left by a failed step.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

// ================================================================ module ==

FZLogicPlayer::FZLogicPlayer() {
    // The handlers capture a plain this, because no weak reference can be had while the
    // constructor runs: no shared_ptr owns the object yet. The destructor has to remove the
    // observers for that reason.
    NSNotificationCenter& center = NSNotificationCenter::defaultCenter();
    center.addObserver(
        this, [this](const NSNotification&) { bScreenConnect = true; }, UIScreenDidConnectNotification);
    center.addObserver(
        this, [this](const NSNotification&) { bScreenConnect = false; }, UIScreenDidDisconnectNotification);
    center.addObserver(
        this, [this](const NSNotification& n) { applicationWillEnterForeground(n); },
        UIApplicationWillEnterForegroundNotification);
    center.addObserver(
        this, [this](const NSNotification& n) { applicationDidEnterBackground(n); },
        UIApplicationDidEnterBackgroundNotification);
}

FZLogicPlayer::~FZLogicPlayer() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // Includes the subtitle reload timer, which closeAllTimer leaves out. The timer callbacks hold
    // weak references, so none of them can reach the destroyed player.
    for (auto* t : {&currentPosTimer, &downLoadRateTimer, &bufferPercentTimer, &subtitleReloadTimer_}) {
        if (*t) (*t)->invalidate();
    }
}

// Gives the support core's manager, or one owned by the player when the core has none, so the
// result is never null. The fallback is created at first need, hence the const_cast in a const
// accessor.
std::shared_ptr<FZModularManager> FZLogicPlayer::modularManager() const {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    if (core && core->modularManager) return core->modularManager;
    auto* self = const_cast<FZLogicPlayer*>(this);
    if (!self->ownManager_) self->ownManager_ = std::make_shared<FZModularManager>();
    return self->ownManager_;
}

std::shared_ptr<FZPlayerBridge> FZLogicPlayer::playerModular() const { return modularManager()->playerModular; }

// A collaborator handed in through the setter wins over the logic centre's. The result can be null
// before the centre exists, so callers test it; vod and report follow the same rule.
std::shared_ptr<FZLogicPlayerStatistics> FZLogicPlayer::statistics() const {
    if (statistics_) return statistics_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->playerStatisticsLogic : nullptr;
}

std::shared_ptr<FZLogicVod> FZLogicPlayer::vod() const {
    if (vod_) return vod_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodLogic : nullptr;
}

std::shared_ptr<FZLogicReport> FZLogicPlayer::report() const {
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

void FZLogicPlayer::post(const char* name, const std::shared_ptr<NSError>& error) {
    // Success travels as an empty Value, so an observer sees a failure exactly when the parameter
    // holds an error.
    NSNotificationCenter_FZ::postNotificationName(name, error ? Value(error) : Value(), this);
}

// ------------------------------------------------------------ operations --

void FZLogicPlayer::loadPlayerModular() {
    std::shared_ptr<FZModularManager> manager = modularManager();
    // An existing bridge is kept, so repeated calls do not replace one that is in use. Statistics
    // are started on each call.
    if (!manager->playerModular) manager->setPlayerModular(FZPlayerBridge::create());
    if (auto s = statistics()) s->start();
}

void FZLogicPlayer::setVideoRender(const std::shared_ptr<videoView>& view) {
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    if (!bridge) return;
    bridge->setVideoRenderObject(view);
    // shared_from_this requires that a shared_ptr already owns the player. The bridge's answers
    // come back through this registration, so without it no rsp method would run.
    bridge->playerSetObservation(std::static_pointer_cast<FZLogicPlayer>(shared_from_this()));
}

void FZLogicPlayer::loadLocalUrl() {
    // Plays a file without choosing an address or passing a cookie. Storing the path in
    // strCurrentUrl lets loadCurrentUrl open the same file again.
    auto play = qe_globalClassObject<FZPlayData>();
    if (auto s = statistics()) s->loadStart();
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->load(play->strLocalUrl);
    play->strCurrentUrl = play->strLocalUrl;
}

namespace {

// Opens an address: a cloud address with its cookie through the open
// request; a path on the phone (no scheme), which has no cookie, directly.
void openAddress(FZPlayerBridge& bridge, const std::string& url, const std::string& cookie) {
    if (url.find("://") == std::string::npos) {
        bridge.load(url);
    } else {
        bridge.loadAttachCookie(url, cookie);
    }
}

}  // namespace

// Serves the first opening and the reopen of a switch. An address already in strCurrentUrl wins
// and is opened without a new loadStart; otherwise the normal address is preferred over the high
// one and remembered.
void FZLogicPlayer::loadCurrentUrl() {
    auto play = qe_globalClassObject<FZPlayData>();
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    if (!play->strCurrentUrl.empty()) {
        // The reopen of a definition switch.
        if (bridge) openAddress(*bridge, play->strCurrentUrl, play->strCookie);
        return;
    }
    if (auto s = statistics()) s->loadStart();
    std::string url;
    if (!play->strNormalUrl.empty()) {
        url = play->strNormalUrl;
    } else if (!play->strHighUrl.empty()) {
        url = play->strHighUrl;
    } else {
        return;  // nothing usable: the screen's load time-out ends the wait
    }
    if (bridge) openAddress(*bridge, url, play->strCookie);
    play->strCurrentUrl = url;
}

void FZLogicPlayer::play() {
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->play();
}

void FZLogicPlayer::pause() {
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->pause();
}

// Stops the timers before asking the bridge to close, so no tick reads a closing player. The work
// ends in rspCloseResult, which posts the notification and drops the bridge.
void FZLogicPlayer::close() {
    closeAllTimer();
    if (subtitleReloadTimer_) {
        subtitleReloadTimer_->invalidate();
        subtitleReloadTimer_.reset();
    }
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->close();
}

void FZLogicPlayer::seek(float seconds) {
    // Parks the position timer so that a tick does not show the old position while the seek is
    // under way; rspSeekResult wakes it on success. A negative target becomes 0.
    if (currentPosTimer) currentPosTimer->setFireDate(NSTimer::kDistantFuture);
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular())
        bridge->setSeek(std::max<int64_t>(wholeSeconds(seconds), 0));
    if (auto s = statistics()) s->seekRecord();
}

void FZLogicPlayer::setPanSeek(float seconds) {
    // Keeps the target within the video. With a total of 100 s, 130 becomes 100 and -3 becomes 0;
    // while the total is still 0, any input gives 0.
    const float total = qe_globalClassObject<FZPlayData>()->fVideoTotalTime;
    float value = seconds;
    // Written as a negated comparison because every comparison with NaN is false: value < 0 would
    // let NaN pass.
    if (!(value >= 0.0f)) value = 0.0f;  // NaN too
    if (value > total) value = total;
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->setSeek(wholeSeconds(value));
    if (auto s = statistics()) s->seekRecord();
}

void FZLogicPlayer::setRenderEnabled(bool enabled) {
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->setRenderEnable(enabled);
}

void FZLogicPlayer::setVideoAlignmode(int mode) {
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->setPlayerMovieMode(mode);
}

int FZLogicPlayer::videoAlignmode() {
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    return bridge ? bridge->getPlayerMovieMode() : 0;
}

void FZLogicPlayer::setSubtitleFontSize(int size) {
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->setSubtitleFontSize(size);
}

void FZLogicPlayer::setDisableDolby(bool disable) { FZPlayerBridge::setRefusedAudioCodecs(disable); }

bool FZLogicPlayer::disableDolby() { return FZPlayerBridge::refusedAudioCodecs(); }

// ----------------------------------------------------- definition switch --

void FZLogicPlayer::setMovieDefinition(int definition) {
    auto play = qe_globalClassObject<FZPlayData>();
    if (definition == 2) play->strCurrentUrl = play->strHighUrl;
    if (definition == 1) play->strCurrentUrl = play->strNormalUrl;
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    if (!bridge) return;
    pauseAllTimer();
    // Has to be set before the close request: rspCloseResult looks at it to decide between
    // reopening and ending the playback.
    switchFlag = true;
    int64_t position = 0;
    // The position has to be read before the close. rspLoadResult picks it up from iVideoStartTime
    // after the reopen; a failed or negative reading restarts the video at 0.
    if (bridge->getCurrentPos(&position) != 0 || position < 0) position = 0;
    play->iVideoStartTime = static_cast<int>(position);
    bridge->close();
    if (auto s = statistics()) s->playerSwitchMovieDefinition(definition);
}

// --------------------------------------------------------- bridge results --

void FZLogicPlayer::rspLoadResult(int64_t code) {
    auto play = qe_globalClassObject<FZPlayData>();
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    std::shared_ptr<NSError> error;
    if (code != 0) {
        error = playerError(kPlayerLoadErrorDomain, code);
        if (auto s = statistics()) s->setLPlayResult(static_cast<long>(code));
        switchFlag = false;
    } else {
        const int start = play->iVideoStartTime;
        if (play->fVideoTotalTime != 0.0f) {
            // The reopen of a switch: the timers go on, the loaded subtitle
            // comes back a little later.
            reclokAllTimer();
            const std::optional<std::string> subtitle = currentSubtitlePath();
            if (subtitle && !subtitle->empty()) {
                // A second switch within the delay replaces the pending reload, so one timer at
                // most is waiting. The weak reference keeps the timer from prolonging the player's
                // life.
                if (subtitleReloadTimer_) subtitleReloadTimer_->invalidate();
                std::weak_ptr<NSObject> weak = weak_from_this();
                const std::string path = *subtitle;
                subtitleReloadTimer_ =
                    NSTimer::scheduledTimerWithTimeInterval(kSubtitleReloadDelay, false, [weak, path](NSTimer&) {
                        auto self = std::static_pointer_cast<FZLogicPlayer>(weak.lock());
                        if (!self) return;
                        self->subtitleReloadTimer_.reset();
                        if (std::shared_ptr<FZPlayerBridge> b = self->playerModular()) b->loadSubtitleWithPath(path);
                    });
            }
        } else {
            int64_t total = 0;
            if (!bridge || bridge->getTotalTime(&total) != 0 || total < 0) total = 0;
            play->fVideoTotalTime = static_cast<float>(total);
            startAllTimer();
            // Empties the list of the previous video before the new one is requested. A download
            // still running keeps its own reference to its entry, so clearing does not leave it
            // dangling.
            play->marSubTitles.clear();
            if (std::shared_ptr<FZLogicVod> v = vod()) {
                v->reqGetSubTitle();
                if (play->iPlayType == 0) v->reqGetScreenSnpt();
            }
        }
        if (bridge) {
            bridge->setVideoRect();
            bridge->setAudioCodec();
        }
        if (start != 0) {
            // A start at or past the end falls back to 0, because getCurrentPos closes the video
            // when position equals total. With a total of 60, a start of 50 stays 50 and a start
            // of 60 becomes 0.
            const int64_t target = static_cast<float>(start) < play->fVideoTotalTime ? start : 0;
            // switchFlag is left up on this path, because rspSeekResult needs it to report the end
            // of the switch. Starting from 0 has no seek to wait for, so the flag is lowered
            // there.
            if (bridge) bridge->setSeek(target);
        } else {
            if (bridge) bridge->play();
            switchFlag = false;
        }
        if (play->iPlayType == 0 && bridge) {
            play->strVodServerHost = bridge->GetVodServerHost().value_or("");
            play->uVodTaskId = bridge->vodTaskId();
        }
    }
    post(kFZNotificationPlayerLoad, error);
    if (auto s = statistics()) s->loadEnd();
}

void FZLogicPlayer::rspPlayResult(int64_t code) {
    post(kFZNotificationPlayerPlay, code == 0 ? nullptr : playerError(kPlayerPlayErrorDomain, code));
}

void FZLogicPlayer::rspPauseResult(int64_t code) {
    post(kFZNotificationPlayerPause, code == 0 ? nullptr : playerError(kPlayerPlayErrorDomain, code));
}

void FZLogicPlayer::rspSeekResult(int64_t code) {
    std::shared_ptr<NSError> error;
    if (code == 0) {
        // A fire date in the past makes the timer due at once, so the new position shows without
        // waiting a full interval.
        if (currentPosTimer) currentPosTimer->setFireDate(RunLoop::main().now() - 1.0);
    } else {
        error = playerError(kPlayerSeekErrorDomain, code);
    }
    // The seek after a reopen is the last step of a switch, so it is announced as the switch and
    // not as a seek. The flag is lowered first, so that a later seek is reported normally.
    if (switchFlag) {
        switchFlag = false;
        post(kFZNotificationPlayerSwitch, error);
    } else {
        post(kFZNotificationPlayerSeek, error);
    }
}

void FZLogicPlayer::rspCloseResult(int64_t code) {
    // Midway through a switch the close is an inner step: no notification goes out, statistics do
    // not end, and the same bridge opens the next address. In all other cases the playback is over
    // and the bridge is dropped.
    if (code == 0 && switchFlag) {
        loadCurrentUrl();
        return;
    }
    switchFlag = false;
    if (auto s = statistics()) s->end();
    post(kFZNotificationPlayerClose, code == 0 ? nullptr : playerError(kPlayerCloseErrorDomain, code));
    unLoadPlayerModular();
}

void FZLogicPlayer::rspPlayerBufferringState(int64_t code) {
    // 1 means buffering began and 0 that it ended; other codes are ignored. The percentage timer
    // is made due at once for the first and parked for the second, so percentages are polled
    // during buffering.
    if (code == 1) {
        if (bufferPercentTimer) bufferPercentTimer->setFireDate(RunLoop::main().now() - 1.0);
        if (auto d = bufferPercentDelegate.lock()) d->bufferStart();
        if (auto s = statistics()) s->bufferStart();
    } else if (code == 0) {
        if (bufferPercentTimer) bufferPercentTimer->setFireDate(NSTimer::kDistantFuture);
        if (auto d = bufferPercentDelegate.lock()) d->bufferFinsih();
        if (auto s = statistics()) s->bufferEnd();
    }
}

void FZLogicPlayer::unLoadPlayerModular() {
    std::shared_ptr<FZModularManager> manager = modularManager();
    // The external output is closed through the bridge, so this has to happen before the manager
    // lets go of it.
    if (bScreenConnect && manager->playerModular) manager->playerModular->closeHMDI();
    manager->setPlayerModular(nullptr);
}

// ----------------------------------------------------------------- timers --

std::shared_ptr<NSTimer> FZLogicPlayer::makeTimer(double interval, void (FZLogicPlayer::*tick)()) {
    // The weak reference keeps a repeating timer from holding the player alive. During a tick the
    // locked pointer does hold it, so the player survives a tick that closes the video.
    std::weak_ptr<NSObject> weak = weak_from_this();
    return NSTimer::scheduledTimerWithTimeInterval(interval, true, [weak, tick](NSTimer&) {
        if (auto self = std::static_pointer_cast<FZLogicPlayer>(weak.lock())) ((*self).*tick)();
    });
}

// Creates the timers that are missing, so a second call does not double the ticks. Existing ones
// keep their fire dates; waking parked timers is the job of reclokAllTimer.
void FZLogicPlayer::startAllTimer() {
    if (!currentPosTimer) currentPosTimer = makeTimer(kCurrentPosInterval, &FZLogicPlayer::getCurrentPos);
    if (!bufferPercentTimer) bufferPercentTimer = makeTimer(kBufferPercentInterval, &FZLogicPlayer::getBufferPercent);
    if (!downLoadRateTimer) downLoadRateTimer = makeTimer(kDownLoadRateInterval, &FZLogicPlayer::getDownLoadRate);
}

void FZLogicPlayer::pauseAllTimer() {
    for (auto* t : {&currentPosTimer, &bufferPercentTimer, &downLoadRateTimer}) {
        // Parked timers stay allocated, so they can be woken with their interval unchanged.
        if (*t) (*t)->setFireDate(NSTimer::kDistantFuture);
    }
}

void FZLogicPlayer::reclokAllTimer() {
    const double now = RunLoop::main().now();
    for (auto* t : {&currentPosTimer, &bufferPercentTimer, &downLoadRateTimer}) {
        // Each timer next fires one full interval from now. At 100.0 the position and buffering
        // timers are set to 101.0 and the download rate to 100.5.
        if (*t) (*t)->setFireDate(now + (*t)->timeInterval());
    }
}

void FZLogicPlayer::closeAllTimer() {
    for (auto* t : {&currentPosTimer, &bufferPercentTimer, &downLoadRateTimer}) {
        if (*t) (*t)->invalidate();
        // Clears the member itself, since t points at it. A null currentPosTimer is how the
        // foreground and background handlers know that there is nothing to pause or wake.
        t->reset();
    }
}

void FZLogicPlayer::getCurrentPos() {
    auto play = qe_globalClassObject<FZPlayData>();
    int64_t position = 0;
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    // A missing bridge, a failed call and a negative value all read as 0, so delegates never
    // receive a negative position. The rate and buffer readings below follow the same rule.
    if (!bridge || bridge->getCurrentPos(&position) != 0 || position < 0) position = 0;
    play->fVideoCurrentTime = static_cast<float>(position);
    if (auto d = showCurrentPosDelegate.lock()) d->showCurrentPos(play->fVideoCurrentTime);
    // The end of the video. Media without a known duration (0) are not
    // ended by their position.
    if (play->fVideoTotalTime > 0.0f && play->fVideoCurrentTime == play->fVideoTotalTime) close();
}

void FZLogicPlayer::getDownLoadRate() {
    int32_t rate = 0;
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    if (!bridge || bridge->getDownloadRate(&rate) != 0 || rate < 0) rate = 0;
    if (auto d = showDownLoadRateDelegate.lock()) d->showDownLoadRate(static_cast<float>(rate));
    if (auto s = statistics()) s->downloadSpeedRecord(rate);
}

void FZLogicPlayer::getBufferPercent() {
    int32_t percent = 0;
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    if (!bridge || bridge->getBufferedPersent(&percent) != 0 || percent < 0) percent = 0;
    if (auto d = bufferPercentDelegate.lock()) d->showBufferPercent(percent);
}

void FZLogicPlayer::applicationWillEnterForeground(const NSNotification&) {
    // The timers exist from the first successful load until close, so this test skips the times
    // when no video is open.
    if (currentPosTimer) reclokAllTimer();
}

void FZLogicPlayer::applicationDidEnterBackground(const NSNotification&) {
    if (currentPosTimer) pauseAllTimer();
}

// -------------------------------------------------------------- subtitles --

std::optional<std::string> FZLogicPlayer::subtitleFilePath(const std::string& folder, const std::string& name) {
    // An embedded null would cut the name short in the system calls, so the path checked and the
    // path opened could differ.
    if (folder.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    // Both separators count, so a name written with backslashes is cut as well: ../x\b.srt gives
    // b.srt.
    const size_t slash = name.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) return std::nullopt;
    // Links are resolved in the part of the path that exists, and the file itself need not exist
    // yet. The parent comparison below depends on both sides having gone through the same
    // resolution.
    const fs::path resolved = fs::weakly_canonical(base / last, ec);
    if (ec) return std::nullopt;
    // The file lies directly inside the folder (a link that leads out is refused).
    if (resolved.parent_path() != base) return std::nullopt;
    return resolved.string();
}

std::optional<std::string> FZLogicPlayer::currentSubtitlePath() {
    for (const auto& s : qe_globalClassObject<FZPlayData>()->marSubTitles) {
        if (s && s->uSubTitleState == 2) return s->strPath;
    }
    return std::nullopt;
}

// Subtitle states are 0 for idle, 1 for downloading and 2 for loaded. All entries return to 0
// first, and the choice is reported before the index is checked, so an index outside the list is
// reported too.
void FZLogicPlayer::downloadSubTitleFileAtIndex(uint32_t index) {
    auto play = qe_globalClassObject<FZPlayData>();
    for (const auto& s : play->marSubTitles) {
        if (s) s->uSubTitleState = 0;
    }
    qe_globalClassObject<FZReportData>()->iActionPromoter = 0;
    play->uSelectedSubtileIndex = index;
    if (auto r = report()) r->report(kSubtitleChoiceEvent);
    std::shared_ptr<FZPlayDataSubTitle> entry = index < play->marSubTitles.size() ? play->marSubTitles[index] : nullptr;
    if (!entry) {
        post(kFZNotificationDownloadSubTileFile,
             NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kSubtitleNotFound));
        return;
    }
    entry->uSubTitleState = 1;
    static std::once_flag curlReady;
    // Global libcurl setup has to happen once, before a transfer uses it. Doing it here, ahead of
    // the thread's start, means that no worker has to set it up itself.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The address, target path and cache folder are worked out on the main thread and copied into
    // the worker, which carries the entry along without reading or changing it.
    const std::string url = entry->strUrl;
    const std::optional<std::string> path =
        subtitleFilePath(qe_globalClassObject<FZAppData>()->strBufferPath, entry->strSubTitleName);
    const std::string cacheDir = device_facts_caches_path() + "/http_cache";
    std::weak_ptr<NSObject> weak = weak_from_this();
    // The counter is held through its own shared pointer, because the detached thread can outlive
    // the player.
    std::shared_ptr<std::atomic<int>> running = running_;
    running->fetch_add(1);
    std::thread([weak, running, index, entry, url, path, cacheDir] {
        std::shared_ptr<NSError> error;
        std::string written;
        if (!isFetchableUrl(url)) {
            error = NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kSubtitleNotFound);
        } else {
            CachedFetch got = fetchRevalidated(url, cacheDir, kMaxSubtitleBytes);
            if (got.transportError) {
                error = got.transportError;
            } else if (got.ok && path && writeFileAtomically(*path, got.body)) {
                written = *path;
            }
        }
        // The weak reference is locked inside the main-thread callback, so the worker never owns
        // the player and cannot be the one to destroy it. If the player is gone, the outcome is
        // dropped.
        RunLoop::main().performOnMain([weak, index, entry, written, error] {
            if (auto self = std::static_pointer_cast<FZLogicPlayer>(weak.lock()))
                self->subtitleDownloaded(index, entry, written, error);
        });
        // Lowered after the outcome has been queued, so a count of 0 means that all results have
        // been handed over, though not yet that they were applied.
        running->fetch_sub(1);
    }).detach();
}

void FZLogicPlayer::subtitleDownloaded(uint32_t index, std::shared_ptr<FZPlayDataSubTitle> entry, std::string path,
                                       std::shared_ptr<NSError> error) {
    (void)index;
    if (error) {
        entry->uSubTitleState = 0;
        post(kFZNotificationDownloadSubTileFile, error);
        return;
    }
    std::error_code ec;
    // Covers an empty path from the worker and a file that disappeared in the meantime. With an
    // error code argument, is_regular_file reports a problem as false and does not throw.
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        entry->uSubTitleState = 0;
        post(kFZNotificationDownloadSubTileFile,
             NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorBadArgument, ""));
        return;
    }
    // The path is stored before the state becomes 2, since currentSubtitlePath returns the path of
    // an entry in that state.
    entry->strPath = path;
    for (const auto& s : qe_globalClassObject<FZPlayData>()->marSubTitles) {
        if (s) s->uSubTitleState = s == entry ? 2 : 0;
    }
    // The list may have been cleared or refilled during the download, in which case the loop did
    // not meet this entry; its state is therefore set directly as well.
    entry->uSubTitleState = 2;
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) {
        // The subtitle shown before is taken out first, so the new file replaces it.
        bridge->unloadSubtitle();
        bridge->loadSubtitleWithPath(path);
    }
    post(kFZNotificationDownloadSubTileFile, nullptr);
}

void FZLogicPlayer::UnLoadSubtitle() {
    for (const auto& s : qe_globalClassObject<FZPlayData>()->marSubTitles) {
        if (!s) continue;
        // With no entry left in state 2, currentSubtitlePath finds nothing, and the reopen of a
        // definition switch schedules no subtitle reload.
        s->uSubTitleState = 0;
        s->strPath.clear();
    }
    if (std::shared_ptr<FZPlayerBridge> bridge = playerModular()) bridge->unloadSubtitle();
    qe_globalClassObject<FZReportData>()->iActionPromoter = 1;
    if (auto r = report()) r->report(kSubtitleChoiceEvent);
}

// ------------------------------------------------------- seek preview --

int FZLogicPlayer::getIScreenSnptIndexBySliberValue(float seconds) {
    std::shared_ptr<FZPlayerBridge> bridge = playerModular();
    if (!bridge) return 0;
    double* frames = nullptr;
    uint32_t count = 0;
    bridge->getFLVKeyFramesAndSize(&frames, &count);
    if (frames == nullptr || count == 0) return 0;
    const int64_t value = wholeSeconds(seconds);
    int64_t lo = 0, hi = static_cast<int64_t>(count) - 1;
    while (lo <= hi) {
        // Written this way so that the sum of the two bounds cannot overflow.
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t t = wholeSeconds(frames[mid]);
        if (t == value) return static_cast<int>(mid);
        if (t < value) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // Without an exact match, lo is the first frame later than the value. For times 0, 4, 9 and
    // 15, a value of 9 returns 2 above, 10 ends here with 3, and 20 gives 4, which equals the
    // count.
    return static_cast<int>(lo);
}
