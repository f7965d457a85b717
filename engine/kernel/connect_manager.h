// Connect manager: a task's (or a BitTorrent sub-file's) sources and the
// pipes open on them. It takes in sources from the hubs, the engine API,
// redirects and incoming peer connections, refuses duplicates, opens pipes
// within per-task and engine-wide budgets, notices failed pipes and decides
// whether their source is retried, parked or discarded, keeps a separate
// list of CDN sources switched on and off as a whole, and can pause all its
// pipes. A BitTorrent task has one sub-manager per file it fetches from P2SP
// sources, an eMule task one sub-manager, each a full CONNECT_MANAGER keyed
// by file index. The dispatcher runs one pass (connect_manager_dispatch) at
// the start of each of its own passes.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/list.h"
#include "engine/runtime/rb_map.h"

struct OZ_OSTREL_SPEED_INFO;

// Status codes of the connect manager.
constexpr int32_t CM_ERR_PASSIVE_REFUSED = 7169;    // passive peer refused (peer download off, budget)
constexpr int32_t CM_ERR_PASSIVE_CONNECTED = 7170;  // passive peer already connected through another pipe
constexpr int32_t CM_ERR_NO_SUB_MANAGER = 7171;     // no sub-manager for that file index
constexpr int32_t CM_ERR_SERVER_KNOWN = 7172;       // server URL already known
constexpr int32_t CM_ERR_PEER_KNOWN = 7173;         // peer or CDN peer already known
constexpr int32_t CM_ERR_BT_PEER_KNOWN = 7174;      // BitTorrent peer already known
constexpr int32_t CM_ERR_EMULE_PEER_KNOWN = 7175;   // eMule peer already known
constexpr int32_t CM_ERR_ORIGIN_SCHEME = 4200;      // origin URL not HTTP, HTTPS or FTP

// Statistics counters (index into CONNECT_MANAGER.stats; the reporter reads them).
constexpr uint32_t CM_STAT_SERVER_ADDED = 0;
constexpr uint32_t CM_STAT_SERVER_CONNECTED = 1;
constexpr uint32_t CM_STAT_KIND2_ADDED = 2;
constexpr uint32_t CM_STAT_KIND2_CONNECTED = 3;
constexpr uint32_t CM_STAT_KIND3_ADDED = 4;
constexpr uint32_t CM_STAT_KIND3_CONNECTED = 5;
constexpr uint32_t CM_STAT_CDN_LIST_MAX = 6;
constexpr uint32_t CM_STAT_CDN_PIPES_CLOSED = 7;
constexpr uint32_t CM_STAT_LAN_OPEN_ADDED = 8;  // local address private, peer not behind NAT
constexpr uint32_t CM_STAT_LAN_OPEN_CONNECTED = 9;
constexpr uint32_t CM_STAT_LAN_NAT_ADDED = 10;  // local address private, peer behind NAT
constexpr uint32_t CM_STAT_LAN_NAT_CONNECTED = 11;
constexpr uint32_t CM_STAT_LAN_NAT_BIT2_ADDED = 12;  // as above, capability bit 2
constexpr uint32_t CM_STAT_LAN_NAT_BIT2_CONNECTED = 13;
constexpr uint32_t CM_STAT_WAN_OPEN_ADDED = 14;  // local address public, peer not behind NAT
constexpr uint32_t CM_STAT_WAN_OPEN_CONNECTED = 15;
constexpr uint32_t CM_STAT_WAN_NAT_ADDED = 16;  // local address public, peer behind NAT
constexpr uint32_t CM_STAT_WAN_NAT_CONNECTED = 17;
constexpr uint32_t CM_STAT_KIND1_ADDED = 18;
constexpr uint32_t CM_STAT_KIND1_CONNECTED = 19;
constexpr uint32_t CM_STAT_KIND0_ADDED = 20;
constexpr uint32_t CM_STAT_KIND0_CONNECTED = 21;
constexpr uint32_t CM_STAT_COUNT = 22;

// The origin kind argument of connect_manager_add_server_res that adds a CDN server.
constexpr uint32_t CM_ORIGIN_KIND_CDN = RESOURCE_TYPE_CDN;

// Asked before a discarded source is destroyed: non-zero lets it go.
typedef int32_t (*CONNECT_MANAGER_FILTER)(void* owner, RESOURCE* res);

// The speed budget of a pass.
struct CM_SPEED_BUDGET {
    uint32_t total;       // server_speed + peer_speed
    uint32_t keep_share;  // total x task_speed_filter_ratio / 100
    uint32_t time_ms;     // when it was set
    uint32_t reserved;
};

struct CONNECT_MANAGER {
    void* owner;  // the task's data manager (P2SP, BitTorrent or eMule)
    LIST server_idle;
    LIST peer_idle;  // ordered by level, highest first
    LIST server_using;
    LIST peer_using;
    LIST server_parked;
    LIST peer_parked;
    LIST server_retry;  // ordered by score, lowest first
    LIST peer_retry;
    LIST server_discarded;
    LIST peer_discarded;
    LIST server_connecting;  // DATA_PIPE
    LIST peer_connecting;
    LIST server_pipes;  // connected, fastest first after each pass
    LIST peer_pipes;
    CM_SPEED_BUDGET budget;
    uint32_t res_count;   // sources outside the CDN list
    uint32_t pipe_count;  // pipes outside the CDN list
    uint32_t origin_only;
    uint32_t idle;
    RESOURCE* origin;
    uint32_t idle_passes;
    uint32_t pass;
    MAP server_keys;  // key -> RESOURCE
    MAP peer_keys;
    MAP server_gone;  // keys of destroyed sources
    MAP peer_gone;
    uint32_t in_global;
    uint32_t need_server_res;
    uint32_t need_peer_res;
    uint32_t too_fast;
    uint32_t server_speed;
    uint32_t peer_speed;
    uint32_t other_speed;
    uint32_t best_server_speed;
    uint32_t best_peer_speed;
    uint32_t server_slump_passes;
    uint32_t peer_slump_passes;
    uint32_t created_ms;
    uint32_t all_waiting;
    MAP subs;  // file index -> CONNECT_MANAGER
    PIPE_INTERFACE iface;
    CONNECT_MANAGER_FILTER filter;
    LIST cdn_res;
    LIST cdn_pipes;
    uint32_t cdn_on;
    uint32_t best_cdn_speed;
    uint32_t cdn_only;
    uint32_t stats[CM_STAT_COUNT];
    uint32_t paused;
    uint32_t cdn_peer_enable;
};

// ---- module ----
// Fills the P2SP interface table, registers the kernel's pipe types (HTTP,
// FTP, peer), loads the settings, creates the global connect manager; 0 or
// the first failure.
int32_t connect_manager_module_init(void);
// Frees the global connect manager, clears the settings block and the
// tables, unregisters the kernel's pipe types; 0.
int32_t connect_manager_module_uninit(void);

// ---- pipe types ----
// The table of the pipes on one source type (ops->resource_type): it
// replaces the one registered for that type. 0; ERR_INVALID_ARGUMENT for a
// null table or a type that is not a source type.
int32_t connect_manager_register_pipe_type(const PIPE_TYPE_OPS* ops);
// Removes the table when it is the one registered for its type; 0.
int32_t connect_manager_unregister_pipe_type(const PIPE_TYPE_OPS* ops);
// The table registered for a source type, or null.
const PIPE_TYPE_OPS* connect_manager_get_pipe_type(uint32_t resource_type);

// ---- set-up ----
int32_t connect_manager_base_init(CONNECT_MANAGER* cm, void* owner, CONNECT_MANAGER_FILTER filter);
int32_t connect_manager_init_p2sp(CONNECT_MANAGER* cm, void* data_manager, CONNECT_MANAGER_FILTER filter);
int32_t connect_manager_init_bt(CONNECT_MANAGER* cm, void* bt_data_manager, CONNECT_MANAGER_FILTER filter);
int32_t connect_manager_init_emule(CONNECT_MANAGER* cm, void* data_manager, CONNECT_MANAGER_FILTER filter,
                                   PIPE_INTERFACE_OPS* ops);
int32_t connect_manager_create_sub(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_delete_sub(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_uninit(CONNECT_MANAGER* cm);
int32_t connect_manager_uninit_wrap(CONNECT_MANAGER* cm);
int32_t connect_manager_uninit_emule(CONNECT_MANAGER* cm);
int32_t connect_manager_release_all(CONNECT_MANAGER* cm);

// ---- sources ----
int32_t connect_manager_add_server_res(CONNECT_MANAGER* cm, int32_t file_index, const char* url, uint32_t url_len,
                                       const char* ref, uint32_t ref_len, uint32_t origin_kind);
int32_t connect_manager_add_origin_res(CONNECT_MANAGER* cm, int32_t file_index, const char* url, uint32_t url_len,
                                       const char* ref, uint32_t ref_len, RESOURCE** out);
int32_t connect_manager_add_api_server_res(CONNECT_MANAGER* cm, int32_t file_index, const char* url, uint32_t url_len,
                                           const char* ref, uint32_t ref_len, const char* cookie, uint32_t cookie_len);
int32_t connect_manager_add_peer_res(CONNECT_MANAGER* cm, int32_t file_index, const char* peer_id,
                                     const uint8_t gcid[20], uint64_t size, uint8_t capability, uint32_t ip,
                                     uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint32_t peer_type);
int32_t connect_manager_add_cdn_res(CONNECT_MANAGER* cm, int32_t file_index, const char* peer_id,
                                    const uint8_t gcid[20], uint64_t size, uint8_t capability, uint32_t ip,
                                    uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint32_t peer_type);
int32_t connect_manager_add_bt_peer(CONNECT_MANAGER* cm, uint32_t ip, uint16_t port, const uint8_t info_key[20]);
// The user hash (16 bytes, or null) is kept by the eMule resource.
int32_t connect_manager_add_emule_peer(CONNECT_MANAGER* cm, uint32_t client_id_or_ip, uint16_t tcp_port,
                                       uint32_t server_ip, uint16_t server_port, const uint8_t* user_hash = nullptr);
int32_t connect_manager_add_passive_peer_pipe(CONNECT_MANAGER* cm, int32_t file_index, RESOURCE* res, DATA_PIPE* pipe);
// A BitTorrent peer that connected to us: its resource and its pipe (opened
// on the accepted connection) join the manager's peers in use. 7169 when BT
// downloads are off or the budget is spent.
int32_t connect_manager_add_passive_bt_pipe(CONNECT_MANAGER* cm, RESOURCE* res, DATA_PIPE* pipe);

// ---- pipes and sources, one at a time ----
int32_t connect_manager_open_server_pipe(CONNECT_MANAGER* cm, RESOURCE* res);
int32_t connect_manager_open_peer_pipe(CONNECT_MANAGER* cm, RESOURCE* res);
int32_t connect_manager_open_cdn_pipe(CONNECT_MANAGER* cm, RESOURCE* res);
int32_t connect_manager_close_pipe(CONNECT_MANAGER* cm, DATA_PIPE* pipe);
int32_t connect_manager_destroy_res(CONNECT_MANAGER* cm, RESOURCE* res);

// ---- the pass, modes and queries ----
int32_t connect_manager_dispatch(CONNECT_MANAGER* cm);
int32_t connect_manager_dispatch_sub(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_cdn_pass(CONNECT_MANAGER* cm);
int32_t connect_manager_pause(CONNECT_MANAGER* cm);
int32_t connect_manager_resume(CONNECT_MANAGER* cm);
uint32_t connect_manager_is_paused(CONNECT_MANAGER* cm);
int32_t connect_manager_pause_all(void);
int32_t connect_manager_resume_all(void);
// What connect_manager_pause_all does to one manager: closes its server pipes
// except HTTP pipes to a private address, its peer and CDN pipes, and parks
// its sources in use except an HTTP origin on a private address; 0.
int32_t connect_manager_release_for_pause_all(CONNECT_MANAGER* cm);
int32_t connect_manager_set_cdn_mode(CONNECT_MANAGER* cm, int32_t file_index, uint32_t on);
int32_t connect_manager_cdn_res_below_limit(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_keep_only_res(CONNECT_MANAGER* cm, RESOURCE* res);
int32_t connect_manager_set_origin_only(CONNECT_MANAGER* cm, uint32_t on);
uint32_t connect_manager_is_origin_only(CONNECT_MANAGER* cm);
int32_t connect_manager_need_server_res(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_need_peer_res(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_can_add_res(void);
int32_t connect_manager_is_idle_timeout(CONNECT_MANAGER* cm, int32_t file_index);
// 1 when the origin and every other source known were given up for good (a
// definite refusal or bad data) and no source is left to try; else 0.
int32_t connect_manager_all_sources_given_up(CONNECT_MANAGER* cm, int32_t file_index);
int32_t connect_manager_reset_idle_timeout(CONNECT_MANAGER* cm, int32_t file_index);
uint32_t connect_manager_get_speed(CONNECT_MANAGER* cm);
uint32_t connect_manager_get_server_speed(CONNECT_MANAGER* cm);
uint32_t connect_manager_get_peer_speed(CONNECT_MANAGER* cm);
uint32_t connect_manager_get_other_speed(CONNECT_MANAGER* cm);
uint32_t connect_manager_sum_sub_other_speed(CONNECT_MANAGER* cm);
uint32_t connect_manager_get_cdn_speed(CONNECT_MANAGER* cm);
uint32_t connect_manager_count_server_pipes(CONNECT_MANAGER* cm);
uint32_t connect_manager_count_server_connecting(CONNECT_MANAGER* cm);
uint32_t connect_manager_count_peer_pipes(CONNECT_MANAGER* cm);
uint32_t connect_manager_count_peer_connecting(CONNECT_MANAGER* cm);
uint32_t connect_manager_count_cdn_pipes(CONNECT_MANAGER* cm);
int32_t connect_manager_get_ostrel_speed_info(CONNECT_MANAGER* cm, int32_t file_index, OZ_OSTREL_SPEED_INFO* out);
uint32_t* connect_manager_get_stat(CONNECT_MANAGER* cm, int32_t file_index);
const char* connect_manager_get_origin_host(CONNECT_MANAGER* cm);
const char* connect_manager_get_origin_stat_query(CONNECT_MANAGER* cm);
int32_t connect_manager_has_server_url(CONNECT_MANAGER* cm, const char* text, uint32_t len);
int32_t connect_manager_bt_notify_have(CONNECT_MANAGER* cm, uint32_t piece);
int32_t connect_manager_bt_refresh_peer_ranges(CONNECT_MANAGER* cm);
// Appends the manager and each sub-manager (in file index order).
int32_t connect_manager_get_managers(CONNECT_MANAGER* cm, LIST* out);
// The lists themselves (used by the dispatcher); 0, 1624 for null arguments.
int32_t connect_manager_get_server_connecting(CONNECT_MANAGER* cm, LIST** out);
int32_t connect_manager_get_server_pipes(CONNECT_MANAGER* cm, LIST** out);
int32_t connect_manager_get_peer_connecting(CONNECT_MANAGER* cm, LIST** out);
int32_t connect_manager_get_peer_pipes(CONNECT_MANAGER* cm, LIST** out);
int32_t connect_manager_get_cdn_pipes(CONNECT_MANAGER* cm, LIST** out);
int32_t connect_manager_set_max_pipe_num(uint32_t n);
int32_t connect_manager_global_tick(void);

// The sub-manager of a file index (-1: the manager itself), or null.
CONNECT_MANAGER* connect_manager_find(CONNECT_MANAGER* cm, int32_t file_index);
