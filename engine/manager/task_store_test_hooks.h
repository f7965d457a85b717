// What tests of the task store read and reset beyond its interface.
#pragma once

#include <cstdint>

// The compaction-needed flag set by the last scan.
int32_t task_store_compaction_needed(void);
// Where the next record would be appended.
uint64_t task_store_append_position(void);
// Resets the in-memory state (closes the descriptor); the path source stays.
void task_store_reset(void);
