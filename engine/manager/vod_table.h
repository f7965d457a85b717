// Cloud-play tasks that live only in the engine (ids above 0xA0000000): the
// table of their entries and the handlers that create, read, query and stop
// them. Task-manager thread, except vod_table_get_running_info.
//
// Not built yet: no entry can be created, so the table is always empty.
#pragma once

#include <cstdint>

#include "engine/manager/ozr_types.h"

constexpr uint32_t VOD_TABLE_ID_BASE = 0xA0000000u;

int32_t vod_table_init(void);
int32_t vod_table_uninit(void);
// 2058: the creation of engine-only cloud-play tasks is not built.
int32_t vod_table_create_task(const void* request, uint32_t* id);
// OZR_ERR_INVALID_TASK_ID: the table holds no task.
int32_t vod_table_get_task_info(uint32_t id, OZR_TASK_INFO* info);
int32_t vod_table_get_running_info(uint32_t id, OZR_RUNNING_TASK_INFO* info);
int32_t vod_table_stop_task(uint32_t id);
// OZR_ERR_NOT_FOUND: the table holds no task.
int32_t vod_table_find_by_key(const OZR_TASK_KEY* key, uint32_t* id);
