// Peer rendezvous: the net server, super nodes, hole punching and reverse
// connects that reach peers behind NAT. Not built yet: the module starts and
// stops, its datagrams are dropped, nothing claims a reliable-UDP connect,
// and the punched and relayed connect types (7, 9, 11) cannot be started.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/ptl.h"
#include "engine/kernel/udt.h"

// The transport's start, in its order: the net-server settings; the
// super-node query module; the login on Wi-Fi; the request and answer sets.
int32_t ptl_rdv_settings_init(void);
int32_t ptl_rdv_query_init(void);
int32_t ptl_rdv_query_uninit(void);
int32_t ptl_rdv_login(void);
int32_t ptl_rdv_sets_init(void);
int32_t ptl_rdv_sets_uninit(void);

// Starts connect type 7, 9 or 11 on conn; -1 while this module is not built.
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
