// Sub-file acceleration of a BitTorrent task: for every sub-file that starts
// downloading, the service's BT hub is asked for the file's content ids and
// block hashes; with them the largest eligible sub-file is also fetched from
// the service's own network (source hub, peer hub and tracker hub) through a
// sub connect manager of that file. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/download_task.h"

struct BT_TASK;
struct BT_SUB_FILE;

constexpr uint32_t BT_ACCEL_REPEAT_MS = 120000;

// One accelerated sub-file. The sink comes first: the hubs' sources reach
// the sub-file's connect manager through it.
struct BT_ACCELERATION {
    DOWNLOAD_TASK_SINK sink;  // {task, file index}
    uint32_t kind;            // 1
    uint32_t repeat_timer;
    uint32_t tracker_context;  // from the tracker hub's last answer
    uint32_t shub_seq;
    uint32_t shub_count;
    uint32_t shub_state;
    uint32_t phub_state;
    uint32_t tracker_state;
    uint32_t gcid_known;
    uint32_t hashes_agree;
    uint32_t value;  // from the source hub's answer
    uint32_t shub_start_ms;
    uint32_t phub_start_ms;
    uint32_t tracker_start_ms;
};

// A pending BT-hub query.
struct BT_HUB_QUERY {
    BT_TASK* task;
    uint32_t file_index;
};

int32_t bt_accelerate_module_init();
int32_t bt_accelerate_module_uninit();

// The BT-hub query of a sub-file that started, unless one runs or waits for
// its retry.
int32_t bt_task_on_sub_file_started(BT_TASK* task, uint32_t file_index);
// Stop and failed start: every BT-hub query (hub state 4 for those still
// asking) and the retry timer.
int32_t bt_task_cancel_bt_hub_queries(BT_TASK* task);
// From the refresh while fewer than "bt.max_bt_accelerate_num" sub-files are accelerated.
int32_t bt_task_choose_acceleration(BT_TASK* task);
int32_t bt_task_start_acceleration(BT_TASK* task, BT_SUB_FILE* sub, uint32_t file_index);
int32_t bt_task_end_acceleration(BT_TASK* task, uint32_t file_index);
int32_t bt_task_end_all_accelerations(BT_TASK* task);
uint32_t bt_task_count_accelerations(BT_TASK* task);
