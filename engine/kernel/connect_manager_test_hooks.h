// Hooks of the connect manager for tests and benchmarks only (engine thread):
// the protocol functions by source and pipe type, the clock and the random
// numbers.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager_pass.h"

// The real modules' functions.
const CONNECT_MANAGER_PROTOCOLS* connect_manager_real_protocols(void);
// Replaces the functions in use (copied); null restores the real ones.
void connect_manager_test_set_protocols(const CONNECT_MANAGER_PROTOCOLS* protocols);
// Replaces the engine clock of the connect manager; null restores it.
void connect_manager_test_set_clock(uint32_t (*now_ms)(void));
// Replaces the random numbers (0 .. 2^31-1); null restores them.
void connect_manager_test_set_random(uint32_t (*random)(void));
