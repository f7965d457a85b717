// HTTP pipe (not built yet: no HTTP pipe exists).
#include "engine/kernel/http_pipe.h"

#include "engine/runtime/errcode.h"

int32_t http_pipe_create(void*, RESOURCE*, DATA_PIPE**) { return ERR_NOT_SUPPORTED; }
int32_t http_pipe_connect(DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
int32_t http_pipe_change_range(DATA_PIPE*, const RANGE*) { return ERR_NOT_SUPPORTED; }
int32_t http_pipe_destroy(DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
int32_t http_pipe_get_speed(DATA_PIPE*) { return 0; }
