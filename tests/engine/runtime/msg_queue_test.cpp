/*
 * Checks a linked queue of pointers shared by one producer and one consumer, in bounded and in
 * growing use. A bounded push needs links reserved beforehand, while msg_queue_push_grow adds
 * links itself. The adapt calls, made after a pop or a push, change the capacity once eleven of
 * them have found the queue nearly full or under half full. The variant with notice adds a pipe,
 * so that a reader can wait on a file descriptor. Queues are used only between the module's init
 * and uninit, which QueueEnv brackets.
 */
#include "engine/runtime/msg_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

// Entries are small integers carried in the pointer itself and must not be dereferenced. Values
// start at 1, because iv(0) would be null and a pop gives null for an empty queue.
void* iv(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t vi(void* p) { return reinterpret_cast<intptr_t>(p); }

// Declared before the queue in the tests that use one, so its destructor releases the module after
// the queue has been destroyed.
struct QueueEnv {
    QueueEnv() { EXPECT_EQ(0, msg_queue_module_init()); }
    ~QueueEnv() { msg_queue_module_uninit(); }
};

TEST(MsgQueue, BoundedQueueReservedWithOneHoldsTwo) {
    QueueEnv env;
    MSG_QUEUE q;
    ASSERT_EQ(0, msg_queue_init(&q, 1));
    // The requested 1 is raised to 2, the smallest capacity.
    EXPECT_EQ(2u, msg_queue_capacity(&q));
    // Never reserved: the first bounded push is refused.
    EXPECT_EQ(ERR_MSG_QUEUE_FULL, msg_queue_push(&q, iv(1)));
    ASSERT_EQ(0, msg_queue_reserve(&q, 1));
    EXPECT_EQ(2u, msg_queue_links(&q));
    EXPECT_EQ(0, msg_queue_push(&q, iv(1)));
    EXPECT_EQ(0, msg_queue_push(&q, iv(2)));
    EXPECT_EQ(ERR_MSG_QUEUE_FULL, msg_queue_push(&q, iv(3)));
    void* e = nullptr;
    ASSERT_EQ(0, msg_queue_pop(&q, &e));
    EXPECT_EQ(1, vi(e));
    // The pop freed one place, so the value refused above now fits.
    EXPECT_EQ(0, msg_queue_push(&q, iv(3)));
    ASSERT_EQ(0, msg_queue_pop(&q, &e));
    EXPECT_EQ(2, vi(e));
    ASSERT_EQ(0, msg_queue_pop(&q, &e));
    EXPECT_EQ(3, vi(e));
    ASSERT_EQ(0, msg_queue_pop(&q, &e));
    EXPECT_EQ(nullptr, e);  // empty
    EXPECT_EQ(0, msg_queue_destroy(&q));
}

TEST(MsgQueue, GrowingQueueKeepsOrderAndLastLink) {
    QueueEnv env;
    MSG_QUEUE q;
    ASSERT_EQ(0, msg_queue_init(&q, 4));
    for (intptr_t i = 1; i <= 100; ++i) {
        ASSERT_EQ(0, msg_queue_push_grow(&q, iv(i)));
        MSG_LINK* last = nullptr;
        ASSERT_EQ(0, msg_queue_last_link(&q, &last));
        EXPECT_EQ(i, vi(last->entry));
    }
    // Growing went past the initial 4 and made one link per entry.
    EXPECT_EQ(100u, msg_queue_entries(&q));
    EXPECT_EQ(100u, msg_queue_links(&q));
    for (intptr_t i = 1; i <= 100; ++i) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_pop_plain(&q, &e));
        EXPECT_EQ(i, vi(e));
    }
    EXPECT_EQ(0u, msg_queue_entries(&q));
    msg_queue_destroy(&q);
}

// Each round pops one of four entries, calls adapt with three left, then refills. Ten such rounds
// leave the links at 4; the eleventh adds half, 4 + 2 = 6.
TEST(MsgQueue, NearlyFullForElevenPopsGrowsByHalf) {
    QueueEnv env;
    MSG_QUEUE q;
    ASSERT_EQ(0, msg_queue_init(&q, 4));
    ASSERT_EQ(0, msg_queue_reserve(&q, 4));
    for (intptr_t i = 0; i < 4; ++i) ASSERT_EQ(0, msg_queue_push(&q, iv(i + 1)));
    intptr_t next_in = 5, next_out = 1;
    for (int round = 1; round <= 11; ++round) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_pop(&q, &e));
        EXPECT_EQ(next_out++, vi(e));
        ASSERT_EQ(0, msg_queue_adapt_after_pop(&q));
        if (round < 11) {
            EXPECT_EQ(4u, msg_queue_links(&q)) << round;
        }
        ASSERT_EQ(0, msg_queue_push(&q, iv(next_in++)));
    }
    EXPECT_EQ(6u, msg_queue_links(&q));
    EXPECT_EQ(6u, msg_queue_capacity(&q));
    // The new room is usable and order is kept.
    ASSERT_EQ(0, msg_queue_push(&q, iv(next_in++)));
    ASSERT_EQ(0, msg_queue_push(&q, iv(next_in++)));
    // next_in is not advanced for the refused value, so after the drain it must equal next_out:
    // both end at 18.
    EXPECT_EQ(ERR_MSG_QUEUE_FULL, msg_queue_push(&q, iv(next_in)));
    for (;;) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_pop(&q, &e));
        if (e == nullptr) break;
        EXPECT_EQ(next_out++, vi(e));
    }
    EXPECT_EQ(next_in, next_out);
    msg_queue_destroy(&q);
}

TEST(MsgQueue, UnderHalfFullForElevenPopsHalvesCapacityNeverBelowTwo) {
    QueueEnv env;
    MSG_QUEUE q;
    ASSERT_EQ(0, msg_queue_init(&q, 2));
    // Reserving more than the capacity raises the capacity too, here from 2 to 16.
    ASSERT_EQ(0, msg_queue_reserve(&q, 16));
    EXPECT_EQ(16u, msg_queue_capacity(&q));
    // Keep three entries: under half of 16 links.
    for (intptr_t i = 1; i <= 3; ++i) ASSERT_EQ(0, msg_queue_push(&q, iv(i)));
    intptr_t in = 4, out = 1;
    for (int round = 1; round <= 11; ++round) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_pop(&q, &e));
        EXPECT_EQ(out++, vi(e));
        ASSERT_EQ(0, msg_queue_adapt_after_pop(&q));
        ASSERT_EQ(0, msg_queue_push(&q, iv(in++)));
        if (round < 11) {
            EXPECT_EQ(16u, msg_queue_capacity(&q));
        }
    }
    EXPECT_EQ(8u, msg_queue_capacity(&q));
    // Later pops free emptied links while the capacity is below the links.
    for (int round = 0; round < 20; ++round) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_pop(&q, &e));
        EXPECT_EQ(out++, vi(e));
        ASSERT_EQ(0, msg_queue_push(&q, iv(in++)));
    }
    // The twenty pops stop freeing once the links are down to the capacity, so the count does not
    // fall below 8.
    EXPECT_EQ(8u, msg_queue_links(&q));

    msg_queue_destroy(&q);

    // Three links halve to two, not one.
    MSG_QUEUE small;
    ASSERT_EQ(0, msg_queue_init(&small, 2));
    ASSERT_EQ(0, msg_queue_reserve(&small, 3));
    ASSERT_EQ(0, msg_queue_push(&small, iv(1)));
    for (int round = 0; round < 11; ++round) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_pop(&small, &e));
        ASSERT_EQ(0, msg_queue_adapt_after_pop(&small));
        ASSERT_EQ(0, msg_queue_push(&small, iv(1)));
    }
    EXPECT_EQ(2u, msg_queue_capacity(&small));
    msg_queue_destroy(&small);
}

TEST(MsgQueue, ProducerSideShrinkFreesSpareLinksAtOnce) {
    QueueEnv env;
    MSG_QUEUE q;
    ASSERT_EQ(0, msg_queue_init(&q, 2));
    for (intptr_t i = 1; i <= 20; ++i) ASSERT_EQ(0, msg_queue_push_grow(&q, iv(i)));
    void* e = nullptr;
    for (int i = 0; i < 19; ++i) ASSERT_EQ(0, msg_queue_pop_plain(&q, &e));
    EXPECT_EQ(20u, msg_queue_links(&q));
    // Run from the producer's side, with one entry among 20 links, the eleventh call halves the
    // capacity to 10 and frees the ten spare links itself, without waiting for pops.
    for (int round = 1; round <= 11; ++round) ASSERT_EQ(0, msg_queue_adapt_after_push(&q));
    EXPECT_EQ(10u, msg_queue_capacity(&q));
    EXPECT_EQ(10u, msg_queue_links(&q));
    // The entry still queued must survive the shrink.
    ASSERT_EQ(0, msg_queue_pop_plain(&q, &e));
    EXPECT_EQ(20, vi(e));
    msg_queue_destroy(&q);
}

TEST(MsgQueue, TwoThreadsPassEveryEntryInOrder) {
    QueueEnv env;
    msg_queue_with_notice q;
    ASSERT_EQ(0, msg_queue_with_notice_init(&q, 16));
    constexpr intptr_t kCount = 20000;
    std::thread producer([&] {
        for (intptr_t i = 1; i <= kCount; ++i) {
            ASSERT_EQ(0, msg_queue_with_notice_push(&q, iv(i)));
            // Both sides adapt while the other is working, so resizing is exercised under
            // concurrent use.
            msg_queue_adapt_after_push(&q.queue);
        }
    });
    intptr_t expected = 1;
    int idle = 0;
    // Each entry received resets the idle count; 200000 empty pops in a row end the loop, so a
    // lost entry fails the test instead of hanging it.
    while (expected <= kCount && idle < 200000) {
        void* e = nullptr;
        ASSERT_EQ(0, msg_queue_with_notice_pop(&q, &e));
        if (e == nullptr) {
            ++idle;
            std::this_thread::yield();
            continue;
        }
        idle = 0;
        ASSERT_EQ(expected, vi(e));
        ++expected;
        msg_queue_adapt_after_pop(&q.queue);
    }
    producer.join();
    EXPECT_EQ(kCount + 1, expected);
    // A pop may overtake its entry's notice byte; the bytes left over are
    // drained by the reader's loop, never more than one per entry.
    char buf[256];
    ssize_t n, left_over = 0;
    while ((n = read(q.read_fd, buf, sizeof buf)) > 0) left_over += n;
    EXPECT_LE(left_over, kCount);
    EXPECT_EQ(0, msg_queue_with_notice_destroy(&q));
}

TEST(MsgQueue, NoticePipe) {
    int w = -1, r = -1;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, notice_create(nullptr, &r));
    ASSERT_EQ(0, notice_create(&w, &r));
    char b;
    EXPECT_EQ(-1, read(r, &b, 1));  // non-blocking, nothing there
    EXPECT_EQ(0, notice_signal(w));
    ASSERT_EQ(1, read(r, &b, 1));
    EXPECT_EQ('0', b);
    EXPECT_EQ(0, notice_drain_one(r));  // nothing to read: still 0
    // The write end never blocks: a full pipe reports an error.
    int32_t ret = 0;
    // The bound ends the loop even if the pipe never fills; ret then stays 0 and the check below
    // fails.
    for (int i = 0; i < (1 << 20) && ret == 0; ++i) ret = notice_signal(w);
    EXPECT_EQ(EAGAIN, ret);
    EXPECT_EQ(0, notice_close(w, r));
}

TEST(MsgQueue, PushWithNoticeOnFullPipeStillSucceeds) {
    QueueEnv env;
    msg_queue_with_notice q;
    ASSERT_EQ(0, msg_queue_with_notice_init(&q, 2));
    // Fills the pipe so that the push below cannot send its notice byte. The push may still report
    // success, because the entry is queued and the unread bytes already keep the read end
    // readable.
    while (notice_signal(q.write_fd) == 0) {
    }
    EXPECT_EQ(0, msg_queue_with_notice_push(&q, iv(7)));
    void* e = nullptr;
    ASSERT_EQ(0, msg_queue_with_notice_pop(&q, &e));
    EXPECT_EQ(7, vi(e));
    msg_queue_with_notice_destroy(&q);
}

}  // namespace
