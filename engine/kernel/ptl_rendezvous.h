// Peer rendezvous: the net server, super nodes, hole punching and reverse
// connects that reach peers behind NAT. A device on Wi-Fi logs in to the net
// server and keeps its super node alive; to reach a NATed peer the engine
// asks the net server for that peer's super node (with a cache) and then,
// through it, asks the peer to punch a UDP hole (connect type 7), to open a
// reliable-UDP connection back (9) or a TCP connection back (11). The peer's
// side of the same exchanges lives here too.
//
// Rendezvous datagrams are taken only from the address they are expected
// from: the net server's answers from the net server, notices from the own
// registered super node, punch answers from the super node asked. A relayed
// answer never moves a connection to an address other than the one of the
// peer that was asked for.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/ptl.h"
#include "engine/kernel/udt.h"

// ---- wire ----
constexpr uint32_t PTL_RDV_VERSION = 59;
constexpr uint32_t PTL_PEER_ID_SIZE = 16;

constexpr uint8_t PTL_CMD_QUERY_SN = 0;
constexpr uint8_t PTL_CMD_LOGIN = 1;
constexpr uint8_t PTL_CMD_SN_KEEPALIVE = 2;
constexpr uint8_t PTL_CMD_PUNCH_REQ = 3;
constexpr uint8_t PTL_CMD_PUNCH_NOTICE = 4;
constexpr uint8_t PTL_CMD_PUNCH = 5;
constexpr uint8_t PTL_CMD_RELOGIN = 11;
constexpr uint8_t PTL_CMD_REVERSE_TCP_REQ = 130;
constexpr uint8_t PTL_CMD_REVERSE_TCP_NOTICE = 131;
constexpr uint8_t PTL_CMD_REVERSE_TCP_HELLO_RESP = 133;
constexpr uint8_t PTL_CMD_REVERSE_UDT_REQ = 134;
constexpr uint8_t PTL_CMD_REVERSE_UDT_NOTICE = 135;
constexpr uint8_t PTL_CMD_PUNCH_RESP = 252;
constexpr uint8_t PTL_CMD_SN_KEEPALIVE_RESP = 253;
constexpr uint8_t PTL_CMD_LOGIN_RESP = 254;
constexpr uint8_t PTL_CMD_QUERY_SN_RESP = 255;

constexpr uint32_t PTL_REVERSE_HELLO_SIZE = 21;
constexpr uint32_t PTL_REVERSE_HELLO_RESP_SIZE = 13;

// ---- settings and timing ----
constexpr const char* PTL_DEFAULT_NET_SERVER_ADDR = "net.p2p.nimbera.invalid";
constexpr int32_t PTL_DEFAULT_NET_SERVER_PORT = 8000;
constexpr uint32_t PTL_DEFAULT_PEERSN_REQ_TIMEOUT = 10000;
constexpr uint32_t PTL_DEFAULT_CACHE_PEERSN_TIMEOUT = 120000;
constexpr uint32_t PTL_SN_QUERY_MAX_SENDS = 5;
constexpr uint32_t PTL_SN_CACHE_CLEAN_MIN = 200;
constexpr uint32_t PTL_SN_KEEPALIVE_MS = 45000;
constexpr uint32_t PTL_SN_MAX_MISSES = 4;
constexpr uint32_t PTL_PUNCH_REQ_RETRY_MS = 10000;
constexpr uint32_t PTL_PUNCH_CONNECT_RETRY_MS = 4000;
constexpr uint32_t PTL_PUNCH_ANSWER_RETRY_MS = 5000;
constexpr uint32_t PTL_REVERSE_RETRY_MS = 6000;
constexpr uint32_t PTL_REVERSE_UDT_ANSWER_TTL_S = 600;

// ---- errors (query results and path failures) ----
constexpr int32_t PTL_SN_STOPPED = -2;
constexpr int32_t PTL_ERR_PEER_OFFLINE = 17908;
constexpr int32_t PTL_ERR_NO_SUPER_NODE = 18008;

// ---- received messages, as read (readers check every length) ----
struct PTL_RDV_MSG {
    uint32_t version;
    uint8_t command;
    uint8_t result;                        // 254, 255: result; 252: online
    char peer_id[PTL_PEER_ID_SIZE + 1];    // 4, 5, 135, 252: requester; 253, 254, 255: super node
    char target_id[PTL_PEER_ID_SIZE + 1];  // 252: target; 255 (from 51): the peer sought
    uint32_t ip;                           // network order: 4, 131, 135, 252, 254, 255
    uint16_t port;
    uint16_t port2;
    uint16_t port3;
    uint16_t conn_id;  // 4: requester's; 5: the receiver's; 252: echo
    uint32_t token;    // 131, 135
    uint32_t has_sn;   // 254
    uint32_t has_target_id;
};

// Reads one rendezvous datagram (4, 5, 11, 131, 135, 252-255): 0, or -1 when
// it is shorter than its fields, a peer-id length word is not 16 or the
// command is another.
int32_t ptl_rdv_parse(const char* buf, uint32_t len, PTL_RDV_MSG* out);
// The reverse-TCP hello (132) and its answer (133), whole commands: 0 or -1.
int32_t ptl_rdv_parse_hello(const char* buf, uint32_t len, uint32_t* token);
int32_t ptl_rdv_parse_hello_resp(const char* buf, uint32_t len, uint32_t* value);
// The check value of a hello over its first 13 bytes.
uint64_t ptl_rdv_hello_check(const char* bytes13);

// ---- super-node queries ----
// code: 0 found (ip network order, port host order), -1 no answer after
// every send, -2 the engine stops, 18008 the net server knows no super node.
typedef void (*PTL_SN_HANDLER)(int32_t code, uint32_t sn_ip, uint16_t sn_port, void* user);
int32_t ptl_query_sn(const char* peer_id, PTL_SN_HANDLER handler, void* user);
// Detaches every query of user: their results reach nobody.
int32_t ptl_query_sn_detach(void* user);
// Logs in to the net server, naming the previous super node (or null).
int32_t ptl_sn_login(const char* previous_sn_id);

// The transport's start, in its order: the net-server settings; the
// super-node query module; the login on Wi-Fi; the request and answer sets.
int32_t ptl_rdv_settings_init(void);
int32_t ptl_rdv_query_init(void);
int32_t ptl_rdv_query_uninit(void);
int32_t ptl_rdv_login(void);
int32_t ptl_rdv_sets_init(void);
int32_t ptl_rdv_sets_uninit(void);

// Starts connect type 7, 9 or 11 on conn toward the peer with this id whose
// address is ip (network order).
int32_t ptl_rdv_connect(PTL_CONN* conn, uint32_t connect_type, const char* peer_id, uint32_t ip, uint16_t tcp_port,
                        uint16_t udp_port);
// Detaches a connection of type 9 or 11 from its pending request.
int32_t ptl_rdv_detach(PTL_CONN* conn);

// Datagrams 4, 5, 11, 131, 135, 252-255 from ip (network order) and port.
int32_t ptl_rdv_on_datagram(uint8_t command, const char* buf, uint32_t len, uint32_t ip, uint16_t port);
// A reliable-UDP connect seen first by the rendezvous (pending punches and
// reverse requests): *claimed := 1 when it was handled here.
int32_t ptl_rdv_claim_connect(const UDT_CONNECT_PKT* connect, uint32_t ip, uint16_t port, int32_t* claimed);
// Command 132 on an incoming TCP connection: the token of our reverse-TCP
// request. *taken := 1 when a pending request took the connection.
int32_t ptl_rdv_on_reverse_hello(PTL_ACCEPT* accept, const char* cmd, uint32_t length, int32_t* taken);
// The answer (133) to a reverse-TCP hello went out on accept's connection.
int32_t ptl_rdv_on_hello_sent(PTL_ACCEPT* accept, int32_t error);
// An accept record ends (its reverse-UDP answer goes with it).
int32_t ptl_rdv_accept_ended(PTL_ACCEPT* accept);
