// Global connect manager: the one engine-wide record that knows every connect
// manager (task managers and sub-managers alike), counts the sources held by
// all tasks together (checked against "connect_manager.max_res_num"), and
// carries the engine-wide pause that frees the network for a priority engine
// HTTP request. It also holds the budgets of a cross-task pipe strategy,
// which "connect_manager.is_use_global_strategy" switches on; the settings
// load always forces that to 0, so the strategy never runs here and its hooks
// do nothing. Created at connect-manager module init, freed at its uninit.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager.h"
#include "engine/runtime/list.h"

struct GLOBAL_CONNECT_MANAGER {
    uint32_t max_pipes;         // "connect_manager.global_max_pipe_num" at creation
    uint32_t test_pipes;        // "connect_manager.global_test_speed_pipe_num"
    uint32_t filter_pipes;      // "connect_manager.global_max_filter_pipe_num"
    uint32_t strategy_pipes;    // pipes of managers taking part in the strategy; 0
    uint32_t free_pipes;        // 0
    uint32_t max_connecting;    // "connect_manager.global_max_connecting_pipe_num"
    LIST managers;              // CONNECT_MANAGER pointers, in registration order
    LIST pipe_entries;          // strategy entries for pipes; empty
    LIST res_entries;           // strategy entries for sources; empty
    uint32_t strategy_on;       // "connect_manager.is_use_global_strategy" (always 0)
    CM_SPEED_BUDGET budget;     // the strategy's speed budget; cleared
    uint32_t strategy_tasks;    // 0
    uint32_t ticks;             // strategy tick counter; 0
    uint32_t global_res_count;  // sources held by all managers (CDN sources excepted)
};

// Allocates the record (the allocator's error returned), clears the pause,
// takes the budgets from the settings block and creates the entry pools.
int32_t global_connect_manager_init(void);
// Frees the entries, the pools and the record; 0.
int32_t global_connect_manager_uninit(void);
// The record, or null before init.
GLOBAL_CONNECT_MANAGER* global_connect_manager_get(void);

// cm->in_global := 0 and appended to the managers; 0 or the list's error
// (1624 without a record or manager).
int32_t global_connect_manager_register(CONNECT_MANAGER* cm);
// Removed from the managers; 0 (also when it was not there).
int32_t global_connect_manager_unregister(CONNECT_MANAGER* cm);
uint32_t global_connect_manager_strategy_on(void);

// When not paused: every registered manager releases its pipes as for
// connect_manager_pause_all, then the pause holds (no manager runs a pass).
int32_t global_connect_manager_pause_all(void);
// When paused: the pause ends and every registered manager runs a pass, in
// registration order.
int32_t global_connect_manager_resume_all(void);
uint32_t global_connect_manager_is_paused(void);

// 1 while the engine-wide source count is below "connect_manager.max_res_num".
int32_t global_connect_manager_res_below_limit(void);
int32_t global_connect_manager_res_added(void);
int32_t global_connect_manager_res_removed(void);
uint32_t global_connect_manager_res_count(void);
// The strategy's periodic step: nothing while the strategy is off.
int32_t global_connect_manager_tick(void);
