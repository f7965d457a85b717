// HTTP pipe: the DATA_PIPE of type 202, one TCP connection to one HTTP server
// resource that downloads the ranges the dispatcher assigns to it.
//
// Not built yet: no HTTP pipe can be made (http_pipe_create answers "not
// supported", 2058), and the operations on a pipe answer the same. Engine
// thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct DATA_PIPE;
struct RESOURCE;

// owner: the task's data manager. 0 with *pipe set.
int32_t http_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe);
int32_t http_pipe_connect(DATA_PIPE* pipe);
// Takes a dispatched range (task coordinates).
int32_t http_pipe_change_range(DATA_PIPE* pipe, const RANGE* range);
int32_t http_pipe_destroy(DATA_PIPE* pipe);
// Refreshes the base's speed from the pipe's meter; 0.
int32_t http_pipe_get_speed(DATA_PIPE* pipe);
