// BitTorrent module and tasks, as the engine start, the engine API and the
// kernel call them (engine thread).
//
// The BitTorrent subsystem is not built yet: the module starts and
// stops, the encoding switch mode is kept, and BitTorrent tasks cannot be
// made (bt_task_alloc answers 2058); every task call answers as for an
// unknown task.
#pragma once

#include <cstdint>

#include "engine/p2p/torrent.h"

struct BT_TASK;
struct CONNECT_MANAGER;

// Published status of one selected file of a BitTorrent task.
struct BT_SUB_FILE_INFO {
    uint32_t file_index;
    uint64_t size;
    uint64_t received_bytes;
    uint64_t written_bytes;
    uint32_t percent;
    uint32_t status;
    uint32_t hub_state;
    uint32_t error_code;
    uint32_t hub_data_valid;
    uint32_t acceleration_state;
};

int32_t bt_module_init();
int32_t bt_module_uninit();

// 1 when the id begins "-BC" or "exbc".
int32_t bt_peer_id_is_bc(const uint8_t peer_id[20]);
// 1 when the id begins "-UT".
int32_t bt_peer_id_is_ut(const uint8_t peer_id[20]);

// 0, or 2058: BitTorrent tasks are not supported in this build (*task null).
int32_t bt_task_alloc(BT_TASK** task);
// call: the engine API call record of oz_create_bt_task.
int32_t bt_task_create(void* call, BT_TASK* task, uint32_t* pending);
int32_t bt_task_start(BT_TASK* task);
int32_t bt_task_stop(BT_TASK* task);
int32_t bt_task_destroy(BT_TASK* task);
int32_t bt_task_update_info(BT_TASK* task);
int32_t bt_task_register_sub_file_table(BT_TASK* task, uint32_t slot);
// 0, or 15364 when the index is absent.
int32_t bt_task_get_sub_file_info(uint32_t slot, int32_t file_index, BT_SUB_FILE_INFO* out);
int32_t bt_task_is_same_info_hash(BT_TASK* task, const uint8_t info_hash[20]);
int32_t bt_task_has_sub_file_gcid(BT_TASK* task, const uint8_t gcid[20]);
// The task's connect manager for the sub-file with this gcid, or null.
CONNECT_MANAGER* bt_task_find_sub_file_by_gcid(BT_TASK* task, const uint8_t gcid[20], int32_t* file_index);

// What a task's data manager calls back (bt_data_manager.h). No task exists
// in this build: they answer 2058 (4208 for a null task where a task must be
// given).
int32_t bt_task_on_sub_file_started(BT_TASK* task, uint32_t file_index);
int32_t bt_task_notify_have(BT_TASK* task, uint32_t piece);
int32_t bt_task_refresh_peer_ranges(BT_TASK* task);
int32_t bt_task_report_sub_file(BT_TASK* task, uint32_t file_index, int32_t ok);
// A sub-file that was not opened for a play read closed: its per-file report.
int32_t bt_task_report_sub_file_closed(BT_TASK* task, uint32_t file_index);
int32_t bt_task_report_done(BT_TASK* task);
int32_t bt_task_finish_release(BT_TASK* task);
