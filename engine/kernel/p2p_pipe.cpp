// Peer pipe (not built yet: no peer pipe exists).
#include "engine/kernel/p2p_pipe.h"

#include "engine/runtime/errcode.h"

int32_t p2p_pipe_create(void*, RESOURCE*, DATA_PIPE**, PTL_CONN*) { return ERR_NOT_SUPPORTED; }
int32_t p2p_pipe_open(DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
int32_t p2p_pipe_change_range(DATA_PIPE*, const RANGE*, uint32_t) { return ERR_NOT_SUPPORTED; }
int32_t p2p_pipe_close(DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
uint32_t p2p_pipe_get_speed(DATA_PIPE*) { return 0; }
int32_t p2p_pipe_is_unchoked(DATA_PIPE*) { return 0; }
