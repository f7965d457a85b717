// The engine's fatal error code (0 while none happened), consulted by every
// engine API call, and the engine's start hook.
#pragma once

#include <cstdint>

// Stores the code; a non-zero code also writes a backtrace into the urgent file. 0.
int32_t oz_set_critical_error(int32_t code);
int32_t oz_get_critical_error(void);
int32_t engine_start_hook(int32_t value);
