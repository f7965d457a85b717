// P2SP resource query: when and with what a P2SP task asks the source hub,
// the peer hub, the peer tracker and the CDN manager for more sources, and
// what it does with their answers.
//
// Not built yet: no hub is asked; the task downloads from the sources it
// was given. Engine thread only.
#pragma once

#include <cstdint>

struct P2SP_TASK;

// Starts the queries of a task; 0 or the error of a query that could not start.
int32_t p2sp_task_query_res(P2SP_TASK* task);
// Cancels the outstanding queries and both query timers; 0.
int32_t p2sp_task_cancel_queries(P2SP_TASK* task);
