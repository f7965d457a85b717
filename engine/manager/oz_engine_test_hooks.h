// Test hooks of the engine task table.
#pragma once

#include <cstdint>

#include "engine/manager/oz_api.h"

// Back end that puts a task made by the test through the creation steps
// (limit, pending call, registration).
struct OZ_TEST_CREATE_CALL {
    OZ_CALL_HEAD head;
    DOWNLOAD_TASK* task;
    uint32_t* task_id;
};
void oz_engine_test_create_back_end(void* record);
// Back end that refreshes the status and accelerated-resource tables at once.
void oz_engine_test_refresh_back_end(void* record);
// 1 while the status timer runs (engine thread).
int32_t oz_engine_test_status_timer_running(void);
// Back end answering oz_engine_test_status_timer_running as its result.
void oz_engine_test_status_timer_back_end(void* record);
