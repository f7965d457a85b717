// Hooks of the connect manager for tests and benchmarks only (engine thread):
// the clock and the random numbers. Tests replace a pipe type through
// connect_manager_register_pipe_type.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager_pass.h"

// Replaces the engine clock of the connect manager; null restores it.
void connect_manager_test_set_clock(uint32_t (*now_ms)(void));
// Replaces the random numbers (0 .. 2^31-1); null restores them.
void connect_manager_test_set_random(uint32_t (*random)(void));
