// Raw IPv4 socket calls under the socket reactor. Every socket is
// non-blocking; a call that would block answers PW_WOULD_BLOCK (-2). Other
// failures answer the system's error number.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// Creates a non-blocking socket (never descriptor 0) and calls the slot-11
// hook with (sock, type); any failure closes it and leaves sock -1.
int32_t pw_socket(int32_t family, int32_t type, int32_t protocol, int32_t* sock);
int32_t pw_close_socket(int32_t sock);
// A stream socket gets address reuse first.
int32_t pw_bind(int32_t sock, const struct sockaddr_in* addr);
int32_t pw_listen(int32_t sock, int32_t backlog);
// -2 when nothing waits; the new socket is non-blocking and given to the hook.
int32_t pw_accept(int32_t sock, int32_t* new_sock, struct sockaddr_in* peer);
// -2 while the connection is in progress.
int32_t pw_connect(int32_t sock, const struct sockaddr_in* addr);
// The same for an address of either family (len: its size).
int32_t pw_connect_any(int32_t sock, const struct sockaddr* addr, uint32_t len);
// Makes sock a socket of family (AF_INET or AF_INET6) under the same
// descriptor, for a socket that has not been used yet: a new socket of the
// same type replaces it, non-blocking and given to the hook. 0 when it
// already is of that family.
int32_t pw_socket_set_family(int32_t sock, int32_t family);
// The peer's or the local address of a socket of either family.
int32_t pw_getpeername_any(int32_t sock, struct sockaddr_storage* addr);
int32_t pw_recv(int32_t sock, void* buffer, uint32_t length, uint32_t* n);
int32_t pw_send(int32_t sock, const void* data, uint32_t length, uint32_t* n);
int32_t pw_recvfrom(int32_t sock, void* buffer, uint32_t length, struct sockaddr_in* from, uint32_t* n);
int32_t pw_sendto(int32_t sock, const void* data, uint32_t length, const struct sockaddr_in* to, uint32_t* n);
int32_t pw_getpeername(int32_t sock, struct sockaddr_in* addr);
int32_t pw_getsockname(int32_t sock, struct sockaddr_in* addr);
// The socket's pending error (0 when none).
int32_t pw_get_socket_error(int32_t sock);
