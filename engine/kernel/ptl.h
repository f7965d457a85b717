// Peer transport layer: one kind of connection (PTL_CONN) to a peer of the
// service's network, whatever the way it is reached: plain TCP, TCP wrapped
// in HTTP requests, or reliable UDP (udt.h) opened directly, after a hole
// punch or at the peer's initiative on a relayed request (ptl_rendezvous.h).
// It owns the engine's TCP listening socket and its one UDP socket, the pool
// of UDP receive buffers, the dispatch of every datagram of the peer
// protocols, and the acceptance of incoming peer connections, whose first
// command it hands to the accept handler.
//
// Engine thread only; no locks.
#pragma once

#include <cstdint>

#include "engine/kernel/udt.h"
#include "engine/runtime/socket.h"

// ---- kinds and connect types ----
constexpr uint32_t PTL_KIND_NONE = 0;  // no transport yet (a super-node exchange is under way)
constexpr uint32_t PTL_KIND_TCP = 1;
constexpr uint32_t PTL_KIND_UDT = 2;

constexpr uint32_t PTL_CONNECT_NONE = 0;              // no way to reach the peer
constexpr uint32_t PTL_CONNECT_TCP_SAME_NAT = 1;      // direct TCP (peer capability bit 2)
constexpr uint32_t PTL_CONNECT_TCP_ACCEPTED = 2;      // TCP accepted on the listening socket
constexpr uint32_t PTL_CONNECT_TCP = 3;               // direct TCP
constexpr uint32_t PTL_CONNECT_UDT_ACCEPTED = 4;      // reliable UDP accepted, own address public
constexpr uint32_t PTL_CONNECT_UDT = 5;               // direct reliable UDP to the peer's UDP port
constexpr uint32_t PTL_CONNECT_UDT_ACCEPTED_NAT = 6;  // reliable UDP accepted, own address private
constexpr uint32_t PTL_CONNECT_UDT_PUNCH = 7;         // reliable UDP after a hole punch
constexpr uint32_t PTL_CONNECT_UDT_REVERSED = 8;      // reliable UDP opened on a relayed reverse request
constexpr uint32_t PTL_CONNECT_UDT_REVERSE = 9;       // reliable UDP the peer opens to us on our request
constexpr uint32_t PTL_CONNECT_TCP_REVERSED = 10;     // TCP opened on a relayed reverse-TCP request
constexpr uint32_t PTL_CONNECT_TCP_REVERSE = 11;      // TCP the peer opens to us on our request

// ---- sizes, settings and defaults ----
constexpr uint32_t PTL_UDP_BUFFER_SIZE = 1600;
constexpr uint32_t PTL_ACCEPT_BUFFER_SIZE = 256;
constexpr uint32_t PTL_CMD_HEAD_SIZE = 9;  // u32 version, u32 length, u8 command
constexpr uint32_t PTL_ACCEPT_MIN_VERSION = 42;
constexpr uint32_t PTL_ACCEPT_MAX_VERSION = 255;
constexpr uint32_t PTL_DGRAM_MIN_VERSION = 50;
constexpr uint32_t PTL_UDT_ROOM = 33;  // reliable-UDP header room in front of a command
constexpr int32_t PTL_LISTEN_BACKLOG = 10;
constexpr int32_t PTL_DEFAULT_TCP_PORT = 1080;
constexpr int32_t PTL_DEFAULT_UDP_PORT = 3027;
constexpr int32_t PTL_DEFAULT_MAX_UDP_BUFFERS = 192;
constexpr int32_t PTL_DEFAULT_MIN_UDP_BUFFERS = 10;
constexpr int32_t PTL_DEFAULT_PING_SERVER_PORT = 8000;
constexpr const char* PTL_DEFAULT_PING_SERVER_ADDR = "ping.p2p.nimbera.invalid";
// Address both peer sockets bind to (dotted IPv4; all interfaces by default).
constexpr const char* PTL_DEFAULT_BIND_ADDR = "0.0.0.0";
constexpr uint8_t PTL_CMD_REVERSE_TCP_HELLO = 132;
// Incoming connections whose first command is still awaited, at most; more
// are refused.
constexpr uint32_t PTL_MAX_ACCEPTS = 128;
constexpr uint32_t PTL_ACCEPT_RETRY_MS = 1000;  // after a failed accept
// An incoming connection that has not sent its first command this long after
// it could is closed (as a TCP receive times out).
constexpr uint32_t PTL_FIRST_CMD_TIMEOUT_MS = 20000;

// ---- records ----
struct PTL_CONN;

// The owner's handlers; each receives the connection, whose user leads to
// the owner.
struct PTL_CONN_OPS {
    int32_t (*on_connected)(PTL_CONN* conn, int32_t error);
    int32_t (*on_sent)(PTL_CONN* conn, int32_t error, uint32_t bytes);
    int32_t (*on_recv_cmd)(PTL_CONN* conn, int32_t error, uint32_t bytes);
    int32_t (*on_recv_data)(PTL_CONN* conn, int32_t error, uint32_t bytes);
    int32_t (*on_recv_tail)(PTL_CONN* conn, int32_t error, uint32_t bytes);
    int32_t (*on_closed)(PTL_CONN* conn);
};

struct PTL_CONN {
    uint32_t kind;  // PTL_KIND_*
    void* device;   // PTL_TCP_DEVICE* (kind 1) or UDT_CONN* (kind 2)
    void* user;     // the owner (the peer pipe, or an accept record)
    const PTL_CONN_OPS* ops;
    uint32_t connect_type;  // PTL_CONNECT_*
};

struct PTL_TCP_DEVICE {
    PTL_CONN* owner;
    int32_t socket;
    uint32_t closing;   // 1 once a close waits for cancelled operations
    char* send_buffer;  // the send under way (freed when it completes)
};

// An incoming connection until its first command is read.
struct PTL_ACCEPT {
    PTL_CONN* conn;  // cleared by an owner that takes the connection
    char buffer[PTL_ACCEPT_BUFFER_SIZE];
    uint32_t received;
    uint32_t reverse_token;
    uint32_t timer;  // the first command's time-out
};

// The first command of an incoming connection: buffer and its whole length
// (header included). An owner takes the connection by clearing accept->conn
// (and setting its user and ops); otherwise it is closed when the handler
// returns.
typedef int32_t (*PTL_ACCEPT_CB)(PTL_ACCEPT* accept, char* cmd, uint32_t length);

// ---- module ----
int32_t ptl_module_init(void);
int32_t ptl_module_uninit(void);
// At engine stop: forgets the listening and UDP sockets without closing them.
int32_t ptl_forget_sockets(void);
uint16_t ptl_get_tcp_port(void);
uint16_t ptl_get_udp_port(void);
int32_t ptl_set_accept_callback(PTL_ACCEPT_CB handler);
// Another protocol on the listening port: an incoming TCP connection whose
// first PTL_CMD_HEAD_SIZE bytes begin a BitTorrent handshake
// ("\x13BitTorre") is handed over, its socket with those bytes, to this
// handler, which owns the socket from then on (a nonzero return: the
// handler refused it and the socket is closed here). Kept over module
// restarts; null for none.
typedef int32_t (*PTL_STREAM_CB)(int32_t sock, const char* head, uint32_t length);
int32_t ptl_set_bt_stream_handler(PTL_STREAM_CB handler);

// ---- connections ----
int32_t ptl_conn_create(PTL_CONN** conn, void* user, const PTL_CONN_OPS* ops);
int32_t ptl_conn_destroy(PTL_CONN* conn);
// From the peer capability byte: PTL_CONNECT_* (0: unreachable).
uint32_t ptl_choose_connect_type(uint8_t capability);
// ip network order, ports host order. -1 for connect type 0.
int32_t ptl_connect(PTL_CONN* conn, uint8_t capability, const char* peer_id, uint32_t ip, uint16_t tcp_port,
                    uint16_t udp_port);
// The same with the connect type given (the pipe's fallback to reliable UDP).
int32_t ptl_connect_with_type(PTL_CONN* conn, uint32_t connect_type, const char* peer_id, uint32_t ip,
                              uint16_t tcp_port, uint16_t udp_port);
// buffer from ptl_alloc_send_buffer, taken in every case; on_sent follows.
int32_t ptl_send(PTL_CONN* conn, char* buffer, uint32_t length);
// Exactly length bytes into buffer; the matching handler follows.
int32_t ptl_recv_cmd(PTL_CONN* conn, char* buffer, uint32_t length);
int32_t ptl_recv_data(PTL_CONN* conn, char* buffer, uint32_t length);
int32_t ptl_recv_tail(PTL_CONN* conn, char* buffer, uint32_t length);
// 0 when closed at once; 11267 when on_closed follows once the pending
// operations are cancelled.
int32_t ptl_close(PTL_CONN* conn);
// *length bytes for a command. Kinds other than TCP get 33 more in front:
// *length grows by 33 and the command starts at buffer + 33 (the growth).
int32_t ptl_alloc_send_buffer(char** buffer, uint32_t* length, PTL_CONN* conn);
int32_t ptl_free_send_buffer(char* buffer);

// ---- datagrams ----
// One datagram from the UDP socket; the buffer (pw_malloc) is freed when
// sent or when the send cannot start. ip network order, port host order.
int32_t ptl_udp_send(char* buffer, uint32_t length, uint32_t ip, uint16_t port);
int32_t ptl_udp_send_to_host(char* buffer, uint32_t length, const char* host, uint16_t port);
// The same with the caller's completion (the buffer stays the caller's).
int32_t ptl_udp_send_with(char* buffer, uint32_t length, uint32_t ip, uint16_t port, SOCKET_IO_CB callback,
                          void* user_data);
// 1600-byte datagram buffers: -1 when none is left.
int32_t ptl_udp_buffer_alloc(char** buffer);
int32_t ptl_udp_buffer_free(char* buffer);
// 1 while fewer than "ptl_setting.min_udp_buffer_num" buffers are free.
int32_t ptl_udp_buffers_low(void);
// Reads a datagram's version and command; -1 when shorter than 5 bytes.
int32_t ptl_read_dgram_head(const char* buf, uint32_t len, uint32_t* version, uint8_t* command);
// Routes one datagram by its command: 0, 17708, 17808, or the handler's
// code. *kept := 1 when a handler kept the buffer (a UDP pool buffer).
int32_t ptl_dispatch_datagram(char* buf, uint32_t len, uint32_t ip, uint16_t port, int32_t* kept);
// Reads the 9-byte head of a peer command: 0, or -1 when the version lies
// outside 42..255, the length is 0 or the command would not fit limit bytes.
int32_t ptl_read_cmd_head(const char* buf, uint32_t len, uint32_t limit, uint32_t* version, uint32_t* total,
                          uint8_t* command);

// ---- for the reliable UDP and the rendezvous ----
// Calls the owner's on_connected, passing 0 and 17608 and turning every
// other code into 11279.
int32_t ptl_report_connected(PTL_CONN* conn, int32_t error);
// Turns a received reliable-UDP connect that no connection claims into an
// incoming connection (connect type 4 or 6).
int32_t ptl_accept_udt(const UDT_CONNECT_PKT* connect, uint32_t ip, uint16_t port);
// A connected TCP socket opened on a relayed request becomes an incoming
// connection of connect_type whose first command is read; the socket is
// taken in every case.
int32_t ptl_accept_tcp_socket(int32_t sock, uint32_t connect_type);
// An incoming connection (connect type 8) that we open ourselves over
// reliable UDP toward ip and port; its first command is read once it is
// established. *out: its accept record (ptl_rdv_accept_ended names it).
int32_t ptl_accept_udt_active(uint16_t local_id, uint16_t remote_id, uint32_t far_hash, uint32_t ip, uint16_t port,
                              PTL_ACCEPT** out);
