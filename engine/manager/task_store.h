// The task store "ozr_task_store.dat": a fixed head (version, last task id,
// running list, waiting-queue order) followed by an append-only area of
// task records. Small fields are rewritten in place, a change of a variable
// field appends a new copy of the record and frees the old one, and a
// compaction copies the live records into ".tmp". A ".bak" copy is taken on
// every eleventh flush; a store that cannot be read is set aside as ".old".
//
// Every record carries a CRC-16/X-25 over its fixed part and variable
// fields. Our own in-place rewrites of the fixed part or a sub-file record
// keep it current, but the format lets other writers leave it stale, so the
// loader does not judge a record by it: a record is damaged when its lengths
// do not fill it exactly or pass a writer's limits. A damaged record is not
// loaded, and before the store is repaired (damaged records freed, a damaged
// tail cut) the whole file is copied to ".old".
//
// The store, its copies and its key file are created with mode 0600 (a
// store kept from before is narrowed to it when opened). The password of an
// http, https or ftp URL is stored obscured, the URL keeping its length: the
// ':' before the password becomes the byte 0x01 and the password is
// enciphered with the key of TASK_STORE_KEY_FILE_NAME. The readers give the
// URL back in the clear; a stored URL with its ':' (written before) is read
// as it stands and is stored obscured when its record is next written.
//
// One instance; all operations belong to the task-manager thread (the
// initial load may run on a loader thread while nothing else uses it).
#pragma once

#include <cstdint>

#include "engine/manager/task_record.h"
#include "engine/runtime/ozr_settings.h"

constexpr const char* TASK_STORE_FILE_NAME = "ozr_task_store.dat";
// 32 random bytes beside the store (mode 0600): the key that obscures the
// passwords of stored URLs (see task_store.cpp). Made when a first URL with
// a password is stored.
constexpr const char* TASK_STORE_KEY_FILE_NAME = "ozr_task_store.key";
constexpr uint32_t TASK_STORE_HEAD_SIZE = 262220;  // 80 + 4 x 65,535
constexpr uint32_t TASK_STORE_VERSION = 1;
constexpr uint32_t TASK_STORE_MAX_RECORD = 8331;  // length after the 8-byte record header
constexpr uint32_t TASK_STORE_MAX_QUEUE = 65535;
constexpr uint32_t TASK_STORE_RUNNING_SLOTS = 16;
constexpr uint32_t TASK_STORE_IDLE_CLOSE_MS = 600000;
constexpr uint32_t TASK_STORE_COMPACT_IDLE_MS = 300000;
constexpr uint32_t TASK_STORE_COMPACT_FREE_RECORDS = 50;

// Where the store finds the data directory (the download manager's
// ozr_get_system_path). Null or an empty text: no directory.
int32_t task_store_set_path_source(OZR_SYSTEM_PATH_FN fn);

// ---- head and file ----
// Builds "<data directory>/ozr_task_store.dat" into the path buffer; null
// when the directory is not set or too long.
const char* task_store_path(void);
int32_t task_store_open(void);
int32_t task_store_close(int32_t force);
int32_t task_store_compaction_due(void);
uint32_t task_store_read_last_id(void);
int32_t task_store_write_last_id(uint32_t id);
// 16 ids in a scratch buffer, or null on a short read.
const uint32_t* task_store_read_running_ids(void);
int32_t task_store_write_running_ids(const uint32_t* ids16);
uint32_t task_store_read_queue_count(void);
// Reads size bytes of the queue list into buffer.
int32_t task_store_read_queue(uint32_t* buffer, uint32_t size);
// Writes the count and, when ids is not null, count ids.
int32_t task_store_write_queue(uint32_t count, const uint32_t* ids);
int32_t task_store_backup(void);
// 1 when a backup was put in the store's place, else 0.
int32_t task_store_restore_backup(void);
int32_t task_store_compact(void);
// Walks the record area and checks it against the task table.
int32_t task_store_verify(uint32_t expected_count);

// ---- records ----
// CRC and record length (after the 8-byte header) of a task held in memory.
int32_t task_record_checksum(TASK_HANDLE* task, uint16_t* crc, uint32_t* length);
int32_t task_store_append(TASK_HANDLE* task);
// The loader's iterator: the next task record (fixed part in a scratch
// record, offset and dirty bits in a scratch handle), or null at the end.
// The record area is read into memory once per scan and parsed there.
TASK_HANDLE* task_store_next_record(void);

// ---- the record area in memory (the loader's one parser) ----
enum TASK_STORE_ITEM : int32_t {
    TASK_STORE_ITEM_END = 0,      // no whole record begins here: the scan ends
    TASK_STORE_ITEM_FREE = 1,     // a freed record, skipped
    TASK_STORE_ITEM_TASK = 2,     // a task record
    TASK_STORE_ITEM_DAMAGED = 3,  // a task record that is not whole: not loaded
};
struct TASK_STORE_RECORD_VIEW {
    int32_t item;
    uint32_t length;          // bytes of the record, its header included
    TASK_RECORD_FIXED fixed;  // of task and damaged records
};
// The record at offset `at` of the record area held in memory (area, size:
// the store's bytes from offset 262,220 on). Returns out->item.
int32_t task_store_parse_record(const uint8_t* area, uint64_t size, uint64_t at, TASK_STORE_RECORD_VIEW* out);
// After a load: the records the scan found with a URL whose password is in
// the clear (a store written before) are written again with it obscured.
// 0, or the status of the last record that could not be rewritten.
int32_t task_store_obscure_clear_passwords(void);
int32_t task_store_update_fixed(TASK_HANDLE* task);
int32_t task_store_free_record(TASK_HANDLE* task);

// ---- field readers (scratch buffers valid until the next call of the same reader) ----
const char* task_store_read_directory(TASK_HANDLE* task);
const char* task_store_read_file_name(TASK_HANDLE* task);
const char* task_store_read_url(TASK_HANDLE* task);
const char* task_store_read_referrer(TASK_HANDLE* task);
const uint8_t* task_store_read_cid(TASK_HANDLE* task);
int32_t task_store_read_extra(TASK_HANDLE* task, uint8_t* buffer, uint32_t* length);
int32_t task_store_read_bt_extra(TASK_HANDLE* task, uint8_t* buffer, uint32_t* length);
const char* task_store_read_torrent_path(TASK_HANDLE* task);
uint16_t* task_store_read_bt_indexes(TASK_HANDLE* task);
void task_store_free_bt_indexes(uint16_t* indexes);
const TASK_SUBFILE_RECORD* task_store_read_bt_subfile(TASK_HANDLE* task, uint32_t i);
int32_t task_store_write_bt_subfile(TASK_HANDLE* task, uint32_t i, const TASK_SUBFILE_RECORD* record);

// ---- field changes (append a new copy of the record, then free the old one) ----
int32_t task_store_set_cid(TASK_HANDLE* task, const uint8_t* cid20);
int32_t task_store_set_directory(TASK_HANDLE* task, const char* directory, uint32_t length);
int32_t task_store_set_file_name(TASK_HANDLE* task, const char* name, uint32_t length);
int32_t task_store_set_bt_file_name(TASK_HANDLE* task, const char* name, uint32_t length);
int32_t task_store_set_extra(TASK_HANDLE* task, const uint8_t* block, uint32_t length);
int32_t task_store_set_bt_extra(TASK_HANDLE* task, const uint8_t* block, uint32_t length);
