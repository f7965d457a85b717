// Dispatcher: each task's planner of who fetches what. On a timer, and soon
// after a pipe runs out of work or the play position moves, it lets the
// connect manager run its pass, then decides which ranges of the file each
// downloading pipe fetches next. It reads what is still needed from the data
// side through DISPATCHER_DATA_OPS and hands ranges to pipes through their
// interface (change_range). Four cases: size unknown, origin only, normal,
// and play mode, where ranges near the play position come first and are
// sized by each pipe's speed. Near the end the last ranges are fetched by
// two pipes at once.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/rb_map.h"

constexpr uint32_t DISPATCHER_TIMER_KIND_TICK = 10;  // the repeating pass timer
constexpr uint32_t DISPATCHER_TIMER_KIND_SOON = 11;  // the one-shot early pass
constexpr int32_t DISPATCHER_NO_POS = -1;
constexpr uint32_t DISPATCHER_NO_TIME = 0xFFFFFFFFu;
// The open range handed to one server pipe while the size is unknown.
constexpr uint32_t DISPATCHER_OPEN_COUNT = 0xFFFFFFFFu;

struct DISPATCHER {
    DISPATCHER_DATA_OPS data_ops;  // copy of the data side's table
    CONNECT_MANAGER* cm;
    RANGE_LIST assigned;        // ranges handed to pipes in the last pass (and since)
    RANGE_LIST multi_assigned;  // ranges handed out a second time
    RANGE_LIST vod_assigned;    // play mode
    RANGE_LIST vod_assigned2;
    uint32_t total;       // play mode: pipes taking part in the last pass; 0 otherwise
    int32_t first_pos;    // unit at which the needed data begins, once handed out; -1 otherwise
    uint32_t first_time;  // ms when first_pos was handed out; DISPATCHER_NO_TIME none
    uint32_t tick_timer;  // repeating pass timer; 0 none
    uint32_t soon_timer;  // one-shot early pass; 0 when none is pending
    MAP refetch;          // pipe -> the error block it fetches again (packed RANGE)
};

// Reads the settings, creates the item pool; 0 or the first failure.
int32_t dispatcher_module_init(void);
// Destroys the pool; 0.
int32_t dispatcher_module_uninit(void);

int32_t dispatcher_init(DISPATCHER* d, const DISPATCHER_DATA_OPS* data_ops, CONNECT_MANAGER* cm);
int32_t dispatcher_uninit(DISPATCHER* d);
// Starts the repeating timer and runs one pass at once.
int32_t dispatcher_start(DISPATCHER* d);
// Cancels both timers.
int32_t dispatcher_stop(DISPATCHER* d);
// One pass: the connect manager's pass, then the ranges.
int32_t dispatcher_dispatch(DISPATCHER* d);
// A pipe wants work.
int32_t dispatcher_pipe_changed(DISPATCHER* d, DATA_PIPE* pipe);
// A pass soon (a one-shot timer of 0 ms unless one is pending).
int32_t dispatcher_vod_changed(DISPATCHER* d);

// The cases of a pass and of a single pipe.
int32_t dispatcher_dispatch_unknown_size(DISPATCHER* d);
int32_t dispatcher_dispatch_origin(DISPATCHER* d);
int32_t dispatcher_dispatch_normal(DISPATCHER* d);
int32_t dispatcher_dispatch_vod(DISPATCHER* d);
int32_t dispatcher_dispatch_pipe(DISPATCHER* d, DATA_PIPE* pipe);
int32_t dispatcher_dispatch_vod_pipe(DISPATCHER* d, DATA_PIPE* pipe);
// Hands a range to a pipe; 1 accepted (an absent pipe or an empty range
// counts as done), 0 refused.
int32_t dispatcher_give(DISPATCHER* d, DATA_PIPE* pipe, const RANGE* range);
