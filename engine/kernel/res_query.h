// Resource query: the engine module through which download tasks ask the
// service's hubs, the CDN manager, BitTorrent trackers and the DHT and Kad
// networks for sources. It owns the hub table (hub_command_codec.h), the
// seven hub channels (hub_query_transport.h) and one operation per kind of
// query. A query's result arrives through its callback and, for each server
// or peer found, through the sinks set by res_query_set_res_sinks.
//
// The user value identifies the caller's query: tasks pass the address of
// their query context and cancel with the same value. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/hub_query_transport.h"
#include "engine/runtime/list.h"

struct ED2K_TAG_LIST;

// The handlers of the BitTorrent tracker client (p2p/bt_tracker.h) and of
// the DHT and Kad networks (p2p/dk.h), which the resource query drives; the
// same declarations as there, so that this header needs neither.
typedef void (*BT_TRACKER_RESULT_CB)(void* task, int32_t code);
typedef void (*BT_TRACKER_PEER_CB)(void* task, uint32_t ip, uint16_t port);
typedef void (*DK_DHT_PEER_CALLBACK)(void* owner, uint32_t ip, uint16_t port);
typedef void (*DK_KAD_SOURCE_CALLBACK)(void* owner, const uint8_t* source_id, ED2K_TAG_LIST* tags);

// Hub types as callers name them (res_query_cancel); 0-5 and 9 are the
// channels' types (RES_QUERY_HUB_*).
constexpr uint32_t RES_QUERY_HUB_BT_TRACKER = 6;
constexpr uint32_t RES_QUERY_HUB_DHT = 7;
constexpr uint32_t RES_QUERY_HUB_KAD = 8;

// ---- the tracker client and the DHT and Kad node ----
// Both live a floor above (p2p/bt_tracker.h, p2p/dk.h). Each hands its entry
// points in a table of its own (bt_tracker_res_query_ops, dk_res_query_ops),
// which the engine start installs before res_query_module_init and clears
// after res_query_module_uninit. Without a table its start and stop are
// skipped, a query or a node added answers ERR_GENERIC, and a cancel or a
// callback set does nothing (0).
struct RES_QUERY_TRACKER_OPS {
    int32_t (*init)(void);
    int32_t (*uninit)(void);
    int32_t (*query)(void* task, BT_TRACKER_RESULT_CB callback, const char* announce_url, const uint8_t* info_hash);
    int32_t (*cancel)(void* task);
    int32_t (*set_peer_callback)(BT_TRACKER_PEER_CB callback);
};

struct RES_QUERY_DHT_OPS {
    int32_t (*init)(void);
    int32_t (*uninit)(void);
    // index 0: the DHT (20-byte info hash), 1: Kad (16-byte file hash and its size).
    int32_t (*start_search)(const uint8_t* key, uint32_t key_length, void* owner, uint64_t file_size, uint32_t index);
    int32_t (*stop_search)(void* owner, uint32_t index);
    int32_t (*add_dht_nodes)(void* owner, LIST* nodes);
    int32_t (*add_kad_node)(uint32_t ip, uint16_t udp_port, uint32_t kad_version);
    int32_t (*set_dht_peer_callback)(DK_DHT_PEER_CALLBACK callback);
    int32_t (*set_kad_source_callback)(DK_KAD_SOURCE_CALLBACK callback);
};

// Installs both tables (null clears one); the tables must outlive their use.
void res_query_install_peer_search(const RES_QUERY_TRACKER_OPS* tracker, const RES_QUERY_DHT_OPS* dht);

// ---- module ----
// Loads the hub table, sets up the seven channels, the tracker client and the
// DHT and Kad module; 0.
int32_t res_query_module_init(void);
// Closes every channel, the tracker client and the DHT and Kad module; 0.
int32_t res_query_module_uninit(void);
// Marks every channel's socket as gone without closing it (after the engine
// thread has ended); 0.
int32_t res_query_forget_sockets(void);
// The 50-second check of the shub, phub, tracker and partner-CDN channels;
// called once a second by the engine's status timer.
int32_t res_query_timer_tick(void);
// The channel of a hub type (0-5, 9); null for other types.
RES_QUERY_CHANNEL* res_query_get_channel(uint32_t hub_type);

// ---- hub queries ----
// Each returns 0 when the command was queued, else the builder's or the
// queue's error; the answer reaches the callback and the sinks.

// Source hub by content id. gcid_or_url: the 20-byte GCID when has_gcid is
// set, else a URL text (at most 1024 bytes, -1 above; null: none). task_flag
// 0 marks a file-information query. last_byte is accepted for the callers'
// sake; the command carries 0 in its place.
int32_t res_query_shub_by_cid(void* user, RES_QUERY_SHUB_CB callback, const uint8_t* cid, uint64_t file_size,
                              uint32_t has_gcid, const void* gcid_or_url, uint32_t task_flag, uint32_t wanted_res_num,
                              uint8_t bonus_res_num, uint32_t query_count, uint8_t last_byte);
// Source hub by URL; URL and referrer each below 1024 bytes, else -1.
int32_t res_query_shub_by_url(void* user, RES_QUERY_SHUB_CB callback, const char* url, const char* referrer,
                              uint32_t task_flag, uint32_t wanted_res_num, uint8_t bonus_res_num, uint32_t query_count);
int32_t res_query_phub(void* user, RES_QUERY_PHUB_CB callback, const uint8_t* cid, const uint8_t* gcid,
                       uint64_t file_size, uint8_t wanted_peer_num, uint8_t value);
// address: 4 bytes as stored (network order).
int32_t res_query_tracker(void* user, RES_QUERY_TRACKER_CB callback, uint32_t context, const uint8_t* gcid,
                          uint64_t file_size, uint8_t value, uint32_t ignored, uint32_t address, uint16_t port);
// 8194 when callback or gcid is missing.
int32_t res_query_cdn_manager(uint32_t kind, const uint8_t* gcid, uint32_t ignored_a, uint32_t ignored_b,
                              RES_QUERY_CDN_MANAGER_CB callback, void* user);
// 8194 when callback or info hash is missing.
int32_t res_query_bt_hub(void* user, RES_QUERY_BT_HUB_CB callback, const uint8_t* info_hash, uint32_t value,
                         uint32_t flag, uint32_t file_index);
// An eMule hub command built by the eMule module: the request bytes
// (pw_malloc'd) are taken and *request cleared once queued. Hub types other
// than 5: -1.
int32_t res_query_emule_hub_send(uint32_t hub_type, uint32_t kind, char** request, uint32_t length,
                                 RES_QUERY_EMULE_HUB_CB callback, void* user);

// ---- trackers, DHT and Kad ----
int32_t res_query_bt_tracker(void* task, BT_TRACKER_RESULT_CB callback, const char* announce_url,
                             const uint8_t* info_hash);
int32_t res_query_dht_get_peers(void* owner, const uint8_t* info_hash);
int32_t res_query_kad_find_sources(void* owner, const uint8_t* file_hash, uint64_t file_size);
int32_t res_query_dht_add_node(void* task, LIST* nodes);
int32_t res_query_kad_add_node(uint32_t address, uint16_t udp_port, uint32_t kad_version);
int32_t res_query_set_dht_callback(DK_DHT_PEER_CALLBACK callback);
int32_t res_query_set_kad_callback(DK_KAD_SOURCE_CALLBACK callback);
int32_t res_query_set_bt_tracker_callback(BT_TRACKER_PEER_CB callback);

// Cancels the user's queries on one hub type: 0-5 and 9 the channel's
// commands (0 when any was found, else -1); 6 the tracker requests; 7 the
// DHT search; 8 the Kad search; other types: 0.
int32_t res_query_cancel(void* user, uint32_t hub_type);
