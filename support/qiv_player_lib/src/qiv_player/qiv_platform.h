// Player library platform layer: bounded pointer queues, locks, sleeping,
// standard-library wrappers, device facts and the thread wrapper through which
// every thread of the player library is started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <sys/types.h>

// ---------------------------------------------------------------- queues --

// A hook a queue calls with its argument (see qiv_queue_set_hooks).
typedef void (*qiv_queue_hook)(void* arg);

// Ring of item pointers. One producer writes only `write`, one consumer only
// `read`; both indices are atomic so the ring needs no lock.
struct qiv_queue_ring {
    void** items;
    std::atomic<int32_t> read;
    std::atomic<int32_t> write;
    int32_t capacity;  // n + 1 for a queue made for n items
    // Wake-ups: after a push, and after a pop that leaves room_mark items or
    // fewer. Set once, before the queue is shared.
    qiv_queue_hook on_push;
    void* push_arg;
    qiv_queue_hook on_room;
    void* room_arg;
    int32_t room_mark;
};

// The queue record: the leading fields are cleared and carry nothing; the
// last one points to the ring.
struct qiv_queue {
    int32_t reserved0;
    int32_t reserved1;
    qiv_queue_ring* ring;
};

qiv_queue* qiv_queue_create(int32_t n);                // n == 0 makes room for 50
void qiv_queue_destroy(qiv_queue* queue);              // items are not freed
int32_t qiv_queue_push(qiv_queue* queue, void* item);  // 0, or -1 full/missing
void* qiv_queue_pop(qiv_queue* queue);                 // oldest item or NULL
void* qiv_queue_peek(qiv_queue* queue);
int32_t qiv_queue_count(qiv_queue* queue);
int32_t qiv_queue_is_full(qiv_queue* queue);
int32_t qiv_queue_is_empty(qiv_queue* queue);
// Sets the queue's wake-ups: `on_push` runs after every push (the consumer's
// wake-up), `on_room` after every pop that leaves `room_mark` items or fewer
// (the producer's wake-up while it waits for room). Either may be NULL. Set
// them before the queue is shared.
void qiv_queue_set_hooks(qiv_queue* queue, qiv_queue_hook on_push, void* push_arg, qiv_queue_hook on_room,
                         void* room_arg, int32_t room_mark);

// ------------------------------------------------------- locks and timing --

typedef struct qiv_mutex_s qiv_mutex;  // heap-allocated platform mutex
typedef struct qiv_sem_s qiv_sem;      // heap-allocated unnamed semaphore

qiv_mutex* qiv_mutex_create();
void qiv_mutex_destroy(qiv_mutex* mutex);
void qiv_mutex_lock(qiv_mutex* mutex);
void qiv_mutex_unlock(qiv_mutex* mutex);

qiv_sem* qiv_sem_create();  // value 0; NULL when the platform refuses
void qiv_sem_destroy(qiv_sem* sem);
void qiv_sem_post(qiv_sem* sem, int32_t count);
int32_t qiv_sem_wait(qiv_sem* sem, int32_t mode);  // mode -1 waits, else tries

// A thread's wake-up signal: any thread raises it; the one thread that owns
// it waits until it is raised and takes it (a raise while nobody waits is
// kept for the next wait).
typedef struct qiv_signal_s qiv_signal;
constexpr int64_t QIV_WAIT_FOREVER = -1;

qiv_signal* qiv_signal_create();  // NULL without memory
void qiv_signal_destroy(qiv_signal* signal);
void qiv_signal_raise(qiv_signal* signal);  // nothing for NULL
// The qiv_queue_hook form of qiv_signal_raise (argument: the signal).
void qiv_signal_raise_hook(void* signal);
// Waits until the signal is raised (1, and takes it) or `timeout_us` has
// passed (0); QIV_WAIT_FOREVER has no limit, 0 only looks. A NULL signal
// answers 0 at once.
int32_t qiv_signal_wait(qiv_signal* signal, int64_t timeout_us);

// Library-wide notice of changes that callers of the entry points wait for
// (an instance's state, room in its command queue, a render acknowledgement,
// the end of a subtitle search). qiv_change_wait answers true once `done`
// holds, false when `timeout_us` passed first; `done` is looked at after
// every notice.
void qiv_change_notify();
void qiv_change_notify_hook(void* unused);  // the qiv_queue_hook form
template <typename Done>
bool qiv_change_wait(Done done, int64_t timeout_us);

void qiv_usleep(int64_t microseconds);
int64_t qiv_time_us();  // wall clock in microseconds, 0 when unreadable

// ------------------------------------------------ standard-library wrappers --

void* qiv_malloc(size_t size);
void* qiv_calloc(size_t count, size_t size);
void qiv_free(void* p);
void* qiv_memset(void* buffer, int fill, size_t length);
void* qiv_memcpy(void* dst, const void* src, size_t length);
int qiv_memcmp(const void* a, const void* b, size_t length);
size_t qiv_strlen(const char* s);
char* qiv_strcpy(char* dst, const char* src);
char* qiv_strncpy(char* dst, const char* src, size_t n);
char* qiv_strcat(char* dst, const char* src);
int qiv_strcmp(const char* a, const char* b);
char* qiv_strstr(const char* text, const char* pattern);
char* qiv_strdup(const char* s);
unsigned long qiv_strtoul(const char* s, char** end, int base);
long qiv_strtol(const char* s, char** end, int base);
char* qiv_strchr(const char* s, int c);
char* qiv_strrchr(const char* s, int c);
int qiv_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
FILE* qiv_fopen(const char* path, const char* mode);
int qiv_fclose(FILE* f);
size_t qiv_fread(void* buffer, size_t size, size_t count, FILE* f);
int qiv_fseek(FILE* f, long offset, int whence);
long qiv_ftell(FILE* f);
size_t qiv_fwrite(const void* buffer, size_t size, size_t count, FILE* f);
int qiv_feof(FILE* f);
int qiv_remove(const char* path);
int qiv_mkdir(const char* path, mode_t mode);
DIR* qiv_opendir(const char* path);
int qiv_closedir(DIR* dir);
int32_t qiv_cpu_count();

// ------------------------------------------------------------ device facts --
// The platform's device facts (platform/device_facts.h) under the player's
// names: the home folder (the application's root folder), the documents
// folder, the system version (uname's release on Linux) and the main screen
// (none on Linux unless set). The setters are thin names over the platform's;
// call them before qiv_init. Answers are the calling thread's own copies,
// valid until its next call of the same function.

const char* qiv_home_path();       // the home folder with "/" appended
const char* qiv_config_path();     // the documents folder + "/.config/" (at most 1023 bytes)
const char* qiv_system_version();  // e.g. "4.1"
int32_t qiv_screen_long_side();    // pixels: points times the scale; 0 without a screen
int32_t qiv_screen_short_side();   // pixels
void qiv_audio_setup();            // the audio category; nothing to do on Linux

void qiv_platform_set_home_path(const char* path);                         // NULL: back to the platform's default
void qiv_platform_set_documents_path(const char* path);                    // NULL: inside the home folder again
void qiv_platform_set_system_version(const char* version);                 // NULL: back to the platform's default
void qiv_platform_set_screen_size(int32_t long_side, int32_t short_side);  // 0, 0: no screen

// ----------------------------------------------------------------- threads --

typedef void* (*qiv_thread_fn)(void* arg);

struct qiv_thread;  // the platform thread, the function and its argument

qiv_thread* qiv_thread_start(qiv_thread_fn fn, void* arg);        // NULL on failure
int32_t qiv_thread_join(qiv_thread* thread, void** result);       // frees the handle
void qiv_thread_set_priority(qiv_thread* thread, int32_t value);  // does nothing
// 1 when the handle is the calling thread (the player core uses it so that a
// thread never joins itself).
int32_t qiv_thread_is_current(qiv_thread* thread);

// ---------------------------------------------------------- change waits --

// The lock and condition behind qiv_change_notify and qiv_change_wait.
std::mutex& qiv_change_lock();
std::condition_variable& qiv_change_condition();

template <typename Done>
bool qiv_change_wait(Done done, int64_t timeout_us) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    std::unique_lock<std::mutex> lock(qiv_change_lock());
    while (!done()) {
        if (qiv_change_condition().wait_until(lock, deadline) == std::cv_status::timeout) return done();
    }
    return true;
}
