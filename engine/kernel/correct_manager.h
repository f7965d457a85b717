// Correct manager: the blocks that failed their SHA-1 check, the resources
// that delivered them, how often each failed, and the need list (ranges to
// fetch before anything else). A resource that sends bad blocks too often
// is abandoned (state 2). Used by the data side of P2SP, BitTorrent and
// eMule tasks; the dispatcher reads the error blocks and their states.
//
// Engine thread only; no locks.
#pragma once

#include <cstdint>

#include "engine/kernel/resource.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

// Error-block states, as the dispatcher reads them.
constexpr uint32_t CM_BLOCK_SHARED = 0;       // several resources delivered it, none suspected
constexpr uint32_t CM_BLOCK_AVOID = 1;        // fetch it from resources other than the suspected ones
constexpr uint32_t CM_BLOCK_ORIGIN_ONLY = 2;  // only the origin resource is trusted for it

// Results of correct_manager_add_error_block.
constexpr int32_t CM_FIRST_FAILURE_SHARED = -1;  // first failure of a block from several sources
constexpr int32_t CM_FETCH_AGAIN = -2;           // fetch again, avoiding the suspects
constexpr int32_t CM_ORIGIN_ONLY = -3;           // only the origin can be trusted
constexpr int32_t CM_GIVE_UP = -4;               // the block failed too often

struct CORRECT_MANAGER {
    LIST error_blocks;  // CM_ERROR_BLOCK records, ascending by index
    RANGE_LIST need;    // ranges to fetch before anything else
    RESOURCE* origin;   // the resource of the user's URL; may be null
};

// An error block; its range comes first, so a list of error blocks is also a
// list of ranges (correct_manager_range_overlaps).
struct CM_ERROR_BLOCK {
    RANGE block;
    uint32_t failures;  // 1 when created
    uint32_t state;     // CM_BLOCK_*
    LIST resources;     // every resource that delivered part of it at some failure, each once
};

// Settings: "correct_manager.server_max_correct_num" (5, bad blocks after
// which an HTTP, FTP or other non-peer resource is abandoned),
// "correct_manager.peer_max_correct_num" (4, the same for a peer, type 101),
// "correct_manager.max_correct_times" (5, failures of one block after which
// it is given up), "correct_manager.min_alloc_error_block_num" (5, the
// error-block pool's count).
int32_t correct_manager_load_settings(void);
int32_t correct_manager_pool_create(void);
int32_t correct_manager_pool_destroy(void);
uint32_t correct_manager_get_max_correct_times(void);

int32_t correct_manager_init(CORRECT_MANAGER* cm);
// Frees every error block (with its resource list) and the need list; 0.
int32_t correct_manager_uninit(CORRECT_MANAGER* cm);
int32_t correct_manager_set_origin(CORRECT_MANAGER* cm, RESOURCE* resource);

int32_t correct_manager_add_need_range(CORRECT_MANAGER* cm, const RANGE* range);
int32_t correct_manager_add_need_ranges(CORRECT_MANAGER* cm, const RANGE_LIST* ranges);
// Removed from need (nothing when need is empty).
int32_t correct_manager_delete_need_ranges(CORRECT_MANAGER* cm, const RANGE_LIST* ranges);
int32_t correct_manager_clear_need_ranges(CORRECT_MANAGER* cm);

// A block that failed its check, with the resources whose delivered units
// overlap it (empty or null when no single source could be blamed). Returns
// a CM_* result, 0 for a record in an unknown state, 1025 when no record can
// be made, 1624 for a missing argument.
int32_t correct_manager_add_error_block(CORRECT_MANAGER* cm, const RANGE* block, LIST* resources);
// Drops every error block (the data side starts over); 0.
int32_t correct_manager_clear_error_blocks(CORRECT_MANAGER* cm);
// The record with exactly this index and num is removed and freed (the
// block checked good); 0 also when there is none.
int32_t correct_manager_remove_error_block(LIST* error_blocks, const RANGE* block);
// The resource leaves every error block's resource list; 0.
int32_t correct_manager_erase_resource(LIST* error_blocks, const RESOURCE* resource);
// Empties a resource list; 0.
int32_t correct_manager_clear_res_list(LIST* resources);
// Every error block's range is added to out; 0.
int32_t correct_manager_error_block_ranges(LIST* error_blocks, RANGE_LIST* out);
// Every error block lying inside one run of ranges gets failures :=
// max_correct_times + 1, so that its next failure gives it up; 0.
int32_t correct_manager_give_up_blocks(LIST* error_blocks, const RANGE_LIST* ranges);
// ranges: a LIST whose items begin with a RANGE (error blocks do). 1 when
// range overlaps one of them, else 0.
int32_t correct_manager_range_overlaps(const LIST* ranges, const RANGE* range);
