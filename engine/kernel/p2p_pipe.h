// Peer pipe: the DATA_PIPE of type 201 that downloads ranges from a peer of
// the service's network over the peer transport.
//
// Not built yet: no peer pipe can be made (p2p_pipe_create answers "not
// supported", 2058), and the operations on a pipe answer the same. Engine
// thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct DATA_PIPE;
struct RESOURCE;
struct PTL_CONN;

// owner: the task's data manager; conn: an accepted connection, or null for
// a new one. 0 with *pipe set.
int32_t p2p_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe, PTL_CONN* conn);
int32_t p2p_pipe_open(DATA_PIPE* pipe);
// Takes a dispatched range; restart 1 cancels outstanding requests first.
int32_t p2p_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
int32_t p2p_pipe_close(DATA_PIPE* pipe);
// Bytes per second of received payload.
uint32_t p2p_pipe_get_speed(DATA_PIPE* pipe);
// 1 once the peer unchoked the pipe.
int32_t p2p_pipe_is_unchoked(DATA_PIPE* pipe);
