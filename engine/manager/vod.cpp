// Video-on-demand engine (not built yet: no reader exists).
#include "engine/manager/vod.h"

uint32_t vod_get_busy_count(void) { return 0; }
int32_t vod_on_data_received(P2SP_TASK*, const RANGE_DATA_BUFFER*) { return VOD_ERR_NO_READER; }
int32_t vod_read_cached_range(P2SP_TASK*, const RANGE*, LIST*) { return VOD_ERR_NO_READER; }
int32_t vod_discard_range(P2SP_TASK*, const RANGE*) { return VOD_ERR_NO_READER; }
