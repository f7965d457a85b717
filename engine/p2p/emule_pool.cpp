// Object pools of the eMule module.
#include "engine/p2p/emule_pool.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"

namespace {

// The count given at creation (not used by the runtime).
constexpr uint32_t kCounts[EMULE_POOL_COUNT] = {128, 20, 8, 32, 128, 64, 64, 64, 128, 32, 32, 32};

// A null entry marks a pool that does not exist; emule_pool_alloc tests the entry itself, not
// g_ready.
MPOOL* g_pools[EMULE_POOL_COUNT] = {};
bool g_ready = false;

}  // namespace

uint32_t emule_pool_object_size(uint32_t pool) { return pool < EMULE_POOL_COUNT ? EMULE_POOL_OBJECT_SIZE[pool] : 0; }

int32_t emule_pools_create(void) {
    if (g_ready) return 0;
    for (uint32_t i = 0; i < EMULE_POOL_COUNT; ++i) {
        const int32_t rc = mpool_create(emule_pool_object_size(i), kCounts[i], 0, &g_pools[i]);
        if (rc != 0) {
            // Pool i was not made, so only those before it are removed: a failure at i = 3
            // destroys 0, 1 and 2. g_ready stays false, so a later call starts again from the
            // first pool.
            for (uint32_t j = 0; j < i; ++j) {
                mpool_destroy(g_pools[j]);
                g_pools[j] = nullptr;
            }
            return rc;
        }
    }
    g_ready = true;
    return 0;
}

int32_t emule_pools_destroy(void) {
    // Taken by reference so that the null lands in the array; a second call then finds nothing to
    // destroy, and emule_pools_create can build the pools anew.
    for (MPOOL*& p : g_pools) {
        if (p != nullptr) mpool_destroy(p);
        p = nullptr;
    }
    g_ready = false;
    return 0;
}

int32_t emule_pools_ready(void) { return g_ready ? 1 : 0; }

int32_t emule_pool_alloc(uint32_t pool, void** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The caller's pointer is already null here, so a refused request does not leave an old value
    // in it.
    if (pool >= EMULE_POOL_COUNT || g_pools[pool] == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_alloc(g_pools[pool], out);
}

int32_t emule_pool_free(uint32_t pool, void* object) {
    if (pool >= EMULE_POOL_COUNT) return ERR_INVALID_ARGUMENT;
    return mpool_free(g_pools[pool], object);
}
