// The eMule connection wrapper and the client side of the server obfuscation.
#include "engine/p2p/emule_conn.h"

#include <arpa/inet.h>
#include <openssl/bn.h>

#include <cstring>

#include "engine/p2p/emule_nat.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_setting.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

static_assert(sizeof(EMULE_CONNECTION) <= EMULE_POOL_OBJECT_SIZE[EMULE_POOL_CONNECTION]);

namespace {

constexpr const char* kLog = "emule_conn";

// The protocol's published 768-bit prime (a safe prime); the generator is 2.
constexpr uint8_t kPrime[EMULE_OBF_KEY_BYTES] = {
    0xF2, 0xBF, 0x52, 0xC5, 0x5F, 0x58, 0x7A, 0xDD, 0x53, 0x71, 0xA9, 0x36, 0xE8, 0x86, 0xEB, 0x3C,
    0x62, 0x17, 0xA3, 0x3E, 0xC3, 0x4C, 0xB4, 0x0D, 0xC7, 0x3A, 0x41, 0xA6, 0x43, 0xAF, 0xFC, 0xE7,
    0x21, 0xFC, 0x28, 0x63, 0x66, 0x53, 0x5B, 0xDB, 0xCE, 0x25, 0x9F, 0x22, 0x86, 0xDA, 0x4A, 0x91,
    0xB2, 0x07, 0xCB, 0xAA, 0x52, 0x55, 0xD4, 0xF6, 0x1C, 0xCE, 0xAE, 0xD4, 0x5A, 0xD5, 0xE0, 0x74,
    0x7D, 0xF7, 0x78, 0x18, 0x28, 0x10, 0x5F, 0x34, 0x0F, 0x76, 0x23, 0x87, 0xF8, 0x8B, 0x28, 0x91,
    0x42, 0xFB, 0x42, 0x68, 0x8F, 0x05, 0x15, 0x0F, 0x54, 0x8B, 0x5F, 0x43, 0x6A, 0xF7, 0x0D, 0xF3,
};

// Serves as type test and cast in one: null for a NAT connection as well as for a null conn.
EMULE_SOCKET_RECORD* record_of(EMULE_CONNECTION* conn) {
    return conn != nullptr && conn->kind == EMULE_CONN_TCP ? static_cast<EMULE_SOCKET_RECORD*>(conn->transport)
                                                           : nullptr;
}

// The owner's callbacks; none once the owner has let the wrapper go.
EMULE_CONN_CALLBACKS g_silent = {};
// Looked up anew at each use, because a callback may request the free in between. While the record
// waits for its last completion the lookup then yields g_silent, whose members are all null.
const EMULE_CONN_CALLBACKS& cb(EMULE_CONNECTION* conn) {
    const EMULE_SOCKET_RECORD* rec = record_of(conn);
    return rec != nullptr && rec->free_requested ? g_silent : *conn->callbacks;
}

// Cancellation follows from a close or free, so it is not passed on as an error; the operation's
// own callback still gets the code.
void report_error(EMULE_CONNECTION* conn, int32_t status) {
    if (status != 0 && status != MSG_CODE_CANCELLED && cb(conn).error != nullptr) cb(conn).error(conn->owner, status);
}

void free_now(EMULE_CONNECTION* conn) {
    if (EMULE_SOCKET_RECORD* rec = record_of(conn)) {
        if (rec->socket >= 0) socket_close(rec->socket);
        pw_free(rec->own_send);
        pw_free(rec);
    }
    emule_pool_free(EMULE_POOL_CONNECTION, conn);
}

// "closed" always reaches the owner from a later engine turn, so that an
// owner that frees the wrapper in it never pulls it from under a completion.
void post_closed(void* arg) {
    auto* conn = static_cast<EMULE_CONNECTION*>(arg);
    EMULE_SOCKET_RECORD* rec = record_of(conn);
    if (rec != nullptr) {
        // Cleared before the callback, so that an emule_conn_free made from inside "closed" does
        // not wait for a post that has already run.
        rec->closed_posted = 0;
        // The owner freed the wrapper while this call was queued; emule_conn_free left the memory
        // to this function.
        if (rec->free_requested) {
            free_now(conn);
            return;
        }
    }
    if (cb(conn).closed != nullptr) cb(conn).closed(conn->owner);
}

void post_closed_later(EMULE_SOCKET_RECORD* rec) {
    // Set before posting, because the fallback below runs post_closed directly and that clears it
    // again.
    rec->closed_posted = 1;
    // While the engine stops, posted functions no longer run: "closed" comes at once.
    if (asyn_is_running() == 0 || asyn_post_function(post_closed, rec->conn) != 0) post_closed(rec->conn);
}

// Ends the socket but keeps the record: socket -1 makes a second call do nothing and lets
// emule_conn_connect open a new one.
void close_now(EMULE_SOCKET_RECORD* rec) {
    if (rec->socket < 0) return;
    socket_close(rec->socket);
    rec->socket = -1;
    rec->closing = 0;
    pw_free(rec->own_send);
    rec->own_send = nullptr;
    // Has to come last: post_closed may run at once and free the record.
    post_closed_later(rec);
}

// After a completion: a close that waited for it, or a cancelled operation
// that was the last, ends in "closed".
void after_completion(EMULE_SOCKET_RECORD* rec, int32_t code, uint32_t pending) {
    // With a send and a receive under way at close, the first completion arrives with pending 1
    // and changes nothing; the second arrives with 0 and closes. The socket test covers a callback
    // that has already closed it.
    if (rec->socket >= 0 && pending == 0 && (rec->closing || code == MSG_CODE_CANCELLED)) close_now(rec);
}

// ---- Diffie-Hellman over the protocol's prime ----

// out (96 bytes, big-endian) = base^exponent mod p.
int32_t mod_exp(const uint8_t* base, uint32_t base_len, const uint8_t exponent[16], uint8_t out[EMULE_OBF_KEY_BYTES]) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_bin2bn(base, static_cast<int>(base_len), nullptr);
    BIGNUM* e = BN_bin2bn(exponent, 16, nullptr);
    BIGNUM* p = BN_bin2bn(kPrime, sizeof(kPrime), nullptr);
    BIGNUM* r = BN_new();
    // Stands when one of the allocations above failed; the frees below accept null, so there is a
    // single way out.
    int32_t ret = ERR_OUT_OF_MEMORY;
    if (ctx != nullptr && b != nullptr && e != nullptr && p != nullptr && r != nullptr) {
        // The exponent is secret, so OpenSSL is told to use its constant-time exponentiation.
        BN_set_flags(e, BN_FLG_CONSTTIME);
        // The padded form keeps leading zero bytes, so the result fills all 96 bytes, which
        // derive_key hashes in full.
        ret = BN_mod_exp(r, b, e, p, ctx) == 1 && BN_bn2binpad(r, out, EMULE_OBF_KEY_BYTES) == EMULE_OBF_KEY_BYTES ? 0
                                                                                                                   : -1;
    }
    // The exponent and the result are wiped as they are freed, since the session keys follow from
    // them.
    BN_clear_free(e);
    BN_free(b);
    BN_free(p);
    BN_clear_free(r);
    BN_CTX_free(ctx);
    return ret;
}

// RC4 keyed with MD5(secret followed by magic).
int32_t derive_key(const uint8_t secret[EMULE_OBF_KEY_BYTES], uint8_t magic, RC4_STATE* key) {
    uint8_t material[EMULE_OBF_KEY_BYTES + 1];
    std::memcpy(material, secret, EMULE_OBF_KEY_BYTES);
    // The magic is what sets the two directions apart: one shared secret yields a different RC4
    // key for each.
    material[EMULE_OBF_KEY_BYTES] = magic;
    MD5_CTX ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, material, sizeof(material));
    md5_final(&ctx, digest);
    std::memset(material, 0, sizeof(material));
    return rc4_init(key, digest, sizeof(digest));
}

// ---- handshake ----

int32_t on_socket_sent(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user);
// Declared ahead because the calls form a circle: recv_padding passes this as its completion, and
// it calls handshake_answer, which may call recv_padding again.
int32_t on_handshake_recv(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user);

// The connect failed or the handshake could not finish: the owner hears it
// as the connect's outcome.
void handshake_failed(EMULE_SOCKET_RECORD* rec, int32_t status) {
    EMULE_CONNECTION* conn = rec->conn;
    // Cleared first, so that a later failed completion, such as the other one of the send and
    // receive pair, does not report the connect again.
    rec->handshaking = 0;
    LOG_INFO(kLog, "obfuscation handshake failed (%d)", status);
    if (cb(conn).connected != nullptr) cb(conn).connected(conn->owner, status);
    report_error(conn, status);
}

// Takes over packet whatever the outcome: on_socket_sent frees it after the send, and a send
// refused at once frees it here.
int32_t send_own(EMULE_SOCKET_RECORD* rec, char* packet, uint32_t length) {
    // Set before the send, as on_socket_sent compares against it to tell this buffer from the
    // owner's.
    rec->own_send = packet;
    const int32_t ret = socket_send(rec->socket, packet, length, on_socket_sent, rec);
    if (ret != 0) {
        rec->own_send = nullptr;
        pw_free(packet);
    }
    return ret;
}

// A marker byte that is none of the protocol bytes (0, 0xC5, 0xD4, 0xE3).
uint8_t marker_byte(EMULE_RANDOM* random) {
    uint8_t b = 0;
    // The bound keeps a generator that only yields refused values from looping forever. A failing
    // generator gives 0x01, which is an allowed marker and ends the loop.
    for (int i = 0; i < 128; ++i) {
        if (emule_random_bytes(random, &b, 1) != 0) b = 0x01;
        if (b != 0 && b != 0xC5 && b != 0xD4 && b != 0xE3) break;
    }
    return b;
}

// Step 1 and 2: the private exponent, then marker, 2^a mod p and padding.
int32_t handshake_start(EMULE_SOCKET_RECORD* rec) {
    EMULE_OBFUSCATION* obf = rec->conn->obfuscation;
    if (obf->random.bytes_needed != 0 && emule_random_init(&obf->random) != 0) return ERR_GENERIC;
    // The exponent comes from the secure source; the marker and the padding only need the ordinary
    // generator.
    if (emule_secure_random(obf->private_exponent, sizeof(obf->private_exponent)) != 0) return ERR_GENERIC;
    uint8_t pad = 0;
    emule_random_bytes(&obf->random, &pad, 1);
    // Keeps the low 4 bits, so 0xB7 gives 7 and the padding is 0 to 15 bytes long.
    pad &= 0x0F;
    // Marker, key value, padding count, padding: 7 bytes of padding make 1 + 96 + 1 + 7 = 105.
    const uint32_t length = 1 + EMULE_OBF_KEY_BYTES + 1 + pad;
    void* mem = nullptr;
    int32_t ret = pw_malloc(length, &mem);
    if (ret != 0) return ret;
    auto* p = static_cast<uint8_t*>(mem);
    p[0] = marker_byte(&obf->random);
    const uint8_t two = 2;
    ret = mod_exp(&two, 1, obf->private_exponent, p + 1);
    if (ret != 0) {
        pw_free(mem);
        return ret;
    }
    p[1 + EMULE_OBF_KEY_BYTES] = pad;
    emule_random_bytes(&obf->random, p + 2 + EMULE_OBF_KEY_BYTES, pad);
    obf->state = EMULE_OBF_KEY_SENT;  // before the send: this packet goes out plain
    // Tells the completions that a failure now counts as the outcome of the connect.
    rec->handshaking = 1;
    ret = send_own(rec, static_cast<char*>(mem), length);
    if (ret == 0) {
        // Asks for the fixed part of the answer only; the server's padding length is not known
        // until that part is deciphered.
        ret = socket_recv(rec->socket, reinterpret_cast<char*>(obf->receive_area), EMULE_OBF_ANSWER_BYTES,
                          on_handshake_recv, rec);
    }
    return ret;
}

// Step 5: the reply, enciphered: magic, method, padding count, padding.
int32_t handshake_reply(EMULE_SOCKET_RECORD* rec) {
    EMULE_OBFUSCATION* obf = rec->conn->obfuscation;
    uint8_t n = 0;
    emule_random_bytes(&obf->random, &n, 1);
    n &= 0x0F;
    // At least one byte of padding is sent, so n ends up between 1 and 15.
    if (n == 0) n = 1;
    // Magic, method, padding count and padding: n = 5 makes 11 bytes.
    const uint32_t length = 4 + 1 + 1 + n;
    void* mem = nullptr;
    int32_t ret = pw_malloc(length, &mem);
    if (ret != 0) return ret;
    auto* p = static_cast<uint8_t*>(mem);
    le_put_u32(p, EMULE_OBF_MAGIC_SYNC);
    p[4] = EMULE_OBF_METHOD_OBFUSCATION;
    p[5] = n;
    emule_random_bytes(&obf->random, p + 6, n);
    for (uint32_t i = 0; i < n; ++i) p[6 + i] &= 0x7F;
    // The first use of send_key. Later sends continue the same key stream, so bytes must go out in
    // the order in which they are enciphered.
    rc4_crypt(p, p, length, &obf->send_key);
    return send_own(rec, static_cast<char*>(mem), length);
}

void handshake_done(EMULE_SOCKET_RECORD* rec) {
    EMULE_CONNECTION* conn = rec->conn;
    const int32_t ret = handshake_reply(rec);
    if (ret != 0) {
        handshake_failed(rec, ret);
        return;
    }
    // Set before the callback, because the owner may send from inside it and emule_conn_send
    // enciphers only in this state. The reply is under way by now but not necessarily sent.
    conn->obfuscation->state = EMULE_OBF_ESTABLISHED;
    rec->handshaking = 0;
    if (cb(conn).connected != nullptr) cb(conn).connected(conn->owner, 0);
}

int32_t recv_padding(EMULE_SOCKET_RECORD* rec) {
    EMULE_OBFUSCATION* obf = rec->conn->obfuscation;
    // Takes no more than receive_area holds; longer padding goes through several rounds by way of
    // on_handshake_recv.
    const uint32_t n = obf->padding_left < sizeof(obf->receive_area) ? obf->padding_left : sizeof(obf->receive_area);
    return socket_recv(rec->socket, reinterpret_cast<char*>(obf->receive_area), n, on_handshake_recv, rec);
}

// Steps 3 and 4: the server's value and its enciphered magic, methods and
// padding length; then its padding.
int32_t handshake_answer(EMULE_SOCKET_RECORD* rec, uint32_t bytes) {
    EMULE_OBFUSCATION* obf = rec->conn->obfuscation;
    if (obf->state == EMULE_OBF_KEY_SENT) {
        // The key value and the fields behind it sit at fixed offsets, so a shorter answer cannot
        // be used.
        if (bytes != EMULE_OBF_ANSWER_BYTES) return EMULE_ERR_OBFUSCATION;
        uint8_t secret[EMULE_OBF_KEY_BYTES];
        // The server's value raised to the private exponent gives the secret that both sides
        // share.
        int32_t ret = mod_exp(obf->receive_area, EMULE_OBF_KEY_BYTES, obf->private_exponent, secret);
        if (ret == 0) ret = derive_key(secret, EMULE_OBF_MAGIC_REQUESTER, &obf->send_key);
        if (ret == 0) ret = derive_key(secret, EMULE_OBF_MAGIC_SERVER, &obf->receive_key);
        std::memset(secret, 0, sizeof(secret));
        // No longer needed once the keys are derived; wiped before the status check so that a
        // failure clears it too.
        std::memset(obf->private_exponent, 0, sizeof(obf->private_exponent));
        if (ret != 0) return ret;
        uint8_t* tail = obf->receive_area + EMULE_OBF_KEY_BYTES;
        // Deciphers 7 bytes: 4 of magic, one that is not examined, the chosen method and the
        // padding count.
        rc4_crypt(tail, tail, 7, &obf->receive_key);
        // Only a server that speaks this protocol and chose obfuscation is taken.
        if (le_get_u32(tail) != EMULE_OBF_MAGIC_SYNC || tail[5] != EMULE_OBF_METHOD_OBFUSCATION) {
            LOG_WARN(kLog, "server answer: magic %08x, method %u refused", le_get_u32(tail), tail[5]);
            return EMULE_ERR_OBFUSCATION;
        }
        obf->state = EMULE_OBF_KEY_ANSWERED;
        obf->padding_left = tail[6];
    } else {
        // The padding is thrown away, but it has to be deciphered to move receive_key along;
        // otherwise the first real byte would meet the wrong part of the key stream.
        rc4_crypt(obf->receive_area, obf->receive_area, bytes, &obf->receive_key);
        // Cannot wrap below zero: 20 left and 12 received leave 8, and a receive larger than the
        // rest leaves 0.
        obf->padding_left -= bytes < obf->padding_left ? bytes : obf->padding_left;
    }
    if (obf->padding_left > 0) return recv_padding(rec);
    handshake_done(rec);
    // A failed reply has already been reported by handshake_done, so 0 is returned to keep
    // on_handshake_recv from reporting it twice.
    return 0;
}

int32_t on_handshake_recv(int32_t code, uint32_t pending, char*, uint32_t bytes, void* user) {
    auto* rec = static_cast<EMULE_SOCKET_RECORD*>(user);
    if (rec->closing || code != 0) {
        // When a close is waiting, the receive itself may have succeeded with code 0, so
        // cancellation is reported in its place.
        if (rec->handshaking) handshake_failed(rec, code != 0 ? code : MSG_CODE_CANCELLED);
    } else {
        const int32_t ret = handshake_answer(rec, bytes);
        if (ret != 0) handshake_failed(rec, ret);
    }
    after_completion(rec, code, pending);
    return 0;
}

// ---- socket completions ----

int32_t on_connected(int32_t code, uint32_t pending, void* user) {
    auto* rec = static_cast<EMULE_SOCKET_RECORD*>(user);
    EMULE_CONNECTION* conn = rec->conn;
    if (code == 0 && conn->obfuscation != nullptr && !rec->closing) {
        const int32_t ret = handshake_start(rec);
        if (ret != 0) handshake_failed(rec, ret);
    } else {
        // Reached by a plain connection, a failed connect, or one that succeeded while a close was
        // waiting.
        if (cb(conn).connected != nullptr) cb(conn).connected(conn->owner, code);
        report_error(conn, code);
    }
    after_completion(rec, code, pending);
    return 0;
}

int32_t on_socket_sent(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user) {
    auto* rec = static_cast<EMULE_SOCKET_RECORD*>(user);
    EMULE_CONNECTION* conn = rec->conn;
    // Only the handshake's own packet matches; any other buffer belongs to the owner and goes back
    // through "sent".
    if (buffer != nullptr && buffer == rec->own_send) {
        rec->own_send = nullptr;
        pw_free(buffer);
        // Success needs no step here, because the receive side drives the handshake on.
        if (code != 0 && rec->handshaking) handshake_failed(rec, code);
    } else {
        if (cb(conn).sent != nullptr) cb(conn).sent(conn->owner, buffer, bytes, code);
        report_error(conn, code);
    }
    after_completion(rec, code, pending);
    return 0;
}

// Shared end of both receive completions; data chooses between the two receive callbacks.
void received(EMULE_SOCKET_RECORD* rec, int32_t code, uint32_t pending, char* buffer, uint32_t bytes, bool data) {
    EMULE_CONNECTION* conn = rec->conn;
    EMULE_OBFUSCATION* obf = conn->obfuscation;
    // Deciphers exactly the bytes that arrived before the owner sees them, which keeps receive_key
    // in step even when fewer came than were asked for.
    if (code == 0 && obf != nullptr && obf->state == EMULE_OBF_ESTABLISHED && bytes > 0) {
        rc4_crypt(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer), bytes, &obf->receive_key);
    }
    auto fn = data ? cb(conn).data_received : cb(conn).received;
    if (fn != nullptr) fn(conn->owner, buffer, bytes, code);
    report_error(conn, code);
    after_completion(rec, code, pending);
}

int32_t on_socket_recv(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user) {
    received(static_cast<EMULE_SOCKET_RECORD*>(user), code, pending, buffer, bytes, false);
    return 0;
}

int32_t on_socket_data(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user) {
    received(static_cast<EMULE_SOCKET_RECORD*>(user), code, pending, buffer, bytes, true);
    return 0;
}

}  // namespace

// Has to run before the state is given to emule_conn_create, which keeps only the pointer; the
// state must therefore live as long as the connection uses it.
int32_t emule_obfuscation_init(EMULE_OBFUSCATION* obf) {
    if (obf == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(obf, 0, sizeof(*obf));
    obf->random.bytes_needed = 512;  // seeded at the first handshake
    return 0;
}

// The callback table is kept by pointer too, so it has to outlive the connection.
int32_t emule_conn_create(EMULE_CONNECTION** out, uint32_t kind, EMULE_OBFUSCATION* obfuscation,
                          const EMULE_CONN_CALLBACKS* callbacks, void* owner) {
    if (out == nullptr || callbacks == nullptr || kind > EMULE_CONN_NAT) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    int32_t ret = emule_pool_alloc(EMULE_POOL_CONNECTION, &mem);
    if (ret != 0) return ret;
    auto* conn = static_cast<EMULE_CONNECTION*>(mem);
    std::memset(conn, 0, sizeof(*conn));
    conn->kind = kind;
    conn->owner = owner;
    conn->callbacks = callbacks;
    conn->obfuscation = obfuscation;
    if (kind == EMULE_CONN_TCP) {
        void* rec = nullptr;
        ret = pw_malloc(sizeof(EMULE_SOCKET_RECORD), &rec);
        if (ret == 0) {
            auto* r = static_cast<EMULE_SOCKET_RECORD*>(rec);
            std::memset(r, 0, sizeof(*r));
            // The zero left by memset would pass for an open socket, as the checks here test for
            // socket >= 0.
            r->socket = -1;
            r->conn = conn;
            conn->transport = r;
        }
    } else {
        NAT_STREAM* stream = nullptr;
        ret = nat_stream_create(&stream, conn);
        conn->transport = stream;
    }
    if (ret != 0) {
        // The transport could not be made, so only the pool object has to go back.
        emule_pool_free(EMULE_POOL_CONNECTION, conn);
        return ret;
    }
    *out = conn;
    return 0;
}

// Counterpart of record_of. The public calls ask it first and go on to the socket path when it
// gives null; a null conn fails both tests.
static NAT_STREAM* stream_of(EMULE_CONNECTION* conn) {
    return conn != nullptr && conn->kind == EMULE_CONN_NAT ? static_cast<NAT_STREAM*>(conn->transport) : nullptr;
}

// A NAT connection finds its peer by user_hash and ignores ip and port; a TCP connection does the
// reverse.
int32_t emule_conn_connect(EMULE_CONNECTION* conn, uint32_t ip, uint16_t port, const uint8_t* user_hash) {
    if (NAT_STREAM* stream = stream_of(conn)) {
        if (user_hash == nullptr) return ERR_INVALID_ARGUMENT;
        return nat_stream_connect(stream, user_hash);
    }
    EMULE_SOCKET_RECORD* rec = record_of(conn);
    if (rec == nullptr) return ERR_INVALID_ARGUMENT;
    // Refuses a second connect while a socket is open; after a close the socket is -1 again and a
    // new connect is accepted.
    if (rec->socket >= 0) return ERR_INVALID_ARGUMENT;
    int32_t ret = socket_create(&rec->socket, SOCKET_TYPE_STREAM);
    if (ret != 0) {
        rec->socket = -1;
        return ret;
    }
    // A reconnect starts over: a leftover ESTABLISHED would have traffic enciphered with the keys
    // of the previous connection.
    if (conn->obfuscation != nullptr) conn->obfuscation->state = EMULE_OBF_OFF;
    // The port is converted from host order here, whereas ip goes in as given.
    PW_SOCKADDR addr{AF_INET, htons(port), ip};
    ret = socket_connect(rec->socket, &addr, on_connected, rec);
    if (ret != 0) {
        socket_close(rec->socket);
        rec->socket = -1;
    }
    return ret;
}

int32_t emule_conn_send(EMULE_CONNECTION* conn, char* buffer, uint32_t length) {
    if (NAT_STREAM* stream = stream_of(conn)) return nat_stream_send(stream, buffer, length);
    EMULE_SOCKET_RECORD* rec = record_of(conn);
    if (rec == nullptr) return ERR_INVALID_ARGUMENT;
    if (buffer == nullptr || length == 0 || rec->socket < 0 || rec->closing) return ERR_INVALID_ARGUMENT;
    EMULE_OBFUSCATION* obf = conn->obfuscation;
    if (obf != nullptr && obf->state == EMULE_OBF_ESTABLISHED) {
        // Overwrites the caller's buffer and advances send_key, so the same buffer cannot simply
        // be sent again.
        rc4_crypt(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer), length, &obf->send_key);
    }
    return socket_send(rec->socket, buffer, length, on_socket_sent, rec);
}

int32_t emule_conn_recv(EMULE_CONNECTION* conn, char* buffer, uint32_t length, uint32_t data) {
    if (NAT_STREAM* stream = stream_of(conn)) return nat_stream_recv(stream, buffer, length, data);
    EMULE_SOCKET_RECORD* rec = record_of(conn);
    if (rec == nullptr) return ERR_INVALID_ARGUMENT;
    if (buffer == nullptr || length == 0 || rec->socket < 0 || rec->closing) return ERR_INVALID_ARGUMENT;
    // The data flag only selects the completion, and through it the callback that hands over the
    // bytes.
    return socket_recv(rec->socket, buffer, length, data ? on_socket_data : on_socket_recv, rec);
}

int32_t emule_conn_close(EMULE_CONNECTION* conn) {
    if (NAT_STREAM* stream = stream_of(conn)) return nat_stream_close(stream);
    EMULE_SOCKET_RECORD* rec = record_of(conn);
    if (rec == nullptr) return ERR_INVALID_ARGUMENT;
    // A close is already waiting or "closed" is already queued, so repeated calls still lead to
    // one "closed".
    if (rec->closing || rec->closed_posted) return 0;
    // A connection without an open socket also gets its "closed", so the owner can wait for it in
    // either case.
    if (rec->socket < 0) {
        post_closed_later(rec);
        return 0;
    }
    uint32_t pending = 0;
    socket_pending_count(rec->socket, DEVICE_TYPE_TCP, &pending);
    // With operations under way the last completion closes it (the engine's
    // stop delivers the cancellations before the socket layer goes).
    if (pending == 0) {
        close_now(rec);
        return 0;
    }
    // Set before the cancel, so that the completions it brings find it; new sends and receives are
    // refused from here on.
    rec->closing = 1;
    return socket_cancel(rec->socket, DEVICE_TYPE_TCP);
}

int32_t emule_conn_free(EMULE_CONNECTION* conn) {
    if (conn == nullptr) return 0;
    if (NAT_STREAM* stream = stream_of(conn)) {
        nat_stream_free(stream);
        emule_pool_free(EMULE_POOL_CONNECTION, conn);
        return 0;
    }
    EMULE_SOCKET_RECORD* rec = record_of(conn);
    if (rec != nullptr) {
        if (rec->free_requested) return 0;
        // From here on cb yields g_silent, so an owner that no longer exists is not called.
        rec->free_requested = 1;
        if (rec->closed_posted) return 0;  // the posted "closed" frees it
        if (rec->socket >= 0) {
            uint32_t pending = 0;
            socket_pending_count(rec->socket, DEVICE_TYPE_TCP, &pending);
            // The memory has to wait for the outstanding operations: the last completion runs
            // close_now, which leads to post_closed, and that sees free_requested and calls
            // free_now.
            if (pending > 0) {
                rec->closing = 1;
                return socket_cancel(rec->socket, DEVICE_TYPE_TCP);
            }
        }
    }
    // Nothing is pending or queued at this point; free_now also closes a socket that is still
    // open.
    free_now(conn);
    return 0;
}
