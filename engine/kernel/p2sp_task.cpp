// P2SP task (not built yet: no task exists).
#include "engine/kernel/p2sp_task.h"

#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/errcode.h"

namespace {
int32_t not_built(const P2SP_TASK* task) { return task == nullptr ? TASK_ERR_NULL_TASK : ERR_NOT_SUPPORTED; }
}  // namespace

int32_t p2sp_task_on_file_opened(P2SP_TASK* task, uint32_t) { return not_built(task); }
int32_t p2sp_task_on_data_closed(P2SP_TASK* task) { return not_built(task); }
int32_t p2sp_task_keep_only_res(P2SP_TASK* task, RESOURCE*) { return not_built(task); }

int32_t p2sp_task_get_server_file_name(P2SP_TASK*, char* out, uint32_t out_size) {
    if (out != nullptr && out_size > 0) out[0] = '\0';
    return 0;
}

int32_t p2sp_task_vod_data(P2SP_TASK* task, const RANGE_DATA_BUFFER*) { return not_built(task); }
int32_t p2sp_task_vod_read_cached(P2SP_TASK* task, const RANGE*, LIST*) { return not_built(task); }
int32_t p2sp_task_vod_discard(P2SP_TASK* task, const RANGE*) { return not_built(task); }
