#include "engine/runtime/flag_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

TEST(FlagLock, PartiesExcludeEachOther) {
    int payload = 7;
    FLAG_LOCK* lock = nullptr;
    ASSERT_EQ(flag_lock_create(&payload, &lock), 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->first_busy.load(), 0);
    EXPECT_EQ(lock->second_busy.load(), 0);

    void* data = nullptr;
    ASSERT_EQ(flag_lock_try_first(lock, &data), 0);
    EXPECT_EQ(data, &payload);
    EXPECT_EQ(flag_lock_try_second(lock, &data), ERR_FLAG_LOCK_BUSY);
    ASSERT_EQ(flag_lock_release_first(lock), 0);

    data = nullptr;
    ASSERT_EQ(flag_lock_try_second(lock, &data), 0);
    EXPECT_EQ(data, &payload);
    ASSERT_EQ(flag_lock_try_second(lock, nullptr), 0);  // a second holder of the second side
    EXPECT_EQ(flag_lock_try_first(lock, &data), ERR_FLAG_LOCK_BUSY);
    flag_lock_release_second(lock);
    EXPECT_EQ(flag_lock_try_first(lock, &data), ERR_FLAG_LOCK_BUSY);  // one holder left
    flag_lock_release_second(lock);
    EXPECT_EQ(flag_lock_try_first(lock, &data), 0);
    flag_lock_release_first(lock);
    flag_lock_release_second(lock);  // an extra release does not underflow
    EXPECT_EQ(lock->second_busy.load(), 0);
    EXPECT_EQ(flag_lock_destroy(lock), 0);
    EXPECT_EQ(flag_lock_try_first(nullptr, &data), ERR_INVALID_ARGUMENT);
}

namespace {
int32_t failing_malloc(size_t, void** out) {
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}
}  // namespace

TEST(FlagLock, CreateReportsTheAllocationStatus) {
    pw_raw_set_malloc_override(failing_malloc);
    FLAG_LOCK* lock = reinterpret_cast<FLAG_LOCK*>(1);
    EXPECT_EQ(flag_lock_create(nullptr, &lock), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(lock, nullptr);
    pw_raw_set_malloc_override(nullptr);
}

// The engine thread copies into the guarded record under the first side while
// readers copy it out under the second side: no reader sees a torn record.
TEST(FlagLock, ConcurrentWriterAndReadersNeverOverlap) {
    struct Record {
        uint64_t a = 0, b = 0;
    } record;
    FLAG_LOCK* lock = nullptr;
    ASSERT_EQ(flag_lock_create(&record, &lock), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> inside_first{0}, inside_second{0}, overlaps{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                void* d = nullptr;
                if (flag_lock_try_second(lock, &d) != 0) continue;
                inside_second.fetch_add(1);
                if (inside_first.load() != 0) overlaps.fetch_add(1);
                auto* rec = static_cast<Record*>(d);
                if (rec->a != rec->b) overlaps.fetch_add(1);
                inside_second.fetch_sub(1);
                flag_lock_release_second(lock);
                reads.fetch_add(1);
            }
        });
    }
    int writes = 0;
    // Bounded by time, not by turns: on a loaded machine the readers may not
    // have started before a fixed number of writer turns is used up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; (writes < 2000 || reads.load() < 2000) && std::chrono::steady_clock::now() < deadline; ++i) {
        void* d = nullptr;
        if (flag_lock_try_first(lock, &d) != 0) continue;
        inside_first.fetch_add(1);
        if (inside_second.load() != 0) overlaps.fetch_add(1);
        auto* rec = static_cast<Record*>(d);
        rec->a = static_cast<uint64_t>(i);
        rec->b = static_cast<uint64_t>(i);
        inside_first.fetch_sub(1);
        flag_lock_release_first(lock);
        ++writes;
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(writes, 0);
    EXPECT_GT(reads.load(), 0);
    flag_lock_destroy(lock);
}

TEST(FlagLock, TaskLockWaitSucceedsOnceTheEngineThreadReleases) {
    int snapshot = 0;
    ASSERT_EQ(task_flag_lock_init(&snapshot), 0);
    void* data = nullptr;
    ASSERT_EQ(task_flag_lock_try_first(&data), 0);
    EXPECT_EQ(data, &snapshot);

    std::atomic<bool> got{false};
    std::thread reader([&] {
        void* d = nullptr;
        task_flag_lock_wait_second(&d);
        EXPECT_EQ(d, &snapshot);
        got.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());  // still waiting while the engine thread holds it
    task_flag_lock_release_first();
    reader.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(task_flag_lock_try_first(&data), ERR_FLAG_LOCK_BUSY);
    task_flag_lock_release_second();
    EXPECT_EQ(task_flag_lock_try_first(&data), 0);
    task_flag_lock_release_first();
    EXPECT_EQ(task_flag_lock_uninit(), 0);
}

// Callers waiting for the task lock wake whenever the engine thread lets go,
// also after an attempt of its own that stepped back: none stays asleep.
TEST(FlagLock, TaskLockWaitersAlwaysWakeWhileTheEngineThreadTries) {
    int snapshot = 0;
    ASSERT_EQ(task_flag_lock_init(&snapshot), 0);
    constexpr int kReaders = 4;
    constexpr int kTakes = 2000;
    std::atomic<int> finished{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kTakes; ++i) {
                void* d = nullptr;
                task_flag_lock_wait_second(&d);
                task_flag_lock_release_second();
            }
            finished.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
        void* d = nullptr;
        if (task_flag_lock_try_first(&d) == 0) task_flag_lock_release_first();
    }
    EXPECT_EQ(finished.load(), kReaders);
    // A waiter left asleep is woken here so that the threads can be joined.
    while (finished.load() < kReaders) task_flag_lock_release_first();
    for (auto& t : readers) t.join();
    EXPECT_EQ(task_flag_lock_uninit(), 0);
}
