// The connection wrapper of the eMule module: every byte stream, to a server
// or to a peer, goes through an EMULE_CONNECTION. It hides whether the
// stream is a TCP socket (kind 0) or a NAT-traversal stream over UDP (kind
// 1), routes completions to its owner's six callbacks, and, when given an
// obfuscation record (the server connection), runs the client side of the
// eMule protocol obfuscation: a Diffie-Hellman exchange over the protocol's
// 768-bit prime, then RC4 in both directions. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/p2p/emule_random.h"
#include "engine/runtime/rc4.h"

constexpr uint32_t EMULE_CONN_TCP = 0;
constexpr uint32_t EMULE_CONN_NAT = 1;

// Obfuscation states.
constexpr uint32_t EMULE_OBF_OFF = 0;
constexpr uint32_t EMULE_OBF_KEY_SENT = 1;
constexpr uint32_t EMULE_OBF_KEY_ANSWERED = 2;  // the server's padding is awaited
constexpr uint32_t EMULE_OBF_ESTABLISHED = 3;

constexpr uint32_t EMULE_OBF_MAGIC_SYNC = 0x835E6FC4;
constexpr uint8_t EMULE_OBF_MAGIC_REQUESTER = 34;
constexpr uint8_t EMULE_OBF_MAGIC_SERVER = 203;
constexpr uint8_t EMULE_OBF_METHOD_OBFUSCATION = 0;
constexpr uint32_t EMULE_OBF_KEY_BYTES = 96;
constexpr uint32_t EMULE_OBF_ANSWER_BYTES = 103;  // the server's value and 7 enciphered bytes
constexpr int32_t EMULE_ERR_OBFUSCATION = -1;     // a server answer with a wrong magic value or method

struct EMULE_CONNECTION;

// The owner's callbacks, in slot order; owner is the value given at creation.
struct EMULE_CONN_CALLBACKS {
    void (*connected)(void* owner, int32_t status);
    void (*sent)(void* owner, char* buffer, uint32_t length, int32_t status);
    void (*received)(void* owner, char* buffer, uint32_t length, int32_t status);
    void (*data_received)(void* owner, char* buffer, uint32_t length, int32_t status);
    void (*closed)(void* owner);
    void (*error)(void* owner, int32_t status);
};

// One per server connection owner; every new connection runs the handshake
// again over the same record.
struct EMULE_OBFUSCATION {
    uint32_t state;  // EMULE_OBF_*
    uint8_t private_exponent[16];
    RC4_STATE send_key;
    RC4_STATE receive_key;
    uint8_t receive_area[128];
    uint32_t padding_left;  // server padding still to read
    EMULE_RANDOM random;
};

// The socket record of a TCP connection.
struct EMULE_SOCKET_RECORD {
    int32_t socket;  // -1 when none
    EMULE_CONNECTION* conn;
    char* own_send;           // a handshake packet in flight (the wrapper's own)
    uint32_t closing;         // close asked while operations were pending
    uint32_t handshaking;     // the connect succeeded and the handshake runs
    uint32_t closed_posted;   // "closed" is on its way to the owner
    uint32_t free_requested;  // the owner freed the wrapper: it goes once nothing is owed
};

struct EMULE_CONNECTION {
    uint32_t kind;    // EMULE_CONN_*
    void* transport;  // EMULE_SOCKET_RECORD (kind 0) or NAT_STREAM (kind 1)
    void* owner;
    const EMULE_CONN_CALLBACKS* callbacks;
    EMULE_OBFUSCATION* obfuscation;  // null: not obfuscated
};

// The record for a new owner (state off).
int32_t emule_obfuscation_init(EMULE_OBFUSCATION* obf);

// 0, 1624 or 1025. Kind 1 is a NAT-traversal stream (engine/p2p/emule_nat.h).
int32_t emule_conn_create(EMULE_CONNECTION** conn, uint32_t kind, EMULE_OBFUSCATION* obfuscation,
                          const EMULE_CONN_CALLBACKS* callbacks, void* owner);
// ip in network order, port in host order; kind 1 connects by the user hash.
// 0 when started ("connected" follows), else the failure.
int32_t emule_conn_connect(EMULE_CONNECTION* conn, uint32_t ip, uint16_t port, const uint8_t* user_hash);
// Takes the buffer ("sent" gives it back); enciphered in place once established.
int32_t emule_conn_send(EMULE_CONNECTION* conn, char* buffer, uint32_t length);
// Exactly length bytes; "received" (data 0) or "data received" (data 1).
int32_t emule_conn_recv(EMULE_CONNECTION* conn, char* buffer, uint32_t length, uint32_t data);
// Pending operations are cancelled (they complete with -2), then "closed".
int32_t emule_conn_close(EMULE_CONNECTION* conn);
// The owner lets go: no callback reaches it any more. Operations still
// pending are cancelled and the wrapper goes when they have come back.
int32_t emule_conn_free(EMULE_CONNECTION* conn);
