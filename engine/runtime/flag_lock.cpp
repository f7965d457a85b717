// Flag locks. Each party sets its own flag, then reads the other's, both with
// sequentially consistent atomics, so that of two parties arriving together at
// least one sees the other and steps back.
#include "engine/runtime/flag_lock.h"

#include <new>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_thread.h"

namespace {

// It has static storage, so it needs no flag_lock_create and starts with both flags at 0 and no
// data.
FLAG_LOCK g_task_lock{};

// The flag goes up before the other side is read. In the opposite order both parties could read 0
// and both enter. A failed attempt lowers the flag again, so the caller has nothing to release.
bool attempt_first(FLAG_LOCK* lock) {
    lock->first_busy.store(1, std::memory_order_seq_cst);
    if (lock->second_busy.load(std::memory_order_seq_cst) == 0) return true;
    lock->first_busy.store(0, std::memory_order_seq_cst);
    lock->first_busy.notify_all();  // a second-side caller may be waiting on the flag
    return false;
}

// Counts this caller in instead of storing 1, so holders can overlap and a failed attempt takes
// back only its own share. The first party may see that brief count and step back too.
bool attempt_second(FLAG_LOCK* lock) {
    lock->second_busy.fetch_add(1, std::memory_order_seq_cst);
    if (lock->first_busy.load(std::memory_order_seq_cst) == 0) return true;
    lock->second_busy.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

}  // namespace

int32_t flag_lock_create(void* data, FLAG_LOCK** lock) {
    if (lock == nullptr) return ERR_INVALID_ARGUMENT;
    *lock = nullptr;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(FLAG_LOCK), &mem);
    if (ret != 0) return ret;
    // Placement new starts the life of the atomics in the raw memory; flag_lock_destroy ends it by
    // hand before pw_free.
    FLAG_LOCK* l = new (mem) FLAG_LOCK{};
    l->data = data;
    *lock = l;
    return 0;
}

int32_t flag_lock_destroy(FLAG_LOCK* lock) {
    if (lock == nullptr) return 0;
    lock->~FLAG_LOCK();
    return pw_free(lock);
}

int32_t flag_lock_try_first(FLAG_LOCK* lock, void** data) {
    if (lock == nullptr) return ERR_INVALID_ARGUMENT;
    // The retry follows without a pause, so it helps only when the second side lets go in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt_first(lock)) {
            if (data != nullptr) *data = lock->data;
            return 0;
        }
    }
    return ERR_FLAG_LOCK_BUSY;
}

int32_t flag_lock_release_first(FLAG_LOCK* lock) {
    if (lock == nullptr) return ERR_INVALID_ARGUMENT;
    lock->first_busy.store(0, std::memory_order_seq_cst);
    lock->first_busy.notify_all();  // a second-side waiter takes it now
    return 0;
}

int32_t flag_lock_try_second(FLAG_LOCK* lock, void** data) {
    if (lock == nullptr) return ERR_INVALID_ARGUMENT;
    if (!attempt_second(lock)) return ERR_FLAG_LOCK_BUSY;
    if (data != nullptr) *data = lock->data;
    return 0;
}

int32_t flag_lock_release_second(FLAG_LOCK* lock) {
    if (lock == nullptr) return ERR_INVALID_ARGUMENT;
    // The last holder's release clears the second side; never below zero.
    uint16_t n = lock->second_busy.load(std::memory_order_seq_cst);
    // A failed exchange reloads n, so a concurrent release is taken into account. Two holders go
    // 2, 1, 0; a further release finds 0 and stops, where a plain subtraction would wrap to 65535
    // and shut out the first party.
    while (n != 0 &&
           !lock->second_busy.compare_exchange_weak(n, static_cast<uint16_t>(n - 1), std::memory_order_seq_cst)) {
    }
    return 0;
}

// Forces both sides free and so forgets any hold; call it before either party uses the lock.
int32_t task_flag_lock_init(void* data) {
    g_task_lock.first_busy.store(0, std::memory_order_seq_cst);
    g_task_lock.second_busy.store(0, std::memory_order_seq_cst);
    g_task_lock.data = data;
    return 0;
}

int32_t task_flag_lock_uninit(void) {
    g_task_lock.data = nullptr;
    g_task_lock.first_busy.store(0, std::memory_order_seq_cst);
    g_task_lock.second_busy.store(0, std::memory_order_seq_cst);
    return 0;
}

int32_t task_flag_lock_try_first(void** data) { return flag_lock_try_first(&g_task_lock, data); }

int32_t task_flag_lock_release_first(void) { return flag_lock_release_first(&g_task_lock); }

// The lock is not null, so a failed try means that first_busy was set. The wait sleeps only while
// the flag is still 1, so a release between the try and the wait is not missed.
int32_t task_flag_lock_wait_second(void** data) {
    while (flag_lock_try_second(&g_task_lock, data) != 0) g_task_lock.first_busy.wait(1, std::memory_order_seq_cst);
    return 0;
}

int32_t task_flag_lock_release_second(void) { return flag_lock_release_second(&g_task_lock); }
