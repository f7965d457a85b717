// Test hooks of the P2SP task.
#pragma once

#include <cstdint>

// Tasks taken from the pool and not yet returned to it.
uint32_t p2sp_task_test_live_count(void);
