// P2SP resource query (not built yet: no hub is asked).
#include "engine/kernel/p2sp_res_query.h"

#include "engine/kernel/kernel_errcode.h"

int32_t p2sp_task_query_res(P2SP_TASK* task) { return task == nullptr ? TASK_ERR_NULL_TASK : 0; }
int32_t p2sp_task_cancel_queries(P2SP_TASK* task) { return task == nullptr ? TASK_ERR_NULL_TASK : 0; }
