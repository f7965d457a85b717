// Engine start and stop (not built yet: no engine record).
#include "engine/manager/oz_engine.h"

int32_t oz_on_status_timer(const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) { return 0; }

int32_t oz_has_task_with_content_id(const uint8_t*) { return 0; }

CONNECT_MANAGER* oz_get_task_by_content_id(const uint8_t*, int32_t* file_index) {
    if (file_index != nullptr) *file_index = -1;
    return nullptr;
}
