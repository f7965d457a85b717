// Peer resource: a source of a file that is a peer of the service's own
// network (a RESOURCE of type 101, CDN peers included), as the connect
// manager and the peer pipe hold it, with the facts about the peer that the
// file record's byte statistics read.
#pragma once

#include <cstdint>

#include "engine/kernel/resource.h"

constexpr uint32_t P2P_PEER_ID_SIZE = 17;  // 16 characters and a terminating zero

struct P2P_RESOURCE {
    RESOURCE base;  // type RESOURCE_TYPE_PEER
    uint8_t content_id[20];
    uint64_t file_size;  // 0 unknown
    uint32_t ip;         // network order
    uint32_t tcp_port;
    uint32_t udp_port;
    char peer_id[P2P_PEER_ID_SIZE];
    uint8_t capability;  // bit 0: behind NAT, bit 2, bit 4: CDN server, bit 6: takes reliable UDP
    uint8_t level;
    uint8_t kind;  // from the hub (1, 2, 3, 7 ...); 4 for a peer that connected to us
};

// The peer kind; 5 for a resource of another type (or none).
uint32_t p2p_resource_get_kind(const RESOURCE* res);
// The peer capability byte; 0 for a resource of another type (or none).
uint8_t p2p_resource_get_capability(const RESOURCE* res);

// ---- made and compared by the peer pipe's module ----
// peer_id: up to 16 characters (copied); content_id: 20 bytes. 0 with *out
// set. destroy frees it and nulls the pointer; -1 for another type.
int32_t p2p_resource_create(RESOURCE** out, const char* peer_id, const uint8_t content_id[20], uint64_t file_size,
                            uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                            uint8_t kind);
int32_t p2p_resource_destroy(RESOURCE** res);
// 1 when both are peers with the same content id, file size and peer id
// (ignoring case), 0 when not, -1 when either is of another type.
int32_t p2p_resource_equal(const RESOURCE* a, const RESOURCE* b);
// Copies capability, level, ip, tcp port and udp port from the second peer;
// 1 when done, 0 otherwise.
int32_t p2p_resource_update(RESOURCE* res, const RESOURCE* from);
// The connect manager's map key of a peer: a 31-bit ELF hash over the 16 peer
// id bytes, the four address bytes in network order and the two port bytes
// low byte first. 0, or -1 when the id is not 16 bytes long.
int32_t p2p_peer_key(const char* peer_id, uint32_t id_len, uint32_t ip, uint16_t port, uint32_t* key);
