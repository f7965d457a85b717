// What tests of the task table read beyond its interface.
#pragma once

#include <cstdint>

// Tasks whose variable fields are held in memory.
uint32_t task_table_cached_count(void);
// 1 when nothing changed since the last flush.
int32_t task_table_is_flushed(void);
