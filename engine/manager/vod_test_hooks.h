// Test hook of the video-on-demand engine: what it asks of a task, so that a
// test can play a data manager without a whole engine task around it.
#pragma once

#include <cstdint>

#include "engine/manager/vod.h"

// What the engine knows of a task beyond its data side: the task head and
// the task's own operations (vod_module_init sets the engine's).
struct VOD_TASK_OPS {
    uint32_t (*get_kind)(DOWNLOAD_TASK* task);    // VOD_TASK_P2SP, VOD_TASK_BT, other
    uint32_t (*get_status)(DOWNLOAD_TASK* task);  // the task head's status
    DATA_MANAGER* (*get_data_manager)(DOWNLOAD_TASK* task);
    BT_DATA_MANAGER* (*get_bt_data_manager)(DOWNLOAD_TASK* task);
    // Total speed and the part of it from CDN pipes, bytes/s.
    void (*get_speeds)(DOWNLOAD_TASK* task, uint32_t* total, uint32_t* cdn);
    void (*set_cdn_mode)(DOWNLOAD_TASK* task, uint32_t mode);
    void (*hold_other_downloads)(DOWNLOAD_TASK* task, uint32_t hold);
    // Pauses (1) or resumes (0) the task's connections.
    void (*pause_connections)(DOWNLOAD_TASK* task, uint32_t pause);
    // Play of the task (or of a sub-file) ended: statistics for the reporter
    // (VOD_PLAY_STAT_WORDS words) and the task's last-play time.
    void (*on_play_end)(DOWNLOAD_TASK* task, uint32_t file_index, const uint32_t* play_stat);
    // Origin host (at most 255 characters) and origin statistics (at most
    // 1023) into buffers of 256 and 1024 bytes; 0 or an error.
    int32_t (*get_origin_host)(DOWNLOAD_TASK* task, char* buffer);
    int32_t (*get_origin_stat)(DOWNLOAD_TASK* task, char* buffer);
};

// Replaces the task operations (copied); null restores the engine's.
int32_t vod_set_task_ops(const VOD_TASK_OPS* ops);
