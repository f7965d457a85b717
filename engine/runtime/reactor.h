// Socket reactor thread: waits on every engine socket through epoll and
// performs socket operations as soon as they can proceed.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

constexpr int32_t REACTOR_EVENT_SLOTS = 256;

// *completion_notice: read end of the completion notice.
int32_t reactor_start(int* completion_notice);
int32_t reactor_stop(void);
// Engine thread. 2148 unless idle without worker_refs.
int32_t reactor_submit(MSG* msg);
// Engine thread. Cancel (3) or time-out (4); 2148 unless queued or running;
// 2149 when the socket has no record.
int32_t reactor_cancel(MSG* msg, uint8_t new_state);
// Engine thread. Next completed message (info.pending set) or null.
int32_t get_complete_socket_msg(MSG** msg);
// Engine thread. Cancels every operation on the socket.
int32_t reactor_cancel_socket(uint32_t descriptor);
// Engine thread. Operations outstanding on the socket (0 without record).
int32_t reactor_count_pending(uint32_t descriptor, uint32_t* count);
// Reactor thread: adds to the traffic counters (reactor_bytes_* in asyn.h).
void reactor_count_bytes(uint16_t operation, uint32_t bytes);
