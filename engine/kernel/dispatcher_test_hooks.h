// Hooks of the dispatcher for tests and benchmarks only (engine thread).
#pragma once

#include <cstdint>

// Replaces the dispatcher's clock; null restores the engine clock.
void dispatcher_test_set_clock(uint32_t (*now)(void));
