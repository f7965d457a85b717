// Public entry of the reporter's user actions: it only needs the
// task-manager thread, not the download manager's start-up, so it stands
// apart from the task operations.
#include "ozr_api.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/services/reporter_user_action.h"

int32_t ozr_report_user_action(int32_t source, int32_t action, const void* data, int32_t length) {
    if (length < 0 || (length > 0 && data == nullptr)) return ERR_INVALID_ARGUMENT;
    // The call runs on the task-manager thread, which hands it to the
    // reporter on the engine thread; -1 when the task-manager thread does not run.
    struct Frame {
        OZR_CALL_HEAD head;
        int32_t source;
        int32_t action;
        const void* data;
        uint32_t length;
    } frame{};
    frame.source = source;
    frame.action = action;
    frame.data = data;
    frame.length = static_cast<uint32_t>(length);
    OZR_FUNCTION handler = [](void* arg) -> int32_t {
        auto* f = static_cast<Frame*>(arg);
        f->head.result = reporter_post_user_action(f->source, f->action, f->data, f->length);
        pw_sem_post(&f->head.sem);
        return 0;
    };
    return ozr_sync_call(handler, &frame, &frame, &frame.head.result);
}
