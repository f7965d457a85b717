// Handlers of the task operations of the public API, run on the task-manager
// thread: each works on the task table and the scheduler, answers a status
// and requests a scheduler pass when it changed a task.
//
// A task is always found again by its id: no handler keeps a task pointer
// across calls, so an unknown or deleted id answers OZR_ERR_INVALID_TASK_ID
// and never reaches freed memory.
#pragma once

#include <cstdint>

#include "engine/manager/ozr_types.h"

// Work of the scheduler's pass that belongs to the handlers: the directory
// check of the tasks when due, and the creation deferred while the list loaded.
void handlers_before_pass(void);

int32_t h_create_task(const OZR_CREATE_TASK_PARAM* param, uint32_t* task_id);
int32_t h_start_task(uint32_t task_id);
int32_t h_start_task_now(uint32_t task_id);
int32_t h_pause_task(uint32_t task_id);
int32_t h_delete_task(uint32_t task_id, int32_t delete_file);
int32_t h_get_task_info(uint32_t task_id, OZR_TASK_INFO* info);
// The CID as 40 upper-case hexadecimal characters into cid (41 bytes).
int32_t h_get_task_cid(uint32_t task_id, char* cid);
int32_t h_get_task_ids_by_state(uint32_t state, uint32_t* ids, uint32_t* count);
int32_t h_get_all_task_ids(uint32_t* ids, uint32_t* count);
int32_t h_get_total_sizes(uint64_t* all, uint64_t* unstarted);
int32_t h_add_server_resource(uint32_t task_id, const OZR_SERVER_RESOURCE_PARAM* resource);
int32_t h_get_task_id_by_key(const OZR_TASK_KEY* key, uint32_t* task_id);
int32_t h_set_ostrel_mode(uint32_t task_id, uint32_t flag);
int32_t h_get_ostrel_mode(uint32_t task_id, uint32_t* flag);
// Stores "system.vod_cache_path" (the directory must be writable) and runs
// the directory check of the tasks (after the load when loading).
int32_t h_set_vod_cache_path(const char* path);
// Moves every task whose directory differs from "system.download_path" to
// it, with its files; a task whose files cannot be moved stays where it is.
int32_t h_check_task_directories(void);

// ---- cloud play on task-table tasks (ids up to 0xA0000000) ----
// A cloud-play request becomes a cache task (id above 0x80000000) in the
// directory "system.vod_cache_path"; an existing task of the same key is
// reused and started at once.
int32_t h_create_vod_task(const OZR_VOD_TASK_PARAM* param, uint32_t* task_id);
int32_t h_stop_vod_task(uint32_t task_id);
int32_t h_read_vod_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms);
int32_t h_get_vod_buffer_percent(uint32_t task_id, int32_t* percent);
int32_t h_get_vod_download_position(uint32_t task_id, uint64_t* position);
int32_t h_get_vod_bit_rate(uint32_t task_id, uint32_t index, uint32_t* rate);
int32_t h_set_vod_report_info(uint32_t task_id, uint32_t* record);
int32_t h_get_vod_server_host(uint32_t task_id, char* buffer);
// Removes every idle cache task with its files.
int32_t h_clear_vod_cache(void);
// Removes idle cache tasks, the oldest first, until at most one is left.
int32_t h_remove_idle_cache_tasks(void);
// The loader, after the load: each cloud-play cache task takes its kept
// state from its stored cache-state record (kept flag, time kept, keep time).
void h_load_cache_states(void);
