// Data buffer pool.
#include "engine/kernel/data_buffer.h"

#include <cstring>

#include "engine/kernel/data_buffer_release.h"
#include "engine/kernel/data_buffer_test_hooks.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace {

// Hands out data buffers in size classes of whole range units and keeps returned ones on a free
// list per class for reuse. data_buffer_alloc tries the class's list first and goes to the
// allocator only below the hard cap; data_buffer_free caches the buffer or releases it, then tells
// the listener. Settings must be loaded before the pool is created, because they fix the classes.
// All of it works on the single g_pool, with no locking of its own.
constexpr int32_t kMinBlock = 1;
// Buffers up to 16 units take one receive of 256 KiB; the caps leave room for
// many receives in flight while the disk catches up.
constexpr int32_t kMaxBlock = 16;
// 32 MiB, enough for 128 buffers of 256 KiB.
constexpr int32_t kHardCap = 33554432;
// Compared with all allocated bytes, not with the cached ones alone.
constexpr int32_t kCacheCap = 16777216;

// allocated counts the bytes in use plus those on the free lists, and cached is the latter part. A
// non-null free_heads is what marks the pool as existing.
struct Pool {
    uint32_t min_block = kMinBlock;
    uint32_t max_block = kMaxBlock;
    uint64_t hard_cap = kHardCap;
    uint64_t cache_cap = kCacheCap;
    bool soft_limit_on = true;
    char** free_heads = nullptr;  // one list per class, min_block units first
    uint64_t allocated = 0;
    uint64_t cached = 0;
    uint64_t peak = 0;
};

Pool g_pool;
DATA_BUFFER_RELEASE_FN g_release_listener = nullptr;

// The class of a length: its unit count, or 0 when outside the classes.
uint32_t class_units(uint64_t len) {
    const uint64_t units = range_units_for_bytes(len);
    // 0 can serve as the "no class" answer because min_block is at least 1.
    if (units < g_pool.min_block || units > g_pool.max_block) return 0;
    return static_cast<uint32_t>(units);
}

// Valid only while the table exists and for a unit count accepted by class_units; with min_block
// 1, 16 units use slot 15.
char*& free_head(uint32_t units) { return g_pool.free_heads[units - g_pool.min_block]; }

char* pop_free(uint32_t units) {
    char* head = free_head(units);
    if (head == nullptr) return nullptr;
    char* next = nullptr;
    // A free buffer carries the link to the next one in its own first bytes, so the lists need no
    // extra memory.
    std::memcpy(&next, head, sizeof(next));
    free_head(units) = next;
    g_pool.cached -= uint64_t(units) * range_unit_size();
    return head;
}

// Overwrites the start of the buffer, so its data is gone once it is cached. allocated is
// unchanged.
void push_free(uint32_t units, char* buf) {
    char* next = free_head(units);
    std::memcpy(buf, &next, sizeof(next));
    free_head(units) = buf;
    g_pool.cached += uint64_t(units) * range_unit_size();
}

void give_back(char* buf, uint64_t size) {
    pw_free(buf);
    // Clamped so that the unsigned counter stops at 0 instead of wrapping.
    g_pool.allocated -= size < g_pool.allocated ? size : g_pool.allocated;
}

bool model_has_no_soft_limit() {
    char text[256] = {};
    // If the version cannot be read, the soft limit stays on.
    if (pw_get_os_version(text, sizeof(text)) != 0) return false;
    return std::strstr(text, "MI 2") != nullptr;
}

int32_t read_setting(const char* key, int32_t fallback) {
    int32_t value = fallback;
    settings_get_int(key, &value);
    return value;
}

}  // namespace

int32_t data_buffer_load_settings(void) {
    // The classes are fixed while the free-list table exists.
    if (g_pool.free_heads != nullptr) return 0;
    const int32_t min_block = read_setting("data_buffer.min_block", kMinBlock);
    const int32_t max_block = read_setting("data_buffer.max_block", kMaxBlock);
    const int32_t hard_cap = read_setting("data_buffer.max_alloc_buffer_size", kHardCap);
    const int32_t cache_cap = read_setting("data_buffer.max_cache_buffer_size", kCacheCap);
    // A class of no unit, or an empty range of classes, cannot hold data.
    g_pool.min_block = static_cast<uint32_t>(min_block >= 1 ? min_block : kMinBlock);
    // Tested against the raw setting, then falls back to the corrected minimum: settings of 4 and
    // 2 give the single class 4.
    g_pool.max_block = max_block >= min_block && max_block >= 1 ? static_cast<uint32_t>(max_block) : g_pool.min_block;
    // A cap of 0 or less becomes 0, which refuses every new buffer; a cache cap of 0 means nothing
    // is cached.
    g_pool.hard_cap = hard_cap > 0 ? static_cast<uint64_t>(hard_cap) : 0;
    g_pool.cache_cap = cache_cap > 0 ? static_cast<uint64_t>(cache_cap) : 0;
    g_pool.soft_limit_on = !model_has_no_soft_limit();
    return 0;
}

int32_t data_buffer_pool_create(void) {
    if (g_pool.free_heads != nullptr) return 0;
    const uint32_t classes = g_pool.max_block - g_pool.min_block + 1;
    void* mem = nullptr;
    if (pw_malloc(sizeof(char*) * classes, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    g_pool.free_heads = static_cast<char**>(mem);
    for (uint32_t i = 0; i < classes; ++i) g_pool.free_heads[i] = nullptr;
    g_pool.cached = 0;
    // Buffers that outlived an earlier pool are still counted in allocated, so the peak restarts
    // from there and not from 0.
    g_pool.peak = g_pool.allocated;
    return 0;
}

// Releases only the cached buffers. Those still handed out remain in allocated and come back
// through data_buffer_free, which then bypasses the lists. The lists are emptied before the table
// goes, as pop_free reads it.
int32_t data_buffer_pool_destroy(void) {
    if (g_pool.free_heads == nullptr) return 0;
    for (uint32_t units = g_pool.min_block; units <= g_pool.max_block; ++units) {
        while (char* buf = pop_free(units)) give_back(buf, uint64_t(units) * range_unit_size());
    }
    pw_free(g_pool.free_heads);
    g_pool.free_heads = nullptr;
    g_pool.cached = 0;
    return 0;
}

int32_t data_buffer_alloc(uint32_t* len, char** buf) {
    if (len == nullptr || buf == nullptr) return ERR_INVALID_ARGUMENT;
    *buf = nullptr;
    const uint32_t units = class_units(*len);
    if (units == 0) return DATA_ERR_BUFFER_CLASS;
    const uint64_t size = uint64_t(units) * range_unit_size();
    if (g_pool.free_heads == nullptr) return DATA_ERR_BUFFER_CAP;
    // Reuse needs no cap check, since these bytes are already part of allocated.
    if (char* cached = pop_free(units)) {
        *buf = cached;
        *len = static_cast<uint32_t>(size);
        return 0;
    }
    // No new buffer once the cap is reached, nor one that would pass it.
    if (g_pool.allocated >= g_pool.hard_cap || size > g_pool.hard_cap - g_pool.allocated) return DATA_ERR_BUFFER_CAP;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(size, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? errcode_pass_up(ret) : ERR_OUT_OF_MEMORY;
    g_pool.allocated += size;
    if (g_pool.allocated > g_pool.peak) g_pool.peak = g_pool.allocated;
    *buf = static_cast<char*>(mem);
    *len = static_cast<uint32_t>(size);
    // The buffer has been handed out despite the nonzero result, so the caller owns it and must
    // free it. With the default cap this starts at 22369622 bytes, which is the 86th buffer of 256
    // KiB. A buffer from the free list does not give this result.
    if (g_pool.soft_limit_on && 3 * g_pool.allocated >= 2 * g_pool.hard_cap) return DATA_ERR_BUFFER_FLUSH;
    return 0;
}

int32_t data_buffer_free(uint32_t len, char** buf) {
    if (buf == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_pool.free_heads == nullptr) {
        // No pool (any more): a buffer that outlived it, or one made while no
        // pool ran, goes straight back to the allocator.
        if (*buf != nullptr) give_back(*buf, range_units_for_bytes(len) * range_unit_size());
        *buf = nullptr;
        return 0;
    }
    // len must fall in the class the buffer was allocated with, because it alone selects the list
    // and the bytes counted. On a class error *buf stays with the caller.
    const uint32_t units = class_units(len);
    if (units == 0) return DATA_ERR_BUFFER_CLASS;
    if (*buf == nullptr) return 0;
    // allocated still includes this buffer. At or above the cap it goes back to the allocator, so
    // the total shrinks.
    if (g_pool.allocated < g_pool.cache_cap) {
        push_free(units, *buf);
    } else {
        give_back(*buf, uint64_t(units) * range_unit_size());
    }
    *buf = nullptr;
    // Called last, when the counters are settled and the buffer is available again or released.
    if (g_release_listener != nullptr) g_release_listener();
    return 0;
}

uint32_t data_buffer_max_units(void) { return g_pool.max_block; }

void data_buffer_set_release_listener(DATA_BUFFER_RELEASE_FN fn) { g_release_listener = fn; }

void data_buffer_get_counters(DATA_BUFFER_COUNTERS* out) {
    if (out == nullptr) return;
    out->allocated = g_pool.allocated;
    out->cached = g_pool.cached;
    out->peak = g_pool.peak;
    out->hard_cap = g_pool.hard_cap;
    out->cache_cap = g_pool.cache_cap;
    // Rounded up to the first byte count that meets the test in data_buffer_alloc: (67108864 + 2)
    // / 3 is 22369622. 0 means the limit is off.
    out->soft_limit = g_pool.soft_limit_on ? (2 * g_pool.hard_cap + 2) / 3 : 0;
}
