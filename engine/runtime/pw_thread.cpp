// Platform layer: threads, locks, post-once named semaphores, clocks, the
// run-state handshake and process facts.
#include "pw_thread.h"

#include "pw_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

// ---- threads ----

int32_t pw_create_thread(PW_THREAD_ENTRY entry, uint32_t stack_size, void* arg, PW_THREAD* thread) {
    if (entry == nullptr) return EINVAL;
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) return ret;
    // A size under the platform's minimum is refused; the refusal is ignored
    // and the thread runs on the platform's default stack.
    (void)pthread_attr_setstacksize(&attr, stack_size == 0 ? PW_DEFAULT_STACK_SIZE : stack_size);
    PW_THREAD tid;
    ret = pthread_create(&tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (ret != 0) return ret;
    // The new thread may already be running before this store; it should take its own id from
    // pw_thread_self.
    if (thread != nullptr) *thread = tid;
    return 0;
}

int32_t pw_join_thread(PW_THREAD thread) { return pthread_join(thread, nullptr); }

PW_THREAD pw_thread_self(void) { return pthread_self(); }

int32_t pw_detach_self(void) { return pthread_detach(pthread_self()); }

// Applies to the whole process: a write to a pipe or socket without a reader then fails with
// EPIPE. pw_send avoids the signal by itself, but plain writes such as the one in notice_byte do
// not.
int32_t pw_ignore_sigpipe(void) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 0 : errno;
}

int32_t pw_sleep_ms(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep stores the time that remains in ts, so an interrupted sleep goes on instead of
    // starting over. For 1500 ms, ts begins as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

// ---- locks ----

int32_t pw_mutex_init(PW_MUTEX* mutex) { return pthread_mutex_init(mutex, nullptr); }
int32_t pw_mutex_destroy(PW_MUTEX* mutex) { return pthread_mutex_destroy(mutex); }
int32_t pw_mutex_lock(PW_MUTEX* mutex) { return pthread_mutex_lock(mutex); }
int32_t pw_mutex_unlock(PW_MUTEX* mutex) { return pthread_mutex_unlock(mutex); }
int32_t pw_cond_init(PW_COND* cond) { return pthread_cond_init(cond, nullptr); }
int32_t pw_cond_destroy(PW_COND* cond) { return pthread_cond_destroy(cond); }
int32_t pw_cond_signal(PW_COND* cond) { return pthread_cond_signal(cond); }
// The caller must hold the mutex; it is released during the wait and held again on return.
// Wake-ups without a signal can occur, so the caller tests its condition in a loop.
int32_t pw_cond_wait(PW_COND* cond, PW_MUTEX* mutex) { return pthread_cond_wait(cond, mutex); }

// ---- post-once named semaphores ----

namespace {

// Serial counter and its mutex. The mutex is a static object so that a
// semaphore made before the module's init still gets a unique serial; the
// init and uninit keep the "created" mark only.
std::mutex g_sem_mutex;
uint32_t g_sem_serial = 0;
bool g_sem_module_ready = false;

// Process 4660 with serial 7 gives /pw_1234_7, as the id is in hex. The longest name has 23
// characters, so the callers' 32 bytes suffice.
void sem_name(char* buf, size_t size, uint32_t serial) {
    std::snprintf(buf, size, "/pw_%X_%u", static_cast<unsigned>(getpid()), serial);
}

}  // namespace

int32_t pw_sem_module_init(void) {
    std::lock_guard<std::mutex> lock(g_sem_mutex);
    if (!g_sem_module_ready) {
        g_sem_serial = 0;
        g_sem_module_ready = true;
    }
    return 0;
}

int32_t pw_sem_module_uninit(void) {
    std::lock_guard<std::mutex> lock(g_sem_mutex);
    g_sem_module_ready = false;
    return 0;
}

int32_t pw_sem_create(PW_SEM* sem) {
    if (sem == nullptr) return EINVAL;
    // Held until the serial is advanced, so that two threads cannot build the same name.
    std::lock_guard<std::mutex> lock(g_sem_mutex);
    const uint32_t serial = g_sem_serial;
    sem->serial = serial;
    sem->posted = 0;
    // After a failed create the handle stays null, and wait, post and destroy answer EINVAL.
    sem->handle = nullptr;
    char name[32];
    sem_name(name, sizeof name, serial);
    sem_t* h;
    do {
        // O_EXCL makes sure that the count really starts at 0: without it, an existing semaphore
        // would be opened with whatever count it has.
        h = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    } while (h == SEM_FAILED && errno == EINTR);
    if (h == SEM_FAILED && errno == EEXIST) {
        // The name carries this process's id and serials only grow, so one that
        // exists was left by an earlier process with the same id that never
        // destroyed it: its count is stale and must not wake a waiter here.
        sem_unlink(name);
        do {
            h = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        } while (h == SEM_FAILED && errno == EINTR);
    }
    if (h == SEM_FAILED) return errno;
    sem->handle = h;
    g_sem_serial = serial + 1;
    return 0;
}

int32_t pw_sem_wait(PW_SEM* sem) {
    if (sem == nullptr || sem->handle == nullptr) return EINVAL;
    while (sem_wait(sem->handle) != 0) {
        if (errno != EINTR) return errno;
    }
    // Lowered only after the semaphore was taken; pw_sem_post allows for the moment in between.
    std::atomic_ref<int32_t>(sem->posted).fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

int32_t pw_sem_post(PW_SEM* sem) {
    if (sem == nullptr || sem->handle == nullptr) return EINVAL;
    std::atomic_ref<int32_t> posted(sem->posted);
    // posted runs alongside the semaphore's own value. First post: 0 becomes 1 and the value is 1.
    // A second post finds 1 and value 1 and is dropped. If a waiter has taken the value but posted
    // is still 1, the post raises posted to 2 and the waiter then lowers it to 1.
    int32_t cur = posted.load(std::memory_order_acquire);
    for (;;) {
        if (cur > 0) {
            // A post is counted. When the semaphore still holds it, this post
            // is dropped; when a waiter has already taken it but not yet
            // lowered the count, posting again keeps the new post from being
            // lost.
            int value = 0;
            if (sem_getvalue(sem->handle, &value) != 0 || value > 0) return 0;
        }
        // A failed exchange loads the current count into cur, and the test above runs again with
        // it.
        if (posted.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) break;
    }
    if (sem_post(sem->handle) != 0) {
        const int err = errno;
        posted.fetch_sub(1, std::memory_order_acq_rel);
        return err;
    }
    return 0;
}

int32_t pw_sem_destroy(PW_SEM* sem) {
    if (sem == nullptr || sem->handle == nullptr) return EINVAL;
    int32_t ret = 0;
    if (sem_close(sem->handle) != 0) ret = errno;
    sem->handle = nullptr;
    char name[32];
    // The name is rebuilt from the serial and the current process id, so the process that created
    // the semaphore has to destroy it. No thread may still be waiting on it.
    sem_name(name, sizeof name, sem->serial);
    sem_unlink(name);
    return ret;
}

// ---- clocks ----

int32_t pw_time(uint32_t* seconds) {
    if (seconds == nullptr) return EINVAL;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return errno;
    *seconds = static_cast<uint32_t>(ts.tv_sec);
    return 0;
}

int32_t pw_time_ms(uint32_t* ms) {
    if (ms == nullptr) return EINVAL;
    // A monotonic clock: elapsed times never jump with the wall clock.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Fixed by the first call, so values start small: a first call at 5000.250 s gives 250, and
    // one at 5002.100 s gives 2100. The 32-bit result wraps after about 49.7 days, so times are
    // compared by subtraction.
    static const time_t first_seconds = now.tv_sec;
    const uint64_t secs = static_cast<uint64_t>(now.tv_sec - first_seconds);
    *ms = static_cast<uint32_t>(secs * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000L));
    return 0;
}

uint32_t pw_now_s(void) {
    uint32_t s = 0;
    pw_time(&s);
    return s;
}

uint32_t pw_now_ms(void) {
    uint32_t ms = 0;
    pw_time_ms(&ms);
    return ms;
}

int32_t pw_get_local_time(int32_t* fields) {
    if (fields == nullptr) return EINVAL;
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    int32_t ret = pw_get_local_datetime(&year, &month, &day, &hour, &minute, &second, &millisecond);
    if (ret != 0) return ret;
    // fields needs room for eight values, seconds first. It is left untouched on failure; the
    // milliseconds are not passed on.
    fields[0] = second;
    fields[1] = minute;
    fields[2] = hour;
    fields[3] = day;
    fields[4] = month;
    fields[5] = year;
    fields[6] = 0;
    fields[7] = 0;
    return 0;
}

// ---- run-state handshake ----

namespace {

static_assert(sizeof(PW_RUN_STATE) == sizeof(int32_t) && PW_RUN_STATE::is_always_lock_free,
              "a run-state word is a plain 32-bit futex word");

int32_t* futex_word(PW_RUN_STATE* state) { return reinterpret_cast<int32_t*>(state); }

// Time left until deadline_ms (pw_now_ms clock); false when none is left.
bool time_left(uint32_t deadline_ms, struct timespec* ts) {
    // The signed difference stays right across the clock's wrap: deadline 100 and now 4294967200
    // leave 196 ms. It holds for waits below 2^31 ms.
    const int32_t left = static_cast<int32_t>(deadline_ms - pw_now_ms());
    if (left <= 0) return false;
    ts->tv_sec = left / 1000;
    ts->tv_nsec = static_cast<long>(left % 1000) * 1000000L;
    return true;
}

void notice_byte(int fd) {
    const char byte = '0';
    ssize_t n;
    do {
        n = write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
}

}  // namespace

void pw_run_state_set(PW_RUN_STATE* state, int32_t value) {
    if (state == nullptr) return;
    // The value must be stored before the wake, or a woken waiter could read the old value and
    // sleep again.
    state->store(value, std::memory_order_release);
    pw_run_state_wake(state);
}

void pw_run_state_wake(PW_RUN_STATE* state) {
    if (state == nullptr) return;
    // Wakes all waiters of this process. One in pw_run_state_wait_while goes back to sleep if the
    // word has not changed.
    syscall(SYS_futex, futex_word(state), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Returns the last value seen; getting value back means that the time ran out or that state was
// null. A negative timeout waits without limit, and 0 looks without sleeping.
int32_t pw_run_state_wait_while(PW_RUN_STATE* state, int32_t value, int32_t timeout_ms) {
    if (state == nullptr) return value;
    const uint32_t deadline = pw_now_ms() + static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms);
    int32_t s = state->load(std::memory_order_acquire);
    while (s == value) {
        struct timespec ts;
        struct timespec* limit = nullptr;
        if (timeout_ms >= 0) {
            if (!time_left(deadline, &ts)) break;
            limit = &ts;
        }
        // The kernel sleeps only if the word still equals value, so a change since the last load
        // is not missed. The call's result is not needed, as the word is read again either way.
        syscall(SYS_futex, futex_word(state), FUTEX_WAIT_PRIVATE, value, limit, nullptr, 0);
        s = state->load(std::memory_order_acquire);
    }
    return s;
}

int32_t pw_run_state_wait_for(PW_RUN_STATE* state, int32_t value, int32_t timeout_ms) {
    if (state == nullptr) return EINVAL;
    const uint32_t deadline = pw_now_ms() + static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // Waits out each other value in turn. A state that passes through value and on before this
        // load is missed, so value should be one that lasts.
        const int32_t s = state->load(std::memory_order_acquire);
        if (s == value) return 0;
        int32_t wait_ms = -1;
        if (timeout_ms >= 0) {
            wait_ms = static_cast<int32_t>(deadline - pw_now_ms());
            if (wait_ms <= 0) return ETIMEDOUT;
        }
        pw_run_state_wait_while(state, s, wait_ms);
    }
}

int32_t pw_thread_set_stopped(PW_RUN_STATE* state) {
    pw_run_state_set(state, PW_RUN_STOPPED);
    return 0;
}

int32_t pw_thread_wait_stopped(PW_RUN_STATE* state, int notice_fd) {
    if (state == nullptr) return 0;
    constexpr int32_t kLimitMs = 10000;
    const uint32_t deadline = pw_now_ms() + kLimitMs;
    for (;;) {
        const int32_t s = state->load(std::memory_order_acquire);
        if (s == PW_RUN_STOPPED) break;
        // Not repeated while the state stays the same, since the wait below sleeps until it
        // changes or the time runs out. Descriptor 0 means no notice.
        if (s == PW_RUN_STOPPING && notice_fd != 0) notice_byte(notice_fd);
        const int32_t left = static_cast<int32_t>(deadline - pw_now_ms());
        // The result is 0 after ten seconds too, so a caller who must know reads the state itself.
        if (left <= 0) break;
        pw_run_state_wait_while(state, s, left);
    }
    return 0;
}

// ---- process facts ----

namespace {

constexpr const char* kBaseVersion = "1.8.0.0";
std::mutex g_version_mutex;
char g_version[64] = "";
std::atomic<int32_t> g_partner_id{0};

}  // namespace

int32_t pw_get_version(char* buf, uint32_t len) {
    if (buf == nullptr || len == 0) return 0;
    std::lock_guard<std::mutex> lock(g_version_mutex);
    const char* text = g_version[0] != '\0' ? g_version : kBaseVersion;
    // Always terminated: at most len - 1 characters and the terminator.
    std::snprintf(buf, len, "%s", text);
    return 0;
}

int32_t pw_set_version_suffix(const char* suffix) {
    std::lock_guard<std::mutex> lock(g_version_mutex);
    std::snprintf(g_version, sizeof g_version, "%s_%s", kBaseVersion, suffix != nullptr ? suffix : "");
    return 0;
}

uint32_t pw_get_product_flag(void) { return 0x10000000u; }

uint32_t pw_get_p2p_product_flag(void) { return 339967u; }

int32_t pw_set_partner_id(int32_t id) {
    g_partner_id.store(id, std::memory_order_release);
    return 0;
}

int32_t pw_get_partner_id_text(char* buf, uint32_t size) {
    if (buf == nullptr || size == 0) return 0;
    // Twelve bytes hold any id, sign and terminator included; a smaller buffer gets cut text and
    // the answer is still 0.
    std::snprintf(buf, size, "%d", static_cast<int>(g_partner_id.load(std::memory_order_acquire)));
    return 0;
}
