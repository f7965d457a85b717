// Peer transport layer: one kind of connection to a peer of the service's
// network, whatever way the peer can be reached (plain TCP, HTTP-wrapped
// TCP, reliable UDP directly, after a hole punch, or reversed through a super
// node). Engine thread only.
//
// Only the choice of the connect type is built; connections are not.
#pragma once

#include <cstdint>

// Connect types.
constexpr uint32_t PTL_CONNECT_NONE = 0;         // no way to reach the peer
constexpr uint32_t PTL_CONNECT_SAME_NAT = 1;     // direct TCP (peer capability bit 2)
constexpr uint32_t PTL_CONNECT_ACCEPTED = 2;     // TCP accepted on the listening socket
constexpr uint32_t PTL_CONNECT_TCP = 3;          // direct TCP
constexpr uint32_t PTL_CONNECT_UDT = 5;          // reliable UDP, direct
constexpr uint32_t PTL_CONNECT_PUNCH_HOLE = 7;   // reliable UDP after a hole punch
constexpr uint32_t PTL_CONNECT_UDP_BROKER = 9;   // reliable UDP reversed through a super node
constexpr uint32_t PTL_CONNECT_TCP_BROKER = 11;  // TCP reversed through a super node

// How a peer with this capability byte can be reached from here (the own
// address and the carrier proxy decide as well).
uint32_t ptl_choose_connect_type(uint8_t capability);
