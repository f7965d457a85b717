// Per-type object pools. Every allocation is a plain, not zeroed allocation
// of the pool's object size.
#pragma once

#include <cstdint>

struct MPOOL {
    uint32_t object_size;
};

// count and flags are accepted for the callers' documentation and not used.
int32_t mpool_create(uint32_t object_size, uint32_t count, uint32_t flags, MPOOL** out);
int32_t mpool_alloc(MPOOL* pool, void** out);
int32_t mpool_free(MPOOL* pool, void* object);
int32_t mpool_destroy(MPOOL* pool);
