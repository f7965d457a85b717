// NAT traversal of the eMule module: low-id peers reached through a
// rendezvous server and a reliable byte stream over the module's UDP socket.
//
// Not built yet: datagrams are not taken and streams cannot be made (2058).
// Engine thread only.
#pragma once

#include <cstdint>

struct NAT_STREAM;

// A datagram whose first byte is 0xF1 (the whole datagram, from ip in
// network order and port in host order). 1 when the buffer was kept, else 0.
int32_t nat_on_udp(char* buffer, uint32_t length, uint32_t ip, uint16_t port);
// A stream for a connection wrapper (owner); 2058.
int32_t nat_stream_create(NAT_STREAM** stream, void* owner);
// The registry of streams (empty) and the registration with the NAT server;
// 0 (nothing to set up until the streams are built).
int32_t nat_registry_init(void);
int32_t nat_server_init(void);
int32_t nat_server_uninit(void);
