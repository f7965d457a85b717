// Counters of the data buffer pool, for tests and benchmarks.
#pragma once

#include <cstdint>

struct DATA_BUFFER_COUNTERS {
    uint64_t allocated;  // bytes taken from the allocator and not given back (in use or cached)
    uint64_t cached;     // bytes on the free lists
    uint64_t peak;       // highest value allocated reached since the pool was made
    uint64_t hard_cap;   // the settings in force
    uint64_t cache_cap;
    uint64_t soft_limit;  // 0 when the soft limit is never reported
};

void data_buffer_get_counters(DATA_BUFFER_COUNTERS* out);
