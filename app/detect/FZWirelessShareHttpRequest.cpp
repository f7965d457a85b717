/*
 * Runs one HTTP GET through libcurl, on the calling thread or on a detached one, and leaves
 * status, headers, body or file, and error in the request. Both ways of starting meet in perform,
 * which hands libcurl a Transfer on its own stack; the body, header and progress callbacks work
 * through that struct. An asynchronous run then posts to the main loop, where one of the two
 * callbacks is chosen by whether an error was set. Apart from the atomic cancellation flag the
 * request's fields are unguarded, so set them before the start and read results after the
 * exchange.
 */
#include "detect/FZWirelessShareHttpRequest.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/file_replace.h"
#include "platform/run_loop.h"

namespace {

// Raised before the thread exists and lowered after the callback is posted, so zero does not mean
// that the posted callback has run.
std::atomic<int> g_running{0};

// Requests may perform on several threads at once, so call_once makes the first of them initialise
// libcurl while the others wait.
void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<NSError> makeError(int32_t code, const std::string& text) {
    return std::make_shared<NSError>(FZWirelessShareHttpErrorDomain, code,
                                     ValueDictionary{{NSLocalizedDescriptionKey, Value(text)}});
}

// The body's sink: memory or a temporary file, both bounded.
struct Transfer {
    FZWirelessShareHttpRequest* request = nullptr;
    std::vector<uint8_t>* body = nullptr;
    std::map<std::string, std::string>* headers = nullptr;
    int fd = -1;
    uint64_t bytes = 0;
    uint64_t limit = 0;
    // Tells a stop at the bound from other write errors, since libcurl reports the same result
    // code for both.
    bool tooLarge = false;
    bool truncate = false;
    bool fileFailed = false;
    const std::function<bool()>* abort = nullptr;
};

// Any return other than n makes libcurl end the transfer with a write error. With a limit of 2 and
// a first block of 5 bytes, truncation stores 2 bytes, sets bytes to 2 and returns 0; without
// truncation nothing of that block is stored.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->bytes + n > t->limit) {
        t->tooLarge = true;
        if (!t->truncate) return 0;
        const size_t part = static_cast<size_t>(t->limit - t->bytes);
        if (t->fd < 0)
            t->body->insert(t->body->end(), data, data + part);
        else if (fs_write_fully(t->fd, data, part) != 0)
            t->fileFailed = true;
        t->bytes = t->limit;
        return 0;
    }
    t->bytes += n;
    if (t->fd >= 0) {
        if (fs_write_fully(t->fd, data, n) != 0) {
            t->fileFailed = true;
            return 0;
        }
    } else {
        t->body->insert(t->body->end(), data, data + n);
    }
    return n;
}

// Returns n even for lines it ignores, because a smaller count would abort the transfer. The blank
// line that ends the headers has no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers->clear();  // a new reply (after a 100 or a redirect)
        return n;
    }
    const size_t colon = line.find(':');
    // Bounds what a host can make the map hold: 100 names, with values cut at 4096 bytes below.
    if (colon == std::string::npos || t->headers->size() >= 100) return n;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    (*t->headers)[name] = line.substr(v, 4096);
    return n;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. The asynchronous path passes
// an empty function, so it is tested before it is called.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->isCancelled()) return 1;
    if (t->abort != nullptr && *t->abort && (*t->abort)()) return 1;
    return 0;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives "." for the working directory.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<FZWirelessShareHttpRequest> FZWirelessShareHttpRequest::requestWithURL(std::string url) {
    return std::make_shared<FZWirelessShareHttpRequest>(std::move(url));
}

FZWirelessShareHttpRequest::FZWirelessShareHttpRequest(std::string url) : url_(std::move(url)) {}

FZWirelessShareHttpRequest::~FZWirelessShareHttpRequest() = default;

void FZWirelessShareHttpRequest::setUsernameAndPassword(std::string user, std::string password) {
    // A flag of its own, so that an empty password still sends Basic authentication.
    authenticate_ = true;
    user_ = std::move(user);
    password_ = std::move(password);
}

void FZWirelessShareHttpRequest::addRequestHeader(const std::string& field, const std::string& value) {
    extraHeaders_.push_back(field + ": " + value);
}

// Just sets the flag, which onProgress reads during the transfer. Nothing resets it, so a
// cancelled request cannot be used again.
void FZWirelessShareHttpRequest::cancel() { cancelled_.store(true); }

int FZWirelessShareHttpRequest::runningCount() { return g_running.load(); }

// The request must be owned by a shared_ptr, as shared_from_this needs one. The captured self
// keeps it alive through the thread and the posted callback.
void FZWirelessShareHttpRequest::startAsynchronous() {
    auto self = std::static_pointer_cast<FZWirelessShareHttpRequest>(shared_from_this());
    ++g_running;
    std::thread([self] {
        self->perform({});
        if (!self->isCancelled()) {
            RunLoop::main().performOnMain([self] {
                // Checked again because cancel may come between the posting and this moment.
                if (self->isCancelled()) return;
                // The local copy keeps the function alive while the members are cleared. Clearing
                // them breaks the cycle that arises when a callback holds its own request.
                Callback callback = self->error_ ? self->didFail : self->didFinish;
                self->didFinish = nullptr;
                self->didFail = nullptr;
                if (callback) callback(self);
            });
        }
        --g_running;
    }).detach();
}

void FZWirelessShareHttpRequest::performSynchronously(const std::function<bool()>& abort) { perform(abort); }

void FZWirelessShareHttpRequest::perform(const std::function<bool()>& abort) {
    curlGlobalInit();
    status_ = 0;
    body_.clear();
    headers_.clear();
    error_.reset();
    Transfer t;
    t.request = this;
    t.body = &body_;
    t.headers = &headers_;
    // The same bound holds for memory and for a file.
    t.limit = maxBodyBytes;
    t.truncate = truncateBody;
    t.abort = &abort;
    std::string tempPath;
    if (!downloadDestinationPath.empty()) {
        // The temporary file sits in the destination's folder, so that the rename stays within one
        // file system and replaces the target in one step. mkostemp writes the real name into
        // tempPath.
        tempPath = downloadDestinationPath + ".part.XXXXXX";
        t.fd = mkostemp(tempPath.data(), O_CLOEXEC);
        if (t.fd < 0) {
            error_ = makeError(FZWirelessShareHttpErrorFile, "无法创建文件");
            return;
        }
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        if (t.fd >= 0) {
            close(t.fd);
            unlink(tempPath.c_str());
        }
        error_ = makeError(FZWirelessShareHttpErrorConnection, "无法连接");
        return;
    }
    curl_slist* list = nullptr;
    for (const std::string& h : extraHeaders_) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // Other schemes fail in libcurl and end as a connection error.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps libcurl from using signals for time-outs, which is unsuitable with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; its 3xx status reaches the caller as a finished request.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string turns proxies off, including those named in the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    const long timeoutMs = static_cast<long>(timeOutSeconds * 1000.0);
    if (idleTimeOut) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Whole seconds, at least 1: 500 ms divides to 0, which would switch the check off.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeoutMs / 1000));
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default; without this line neither cancel nor abort would be
    // noticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (authenticate_) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
    status_ = static_cast<int>(status);
    // The order matters: a stop in onBody also makes rc an error, so the flags are read before the
    // general rc test, and a wanted truncation must pass without one.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        error_ = makeError(4, "请求已取消");
    } else if (t.tooLarge && truncateBody && !t.fileFailed) {
        // the part asked for is there
    } else if (t.tooLarge) {
        error_ = makeError(FZWirelessShareHttpErrorTooLarge, "回复过大");
    } else if (t.fileFailed) {
        error_ = makeError(FZWirelessShareHttpErrorFile, "无法写入文件");
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        error_ = makeError(FZWirelessShareHttpErrorTimedOut, "请求超时");
    } else if (rc != CURLE_OK) {
        error_ = makeError(FZWirelessShareHttpErrorConnection, curl_easy_strerror(rc));
    }
    if (t.fd < 0) return;
    // A status such as 404 sets no error, yet its body must not replace the destination file.
    bool keep = !error_ && status_ >= 200 && status_ < 300;
    // The data is flushed before the rename, so that the final name does not come to stand for
    // unwritten content after a crash.
    if (keep && fsync(t.fd) != 0) keep = false;
    close(t.fd);
    if (keep && rename(tempPath.c_str(), downloadDestinationPath.c_str()) == 0) {
        const int dir = open(folderOf(downloadDestinationPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            // Flushes the folder entry, so that the rename itself lasts. The file is already in
            // place, so a failure here is not reported.
            fsync(dir);
            close(dir);
        }
        return;
    }
    unlink(tempPath.c_str());
    // If keep is still true here, the rename failed.
    if (keep) error_ = makeError(FZWirelessShareHttpErrorFile, "无法写入文件");
}
