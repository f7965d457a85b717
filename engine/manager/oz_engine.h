// Engine start and stop, the engine task table and the API back ends.
//
// Not built yet: the engine record never exists, so the status timer does
// nothing. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

// The once-a-second status timer of the engine's tasks; also run once at
// once when a task's data side has news. Nothing without the engine record.
int32_t oz_on_status_timer(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed_ms,
                           uint32_t msg_id);

// Duplicate checks of the task creators over the engine's task list: 1 when
// a P2SP task has this origin URL / content id, or any task a file with this
// global content id; 0 otherwise (always 0 without the engine record).
int32_t oz_has_p2sp_task_with_url(const char* url);
int32_t oz_has_p2sp_task_with_cid(const uint8_t cid[20]);
int32_t oz_has_task_with_content_id(const uint8_t gcid[20]);
// An asynchronous task release completed: the waiting engine API call (a
// creation or deletion) is woken. Nothing without a pending call.
void oz_finish_pending_create_task(void);
