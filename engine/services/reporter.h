// Reporter channels: the transport of the engine's reports to the service's
// hub servers. Five channels, one per kind of server, each with its own queue
// of ready packets and its own TCP connection, one packet in flight at a time;
// the HTTP POST head of every packet; the hub envelope (enciphered) and the
// embedded-report envelope (gzip when that makes it smaller); the reading and
// checking of replies; retries; and the online timer.
//
// Everything runs on the engine thread: the engine's start and stop sequences
// call reporter_init and reporter_uninit there, the report builders run
// there, and every socket and timer completion arrives there.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"

// Channels, numbered by the server they talk to.
constexpr int32_t REPORTER_CHANNEL_SHUB = 1;       // resource hub: 2005
constexpr int32_t REPORTER_CHANNEL_STAT_HUB = 2;   // statistics hub: 3009, 3011, 4007, 4011, 5005
constexpr int32_t REPORTER_CHANNEL_BT_HUB = 3;     // BitTorrent hub: 4003
constexpr int32_t REPORTER_CHANNEL_EMULE_HUB = 4;  // eMule hub: 5003
constexpr int32_t REPORTER_CHANNEL_EMB_HUB = 5;    // embedded-report hub: 2101..2109, 5101..5107, 9101, 9103
constexpr int32_t REPORTER_CHANNEL_COUNT = 5;

constexpr uint32_t REPORTER_HOST_MAX = 63;            // host texts hold at most 63 characters
constexpr uint32_t REPORTER_RECV_BUFFER_SIZE = 1024;  // a channel's receive buffer at start
constexpr uint32_t REPORTER_REPLY_MAX = 2048;         // a whole reply, head included
constexpr uint32_t REPORTER_HTTP_HEAD_MAX = 320;      // room for the longest HTTP head
constexpr uint32_t REPORTER_RETRY_DELAY_MS = 5000;
constexpr uint32_t REPORTER_FIRST_ONLINE_TICK_MS = 5000;
constexpr uint32_t REPORTER_OFFLINE_TICK_MS = 2000;  // next tick while there is no peer id or network

// Envelope magic numbers.
constexpr uint32_t REPORTER_HUB_MAGIC = 54;
constexpr uint32_t REPORTER_EMB_MAGIC = 1000;
constexpr uint32_t REPORTER_HUB_HEADER_SIZE = 20;  // up to and with the command code
constexpr uint32_t REPORTER_EMB_HEADER_SIZE = 20;  // up to the payload

// Settings read once at start from the engine's settings store.
struct REPORTER_SETTINGS {
    char shub_addr[REPORTER_HOST_MAX + 1];
    uint16_t shub_port;
    char stat_hub_addr[REPORTER_HOST_MAX + 1];
    uint16_t stat_hub_port;
    char bt_hub_addr[REPORTER_HOST_MAX + 1];
    uint16_t bt_hub_port;
    char emule_hub_addr[REPORTER_HOST_MAX + 1];
    uint16_t emule_hub_port;
    uint32_t online_peer_report_interval;  // seconds
    char emb_hub_report_host[REPORTER_HOST_MAX + 1];
    uint16_t emb_hub_report_port;
    uint32_t cmd_retry_times;
};

// One ready packet (HTTP head and command), owned by the entry.
struct REPORTER_ENTRY {
    char* packet;
    uint32_t length;
    void* task;  // the task that reported it (kept, not used by the transport)
    uint32_t command;
    uint32_t failed_tries;
    uint32_t sequence;
};

// One channel, owned by the reporter for the life of the engine.
struct REPORTER_CHANNEL {
    int32_t number;
    int32_t socket;  // -1: none
    char* recv_buffer;
    uint32_t recv_size;
    uint32_t received;  // bytes of the reply in progress
    LIST queue;         // of REPORTER_ENTRY*
    REPORTER_ENTRY* in_flight;
    uint32_t retry_timer;  // 0: none
    uint32_t op_pending;   // 1 while a socket operation of the channel is under way
    uint32_t closing;      // 1 while an operation cancelled by the channel's close is still to end
};

// ---- life ----
// Reads the settings, sets up the five channels and starts the online timer
// (first tick after 5,000 ms). 0 or the first error.
int32_t reporter_init(void);
// Closes channel 5, cancels the online timer, then closes channels 3, 4, 2
// and 1; queued packets are released. 0.
int32_t reporter_uninit(void);
// Forgets the socket of every channel without closing it (the socket layer
// has dropped the connections); the next packet opens a new connection. 0.
int32_t reporter_reset_connections(void);
// The settings in use (valid between init and uninit).
const REPORTER_SETTINGS* reporter_get_settings(void);
// 1 on the thread that started the reporter (the engine thread).
int32_t reporter_is_engine_thread(void);

// ---- packets ----
// The next command sequence number (one counter for all channels, from 0).
uint32_t reporter_next_sequence(void);
// The HTTP POST head of a channel for a command of command_length bytes,
// with the carrier-proxy form when the network type carries the WAP-proxy
// bit. buffer: REPORTER_HTTP_HEAD_MAX bytes; *length: the head's length.
// 0, or 1624 for a bad channel or buffer.
int32_t reporter_build_http_head(int32_t channel, uint32_t command_length, char* buffer, uint32_t* length);
// The hub envelope: AES-128 (ECB) over everything after the command's first
// 12 bytes, keyed with the MD5 digest of its first 8 bytes, padded to whole
// blocks (a whole further block when the length is a multiple already); the
// length field at offset 8 is rewritten. capacity: room at command, at least
// reporter_hub_enciphered_length(*length). 0 or -1.
int32_t reporter_hub_encrypt(uint8_t* command, uint32_t* length, uint32_t capacity);
// Undoes it in place (the length must be 12 more than a multiple of 16 and
// the padding sound); 0 or -1.
int32_t reporter_hub_decrypt(uint8_t* buffer, uint32_t* length);
// 12 plus the part after offset 12 raised to the next multiple of 16 (a
// whole further block when it is a multiple already).
uint32_t reporter_hub_enciphered_length(uint32_t length);
// Makes a hub packet from a plain command (its 20-byte header filled): the
// HTTP head of the channel followed by the enciphered command, in a new
// buffer (*packet, released with pw_free). 0, 1624 or 1025.
int32_t reporter_make_hub_packet(int32_t channel, const uint8_t* command, uint32_t length, char** packet,
                                 uint32_t* packet_length);
// Makes an embedded-report packet (channel 5): the HTTP head followed by the
// envelope {1000, sequence, length after offset 12, count, compressed flag}
// and the payload (the bytes from offset 20). The payload is gzip-compressed
// when that makes it smaller and the result fits compress_room bytes (0: any
// size below the payload's). 0, 1624 or 1025.
int32_t reporter_make_emb_packet(uint32_t sequence, uint32_t count, const uint8_t* payload, uint32_t payload_length,
                                 uint32_t compress_room, char** packet, uint32_t* packet_length);
// Appends a packet to the channel's queue; the packet belongs to the reporter
// from then on (released on an error too). Sending starts at once when no
// entry is in flight and the queue holds just this one. 0, 1624 (bad channel
// or packet) or 1025.
int32_t reporter_enqueue(int32_t channel, uint32_t command, char* packet, uint32_t length, void* task,
                         uint32_t sequence);
// 1 when a packet with this command code is queued or in flight on the channel.
int32_t reporter_channel_has_command(int32_t channel, uint32_t command);

// ---- replies ----
constexpr int32_t REPORTER_REPLY_MORE = 1;  // reporter_reply_length: more bytes needed

// The reply's length as far as the bytes received tell: 0 with *head_length
// and *total set once the head's end and the body's 12-byte header are in;
// REPORTER_REPLY_MORE while they are not and the buffer (capacity bytes, its
// last byte kept free) has room; 16391 for a head that does not fit, a status
// other than "HTTP/1.1 200 ", or a reply longer than 2,048 bytes.
int32_t reporter_reply_length(const char* data, uint32_t received, uint32_t capacity, uint32_t* head_length,
                              uint32_t* total);

// What a reply said.
struct REPORTER_REPLY {
    uint32_t code;      // the reply code
    uint32_t interval;  // reply 4102: the new online-report interval in seconds
};

// Reads a whole reply (head and body, exactly reporter_reply_length's total)
// of a channel; a hub reply is deciphered in place. 0 accepted; 16389 for a
// channel outside 1 to 5; 16390 for an unexpected reply code, a body that
// does not decipher or one too short for its fields; 16391 for a bad head or
// length.
int32_t reporter_read_reply(int32_t channel, char* reply, uint32_t length, REPORTER_REPLY* out);

// ---- online timer ----
// The current online-report interval in seconds.
uint32_t reporter_get_online_interval(void);
