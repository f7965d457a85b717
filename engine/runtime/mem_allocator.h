// Engine allocator: pw_malloc / pw_free under one mutex, over the unlocked
// platform allocation pw_raw_malloc / pw_raw_free.
#pragma once

#include <cstddef>
#include <cstdint>

// Replacement functions an embedding application may register for the raw
// allocation (override slots 12 and 13 of the platform's override table).
typedef int32_t (*PW_RAW_MALLOC_FN)(size_t size, void** out);
typedef int32_t (*PW_RAW_FREE_FN)(void* ptr);

// Unlocked platform allocation: 0, or 1025 when out of memory (*out = null).
int32_t pw_raw_malloc(size_t size, void** out);
int32_t pw_raw_free(void* ptr);
// Called by the override table when slots 12 / 13 are filled (null restores
// the system's functions).
void pw_raw_set_malloc_override(PW_RAW_MALLOC_FN fn);
void pw_raw_set_free_override(PW_RAW_FREE_FN fn);

int32_t pw_alloc_lock_init(void);
int32_t pw_alloc_lock_uninit(void);

// *out = null, then for size > 0 allocates; 0, or 1025 when out of memory.
int32_t pw_malloc(size_t size, void** out);
int32_t pw_free(void* ptr);
