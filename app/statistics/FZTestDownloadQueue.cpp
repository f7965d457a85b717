/*
 * Downloads the queued requests with libcurl on several threads, counts the bytes of each up to a
 * cap and reports through callbacks on the main loop. addRequest fills pending_, then go moves
 * that list into a block shared by the workers and the posted callbacks, so neither needs the
 * queue object. One cancel flag per cycle, set by the destructor or a failed download, stops the
 * rest. The last worker to end posts queueFinished, also after a cancel.
 */
#include "statistics/FZTestDownloadQueue.h"

#include <curl/curl.h>

#include "platform/run_loop.h"
#include "statistics/FZLogicReport.h"

namespace {

struct Transfer {
    uint64_t bytes = 0;
    uint64_t cap = 0;
    bool capped = false;
    std::atomic<bool>* cancelled = nullptr;
};

// Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR. The chunk is counted
// before the cap is tested, so the total can pass the cap: with a cap of 1000, two chunks of 600
// give 1200 and capped.
size_t onBody(char*, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->cancelled->load()) return 0;
    t->bytes += n;
    if (t->bytes >= t->cap) {
        t->capped = true;
        return 0;  // enough measured: stop here
    }
    return n;
}

// A nonzero result aborts the transfer. This lets a cancel take effect while no body arrives, when
// onBody is not called.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

FZTestDownloadQueue::~FZTestDownloadQueue() {
    // Set before the join, which would otherwise wait for the running transfers to finish or time
    // out.
    cancelled_->store(true);
    join();
}

void FZTestDownloadQueue::join() {
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void FZTestDownloadQueue::addRequest(const std::string& url, const std::string& host) {
    pending_.push_back({url, host});
}

void FZTestDownloadQueue::go(Callbacks callbacks) {
    join();  // the workers of an earlier cycle have ended or are ending
    // A fresh flag, so a cancel in the earlier cycle does not stop this one.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    struct Shared {
        std::mutex mutex;
        std::vector<Item> items;
        size_t next = 0;
        int running = 0;
        Callbacks callbacks;
        std::shared_ptr<std::atomic<bool>> cancelled;
        uint64_t cap = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->items = std::move(pending_);
    pending_.clear();
    shared->callbacks = std::move(callbacks);
    shared->cancelled = cancelled_;
    shared->cap = cap_;
    const int workers = static_cast<int>(std::min<size_t>(kMaxConcurrent, shared->items.size()));
    // With no requests there is no worker to post queueFinished, so it is posted here.
    if (workers == 0) {
        RunLoop::main().performOnMain([shared] {
            if (shared->callbacks.queueFinished) shared->callbacks.queueFinished();
        });
        return;
    }
    // Set before the first thread starts; a quick worker could otherwise count down from too low a
    // number and end the cycle early.
    shared->running = workers;
    for (int w = 0; w < workers; ++w) {
        workers_.emplace_back([shared] {
            for (;;) {
                Item item;
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    // After a cancel the requests not yet taken get neither started nor finished.
                    if (shared->next >= shared->items.size() || shared->cancelled->load()) break;
                    item = shared->items[shared->next++];
                }
                const double begin = FZLogicReport::now();
                RunLoop::main().performOnMain([shared, host = item.host, begin] {
                    if (shared->callbacks.started) shared->callbacks.started(host, begin);
                });
                Transfer t;
                t.cap = shared->cap;
                t.cancelled = shared->cancelled.get();
                bool ok = false;
                if (CURL* curl = curl_easy_init()) {
                    curl_easy_setopt(curl, CURLOPT_URL, item.url.c_str());
                    // Keeps libcurl from using signals for timeouts, which does not work well with
                    // several threads.
                    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
                    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
                    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
                    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
                    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
                    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
                    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
                    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
                    // libcurl calls onProgress only when this is switched to 0.
                    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
                    const CURLcode rc = curl_easy_perform(curl);
                    long status = 0;
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                    // A write error counts as success only when the cap caused it. A capped
                    // transfer with status 200 is fine; status 404 or a cancelled cycle is not. If
                    // curl_easy_init fails, ok stays false.
                    ok = (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.capped)) && status > 0 && status < 400 &&
                         !shared->cancelled->load();
                    curl_easy_cleanup(curl);
                }
                const double end = FZLogicReport::now();
                // a failed download cancels the others
                if (!ok) shared->cancelled->store(true);
                RunLoop::main().performOnMain([shared, host = item.host, end, ok, bytes = t.bytes] {
                    if (shared->callbacks.finished) shared->callbacks.finished(host, end, ok, bytes);
                });
            }
            bool last = false;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                // Counted down under the lock, so exactly one worker sees 0. Each has posted its
                // finished callbacks by then.
                last = --shared->running == 0;
            }
            if (last)
                RunLoop::main().performOnMain([shared] {
                    if (shared->callbacks.queueFinished) shared->callbacks.queueFinished();
                });
        });
    }
}
