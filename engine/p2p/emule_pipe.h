// eMule peer sources (resource type 105) and eMule pipes (pipe type 205).
// A pipe talks to one eMule peer over one connection in the peer protocol
// (engine/p2p/emule_peer.h): it introduces itself, asks for the file, waits
// in the peer's upload queue, requests and receives data, and serves the
// peer's own requests for parts of the file. A pipe that loses its
// connection while it waits in a queue keeps its place by UDP reasks. The
// eMule task's PIPE_INTERFACE_OPS, which every pipe of the task uses, are
// here too; the kernel's own pipes of an eMule task (HTTP, FTP, peers of the
// service's network) take their ranges through them as in a P2SP task.
// Sources found by source exchange go to the task's connect manager.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/data_receiver.h"
#include "engine/kernel/resource.h"
#include "engine/p2p/ed2k_tag.h"
#include "engine/runtime/list.h"

struct EMULE_DATA_MANAGER;
struct EMULE_PEER_CONNECTION;
struct EMULE_PIPE;

// An eMule peer source.
struct EMULE_RESOURCE {
    RESOURCE base;
    uint32_t server_ip;  // the server it was found on (0 from Kad, source exchange or a link)
    uint16_t server_port;
    uint32_t client_id;  // the peer's IPv4 address (network order) or its low id
    uint16_t port;       // TCP port
    uint8_t user_hash[16];
};

constexpr uint32_t EMULE_UPLOAD_BLOCK = 16384;       // a requested range is sent in blocks of this size
constexpr uint32_t EMULE_UPLOAD_MAX_RANGE = 184320;  // longest range a peer may ask for at once
constexpr uint32_t EMULE_REASK_MS = 30000;
constexpr uint32_t EMULE_REASK_RECONNECT_S = 300;
constexpr int32_t EMULE_ERR_NO_USER_HASH = -1;  // a low-id source without a usable user hash

struct EMULE_UPLOAD_BLOCK_REQ {
    uint64_t start;
    uint32_t length;
};

// The blocks the peer asked for.
struct EMULE_UPLOAD {
    LIST blocks;                    // EMULE_UPLOAD_BLOCK_REQ*, in order
    EMULE_UPLOAD_BLOCK_REQ* block;  // the block being sent
    char* packet;                   // its packet: header and data
    uint32_t packet_length;
    uint32_t filled;  // data bytes in the packet
    EMULE_PIPE* pipe;
    uint32_t sending;  // 1 while a packet is built or waits to be sent
    uint32_t closing;
    RANGE_DATA_BUFFER request;  // one unit read at a time
    uint32_t reading;           // 1 while a file read is outstanding
    uint32_t waiting;           // 1 while in the send limit's waiting list
};

struct EMULE_PIPE {
    DATA_PIPE base;  // type 205
    EMULE_PEER_CONNECTION* peer_connection;
    EMULE_UPLOAD* upload;
    uint8_t user_hash[16];
    uint32_t client_id;
    uint16_t tcp_port;
    uint16_t udp_port;
    uint16_t kad_udp_port;
    uint32_t server_ip;
    uint16_t server_port;
    ED2K_TAG_LIST hello_tags;
    uint32_t reask_timer;
    uint32_t queue_rank;  // -1 until one arrives
    uint32_t queue_time;  // seconds since 1970 of the last queue ranking by TCP
    uint32_t state_time;  // ms when it last entered state 1, 3 or 4
    uint32_t queued;      // in the queued-pipe list
};

// ---- resources ----
int32_t emule_resource_create(RESOURCE** resource, uint32_t client_id, uint16_t port, uint32_t server_ip,
                              uint16_t server_port, const uint8_t* user_hash);
// Frees it and nulls the pointer; -1 when it is not of type 105.
int32_t emule_resource_destroy(RESOURCE** resource);
// 31-bit key: ELF-style fold over the four address bytes as they lie in
// memory and the port (low byte first), each byte signed; also returned.
uint32_t emule_resource_hash(uint32_t ip, uint16_t port, uint32_t* hash);
// The client kind a user hash marks: 0 eMule (byte 5 = 14, byte 14 = 111), 52, 10, else 54.
uint32_t emule_client_kind(const uint8_t user_hash[16]);

// ---- pipes (the connect manager's calls) ----
int32_t emule_pipe_create(DATA_PIPE** pipe, EMULE_DATA_MANAGER* dm, RESOURCE* resource);
int32_t emule_pipe_open(DATA_PIPE* pipe);
int32_t emule_pipe_destroy(DATA_PIPE* pipe);
// Only in state 4: the assigned ranges become just this range and more data is asked for.
int32_t emule_pipe_change_range(DATA_PIPE* pipe, const RANGE* range);
uint32_t emule_pipe_get_speed(DATA_PIPE* pipe);
// The eMule task's pipe-interface table.
PIPE_INTERFACE_OPS* emule_pipe_interface_ops(void);
// The eMule pipes' type table (the eMule module's start registers it with
// the connect manager).
const PIPE_TYPE_OPS* emule_pipe_get_type(void);

// ---- what the peer protocol calls ----
int32_t emule_pipe_set_state(EMULE_PIPE* pipe, uint32_t state);
// A failure: kept alive by UDP reasks when queued and the connection closed
// (2249); else the upload ends, state 5 and the code goes to the resource.
int32_t emule_pipe_fail(EMULE_PIPE* pipe, int32_t code);
int32_t emule_pipe_on_connected(EMULE_PIPE* pipe);
int32_t emule_upload_start(EMULE_PIPE* pipe);
int32_t emule_upload_end(EMULE_PIPE* pipe);
// The three (start, end) pairs of a request-parts packet.
int32_t emule_upload_request(EMULE_PIPE* pipe, const uint64_t starts[3], const uint64_t ends[3]);
// The send limit let an upload record go on.
int32_t emule_upload_continue(EMULE_UPLOAD* upload);
// The upload packet in flight came back.
int32_t emule_upload_on_sent(EMULE_PIPE* pipe, char* packet, int32_t status);

// ---- the queued-pipe list (pipes in state 3) ----
int32_t emule_queue_list_add(EMULE_PIPE* pipe);
int32_t emule_queue_list_remove(EMULE_PIPE* pipe);
// The queued pipe whose peer has this client id and UDP port, or null.
EMULE_PIPE* emule_queue_list_find(uint32_t client_id, uint16_t udp_port);

// A UDP datagram of a peer whose first byte is 0xC5 (data: the bytes after
// it), from ip (network order) and port (host order).
int32_t emule_pipe_on_reask_answer(const char* data, uint32_t length, uint32_t ip, uint16_t port);
