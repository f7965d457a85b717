// Data side of a BitTorrent task, as the kernel and the engine call it.
//
// The BitTorrent subsystem is not built yet: no BitTorrent task, and
// so no data manager, can be made (bt_task_alloc answers 2058). Every call
// answers as for an unknown data manager: sizes 0, "not known", no buffers.
#pragma once

#include <cstdint>

#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct BT_DATA_MANAGER;
struct BT_RANGE_SWITCH;
struct DATA_PIPE;
struct DOWNLOAD_TASK;
struct RESOURCE;

int32_t bt_data_manager_on_timer(BT_DATA_MANAGER* dm);
BT_RANGE_SWITCH* bt_data_manager_get_range_switch(BT_DATA_MANAGER* dm);
// The task the data manager belongs to (null: none).
DOWNLOAD_TASK* bt_data_manager_get_task(BT_DATA_MANAGER* dm);
uint64_t bt_data_manager_get_file_size(BT_DATA_MANAGER* dm);
uint64_t bt_data_manager_get_sub_file_size(BT_DATA_MANAGER* dm, int32_t file_index);
// 0 when the sub-file has exactly this size, else 6153.
int32_t bt_data_manager_check_sub_file_size(BT_DATA_MANAGER* dm, int32_t file_index, uint64_t size);
// 1 when the sub-file's global content id is known and copied, else 0.
int32_t bt_data_manager_get_sub_file_gcid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t gcid[20]);
// 0 waiting, 1 downloading, 2 completed, 3 failed.
int32_t bt_data_manager_get_sub_file_status(BT_DATA_MANAGER* dm, int32_t file_index);
// 0, or 15378 without a torrent.
int32_t bt_data_manager_get_sub_file_name(BT_DATA_MANAGER* dm, int32_t file_index, const char** name);
// 1 media extension, 2 other, 0 name not readable.
int32_t bt_data_manager_get_sub_file_type(BT_DATA_MANAGER* dm, int32_t file_index);
RANGE_LIST* bt_data_manager_get_sub_file_checked_ranges(BT_DATA_MANAGER* dm, int32_t file_index);
RANGE_LIST* bt_data_manager_get_sub_file_downloaded_ranges(BT_DATA_MANAGER* dm, int32_t file_index);
// Per-source byte counters (any out may be null); the fourth: accelerated bytes.
int32_t bt_data_manager_get_sub_file_download_stat(BT_DATA_MANAGER* dm, int32_t file_index, uint64_t* a, uint64_t* b,
                                                   uint64_t* c, uint64_t* accelerated);
// Receive buffers: 0; 1025 or 6146 none free; 6164 given with a flush advised.
int32_t bt_data_manager_alloc_data_buffer(BT_DATA_MANAGER* dm, char** buffer, uint32_t* length);
int32_t bt_data_manager_free_data_buffer(BT_DATA_MANAGER* dm, char** buffer, uint32_t length);
// Data for one sub-file / for a torrent range; takes the buffer on success.
int32_t bt_data_manager_put_sub_file_data(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range, char** buffer,
                                          uint32_t data_length, uint32_t buffer_length, RESOURCE* resource);
int32_t bt_data_manager_put_data(BT_DATA_MANAGER* dm, const RANGE* range, char** buffer, uint32_t data_length,
                                 uint32_t buffer_length, RESOURCE* resource);
// Asynchronous read of stored data of one sub-file; 0, or 15364, 15403 or
// 15384 when the read cannot start.
int32_t bt_data_manager_read_sub_file(BT_DATA_MANAGER* dm, const RANGE* range, PIPE_READ_CALLBACK callback,
                                      void* user_data, int32_t file_index);
int32_t bt_data_manager_notify_dispatcher(BT_DATA_MANAGER* dm, DATA_PIPE* pipe);
// 1 when the torrent range lies inside what is still wanted.
int32_t bt_data_manager_is_range_needed(BT_DATA_MANAGER* dm, const RANGE* range);
int32_t bt_data_manager_set_vod_mode(BT_DATA_MANAGER* dm, uint32_t on);
int32_t bt_data_manager_set_vod_ranges(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE_LIST* ranges);
int32_t bt_data_manager_is_sub_file_range_downloaded(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range);
int32_t bt_data_manager_is_sub_file_range_cached(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range);
// Appends the cached buffers covering the units; 0 when found, else -1.
int32_t bt_data_manager_get_sub_file_cached_data(BT_DATA_MANAGER* dm, int32_t file_index, uint32_t unit_index,
                                                 uint32_t unit_count, LIST* out);
