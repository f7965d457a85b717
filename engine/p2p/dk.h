// DHT and Kad searches (engine thread).
//
// Stand-in until the DHT and Kad module is built: searches cannot start
// (2058), Kad is never running (19461) and nothing is ever found; the
// result callbacks are kept.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"

// A peer found on the DHT: (owner, ip in network order, port in host order).
typedef void (*DK_DHT_PEER_CALLBACK)(void* owner, uint32_t ip, uint16_t port);
// A source found on Kad: (owner, ip in network order, port in host order).
typedef void (*DK_KAD_SOURCE_CALLBACK)(void* owner, uint32_t ip, uint16_t port);

int32_t dk_init();
int32_t dk_uninit();
// index 0: DHT (20-byte info hash); index 1: Kad (16-byte ed2k hash and the file size).
int32_t dk_start_search(const uint8_t* key, uint32_t key_length, void* owner, uint64_t file_size, uint32_t index);
int32_t dk_stop_search(void* owner, uint32_t index);
int32_t dk_add_dht_nodes(void* owner, LIST* nodes);
// 19461 when Kad is not running.
int32_t dk_add_kad_node(uint32_t ip, uint16_t udp_port, uint32_t kad_version);
int32_t dk_set_dht_peer_callback(DK_DHT_PEER_CALLBACK callback);
int32_t dk_set_kad_source_callback(DK_KAD_SOURCE_CALLBACK callback);
