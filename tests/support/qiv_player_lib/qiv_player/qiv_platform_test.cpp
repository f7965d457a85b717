// Tests of the player library's platform layer.
#include "qiv_player/qiv_platform.h"

#include "platform/device_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(QivPlatform, QueueOf100RefusesThe101stAndTakesOneAfterAPop) {
    qiv_queue* q = qiv_queue_create(100);
    ASSERT_NE(q, nullptr);
    // The values are never read; the queue carries the addresses, which tell the items apart.
    int items[101];
    for (int i = 0; i < 100; ++i) ASSERT_EQ(qiv_queue_push(q, &items[i]), 0) << i;
    EXPECT_EQ(qiv_queue_push(q, &items[100]), -1);
    EXPECT_EQ(qiv_queue_is_full(q), 1);
    EXPECT_EQ(qiv_queue_count(q), 100);
    // Peek leaves the item in place, so the pop after it returns the same address.
    EXPECT_EQ(qiv_queue_peek(q), &items[0]);
    EXPECT_EQ(qiv_queue_pop(q), &items[0]);
    // The pop left 99 items, so one more fits and the next push is refused again.
    EXPECT_EQ(qiv_queue_push(q, &items[100]), 0);
    EXPECT_EQ(qiv_queue_push(q, &items[0]), -1);
    // First in, first out across the wrap of the ring.
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(qiv_queue_pop(q), &items[i]);
    EXPECT_EQ(qiv_queue_pop(q), nullptr);
    EXPECT_EQ(qiv_queue_is_empty(q), 1);
    qiv_queue_destroy(q);
}

TEST(QivPlatform, QueueOfZeroHolds50) {
    qiv_queue* q = qiv_queue_create(0);
    ASSERT_NE(q, nullptr);
    // The same address goes in each time: the queue accepts duplicates, and the loop ends at the
    // first refused push.
    int x = 0;
    int pushed = 0;
    while (qiv_queue_push(q, &x) == 0) ++pushed;
    EXPECT_EQ(pushed, 50);
    qiv_queue_destroy(q);
}

// A null queue counts as empty and not full, refuses pushes with -1, gives null for pop and peek,
// and may be destroyed.
TEST(QivPlatform, MissingQueueAnswers) {
    EXPECT_EQ(qiv_queue_is_empty(nullptr), 1);
    EXPECT_EQ(qiv_queue_count(nullptr), 0);
    EXPECT_EQ(qiv_queue_is_full(nullptr), 0);
    EXPECT_EQ(qiv_queue_push(nullptr, nullptr), -1);
    EXPECT_EQ(qiv_queue_pop(nullptr), nullptr);
    EXPECT_EQ(qiv_queue_peek(nullptr), nullptr);
    qiv_queue_destroy(nullptr);
}

// Shared by both threads. q and count are set before the consumer starts and stay unchanged while
// it runs; sum is atomic.
struct Transfer {
    qiv_queue* q;
    std::atomic<int64_t> sum{0};
    int count;
};

// Takes items until count have arrived and returns how many it got. A null from pop means the
// queue is empty for now, so it sleeps briefly and tries again.
void* consumer(void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    int got = 0;
    while (got < t->count) {
        void* p = qiv_queue_pop(t->q);
        if (!p) {
            qiv_usleep(50);
            continue;
        }
        // The pointer is the number itself, not an address, and must not be followed.
        t->sum += static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
        ++got;
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(got));
}

TEST(QivPlatform, QueueCarriesItemsBetweenOneProducerAndOneConsumer) {
    Transfer t;
    // With room for 7 and 20,000 items to carry, the queue is refilled thousands of times, and
    // either side may find it full or empty.
    t.q = qiv_queue_create(7);
    t.count = 20000;
    qiv_thread* th = qiv_thread_start(consumer, &t);
    ASSERT_NE(th, nullptr);
    int64_t expected = 0;
    // Starts at 1 because item 0 would be a null pointer, which the consumer takes for an empty
    // queue.
    for (intptr_t i = 1; i <= t.count; ++i) {
        while (qiv_queue_push(t.q, reinterpret_cast<void*>(i)) != 0) qiv_usleep(50);
        expected += i;
    }
    void* result = nullptr;
    // The consumer uses t, which lives on this stack, and its queue. It must have ended before the
    // sum is checked and the queue destroyed.
    EXPECT_EQ(qiv_thread_join(th, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), t.count);
    EXPECT_EQ(t.sum.load(), expected);
    qiv_queue_destroy(t.q);
}

TEST(QivPlatform, SignalKeepsARaiseForTheNextWaitAndTimesOut) {
    qiv_signal* s = qiv_signal_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qiv_signal_wait(s, 0), 0);  // not raised: only looks
    qiv_signal_raise(s);
    qiv_signal_raise(s);  // raises do not add up
    // Takes the one kept raise. The next wait times out, which shows that the second raise was not
    // stored as well.
    EXPECT_EQ(qiv_signal_wait(s, QIV_WAIT_FOREVER), 1);
    const int64_t a = qiv_time_us();
    EXPECT_EQ(qiv_signal_wait(s, 20000), 0);
    // The wait was 20,000 microseconds; one millisecond is allowed for clock differences.
    EXPECT_GE(qiv_time_us() - a, 19000);
    // A raise from another thread ends a wait without limit.
    std::thread raiser([s] { qiv_signal_raise(s); });
    // Holds in either order: a raise that comes before the wait is kept for it.
    EXPECT_EQ(qiv_signal_wait(s, QIV_WAIT_FOREVER), 1);
    raiser.join();
    qiv_signal_raise(nullptr);
    // Without a signal the answer is 0 at once, even when asked to wait without limit.
    EXPECT_EQ(qiv_signal_wait(nullptr, QIV_WAIT_FOREVER), 0);
    qiv_signal_destroy(s);
}

struct HookCount {
    int pushes = 0;
    int rooms = 0;
};

TEST(QivPlatform, QueueHooksWakeTheConsumerOnPushAndTheProducerAtTheRoomMark) {
    qiv_queue* q = qiv_queue_create(4);
    HookCount count;
    // The lambdas capture nothing, so they convert to plain function pointers, and count reaches
    // them through the user pointers. The last argument is the room mark: a pop that leaves 2
    // items or fewer calls the second hook.
    qiv_queue_set_hooks(
        q, [](void* c) { ++static_cast<HookCount*>(c)->pushes; }, &count,
        [](void* c) { ++static_cast<HookCount*>(c)->rooms; }, &count, 2);
    int items[5];
    for (int i = 0; i < 4; ++i) ASSERT_EQ(qiv_queue_push(q, &items[i]), 0);
    EXPECT_EQ(qiv_queue_push(q, &items[4]), -1);  // full: no push, no hook
    EXPECT_EQ(count.pushes, 4);
    qiv_queue_pop(q);  // leaves 3: above the mark
    EXPECT_EQ(count.rooms, 0);
    qiv_queue_pop(q);  // leaves 2
    qiv_queue_pop(q);  // leaves 1
    // The hook runs at each pop at or below the mark, not just on crossing it: leaving 3 gave
    // none, leaving 2 and then 1 gave two.
    EXPECT_EQ(count.rooms, 2);
    qiv_queue_destroy(q);
}

TEST(QivPlatform, ChangeWaitEndsAtTheNoticeOrTheTimeOut) {
    std::atomic<int> value{0};
    // Nothing changes the value yet, so the wait runs out after 20 milliseconds and reports false.
    EXPECT_FALSE(qiv_change_wait([&] { return value.load() == 1; }, 20000));
    std::thread changer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Stored before the notice, so that a waiter woken by it finds the condition already true.
        value.store(1);
        qiv_change_notify();
    });
    const int64_t a = qiv_time_us();
    EXPECT_TRUE(qiv_change_wait([&] { return value.load() == 1; }, 5000000));
    // Well short of the five-second limit, so it was the change that ended the wait and not the
    // time-out.
    EXPECT_LT(qiv_time_us() - a, 2000000);
    changer.join();
}

TEST(QivPlatform, SemaphoreAndMutex) {
    qiv_sem* sem = qiv_sem_create();
    ASSERT_NE(sem, nullptr);
    // One call posts two units, one for each of the two unlimited waits below. With a single unit
    // the second wait would block for good.
    qiv_sem_post(sem, 2);
    EXPECT_EQ(qiv_sem_wait(sem, -1), 0);
    EXPECT_EQ(qiv_sem_wait(sem, -1), 0);
    EXPECT_EQ(qiv_sem_wait(sem, 0), 0);  // tries without waiting
    qiv_sem_destroy(sem);
    qiv_mutex* m = qiv_mutex_create();
    ASSERT_NE(m, nullptr);
    qiv_mutex_lock(m);
    qiv_mutex_unlock(m);
    qiv_mutex_destroy(m);
}

TEST(QivPlatform, ClockAdvancesWithSleep) {
    const int64_t a = qiv_time_us();
    qiv_usleep(20000);
    const int64_t b = qiv_time_us();
    EXPECT_GT(a, 0);
    EXPECT_GE(b - a, 19000);
}

// The folders, the version and the screen are the platform's device facts.
TEST(QivPlatform, FoldersVersionAndScreenAreThePlatformsDeviceFacts) {
    device_facts_set_home_path("/srv/player-home");
    // With no documents folder set, the configuration path falls back to Documents under the home
    // folder.
    device_facts_set_documents_path(nullptr);
    EXPECT_STREQ(qiv_home_path(), "/srv/player-home/");
    EXPECT_STREQ(qiv_config_path(), "/srv/player-home/Documents/.config/");
    qiv_platform_set_documents_path("/data/docs/");
    // The closing slash is dropped when the folder is stored, and the configuration path puts its
    // own in.
    EXPECT_EQ(device_facts_documents_path(), "/data/docs");
    EXPECT_STREQ(qiv_config_path(), "/data/docs/.config/");
    // A folder too long for the 1024-byte room is cut, and keeps the ending.
    qiv_platform_set_documents_path(("/" + std::string(2000, 'a')).c_str());
    const std::string config = qiv_config_path();
    // 1023 characters and the terminating zero fill the room.
    EXPECT_LE(config.size(), 1023u);
    // The ending is nine characters long, so the cut falls on the folder's name.
    EXPECT_EQ(config.substr(config.size() - 9), "/.config/");

    EXPECT_EQ(qiv_system_version(), device_facts_system_version());
    qiv_platform_set_system_version("6.1.3");
    EXPECT_EQ(device_facts_system_version(), "6.1.3");
    EXPECT_STREQ(qiv_system_version(), "6.1.3");
    // Null takes the set version back, and the platform's own answer shows again.
    qiv_platform_set_system_version(nullptr);
    EXPECT_EQ(qiv_system_version(), device_facts_system_version());

    // These settings outlive the test, so they are cleared for the ones that follow.
    qiv_platform_set_home_path(nullptr);
    qiv_platform_set_documents_path(nullptr);
    EXPECT_EQ(qiv_home_path(), device_facts_home_path() + "/");
    EXPECT_EQ(qiv_config_path(), device_facts_home_path() + "/Documents/.config/");
}

TEST(QivPlatform, ScreenSidesAreOrderedPixels) {
    // The screen is shared by the whole process; it is kept here and put back at the end.
    const DEVICE_SCREEN saved = device_facts_screen();
    device_facts_set_screen(DEVICE_SCREEN{0.0, 0.0, 0.0, 1});
    EXPECT_EQ(qiv_screen_long_side(), 0);  // no main screen
    // Given as width and height; the larger value becomes the long side whichever comes first.
    qiv_platform_set_screen_size(768, 1024);
    EXPECT_EQ(qiv_screen_long_side(), 1024);
    EXPECT_EQ(qiv_screen_short_side(), 768);
    // Points times the scale, rounded: a 320 x 480 screen at scale 2.
    device_facts_set_screen(DEVICE_SCREEN{320.0, 480.0, 2.0, 1});
    // 480 points times 2 are 960 pixels, and 320 times 2 are 640.
    EXPECT_EQ(qiv_screen_long_side(), 960);
    EXPECT_EQ(qiv_screen_short_side(), 640);
    qiv_platform_set_screen_size(0, 0);
    EXPECT_EQ(qiv_screen_long_side(), 0);
    device_facts_set_screen(saved);
}

// Handing the argument back lets one pointer check both ways: into the thread at the start and out
// of it at the join.
void* returns_arg(void* arg) { return arg; }

TEST(QivPlatform, ThreadReturnsItsResult) {
    int marker = 0;
    qiv_thread* t = qiv_thread_start(returns_arg, &marker);
    ASSERT_NE(t, nullptr);
    // The thread may have ended by now; its handle is still good, as it has not been joined yet.
    qiv_thread_set_priority(t, 3);
    void* result = nullptr;
    EXPECT_EQ(qiv_thread_join(t, &result), 0);
    EXPECT_EQ(result, &marker);
    // Without a function no thread is started, and null comes back, so there is nothing to join.
    EXPECT_EQ(qiv_thread_start(nullptr, nullptr), nullptr);
}

}  // namespace
