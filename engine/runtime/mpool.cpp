// Per-type object pools: each allocation is a plain allocation of the pool's
// object size through the unlocked platform allocation.
#include "mpool.h"

#include "errcode.h"
#include "mem_allocator.h"

// Hands out objects of one fixed size, with the pool serving only as the record of that size. A
// failed creation or allocation, whatever code the raw allocation gave, comes back as
// ERR_OUT_OF_MEMORY with *out null.
int32_t mpool_create(uint32_t object_size, uint32_t count, uint32_t flags, MPOOL** out) {
    (void)count;
    (void)flags;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* p = nullptr;
    int32_t ret = pw_raw_malloc(sizeof(MPOOL), &p);
    if (ret != 0 || p == nullptr) return ERR_OUT_OF_MEMORY;
    MPOOL* pool = static_cast<MPOOL*>(p);
    pool->object_size = object_size;
    *out = pool;
    return 0;
}

int32_t mpool_alloc(MPOOL* pool, void** out) {
    if (pool == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* p = nullptr;
    int32_t ret = pw_raw_malloc(pool->object_size, &p);
    if (ret != 0 || p == nullptr) return ERR_OUT_OF_MEMORY;
    *out = p;
    return 0;
}

int32_t mpool_free(MPOOL* pool, void* object) {
    (void)pool;
    if (object != nullptr) pw_raw_free(object);
    return 0;
}

// Only the pool record goes; objects still out are not tracked and must be given back through
// mpool_free.
int32_t mpool_destroy(MPOOL* pool) {
    if (pool != nullptr) pw_free(pool);
    return 0;
}
