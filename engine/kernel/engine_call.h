// The engine API's call records that task code below the manager reads: the
// head every record starts with, the buffer sizes of the API, and the
// creation records of BitTorrent and eMule tasks (bt_task_create,
// emule_task_create take them as the API built them). The other call records
// and the operations are in manager/oz_api.h.
#pragma once

#include <cstdint>

#include "engine/runtime/pw_thread.h"

// Head of every call record: a copy of the engine API semaphore, which the
// back end posts when it has written result.
struct OZ_CALL_HEAD {
    PW_SEM sem;
    int32_t result;
};

typedef void (*OZ_BACK_END)(void* record);

constexpr uint32_t OZ_URL_BUF = 1024;
constexpr uint32_t OZ_DIR_BUF = 512;
constexpr uint32_t OZ_NAME_MAX = 503;
constexpr uint32_t OZ_TORRENT_PATH_BUF = 1016;
constexpr uint32_t OZ_ED2K_LINK_MAX = 2048;
constexpr uint32_t OZ_MAX_TASKS = 16;

// oz_create_bt_task.
struct OZ_CREATE_BT_CALL {
    OZ_CALL_HEAD head;
    char torrent_path[OZ_TORRENT_PATH_BUF];
    uint32_t torrent_path_len;
    char directory[OZ_DIR_BUF];  // ends with "/"
    uint32_t directory_len;
    const uint32_t* selected;
    uint32_t selected_count;
    uint32_t encoding_mode;
    uint32_t* task_id;
};

struct OZ_CREATE_EMULE_CALL {
    OZ_CALL_HEAD head;
    char link[OZ_ED2K_LINK_MAX + 1];
    uint32_t link_len;
    char directory[OZ_DIR_BUF + 2];  // ends with "/"
    uint32_t directory_len;
    char file_name[OZ_NAME_MAX + 1];
    uint32_t file_name_len;
    uint32_t* task_id;
};
