// Reliable UDP: an ordered, reliable byte stream to a peer over the peer
// transport's one UDP socket. Three-way open, byte sequence numbers,
// cumulative and selective acknowledgements with a delayed acknowledgement,
// retransmission of the holes the selective acknowledgements report, on
// time-out and on the third duplicate acknowledgement, a window-based
// congestion control (slow start, then congestion avoidance, bounded by the
// receiver's window), keep-alive, dead-peer detection and reset.
//
// A burst of datagrams read in one go by the transport is one batch
// (udt_batch_begin / udt_batch_end): its acknowledgements and the sends they
// allow go out once, at its end or every UDT_BATCH_ACK_PACKETS packets.
//
// A connection belongs to one PTL_CONN, whose handlers it calls. Received
// data waits in the transport's UDP buffers until the owner reads it. A
// datagram reaches a connection only when its connection ids, the sender's
// peer hash and its source address all match the connection's.
//
// Engine thread only; no locks.
#pragma once

#include <cstdint>

#include "engine/runtime/bitmap.h"
#include "engine/runtime/list.h"
#include "engine/runtime/rb_map.h"

struct PTL_CONN;

// ---- constants ----
constexpr uint32_t UDT_MSS = 1440;  // udt_mss: largest datagram sent
constexpr uint32_t UDT_HEADER_SIZE = 33;
constexpr uint32_t UDT_MAX_PAYLOAD = UDT_MSS - UDT_HEADER_SIZE;  // 1407
constexpr uint32_t UDT_INITIAL_RECV_WINDOW = 327680;             // 0x50000
constexpr uint32_t UDT_TICK_MS = 30;
constexpr uint32_t UDT_VERSION = 59;      // sent
constexpr uint32_t UDT_MIN_VERSION = 50;  // needed on receipt
constexpr uint32_t UDT_CONNECT_RETRY_MS = 4000;
constexpr uint32_t UDT_CONNECT_SENDS = 11;  // connects sent before the open fails
constexpr uint32_t UDT_KEEPALIVE_MS = 15000;
constexpr uint32_t UDT_DEAD_MS = 180000;
constexpr uint32_t UDT_ACK_DELAY_MS = 200;
constexpr uint32_t UDT_SHORT_ACK_RTO_MS = 602;  // at or below this rto the delay is rto / 3
constexpr uint32_t UDT_SEND_DONE_PACKETS = 8;   // a send completes below this many queued and not yet sent
constexpr uint32_t UDT_SEQ_STEP = 64000;        // initial sequence numbers of successive connections
constexpr int32_t UDT_MIN_RTO_MS = 30;          // first sample
constexpr int32_t UDT_MAX_RTO_MS = 15000;
constexpr uint32_t UDT_MAX_BACKOFF = 1024;
constexpr uint32_t UDT_SCRATCH_BITS = 800;
// Congestion window: at most this many packets (the receiver's window bounds
// it first on every path seen so far).
constexpr uint32_t UDT_MAX_CWND_PACKETS = 8192;
// A packet is taken as lost once the selective acknowledgement holds one this
// many packet numbers after it (reordering of up to two packets is tolerated).
constexpr uint32_t UDT_SACK_LOSS_DISTANCE = 3;
// A loss cuts the congestion window only while the round trip stands this far
// above its floor (a queue fills on the path): losses of a path that drops
// without queueing leave the window as it is. At least UDT_QUEUE_DELAY_MS, or
// a quarter of the floor.
constexpr uint32_t UDT_QUEUE_DELAY_MS = 5;
// Inside a batch, in-order data is acknowledged every this many packets.
constexpr uint32_t UDT_BATCH_ACK_PACKETS = 16;
// Packets handed to the socket in one system call.
constexpr uint32_t UDT_SEND_BATCH = 32;
// Window updates after the owner's reads reopened a window that had closed
// below two packets: how many, and how far apart.
constexpr uint32_t UDT_WINDOW_UPDATES = 5;
constexpr uint32_t UDT_WINDOW_UPDATE_MS = 500;

// Commands.
constexpr uint8_t UDT_CMD_CONNECT = 6;
constexpr uint8_t UDT_CMD_RESET = 7;
constexpr uint8_t UDT_CMD_KEEPALIVE = 8;
constexpr uint8_t UDT_CMD_ACK = 17;
constexpr uint8_t UDT_CMD_DATA = 18;

// Packet sizes.
constexpr uint32_t UDT_CONNECT_SIZE = 33;      // sent
constexpr uint32_t UDT_CONNECT_MIN_SIZE = 29;  // read
constexpr uint32_t UDT_CTRL_SIZE = 13;         // reset, keep-alive
constexpr uint32_t UDT_ACK_HEAD_SIZE = 37;     // then the bitmap
// Bits of the selective bitmap that one acknowledgement can carry.
constexpr uint32_t UDT_ACK_MAX_BITS = (UDT_MSS - UDT_ACK_HEAD_SIZE) * 8;

// Connect flag.
constexpr uint32_t UDT_CONNECT_REQUEST = 0;
constexpr uint32_t UDT_CONNECT_ANSWER = 1;

// States.
constexpr uint32_t UDT_STATE_NEW = 0;
constexpr uint32_t UDT_STATE_CONNECT_SENT = 1;
constexpr uint32_t UDT_STATE_CONNECT_RECEIVED = 2;
constexpr uint32_t UDT_STATE_ESTABLISHED = 3;
constexpr uint32_t UDT_STATE_CLOSED = 4;

// Read modes: which owner handler completes the read.
constexpr uint32_t UDT_READ_CMD = 0;   // on_recv_cmd
constexpr uint32_t UDT_READ_DATA = 1;  // on_recv_data
constexpr uint32_t UDT_READ_TAIL = 2;  // on_recv_tail

// ---- records ----
struct UDT_CC {  // bytes
    uint32_t mss;
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t loss_floor;
    uint32_t min_cwnd;
    uint32_t max_cwnd;
};

struct UDT_RTT {  // ms
    int32_t srtt;
    int32_t rttvar;
    int32_t rto;
    uint32_t timeouts;
    uint32_t backoff;
    uint32_t has_sample;
    uint32_t min_rtt;   // smallest sample (0: none yet)
    uint32_t last_rtt;  // latest sample
};

struct UDT_PACKET {
    char* buffer;  // the 33-byte header, then the payload
    uint32_t datagram_len;
    uint32_t payload_len;
    uint32_t seq;
    uint32_t pkt_no;
    uint32_t send_time;
    uint32_t retransmits;
    uint32_t dup_acks;
    uint32_t refs;  // the queue's, and one per send at the socket
};

// A received packet stored until it is read.
struct UDT_RECV_PACKET {
    uint32_t seq;
    char* udp_buffer;  // the transport's UDP buffer (returned when read)
    char* payload;
    uint32_t payload_len;
    uint32_t pkt_no;
};

struct UDT_READ {
    uint32_t mode;  // UDT_READ_*
    char* buffer;
    uint32_t length;  // wanted
    uint32_t copied;
    uint32_t active;
};

struct UDT_CONN {
    uint16_t local_id;
    uint16_t remote_id;
    uint32_t peer_hash;
    uint32_t state;
    PTL_CONN* owner;
    uint32_t tries;
    uint32_t peer_ip;    // network order
    uint32_t peer_port;  // host order
    uint32_t send_window;
    uint32_t peer_window;
    uint32_t recv_window;
    uint32_t snd_nxt;
    uint32_t snd_una;
    uint32_t rcv_nxt;
    UDT_CC* cc;
    UDT_RTT* rtt;
    LIST send_queue;  // UDT_PACKET*
    LIST inflight;    // UDT_PACKET*
    UDT_READ read;
    SET ooo;  // UDT_RECV_PACKET*, by sequence number
    uint32_t timer;
    uint32_t ack_pending;
    uint32_t ack_due;
    uint32_t last_recv;
    uint32_t last_send;
    uint32_t pkt_next;
    uint32_t pkt_first_missing;
    uint32_t pkt_highest;
    uint32_t seq_highest;
    uint32_t sent_msg;
    uint32_t read_msg;
    uint32_t send_pending;
    // ---- kept by this module ----
    uint32_t handle;          // the connection's name in timers and messages
    uint32_t isn;             // own initial sequence number
    uint32_t read_pos;        // sequence number of the next byte the owner reads
    uint32_t adv_window;      // window last advertised
    uint32_t window_updates;  // window updates still to send
    uint32_t window_update_at;
    uint32_t silent_reported;
    uint32_t in_table;
    uint32_t recover_seq;  // losses of packets sent before this are one event
    uint32_t in_recovery;
    uint32_t batch_marked;  // listed for the end of the batch
    uint32_t ack_owed;      // an acknowledgement is due at the end of the batch
    uint32_t flush_owed;    // the window opened during the batch
    uint32_t unacked;       // in-order packets of the batch not yet acknowledged
    uint32_t sack_top;      // highest packet number a selective acknowledgement reported held
    uint32_t has_sack_top;
};

// ---- packets as read from the wire (readers check every length) ----
struct UDT_CONNECT_PKT {
    uint32_t version;
    uint32_t flag;
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_hash;
    uint32_t seq;
    uint32_t ack;
    uint32_t window;
};

struct UDT_CTRL_PKT {  // reset and keep-alive
    uint32_t version;
    uint8_t command;
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_hash;
};

struct UDT_DATA_PKT {
    uint32_t version;
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_hash;
    uint32_t seq;
    uint32_t ack;
    uint32_t window;
    uint32_t payload_len;
    uint32_t pkt_no;
    const char* payload;
};

struct UDT_ACK_PKT {
    uint32_t version;
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_hash;
    uint32_t window;
    uint32_t snd_nxt;
    uint32_t ack;
    uint32_t highest;
    uint32_t bitmap_first;
    uint32_t bitmap_bits;
    const uint8_t* bitmap;  // ceil(bits / 8) bytes, most significant bit first
};

// Each reader: 0, or -1 for a packet that is too short, carries another
// command, a version below 50, or lengths that disagree with its size.
int32_t udt_parse_connect(const char* buf, uint32_t len, UDT_CONNECT_PKT* out);
int32_t udt_parse_ctrl(const char* buf, uint32_t len, UDT_CTRL_PKT* out);
// A data packet also needs 1 to 1407 payload bytes, exactly those that follow.
int32_t udt_parse_data(const char* buf, uint32_t len, UDT_DATA_PKT* out);
int32_t udt_parse_ack(const char* buf, uint32_t len, UDT_ACK_PKT* out);

// ELF (PJW) hash of at most the first 16 characters of a peer id.
uint32_t udt_peer_hash(const char* peer_id);

// ---- module ----
int32_t udt_module_init(void);
// Closes every connection.
int32_t udt_module_uninit(void);
// A fresh own connection id for an outgoing connection (never 0).
uint16_t udt_next_conn_id(void);

// ---- connections ----
// -1 on a carrier-proxy network; a new connection in state 0, not yet in the
// table.
int32_t udt_create(UDT_CONN** conn, uint16_t local_id, uint16_t remote_id, uint32_t peer_hash, PTL_CONN* owner);
// Adds the connection to the table; 1274 when its key is taken, 1624 for two
// ids of 0.
int32_t udt_add(UDT_CONN* conn);
// The connection with this key, or null.
UDT_CONN* udt_find(uint16_t local_id, uint16_t remote_id, uint32_t peer_hash);
// Active open toward ip (network order) and port (host order); state 0 only.
int32_t udt_connect(UDT_CONN* conn, uint32_t ip, uint16_t port);
// Passive open on a received connect (flag 0).
int32_t udt_accept(UDT_CONN* conn, const UDT_CONNECT_PKT* connect, uint32_t ip, uint16_t port);
// buffer: 33 free bytes, then length - 33 payload bytes; taken in every case
// (freed with pw_free once sent). The owner's on_sent follows.
int32_t udt_send(UDT_CONN* conn, char* buffer, uint32_t length);
// Reads exactly length bytes; the handler of mode follows.
int32_t udt_recv(UDT_CONN* conn, uint32_t mode, char* buffer, uint32_t length);
// Sends a reset and frees the connection; 0.
int32_t udt_close(UDT_CONN* conn);

// ---- received datagrams (from the transport's dispatch) ----
// A connect packet for conn, whose key and address the caller matched.
int32_t udt_handle_connect(UDT_CONN* conn, const UDT_CONNECT_PKT* pkt);
// Commands 7, 8, 17, 18 from ip (network order) and port (host order).
// *kept := 1 when the connection keeps the UDP buffer (data to be read).
int32_t udt_on_reset(const char* buf, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_on_keepalive(const char* buf, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_on_ack(const char* buf, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_on_data(char* buf, uint32_t len, uint32_t ip, uint16_t port, int32_t* kept);
// Whether the connection's far address is ip and port.
int32_t udt_from_peer(const UDT_CONN* conn, uint32_t ip, uint16_t port);
// Provided by the peer transport (ptl.cpp), which owns the UDP socket: sends
// the datagram at once from the engine thread when the socket takes it
// without waiting (0; the caller keeps the buffer), else nonzero and nothing
// was sent (the caller queues it through ptl_udp_send_with).
int32_t ptl_udp_send_now(const char* buffer, uint32_t length, uint32_t ip, uint16_t port);
// The same for count datagrams to one address in one system call: how many
// of the first went out (the rest were not sent).
uint32_t ptl_udp_send_now_many(const char* const* buffers, const uint32_t* lengths, uint32_t count, uint32_t ip,
                               uint16_t port);
// Around a burst of datagrams handed over in one go (the transport's batched
// read): acknowledgements and the sends they allow wait for the end. Nested
// calls count; the outermost end sends.
void udt_batch_begin(void);
void udt_batch_end(void);
