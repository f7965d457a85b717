// The eMule module's one UDP socket (a non-blocking IPv4 datagram socket,
// -1 when closed) and the dispatch of incoming datagrams by their first
// byte: 0xC5 reask answers of peers, 0xF1 NAT traversal, 0xE3 server answers.
// Engine thread only.
#pragma once

#include <cstdint>

// Creates the socket and binds 0.0.0.0 on "emule.udp_socket_port" (4661);
// the socket layer tries further ports itself. The bound port becomes the
// own UDP port. On failure the socket is closed and the status returned.
int32_t emule_udp_open(void);
// Nothing when closed; with operations pending they are cancelled and the
// socket closes when their completions come back; else it closes at once.
int32_t emule_udp_close(void);
// One datagram to ip (network order) and port (host order). An owned buffer
// (engine allocator) is freed when the send fails at once or completes.
int32_t emule_udp_send(char* buffer, uint32_t length, uint32_t ip, uint16_t port, int32_t owned);
int32_t emule_udp_send_to_host(char* buffer, uint32_t length, const char* host, uint16_t port, int32_t owned);
// Takes a receive buffer from its pool and receives one datagram.
int32_t emule_udp_receive(void);
// The bound port (host order), 0 while closed.
uint16_t emule_udp_get_port(void);
int32_t emule_udp_is_open(void);
