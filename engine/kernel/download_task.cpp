// Download task head (not built yet: no task exists).
#include "engine/kernel/download_task.h"

#include "engine/runtime/errcode.h"

int32_t download_task_pipe_changed(DOWNLOAD_TASK*, DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
int32_t download_task_vod_changed(DOWNLOAD_TASK*) { return ERR_NOT_SUPPORTED; }
