// Hooks of the task-manager thread for tests only.
#pragma once

#include <cstdint>

#include "engine/runtime/ozr_thread.h"

// The thread's state word.
int32_t ozr_test_thread_state(void);
// Sets the message id counter (the next id is counter + 1, skipping 0).
void ozr_test_set_msg_id_counter(uint32_t counter);
// Marks a synchronous call as pending (frame and result word; null and null
// clear the mark) without posting anything.
void ozr_test_set_pending_call(void* frame, int32_t* result);
// 1 while the pending synchronous call is queued and its handler has not run.
int32_t ozr_test_call_queued(void);
