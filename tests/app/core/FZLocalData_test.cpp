// The local download list: the observed count of unfinished tasks.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/FZLocalData.h"
#include "platform/kvo.h"

namespace {

// One notification as the observer saw it: old value, new value and the thread it ran on. The
// tests collect these while setting the count from two threads, and check that notifications stop
// once the subscription is cancelled or destroyed.
struct Change {
    int64_t oldValue;
    int64_t newValue;
    std::thread::id thread;
    // Memberwise equality lets the whole sequence be compared in one check, order and threads
    // included.
    bool operator==(const Change&) const = default;
};

TEST(FZLocalDataTest, TheUnfinishedCountNotifiesOnEverySetOnTheSettersThread) {
    auto local = std::make_shared<FZLocalData>();
    std::vector<Change> seen;
    KVOSubscription sub =
        KVO::observe(local, "iDownloadUnfinishedTaskCount", [&](const Value& oldValue, const Value& newValue) {
            seen.push_back({oldValue.integerValue(), newValue.integerValue(), std::this_thread::get_id()});
            EXPECT_EQ(local->iDownloadUnfinishedTaskCount(), newValue.integerValue()) << "stored before the call";
        });
    const std::thread::id main = std::this_thread::get_id();
    local->setIDownloadUnfinishedTaskCount(3);
    EXPECT_EQ(seen.size(), 1u) << "synchronously";
    local->setIDownloadUnfinishedTaskCount(3);
    std::thread::id worker;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        local->setIDownloadUnfinishedTaskCount(0);
    });
    // The join must come before seen and worker are read: both are written on the other thread
    // without a lock.
    t.join();
    sub.cancel();
    local->setIDownloadUnfinishedTaskCount(7);

    EXPECT_EQ(seen, (std::vector<Change>{{0, 3, main}, {3, 3, main}, {3, 0, worker}}));
    EXPECT_EQ(local->iDownloadUnfinishedTaskCount(), 7);
    EXPECT_EQ(KVO::observerCount(local.get(), "iDownloadUnfinishedTaskCount"), 0u);
}

TEST(FZLocalDataTest, AnObserverThatIsGoneIsNotCalled) {
    auto local = std::make_shared<FZLocalData>();
    int calls = 0;
    {
        // The inner scope ends the subscription through its destructor, with no call to cancel, so
        // the second set below must leave the counter at 1.
        KVOSubscription sub =
            KVO::observe(local, "iDownloadUnfinishedTaskCount", [&](const Value&, const Value&) { ++calls; });
        local->setIDownloadUnfinishedTaskCount(1);
    }
    local->setIDownloadUnfinishedTaskCount(2);
    EXPECT_EQ(calls, 1);
}

}  // namespace
