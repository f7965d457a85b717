// Engine allocator over the unlocked platform allocation.
#include "mem_allocator.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "errcode.h"

namespace {

// Gives the engine a locked allocation path on top of an unlocked one. The pw_malloc and pw_free
// calls hold g_alloc_mutex while they run the raw functions, which use a registered override when
// there is one and the C library otherwise. Direct callers of the raw functions take no lock here.
std::atomic<PW_RAW_MALLOC_FN> g_raw_malloc_override{nullptr};
// A block must be released by the allocator it came from, so both overrides have to change
// together and while no block is outstanding.
std::atomic<PW_RAW_FREE_FN> g_raw_free_override{nullptr};

// The allocator mutex is a static object, usable before the platform start;
// pw_alloc_lock_init / uninit keep the "created" mark of the platform start.
std::mutex g_alloc_mutex;
bool g_alloc_lock_ready = false;

}  // namespace

int32_t pw_raw_malloc(size_t size, void** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // One load into a local keeps the tested and the called pointer the same when the override
    // changes meanwhile.
    PW_RAW_MALLOC_FN fn = g_raw_malloc_override.load(std::memory_order_acquire);
    if (fn != nullptr) return fn(size, out);
    *out = std::malloc(size);
    return *out != nullptr ? 0 : ERR_OUT_OF_MEMORY;
}

int32_t pw_raw_free(void* ptr) {
    PW_RAW_FREE_FN fn = g_raw_free_override.load(std::memory_order_acquire);
    if (fn != nullptr) return fn(ptr);
    std::free(ptr);
    return 0;
}

void pw_raw_set_malloc_override(PW_RAW_MALLOC_FN fn) { g_raw_malloc_override.store(fn, std::memory_order_release); }

void pw_raw_set_free_override(PW_RAW_FREE_FN fn) { g_raw_free_override.store(fn, std::memory_order_release); }

int32_t pw_alloc_lock_init(void) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    g_alloc_lock_ready = true;
    return 0;
}

int32_t pw_alloc_lock_uninit(void) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    g_alloc_lock_ready = false;
    return 0;
}

int32_t pw_malloc(size_t size, void** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    *out = nullptr;
    if (size == 0) return 0;
    void* p = nullptr;
    int32_t ret = pw_raw_malloc(size, &p);
    // An override may return 0 yet leave p null; that becomes ERR_OUT_OF_MEMORY, while its own
    // error code passes through.
    if (ret != 0 || p == nullptr) {
        *out = nullptr;
        return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    }
    *out = p;
    return 0;
}

int32_t pw_free(void* ptr) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    if (ptr != nullptr) pw_raw_free(ptr);
    return 0;
}
