// DNS resolver thread with its cache of answers.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"

constexpr uint32_t DNS_CACHE_SIZE = 29;
constexpr uint32_t DNS_CACHE_NONE = 29;  // index meaning "none"
constexpr uint32_t DNS_HOST_MAX = 128;   // host text of at most 127 characters
constexpr uint32_t DNS_MAX_ADDRESSES = 12;
constexpr uint32_t DNS_TTL_MS = 3600000;       // lifetime of a resolved address
constexpr uint32_t DNS_FAILURE_TTL_MS = 5000;  // a failed name is remembered 5 s

struct DNS_CACHE_ENTRY {
    char host[DNS_HOST_MAX];
    uint32_t host_len;                      // counting the terminating zero
    uint32_t addresses[DNS_MAX_ADDRESSES];  // IPv4, network order
    uint32_t ttl_ms[DNS_MAX_ADDRESSES];
    uint32_t resolved_at_ms;
    uint32_t count;
    int32_t error;  // 0, or 2750 for a name that did not resolve
    // The name's IPv6 addresses, in the resolver's order (network order).
    uint8_t addresses6[DNS_MAX_ADDRESSES][16];
    uint32_t count6;
};

struct DNS_CACHE {
    DNS_CACHE_ENTRY entries[DNS_CACHE_SIZE];
    uint32_t recent_prev[DNS_CACHE_SIZE];
    uint32_t recent_next[DNS_CACHE_SIZE];
    uint32_t recent_head;  // least recently used
    uint32_t recent_tail;  // most recently used
    uint32_t expiry_prev[DNS_CACHE_SIZE];
    uint32_t expiry_next[DNS_CACHE_SIZE];
    uint32_t expiry_head;  // soonest expiry
    uint32_t expiry_tail;
    uint32_t bucket_heads[DNS_CACHE_SIZE];
    uint32_t bucket_next[DNS_CACHE_SIZE];
    uint32_t used;  // slots handed out so far
};

// Cache (used by the DNS thread only; public for tests).
void dns_cache_clear(DNS_CACHE* cache);
// 0 and a copy in *out for an entry of host that has not expired at now_ms;
// -1 when none; 1624 for null arguments. host_len counts the terminating zero.
int32_t dns_cache_get(DNS_CACHE* cache, const char* host, uint32_t host_len, uint32_t now_ms, DNS_CACHE_ENTRY* out);
// Stores the entry (an unexpired entry of the same host stays unchanged); 0, 1624.
int32_t dns_cache_put(DNS_CACHE* cache, const DNS_CACHE_ENTRY* entry, uint32_t now_ms);

// Thread (engine thread calls). *completion_notice: read end of the
// completion notice for the engine's notice set.
int32_t dns_thread_start(int* completion_notice);
int32_t dns_thread_stop(void);
int32_t dns_thread_submit(MSG* msg);
// Cancel (new_state 3) or time-out (4): withdrawn when still queued.
int32_t dns_thread_cancel(MSG* msg, uint8_t new_state);
int32_t dns_thread_collect(MSG** msg);
