// Hooks of the engine thread for tests only (engine thread).
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

// Sets the message id counter (the next id is counter + 1, skipping 0).
void asyn_test_set_msg_id_counter(uint32_t counter);
// 1 when the id is on the cancel-pending list.
int32_t asyn_test_cancel_pending_has(uint32_t msg_id);
