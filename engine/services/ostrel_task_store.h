// The offline-space task store: the signed-in user's offline tasks in memory,
// by task id and in the order the server listed them, with the sub-files of
// BitTorrent tasks once they were fetched; the link look-up; and the list
// cache file that keeps a copy of the list across runs.
//
// The store belongs to the download manager's thread; nothing here locks.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "engine/services/services_errcode.h"
#include "ozr_api.h"

// Task states (one bit each).
constexpr uint32_t OSTREL_STATE_WAITING = 1;
constexpr uint32_t OSTREL_STATE_DOWNLOADING = 2;
constexpr uint32_t OSTREL_STATE_PAUSED = 4;
constexpr uint32_t OSTREL_STATE_FINISHED = 8;
constexpr uint32_t OSTREL_STATE_FAILED = 16;
constexpr uint32_t OSTREL_STATE_EXPIRED = 32;
constexpr uint32_t OSTREL_STATE_DELETED = 64;

// Task types.
constexpr uint32_t OSTREL_TYPE_OTHER = 0;
constexpr uint32_t OSTREL_TYPE_HTTP = 1;
constexpr uint32_t OSTREL_TYPE_FTP = 2;
constexpr uint32_t OSTREL_TYPE_ED2K = 4;
constexpr uint32_t OSTREL_TYPE_BT = 5;
constexpr uint32_t OSTREL_TYPE_BT_FILE = 6;

static_assert(sizeof(OZR_OSTREL_TASK_INFO) == 3692);
static_assert(sizeof(OZR_OSTREL_BT_FILE_INFO) == 2648);

using OSTREL_BT_FILE_MAP = std::map<uint64_t, OZR_OSTREL_BT_FILE_INFO*>;

// A task and its sub-files (by sub-file id).
struct OSTREL_TASK_ENTRY {
    OZR_OSTREL_TASK_INFO info;
    OSTREL_BT_FILE_MAP files;
    std::list<OSTREL_TASK_ENTRY*>::iterator order_pos;
    bool listed;
};

// The task map and the task order list, holding the same entries.
struct OSTREL_TASK_STORE {
    std::map<uint64_t, OSTREL_TASK_ENTRY*> tasks;
    std::list<OSTREL_TASK_ENTRY*> order;
};

// A zeroed entry with an empty sub-file map, or null without memory.
OSTREL_TASK_ENTRY* ostrel_task_alloc();
// Frees the entry's sub-file records, then the entry (null is fine).
void ostrel_task_free(OSTREL_TASK_ENTRY* entry);
// Frees every entry and empties the order list.
void ostrel_task_clear(OSTREL_TASK_STORE* store);

// Into the map and at the end (the front) of the order list; 1274 when the
// task id is there already (the caller keeps and frees the entry).
int32_t ostrel_task_append(OSTREL_TASK_STORE* store, OSTREL_TASK_ENTRY* entry);
int32_t ostrel_task_prepend(OSTREL_TASK_STORE* store, OSTREL_TASK_ENTRY* entry);
// Removes and frees a task, or else a BitTorrent sub-file of that id; 0.
int32_t ostrel_task_remove(OSTREL_TASK_STORE* store, uint64_t task_id);
OSTREL_TASK_ENTRY* ostrel_find_task(OSTREL_TASK_STORE* store, uint64_t task_id);

int32_t ostrel_get_task_ids(OSTREL_TASK_STORE* store, uint32_t mask, uint64_t* ids, uint32_t* count);
int32_t ostrel_get_task_info(OSTREL_TASK_STORE* store, uint64_t task_id, OZR_OSTREL_TASK_INFO* info);
int32_t ostrel_get_bt_file_ids(OSTREL_TASK_STORE* store, uint64_t task_id, uint32_t mask, uint64_t* ids,
                               uint32_t* count);
int32_t ostrel_get_bt_file_info(OSTREL_TASK_STORE* store, uint64_t task_id, uint64_t file_id,
                                OZR_OSTREL_BT_FILE_INFO* info);
// count records (new[]; free with delete[]) copied in sub-file id order.
int32_t ostrel_copy_bt_files(const OSTREL_BT_FILE_MAP* files, uint32_t count, OZR_OSTREL_BT_FILE_INFO** records);
int32_t ostrel_find_task_by_url(OSTREL_TASK_STORE* store, const OZR_OSTREL_URL_PARAM* param, uint64_t* task_id);

// The server's status code 0..5 as a task state.
uint32_t ostrel_state_from_status(uint32_t status);
// The task type of an origin URL by its scheme.
uint32_t ostrel_type_from_url(const char* url);

// ---- list cache file ----
constexpr uint32_t OSTREL_CACHE_HEAD_SIZE = 1044;
constexpr uint32_t OSTREL_CACHE_ENTRY_SIZE = 3724;  // a task record and 32 reserved bytes

// "<dir>/<user id>.ott"; 0 or 1624 when it does not fit.
int32_t ostrel_list_cache_path(const char* dir, uint64_t user_id, char* out, uint32_t size);
// Writes the space figures and every entry in list order through a
// temporary file (mode 0600) and a rename; 0, or 102419 (the old file stays).
int32_t ostrel_write_list_cache(OSTREL_TASK_STORE* store, const char* path, uint64_t total_space,
                                uint64_t available_space);
// Reads a cache file into the store (ids already present keep their entry).
// The file's head gives the space and count; 107536 for a count of 0. A
// file whose size does not match its count, or with a short head, is
// deleted and adds nothing (102414, 6151); a missing file gives the open
// error (errno).
int32_t ostrel_read_list_cache(OSTREL_TASK_STORE* store, const char* path, uint64_t* total_space,
                               uint64_t* available_space, uint32_t* count);
