// Download task head: what every kernel task (P2SP, BitTorrent, eMule)
// begins with, and its shared operations.
//
// Not built yet: no task exists, and these operations answer "not
// supported" (2058). Engine thread only.
#pragma once

#include <cstdint>

struct DOWNLOAD_TASK;
struct DATA_PIPE;

// The accelerated sources of a task (CDN peers of kind 7 and servers given
// through the engine API).
struct OZ_OSTREL_SPEED_INFO {
    uint32_t valid;
    uint32_t count;  // such sources
    uint64_t bytes;  // bytes from them
    uint32_t speed;  // their pipes' speed, bytes/s
};

// A pipe's state changed: its task's dispatcher should hand out ranges.
int32_t download_task_pipe_changed(DOWNLOAD_TASK* task, DATA_PIPE* pipe);
// The play window moved: the task's dispatcher runs at once.
int32_t download_task_vod_changed(DOWNLOAD_TASK* task);
