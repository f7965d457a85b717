// File manager: one temporary file per file record, with queued writes of
// received buffers, reads of written ranges and a final close. Every device
// operation is a message to the file threads; completions come back on the
// engine thread. At most one write and one read of a file are in flight; the
// write of a plain file takes every queued buffer it can (up to a bound) as
// one operation, so that a wake-up of a file thread moves them all.
//
// All operations run on the engine thread, except file_manager_read_sync,
// which performs its I/O on the calling thread.
#pragma once

#include <cstdint>

#include "engine/kernel/data_receiver.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct FM_FILE;

typedef void (*FM_OPEN_CALLBACK)(FM_FILE* file, void* user_data, int32_t result);
// batch: the list of buffer nodes given to file_manager_write (the nodes are
// the caller's; their buffers have been released). The list header itself is
// freed after the callback returns: take the nodes out during the call.
typedef void (*FM_WRITE_CALLBACK)(FM_FILE* file, void* user_data, LIST* batch, int32_t result);
typedef void (*FM_READ_CALLBACK)(FM_FILE* file, void* user_data, RANGE_DATA_BUFFER* request, int32_t result,
                                 uint32_t bytes);
typedef void (*FM_CLOSE_CALLBACK)(FM_FILE* file, void* user_data, int32_t result);
typedef void (*FM_SYNC_CALLBACK)(FM_FILE* file, void* user_data, int32_t result);
// Called on a file thread with each run of bytes a write put in the file, at
// its position in the file, in the order of the writes (one at a time).
typedef void (*FM_WRITE_TAP)(void* user_data, const char* data, uint32_t len, uint64_t pos);

constexpr uint32_t FM_NAME_SIZE = 504;
constexpr uint32_t FM_PATH_SIZE = 512;
constexpr uint32_t FM_NONE = 0xFFFFFFFFu;  // no spare block / no moving slot

constexpr uint32_t FM_KIND_PLAIN = 0;
constexpr uint32_t FM_KIND_KEPT = 1;
constexpr uint32_t FM_KIND_BLOCK_MAPPED = 3;

struct FM_SLOT {
    uint32_t block_index;
    uint32_t valid;
};

struct FM_BLOCK_MAP {
    uint32_t slot_count;
    uint32_t used_slots;
    uint32_t spare_block;  // FM_NONE: none
    uint32_t moving_slot;  // FM_NONE: none
    FM_SLOT* slots;        // slot_count entries, or null while no map exists
};

struct FM_CLOSE_REQ {
    FM_FILE* file;
    void* user_data;
    FM_CLOSE_CALLBACK callback;
};

struct FM_FILE {
    char name[FM_NAME_SIZE];
    char path[FM_PATH_SIZE];
    uint32_t name_len;
    uint32_t path_len;
    uint64_t size;
    uint64_t new_size;
    int32_t fd;  // -1 until opened
    uint32_t block_size;
    uint32_t block_total;
    uint32_t last_block_len;
    LIST bm_write_queue;
    LIST bm_sync_queue;
    LIST bm_read_queue;
    LIST read_queue;
    LIST write_queue;
    FM_CLOSE_REQ* close_req;
    FM_BLOCK_MAP block_map;
    uint32_t opened;
    uint32_t closing;
    uint32_t resize_pending;
    uint32_t opening;
    uint32_t reading;
    uint32_t writing;
    uint32_t close_posted;
    uint32_t kind;
    // ---- bookkeeping of this module ----
    void* open_user_data;
    FM_OPEN_CALLBACK open_callback;
    uint32_t open_msg_id;    // the open in flight (0 none)
    uint64_t disk_size;      // size found on disk by the last open
    uint32_t syncing;        // syncs in flight (the close and a reopen wait for them)
    FM_WRITE_TAP write_tap;  // plain files: sees the written bytes on the file thread (null none)
    void* write_tap_user;
    void* write_runs;      // plain files: the further runs of the write in flight (this module's)
    uint32_t write_group;  // queued write jobs the write in flight covers, from the head
};

int32_t file_manager_module_init(void);
int32_t file_manager_module_uninit(void);

// name + path (concatenated as they are) name the file; 1624 for a missing
// argument, 6152 when name or path do not fit their buffers.
int32_t file_manager_open(const char* name, const char* path, uint64_t size, void* user_data, FM_OPEN_CALLBACK callback,
                          FM_FILE** out, uint32_t kind);
int32_t file_manager_write(FM_FILE* file, LIST* nodes, FM_WRITE_CALLBACK callback, void* user_data);
int32_t file_manager_read(FM_FILE* file, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user_data);
int32_t file_manager_read_sync(FM_FILE* file, RANGE_DATA_BUFFER* request);
int32_t file_manager_close(FM_FILE* file, FM_CLOSE_CALLBACK callback, void* user_data);
// Makes what the writes completed so far put in the file durable (a data
// sync on a file thread); callback gets 0 or the failure on the engine
// thread, before any close of the file completes. Writes are not flushed one
// by one: a state file lists data only after such a sync. 6246 (FM_ERR_CLOSING)
// once closing, 1624 before the file is open.
int32_t file_manager_sync(FM_FILE* file, FM_SYNC_CALLBACK callback, void* user_data);
// The same with a step run on the file thread right after the sync, before
// the callback: then(then_arg, &code) gets the sync's result and may change it.
// A cancelled sync runs no step.
int32_t file_manager_sync_then(FM_FILE* file, void (*then)(void* arg, int32_t* code), void* then_arg,
                               FM_SYNC_CALLBACK callback, void* user_data);
uint32_t file_manager_is_open(const FM_FILE* file);
// Plain files: tap sees every byte the later writes put in the file, on the
// file thread, right after its write (null: none). user_data must outlive
// every write in flight. 1 when set, 0 when the file's kind has none.
int32_t file_manager_set_write_tap(FM_FILE* file, FM_WRITE_TAP tap, void* user_data);
int32_t file_manager_set_file_size(FM_FILE* file, uint64_t size, uint32_t block_size);
int32_t file_manager_resize(FM_FILE* file, uint64_t size, void* user_data, FM_OPEN_CALLBACK callback);
// The block map in the state file, after the state file's other fields.
// Plain files and files without a map have none (size 0, nothing written).
uint32_t file_manager_block_map_size(const FM_FILE* file);
// Writes the map at the byte cursor (pos, left); 6244 when the used slots
// exceed the slot count, 1424 when the room runs out.
int32_t file_manager_save_block_map(FM_FILE* file, char** pos, int32_t* left);
// Reads the map from the bytes that follow the state file's other fields
// (bytes after the map are ignored); 6244 when it does not fit the file.
int32_t file_manager_load_block_map(FM_FILE* file, const uint8_t* data, uint32_t length);

// Puts every block of a block-mapped file into its own slot, one move at a
// time (read a block, write it, update the map). on_step runs after each map
// update (the owner saves the state file there, so an interrupted
// rearrangement resumes from the saved map); on_done gets 0 once every block
// is in place and the file is cut to its size, or the failure (3173 no space
// for the spare place, 108 a short write, 109 a read without data, 6244 a map
// that does not fit). Plain files finish at once with 0.
int32_t file_manager_rearrange_blocks(FM_FILE* file, void* user_data, FM_OPEN_CALLBACK on_step,
                                      FM_OPEN_CALLBACK on_done);
// 1 when some block of a block-mapped file is not in its own slot or a move is under way.
int32_t file_manager_blocks_need_moving(const FM_FILE* file);
