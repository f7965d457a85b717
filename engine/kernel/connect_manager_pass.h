// Connect manager passes: the steps of connect_manager_dispatch (failed pipes
// and retries, speeds and ranking, the slump check, the slow-pipe filter and
// the pipe allowances), and what the connect manager's two source files
// share: the pipe types by source type, the clock and the list helpers. Internal to the connect manager. Engine thread
// only.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager.h"

// The shortest pause before a failed source is tried again, whatever the
// settings say: a retry never runs in a burst of passes.
constexpr uint32_t CM_MIN_RETRY_PAUSE_MS = 1000;

// The pipe type registered for a source type, or null.
const PIPE_TYPE_OPS* cm_pipe_type(uint32_t resource_type);
// Engine milliseconds (the test clock when one is set).
uint32_t cm_now_ms(void);
// A random number (0 .. 2^31-1).
uint32_t cm_random(void);
// Milliseconds from `since` to `now`, 0 when `since` lies ahead.
uint32_t cm_elapsed_ms(uint32_t now, uint32_t since);

// ---- list helpers ----
LIST_NODE* cm_list_find(LIST* list, const void* data);
// Removes the item; true when it was there.
bool cm_list_remove(LIST* list, const void* data);
// Moves the item from one list to the end of another; false when it was not
// in the first (then nothing moves).
bool cm_list_move(LIST* from, LIST* to, void* data);

// ---- pipes and sources ----
bool cm_is_server_res(const RESOURCE* res);
// Closes and frees a pipe (its source's best speed kept, its holder told,
// the counts lowered; a CDN pipe leaves the manager's pipe count alone).
// The caller has taken it off its list.
void cm_close_pipe(CONNECT_MANAGER* cm, DATA_PIPE* pipe, bool cdn);
// Refreshes a downloading pipe's speed through its type; the new speed.
uint32_t cm_refresh_pipe_speed(DATA_PIPE* pipe);
// A first connection or download of a source that never failed: the
// statistics counters (servers, peers by kind and address, CDN peers).
void cm_count_first_connect(CONNECT_MANAGER* cm, RESOURCE* res);
// Opens a pipe on a source taken from `from` (server or peer side): moves it
// to the side's using list on success, to its discarded list otherwise.
// True when a pipe was opened.
bool cm_take_source(CONNECT_MANAGER* cm, LIST* from, RESOURCE* res, bool server);

// ---- steps of the pass ----
int32_t connect_manager_update(CONNECT_MANAGER* cm);
int32_t connect_manager_purge_discarded(CONNECT_MANAGER* cm);
int32_t connect_manager_reap_pipes(CONNECT_MANAGER* cm, LIST* pipes, LIST* using_list, LIST* retry, LIST* discarded,
                                   bool connecting);
int32_t connect_manager_score_res(CONNECT_MANAGER* cm, RESOURCE* res, LIST* retry);
int32_t connect_manager_set_retry(CONNECT_MANAGER* cm, RESOURCE* res);
int32_t connect_manager_promote_pipes(CONNECT_MANAGER* cm, LIST* connecting, LIST* connected);
uint32_t connect_manager_refresh_speeds(CONNECT_MANAGER* cm, LIST* connected);
uint32_t connect_manager_choked_rank(CONNECT_MANAGER* cm, DATA_PIPE* pipe);
int32_t connect_manager_slump_check(CONNECT_MANAGER* cm, bool server);
int32_t connect_manager_sort_pipes(LIST* pipes);
int32_t connect_manager_filter_slow(CONNECT_MANAGER* cm, bool server);
bool connect_manager_is_slow(CONNECT_MANAGER* cm, DATA_PIPE* pipe);
uint32_t connect_manager_server_allowance(CONNECT_MANAGER* cm);
uint32_t connect_manager_peer_allowance(CONNECT_MANAGER* cm);
int32_t connect_manager_open_server_pipes(CONNECT_MANAGER* cm);
int32_t connect_manager_open_extra_server_pipes(CONNECT_MANAGER* cm, uint32_t n);
int32_t connect_manager_open_peer_pipes(CONNECT_MANAGER* cm);
