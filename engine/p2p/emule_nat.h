// NAT traversal of the eMule module: a low-id peer is reached through a
// rendezvous server (registration by user hash, the peer's public address
// asked for, UDP punches) and then through a reliable, ordered byte stream
// over the module's UDP socket: sequence numbers, per-segment
// acknowledgements, a receive window, slow start, congestion avoidance, fast
// retransmit and retransmission time-outs. To the module a stream is an
// EMULE_CONNECTION of kind 1. Engine thread only.
//
// Only streams the module started are ever served: packets naming another
// user hash, another connection id or another address are dropped. The
// server's answers count only from the server's address.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/rb_map.h"

struct EMULE_CONNECTION;
struct NAT_STREAM;

constexpr uint8_t NAT_PROTOCOL = 0xF1;
constexpr uint8_t NAT_OP_PEER_PUNCH = 0xE1;
constexpr uint8_t NAT_OP_PUNCH = 0xE2;  // also the keep-alive (no payload)
constexpr uint8_t NAT_OP_REGISTER = 0xE4;
constexpr uint8_t NAT_OP_UNKNOWN_PEER = 0xE5;
constexpr uint8_t NAT_OP_PING = 0xE8;
constexpr uint8_t NAT_OP_ASK_PEER = 0xE9;
constexpr uint8_t NAT_OP_DATA = 0xEA;
constexpr uint8_t NAT_OP_ACK = 0xEB;

constexpr uint32_t NAT_SEGMENT_DATA = 1286;
constexpr uint32_t NAT_SEGMENT_HEADER = 14;
constexpr uint32_t NAT_TIMER_MS = 4000;
constexpr uint32_t NAT_STREAM_TIMER_MS = 30;
constexpr uint32_t NAT_REGISTER_AGAIN_S = 90;
constexpr uint32_t NAT_MAX_REQUESTS = 8;
constexpr uint32_t NAT_MAX_PUNCHES = 16;
constexpr uint32_t NAT_KEEPALIVE_S = 21;
constexpr uint32_t NAT_RECEIVE_WINDOW = 24576;
constexpr uint32_t NAT_MAX_HELD = 64;
constexpr uint32_t NAT_MAX_BACKOFF = 6;     // the retransmission back-off count stops here
constexpr uint32_t NAT_MAX_RTO_MS = 60000;  // and a shifted time-out never exceeds this
constexpr const char* NAT_DEFAULT_SERVER = "nat.emule.nimbera.invalid";
constexpr uint16_t NAT_DEFAULT_PORT = 2004;

// Rendezvous states.
constexpr uint32_t NAT_RDV_ASKING = 0;
constexpr uint32_t NAT_RDV_PUNCHING = 1;
constexpr uint32_t NAT_RDV_GIVEN_UP = 3;
constexpr uint32_t NAT_RDV_REFUSED = 4;
// Stream states.
constexpr uint32_t NAT_STREAM_CONNECTING = 1;
constexpr uint32_t NAT_STREAM_OPEN = 2;

struct NAT_RENDEZVOUS {
    uint32_t state;
    NAT_STREAM* stream;
    uint32_t requests;
    uint32_t last_request;  // seconds
    uint32_t punches;
    uint32_t last_punch;  // seconds
    uint32_t timer;
    uint32_t peer_ip;
    uint16_t peer_port;
};

struct RUDP_SEGMENT {
    uint32_t seq;
    uint32_t send_time;  // ms
    uint32_t data_len;
    uint32_t send_count;
    char datagram[NAT_SEGMENT_HEADER + NAT_SEGMENT_DATA];
};

struct RUDP_USER_SEND {
    char* buffer;
    uint32_t length;
    LIST segments;  // RUDP_SEGMENT* not yet sent
};

struct RUDP_SENDER {
    LIST pending;    // RUDP_USER_SEND*
    LIST in_flight;  // RUDP_SEGMENT*, oldest first
    RUDP_USER_SEND* current;
    NAT_STREAM* stream;
    uint32_t last_seq;
    uint32_t peer_window;
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t in_flight_bytes;
    uint32_t completion_msg;
    uint32_t dup_acks;
    uint32_t rto;
    uint32_t backoff;
    uint32_t srtt;
    uint32_t rttvar;
};

struct RUDP_HELD {
    uint32_t seq;
    uint32_t length;  // data bytes
    char* datagram;   // the UDP receive buffer; data at NAT_SEGMENT_HEADER
};

struct RUDP_RECEIVER {
    char* buffer;
    uint32_t wanted;
    uint32_t filled;
    uint32_t kind;  // 0 message ("received"), 1 data ("data received")
    uint32_t delivery_msg;
    NAT_STREAM* stream;
    SET held;  // RUDP_HELD* by sequence number
    uint32_t next_seq;
    uint32_t first_offset;
    uint32_t held_bytes;
};

struct NAT_STREAM {
    uint8_t peer_hash[16];
    uint32_t conn_id;
    NAT_RENDEZVOUS* rendezvous;
    uint32_t state;
    uint32_t peer_ip;  // network order
    uint16_t peer_port;
    RUDP_SENDER* sender;
    RUDP_RECEIVER* receiver;
    EMULE_CONNECTION* conn;
    uint32_t keepalive_timer;
    uint32_t last_keepalive;  // seconds
    uint32_t in_registry;
    uint32_t closed;
};

// ---- module ----
int32_t nat_registry_init(void);
// Registered 0, the port from "emule.nat_server_port" (2004), the repeating
// 4-second timer, and a register at once. A server given by a host name is
// looked up first (and again after an hour); packets go to the address found.
int32_t nat_server_init(void);
int32_t nat_server_uninit(void);
// 1 once the server answered a register.
int32_t nat_server_is_registered(void);
uint16_t nat_server_port(void);

// ---- streams (the connection wrapper's kind 1) ----
int32_t nat_stream_create(NAT_STREAM** stream, EMULE_CONNECTION* conn);
int32_t nat_stream_connect(NAT_STREAM* stream, const uint8_t target_hash[16]);
// Takes the buffer; the connection's "sent" follows once all of it has gone.
int32_t nat_stream_send(NAT_STREAM* stream, char* buffer, uint32_t length);
// Exactly length bytes; "received" (kind 0) or "data received" (kind 1).
int32_t nat_stream_recv(NAT_STREAM* stream, char* buffer, uint32_t length, uint32_t kind);
// Leaves the registry, stops the rendezvous, reports pending sends with -2
// and then "closed" (from a later engine turn).
int32_t nat_stream_close(NAT_STREAM* stream);
// The owner lets go: closed without callbacks, then freed.
int32_t nat_stream_free(NAT_STREAM* stream);

// A datagram whose first byte is 0xF1 (the whole datagram, from ip in
// network order and port in host order). 1 when the buffer was kept, else 0.
int32_t nat_on_udp(char* buffer, uint32_t length, uint32_t ip, uint16_t port);
