// A scripted engine for the download manager's tests: the engine calls the
// scheduler and the start-up make, answered in memory. Tests read what was
// created and script each engine task's status. HTTP GETs are real requests
// to 127.0.0.1 made on a thread of their own, ended with a kind-5 event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/manager/dm_engine_calls.h"

namespace engine_double {

struct Task {
    uint32_t id = 0;
    std::string how;  // "new_url", "continue_url", "new_cid", "tcid", "bt", "emule"
    std::string url, dir, name, cookie;
    OZ_TASK_STATUS status{};
    bool started = false;
    bool stopped = false;
};

void reset();
// Every engine task ever created (also deleted ones), in creation order.
std::vector<Task> tasks();
// Live engine tasks.
uint32_t live_count();
// Scripts the status of the engine task created for a file name.
bool set_status(const std::string& name, uint32_t status, uint64_t received, uint64_t file_size, uint32_t failure = 0);
uint32_t engine_starts();
bool engine_running();
// The next creations fail with this code (0: succeed).
void fail_creations(int32_t code);
// The engine's run status (0 fine, 1726 network lost).
void set_run_status(int32_t status);
uint32_t http_requests();

}  // namespace engine_double
