// Test hooks of the player core. Not for production callers.
#pragma once

#include <cstdint>

// The play statistics of a close go to the download manager's
// ozr_report_user_action (source 201, action 10, the 68-byte record); a test
// may put its own function in its place (NULL restores the engine's).
typedef int32_t (*qiv_report_fn)(int32_t source, int32_t action, const void* data, int32_t length);
void qiv_core_set_report_fn(qiv_report_fn fn);
