// File-operation threads: three share one request queue, a fourth has its
// own queue for opens that pre-size a file.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

// *shared_notice / *dedicated_notice: read ends of the two completion notices.
int32_t file_threads_start(int* shared_notice, int* dedicated_notice);
int32_t file_threads_stop(void);
// Opens with a target size go to the dedicated thread, everything else to the shared ones.
int32_t file_threads_submit(MSG* msg);
// Cancel (3) or time-out (4). 2148 unless queued or running.
int32_t file_threads_cancel(MSG* msg, uint8_t new_state);
// Dedicated queue first, then the shared one. *msg = null when none.
int32_t file_threads_collect(MSG** msg);
