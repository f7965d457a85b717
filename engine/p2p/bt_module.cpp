// BitTorrent module and tasks; tasks answer "not built" until the BitTorrent
// subsystem is.
#include "engine/p2p/bt_module.h"

#include <cstring>

#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"

int32_t bt_module_init() {
    int32_t ret = torrent_module_init();
    if (ret == 0) {
        ret = bt_data_manager_module_init();
        if (ret != 0) torrent_module_uninit();
    }
    return ret;
}

int32_t bt_module_uninit() {
    bt_data_manager_module_uninit();
    torrent_module_uninit();
    return 0;
}

int32_t bt_peer_id_is_bc(const uint8_t peer_id[20]) {
    return peer_id != nullptr && (std::memcmp(peer_id, "-BC", 3) == 0 || std::memcmp(peer_id, "exbc", 4) == 0) ? 1 : 0;
}

int32_t bt_peer_id_is_ut(const uint8_t peer_id[20]) {
    return peer_id != nullptr && std::memcmp(peer_id, "-UT", 3) == 0 ? 1 : 0;
}

int32_t bt_task_alloc(BT_TASK** task) {
    if (task != nullptr) *task = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t bt_task_create(void*, BT_TASK*, uint32_t* pending) {
    if (pending != nullptr) *pending = 0;
    return ERR_NOT_SUPPORTED;
}

int32_t bt_task_start(BT_TASK*) { return ERR_INVALID_ARGUMENT; }
int32_t bt_task_stop(BT_TASK*) { return 0; }
int32_t bt_task_destroy(BT_TASK*) { return 0; }
int32_t bt_task_update_info(BT_TASK*) { return 0; }
int32_t bt_task_register_sub_file_table(BT_TASK*, uint32_t) { return ERR_INVALID_ARGUMENT; }

int32_t bt_task_get_sub_file_info(uint32_t, int32_t, BT_SUB_FILE_INFO* out) {
    if (out != nullptr) std::memset(out, 0, sizeof(*out));
    return BT_ERR_NO_SUB_FILE;
}

int32_t bt_task_is_same_info_hash(BT_TASK*, const uint8_t*) { return 0; }
int32_t bt_task_has_sub_file_gcid(BT_TASK*, const uint8_t*) { return 0; }

CONNECT_MANAGER* bt_task_find_sub_file_by_gcid(BT_TASK*, const uint8_t*, int32_t* file_index) {
    if (file_index != nullptr) *file_index = -1;
    return nullptr;
}

int32_t bt_task_on_sub_file_started(BT_TASK*, uint32_t) { return ERR_NOT_SUPPORTED; }
int32_t bt_task_notify_have(BT_TASK*, uint32_t) { return ERR_NOT_SUPPORTED; }
int32_t bt_task_refresh_peer_ranges(BT_TASK*) { return ERR_NOT_SUPPORTED; }
int32_t bt_task_report_sub_file(BT_TASK*, uint32_t, int32_t) { return ERR_NOT_SUPPORTED; }
int32_t bt_task_report_sub_file_closed(BT_TASK*, uint32_t) { return ERR_NOT_SUPPORTED; }
int32_t bt_task_report_done(BT_TASK* task) { return task == nullptr ? BT_ERR_NULL_TASK : ERR_NOT_SUPPORTED; }
int32_t bt_task_finish_release(BT_TASK* task) { return task == nullptr ? BT_ERR_NULL_TASK : ERR_NOT_SUPPORTED; }
