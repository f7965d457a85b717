// Socket layer of the engine: TCP and UDP sockets, connects by address and by
// host name, accept, limited and unlimited sends and receives, datagrams,
// cancellation and the HTTP wrapping of peer connections.
//
// Everything runs on the engine thread: each operation posts a message that
// the socket reactor performs; the callback runs on the engine thread when it
// completes. "pending" in a callback is socket_pending_count of the socket at
// completion.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

// socket_create's type.
constexpr int32_t SOCKET_TYPE_STREAM = 1;    // TCP
constexpr int32_t SOCKET_TYPE_DATAGRAM = 2;  // UDP

// Time-outs of the operations, in milliseconds.
constexpr uint32_t SOCKET_CONNECT_TIMEOUT_MS = 8000;
constexpr uint32_t SOCKET_PROXY_CONNECT_TIMEOUT_MS = 16000;
constexpr uint32_t SOCKET_LOOKUP_TIMEOUT_MS = 30000;
constexpr uint32_t SOCKET_RECV_TIMEOUT_MS = 20000;
constexpr uint32_t SOCKET_RECV_SOME_TIMEOUT_MS = 10000;

// Known service hosts: settings "socket.known_host_1" .. "socket.known_host_21".
constexpr uint32_t SOCKET_KNOWN_HOST_COUNT = 21;
constexpr uint32_t SOCKET_KNOWN_HOST_TTL_S = 3600;
constexpr uint32_t SOCKET_DNS_CACHE_MAX_ADDRESSES = 32;
constexpr uint32_t SOCKET_HOST_MAX = 127;

// Callback forms. errcode: 0, -1 time-out, -2 cancelled, or an error.
typedef int32_t (*SOCKET_CONNECT_CB)(int32_t errcode, uint32_t pending, void* user_data);
typedef int32_t (*SOCKET_ACCEPT_CB)(int32_t errcode, uint32_t pending, int32_t new_socket, void* user_data);
typedef int32_t (*SOCKET_IO_CB)(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes, void* user_data);
typedef int32_t (*SOCKET_RECVFROM_CB)(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes,
                                      PW_SOCKADDR* from, void* user_data);

// ---- sockets ----
int32_t socket_create(int32_t* sock, int32_t type);
int32_t socket_create_encap(int32_t* sock, int32_t type);
int32_t socket_create_mini_http(int32_t* sock, int32_t type);
// On failure the port (network order) is raised by 1, i.e. the host-order port
// by 256, 16 tries in all; addr keeps the last port tried.
int32_t socket_bind(int32_t sock, PW_SOCKADDR* addr);
int32_t socket_listen(int32_t sock, int32_t backlog);
int32_t socket_close(int32_t sock);

// ---- connects ----
int32_t socket_connect(int32_t sock, const PW_SOCKADDR* addr, SOCKET_CONNECT_CB callback, void* user_data);
int32_t socket_connect_timeout(int32_t sock, const PW_SOCKADDR* addr, uint32_t timeout_ms, SOCKET_CONNECT_CB callback,
                               void* user_data);
// port in host order.
int32_t socket_connect_proxy(int32_t sock, const char* host, uint16_t port, SOCKET_CONNECT_CB callback,
                             void* user_data);
// port in host order.
int32_t socket_connect_by_name(int32_t sock, const char* host, uint16_t port, SOCKET_CONNECT_CB callback,
                               void* user_data);
int32_t socket_accept(int32_t sock, SOCKET_ACCEPT_CB callback, void* user_data);

// ---- streams ----
int32_t socket_send(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data);
int32_t socket_recv(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data);
int32_t socket_recv_some(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data);
int32_t socket_send_unlimited(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data);
int32_t socket_recv_unlimited(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data);
int32_t socket_recv_some_unlimited(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data);

// ---- datagrams ----
int32_t socket_sendto(int32_t sock, char* buf, uint32_t len, const PW_SOCKADDR* to, SOCKET_IO_CB callback,
                      void* user_data);
// port in host order.
int32_t socket_sendto_by_name(int32_t sock, char* buf, uint32_t len, const char* host, uint16_t port,
                              SOCKET_IO_CB callback, void* user_data);
int32_t socket_recvfrom(int32_t sock, char* buf, uint32_t len, SOCKET_RECVFROM_CB callback, void* user_data);

// ---- pending operations ----
// type: DEVICE_TYPE_TCP or DEVICE_TYPE_UDP.
int32_t socket_pending_count(int32_t sock, uint32_t type, uint32_t* count);
int32_t socket_cancel(int32_t sock, uint32_t type);

// ---- name cache and module ----
// -1 for null arguments or an ip text that is no address.
int32_t socket_dns_cache_add(const char* host, const char* ip, int32_t replace);
int32_t socket_module_init(void);
int32_t socket_module_uninit(void);

// ---- for the speed limiter: the posts behind the limiter's queues ----
int32_t socket_post_recvfrom(int32_t sock, char* buf, uint32_t len, SOCKET_RECVFROM_CB callback, void* user_data);
int32_t socket_post_sendto(int32_t sock, char* buf, uint32_t len, const PW_SOCKADDR* to, SOCKET_IO_CB callback,
                           void* user_data);
