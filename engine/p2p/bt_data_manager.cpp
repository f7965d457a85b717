// BitTorrent data manager; not built yet: no data manager exists.
#include "engine/p2p/bt_data_manager.h"

#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"

#include <initializer_list>

int32_t bt_data_manager_on_timer(BT_DATA_MANAGER*) { return 0; }
BT_RANGE_SWITCH* bt_data_manager_get_range_switch(BT_DATA_MANAGER*) { return nullptr; }
DOWNLOAD_TASK* bt_data_manager_get_task(BT_DATA_MANAGER*) { return nullptr; }
uint64_t bt_data_manager_get_file_size(BT_DATA_MANAGER*) { return 0; }
uint64_t bt_data_manager_get_sub_file_size(BT_DATA_MANAGER*, int32_t) { return 0; }
int32_t bt_data_manager_check_sub_file_size(BT_DATA_MANAGER*, int32_t, uint64_t) { return DATA_ERR_SUB_FILE_SIZE; }
int32_t bt_data_manager_get_sub_file_gcid(BT_DATA_MANAGER*, int32_t, uint8_t*) { return 0; }
int32_t bt_data_manager_get_sub_file_status(BT_DATA_MANAGER*, int32_t) { return 0; }

int32_t bt_data_manager_get_sub_file_name(BT_DATA_MANAGER*, int32_t, const char** name) {
    if (name != nullptr) *name = nullptr;
    return BT_ERR_OUT_OF_BOUNDS;
}

int32_t bt_data_manager_get_sub_file_type(BT_DATA_MANAGER*, int32_t) { return 0; }
RANGE_LIST* bt_data_manager_get_sub_file_checked_ranges(BT_DATA_MANAGER*, int32_t) { return nullptr; }
RANGE_LIST* bt_data_manager_get_sub_file_downloaded_ranges(BT_DATA_MANAGER*, int32_t) { return nullptr; }

int32_t bt_data_manager_get_sub_file_download_stat(BT_DATA_MANAGER*, int32_t, uint64_t* a, uint64_t* b, uint64_t* c,
                                                   uint64_t* accelerated) {
    for (uint64_t* p : {a, b, c, accelerated})
        if (p != nullptr) *p = 0;
    return ERR_INVALID_ARGUMENT;
}

int32_t bt_data_manager_alloc_data_buffer(BT_DATA_MANAGER*, char** buffer, uint32_t*) {
    if (buffer != nullptr) *buffer = nullptr;
    return DATA_ERR_BUFFER_CAP;  // none free
}

// No buffer was ever given out: the caller keeps what it holds.
int32_t bt_data_manager_free_data_buffer(BT_DATA_MANAGER*, char**, uint32_t) { return ERR_INVALID_ARGUMENT; }

int32_t bt_data_manager_put_sub_file_data(BT_DATA_MANAGER*, int32_t, const RANGE*, char**, uint32_t, uint32_t,
                                          RESOURCE*) {
    return ERR_INVALID_ARGUMENT;
}

int32_t bt_data_manager_put_data(BT_DATA_MANAGER*, const RANGE*, char**, uint32_t, uint32_t, RESOURCE*) {
    return ERR_INVALID_ARGUMENT;
}

int32_t bt_data_manager_read_sub_file(BT_DATA_MANAGER*, const RANGE*, PIPE_READ_CALLBACK, void*, int32_t) {
    return BT_ERR_NO_SUB_FILE;
}

int32_t bt_data_manager_notify_dispatcher(BT_DATA_MANAGER*, DATA_PIPE*) { return 0; }
int32_t bt_data_manager_is_range_needed(BT_DATA_MANAGER*, const RANGE*) { return 0; }
int32_t bt_data_manager_set_vod_mode(BT_DATA_MANAGER*, uint32_t) { return 0; }
int32_t bt_data_manager_set_vod_ranges(BT_DATA_MANAGER*, int32_t, const RANGE_LIST*) { return ERR_INVALID_ARGUMENT; }
int32_t bt_data_manager_is_sub_file_range_downloaded(BT_DATA_MANAGER*, int32_t, const RANGE*) { return 0; }
int32_t bt_data_manager_is_sub_file_range_cached(BT_DATA_MANAGER*, int32_t, const RANGE*) { return 0; }

int32_t bt_data_manager_get_sub_file_cached_data(BT_DATA_MANAGER*, int32_t, uint32_t, uint32_t, LIST*) { return -1; }
