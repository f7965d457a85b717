// One background thread that runs the work handed to it one item at a time,
// in the order given. The thread starts with the first item; going away, the
// queue runs what is left and joins it. Any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class FZSerialQueue {
  public:
    FZSerialQueue() = default;
    FZSerialQueue(const FZSerialQueue&) = delete;
    FZSerialQueue& operator=(const FZSerialQueue&) = delete;
    ~FZSerialQueue();

    // false once the queue is going away (the work is not run).
    bool async(std::function<void()> work);
    // Waits until every item given so far has run, or the seconds pass;
    // whether the queue ran dry.
    bool waitUntilIdle(double seconds);

  private:
    void worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
