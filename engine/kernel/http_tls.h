// TLS of "https://" connections of the HTTP pipe, on OpenSSL's libssl over
// memory buffers: the engine's socket layer carries the encrypted bytes
// (non-blocking, through the socket reactor) and every TLS step runs on the
// engine thread. The server's certificate chain is verified against the
// system's trust store (plus the CA file of the setting below, when one is
// named) and its name against the URL's host; the host name is sent as SNI.
// One operation at a time per connection. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/socket.h"

// Setting: a PEM file of further trusted certificates ("" none).
constexpr const char* HTTP_TLS_CA_FILE_KEY = "http_pipe.ca_file";
// The handshake failed (a certificate or host name that does not verify, a
// protocol error) or the connection broke its TLS framing.
constexpr int32_t HTTP_ERR_TLS = 9263;
// The handshake failed on the server's certificate; each a definite refusal
// of the source (the same certificate comes back on every try).
constexpr int32_t HTTP_ERR_TLS_UNKNOWN_ISSUER = 9264;  // its chain ends at no trusted issuer
constexpr int32_t HTTP_ERR_TLS_HOST_MISMATCH = 9265;   // it does not name the URL's host
constexpr int32_t HTTP_ERR_TLS_SELF_SIGNED = 9266;     // a self-signed certificate that is not trusted
constexpr int32_t HTTP_ERR_TLS_CERT_INVALID = 9267;    // any other failed check (expired, not yet valid ...)

struct HTTP_TLS;

// The shared context (system trust store, the setting's CA file). 0, or
// HTTP_ERR_TLS when it cannot be made.
int32_t http_tls_module_init(void);
int32_t http_tls_module_uninit(void);

// A connection to host (name or dotted address). 0, HTTP_ERR_TLS, 1025.
int32_t http_tls_create(const char* host, HTTP_TLS** out);
// Frees the connection (its socket operation must have come back). 0.
int32_t http_tls_destroy(HTTP_TLS** tls);

// The handshake over sock; callback(0) once the peer is verified, else its
// error (HTTP_ERR_TLS or the socket layer's: -1 time-out, -2 cancelled, 2249).
int32_t http_tls_handshake(HTTP_TLS* tls, int32_t sock, SOCKET_CONNECT_CB callback, void* user_data);
// Sends buf[0..len) whole; limited: through the upload limiter.
int32_t http_tls_send(HTTP_TLS* tls, int32_t sock, char* buf, uint32_t len, uint32_t limited, SOCKET_IO_CB callback,
                      void* user_data);
// Receives into buf: exactly len bytes, or (some 1) whatever arrives first;
// limited: through the download limiter. The peer's close gives 2249 with the
// bytes received so far.
int32_t http_tls_recv(HTTP_TLS* tls, int32_t sock, char* buf, uint32_t len, uint32_t some, uint32_t limited,
                      SOCKET_IO_CB callback, void* user_data);
