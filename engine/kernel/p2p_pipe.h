// Peer pipe: the DATA_PIPE of type 201 that downloads ranges of a file from
// one peer of the service's network over one connection of the peer
// transport (plain TCP, HTTP-wrapped TCP or reliable UDP). A pure
// downloader: a peer's block-map question gets an empty map and no file data
// is ever sent. The module also turns incoming peer connections for files
// that a task is downloading into download pipes, and keeps the learning of
// whether peer TCP must be HTTP-wrapped ("p2p.http_encap_state").
//
// Engine thread only; no locks.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/speed_limit.h"

struct DATA_PIPE;
struct RESOURCE;
struct PTL_CONN;
struct PTL_ACCEPT;

// ---- wire ----
constexpr uint32_t P2P_VERSION = 62;            // sent
constexpr uint32_t P2P_MIN_VERSION = 51;        // needed on receipt
constexpr uint32_t P2P_HEAD_SIZE = 9;           // u32 version, u32 length, u8 command
constexpr uint32_t P2P_MAX_COMMAND = 65536;     // a whole command at most
constexpr uint32_t P2P_MAX_PAYLOAD = 65536;     // a 107's payload at most
constexpr uint32_t P2P_PAYLOAD_TAIL = 25;       // bytes after each payload from version 58
constexpr uint32_t P2P_MAX_REQUESTS = 12;       // outstanding unit requests
constexpr uint32_t P2P_RX_BUFFER_SIZE = 256;    // first receive buffer
constexpr uint32_t P2P_KEEPALIVE_MS = 120000;   // 105 this often
constexpr uint32_t P2P_BUFFER_RETRY_MS = 1000;  // asking again for a data buffer
constexpr uint32_t P2P_PRODUCT_FLAG = 339967;   // pw_get_p2p_product_flag
constexpr uint32_t P2P_MAX_ADDR_TEXT = 23;      // the handshake's address text
constexpr uint32_t P2P_MAX_TAIL_STRING = 255;   // the handshake's last string
constexpr uint32_t P2P_DEFAULT_UPLOAD_DATA_NUM = 18;
constexpr uint32_t P2P_SEND_CLASSES = 8;
constexpr uint32_t P2P_ENCAP_SWITCH_FAILURES = 10;  // failures tolerated before wrapping

constexpr uint8_t P2P_CMD_HANDSHAKE = 100;
constexpr uint8_t P2P_CMD_HANDSHAKE_RESP = 101;
constexpr uint8_t P2P_CMD_INTERESTED = 102;
constexpr uint8_t P2P_CMD_INTERESTED_RESP = 103;
constexpr uint8_t P2P_CMD_NOT_INTERESTED = 104;
constexpr uint8_t P2P_CMD_KEEPALIVE = 105;
constexpr uint8_t P2P_CMD_REQUEST = 106;
constexpr uint8_t P2P_CMD_REQUEST_RESP = 107;
constexpr uint8_t P2P_CMD_CANCEL = 108;
constexpr uint8_t P2P_CMD_CANCEL_RESP = 109;
constexpr uint8_t P2P_CMD_REFUSE = 112;
constexpr uint8_t P2P_CMD_CHOKE = 113;
constexpr uint8_t P2P_CMD_UNCHOKE = 114;
constexpr uint8_t P2P_CMD_FIN = 115;
constexpr uint8_t P2P_CMD_FIN_RESP = 116;

// Handshake reply results.
constexpr uint8_t P2P_HANDSHAKE_OK = 0;
constexpr uint8_t P2P_HANDSHAKE_BUSY = 105;  // sent to a handshake on a pipe already talking
constexpr uint8_t P2P_HANDSHAKE_REFUSED = 106;

// Errors.
constexpr int32_t P2P_ERR_HANDSHAKE_REFUSED = 11269;
constexpr int32_t P2P_ERR_DATA_REFUSED = 11270;
constexpr int32_t P2P_ERR_HANDSHAKE_106 = 11271;
constexpr int32_t P2P_ERR_PEER_REFUSED = 11272;
constexpr int32_t P2P_ERR_PARSE = 11276;
constexpr int32_t P2P_ERR_SEND_QUEUE_FULL = 11280;

// ---- records ----
struct P2P_SEND_ENTRY {
    char* buffer;  // from ptl_alloc_send_buffer
    uint32_t length;
    uint8_t command;
};

struct P2P_SEND_QUEUE {
    LIST classes[P2P_SEND_CLASSES];  // P2P_SEND_ENTRY*, class 0 first
};

struct P2P_RX {
    char* buf;  // command receive buffer
    uint32_t cap;
    uint32_t len;  // bytes of the current command so far
    uint32_t accept_data;
    char* data_buf;  // one unit's buffer from the pipe interface
    uint32_t data_buf_len;
    uint32_t data_received;
    uint32_t data_expected;
    P2P_SEND_QUEUE* send_queue;
    P2P_SEND_ENTRY* sending;
    SPEED_METER speed;
    uint32_t buffer_timer;
    uint32_t keepalive_timer;
};

struct P2P_PIPE {
    DATA_PIPE base;  // type 201
    PTL_CONN* conn;
    uint32_t handshake_id;
    uint8_t peer_public;
    uint32_t peer_version;
    uint32_t cancelling;
    uint32_t unchoked;
    uint32_t handshake_pending;
    LIST requests;  // unit indexes (pipe coordinates) asked of the peer, oldest first
    P2P_RX rx;
    // ---- kept by this module ----
    uint32_t state_time;         // ms of the last entry into state 1, 3 or 4
    uint32_t last_request_time;  // ms
    uint32_t last_data_time;     // ms
    uint32_t udt_fallback;       // 1 once the failed TCP connect was replaced by reliable UDP
    uint64_t data_offset;        // byte offset the current 107 names
    uint32_t payload_len;        // payload of the current 107
    uint32_t depth;              // handlers under way (a close then frees later)
    uint32_t closed;             // p2p_pipe_close was called
    uint32_t transport_closed;   // the connection is gone
};

// ---- parsed commands (readers check every length against the bytes) ----
struct P2P_HANDSHAKE {
    uint32_t version;
    uint32_t handshake_id;
    uint8_t content_id[20];
    uint64_t file_size;
    char peer_id[17];
    char addr_text[P2P_MAX_ADDR_TEXT + 1];
    uint32_t tcp_port;
    uint32_t product_flag;
    uint8_t is_public;
};

struct P2P_HANDSHAKE_RESP {
    uint32_t version;
    uint8_t result;
    char peer_id[17];
    uint32_t product_flag;
    uint8_t is_public;
};

// cmd: a whole command, header included, len its bytes. 0, 11276 for a body
// that does not parse, -1 for a bad header or another command.
int32_t p2p_parse_handshake(const char* cmd, uint32_t len, P2P_HANDSHAKE* out);
int32_t p2p_parse_handshake_resp(const char* cmd, uint32_t len, P2P_HANDSHAKE_RESP* out);
// The range entries of a 103 body (after the header): each (byte offset,
// byte length) goes to fn; 0 or 11276.
int32_t p2p_parse_block_map(const char* body, uint32_t len, void (*fn)(void* user, uint64_t offset, uint64_t length),
                            void* user);

// ---- module ----
int32_t p2p_pipe_module_init(void);
int32_t p2p_pipe_module_uninit(void);
// The transport's accept handler (registered by the module init).
int32_t p2p_pipe_on_accept(PTL_ACCEPT* accept, char* cmd, uint32_t length);

// ---- pipes ----
// owner: the task's data manager; conn: an accepted connection, or null for
// a new one. 0 with *pipe set.
int32_t p2p_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe, PTL_CONN* conn);
int32_t p2p_pipe_open(DATA_PIPE* pipe);
// Takes a dispatched range (pipe coordinates, as slot 0 of the pipe
// interface hands it); restart 1 cancels outstanding requests first.
int32_t p2p_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
int32_t p2p_pipe_close(DATA_PIPE* pipe);
// Bytes per second of received payload.
uint32_t p2p_pipe_get_speed(DATA_PIPE* pipe);
// 1 once the peer unchoked the pipe.
int32_t p2p_pipe_is_unchoked(DATA_PIPE* pipe);
// The peer pipes' type table (the connect manager registers it).
const PIPE_TYPE_OPS* p2p_pipe_get_type(void);
