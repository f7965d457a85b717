// Engine-only cloud-play tasks (not built yet: the table stays empty).
#include "engine/manager/vod_table.h"

#include "engine/manager/ozr_errcode.h"

int32_t vod_table_init(void) { return 0; }
int32_t vod_table_uninit(void) { return 0; }
int32_t vod_table_create_task(const void*, uint32_t*) { return ERR_NOT_SUPPORTED; }
int32_t vod_table_get_task_info(uint32_t, OZR_TASK_INFO*) { return OZR_ERR_INVALID_TASK_ID; }
int32_t vod_table_get_running_info(uint32_t, OZR_RUNNING_TASK_INFO*) { return OZR_ERR_INVALID_TASK_ID; }
int32_t vod_table_stop_task(uint32_t) { return OZR_ERR_INVALID_TASK_ID; }
int32_t vod_table_find_by_key(const OZR_TASK_KEY*, uint32_t*) { return OZR_ERR_NOT_FOUND; }
