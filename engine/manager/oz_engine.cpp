// Engine start and stop (not built yet: no engine record).
#include "engine/manager/oz_engine.h"

int32_t oz_on_status_timer(const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) { return 0; }
