// DATA_PIPE: the base record of every pipe (one connection to one resource
// that downloads ranges). Each protocol's pipe record begins with it. Ranges
// are kept in task coordinates; the operations that take or give a pipe
// range convert through the pipe's interface. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/pipe_interface.h"
#include "engine/kernel/pipe_type_ops.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/range_list.h"

constexpr uint32_t PIPE_TYPE_PEER = 201;
constexpr uint32_t PIPE_TYPE_HTTP = 202;
constexpr uint32_t PIPE_TYPE_FTP = 203;
constexpr uint32_t PIPE_TYPE_BT = 204;
constexpr uint32_t PIPE_TYPE_EMULE = 205;

constexpr uint32_t PIPE_STATE_CREATED = 0;
constexpr uint32_t PIPE_STATE_CONNECTING = 1;
constexpr uint32_t PIPE_STATE_CONNECTED = 2;
constexpr uint32_t PIPE_STATE_CHOKED = 3;
constexpr uint32_t PIPE_STATE_DOWNLOADING = 4;
constexpr uint32_t PIPE_STATE_FAILED = 5;

constexpr uint32_t PIPE_DISPATCH_TIME_NEVER = 0xFFFFFFFF;

struct DOWNLOAD_TASK;

struct DATA_PIPE {
    uint32_t type;           // PIPE_TYPE_*
    uint32_t test_start;     // ms from which the pipe's speed may be judged; 0 at init
    uint32_t speed;          // current speed, bytes/s
    uint32_t rank_speed;     // sort key of the connected pipes
    uint32_t slow_passes;    // consecutive passes found too slow
    uint32_t max_speed;      // best speed of this pipe
    uint32_t flag_a;         // pipe-type bookkeeping; 1 at init
    uint32_t flag_b;         // pipe-type bookkeeping; 1 at init
    uint32_t state;          // PIPE_STATE_*
    RANGE_LIST have_ranges;  // what the source is known to have (task coordinates); empty: no restriction
    RANGE_LIST assigned;     // handed to this pipe and not yet done (task coordinates)
    RANGE cur_range;         // being downloaded now (task coordinates); {0,0} none
    uint32_t type_word_a;    // pipe-type words, cleared at init
    uint32_t type_word_b;
    uint32_t restart_range;  // 1: the next dispatched range goes with the restart flag, then cleared
    uint32_t type_word_c;    // pipe-type word, cleared at init
    void* holder;            // outside record whose second word is set to 1 when the pipe is closed
    uint32_t wait_buffer;    // 1 while waiting for a free data buffer
    uint32_t dispatch_time;  // ms of the last dispatch; PIPE_DISPATCH_TIME_NEVER never
    RESOURCE* resource;      // the source
    PIPE_INTERFACE* iface;   // the owner's interface; null until bound
    void* data_owner;        // the task's data manager (P2SP, BitTorrent or eMule)
    uint32_t type_word_d;    // pipe-type word
    // The table of the pipe's type; set by its creation.
    const PIPE_TYPE_OPS* ops;
};

int32_t data_pipe_init(DATA_PIPE* pipe, uint32_t type, RESOURCE* resource, void* data_owner);
// Empties both range lists; 0.
int32_t data_pipe_uninit(DATA_PIPE* pipe);
int32_t data_pipe_set_interface(DATA_PIPE* pipe, PIPE_INTERFACE* iface);
// The interface's file index (-1 unbound).
int32_t data_pipe_get_file_index(const DATA_PIPE* pipe);
int32_t data_pipe_set_wait_buffer(DATA_PIPE* pipe, uint32_t wait);
uint32_t data_pipe_get_wait_buffer(const DATA_PIPE* pipe);

// cur_range in pipe coordinates; {0,0} when it has no units.
int32_t data_pipe_get_cur_range(DATA_PIPE* pipe, RANGE* out);
int32_t data_pipe_get_cur_range_raw(const DATA_PIPE* pipe, RANGE* out);
int32_t data_pipe_set_cur_range_raw(DATA_PIPE* pipe, const RANGE* task_range);
// Converts a pipe range to task coordinates and stores it.
int32_t data_pipe_set_cur_range(DATA_PIPE* pipe, const RANGE* pipe_range);
int32_t data_pipe_clear_cur_range(DATA_PIPE* pipe);
// Stores the conversion of the empty range.
int32_t data_pipe_clear_cur_range_via_interface(DATA_PIPE* pipe);
int32_t data_pipe_range_to_pipe(DATA_PIPE* pipe, const RANGE* task_range, RANGE* out);

// have_ranges ("downloaded": what the source has)
int32_t data_pipe_add_downloaded_range(DATA_PIPE* pipe, const RANGE* pipe_range);
// The same, only when the BitTorrent data manager still needs the range.
int32_t data_pipe_add_downloaded_range_if_needed(DATA_PIPE* pipe, const RANGE* pipe_range);
uint32_t data_pipe_get_downloaded_count(const DATA_PIPE* pipe);
int32_t data_pipe_clear_downloaded_ranges(DATA_PIPE* pipe);

// assigned
int32_t data_pipe_add_assigned_range(DATA_PIPE* pipe, const RANGE* pipe_range);
uint32_t data_pipe_get_assigned_count(const DATA_PIPE* pipe);
int32_t data_pipe_clear_assigned_ranges(DATA_PIPE* pipe);
// First run of assigned in pipe coordinates; {0,0} when empty.
int32_t data_pipe_get_first_assigned_range(DATA_PIPE* pipe, RANGE* out);
int32_t data_pipe_remove_assigned_range(DATA_PIPE* pipe, const RANGE* pipe_range);
// assigned := its overlap with have_ranges (unchanged when either is empty).
int32_t data_pipe_remove_downloaded_from_assigned(DATA_PIPE* pipe);

// The owning task; null when unbound or without data owner.
DOWNLOAD_TASK* data_pipe_get_task(const DATA_PIPE* pipe);
