/*
 * Callers append work under a mutex, and a worker thread pops each item and runs it with the mutex
 * released. busy_ covers the time between the pop and the end of the run. The destructor sets
 * stopping_, wakes the worker and joins it once the deque is empty.
 */
#include "statistics/FZSerialQueue.h"

#include <chrono>

FZSerialQueue::~FZSerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool FZSerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(work));
        if (!thread_.joinable()) thread_ = std::thread([this] { worker(); });
    }
    wake_.notify_one();
    return true;
}

void FZSerialQueue::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // what was given before the queue went away still runs, in order
        if (queue_.empty()) return;
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // Released while the item runs, so the item can itself call async without a deadlock.
        lock.unlock();
        work();
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

bool FZSerialQueue::waitUntilIdle(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty deque is not enough, as the last item has left it while still running.
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return queue_.empty() && !busy_; });
}
