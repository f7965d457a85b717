// Video-on-demand engine: readers of downloading tasks, their read windows
// and the VOD memory (engine thread).
//
// Not built yet: no reader exists, so nothing is ever busy.
#pragma once

#include <cstdint>

// The number of occupied play-position slots, or when none, the number of
// readers holding a task.
uint32_t vod_get_busy_count(void);
