// The file threads as the kernel knows them, for tests and benchmarks.
#pragma once

#include <cstdint>

// Writes the kernel thread ids of the running shared file threads (at most
// max); returns how many.
int32_t file_threads_shared_tids(int32_t* tids, int32_t max);
