// P2SP task: one file fetched at once from HTTP and FTP servers, peers of the
// service's network and CDN peers; it owns a connect manager, a dispatcher
// and a DATA_MANAGER. Its record begins with the DOWNLOAD_TASK head.
//
// Not built yet: no P2SP task can be created, so these operations, which its
// data manager calls, answer 4208 for a null task and "not supported" (2058)
// otherwise. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct P2SP_TASK;
struct RESOURCE;
struct RANGE_DATA_BUFFER;

// The data manager's file opened (ok 1) or failed (ok 0).
int32_t p2sp_task_on_file_opened(P2SP_TASK* task, uint32_t ok);
// The data side closed after data_manager_uninit: the task may be freed.
int32_t p2sp_task_on_data_closed(P2SP_TASK* task);
// Only this resource stays in use (the others are dropped).
int32_t p2sp_task_keep_only_res(P2SP_TASK* task, RESOURCE* resource);
// The file name the task's server resources suggest (a Content-Disposition
// name, a URL's file name) into out (out_size bytes); 1 when one was written.
int32_t p2sp_task_get_server_file_name(P2SP_TASK* task, char* out, uint32_t out_size);
// Play support, forwarded to the video-on-demand engine: data offered to the
// player's memory (0 when taken), the player's buffers of a range, and a
// range dropped from it.
int32_t p2sp_task_vod_data(P2SP_TASK* task, const RANGE_DATA_BUFFER* data);
int32_t p2sp_task_vod_read_cached(P2SP_TASK* task, const RANGE* range, LIST* out);
int32_t p2sp_task_vod_discard(P2SP_TASK* task, const RANGE* range);
