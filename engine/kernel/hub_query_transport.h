// Hub query transport: one channel per hub, each with its own TCP connection.
// A channel queues the commands given to it, sends them one at a time, reads
// the HTTP reply, hands the enveloped packet to its decoder (or reads the CDN
// manager's page), calls the sinks and the command's callback, and retries a
// failed command after a 5-second pause. Engine thread only; no locks.
#pragma once

#include <cstdint>

#include "engine/kernel/hub_command_codec.h"
#include "engine/runtime/list.h"

constexpr uint32_t RES_QUERY_RECV_BUFFER_SIZE = 1024;  // first receive buffer; grown for larger replies
constexpr uint32_t RES_QUERY_MAX_REPLY_LEN = 1048576;  // HTTP head and packet
constexpr uint32_t RES_QUERY_RETRY_PAUSE_MS = 5000;
constexpr uint32_t RES_QUERY_TIMEOUT_S = 50;
constexpr uint32_t RES_QUERY_CDN_MAX_ADDRESS = 128;
constexpr uint32_t RES_QUERY_CDN_MAX_PORT_TEXT = 8;

// ---- callbacks ----
// Source hub: result 0 or -1 (failure; everything else zero). cid, gcid and
// block_hashes are null when the reply has none; valid during the call only.
typedef int32_t (*RES_QUERY_SHUB_CB)(void* user, int32_t result, uint8_t not_found, uint64_t file_size,
                                     const uint8_t* cid, const uint8_t* gcid, uint32_t value_b,
                                     const uint8_t* block_hashes, uint32_t block_hash_len, uint32_t value_a,
                                     uint8_t value_d, const char* ext, uint32_t value_c);
// Peer hub (and partner CDN): (user, 0, result byte, 600) or (user, -1, 0, 0).
typedef int32_t (*RES_QUERY_PHUB_CB)(void* user, int32_t result, uint8_t result_byte, uint32_t interval);
// Peer tracker: (user, 0, result byte, 600, value E) or (user, -1, 0, 0, 0).
typedef int32_t (*RES_QUERY_TRACKER_CB)(void* user, int32_t result, uint8_t result_byte, uint32_t interval,
                                        uint32_t value_e);
// BitTorrent hub: result 0, 8196 (reply failed) or 8195 (given up).
typedef int32_t (*RES_QUERY_BT_HUB_CB)(void* user, int32_t result, uint8_t result_byte, uint32_t value_f,
                                       uint64_t file_size, const uint8_t* cid, const uint8_t* gcid, uint32_t value_h,
                                       const uint8_t* block_hashes, uint32_t block_hash_len, uint32_t value_g,
                                       uint32_t value_i);
// eMule hub: (0, deciphered packet, its length, user) or (-1, null, 0, user).
typedef int32_t (*RES_QUERY_EMULE_HUB_CB)(int32_t result, const char* packet, uint32_t len, void* user);
// CDN manager: one call per entry (0, user, 0, 0, address, port), then the
// end (0, user, 0, 1, null, 0); given up: (8195, user, 255, 1, null, 0).
typedef int32_t (*RES_QUERY_CDN_MANAGER_CB)(int32_t error, void* user, uint32_t failure, uint32_t end,
                                            const char* address, uint16_t port);

// The callback of a command; which member by the command code.
union RES_QUERY_CALLBACK {
    RES_QUERY_SHUB_CB shub;            // 2001
    RES_QUERY_PHUB_CB phub;            // 59
    RES_QUERY_TRACKER_CB tracker;      // 22
    RES_QUERY_BT_HUB_CB bt_hub;        // 4001
    RES_QUERY_CDN_MANAGER_CB cdn;      // 5001
    RES_QUERY_EMULE_HUB_CB emule_hub;  // 0
};

// ---- sinks ----
// Every server resource of a shub reply: (user, URL, URL length, referrer,
// referrer length, 0, resource kind); texts terminated.
typedef int32_t (*RES_QUERY_SERVER_SINK)(void* user, const char* url, uint32_t url_len, const char* referrer,
                                         uint32_t referrer_len, uint32_t zero, uint8_t res_kind);
// Every peer of a phub or tracker reply: (user, peer id text, GCID or null,
// file size or -1, capability low byte, IPv4 address as received, TCP port,
// UDP port, peer byte, source kind 0 tracker / 1 phub / 3 partner CDN).
typedef int32_t (*RES_QUERY_PEER_SINK)(void* user, const char* peer_id, const uint8_t* gcid, uint64_t file_size,
                                       uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port,
                                       uint8_t peer_byte, uint32_t source_kind);

int32_t res_query_set_res_sinks(RES_QUERY_SERVER_SINK server_sink, RES_QUERY_PEER_SINK peer_sink);

// ---- records ----
struct RES_QUERY_CMD {
    char* request;  // HTTP head and enciphered packet, or the CDN manager's GET (owned; pw_malloc)
    uint32_t request_len;
    RES_QUERY_CALLBACK callback;
    void* user;         // null once the command is cancelled
    uint32_t cmd_code;  // 2001, 59, 22, 4001, 5001, 0 (eMule hub)
    uint32_t failures;
    uint32_t seq;    // replies must carry it
    uint32_t extra;  // the kind of an eMule hub command, else 0
};

struct RES_QUERY_CHANNEL {
    uint32_t hub_type;  // RES_QUERY_HUB_*
    int32_t sock;       // -1 when none
    char* recv_buf;     // allocated on the first reply
    uint32_t recv_size;
    uint32_t recv_count;
    LIST queue;              // RES_QUERY_CMD* waiting to be sent
    RES_QUERY_CMD* current;  // being sent or answered
    uint32_t retry_timer;    // 0 when none
    uint32_t send_time;      // pw_time seconds when the current command was taken from the queue
    uint32_t timed_out;      // the current command's connection was cancelled for taking too long
};

// Sets up an idle channel of a hub type (socket -1, empty queue); 0.
int32_t res_query_channel_init(RES_QUERY_CHANNEL* channel, uint32_t hub_type);

// Queues a command; takes the request bytes (freed on failure). Runs the
// channel at once when it has no connection and this is its only command.
// 0, 1025, or the error of a start that could not even begin (the command is
// then freed without a callback).
int32_t res_query_send(RES_QUERY_CHANNEL* channel, uint32_t cmd_code, char* request, uint32_t request_len,
                       RES_QUERY_CALLBACK callback, void* user, uint32_t seq, uint32_t extra);
// Sends the next queued command, or closes the connection when none is left.
int32_t res_query_channel_run(RES_QUERY_CHANNEL* channel);
// Ends the connection and retries or gives up the current command.
int32_t res_query_channel_fail(RES_QUERY_CHANNEL* channel, int32_t error);
// Frees the current command, closes the socket and frees the receive buffer;
// the queue is left waiting.
int32_t res_query_channel_drop(RES_QUERY_CHANNEL* channel);
// Deciphers a reply of the current command and hands it to its decoder, the
// sinks and the callback. 0, or -1 when nothing could be delivered.
int32_t res_query_dispatch(char* packet, uint32_t len, RES_QUERY_CHANNEL* channel);
// The 50-second check of the current command (called once a second).
int32_t res_query_check_timeout(RES_QUERY_CHANNEL* channel);
// Cancels the commands of one user: 0 when any was found, else -1.
int32_t res_query_channel_cancel(RES_QUERY_CHANNEL* channel, void* user);
// Cancels the socket's operations, frees every queued command and cancels the
// retry timer; 0.
int32_t res_query_channel_uninit(RES_QUERY_CHANNEL* channel);
