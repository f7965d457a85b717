// BitTorrent peer sources (resource type 104) and pipes (pipe type 204).
//
// The BitTorrent subsystem is not built yet: peers and pipes cannot
// be made (2058); the key hash is the real one.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct BT_DATA_MANAGER;
struct DATA_PIPE;
struct RESOURCE;

// 0 or an error code (2058: BitTorrent peers are not supported in this build).
int32_t bt_resource_create(RESOURCE** resource, uint32_t ip, uint16_t port);
// Frees it and nulls the pointer; -1 when it is not of type 104.
int32_t bt_resource_destroy(RESOURCE** resource);
// 31-bit key of a peer: ELF hash over the 20-byte key, the four address
// bytes (network order, taken as signed) and the port (low byte first, signed);
// also returned.
uint32_t bt_resource_hash(uint32_t ip, uint16_t port, const uint8_t key[20], uint32_t* hash);

int32_t bt_pipe_create(BT_DATA_MANAGER* dm, RESOURCE* resource, DATA_PIPE** pipe);
int32_t bt_pipe_open(DATA_PIPE* pipe);
int32_t bt_pipe_close(DATA_PIPE* pipe);
int32_t bt_pipe_set_metadata_mode(DATA_PIPE* pipe);
// Takes a dispatched range; restart 1 cancels outstanding requests first.
int32_t bt_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
uint32_t bt_pipe_get_speed(DATA_PIPE* pipe);
int32_t bt_pipe_is_unchoked(DATA_PIPE* pipe);
int32_t bt_pipe_send_have(DATA_PIPE* pipe, uint32_t piece);
int32_t bt_pipe_update_peer_ranges(DATA_PIPE* pipe);
