// The eD2k/eMule client protocol of an eMule pipe: packets with the
// protocol byte 0xE3 (eDonkey) or 0xC5 (eMule extensions), a little-endian
// u32 length (opcode and payload) and an opcode. An EMULE_PEER_CONNECTION
// reads the packets of one peer over its connection (Part of the pipe,
// engine/p2p/emule_pipe.h), answers and handles them, asks for data in runs
// of at most 10 units and receives it into the kernel's data buffers. The
// module-wide send limit keeps at most 3 sends over 1,024 bytes in flight.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/p2p/emule_conn.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/speed_limit.h"

struct EMULE_PIPE;
struct EMULE_UPLOAD;

constexpr uint8_t EMULE_PROT_EDONKEY = 0xE3;
constexpr uint8_t EMULE_PROT_EMULE = 0xC5;
constexpr uint32_t EMULE_MAX_FRAME = 819200;  // length + 5 at most
constexpr uint32_t EMULE_REQUEST_UNITS = 10;  // units outstanding at most
constexpr uint32_t EMULE_BUFFER_RETRY_MS = 1000;
constexpr int32_t EMULE_ERR_SEND_LIMIT = 20481;  // a send over 1,024 bytes while 3 are in flight
constexpr uint32_t EMULE_LARGE_SEND = 1024;
constexpr uint32_t EMULE_LARGE_SENDS_MAX = 3;

// eDonkey opcodes (0xE3).
constexpr uint8_t OP_HELLO = 0x01;
constexpr uint8_t OP_SENDING_PART = 0x46;
constexpr uint8_t OP_REQUEST_PARTS = 0x47;
constexpr uint8_t OP_FILE_NOT_FOUND = 0x48;
constexpr uint8_t OP_HELLO_ANSWER = 0x4C;
constexpr uint8_t OP_SET_REQ_FILE_ID = 0x4F;
constexpr uint8_t OP_FILE_STATUS = 0x50;
constexpr uint8_t OP_HASHSET_REQUEST = 0x51;
constexpr uint8_t OP_HASHSET_ANSWER = 0x52;
constexpr uint8_t OP_START_UPLOAD_REQ = 0x54;
constexpr uint8_t OP_ACCEPT_UPLOAD_REQ = 0x55;
constexpr uint8_t OP_CANCEL_TRANSFER = 0x56;
constexpr uint8_t OP_OUT_OF_PART_REQS = 0x57;
constexpr uint8_t OP_REQUEST_FILENAME = 0x58;
constexpr uint8_t OP_REQ_FILENAME_ANSWER = 0x59;
constexpr uint8_t OP_QUEUE_RANK = 0x5C;
// eMule extension opcodes (0xC5).
constexpr uint8_t OP_EMULE_INFO = 0x01;
constexpr uint8_t OP_EMULE_INFO_ANSWER = 0x02;
constexpr uint8_t OP_QUEUE_RANKING = 0x60;
constexpr uint8_t OP_REQUEST_SOURCES = 0x81;
constexpr uint8_t OP_ANSWER_SOURCES = 0x82;
constexpr uint8_t OP_SECIDENT_STATE = 0x87;
constexpr uint8_t OP_REASK_FILE_PING = 0x90;
constexpr uint8_t OP_REASK_ACK = 0x91;
constexpr uint8_t OP_AICH_FILE_HASH_ANSWER = 0x9D;
constexpr uint8_t OP_AICH_FILE_HASH_REQ = 0x9E;
constexpr uint8_t OP_SENDING_PART_I64 = 0xA2;
constexpr uint8_t OP_REQUEST_PARTS_I64 = 0xA3;

struct EMULE_PEER_CONNECTION {
    EMULE_CONNECTION* connection;
    EMULE_PIPE* pipe;  // null once the pipe let go of it
    char* recv_buffer;
    uint32_t recv_capacity;
    uint32_t recv_bytes;  // bytes of the packet in the buffer
    char* data_buffer;    // one kernel data buffer of one unit
    uint32_t data_buffer_size;
    uint32_t data_filled;
    uint64_t expected_pos;  // where the next data of the current unit should start
    uint32_t remaining;     // bytes of the current data block still to receive
    uint32_t continues;     // 1: the block being received follows what is filled
    uint32_t retry_timer;   // waiting for a data buffer
    SPEED_METER speed;
    uint32_t closing;          // the connection is closing; freed when it has closed
    uint32_t packet_length;    // length field of the packet being read
    char* upload_packet;       // the upload packet in flight, if any
    uint32_t upload_in_limit;  // 1 when that packet counts in the send limit
    char* goodbye_packet;      // the cancel-transfer packet on its way: the connection closes once it has gone
};

// Derived from the peer's hello tag 0xFA (misc options 1; 0 without it).
uint32_t emule_peer_extended_request_version(uint32_t misc1);
uint32_t emule_peer_source_exchange_version(uint32_t misc1);
uint32_t emule_peer_udp_version(uint32_t misc1);

// ---- connection ----
// A peer connection for the pipe over a new connection of the kind given.
int32_t emule_peer_create(EMULE_PEER_CONNECTION** pc, EMULE_PIPE* pipe, uint32_t kind);
// ip network order, port host order.
int32_t emule_peer_connect(EMULE_PEER_CONNECTION* pc, uint32_t ip, uint16_t port, const uint8_t* user_hash);
// The pipe lets go: the connection closes and the record is freed once it
// has closed; no callback reaches the pipe any more.
int32_t emule_peer_release(EMULE_PEER_CONNECTION* pc);
// The same for a pipe that was downloading (it holds an upload slot of the
// peer): the peer is told first that the transfer is over (cancel transfer),
// so that it frees the slot at once rather than keep it for us until it gives
// up on the connection; the connection closes once that packet has gone.
int32_t emule_peer_release_after_transfer(EMULE_PEER_CONNECTION* pc);
// The module's stop: released connections still waiting for their goodbye to
// go close now.
void emule_peer_close_released(void);
// Bytes per second of received data.
uint32_t emule_peer_get_speed(EMULE_PEER_CONNECTION* pc);

// ---- what the pipe asks ----
int32_t emule_peer_send_hello(EMULE_PEER_CONNECTION* pc);
// Asks for more data (the pipe in state 4 got a range or finished a unit).
int32_t emule_peer_request_data(EMULE_PEER_CONNECTION* pc);
// Sends a whole packet through the send limit (counted when over 1,024
// bytes). 0, 20481 (refused: the caller keeps the buffer) or a send status.
int32_t emule_peer_send_limited(EMULE_PEER_CONNECTION* pc, char* packet, uint32_t length);

// The send limit's waiting list: an upload that met a refusal waits there
// and continues (emule_upload_continue) when fewer large sends are in flight.
int32_t emule_send_limit_wait(EMULE_UPLOAD* upload);
int32_t emule_send_limit_unwait(EMULE_UPLOAD* upload);
uint32_t emule_send_limit_in_flight(void);

// ---- packets (exact size; the caller frees with pw_free) ----
// A frame with room for the payload: buf[0..5] set, payload at buf + 6.
int32_t emule_packet_alloc(uint8_t protocol, uint8_t opcode, uint32_t payload, char** buf, uint32_t* length);
int32_t emule_packet_reask_ping(const uint8_t hash[16], uint32_t udp_version, const uint8_t* bitmap, uint32_t bit_count,
                                char** buf, uint32_t* length);

// Part status (u16 count, then the bitmap) as the units the peer has: each
// run of set parts is the whole units inside its bytes (the unit holding the
// file's end counts when the run reaches it). Count 0: the whole file. 0 or
// 1424 when the bitmap is shorter than its count says.
int32_t emule_part_status_to_ranges(uint64_t file_size, const char* data, uint32_t length, uint32_t* consumed,
                                    RANGE_LIST* out);

// One source of an answer-sources packet.
struct EMULE_SX_SOURCE {
    uint32_t client_id;
    uint16_t port;
    uint32_t server_ip;
    uint16_t server_port;
    uint8_t user_hash[16];
    uint32_t has_user_hash;
    uint8_t crypt_options;
};
typedef void (*EMULE_SX_SINK)(void* user, const EMULE_SX_SOURCE* source);
// The payload after the file hash: u16 count and the entries, whose layout
// the size decides (12, 28 or 29 bytes each) and the peer's version must
// allow. The number of sources given to sink, or -1 when the packet is
// ignored.
int32_t emule_source_exchange_read(const char* data, uint32_t length, uint32_t version, EMULE_SX_SINK sink, void* user);
