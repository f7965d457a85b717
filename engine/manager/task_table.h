// The task table: every task the download manager knows, indexed by task
// id, with the key maps that find a task by its content (URL key, info hash,
// CID, GCID, path key), the path map that keeps two tasks from writing the
// same file, the waiting queue and the record cache of tasks whose variable
// fields are held in memory. Mirrored in the task store. One instance,
// owned by the task-manager thread.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/manager/ozr_types.h"
#include "engine/manager/task_record.h"
#include "engine/runtime/list.h"
#include "engine/runtime/pw_thread.h"

// Key-map kinds.
enum TASK_KEY_KIND : uint32_t {
    TASK_KEY_URL = 0,
    TASK_KEY_INFO_HASH = 1,
    TASK_KEY_CID = 2,
    TASK_KEY_GCID = 3,
    TASK_KEY_PATH = 4,
};

constexpr uint32_t TASK_QUEUE_MAX = 65535;
constexpr uint32_t TASK_CACHE_DEFAULT = 8;
// Torrent tasks: mode of "system.encoding_mode" when unset, longest torrent
// path, largest sub-file index, and the size up to which a file is left out
// of the default selection.
constexpr int32_t TASK_ENCODING_MODE_DEFAULT = 2;
constexpr uint32_t TASK_TORRENT_PATH_MAX = 1015;
constexpr uint32_t TASK_SUBFILE_INDEX_MAX = 65534;
constexpr uint64_t TASK_SMALL_SUBFILE = 5120;
// Path of the offline space's download page on its download host
// (LINK_SITE_OSTREL_DOWNLOAD_HOST). A URL of that page with an "fid" query
// is keyed without a short trailing "&n=" parameter.
inline constexpr const char* TASK_OSTREL_DOWNLOAD_PAGE = "/download";

typedef void (*OZR_TASK_NOTIFY_FN)(uint32_t task_id, const OZR_TASK_INFO* info);
typedef int32_t (*TASK_TABLE_CRITICAL_FN)(int32_t code);
// Tells the scheduler that the queue has a waiting task again.
typedef void (*TASK_TABLE_WAKE_FN)(void);

int32_t task_table_init(void);
// Frees every task (nothing is written).
int32_t task_table_uninit(void);
int32_t task_table_set_notify_callback(OZR_TASK_NOTIFY_FN fn);
int32_t task_table_set_notify_all(int32_t on);
int32_t task_table_set_critical_error_fn(TASK_TABLE_CRITICAL_FN fn);
int32_t task_table_set_wake_fn(TASK_TABLE_WAKE_FN fn);
// Record-cache size ("download_task.max_cache_num", read at init).
int32_t task_table_set_max_cache(uint32_t n);

// ---- find ----
TASK_HANDLE* task_table_find(uint32_t id);
uint32_t task_table_count(void);
// 0 and the id, or OZR_ERR_NOT_FOUND.
int32_t task_table_find_by_key(uint32_t kind, const uint8_t* key20, uint32_t* id);
int32_t task_table_find_by_path_key(uint32_t path_key, uint32_t* id);
// Key-map kind of a task type (0..6).
uint32_t task_table_key_kind(uint32_t task_type);

// ---- keys ----
// URL key of a link (length, string hash, byte sum): 0, OZR_ERR_INVALID_URL
// or OZR_ERR_UNSUPPORTED_LINK. Every "%7C" is read as "|" first. For a URL of
// the offline space's download page with an fid query
// ("http://<download host>/download?fid=...") the key stops at "&n=" when
// fewer than 6 characters follow that marker.
int32_t task_url_key(const char* url, uint32_t length, uint8_t* key20);
// Path key: CRC-16/X-25 of directory then file name | string hash of the name << 16.
uint32_t task_path_key(const char* directory, uint32_t dir_len, const char* name, uint32_t name_len);

// ---- ids ----
int32_t task_table_take_id(int32_t cloud_play, uint32_t* id);
int32_t task_table_give_back_id(void);

// ---- add / delete ----
// Builds a task from the creation record and enters it everywhere. *id
// holds a reserved id or 0 on entry; receives the new id (or, with
// OZR_ERR_TASK_EXISTS, the existing task's).
// A torrent task (kind 1) reads its torrent with "system.encoding_mode"
// (the torrent reader must be initialised): the reader's status when it
// fails; OZR_ERR_INVALID_TORRENT_PATH for a path of 0 or more than 1,015
// characters or a torrent without files or size; 15364 for a given but
// empty selection; OZR_ERR_NO_SUBFILE when no valid file is selected;
// OZR_ERR_NO_FILE_NAME when the title cannot name a file (empty, 256 bytes
// or longer, "." or "..", or holding "/" or "\").
int32_t task_table_add(const OZR_CREATE_TASK_PARAM* param, uint32_t* id, int32_t cloud_play);
int32_t task_table_delete(uint32_t id, int32_t delete_file);

// Removes the folder <directory>/<title> of a torrent task. The title must
// be a plain name (not empty, ".", "..", no "/" or "\"), and nothing outside
// that folder is touched (symbolic links are removed, never followed).
// 0, 1624 for a refused title, or the removal's status. task_table_delete
// with its files reads the title from the task's torrent (with
// "system.encoding_mode"); when the torrent cannot be read the folder stays.
int32_t task_remove_torrent_folder(const char* directory, const char* title);

// ---- setters (set the field and its dirty bit, clear the flushed mark) ----
int32_t task_table_set_state(TASK_HANDLE* t, uint32_t state);
int32_t task_table_set_start_time(TASK_HANDLE* t, uint32_t seconds);
int32_t task_table_set_stop_time(TASK_HANDLE* t, uint32_t seconds);
int32_t task_table_set_failure_code(TASK_HANDLE* t, uint32_t code);
int32_t task_table_set_file_size(TASK_HANDLE* t, uint64_t size);
int32_t task_table_set_downloaded_size(TASK_HANDLE* t, uint64_t size);
int32_t task_table_set_deleted(TASK_HANDLE* t, int32_t deleted);
// Renames the task's file (a new copy of the record is appended).
int32_t task_table_set_file_name(TASK_HANDLE* t, const char* name, uint32_t length);
uint32_t task_table_state(const TASK_HANDLE* t);
// Moves the task to another directory in the record: its path key is remade
// (102416 when another task writes that path) and the directory stored.
// Files on disk are the caller's.
int32_t task_table_set_directory(TASK_HANDLE* t, const char* directory, uint32_t length);

// The task being played (0 for none). The cloud-play handlers set it when a
// task becomes the playing task and clear it when its playback ends; the
// table clears it when that task is deleted. A running task that is being
// played and is not yet complete is not reported by the flush.
int32_t task_table_set_playing_task(uint32_t id);
uint32_t task_table_playing_task(void);

// Directory and file name of a task (from memory or the store), NUL-terminated.
int32_t task_table_get_directory(TASK_HANDLE* t, char* out, uint32_t size);
int32_t task_table_get_file_name(TASK_HANDLE* t, char* out, uint32_t size);
int32_t task_table_get_torrent_path(TASK_HANDLE* t, char* out, uint32_t size);

// Makes the task's variable fields resident (record cache); 102412 when
// every cached task runs.
int32_t task_table_make_resident(TASK_HANDLE* t);

// ---- start and periodic work ----
// Loads the store with its recovery (backup, new store) and rebuilds the queue.
int32_t task_table_load(void);
// Runs task_table_load on a loader thread of its own and calls
// done(status, arg) on that thread when it ends. Nothing else may use the
// table or the store until then (the task manager answers OZR_ERR_BUSY).
typedef void (*TASK_TABLE_LOAD_DONE_FN)(int32_t status, void* arg);
int32_t task_table_load_on_thread(TASK_TABLE_LOAD_DONE_FN done, void* arg, PW_THREAD* thread);
// Saves the queue ids when the queue changed.
int32_t task_table_save_queue(void);
// Verifies the store, takes the backup and writes every dirty fixed part.
int32_t task_table_flush(void);

// ---- lists ----
LIST* task_table_queue(void);
// A task leaves the waiting queue (finished), or joins it at its end again;
// the queue is marked for saving. 0 also when nothing changed.
int32_t task_table_leave_queue(TASK_HANDLE* t);
int32_t task_table_join_queue(TASK_HANDLE* t);
// ids[] may be null: *count receives the needed count and 102411 is returned
// when the array (capacity *count) is too small.
int32_t task_table_ids_by_state(uint32_t state, uint32_t* ids, uint32_t* count);
int32_t task_table_all_ids(uint32_t* ids, uint32_t* count);
// The ids of every cloud-play cache task, kept or not, in id order.
std::vector<uint32_t> task_table_cache_task_ids(void);
uint64_t task_table_total_file_size(void);
uint64_t task_table_undownloaded_file_size(void);
uint32_t task_table_cache_task_count(void);
uint64_t task_table_cache_task_kib(void);

// Builds the notification record of a task; 102438 without a directory,
// 102444 without a needed file name.
int32_t task_table_task_info(TASK_HANDLE* t, OZR_TASK_INFO* info);
