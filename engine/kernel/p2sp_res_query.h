// P2SP resource query: when and with what a P2SP task asks the source hub
// (file information and more server URLs), the peer hub and the peer tracker
// (peers of the service's network) and the CDN manager (CDN peers), what it
// does with each answer, and how it asks again. The servers and peers of an
// answer reach the task through the resource-query sinks; every callback
// gets the task's query_sink back and first checks that the task still
// exists (else 4208). Engine thread only.
#pragma once

#include <cstdint>

struct P2SP_TASK;
struct MSG_INFO;

constexpr uint32_t P2SP_QUERY_TIMER_MS = 120000;       // both retry timers
constexpr uint64_t P2SP_LEAVE_ORIGIN_ONLY = 10485760;  // a hub-known file above this leaves origin-only mode
constexpr uint32_t P2SP_WANTED_RES_NUM = 20;
constexpr uint32_t P2SP_URL_VARIANT_NONE = 5;  // no re-encoding of the origin URL is left

// Starts the queries of a task; 0, 4219 (by content id without one), 4218
// (by URL without one), or the error of a query that could not start.
int32_t p2sp_task_query_res(P2SP_TASK* task);
// The CDN manager, the peer hub and the peer tracker; 0.
int32_t p2sp_task_query_peer_hubs(P2SP_TASK* task, const uint8_t* cid, const uint8_t* gcid, uint64_t size,
                                  uint32_t bonus);
// Cancels the queries still asking and both query timers; 0.
int32_t p2sp_task_cancel_queries(P2SP_TASK* task);

// ---- answers (the resource queries' callbacks; user: the task's query_sink) ----
int32_t p2sp_task_on_shub_answer(void* user, int32_t result, uint8_t not_found, uint64_t size, const uint8_t* cid,
                                 const uint8_t* gcid, uint32_t value_b, const uint8_t* block_hashes,
                                 uint32_t block_hash_len, uint32_t value_a, uint8_t value_d, const char* ext,
                                 uint32_t value_c);
int32_t p2sp_task_on_phub_answer(void* user, int32_t result, uint8_t result_byte, uint32_t interval);
int32_t p2sp_task_on_tracker_answer(void* user, int32_t result, uint8_t result_byte, uint32_t interval,
                                    uint32_t value_e);
int32_t p2sp_task_on_cdn_manager_answer(int32_t error, void* user, uint32_t failure, uint32_t end, const char* address,
                                        uint16_t port);

// ---- timers (user data: the task's query_sink) ----
int32_t p2sp_task_on_shub_timer(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed_ms,
                                uint32_t msg_id);
int32_t p2sp_task_on_peer_query_timer(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed_ms,
                                      uint32_t msg_id);

// The next re-encoding of the origin URL for the source hub, from *variant
// (0 to 4) on: 0 with out (1024 bytes) set and *variant moved on; -1 when
// none is left (*variant := 5); 4221 when the URL cannot be normalised.
int32_t p2sp_task_next_url_variant(uint32_t* variant, const char* origin_url, char* out);
