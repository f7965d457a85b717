// Engine start and stop (not built yet: no engine record).
#include "engine/manager/oz_engine.h"

int32_t oz_on_status_timer(const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) { return 0; }
int32_t oz_has_p2sp_task_with_url(const char*) { return 0; }
int32_t oz_has_p2sp_task_with_cid(const uint8_t*) { return 0; }
int32_t oz_has_task_with_content_id(const uint8_t*) { return 0; }
void oz_finish_pending_create_task(void) {}
