// BitTorrent tracker client: BitTorrent tasks learn peers from HTTP trackers
// through it. One announce runs at a time, taken from a queue; each is sent
// as a plain HTTP GET through an HTTP pipe on an HTTP resource made from the
// announce URL. The bencoded reply is parsed as it arrives; every peer found
// goes to the one process-wide peer handler, and the end of each announce to
// the request's own result handler. Engine thread only.
//
// The resource query (kernel/res_query) starts and cancels the announces of
// the tasks; its header repeats the two handler types so that it need not
// include this one.
#pragma once

#include <cstdint>

#include "engine/kernel/pipe_interface.h"

struct DATA_PIPE;
struct RESOURCE;

// The end of an announce: 0 (the reply parsed), -1 (it failed) or the error
// of the HTTP resource or pipe.
typedef void (*BT_TRACKER_RESULT_CB)(void* task, int32_t code);
// A peer: ip in network order, port in host order.
typedef void (*BT_TRACKER_PEER_CB)(void* task, uint32_t ip, uint16_t port);

constexpr uint32_t BT_TRACKER_MAX_URL = 1024;       // announce URLs are shorter
constexpr uint32_t BT_TRACKER_MAX_ANNOUNCE = 1024;  // the GET text is at most this long
constexpr uint32_t BT_TRACKER_TICK_MS = 1000;
// Ticks an announce may run without a reply before it ends with -1.
constexpr uint32_t BT_TRACKER_MAX_TICKS = 60;
// Most peers taken from one reply (the announce asks for 200).
constexpr uint32_t BT_TRACKER_MAX_PEERS = 1000;

constexpr uint32_t BT_TRACKER_RUNNING = 0;
constexpr uint32_t BT_TRACKER_PARSED = 1;
constexpr uint32_t BT_TRACKER_FAILED = 2;

struct BT_TRACKER_REQ {
    BT_TRACKER_RESULT_CB result_cb;
    void* task;
    char announce_url[BT_TRACKER_MAX_URL];  // at most 1023 characters and a NUL
    uint8_t info_hash[20];
    uint32_t status;  // BT_TRACKER_RUNNING / PARSED / FAILED
};

// Empty queue, the interface table, no current request; 0.
int32_t bt_tracker_init(void);
// Frees every queued request and forgets the current one (its pipe and
// resource are released without a call); 0.
int32_t bt_tracker_uninit(void);
int32_t bt_tracker_set_peer_callback(BT_TRACKER_PEER_CB callback);
// Queues an announce: -1 without handler or URL, or with a URL of 1024
// characters or more; 1025 out of memory; else 0.
int32_t bt_tracker_query(void* task, BT_TRACKER_RESULT_CB result_cb, const char* announce_url,
                         const uint8_t* info_hash);
// Drops every request of the task without a call; 0.
int32_t bt_tracker_cancel(void* task);
// 1 when the current or a queued request belongs to the task.
int32_t res_query_bt_tracker_is_querying(void* task);
// The entry points above as the resource query calls them; the engine start
// installs the table (res_query_install_peer_search).
struct RES_QUERY_TRACKER_OPS;
const RES_QUERY_TRACKER_OPS* bt_tracker_res_query_ops(void);
