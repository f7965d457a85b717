// Engine start and stop, the engine task table and the API back ends.
//
// Not built yet: the engine record never exists, so the status timer does
// nothing. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

// The once-a-second status timer of the engine's tasks; also run once at
// once when a task's data side has news. Nothing without the engine record.
int32_t oz_on_status_timer(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed_ms,
                           uint32_t msg_id);
