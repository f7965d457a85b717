// Flag lock: a two-party lock made of two busy flags, shared by the engine
// thread (first party) and API callers (second side) without a mutex; neither
// party blocks the other. Several second-side holders may hold it at once.
// Also the global task lock that guards the engine's published task status.
#pragma once

#include <atomic>
#include <cstdint>

struct FLAG_LOCK {
    std::atomic<uint16_t> second_busy;  // number of second-side holders
    std::atomic<uint16_t> first_busy;   // 1 while the first party holds it
    void* data;                         // the guarded data
};

// Allocates a zeroed lock holding data (engine allocator); 0 or the allocation status.
int32_t flag_lock_create(void* data, FLAG_LOCK** lock);
int32_t flag_lock_destroy(FLAG_LOCK* lock);
// First party (engine thread): up to two attempts; 1174 when the second side
// holds it. On success *data (may be null) receives the guarded data.
int32_t flag_lock_try_first(FLAG_LOCK* lock, void** data);
int32_t flag_lock_release_first(FLAG_LOCK* lock);
// Second side: one attempt; 1174 when the first party holds it.
int32_t flag_lock_try_second(FLAG_LOCK* lock, void** data);
int32_t flag_lock_release_second(FLAG_LOCK* lock);

// The global task lock over the running-task snapshot.
int32_t task_flag_lock_init(void* data);
int32_t task_flag_lock_uninit(void);
int32_t task_flag_lock_try_first(void** data);
int32_t task_flag_lock_release_first(void);
// Waits (woken by the engine thread's release) while the engine thread holds
// the lock, then takes it.
int32_t task_flag_lock_wait_second(void** data);
int32_t task_flag_lock_release_second(void);
