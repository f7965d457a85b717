// TLS of the HTTP pipe: libssl over memory buffers, bytes carried by the
// socket layer.
#include "engine/kernel/http_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

// Runs one TLS client connection per HTTP_TLS record without giving the library a socket:
// encrypted bytes pass through two memory buffers, and the socket layer's callbacks carry them to
// and from the peer. A handshake, send or receive stores its arguments in the record and calls
// step, which asks the library to go on. Whatever the library wrote is sent, or more input is
// read, and the completion runs step again until complete reports to the owner. One operation runs
// at a time. The handshake comes first, and its certificate check depends on the host given at
// creation.
constexpr const char* kLog = "http_tls";
constexpr uint32_t kInSize = 32768;  // encrypted bytes read at once

enum class Op : uint32_t { None, Handshake, Send, Recv };

// Shared by every connection; http_tls_create makes it on demand when the module init has not run.
SSL_CTX* g_ctx = nullptr;

}  // namespace

struct HTTP_TLS {
    SSL* ssl;
    BIO* rbio;  // encrypted bytes from the peer, fed to the library
    BIO* wbio;  // encrypted bytes of the library, to be sent
    int32_t sock;
    // Anything but None makes the entry points refuse a new operation, so the fields below belong
    // to the running one alone.
    Op op;
    char* buf;
    uint32_t len;
    // Plaintext bytes handled so far; the I/O callback gets this count on failure too.
    uint32_t done;
    // Nonzero ends a receive at the first decrypted bytes instead of waiting for len.
    uint32_t some;
    uint32_t limited;
    uint32_t written;  // the plaintext of a send went into the library
    SOCKET_IO_CB io_cb;
    SOCKET_CONNECT_CB connect_cb;
    void* user;
    char* out;  // encrypted bytes on their way to the socket
    uint32_t out_cap;
    char in[kInSize];
};

namespace {

void step(HTTP_TLS* t);

// Ends the running operation. The owner's callback may start the next operation or destroy the
// record, so op is cleared before the call and no caller touches t afterwards.
void complete(HTTP_TLS* t, int32_t err) {
    const Op op = t->op;
    t->op = Op::None;
    if (op == Op::Handshake) {
        t->connect_cb(err, 0, t->user);
    } else {
        t->io_cb(err, 0, t->buf, t->done, t->user);
    }
}

int32_t on_raw_sent(int32_t err, uint32_t, char*, uint32_t, void* user) {
    auto* t = static_cast<HTTP_TLS*>(user);
    if (err != 0) {
        complete(t, err);
        return 0;
    }
    step(t);
    return 0;
}

int32_t on_raw_received(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* t = static_cast<HTTP_TLS*>(user);
    // Bytes that arrive together with an error are still fed to the library and processed; the
    // error ends the operation here only when nothing came with it.
    if (bytes > 0) BIO_write(t->rbio, t->in, static_cast<int>(bytes));
    if (err != 0 && bytes == 0) {
        complete(t, err);
        return 0;
    }
    step(t);
    return 0;
}

// Sends what the library wrote; true when a send went out (step runs again
// on its completion).
bool flush(HTTP_TLS* t) {
    const size_t pending = BIO_ctrl_pending(t->wbio);
    if (pending == 0) return false;
    if (pending > t->out_cap) {
        // The buffer only grows: after 300 pending bytes, 200 reuse it and 500 replace it. The old
        // content has already been sent, so nothing is copied, and a failed allocation leaves the
        // old buffer for http_tls_destroy.
        void* mem = nullptr;
        if (pw_malloc(pending, &mem) != 0 || mem == nullptr) {
            complete(t, ERR_OUT_OF_MEMORY);
            return true;
        }
        if (t->out != nullptr) pw_free(t->out);
        t->out = static_cast<char*>(mem);
        t->out_cap = static_cast<uint32_t>(pending);
    }
    const int n = BIO_read(t->wbio, t->out, static_cast<int>(pending));
    if (n <= 0) return false;
    const int32_t ret = t->limited ? socket_send(t->sock, t->out, static_cast<uint32_t>(n), on_raw_sent, t)
                                   : socket_send_unlimited(t->sock, t->out, static_cast<uint32_t>(n), on_raw_sent, t);
    if (ret != 0) complete(t, ret);
    return true;
}

void read_more(HTTP_TLS* t) {
    const int32_t ret = t->limited ? socket_recv_some(t->sock, t->in, kInSize, on_raw_received, t)
                                   : socket_recv_some_unlimited(t->sock, t->in, kInSize, on_raw_received, t);
    if (ret != 0) complete(t, ret);
}

void log_failure(HTTP_TLS* t, const char* what) {
    const long verify = SSL_get_verify_result(t->ssl);
    char text[256] = "";
    const unsigned long e = ERR_peek_last_error();
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    LOG_WARN(kLog, "%s failed: %s (certificate check %ld: %s)", what, text, verify,
             X509_verify_cert_error_string(verify));
    // The error queue belongs to the thread, not to the connection. An entry left behind would
    // make SSL_get_error report a failure for the next connection that merely wants more input.
    ERR_clear_error();
}

// The code of a handshake failure: the certificate check's verdict when it
// failed, else HTTP_ERR_TLS.
int32_t verify_failure(HTTP_TLS* t) {
    // A server that presents just its own self-signed certificate gives SELF_SIGNED; a chain
    // ending in a root that is not in the trust store gives UNKNOWN_ISSUER. X509_V_OK means that
    // the handshake broke for a reason other than the certificate.
    switch (SSL_get_verify_result(t->ssl)) {
        case X509_V_OK:
            return HTTP_ERR_TLS;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return HTTP_ERR_TLS_UNKNOWN_ISSUER;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return HTTP_ERR_TLS_SELF_SIGNED;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return HTTP_ERR_TLS_HOST_MISMATCH;
        default:
            return HTTP_ERR_TLS_CERT_INVALID;
    }
}

void step_handshake(HTTP_TLS* t) {
    const int r = SSL_do_handshake(t->ssl);
    // Flushed before the result is looked at: a finished handshake may still owe the peer its last
    // message, and a failed one its alert. After the send, step calls SSL_do_handshake again,
    // which returns 1 at once when the handshake is done.
    if (flush(t)) return;
    if (r == 1) {
        complete(t, 0);
        return;
    }
    const int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        read_more(t);
        return;
    }
    const int32_t code = verify_failure(t);
    log_failure(t, "handshake");
    complete(t, code);
}

void step_send(HTTP_TLS* t) {
    // step comes back here once the encrypted bytes are sent; without this flag the same plaintext
    // would be encrypted and sent a second time.
    if (!t->written) {
        size_t n = 0;
        const int r = SSL_write_ex(t->ssl, t->buf, t->len, &n);
        if (r != 1) {
            const int e = SSL_get_error(t->ssl, r);
            if (e == SSL_ERROR_WANT_READ) {
                // The library needs input before it can write. Its own pending bytes go first,
                // since the peer may be waiting for them; the write is then retried with the same
                // buffer and length, as the library requires.
                if (!flush(t)) read_more(t);
                return;
            }
            log_failure(t, "send");
            complete(t, HTTP_ERR_TLS);
            return;
        }
        t->written = 1;
        t->done = t->len;
    }
    if (flush(t)) return;
    complete(t, 0);
}

void step_recv(HTTP_TLS* t) {
    // With len 1000 and some 0, a record of 600 bytes sets done to 600 and the loop asks for more;
    // if the peer then closes the TLS session, the callback gets ERR_PEER_CLOSED with 600 bytes. A
    // len of 0 completes at once with no bytes.
    while (t->done < t->len) {
        size_t n = 0;
        const int r = SSL_read_ex(t->ssl, t->buf + t->done, t->len - t->done, &n);
        if (r == 1) {
            t->done += static_cast<uint32_t>(n);
            if (t->some) break;
            continue;
        }
        const int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (flush(t)) return;  // a reply the library owes the peer first
            if (t->some && t->done > 0) break;
            read_more(t);
            return;
        }
        // The peer's close notice: an orderly end, so nothing is logged.
        if (e == SSL_ERROR_ZERO_RETURN) {
            complete(t, ERR_PEER_CLOSED);
            return;
        }
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            complete(t, ERR_PEER_CLOSED);
            return;
        }
        log_failure(t, "receive");
        complete(t, HTTP_ERR_TLS);
        return;
    }
    complete(t, 0);
}

// Each pass repeats the library call from its start; the library and the record remember how far
// the operation has come.
void step(HTTP_TLS* t) {
    switch (t->op) {
        case Op::Handshake:
            step_handshake(t);
            break;
        case Op::Send:
            step_send(t);
            break;
        case Op::Recv:
            step_recv(t);
            break;
        case Op::None:
            break;
    }
}

// inet_pton takes an IPv6 address only without brackets, which is why http_tls_create strips them
// first.
bool is_address(const char* host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

}  // namespace

int32_t http_tls_module_init(void) {
    if (g_ctx != nullptr) return 0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return HTTP_ERR_TLS;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a certificate that does not verify fails the handshake itself, so no
    // request is sent to such a server.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    char ca_file[SETTINGS_TEXT_SIZE] = "";
    settings_get_str(HTTP_TLS_CA_FILE_KEY, ca_file);
    // The file adds to the default trust paths set above. Failing to read it is only logged, and
    // the default paths still apply.
    if (ca_file[0] != '\0' && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
        LOG_WARN(kLog, "the CA file of the setting could not be read");
        ERR_clear_error();
    }
    g_ctx = ctx;
    return 0;
}

int32_t http_tls_module_uninit(void) {
    // Each SSL object holds its own reference to the context, so connections still open keep it
    // alive; a later http_tls_create builds a new one.
    if (g_ctx != nullptr) SSL_CTX_free(g_ctx);
    g_ctx = nullptr;
    return 0;
}

int32_t http_tls_create(const char* host, HTTP_TLS** out) {
    if (host == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_ctx == nullptr && http_tls_module_init() != 0) return HTTP_ERR_TLS;
    void* mem = nullptr;
    if (pw_malloc(sizeof(HTTP_TLS), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    // Zeroing matters: op starts as None, so the first operation is accepted, and out_cap starts
    // at 0, so the first flush allocates its buffer.
    auto* t = static_cast<HTTP_TLS*>(std::memset(mem, 0, sizeof(HTTP_TLS)));
    t->ssl = SSL_new(g_ctx);
    // An empty memory buffer answers a read with "retry" rather than end of file. That is how a
    // library short of input comes to report SSL_ERROR_WANT_READ, which leads to read_more.
    t->rbio = BIO_new(BIO_s_mem());
    t->wbio = BIO_new(BIO_s_mem());
    bool ok = t->ssl != nullptr && t->rbio != nullptr && t->wbio != nullptr;
    if (ok) {
        // The SSL object owns both buffers from here on. That is why only the branch below, where
        // they were not handed over, frees them one by one.
        SSL_set_bio(t->ssl, t->rbio, t->wbio);
        SSL_set_connect_state(t->ssl);
        // An IPv6 literal comes in its brackets ("[::1]"): its certificate
        // must name the address.
        char bare[64] = {};
        const size_t n = std::strlen(host);
        // "[::1]" has 5 characters, of which the 3 between the brackets are copied; the zeroed
        // array supplies the terminator.
        if (n >= 2 && n < sizeof bare && host[0] == '[' && host[n - 1] == ']') std::memcpy(bare, host + 1, n - 2);
        if (bare[0] != '\0' && is_address(bare)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), bare) == 1;
        } else if (is_address(host)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), host) == 1;
        } else {
            // A name is both sent to the server, which may choose its certificate by it, and
            // checked against that certificate. The address branches send no name, since the
            // server name extension does not allow literal addresses.
            ok = SSL_set_tlsext_host_name(t->ssl, host) == 1 && SSL_set1_host(t->ssl, host) == 1;
        }
    } else {
        if (t->rbio != nullptr) BIO_free(t->rbio);
        if (t->wbio != nullptr) BIO_free(t->wbio);
        t->rbio = t->wbio = nullptr;
    }
    if (!ok) {
        if (t->ssl != nullptr) SSL_free(t->ssl);
        pw_free(t);
        ERR_clear_error();
        return HTTP_ERR_TLS;
    }
    *out = t;
    return 0;
}

// No socket transfer may be outstanding: its completion would be handed the freed record.
int32_t http_tls_destroy(HTTP_TLS** tls) {
    if (tls == nullptr || *tls == nullptr) return 0;
    HTTP_TLS* t = *tls;
    SSL_free(t->ssl);  // frees both buffers
    if (t->out != nullptr) pw_free(t->out);
    pw_free(t);
    *tls = nullptr;
    return 0;
}

// 0 means only that the handshake was started; its result, failures included, goes to the
// callback, which may run before this returns.
int32_t http_tls_handshake(HTTP_TLS* tls, int32_t sock, SOCKET_CONNECT_CB callback, void* user_data) {
    if (tls == nullptr || callback == nullptr || tls->op != Op::None) return ERR_INVALID_ARGUMENT;
    tls->sock = sock;
    tls->op = Op::Handshake;
    tls->connect_cb = callback;
    tls->user = user_data;
    // The handshake uses the unlimited socket calls; sends and receives follow their caller's
    // flag.
    tls->limited = 0;
    step(tls);
    return 0;
}

int32_t http_tls_send(HTTP_TLS* tls, int32_t sock, char* buf, uint32_t len, uint32_t limited, SOCKET_IO_CB callback,
                      void* user_data) {
    if (tls == nullptr || callback == nullptr || buf == nullptr || len == 0 || tls->op != Op::None)
        return ERR_INVALID_ARGUMENT;
    tls->sock = sock;
    tls->op = Op::Send;
    tls->buf = buf;
    tls->len = len;
    tls->done = 0;
    tls->written = 0;
    tls->limited = limited;
    tls->io_cb = callback;
    tls->user = user_data;
    step(tls);
    return 0;
}

int32_t http_tls_recv(HTTP_TLS* tls, int32_t sock, char* buf, uint32_t len, uint32_t some, uint32_t limited,
                      SOCKET_IO_CB callback, void* user_data) {
    if (tls == nullptr || callback == nullptr || buf == nullptr || tls->op != Op::None) return ERR_INVALID_ARGUMENT;
    tls->sock = sock;
    tls->op = Op::Recv;
    tls->buf = buf;
    tls->len = len;
    tls->done = 0;
    tls->some = some;
    tls->limited = limited;
    tls->io_cb = callback;
    tls->user = user_data;
    // Input left over from an earlier socket read is used first, so the receive can complete
    // inside this call without touching the socket.
    step(tls);
    return 0;
}
