// Linked into a test build of the command-line program: the connect manager
// retries a failed source once and gives a task up after a few idle passes,
// so a dead link fails in seconds instead of minutes.
#include "engine/kernel/connect_manager_settings_test_hooks.h"

namespace {

void give_up_soon(CONNECT_MANAGER_SETTINGS* s) {
    s->max_res_retry_times = 1;
    s->max_orgin_res_retry_times = 1;
    s->pipe_retry_interval = 1;
    s->status_idle_ticks = 2;
}

const bool kInstalled = (connect_manager_settings_test_set_adjust(give_up_soon), true);

}  // namespace
