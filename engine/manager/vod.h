// Video-on-demand engine: readers of downloading tasks, their read windows
// and the VOD memory (engine thread).
//
// Not built yet: no reader exists, so nothing is ever busy and the memory
// operations answer "no reader" (18545).
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct P2SP_TASK;
struct RANGE_DATA_BUFFER;

constexpr int32_t VOD_ERR_NO_READER = 18545;

// The number of occupied play-position slots, or when none, the number of
// readers holding a task.
uint32_t vod_get_busy_count(void);
// Data of a memory-only task offered to the player's memory: 0 taken.
int32_t vod_on_data_received(P2SP_TASK* task, const RANGE_DATA_BUFFER* data);
// The player-memory buffers of a range appended to out (RANGE_DATA_BUFFER nodes).
int32_t vod_read_cached_range(P2SP_TASK* task, const RANGE* range, LIST* out);
// A range dropped from the player's memory.
int32_t vod_discard_range(P2SP_TASK* task, const RANGE* range);
