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

struct CONNECT_MANAGER;

// 1 when a task of the engine downloads the file with this content id (GCID);
// 0 while the engine record does not exist.
int32_t oz_has_task_with_content_id(const uint8_t content_id[20]);
// The connect manager of the first task with this content id and the file's
// index in it (-1 the whole task); null when none (always, while the engine
// record does not exist).
CONNECT_MANAGER* oz_get_task_by_content_id(const uint8_t content_id[20], int32_t* file_index);
