// Operation routines that the worker threads run for each DEVICE_OP.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "engine/runtime/asyn.h"

// Runs the routine of msg's operation on a worker thread. *complete := 1 when
// the operation finished (its code is returned), 0 when it must be run again
// (socket: when the descriptor is ready; pre-sizing open: at once).
// first_try: 1 on the first run of the message at its worker.
int32_t asyn_run_device_op(MSG* msg, int32_t first_try, int32_t* complete);
// Conversion between the engine's and the system's socket addresses.
void pw_sockaddr_to_sys(const PW_SOCKADDR* in, struct sockaddr_in* out);
void pw_sockaddr_from_sys(const struct sockaddr_in* in, PW_SOCKADDR* out);
// The same for either family: *len is the size of the system address made
// (sockaddr_in or sockaddr_in6); from_sys_any gives -1 for another family.
void pw_sockaddr_to_sys_any(const PW_SOCKADDR* in, struct sockaddr_storage* out, uint32_t* len);
int32_t pw_sockaddr_from_sys_any(const struct sockaddr* in, PW_SOCKADDR* out);
