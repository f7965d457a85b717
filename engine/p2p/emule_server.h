// eD2k server list and server connection of the eMule module.
//
// Not built yet: no server is connected, server answers are ignored and
// callback requests cannot be sent (2058). Engine thread only.
#pragma once

#include <cstdint>

// A datagram of a server (the bytes after the protocol byte 0xE3), from ip
// (network order) and port (host order); ignored.
int32_t emule_server_on_udp_answer(const char* data, uint32_t length, uint32_t ip, uint16_t port);
// 1 when ip:port is the server being connected to or connected; 0.
int32_t emule_server_is_current(uint32_t ip, uint16_t port);
// The current server for the hello: 0 and 0 (none).
int32_t emule_server_get_current(uint32_t* ip, uint16_t* port);
// A callback request for a low-id peer; 2058.
int32_t emule_server_callback_request(uint32_t client_id);
