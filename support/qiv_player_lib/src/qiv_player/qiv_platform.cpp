// Player library platform layer on POSIX.
#include "qiv_player/qiv_platform.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/device_facts.h"

// ---------------------------------------------------------------- queues --

qiv_queue* qiv_queue_create(int32_t n) {
    if (n < 0) return nullptr;
    // Zero asks for the default of 50 items.
    if (n == 0) n = 50;
    auto* queue = static_cast<qiv_queue*>(std::calloc(1, sizeof(qiv_queue)));
    if (!queue) return nullptr;
    auto* ring = new (std::nothrow) qiv_queue_ring;
    if (!ring) {
        std::free(queue);
        return nullptr;
    }
    // One slot always stays free, so that equal indexes can only mean an empty ring. Room for 50
    // items takes 51 slots.
    ring->capacity = n + 1;
    ring->items = static_cast<void**>(std::calloc(static_cast<size_t>(ring->capacity), sizeof(void*)));
    if (!ring->items) {
        delete ring;
        std::free(queue);
        return nullptr;
    }
    ring->read.store(0, std::memory_order_relaxed);
    ring->write.store(0, std::memory_order_relaxed);
    ring->on_push = nullptr;
    ring->push_arg = nullptr;
    ring->on_room = nullptr;
    ring->room_arg = nullptr;
    ring->room_mark = 0;
    queue->ring = ring;
    return queue;
}

void qiv_queue_destroy(qiv_queue* queue) {
    if (!queue) return;
    if (queue->ring) {
        // Frees the slots, not the items still queued in them: whoever owns those must pop them
        // first.
        std::free(queue->ring->items);
        delete queue->ring;
    }
    std::free(queue);
}

static int32_t ring_count(const qiv_queue_ring* ring, int32_t read, int32_t write) {
    // Negative once the write index has wrapped. With capacity 51, read 49 and write 2 give -47,
    // and adding 51 gives 4: slots 49, 50, 0 and 1.
    int32_t count = write - read;
    if (write < read) count += ring->capacity;
    return count;
}

int32_t qiv_queue_push(qiv_queue* queue, void* item) {
    if (!queue || !queue->ring) return -1;
    qiv_queue_ring* ring = queue->ring;
    // The ring has no lock, so it bears one pushing and one popping thread at a time. The producer
    // alone moves `write` and may load it relaxed; acquiring `read` pairs with the release in
    // qiv_queue_pop, so a slot is reused only after its item was taken.
    const int32_t write = ring->write.load(std::memory_order_relaxed);
    const int32_t read = ring->read.load(std::memory_order_acquire);
    if (ring_count(ring, read, write) >= ring->capacity - 1) return -1;
    ring->items[write] = item;
    // The release store publishes the item written just before it. In the other order the consumer
    // could fetch a slot that is not filled yet.
    ring->write.store((write + 1) % ring->capacity, std::memory_order_release);
    // Runs on the pushing thread once the item is visible, so a consumer woken by it finds
    // something to pop.
    if (ring->on_push) ring->on_push(ring->push_arg);
    return 0;
}

void* qiv_queue_pop(qiv_queue* queue) {
    if (!queue || !queue->ring) return nullptr;
    qiv_queue_ring* ring = queue->ring;
    const int32_t read = ring->read.load(std::memory_order_relaxed);
    const int32_t write = ring->write.load(std::memory_order_acquire);
    if (read == write) return nullptr;
    // Must be fetched before `read` moves on, because from then on the producer may overwrite the
    // slot. The result is null for an empty queue too, so a queued null cannot be told from none.
    void* item = ring->items[read];
    const int32_t next = (read + 1) % ring->capacity;
    ring->read.store(next, std::memory_order_release);
    // The count seen here may miss the producer's latest pushes; a producer
    // that pushed looks at the count again before it waits.
    if (ring->on_room && ring_count(ring, next, write) <= ring->room_mark) ring->on_room(ring->room_arg);
    return item;
}

void qiv_queue_set_hooks(qiv_queue* queue, qiv_queue_hook on_push, void* push_arg, qiv_queue_hook on_room,
                         void* room_arg, int32_t room_mark) {
    if (!queue || !queue->ring) return;
    qiv_queue_ring* ring = queue->ring;
    // These are plain fields that push and pop read without a lock, so the hooks have to be set
    // before other threads use the queue.
    ring->on_push = on_push;
    ring->push_arg = push_arg;
    ring->on_room = on_room;
    ring->room_arg = room_arg;
    ring->room_mark = room_mark;
}

void* qiv_queue_peek(qiv_queue* queue) {
    if (!queue || !queue->ring) return nullptr;
    qiv_queue_ring* ring = queue->ring;
    const int32_t read = ring->read.load(std::memory_order_relaxed);
    const int32_t write = ring->write.load(std::memory_order_acquire);
    if (read == write) return nullptr;
    // The item stays queued, so this belongs to the popping thread: a pop elsewhere could hand the
    // same item to someone else.
    return ring->items[read];
}

int32_t qiv_queue_count(qiv_queue* queue) {
    if (!queue || !queue->ring) return 0;
    qiv_queue_ring* ring = queue->ring;
    // The two indexes are loaded one after the other, so while other threads push or pop the count
    // is a snapshot that may already be out of date.
    return ring_count(ring, ring->read.load(std::memory_order_acquire), ring->write.load(std::memory_order_acquire));
}

int32_t qiv_queue_is_full(qiv_queue* queue) {
    if (!queue || !queue->ring) return 0;
    return qiv_queue_count(queue) >= queue->ring->capacity - 1 ? 1 : 0;
}

int32_t qiv_queue_is_empty(qiv_queue* queue) {
    // A missing queue counts as empty here, and as not full in qiv_queue_is_full.
    if (!queue || !queue->ring) return 1;
    return qiv_queue_count(queue) == 0 ? 1 : 0;
}

// ------------------------------------------------------- locks and timing --

struct qiv_mutex_s {
    pthread_mutex_t m;
};
struct qiv_sem_s {
    sem_t s;
};

qiv_mutex* qiv_mutex_create() {
    auto* mutex = static_cast<qiv_mutex*>(std::malloc(sizeof(qiv_mutex)));
    if (!mutex) return nullptr;
    if (pthread_mutex_init(&mutex->m, nullptr) != 0) {
        std::free(mutex);
        return nullptr;
    }
    return mutex;
}

void qiv_mutex_destroy(qiv_mutex* mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(&mutex->m);
    std::free(mutex);
}

void qiv_mutex_lock(qiv_mutex* mutex) {
    if (mutex) pthread_mutex_lock(&mutex->m);
}

void qiv_mutex_unlock(qiv_mutex* mutex) {
    if (mutex) pthread_mutex_unlock(&mutex->m);
}

qiv_sem* qiv_sem_create() {
    auto* sem = static_cast<qiv_sem*>(std::malloc(sizeof(qiv_sem)));
    if (!sem) return nullptr;
    // Private to this process and starting at 0, so a blocking wait holds until the first post.
    if (sem_init(&sem->s, 0, 0) != 0) {
        std::free(sem);
        return nullptr;
    }
    return sem;
}

void qiv_sem_destroy(qiv_sem* sem) {
    if (!sem) return;
    sem_destroy(&sem->s);
    std::free(sem);
}

void qiv_sem_post(qiv_sem* sem, int32_t count) {
    if (!sem) return;
    // Adds one per turn, so a count of zero or less posts nothing.
    for (int32_t i = 0; i < count; ++i) sem_post(&sem->s);
}

int32_t qiv_sem_wait(qiv_sem* sem, int32_t mode) {
    if (!sem) return 0;
    if (mode == -1) {
        // A signal handler can end sem_wait early with EINTR; trying again ensures that an
        // interruption is not taken for a post.
        while (sem_wait(&sem->s) != 0 && errno == EINTR) {
        }
    } else {
        // Every other mode takes a count if there is one and does not block. The answer is 0
        // either way, so the caller must check for work itself.
        sem_trywait(&sem->s);
    }
    return 0;
}

// ------------------------------------------------------ signals, changes --

struct qiv_signal_s {
    std::mutex lock;
    std::condition_variable raised_cv;
    // Stays set until a wait consumes it, so a raise that comes before the wait is not lost.
    bool raised = false;
};

qiv_signal* qiv_signal_create() { return new (std::nothrow) qiv_signal; }

void qiv_signal_destroy(qiv_signal* signal) { delete signal; }

void qiv_signal_raise(qiv_signal* signal) {
    if (!signal) return;
    {
        std::lock_guard<std::mutex> g(signal->lock);
        // A pending raise is enough: two raises before one wait give a single wake-up, so a waiter
        // must handle all the work it finds, not one item per signal.
        if (signal->raised) return;
        signal->raised = true;
    }
    // Notified outside the lock, so the woken thread does not at once block on it.
    signal->raised_cv.notify_one();
}

void qiv_signal_raise_hook(void* signal) { qiv_signal_raise(static_cast<qiv_signal*>(signal)); }

int32_t qiv_signal_wait(qiv_signal* signal, int64_t timeout_us) {
    if (!signal) return 0;
    std::unique_lock<std::mutex> g(signal->lock);
    // Negative waits without limit and 0 just looks. The predicate guards against wake-ups without
    // a raise.
    if (timeout_us < 0) {
        signal->raised_cv.wait(g, [signal] { return signal->raised; });
    } else if (!signal->raised_cv.wait_for(g, std::chrono::microseconds(timeout_us),
                                           [signal] { return signal->raised; })) {
        return 0;
    }
    // Cleared while the lock is still held, so one raise releases one waiter.
    signal->raised = false;
    return 1;
}

std::mutex& qiv_change_lock() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // static objects are initialised.
    static std::mutex lock;
    return lock;
}

std::condition_variable& qiv_change_condition() {
    static std::condition_variable condition;
    return condition;
}

void qiv_change_notify() {
    // Taking the lock orders the change before a waiter's look at it.
    { std::lock_guard<std::mutex> g(qiv_change_lock()); }
    // Wakes all, since the one condition is shared by waiters for different changes; each has to
    // test its own state again under the lock.
    qiv_change_condition().notify_all();
}

void qiv_change_notify_hook(void*) { qiv_change_notify(); }

void qiv_usleep(int64_t microseconds) {
    if (microseconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
    // The rest below a second, in nanoseconds: 1500000 microseconds become 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    // nanosleep writes the time left back into `ts`, so after a signal the sleep goes on with the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t qiv_time_us() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    // Counts from the wall clock, so setting the system time shows up in differences between two
    // answers.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ------------------------------------------------ standard-library wrappers --

void* qiv_malloc(size_t size) { return std::malloc(size); }
void* qiv_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void qiv_free(void* p) { std::free(p); }
void* qiv_memset(void* buffer, int fill, size_t length) { return std::memset(buffer, fill, length); }
void* qiv_memcpy(void* dst, const void* src, size_t length) { return std::memcpy(dst, src, length); }
int qiv_memcmp(const void* a, const void* b, size_t length) { return std::memcmp(a, b, length); }
size_t qiv_strlen(const char* s) { return std::strlen(s); }
char* qiv_strcpy(char* dst, const char* src) { return std::strcpy(dst, src); }
// Adds no terminator when `src` has n or more characters; the caller has to place one.
char* qiv_strncpy(char* dst, const char* src, size_t n) { return std::strncpy(dst, src, n); }
char* qiv_strcat(char* dst, const char* src) { return std::strcat(dst, src); }
int qiv_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
char* qiv_strstr(const char* text, const char* pattern) { return const_cast<char*>(std::strstr(text, pattern)); }
// The copy comes from malloc and belongs to the caller, who releases it with qiv_free.
char* qiv_strdup(const char* s) { return ::strdup(s); }
unsigned long qiv_strtoul(const char* s, char** end, int base) { return std::strtoul(s, end, base); }
long qiv_strtol(const char* s, char** end, int base) { return std::strtol(s, end, base); }
char* qiv_strchr(const char* s, int c) { return const_cast<char*>(std::strchr(s, c)); }
char* qiv_strrchr(const char* s, int c) { return const_cast<char*>(std::strrchr(s, c)); }

int qiv_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Nothing limits the length, so the buffer must hold the whole text and its terminator. The
    // count returned leaves the terminator out.
    const int n = std::vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

FILE* qiv_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }
int qiv_fclose(FILE* f) { return std::fclose(f); }
size_t qiv_fread(void* buffer, size_t size, size_t count, FILE* f) { return std::fread(buffer, size, count, f); }
int qiv_fseek(FILE* f, long offset, int whence) { return std::fseek(f, offset, whence); }
long qiv_ftell(FILE* f) { return std::ftell(f); }
size_t qiv_fwrite(const void* buffer, size_t size, size_t count, FILE* f) {
    return std::fwrite(buffer, size, count, f);
}
int qiv_feof(FILE* f) { return std::feof(f); }
int qiv_remove(const char* path) { return std::remove(path); }
// Gives -1 with the reason in errno, which make_folder in the stream layer reads directly after
// the call.
int qiv_mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
DIR* qiv_opendir(const char* path) { return ::opendir(path); }
int qiv_closedir(DIR* dir) { return ::closedir(dir); }
// Counts the configured processors, including those offline at the moment.
int32_t qiv_cpu_count() { return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF)); }

// ------------------------------------------------------------ device facts --
// The facts are the platform's (device_facts): these are the player's names
// for them. Each answer is the calling thread's own copy, valid until its
// next call of the same function.

namespace {

constexpr size_t kPathRoom = 1024;  // the folders' room, terminator included

std::string with_slash(std::string folder) {
    // An empty folder becomes "/", and one that ends in a slash is left alone.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The longer or shorter side of the main screen in pixels: points times the
// scale, rounded; 0 without a main screen (scale 0).
int32_t screen_side(bool longer) {
    const DEVICE_SCREEN s = device_facts_screen();
    // Written as a negation so that a NaN scale, for which every comparison is false, gives 0 as
    // well.
    if (!(s.scale > 0.0)) return 0;
    const double side = longer ? std::max(s.app_width, s.app_height) : std::min(s.app_width, s.app_height);
    // Adding a half makes the cast round to nearest: 375.2 points at scale 2 are 750.4, then
    // 750.9, and give 750.
    const double pixels = side * s.scale + 0.5;
    if (!(pixels > 0.0)) return 0;
    // Converting a double beyond the int32_t range is undefined, so large values are capped first.
    return pixels >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(pixels);
}

}  // namespace

const char* qiv_home_path() {
    // Holds the text behind the returned pointer; the next call on the same thread replaces it, so
    // a caller that needs it longer must copy it.
    thread_local std::string home;
    home = with_slash(device_facts_home_path());
    return home.c_str();
}

const char* qiv_config_path() {
    static constexpr char kSuffix[] = "/.config/";
    thread_local std::string config;
    std::string documents = device_facts_documents_path();
    while (documents.size() > 1 && documents.back() == '/') documents.pop_back();
    // At most kPathRoom bytes with the terminator: a longer folder is cut.
    const size_t room = kPathRoom - 1 - (sizeof kSuffix - 1);
    // The suffix has 9 characters, so room is 1024 - 1 - 9 = 1014, and the cut folder, suffix and
    // terminator fill exactly 1024 bytes.
    if (documents.size() > room) documents.resize(room);
    // The stream layer searches for this exact suffix to get back to the documents folder, so the
    // two must change together.
    config = documents + kSuffix;
    return config.c_str();
}

const char* qiv_system_version() {
    thread_local std::string version;
    version = device_facts_system_version();
    return version.c_str();
}

int32_t qiv_screen_long_side() { return screen_side(true); }
int32_t qiv_screen_short_side() { return screen_side(false); }

void qiv_audio_setup() {
    // The sound device of this platform needs no session or category set-up.
}

void qiv_platform_set_home_path(const char* path) { device_facts_set_home_path(path); }
void qiv_platform_set_documents_path(const char* path) { device_facts_set_documents_path(path); }
void qiv_platform_set_system_version(const char* version) { device_facts_set_system_version(version); }

void qiv_platform_set_screen_size(int32_t long_side, int32_t short_side) {
    // Starts from the current record so that its other fields keep their values.
    DEVICE_SCREEN s = device_facts_screen();
    // The larger value becomes the width whichever way round the arguments come, and negative ones
    // count as 0.
    s.app_width = std::max(0, std::max(long_side, short_side));
    s.app_height = std::max(0, std::min(long_side, short_side));
    // The sizes are already pixels, so scale 1 makes screen_side return them unchanged. With both
    // at 0 the scale is 0 too, which it takes as no screen.
    s.scale = s.app_width > 0 || s.app_height > 0 ? 1.0 : 0.0;
    device_facts_set_screen(s);
}

// ----------------------------------------------------------------- threads --

struct qiv_thread {
    pthread_t handle;
    qiv_thread_fn fn;
    void* arg;
};

static void* qiv_thread_entry(void* p) {
    // The record has to outlive the start of the thread, which is why only qiv_thread_join frees
    // it once the thread was created.
    auto* thread = static_cast<qiv_thread*>(p);
    return thread->fn(thread->arg);
}

qiv_thread* qiv_thread_start(qiv_thread_fn fn, void* arg) {
    if (!fn) return nullptr;
    auto* thread = static_cast<qiv_thread*>(std::malloc(sizeof(qiv_thread)));
    if (!thread) return nullptr;
    thread->fn = fn;
    // Filled in before pthread_create, because the new thread may read both fields before that
    // call returns.
    thread->arg = arg;
    if (pthread_create(&thread->handle, nullptr, qiv_thread_entry, thread) != 0) {
        std::free(thread);
        return nullptr;
    }
    return thread;
}

int32_t qiv_thread_join(qiv_thread* thread, void** result) {
    if (!thread) return -1;
    void* r = nullptr;
    const int rc = pthread_join(thread->handle, &r);
    // Written even when the join fails, and then null.
    if (result) *result = r;
    // Freed whether or not the join succeeded, so a thread is joined once and its pointer must not
    // be used afterwards.
    std::free(thread);
    return rc == 0 ? 0 : -1;
}

void qiv_thread_set_priority(qiv_thread* thread, int32_t value) {
    (void)thread;
    (void)value;
}

int32_t qiv_thread_is_current(qiv_thread* thread) {
    if (!thread) return 0;
    // pthread_t is an opaque type, so POSIX has it compared with pthread_equal and not with ==.
    return pthread_equal(thread->handle, pthread_self()) ? 1 : 0;
}
