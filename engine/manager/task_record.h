// Task records of the download manager: the 72-byte fixed part that the task
// store keeps byte for byte, the in-memory record with its variable fields,
// the task handle, and the field setters with their dirty bits.
#pragma once

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

// ---- task flags ----
constexpr uint16_t TASK_FLAG_TYPE_MASK = 0x000F;
constexpr uint16_t TASK_FLAG_STATE_MASK = 0x00F0;
constexpr uint16_t TASK_FLAG_DELETED = 0x0100;
constexpr uint16_t TASK_FLAG_NAME_FINAL = 0x0200;
constexpr uint16_t TASK_FLAG_MEMORY_ONLY = 0x0400;
constexpr uint16_t TASK_FLAG_CID = 0x0800;
constexpr uint16_t TASK_FLAG_REFERRER = 0x1000;
constexpr uint16_t TASK_FLAG_EXTRA = 0x2000;
constexpr uint16_t TASK_FLAG_IN_MEMORY = 0x4000;
constexpr uint16_t TASK_FLAG_ENGINE_NAME_READ = 0x8000;

// ---- dirty bits ----
constexpr uint32_t TASK_DIRTY_STATE = 0x1;
constexpr uint32_t TASK_DIRTY_FILE_NAME = 0x2;
constexpr uint32_t TASK_DIRTY_FILE_SIZE = 0x4;
constexpr uint32_t TASK_DIRTY_DOWNLOADED = 0x8;
constexpr uint32_t TASK_DIRTY_START_TIME = 0x10;
constexpr uint32_t TASK_DIRTY_STOP_TIME = 0x20;
constexpr uint32_t TASK_DIRTY_FAILURE = 0x40;
constexpr uint32_t TASK_DIRTY_DELETED = 0x80;
constexpr uint32_t TASK_DIRTY_NO_WRITE = 0x1000;  // a task with this bit is never written

constexpr uint32_t TASK_ID_CACHE_BIT = 0x80000000u;  // cloud-play cache tasks
constexpr uint32_t TASK_ID_MAX = 0x3FFFFFFFu;

constexpr uint32_t TASK_SUBFILE_RECORD_SIZE = 24;

#pragma pack(push, 1)
// Fixed part of a task record; stored byte for byte in the task store.
struct TASK_RECORD_FIXED {
    uint32_t task_id;
    uint16_t flags;
    uint8_t directory_length;
    uint8_t file_name_length;
    uint16_t url_length;       // torrent tasks: number of selected sub-files
    uint16_t referrer_length;  // torrent tasks: length of the torrent path
    uint32_t extra_length;     // the extra-record (cookie) block
    uint8_t key[20];
    uint64_t file_size;
    uint64_t downloaded_size;
    uint32_t start_time;
    uint32_t stop_time;
    uint32_t failure_code;
    uint32_t bt_file_count;
    uint32_t path_key;
};

// Sub-file record of a torrent task (one per selected sub-file).
struct TASK_SUBFILE_RECORD {
    uint16_t file_index;
    uint16_t state;  // TASK_SUBFILE_WAITING ... TASK_SUBFILE_FAILED
    uint64_t file_size;
    uint64_t downloaded_size;
    uint32_t failure_code;
};
#pragma pack(pop)
// Sub-file states (TASK_SUBFILE_RECORD.state; the engine's sub-file statuses).
constexpr uint16_t TASK_SUBFILE_WAITING = 0;
constexpr uint16_t TASK_SUBFILE_RUNNING = 1;
constexpr uint16_t TASK_SUBFILE_SUCCESS = 2;
constexpr uint16_t TASK_SUBFILE_FAILED = 3;
static_assert(sizeof(TASK_RECORD_FIXED) == 72);
static_assert(sizeof(TASK_SUBFILE_RECORD) == TASK_SUBFILE_RECORD_SIZE);

// A record whose variable fields are held in memory (flag 0x4000). Every
// pointer is null when the field is absent; each is a pw_malloc block owned
// by the record. For torrent tasks `url` holds the torrent path.
struct TASK_RECORD_MEM {
    TASK_RECORD_FIXED fixed;
    char* directory;
    char* file_name;
    char* url;
    char* referrer;
    uint8_t* extra;
    uint16_t* bt_indexes;
    TASK_SUBFILE_RECORD* bt_subfiles;
    uint8_t cid[20];
};

// What the task table keeps per task.
struct TASK_HANDLE {
    TASK_RECORD_FIXED* fixed;  // a TASK_RECORD_MEM when flag 0x4000 is set
    void* engine_task;         // engine task while running, or the open file being played
    uint64_t store_offset;     // offset of the record in the task store, 0 while not stored
    uint32_t dirty;
    uint8_t pause_requested;
    uint8_t return_to_waiting;
    uint8_t cache_kept;
    uint8_t reserved;
    void* bt_tracking;
    uint32_t cache_kept_time;
    int32_t cache_keep_seconds;  // -1 for ever
};

inline uint32_t task_record_type(const TASK_RECORD_FIXED* f) { return f->flags & TASK_FLAG_TYPE_MASK; }
inline bool task_record_is_bt(const TASK_RECORD_FIXED* f) { return task_record_type(f) == 1; }
inline TASK_RECORD_MEM* task_record_mem(TASK_HANDLE* t) {
    return (t->fixed->flags & TASK_FLAG_IN_MEMORY) ? reinterpret_cast<TASK_RECORD_MEM*>(t->fixed) : nullptr;
}

// State read: 5 when the deleted flag is set, else bits 4-7.
uint32_t task_record_state(const TASK_RECORD_FIXED* f);

// Allocates a zeroed in-memory record (flag 0x4000 set) or plain fixed part.
int32_t task_record_alloc_mem(TASK_RECORD_MEM** out);
int32_t task_record_alloc_fixed(TASK_RECORD_FIXED** out);
// Frees the variable fields of an in-memory record (pointers nulled).
void task_record_free_vars(TASK_RECORD_MEM* mem);
// Frees a fixed part or an in-memory record with its fields.
void task_record_free(TASK_RECORD_FIXED* f);
// Copies text of length n into a new NUL-terminated pw_malloc block.
int32_t task_record_dup(const void* text, uint32_t n, char** out);

// ---- extra-record block (the cookie block) ----
// An 8-byte header {u16 0, u16 0xFFFF, u16 0, u16 record count} followed by
// records {u16 kind, u16 length, data}.
constexpr uint32_t TASK_EXTRA_HEAD = 8;
constexpr uint32_t TASK_EXTRA_MAX = 5119;
constexpr uint16_t TASK_EXTRA_COOKIE = 0;
constexpr uint16_t TASK_EXTRA_SERVER_RESOURCE = 1;  // 40-byte head, then URL, referrer, cookie
constexpr uint16_t TASK_EXTRA_SERVER_RESOURCE2 = 2;
constexpr uint16_t TASK_EXTRA_OSTREL_MODE = 3;
constexpr uint16_t TASK_EXTRA_CACHE_STATE = 4;

// 0 when the block is well formed (header, records inside the block, fixed
// lengths of kinds 2 to 7); OZR_ERR_COOKIE otherwise, also for a block of
// 12 bytes or less.
int32_t task_extra_check(const uint8_t* block, uint32_t length);
// Adds a record, or overwrites the record it matches (kinds 1 and 2: same
// 40-byte head and, for kind 1, the same URL, the text up to the first NUL
// after the head; kind 6: same 12 bytes; other kinds: same kind). block may
// be null (length 0) to start a new block. The new block is a pw_malloc
// block in *out (the caller frees it). OZR_ERR_COOKIE for a bad block, a
// bad record length or a result above 5,119 bytes.
int32_t task_extra_put(const uint8_t* block, uint32_t length, uint16_t kind, const void* data, uint16_t data_length,
                       uint8_t** out, uint32_t* out_length);
// The data of the first record of a kind; 0, or OZR_ERR_NOT_FOUND.
int32_t task_extra_find(const uint8_t* block, uint32_t length, uint16_t kind, const uint8_t** data,
                        uint16_t* data_length);
