// Routing tables and lookups of the DHT and Kad module: a tree of k-buckets
// per network with its split rule, aging pings, the node cache file,
// bootstrap and refresh lookups of empty buckets; iterative lookups with a
// slowly tightening distance threshold.
//
// Ids are byte strings, most significant bit first: 20 bytes for the DHT, 16
// for Kad. The distance of two ids is their XOR, compared from the first byte.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/p2p/dk.h"
#include "engine/runtime/bitmap.h"
#include "engine/runtime/list.h"
#include "engine/runtime/rb_map.h"

// One node of a table (a Kad contact also has its TCP port and version).
struct DK_NODE {
    uint8_t id[DK_MAX_ID_LEN];
    uint32_t ip;          // network order
    uint16_t port;        // UDP, host order
    uint32_t last_seen;   // seconds since 1970
    uint32_t unanswered;  // pings without an answer
    uint16_t tcp_port;    // Kad
    uint8_t version;      // Kad version
};

struct DK_RT_PARAMS {
    uint32_t max_level;
    uint32_t min_level;
    uint32_t k;
    uint32_t can_split_distance;
    uint32_t index;
    uint32_t id_len;
};

struct DK_BUCKET {
    DK_BUCKET* parent;
    DK_BUCKET* left;
    DK_BUCKET* right;
    LIST nodes;     // DK_NODE*, oldest contact first (leaves only)
    BITMAP prefix;  // a 0 bit, then the distance bits leading here; bit count = level = depth + 1
    const DK_RT_PARAMS* params;
};

// A contact waiting for a ping.
struct DK_CONTACT {
    uint32_t ip;
    uint16_t port;
    uint8_t version;
};

struct DK_PING_QUEUE {
    LIST contacts;  // DK_CONTACT*
};

constexpr uint32_t DK_RT_STARTING = 0;
constexpr uint32_t DK_RT_SELF_LOOKUP = 1;
constexpr uint32_t DK_RT_READY = 2;

struct DK_LOOKUP;

struct DK_ROUTING_TABLE {
    DK_BUCKET* root;
    DK_RT_PARAMS params;
    uint8_t own_id[DK_MAX_ID_LEN];
    uint32_t has_own_id;
    DK_PING_QUEUE ping_queue;
    LIST lookups;  // DK_LOOKUP*: the self lookup and bucket refreshes
    uint32_t tick_count;
    uint32_t bootstrap_attempts;
    uint32_t index;
    uint32_t state;
    uint32_t loaded_entries;  // node cache entries read by the last load
};

// A node that a lookup will query.
struct DK_CANDIDATE {
    uint32_t ip;
    uint16_t port;
    uint32_t queries;
    uint8_t id[DK_KAD_ID_LEN];  // Kad: the contact's id when known
    uint8_t has_id;
    uint8_t version;
};

// (lookup, responder ip, port, Kad version, the reply: a KRPC "r" dictionary
// for the DHT, a DK_KAD_ENTRIES for Kad)
typedef void (*DK_REPLY_HANDLER)(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, void* reply);
// Builds a query to the candidate: a new buffer, its length and request key.
typedef int32_t (*DK_QUERY_MAKER)(DK_CANDIDATE* candidate, const uint8_t* target, uint8_t kind, char** buf,
                                  uint32_t* len, uint32_t* key);

constexpr uint32_t DK_LOOKUP_SEEDING = 0;
constexpr uint32_t DK_LOOKUP_RUNNING = 1;
constexpr uint32_t DK_LOOKUP_FINISHED = 2;

constexpr uint8_t DK_KIND_NODE = 0;        // self lookup or refresh
constexpr uint8_t DK_KIND_KAD_SOURCE = 4;  // Kad source search
constexpr uint8_t DK_KIND_DHT_PEERS = 9;   // DHT peer search

struct DK_LOOKUP {
    DK_REPLY_HANDLER reply_handler;
    DK_QUERY_MAKER query_maker;
    uint8_t target[DK_MAX_ID_LEN];
    uint32_t target_len;
    LIST candidates;  // DK_CANDIDATE*
    SET seen;         // 31-bit key hashes (held in the pointers)
    uint8_t threshold[DK_MAX_ID_LEN];
    uint32_t has_threshold;
    uint8_t saved[DK_MAX_ID_LEN];
    uint32_t closer_count;
    uint32_t state;
    uint32_t index;
    uint8_t kind;
    uint32_t answered;
    uint32_t idle_ticks;
    uint32_t seed_count;
    uint32_t filter_limit;
    void* user;  // the search that runs it, or null
};

// ---- key hash ----
uint32_t dk_key_hash(const uint8_t* bytes, uint32_t len, uint32_t a, uint16_t b);

// ---- tables (one per manager) ----
int32_t dk_rt_create(uint32_t index);
int32_t dk_rt_destroy(uint32_t index);
int32_t dk_rt_on_tick(DK_ROUTING_TABLE* table);
int32_t dk_rt_is_ready(uint32_t index);
// The network's table, or null.
DK_ROUTING_TABLE* dk_rt_get(uint32_t index);

int32_t dk_node_create(const uint8_t* id, uint32_t len, uint32_t ip, uint16_t port, DK_NODE** node);
int32_t dk_kad_node_create(const uint8_t* id, uint32_t len, uint32_t ip, uint16_t udp_port, uint16_t tcp_port,
                           uint8_t version, DK_NODE** node);
void dk_node_free(DK_NODE* node);
// Inserts the node; -1 when it does not fit (the caller frees it).
int32_t dk_rt_add_node(DK_ROUTING_TABLE* table, DK_NODE* node);
// Makes a node and inserts it, freeing it when it does not fit.
int32_t dk_rt_insert(uint32_t index, const uint8_t* id, uint32_t len, uint32_t ip, uint16_t port, uint16_t tcp_port,
                     uint8_t version);
// 19461 without a table; queues the contact for a ping when force is 1 or the table is not ready.
int32_t dk_add_contact(uint32_t index, uint32_t ip, uint16_t port, uint8_t kad_version, int32_t force);
// Appends up to *count nodes nearest to target (DK_NODE*, still the table's);
// *count is left with the places not filled.
int32_t dk_rt_get_nearest(DK_ROUTING_TABLE* table, const uint8_t* target, LIST* list, uint32_t* count);
const uint8_t* dk_rt_get_own_id(DK_ROUTING_TABLE* table);
uint32_t dk_rt_node_count(DK_ROUTING_TABLE* table);
// Writes the node cache now.
int32_t dk_rt_save(DK_ROUTING_TABLE* table);
// 1 for an address and port that a node may have (not 0, broadcast or multicast; port not 0).
int32_t dk_addr_is_usable(uint32_t ip, uint16_t port);

// ---- candidates (also the Kad source-request list) ----
int32_t dk_candidate_alloc(DK_CANDIDATE** candidate);  // zeroed
void dk_candidate_free(DK_CANDIDATE* candidate);

// ---- lookups ----
int32_t dk_lookup_alloc(DK_LOOKUP** lookup);
void dk_lookup_free(DK_LOOKUP* lookup);
int32_t dk_lookup_init(uint32_t index, DK_LOOKUP* lookup, const uint8_t* target, uint32_t len, uint8_t kind);
int32_t dk_lookup_tick(DK_LOOKUP* lookup);
int32_t dk_lookup_stop(DK_LOOKUP* lookup);
int32_t dk_lookup_add_candidate(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, const uint8_t* id,
                                uint32_t len);
uint32_t dk_lookup_get_state(DK_LOOKUP* lookup);
int32_t dk_lookup_consider_node(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, const uint8_t* id,
                                uint32_t len);
int32_t dk_lookup_on_answer(DK_LOOKUP* lookup, uint32_t ip, uint16_t port);
