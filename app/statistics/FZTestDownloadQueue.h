// The speed test's download queue: GETs of test files, at most 5 at once on
// threads of its own (libcurl). A body is counted and thrown away as it
// arrives, up to a cap per file (the transfer stops there and counts as
// done), so no file is ever held in memory. The first failed download (a
// transport error or an HTTP status from 400 on) cancels the others. Start,
// finish and the end of the queue are told on the main thread. Made and used
// on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FZTestDownloadQueue {
  public:
    struct Callbacks {
        // A download started at time (FZLogicReport::now, taken on its thread).
        std::function<void(const std::string& host, double time)> started;
        // A download ended; ok false when it failed or was cancelled.
        std::function<void(const std::string& host, double time, bool ok, uint64_t bytes)> finished;
        std::function<void()> queueFinished;
    };

    static constexpr int kMaxConcurrent = 5;
    static constexpr uint64_t kDefaultCap = 8ull * 1024 * 1024;

    FZTestDownloadQueue() = default;
    ~FZTestDownloadQueue();
    FZTestDownloadQueue(const FZTestDownloadQueue&) = delete;
    FZTestDownloadQueue& operator=(const FZTestDownloadQueue&) = delete;

    void addRequest(const std::string& url, const std::string& host);
    // Runs the requests added so far; the callbacks come on the main thread.
    void go(Callbacks callbacks);
    void cancelAll() { cancelled_->store(true); }
    void setCap(uint64_t bytes) { cap_ = bytes; }

  private:
    void join();

    struct Item {
        std::string url, host;
    };
    std::vector<Item> pending_;
    std::vector<std::thread> workers_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    uint64_t cap_ = kDefaultCap;
};
