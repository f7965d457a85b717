// Platform layer: threads, locks, post-once named semaphores, sleep, clocks,
// the thread run-state handshake and small process facts.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- threads ----
typedef pthread_t PW_THREAD;
typedef void* (*PW_THREAD_ENTRY)(void* arg);

constexpr uint32_t PW_DEFAULT_STACK_SIZE = 65536;

// Runs entry(arg) on a new thread with a stack of stack_size bytes (65,536
// when 0). thread may be null. 0 or the platform's error number.
int32_t pw_create_thread(PW_THREAD_ENTRY entry, uint32_t stack_size, void* arg, PW_THREAD* thread);
int32_t pw_join_thread(PW_THREAD thread);
PW_THREAD pw_thread_self(void);
int32_t pw_detach_self(void);
int32_t pw_ignore_sigpipe(void);
int32_t pw_sleep_ms(uint32_t ms);

// ---- locks ----
typedef pthread_mutex_t PW_MUTEX;
typedef pthread_cond_t PW_COND;

int32_t pw_mutex_init(PW_MUTEX* mutex);
int32_t pw_mutex_destroy(PW_MUTEX* mutex);
int32_t pw_mutex_lock(PW_MUTEX* mutex);
int32_t pw_mutex_unlock(PW_MUTEX* mutex);
int32_t pw_cond_init(PW_COND* cond);
int32_t pw_cond_destroy(PW_COND* cond);
int32_t pw_cond_signal(PW_COND* cond);
int32_t pw_cond_wait(PW_COND* cond, PW_MUTEX* mutex);

// ---- post-once named semaphores ----
struct PW_SEM {
    uint32_t serial;  // serial number the semaphore was created with
    sem_t* handle;    // named semaphore handle
    int32_t posted;   // posts not yet consumed by a wait (0 or 1); changed atomically
};

int32_t pw_sem_module_init(void);
int32_t pw_sem_module_uninit(void);
int32_t pw_sem_create(PW_SEM* sem);
int32_t pw_sem_wait(PW_SEM* sem);
int32_t pw_sem_post(PW_SEM* sem);
int32_t pw_sem_destroy(PW_SEM* sem);

// ---- clocks ----
// Seconds since 1970.
int32_t pw_time(uint32_t* seconds);
// Milliseconds since the first call in the process (wraps at 2^32).
int32_t pw_time_ms(uint32_t* ms);
// The same monotonic milliseconds as a value (wraps after 49 days; compare
// differences, never absolute values).
uint32_t pw_now_ms(void);
// pw_time's seconds since 1970 as a value (0 when the clock cannot be read).
uint32_t pw_now_s(void);
// fields[8]: second, minute, hour, day of month, month (1-12), year, 0, 0.
int32_t pw_get_local_time(int32_t* fields);

// ---- run-state handshake ----
// One word per engine thread, shared between the thread and its starter/stopper.
typedef std::atomic<int32_t> PW_RUN_STATE;
constexpr int32_t PW_RUN_STARTING = 0;
constexpr int32_t PW_RUN_RUNNING = 1;
constexpr int32_t PW_RUN_STOPPING = 2;
constexpr int32_t PW_RUN_LEAVING = 3;
constexpr int32_t PW_RUN_STOPPED = 4;

// Every change of a run-state word goes through these, so that a thread
// waiting on the word wakes at once (no polling).
// Stores value (release) and wakes every waiter.
void pw_run_state_set(PW_RUN_STATE* state, int32_t value);
// Wakes every waiter after a change made otherwise (compare-exchange).
void pw_run_state_wake(PW_RUN_STATE* state);
// Waits while the word reads value, at most timeout_ms (-1: no limit);
// returns the value last read.
int32_t pw_run_state_wait_while(PW_RUN_STATE* state, int32_t value, int32_t timeout_ms);
// Waits until the word reads value, at most timeout_ms (-1: no limit); 0, or
// ETIMEDOUT when the time ran out first.
int32_t pw_run_state_wait_for(PW_RUN_STATE* state, int32_t value, int32_t timeout_ms);

// The thread's last act: writes 4 and wakes the stopper.
int32_t pw_thread_set_stopped(PW_RUN_STATE* state);
// Waits (on the word, without polling) until it reads 4, at most 10 seconds.
// Whenever it reads 2 at a wake-up and notice_fd is not 0, first writes one
// byte to notice_fd so that a thread blocked on its notice pipe sees the
// request. 0.
int32_t pw_thread_wait_stopped(PW_RUN_STATE* state, int notice_fd);

// ---- process facts ----
int32_t pw_get_version(char* buf, uint32_t len);
int32_t pw_set_version_suffix(const char* suffix);
uint32_t pw_get_product_flag(void);      // 0x10000000
uint32_t pw_get_p2p_product_flag(void);  // 339967 (0x52FFF)
int32_t pw_set_partner_id(int32_t id);
int32_t pw_get_partner_id_text(char* buf, uint32_t size);
