// Test-only: shorter pipe timers, so that idle peers are judged in seconds.
#pragma once

#include <cstdint>

// timer_ms: the repeating pipe timer; idle_ms: silence that fails a pipe.
// 0, 0 restores the normal values.
void bt_pipe_test_set_timing(uint32_t timer_ms, uint32_t idle_ms);
