// RESOURCE: the base record of every source of a file (HTTP or FTP server,
// peer of the service's network, BitTorrent peer, eMule peer). Each
// protocol's resource record begins with it. Engine thread only.
#pragma once

#include <cstdint>

constexpr uint32_t RESOURCE_TYPE_PEER = 101;  // peer of the service's network (also CDN peers)
constexpr uint32_t RESOURCE_TYPE_HTTP = 102;
constexpr uint32_t RESOURCE_TYPE_FTP = 103;
constexpr uint32_t RESOURCE_TYPE_BT = 104;
constexpr uint32_t RESOURCE_TYPE_EMULE = 105;
constexpr uint32_t RESOURCE_TYPE_CDN = 106;  // argument only ("add as a CDN server"); never stored

constexpr uint32_t RESOURCE_STATE_NEW = 0;
constexpr uint32_t RESOURCE_STATE_COUNTED = 1;    // counted in the statistics
constexpr uint32_t RESOURCE_STATE_ABANDONED = 2;  // fatal error: pipes closed, discarded

constexpr uint32_t RESOURCE_DEFAULT_MAX_RETRY = 3;
constexpr uint32_t RESOURCE_NO_RETRY_LIMIT = 0xFFFFFFFF;
constexpr uint32_t RESOURCE_LEVEL_CDN = 255;

struct RESOURCE {
    uint32_t type;              // RESOURCE_TYPE_*
    uint32_t state;             // RESOURCE_STATE_*
    uint32_t retry_count;       // failures so far
    uint32_t max_retry;         // failures allowed; RESOURCE_NO_RETRY_LIMIT: no limit
    uint32_t retry_wait;        // seconds before a peer resource is tried again
    uint32_t last_fail_time;    // engine clock, ms
    uint32_t pipe_count;        // pipes open on it
    uint32_t connecting_count;  // its pipes in a connecting list
    uint32_t max_speed;         // best pipe speed it ever gave, bytes/s
    uint32_t err_code;          // last error a pipe reported for it
    uint32_t score;             // retry order key (lower first)
    uint32_t bad_data_count;    // blocks from it that failed their check
    void* holder;               // outside record whose second word is set to 1 when the resource ends
    uint32_t level;             // RESOURCE_LEVEL_CDN for a CDN server; peers carry the hub's level
};

// Clears the record, sets type and max_retry 3; 0 (1624 for null).
int32_t resource_init(RESOURCE* res, uint32_t type);
// Frees nothing; 0.
int32_t resource_uninit(RESOURCE* res);

uint32_t resource_get_type(const RESOURCE* res);
uint32_t resource_get_state(const RESOURCE* res);
int32_t resource_set_state(RESOURCE* res, uint32_t state);
uint32_t resource_get_level(const RESOURCE* res);
int32_t resource_set_level(RESOURCE* res, uint32_t level);
int32_t resource_set_err_code(RESOURCE* res, uint32_t err_code);
int32_t resource_set_max_retry(RESOURCE* res, uint32_t max_retry);
// Adds 1 to bad_data_count and returns the new count (0 for null).
uint32_t resource_inc_bad_data_count(RESOURCE* res);
