// Hooks of the peer pipe for tests only (engine thread).
#pragma once

#include <cstdint>

struct CONNECT_MANAGER;

// Where the pipe looks up the engine's tasks by content id.
struct P2P_TASK_LOOKUP {
    int32_t (*has_task)(const uint8_t content_id[20]);
    CONNECT_MANAGER* (*get_task)(const uint8_t content_id[20], int32_t* file_index);
};

// Replaces the lookup; null restores the engine's task table.
void p2p_pipe_test_set_task_lookup(const P2P_TASK_LOOKUP* lookup);
