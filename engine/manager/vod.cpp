// Video-on-demand engine (not built yet: no reader exists).
#include "engine/manager/vod.h"

uint32_t vod_get_busy_count(void) { return 0; }
