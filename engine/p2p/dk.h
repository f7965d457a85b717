// DHT and Kad module: source searches in the BitTorrent DHT (network 0, peers
// of a 20-byte info hash) and in eMule's Kad (network 1, sources of a 16-byte
// ed2k file hash). One manager per network, made by the first search of its
// network and torn down after its idle ticks; each manager has a UDP endpoint,
// a routing table (dk_rt.h), a repeating timer and its searches.
//
// Engine thread only: every entry point, the timers and the socket
// completions run there.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/rb_map.h"

struct ED2K_TAG_LIST;

// ---- status codes ----
constexpr int32_t DK_ERR_BAD_KIND = 19457;           // lookup kind without a find type; own id of a wrong length
constexpr int32_t DK_ERR_BAD_PACKET = 19458;         // packet refused (protocol byte, contact count, receiver)
constexpr int32_t DK_ERR_NO_CONTACT_ID = 19459;      // a Kad find request to a candidate without an id
constexpr int32_t DK_ERR_ALREADY_SEARCHING = 19460;  // the owner or the key is already searched
constexpr int32_t DK_ERR_NO_TABLE = 19461;           // Kad is not running (no manager / routing table)
constexpr int32_t DK_ERR_KEY_PENDING = 19462;        // a request key pending for another lookup

constexpr uint32_t DK_INDEX_DHT = 0;
constexpr uint32_t DK_INDEX_KAD = 1;
constexpr uint32_t DK_NETWORK_COUNT = 2;

constexpr uint32_t DK_DHT_ID_LEN = 20;
constexpr uint32_t DK_KAD_ID_LEN = 16;
constexpr uint32_t DK_MAX_ID_LEN = 20;

constexpr uint32_t DK_SOCKET_RECV_SIZE = 4096;
constexpr uint32_t DK_SEND_RETRY_MAX = 3;  // retries after a failed send
constexpr uint32_t DK_ROOT_NODES_MAX = 1024;
constexpr uint32_t DK_TEXT_SIZE = 256;

// A peer found on the DHT: (owner, ip in network order, port in host order).
typedef void (*DK_DHT_PEER_CALLBACK)(void* owner, uint32_t ip, uint16_t port);
// A source found on Kad: (owner, the result's 16-byte id, its tag list). The
// list holds the source's address (tag 0xFE) and ports (0xFD); it belongs to
// the caller and is cleared after the callback returns.
typedef void (*DK_KAD_SOURCE_CALLBACK)(void* owner, const uint8_t* source_id, ED2K_TAG_LIST* tags);
// 1 when the owner of a Kad search has data of the file that others may
// download; only such files are published as sources.
typedef int32_t (*DK_KAD_HAS_FILE_CALLBACK)(void* owner);

// One DHT node of a torrent's "nodes" list handed to dk_add_dht_nodes.
struct DK_NODE_ADDR {
    uint32_t ip;    // network order
    uint32_t port;  // host order
};

// ---- settings ("dk_setting.<name>"; times in ticks unless said) ----
struct DK_SETTINGS {
    uint32_t time_out_interval;  // ms per tick
    uint32_t ping_tick_cycle;
    uint32_t find_empty_bucket_cycle;
    uint32_t empty_bucket_find_node_max_num;
    uint32_t node_max_old_time;
    uint32_t once_ping_num;
    uint32_t max_wait_ping_num;
    uint32_t can_split_max_distance;
    uint32_t ping_inited_node_num;
    uint32_t res_query_interval;
    uint32_t once_find_node_num;
    uint32_t find_node_from_rt_low_limit;
    uint32_t find_node_idle_count;
    uint32_t find_node_retry_times;
    uint32_t manager_idle_count;
    uint32_t root_node_interval;
    uint32_t ping_root_node_max_times;
    uint32_t avg_node_num;
    uint32_t socket_packet_max_num;
    uint32_t find_node_max_num;
    uint32_t filter_cycle;
    uint32_t dht_bucket_k;
    uint32_t dht_bucket_max_level;
    uint32_t dht_bucket_min_level;
    char dht_cfg_path[DK_TEXT_SIZE];
    uint32_t dht_peer_save_num;
    uint32_t dht_udp_port;
    uint32_t dht_get_nearest_node_max_num;
    uint32_t dht_node_filter_low_limit;
    uint32_t kad_bucket_k;
    uint32_t kad_bucket_max_level;
    uint32_t kad_bucket_min_level;
    char kad_cfg_path[DK_TEXT_SIZE];
    uint32_t kad_peer_save_num;
    uint32_t kad_udp_port;
    uint32_t kad_get_nearest_node_max_num;
    uint32_t kad_node_filter_low_limit;
    // Derived: seconds without contact after which a node is pinged.
    uint32_t node_ping_interval;
    // "host:port;" entries of the DHT routers.
    char dht_root_nodes[DK_ROOT_NODES_MAX + 1];
    // Random text that keeps the own ids from revealing the device.
    char node_id_salt[DK_TEXT_SIZE];
};

// ---- searches ----
constexpr uint32_t DK_SEARCH_IDLE = 0;
constexpr uint32_t DK_SEARCH_RUNNING = 1;
constexpr uint32_t DK_SEARCH_FINISHED = 2;

// The header of every search; the network's body follows it.
struct DK_SEARCH {
    uint32_t index;
    uint8_t* key;  // owned copy
    uint32_t key_len;
    void* owner;
    uint32_t state;
    uint32_t tick_count;  // ticks since it finished
};

struct DK_SEARCH_OPS {
    int32_t (*alloc)(DK_SEARCH** search);
    int32_t (*start)(DK_SEARCH* search);
    int32_t (*tick)(DK_SEARCH* search);
    int32_t (*stop)(DK_SEARCH* search);
    int32_t (*free)(DK_SEARCH* search);
};

// ---- UDP endpoint ----
// (sender ip in network order, port in host order, data, length)
typedef int32_t (*DK_PACKET_HANDLER)(uint32_t ip, uint16_t port, char* data, uint32_t len);

struct DK_STATE;

struct DK_SOCKET {
    int32_t sock;
    uint16_t local_port;
    MAP pending;      // request key (in the pointer) -> the lookup (or search) that sent it
    LIST send_queue;  // DK_DATAGRAM*
    char recv_buffer[DK_SOCKET_RECV_SIZE];
    uint32_t index;
    DK_PACKET_HANDLER handler;
    DK_STATE* state;
    uint8_t sending;    // the queue's head is with the socket
    uint8_t receiving;  // a receive is outstanding
    uint8_t closing;
    uint32_t recv_errors;  // failed receives in a row
    LIST host_sends;       // buffers of sends to host names not yet completed
};

struct DK_DATAGRAM {
    uint32_t ip;    // network order
    uint16_t port;  // host order
    char* buffer;   // pw_malloc'd, owned (the record too: it may outlive the module's pools)
    uint32_t length;
    uint32_t retries;
    DK_SOCKET* endpoint;
};

struct DK_MANAGER {
    LIST searches;  // DK_SEARCH*
    uint32_t timer_id;
    uint32_t index;
    uint32_t idle_count;
    DK_SOCKET* socket;
    DK_STATE* state;
};

struct DK_ROUTING_TABLE;
struct MPOOL;

constexpr uint32_t DK_TOKEN_RING_SIZE = 256;

// A get_peers token handed out: its number and the address it went to.
struct DK_TOKEN_RECORD {
    uint32_t number;
    uint32_t ip;
    uint32_t used;  // 1 once handed out
};

// Everything the module keeps between calls.
struct DK_STATE {
    uint32_t inited;
    DK_SETTINGS settings;
    DK_SEARCH_OPS ops[DK_NETWORK_COUNT];
    DK_MANAGER* managers[DK_NETWORK_COUNT];
    DK_ROUTING_TABLE* tables[DK_NETWORK_COUNT];
    MPOOL* node_pool;       // DK_NODE (DHT nodes and Kad contacts)
    MPOOL* candidate_pool;  // DK_CANDIDATE of both networks
    MPOOL* lookup_pool;     // DK_LOOKUP
    MPOOL* bucket_pool;     // DK_BUCKET
    DK_DHT_PEER_CALLBACK dht_peer_callback;
    DK_KAD_SOURCE_CALLBACK kad_source_callback;
    DK_KAD_HAS_FILE_CALLBACK kad_has_file_callback;
    uint16_t bt_listen_port;
    uint32_t transaction_counter;  // KRPC "t" of the last query
    uint32_t token_counter;        // number of the next get_peers token
    DK_TOKEN_RECORD tokens[DK_TOKEN_RING_SIZE];
    uint32_t dropped_packets;  // malformed datagrams dropped
};

// The module state that the current call works on.
DK_STATE* dk_state();

// ---- interface of the download kernel's resource query ----
int32_t dk_init();
int32_t dk_uninit();
// index 0: DHT (20-byte info hash); index 1: Kad (16-byte ed2k hash and the file size).
int32_t dk_start_search(const uint8_t* key, uint32_t key_length, void* owner, uint64_t file_size, uint32_t index);
int32_t dk_stop_search(void* owner, uint32_t index);
// nodes: DK_NODE_ADDR* elements.
int32_t dk_add_dht_nodes(void* owner, LIST* nodes);
// 19461 when Kad is not running.
int32_t dk_add_kad_node(uint32_t ip, uint16_t udp_port, uint32_t kad_version);
int32_t dk_set_dht_peer_callback(DK_DHT_PEER_CALLBACK callback);
int32_t dk_set_kad_source_callback(DK_KAD_SOURCE_CALLBACK callback);
// The entry points above as the resource query calls them; the engine start
// installs the table (res_query_install_peer_search).
struct RES_QUERY_DHT_OPS;
const RES_QUERY_DHT_OPS* dk_res_query_ops();

// ---- set by the engine's start ----
// The engine's data folder, under which the node caches lie.
int32_t dk_set_path_source(OZR_SYSTEM_PATH_FN fn);
// The BitTorrent listening (TCP) port that announce_peer sends; 0 (the
// default) sends no announce.
int32_t dk_set_bt_listen_port(uint16_t port);
// Who tells whether a Kad search's file may be published; none: nothing is.
int32_t dk_set_kad_has_file_callback(DK_KAD_HAS_FILE_CALLBACK callback);

// ---- for the network modules (dk_rt, dk_dht, dk_kad) ----
const DK_SETTINGS* dk_settings();
int32_t dk_search_register_ops(uint32_t index, const DK_SEARCH_OPS* ops);
// The endpoint of the network's manager, or null.
DK_SOCKET* dk_get_socket(uint32_t index);
uint16_t dk_get_bt_listen_port();
void dk_dht_peer_notify(void* owner, uint32_t ip, uint16_t port);
void dk_kad_source_notify(void* owner, const uint8_t* source_id, ED2K_TAG_LIST* tags);
int32_t dk_kad_owner_has_file(void* owner);
// Counts a datagram that was dropped as malformed.
void dk_count_dropped_packet();
// The node cache path of the network under the data folder; 0, or -1 when
// the cache is not used (no data folder, or a path that does not fit).
int32_t dk_cache_path(uint32_t index, char* out, uint32_t size);

// Endpoint. On an error status the caller keeps buf. -1: queue over its
// limit; 19462: key pending for another lookup.
int32_t dk_socket_queue_packet(DK_SOCKET* sock, uint32_t ip, uint16_t port, char* buf, uint32_t len, void* lookup,
                               uint32_t key);
// Sends to a host name (bootstrap pings); the buffer is freed when the send completes.
int32_t dk_socket_send_to_host(DK_SOCKET* sock, const char* host, uint16_t port, char* buf, uint32_t len);
// The lookup pending under key, or null.
void* dk_socket_find_pending(DK_SOCKET* sock, uint32_t key);
// Forgets every key pending for lookup.
void dk_socket_remove_pending(DK_SOCKET* sock, const void* lookup);
