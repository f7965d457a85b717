// Platform start and stop: prepares the process-wide pieces of the platform
// layer (allocator mutex, pools of queue links, list nodes, tree nodes and
// map pairs, the semaphore serial mutex, the urgent file's folder) before any
// engine, download-manager or player code runs.
#pragma once

#include <cstdint>

// Once per process; a call when already initialised returns 0 at once. path:
// the working (log configuration) path whose folder receives the urgent file.
int32_t pw_init(const char* path);
int32_t pw_uninit(void);
// 1 after pw_init succeeded and until pw_uninit.
int32_t pw_is_inited(void);
