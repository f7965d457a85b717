/*
 * Tests the thread layer: stack sizes, mutex and condition, named semaphores, version and clock
 * calls, and the handshake that stops a worker thread. Thread bodies get a pointer to a struct in
 * the test's own stack frame, so a test joins its thread or polls an atomic flag before the frame
 * goes away. The stop handshake combines an atomic state word, which says what to do, with a pipe
 * byte, which only wakes a blocked reader.
 */
#include "engine/runtime/pw_thread.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// stack_size is a plain field. A joined thread's write is visible after the join; for a detached
// thread the release store to done publishes it, so done must be stored last.
struct StackProbe {
    std::atomic<int> done{0};
    size_t stack_size = 0;
};

void* probe_stack(void* arg) {
    auto* p = static_cast<StackProbe*>(arg);
    pthread_attr_t attr;
    // If this fails, stack_size stays 0 and the lower-bound checks in the tests catch it.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &p->stack_size);
        pthread_attr_destroy(&attr);
    }
    p->done.store(1, std::memory_order_release);
    return nullptr;
}

TEST(PwThread, StackSizeZeroGivesDefaultAndRequestedSizesAreKept) {
    const struct {
        uint32_t asked;
        // An asked size of 0 stands for 65536, so the probe may then report 65536 to 262144; for
        // 32768 the accepted span is 32768 to 131072.
        size_t expected;
    } cases[] = {{0, 65536}, {262144, 262144}, {32768, 32768}};
    for (const auto& c : cases) {
        StackProbe probe;
        PW_THREAD t;
        ASSERT_EQ(0, pw_create_thread(probe_stack, c.asked, &probe, &t));
        ASSERT_EQ(0, pw_join_thread(t));
        // The platform may round a requested size up, never down, and may
        // hand over the cached stack of an earlier thread of up to four times
        // the size (so the figure depends on what ran before); never the
        // platform's default of megabytes.
        EXPECT_GE(probe.stack_size, c.expected) << "asked " << c.asked;
        EXPECT_LE(probe.stack_size, 4 * c.expected) << "asked " << c.asked;
    }
}

TEST(PwThread, TinyStackFallsBackToDefaultAndNullHandleStillStarts) {
    StackProbe probe;
    PW_THREAD t;
    // 1024 bytes is below the smallest stack pthreads accept, so the size cannot be used as asked,
    // yet the thread must still start.
    ASSERT_EQ(0, pw_create_thread(probe_stack, 1024, &probe, &t));
    ASSERT_EQ(0, pw_join_thread(t));
    EXPECT_GT(probe.stack_size, 1024u);

    StackProbe detached;
    ASSERT_EQ(0, pw_create_thread(
                     [](void* arg) -> void* {
                         // With no handle handed out nobody can join this thread, so it detaches
                         // itself to have its resources released when it ends.
                         pw_detach_self();
                         return probe_stack(arg);
                     },
                     0, &detached, nullptr));
    // Polls for up to 5 seconds (500 times 10 ms). The acquire load pairs with the release store
    // in probe_stack, which makes stack_size readable afterwards.
    for (int i = 0; i < 500 && detached.done.load(std::memory_order_acquire) == 0; ++i) pw_sleep_ms(10);
    EXPECT_EQ(1, detached.done.load());
    EXPECT_GE(detached.stack_size, 65536u);  // a cached stack of up to four times the size may be reused
    EXPECT_LE(detached.stack_size, 4 * 65536u);
}

TEST(PwThread, MutexAndConditionHandOff) {
    struct Shared {
        PW_MUTEX m;
        PW_COND c;
        int value = 0;
    } s;
    ASSERT_EQ(0, pw_mutex_init(&s.m));
    ASSERT_EQ(0, pw_cond_init(&s.c));
    PW_THREAD t;
    ASSERT_EQ(0, pw_create_thread(
                     [](void* arg) -> void* {
                         auto* sh = static_cast<Shared*>(arg);
                         pw_mutex_lock(&sh->m);
                         sh->value = 42;
                         pw_cond_signal(&sh->c);
                         pw_mutex_unlock(&sh->m);
                         return nullptr;
                     },
                     0, &s, &t));
    // Both orders work. If the thread has already set value, the loop is skipped and the missed
    // signal does not matter; otherwise the wait releases the mutex so that the thread can get in.
    // Testing value in a loop also covers spurious wake-ups.
    pw_mutex_lock(&s.m);
    while (s.value == 0) pw_cond_wait(&s.c, &s.m);
    pw_mutex_unlock(&s.m);
    EXPECT_EQ(42, s.value);
    EXPECT_EQ(0, pw_join_thread(t));
    // Destroyed only after the join, since the thread may still be inside its signal or unlock
    // when this side wakes.
    EXPECT_EQ(0, pw_cond_destroy(&s.c));
    EXPECT_EQ(0, pw_mutex_destroy(&s.m));
}

TEST(PwThread, SemaphorePostOnce) {
    ASSERT_EQ(0, pw_sem_module_init());
    PW_SEM sem;
    ASSERT_EQ(0, pw_sem_create(&sem));
    // Two posts without a wait leave one pending post.
    EXPECT_EQ(0, pw_sem_post(&sem));
    // posted is already 1, so this post leaves the count alone: two posts give a count of 1, and a
    // single wait brings it back to 0.
    EXPECT_EQ(0, pw_sem_post(&sem));
    EXPECT_EQ(1, sem.posted);
    int value = -1;
    ASSERT_EQ(0, sem_getvalue(sem.handle, &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(0, pw_sem_wait(&sem));  // returns at once
    EXPECT_EQ(0, sem.posted);
    // A second wait blocks until someone posts.
    EXPECT_EQ(-1, sem_trywait(sem.handle));
    EXPECT_EQ(EAGAIN, errno);

    struct Ctx {
        PW_SEM* sem;
        std::atomic<int> woke{0};
    } ctx{&sem};
    PW_THREAD t;
    ASSERT_EQ(0, pw_create_thread(
                     [](void* arg) -> void* {
                         auto* c = static_cast<Ctx*>(arg);
                         pw_sem_wait(c->sem);
                         c->woke.store(1, std::memory_order_release);
                         return nullptr;
                     },
                     0, &ctx, &t));
    // Gives the thread time to reach its wait; one that starts late has not set woke either, so
    // the check below holds in both cases.
    pw_sleep_ms(50);
    EXPECT_EQ(0, ctx.woke.load());
    EXPECT_EQ(0, pw_sem_post(&sem));
    ASSERT_EQ(0, pw_join_thread(t));
    EXPECT_EQ(1, ctx.woke.load());
    EXPECT_EQ(0, sem.posted);
    EXPECT_EQ(0, pw_sem_destroy(&sem));
    EXPECT_EQ(0, pw_sem_module_uninit());
}

TEST(PwThread, SemaphoreNamesAreUniqueAndUnlinked) {
    PW_SEM a, b;
    ASSERT_EQ(0, pw_sem_create(&a));
    ASSERT_EQ(0, pw_sem_create(&b));
    EXPECT_EQ(a.serial + 1, b.serial);
    // Separate semaphores: a post on one does not wake the other.
    EXPECT_EQ(0, pw_sem_post(&a));
    EXPECT_EQ(-1, sem_trywait(b.handle));
    EXPECT_EQ(0, pw_sem_wait(&a));
    // Kept aside because the name is rebuilt after the semaphore has been destroyed.
    const uint32_t serial = a.serial;
    EXPECT_EQ(0, pw_sem_destroy(&a));
    EXPECT_EQ(0, pw_sem_destroy(&b));
    char name[64];
    // The name is the process id in upper-case hex and the serial in decimal, so process 255 with
    // serial 3 gives /pw_FF_3. It must match the name pw_sem_create builds, or the failed open
    // below would prove nothing.
    std::snprintf(name, sizeof name, "/pw_%X_%u", static_cast<unsigned>(getpid()), serial);
    EXPECT_EQ(SEM_FAILED, sem_open(name, 0));  // unlinked
}

// A semaphore left under the same name by an earlier process with this id
// (killed before it destroyed it) holds a stale count: a new one starts empty.
TEST(PwThread, SemaphoreLeftByADeadProcessStartsEmpty) {
    PW_SEM probe;
    // Created only to learn the current serial; the next semaphore takes the number after it, and
    // with it a name that can be predicted.
    ASSERT_EQ(0, pw_sem_create(&probe));
    const uint32_t next = probe.serial + 1;
    EXPECT_EQ(0, pw_sem_destroy(&probe));
    char name[64];
    std::snprintf(name, sizeof name, "/pw_%X_%u", static_cast<unsigned>(getpid()), next);
    // Plants the leftover with a count of 3. Closing it drops only this handle; the name and its
    // count stay in the system.
    sem_t* stale = sem_open(name, O_CREAT, 0600, 3);
    ASSERT_NE(SEM_FAILED, stale);
    sem_close(stale);
    PW_SEM sem;
    ASSERT_EQ(0, pw_sem_create(&sem));
    // Confirms that the new semaphore really used the planted name; without this the empty count
    // below could belong to another name.
    ASSERT_EQ(next, sem.serial);
    // Opening the leftover instead of making a new semaphore would let this succeed, because its
    // count was 3.
    EXPECT_EQ(-1, sem_trywait(sem.handle));
    EXPECT_EQ(0, pw_sem_post(&sem));
    EXPECT_EQ(0, pw_sem_wait(&sem));
    EXPECT_EQ(0, pw_sem_destroy(&sem));
    EXPECT_EQ(SEM_FAILED, sem_open(name, 0));
}

// Many post/wait rounds between two threads: no post is ever lost.
TEST(PwThread, SemaphoreNeverLosesAPingPongPost) {
    struct Ctx {
        PW_SEM ping, pong;
    } ctx;
    ASSERT_EQ(0, pw_sem_create(&ctx.ping));
    ASSERT_EQ(0, pw_sem_create(&ctx.pong));
    constexpr int kRounds = 2000;
    PW_THREAD t;
    ASSERT_EQ(0, pw_create_thread(
                     [](void* arg) -> void* {
                         auto* c = static_cast<Ctx*>(arg);
                         for (int i = 0; i < kRounds; ++i) {
                             // The two sides strictly alternate, so neither semaphore has more
                             // than one post pending, and the merging of double posts never comes
                             // into play. A lost post would show as a hang, not as a failed check.
                             pw_sem_wait(&c->ping);
                             pw_sem_post(&c->pong);
                         }
                         return nullptr;
                     },
                     0, &ctx, &t));
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(0, pw_sem_post(&ctx.ping));
        ASSERT_EQ(0, pw_sem_wait(&ctx.pong));
    }
    ASSERT_EQ(0, pw_join_thread(t));
    pw_sem_destroy(&ctx.ping);
    pw_sem_destroy(&ctx.pong);
}

TEST(PwThread, VersionTextAndProcessFacts) {
    char buf[80];
    ASSERT_EQ(0, pw_get_version(buf, sizeof buf));
    // Holds only while no suffix has been set in this process.
    EXPECT_STREQ("1.8.0.0", buf);
    ASSERT_EQ(0, pw_set_version_suffix("ab12"));
    ASSERT_EQ(0, pw_get_version(buf, sizeof buf));
    EXPECT_STREQ("1.8.0.0_ab12", buf);
    // A short buffer gets a terminated prefix.
    char small[5];
    // Five bytes hold four characters and the terminator; cutting the text still counts as
    // success.
    ASSERT_EQ(0, pw_get_version(small, sizeof small));
    EXPECT_STREQ("1.8.", small);
    // The text is cut to 63 characters.
    ASSERT_EQ(0, pw_set_version_suffix(std::string(100, 'x').c_str()));
    ASSERT_EQ(0, pw_get_version(buf, sizeof buf));
    EXPECT_EQ(63u, std::strlen(buf));
    EXPECT_EQ(0, std::strncmp(buf, "1.8.0.0_xxx", 11));

    EXPECT_EQ(0x10000000u, pw_get_product_flag());
    EXPECT_EQ(339967u, pw_get_p2p_product_flag());
    ASSERT_EQ(0, pw_get_partner_id_text(buf, sizeof buf));
    EXPECT_STREQ("0", buf);
    ASSERT_EQ(0, pw_set_partner_id(-1234567));
    ASSERT_EQ(0, pw_get_partner_id_text(buf, sizeof buf));
    EXPECT_STREQ("-1234567", buf);
    ASSERT_EQ(0, pw_get_partner_id_text(buf, 4));
    EXPECT_STREQ("-12", buf);
}

TEST(PwThread, Clocks) {
    uint32_t s = 0;
    ASSERT_EQ(0, pw_time(&s));
    const time_t now = time(nullptr);
    // One second of slack either way, since the two clock reads can fall on different sides of a
    // second.
    EXPECT_LE(static_cast<time_t>(s) - 1, now);
    EXPECT_GE(static_cast<time_t>(s) + 1, now);

    uint32_t a = 0, b = 0;
    ASSERT_EQ(0, pw_time_ms(&a));
    pw_sleep_ms(30);
    ASSERT_EQ(0, pw_time_ms(&b));
    // The unsigned difference stays right even if the 32-bit millisecond count wraps between the
    // two reads.
    EXPECT_GE(b - a, 25u);
    EXPECT_LT(b - a, 5000u);

    int32_t f[8];
    // Filled with a non-zero pattern so that the two zeros expected at the end must have been
    // written by the call.
    std::memset(f, 0x55, sizeof f);
    ASSERT_EQ(0, pw_get_local_time(f));
    struct tm tmv;
    time_t t2 = time(nullptr);
    localtime_r(&t2, &tmv);
    // The fields run from seconds in f[0] up to the full year in f[5]. The month counts from 1,
    // unlike tm_mon, and seconds may reach 60 for a leap second.
    EXPECT_EQ(tmv.tm_year + 1900, f[5]);
    EXPECT_GE(f[4], 1);
    EXPECT_LE(f[4], 12);
    EXPECT_GE(f[3], 1);
    EXPECT_LE(f[3], 31);
    EXPECT_LE(f[2], 23);
    EXPECT_LE(f[1], 59);
    EXPECT_LE(f[0], 60);
    EXPECT_EQ(0, f[6]);
    EXPECT_EQ(0, f[7]);
}

// The run-state handshake: a worker blocked on its notice pipe wakes on the
// byte the stopper writes, leaves and marks itself stopped.
TEST(PwThread, RunStateHandshakeWakesThreadThroughNotice) {
    struct Ctx {
        // The thread itself moves the word to running, leaving and stopped; the test sets only
        // starting and stopping.
        PW_RUN_STATE state{PW_RUN_STARTING};
        int fds[2];
        std::atomic<int> left_with{-1};
    } ctx;
    ASSERT_EQ(0, pipe(ctx.fds));
    PW_THREAD t;
    ASSERT_EQ(0, pw_create_thread(
                     [](void* arg) -> void* {
                         auto* c = static_cast<Ctx*>(arg);
                         pw_ignore_sigpipe();
                         c->state.store(PW_RUN_RUNNING);
                         while (c->state.load() == PW_RUN_RUNNING) {
                             char byte;
                             if (read(c->fds[0], &byte, 1) <= 0) break;  // blocks
                         }
                         // Saved before the next store overwrites it. Stopping means the loop
                         // ended on request; a failed read would have left running here.
                         c->left_with.store(c->state.load());
                         c->state.store(PW_RUN_LEAVING);
                         pw_thread_set_stopped(&c->state);
                         return nullptr;
                     },
                     0, &ctx, &t));
    for (int i = 0; i < 500 && ctx.state.load() == PW_RUN_STARTING; ++i) pw_sleep_ms(20);
    ASSERT_EQ(PW_RUN_RUNNING, ctx.state.load());
    // Must be stored before the wait writes its byte: a thread woken while the word still reads
    // running would go back into a blocking read.
    ctx.state.store(PW_RUN_STOPPING);
    EXPECT_EQ(0, pw_thread_wait_stopped(&ctx.state, ctx.fds[1]));
    EXPECT_EQ(PW_RUN_STOPPED, ctx.state.load());
    EXPECT_EQ(0, pw_join_thread(t));
    EXPECT_EQ(PW_RUN_STOPPING, ctx.left_with.load());
    close(ctx.fds[0]);
    close(ctx.fds[1]);
}

// A thread that never reaches "stopped": the wait gives up after about 10 s,
// having written a notice byte when it found the word reading "stopping".
TEST(PwThread, WaitStoppedTimesOutAfterTenSeconds) {
    PW_RUN_STATE state{PW_RUN_STOPPING};
    int fds[2];
    // Non-blocking, so the draining loop below ends with -1 once the pipe is empty instead of
    // waiting for more.
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
    uint32_t t0 = 0, t1 = 0;
    pw_time_ms(&t0);
    // Returns 0 on a timeout too, so a caller has to read the state word to learn whether the
    // thread really stopped.
    EXPECT_EQ(0, pw_thread_wait_stopped(&state, fds[1]));
    pw_time_ms(&t1);
    EXPECT_GE(t1 - t0, 9900u);
    EXPECT_LT(t1 - t0, 30000u);
    char buf[1024];
    ssize_t total = 0, n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) total += n;
    EXPECT_GE(total, 1);
    EXPECT_LT(total, 50);  // woken by changes of the word, not by a clock
    EXPECT_EQ(PW_RUN_STOPPING, state.load());
    close(fds[0]);
    close(fds[1]);
}

TEST(PwThread, WaitStoppedReturnsAtOnceWhenStoppedAndWritesNothingWhenNotStopping) {
    PW_RUN_STATE state{PW_RUN_STOPPED};
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    uint32_t t0 = 0, t1 = 0;
    pw_time_ms(&t0);
    EXPECT_EQ(0, pw_thread_wait_stopped(&state, fds[1]));
    pw_time_ms(&t1);
    EXPECT_LT(t1 - t0, 1000u);
    char b;
    // The write end is still open, so -1 from this non-blocking read means that no byte was
    // written.
    EXPECT_EQ(-1, read(fds[0], &b, 1));
    close(fds[0]);
    close(fds[1]);
}

TEST(PwThread, IgnoreSigpipeTurnsWriteToClosedPipeIntoError) {
    // Changes the signal's handling for the whole process. By default the write below would end
    // the process instead of returning EPIPE.
    ASSERT_EQ(0, pw_ignore_sigpipe());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    EXPECT_EQ(-1, write(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(fds[1]);
}

}  // namespace
