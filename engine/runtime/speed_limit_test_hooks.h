// Hooks of the speed limiter for tests only (engine thread).
#pragma once

#include <cstdint>

#include "engine/runtime/speed_limit.h"

// Limits and window as set; allowances as they stand.
void speed_limit_test_state(uint32_t* download_limit, uint32_t* upload_limit, uint32_t* window,
                            uint32_t* download_allowance, uint32_t* upload_allowance);
void speed_limit_test_set_allowance(uint32_t download_allowance, uint32_t upload_allowance);
// 1: the timer's ticks do nothing (the allowances stay as set).
void speed_limit_test_hold_ticks(int32_t hold);
