// The download manager's public task API: the operations, named ozr_, through
// which the application and the player library use the download engine from
// their own threads. Self-contained: it includes nothing of the engine.
#pragma once

#include <cstdint>

// Reports one user action (source, action, data, length) to the reporter on
// the engine thread. 0 when queued, 1624 for a length without data, -1 when
// the download manager is not running.
int32_t ozr_report_user_action(int32_t source, int32_t action, const void* data, int32_t length);
