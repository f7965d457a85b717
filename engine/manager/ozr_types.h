// Records that the download manager's public operations hand out and take in.
#pragma once

#include <cstdint>

// Task kinds (low four bits of the task flags).
enum OZR_TASK_CREATE_TYPE : uint32_t {
    OZR_TASK_CREATE_BY_URL = 0,
    OZR_TASK_CREATE_BY_TORRENT = 1,
    OZR_TASK_CREATE_BY_CID = 2,
    OZR_TASK_CREATE_BY_CID_GCID = 3,
    OZR_TASK_CREATE_BY_ED2K = 4,
    OZR_TASK_CREATE_LOCAL_FILE = 5,
    OZR_TASK_CREATE_BY_LAN_URL = 6,
};

// Task states (bits 4-7 of the task flags; 5 when the deleted flag is set).
enum OZR_TASK_STATE : uint32_t {
    OZR_TASK_STATE_WAITING = 0,
    OZR_TASK_STATE_RUNNING = 1,
    OZR_TASK_STATE_PAUSED = 2,
    OZR_TASK_STATE_SUCCESS = 3,
    OZR_TASK_STATE_FAILED = 4,
    OZR_TASK_STATE_DELETED = 5,
};

struct OZR_TASK_INFO {
    uint32_t task_id;
    uint32_t state;
    uint32_t task_type;
    char file_name[512];  // not terminated by the copy (the record is zeroed first)
    char directory[512];
    uint64_t file_size;
    uint64_t downloaded_size;
    uint32_t start_time;
    uint32_t stop_time;
    uint32_t failure_code;
    uint32_t bt_file_count;
    uint32_t is_deleted;      // 1 when the task carries flag 0x100
    uint32_t reserved;        // always 0
    uint32_t is_memory_only;  // 1 when the task carries flag 0x400
};

// Texts are not terminated: each comes with its length.
struct OZR_CREATE_TASK_PARAM {
    uint32_t kind;  // OZR_TASK_CREATE_TYPE
    const char* directory;
    uint32_t directory_length;
    const char* file_name;
    uint32_t file_name_length;
    const char* url;
    uint32_t url_length;
    const char* referrer;
    uint32_t referrer_length;
    const char* torrent_path;
    uint32_t torrent_path_length;
    const uint32_t* selected_indexes;
    uint32_t selected_count;
    const char* cid;  // 40 hexadecimal characters
    uint64_t file_size;
    const char* gcid;  // 40 hexadecimal characters
    uint32_t memory_only;
    uint32_t create_paused;
    const char* cookie;
    uint32_t cookie_length;
};
