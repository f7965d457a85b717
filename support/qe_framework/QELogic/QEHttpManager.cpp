/*
 * Sends HTTP requests and downloads with libcurl on a shared pool of worker threads and reports
 * outcomes on the main thread. For a plain request a worker runs perform with the body kept in
 * memory, and the completion removes the queue entry before it calls the handler or delegate. A
 * download streams into a temporary file, which finishDownload renames into place or deletes. The
 * lists messages_ and downloads_ have no lock here and the completions change them on the main
 * thread, so sending, downloading and cancelling belong on that thread too.
 */
#include "qe_framework/QEHttpManager.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/file_replace.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"

namespace {

constexpr const char* kLogModule = "http";
// Seconds from 1970 to the platform's reference date, 1 January 2001.
constexpr long long kReferenceDateOffset = 978307200LL;

// ---- the shared worker pool --------------------------------------------------
//
// Like the platform's global concurrent queue: a worker for each item while
// the others are busy (up to a limit), idle workers leave after a while. The
// pool lives for the whole process; its workers are detached.
class WorkerPool {
  public:
    static WorkerPool& shared() {
        static WorkerPool* pool = new WorkerPool();  // never destroyed: workers may still run at exit
        return *pool;
    }

    // With one idle worker already woken for an item it has not taken, the queue holds 2 against
    // an idle_ of 1, so a new thread starts. At 64 threads the item waits in the queue until a
    // worker finishes its current one.
    void submit(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        // Every item beyond what the idle workers will take gets a worker of
        // its own: a woken worker still counts as idle until it has taken
        // its item, so comparing with idle_ alone would queue this one behind
        // that item.
        if (queue_.size() > static_cast<size_t>(idle_) && threads_ < kMaxThreads) {
            // Counted under the lock before the thread runs, so the next submit already sees it
            // and the limit holds.
            ++threads_;
            std::thread([this] { run(); }).detach();
        } else {
            wake_.notify_one();
        }
    }

  private:
    static constexpr int kMaxThreads = 64;
    static constexpr auto kIdleTime = std::chrono::seconds(10);

    // Each worker loops here with the mutex held, except while it waits or runs an item. An item
    // that throws would leave the thread function and end the process.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                // The predicate covers false wake-ups and work queued before the wait. The result
                // is the predicate's value, so an item that arrives just as the time runs out is
                // still taken.
                const bool woke = wake_.wait_for(lock, kIdleTime, [this] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            // Work runs unlocked, so other workers go on and an item may itself call submit.
            lock.unlock();
            work();
            // Destroys the captured objects before the lock is taken again; their destructors may
            // be slow or may submit work.
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    // Counts live workers, idle ones included, so idle_ never exceeds it. Both are read and
    // changed only under mutex_.
    int threads_ = 0;
    int idle_ = 0;
};

// Both the callers and the workers come through here; call_once makes the library start once and
// lets concurrent callers wait until it is done.
void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address without its query or fragment, for log lines: a query may hold
// session keys.
std::string loggableURL(const std::string& url) {
    // Cuts at whichever mark comes first: "/list?key=1#top" is logged as "/list".
    const size_t cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

// Line ends are removed only at the back, which suits header lines: " text/html\r\n" becomes
// "text/html". Text made of blanks gives an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

std::shared_ptr<NSError> makeError(int64_t code, const std::string& description, const std::string& url) {
    ValueDictionary info;
    info[NSLocalizedDescriptionKey] = Value(description);
    info["NSErrorFailingURLStringKey"] = Value(url);
    return NSError::errorWithDomain(QEHttpErrorDomain, code, std::move(info));
}

// Maps libcurl results to the codes callers see. Several ways of losing an open connection become
// one code, and a result not listed, such as too many redirects, becomes QEHttpErrorUnknown.
int64_t errorCodeOf(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return QEHttpErrorBadURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return QEHttpErrorUnsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QEHttpErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return QEHttpErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return QEHttpErrorTimedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return QEHttpErrorNetworkConnectionLost;
        // onBody causes this result by returning 0 when the file cannot be written.
        case CURLE_WRITE_ERROR:
            return QEHttpErrorCannotCreateFile;
        default:
            return QEHttpErrorUnknown;
    }
}

// ---- one exchange -------------------------------------------------------------

struct Exchange {
    // Stays 0 when no answer arrived. An HTTP status such as 404 does not set error, so callers
    // have to look at the status themselves.
    int status = 0;
    QEHttpHeaderFields headers;
    std::vector<uint8_t> body;  // when no file takes the body
    // Counts body bytes accepted by onBody, whether they went to memory or to the file;
    // finishDownload uses it to recognise an empty body.
    uint64_t received = 0;
    // Null means that the transfer itself succeeded.
    std::shared_ptr<NSError> error;
};

// State shared by the four libcurl callbacks during one transfer. perform fills it by position, so
// a new or moved field must be matched there.
struct TransferContext {
    Exchange* exchange;
    int fd;  // -1: the body goes to exchange->body
    int writeErrno = 0;
    FILE* upload;
    const std::atomic<bool>* cancelled;
};

// Called once per header line. The data has no terminating zero, so its length must be used. Lines
// without a colon, such as the blank one that ends the headers, are skipped, but n is still
// returned because any other value aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<TransferContext*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a redirect or "100 Continue"): its fields alone count.
        ctx->exchange->headers.clear();
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (name.empty()) return n;
    auto it = ctx->exchange->headers.find(name);
    if (it == ctx->exchange->headers.end()) {
        ctx->exchange->headers.emplace(name, value);
    } else {
        // Repeated fields are joined into one: "Vary: A" followed by "Vary: B" is stored as "A,
        // B".
        it->second += ", " + value;
    }
    return n;
}

// May be called many times for one body, so it appends and never assumes a whole answer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<TransferContext*>(user);
    const size_t n = size * count;
    if (ctx->fd >= 0) {
        const int rc = fs_write_fully(ctx->fd, data, n);
        if (rc != 0) {
            // Kept because libcurl reports only a general write error; perform turns this number
            // into the message text.
            ctx->writeErrno = rc;
            return 0;  // stops the transfer with a write error
        }
    } else {
        ctx->exchange->body.insert(ctx->exchange->body.end(), data, data + n);
    }
    ctx->exchange->received += n;
    return n;
}

// A return of 0 at the end of the file finishes the body. After a read error the abort value is
// needed instead, since 0 would pass for a normal end.
size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<TransferContext*>(user);
    const size_t n = std::fread(buffer, 1, size * count, ctx->upload);
    if (n == 0 && std::ferror(ctx->upload)) return CURL_READFUNC_ABORT;
    return n;
}

// A non-zero return makes libcurl stop the transfer. This is how a cancel from another thread
// reaches a running download; plain requests pass a null flag and run to their end.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ctx = static_cast<TransferContext*>(user);
    return ctx->cancelled != nullptr && ctx->cancelled->load(std::memory_order_acquire) ? 1 : 0;
}

// Performs the request synchronously. With fd >= 0 the body is written there.
Exchange perform(const QEHttpRequest& request, int fd, const std::atomic<bool>* cancelled) {
    curlGlobalInit();
    Exchange exchange;
    TransferContext ctx{&exchange, fd, 0, nullptr, cancelled};
    LOG_INFO(kLogModule, "%s %s", request.HTTPMethod.c_str(), loggableURL(request.URL).c_str());

    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        exchange.error = makeError(QEHttpErrorUnknown, "out of memory", request.URL);
        return exchange;
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, request.URL.c_str());
    // Both options are set because the first covers the given address and the second covers
    // redirect targets; a redirect to another scheme is refused.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    // Keeps libcurl from using signals for its time-outs, which do not work well in a process with
    // many threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Loopback addresses are reached directly even when the environment sets a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // The request's time-out bounds the wait for the connection and any
    // silence after it, as the platform's time-out does.
    const double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : QEHttpDefaultTimeoutInterval;
    // A time-out of 2.5 allows 2500 ms for the connection and then 3 whole seconds below one byte
    // per second. A value of 0.2 would round to 0 seconds, which turns the speed check off, hence
    // the minimum of 1. The total length of a transfer is not limited.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(timeout + 0.5)));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    // libcurl calls onProgress only when this is 0; without it a cancel would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);

    const std::string& method = request.HTTPMethod;
    const bool hasBody = !request.HTTPBodyStreamPath.empty() || !request.HTTPBody.empty();
    if (method == "HEAD") {
        // Tells libcurl not to wait for a body, since a HEAD answer may announce a length and send
        // none.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || hasBody) {
        // A body file takes precedence over HTTPBody when both are set.
        if (!request.HTTPBodyStreamPath.empty()) {
            ctx.upload = std::fopen(request.HTTPBodyStreamPath.c_str(), "rb");
            if (ctx.upload == nullptr) {
                curl_easy_cleanup(curl);
                exchange.error = makeError(QEHttpErrorUnknown, "cannot read the body file", request.URL);
                return exchange;
            }
            struct stat st {};
            fstat(fileno(ctx.upload), &st);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUpload);
            curl_easy_setopt(curl, CURLOPT_READDATA, &ctx);
            // The size, taken from the open file, lets libcurl announce the length instead of
            // sending in chunks.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        } else {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // libcurl keeps this pointer and does not copy the bytes, so the request must stay
            // unchanged until the transfer ends; callers pass a private snapshot.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.HTTPBody.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.HTTPBody.size()));
        }
        // The POST option selects sending a body; this replaces the verb alone, so a PUT, or a GET
        // with a body, goes out under its own name.
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    struct curl_slist* headers = nullptr;
    bool hasExpect = false;
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        // Two names of which neither sorts before the other are equal under the header ordering.
        if (!QEHttpHeaderLess()(name, "Expect") && !QEHttpHeaderLess()("Expect", name)) hasExpect = true;
        // libcurl reads "Name:" without a value as an order to drop the header; "Name;" sends it
        // empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // An empty Expect line stops libcurl from adding "Expect: 100-continue" by itself and waiting
    // for the server's consent. A caller who set the header keeps it.
    if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    exchange.status = static_cast<int>(status);
    if (rc != CURLE_OK) {
        // The buffer holds the detailed text but may stay empty, in which case the general text
        // for the code is used.
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_WRITE_ERROR && ctx.writeErrno != 0) text = std::strerror(ctx.writeErrno);
        exchange.error = makeError(errorCodeOf(rc), text, request.URL);
        LOG_INFO(kLogModule, "%s %s failed: %s", method.c_str(), loggableURL(request.URL).c_str(),
                 curl_easy_strerror(rc));
    }
    // libcurl does not copy the list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (ctx.upload != nullptr) std::fclose(ctx.upload);
    return exchange;
}

// Creates missing parents first: for "a/b/c" it makes "a", then "a/b", then "a/b/c". An empty path
// means the current folder and succeeds; an existing path that is not a folder fails.
bool makeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash))) return false;
    // Another worker may create the same folder between the stat and this call, so EEXIST counts
    // as success.
    return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// "a/b.txt" gives "a", "/b.txt" gives "/" and a bare name gives an empty string, which makeFolders
// accepts.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// ---- queue entries and downloads -------------------------------------------------

struct QEHttpManager::RequestMessage {
    std::shared_ptr<QEHttpRequest> request;
    std::shared_ptr<QEHttpConnDelegate> callback;  // null for the block form

    // Delegates are compared by identity, so equal requests from two delegates are both sent.
    bool isEqual(const RequestMessage& other) const {
        return QEHttpRequestsEqual(request, other.request) && callback == other.callback;
    }
};

struct QEHttpManager::DownloadHttpConnection {
    std::shared_ptr<QEHttpRequest> request;
    std::string filePath;
    std::string tempPath;  // set by the worker once the temporary file exists
    std::shared_ptr<QEHttpResponse> response;
    std::shared_ptr<QEHttpConnDelegate> callback;
    // The main thread may set this while the worker reads it, which is why it is atomic.
    std::atomic<bool> cancelled{false};
    // The transfer's outcome, written by the worker before it hands the
    // download to the main thread.
    uint64_t received = 0;
    std::shared_ptr<NSError> error;

    // The path is part of the comparison: one request may be downloaded to two places at once.
    bool isEqual(const DownloadHttpConnection& other) const {
        return QEHttpRequestsEqual(request, other.request) && filePath == other.filePath && callback == other.callback;
    }
};

QEHttpManager::~QEHttpManager() {
    // Downloads still running stop; their workers remove their files.
    for (const auto& download : downloads_) download->cancelled.store(true, std::memory_order_release);
}

std::shared_ptr<QEHttpManager> QEHttpManager::sharedManager() { return qe_globalClassObject<QEHttpManager>(); }

void QEHttpManager::sendHttpRequest(const std::shared_ptr<QEHttpRequest>& request,
                                    const std::shared_ptr<QEHttpConnDelegate>& delegate) {
    send(request, delegate, nullptr);
}

// Without a handler nobody could receive the answer, so the request is logged and dropped before
// it is queued.
void QEHttpManager::sendHttpRequest(const std::shared_ptr<QEHttpRequest>& request, Handler handler) {
    if (!handler) {
        LOG_ERROR(kLogModule, "sendHttpRequest without a handler; request dropped");
        return;
    }
    send(request, nullptr, std::move(handler));
}

void QEHttpManager::send(const std::shared_ptr<QEHttpRequest>& request,
                         const std::shared_ptr<QEHttpConnDelegate>& delegate, Handler handler) {
    if (!request) return;
    auto message = std::make_shared<RequestMessage>(RequestMessage{request, delegate});
    if (!request->repeated()) {
        for (const auto& queued : messages_)
            if (queued->isEqual(*message)) return;  // the queued one will answer
    }
    messages_.push_back(message);

    // Needs a manager already owned by a shared_ptr. The copy held by the closures keeps the
    // manager alive until the completion has run.
    auto self = std::static_pointer_cast<QEHttpManager>(shared_from_this());
    // The worker reads a copy of the request, so that the caller may change
    // its object meanwhile.
    auto snapshot = std::make_shared<const QEHttpRequest>(*request);
    // The library is set up here, on the caller's thread, never on a worker
    // that may still start while the process exits and the TLS library is
    // being torn down.
    curlGlobalInit();
    // The lambda is mutable so that the handler can be moved on into the completion; a const
    // capture would be copied.
    WorkerPool::shared().submit([self, message, snapshot, handler = std::move(handler)]() mutable {
        // Held by shared_ptr so that passing the completion on copies a pointer and not the whole
        // body. No file and no cancel flag are given.
        auto exchange = std::make_shared<Exchange>(perform(*snapshot, -1, nullptr));
        RunLoop::main().performOnMain([self, message, exchange, handler = std::move(handler)] {
            // Removed before the callback runs, so a callback that sends the same request again is
            // not taken for a duplicate.
            self->removeMessage(*message);
            if (exchange->error) {
                if (handler) {
                    handler(nullptr, nullptr, exchange->error);
                } else if (message->callback) {
                    message->callback->httpRequestDidFail(message->request, exchange->error);
                }
                return;
            }
            auto response = std::make_shared<QEHttpResponse>(exchange->status, std::move(exchange->headers));
            response->token = message->request->token();
            response->userData = message->request->userData();
            if (handler) {
                // The body pointer leads into exchange, which lives only as long as this closure;
                // a handler that needs the bytes later has to copy them.
                handler(response, &exchange->body, nullptr);
            } else if (message->callback) {
                message->callback->httpResponseDidReceive(response, exchange->body);
            }
        });
    });
}

void QEHttpManager::removeMessage(const RequestMessage& message) {
    std::erase_if(messages_, [&](const std::shared_ptr<RequestMessage>& m) { return m->isEqual(message); });
}

void QEHttpManager::requestDownload(const std::shared_ptr<QEHttpRequest>& request, const std::string& filePath,
                                    const std::shared_ptr<QEHttpConnDelegate>& delegate) {
    // Bad arguments end the call silently; the delegate is not told.
    if (!request || filePath.empty()) return;
    auto download = std::make_shared<DownloadHttpConnection>();
    download->request = request;
    download->filePath = filePath;
    download->callback = delegate;
    if (!request->repeated()) {
        for (const auto& running : downloads_)
            if (running->isEqual(*download)) return;
    }
    downloads_.push_back(download);

    auto self = std::static_pointer_cast<QEHttpManager>(shared_from_this());
    auto snapshot = std::make_shared<const QEHttpRequest>(*request);
    curlGlobalInit();
    WorkerPool::shared().submit([self, download, snapshot] {
        // The temporary file lies beside the destination: its name, the
        // seconds since 2001 and a unique suffix, so that two downloads to
        // one path never share a file.
        int fd = -1;
        if (makeFolders(folderOf(download->filePath))) {
            // A clock reading of 1000000000 gives 21692800; a clock set before the reference date
            // gives 0, which keeps a minus sign out of the name.
            const long long seconds = static_cast<long long>(std::time(nullptr)) - kReferenceDateOffset;
            std::string tmpl = download->filePath + "." + std::to_string(seconds > 0 ? seconds : 0) + ".XXXXXX";
            // mkstemp writes the unique ending into the string and creates the file, so tmpl holds
            // the real name only afterwards.
            fd = mkstemp(tmpl.data());
            if (fd >= 0) download->tempPath = tmpl;
        }
        if (fd < 0) {
            download->error = makeError(QEHttpErrorCannotCreateFile, std::strerror(errno), snapshot->URL);
        } else {
            Exchange exchange = perform(*snapshot, fd, &download->cancelled);
            // The data is forced to disk before the later rename, so that a crash cannot leave the
            // new name on incomplete contents.
            if (!exchange.error && ::fsync(fd) != 0)
                exchange.error = makeError(QEHttpErrorCannotCreateFile, std::strerror(errno), snapshot->URL);
            ::close(fd);
            download->received = exchange.received;
            download->error = exchange.error;
            // A response object is made as soon as a status or headers arrived, even if the body
            // then failed.
            if (exchange.status != 0 || !exchange.headers.empty()) {
                download->response = std::make_shared<QEHttpResponse>(exchange.status, std::move(exchange.headers));
                download->response->token = snapshot->token();
                download->response->userData = snapshot->userData();
            }
        }
        // The worker does not touch the download after this point, so the main thread can read the
        // plain fields without a lock.
        RunLoop::main().performOnMain([self, download] { self->finishDownload(download); });
    });
}

void QEHttpManager::finishDownload(const std::shared_ptr<DownloadHttpConnection>& download) {
    // Taken off the list before any delegate call, so the delegate may start the same download
    // again. After a cancel it is already gone and this does nothing.
    std::erase(downloads_, download);
    const auto dropTemp = [&] {
        if (!download->tempPath.empty()) ::unlink(download->tempPath.c_str());
    };
    // Checked before error, because an aborted transfer also carries an error; a cancelled
    // download stays silent and just loses its temporary file.
    if (download->cancelled.load(std::memory_order_acquire)) {
        dropTemp();
        return;
    }
    const auto& delegate = download->callback;
    if (download->error) {
        dropTemp();
        LOG_INFO(kLogModule, "download %s failed", loggableURL(download->request->URL).c_str());
        if (delegate) delegate->fileDownloadDidFail(download->request, download->error);
        return;
    }
    // An earlier file at the destination is left as it was, and the delegate still receives the
    // success call.
    if (download->received == 0) {
        // No body came: nothing is put at the destination.
        dropTemp();
        if (delegate) delegate->fileDidDownload(download->response, download->filePath);
        return;
    }
    // Put the file in place in one step: the destination holds either the
    // earlier file or the whole new one.
    if (::rename(download->tempPath.c_str(), download->filePath.c_str()) != 0) {
        // Saved first because the unlink in dropTemp may overwrite errno.
        const int err = errno;
        dropTemp();
        auto error = makeError(QEHttpErrorCannotMoveFile, std::strerror(err), download->request->URL);
        if (delegate) delegate->fileDownloadDidFail(download->request, error);
        return;
    }
    const std::string folder = folderOf(download->filePath);
    // Syncing the folder makes the rename itself last through a crash. A folder that cannot be
    // opened is passed over, since the file is already in place.
    const int dirfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    if (delegate) delegate->fileDidDownload(download->response, download->filePath);
}

// Stops the first download whose request matches, whatever its path or delegate, and returns false
// when there is none. The worker notices the flag later, and finishDownload then cleans up without
// calling the delegate.
bool QEHttpManager::cancelDownload(const std::shared_ptr<QEHttpRequest>& request) {
    // Looping over a copy keeps the reference valid while std::erase shifts the elements of
    // downloads_.
    const auto downloads = downloads_;
    for (const auto& download : downloads) {
        if (!QEHttpRequestsEqual(download->request, request)) continue;
        download->cancelled.store(true, std::memory_order_release);
        std::erase(downloads_, download);
        return true;
    }
    return false;
}
