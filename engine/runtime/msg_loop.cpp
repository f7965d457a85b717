// Message-loop steps shared by the engine thread and the task-manager thread.
#include "engine/runtime/msg_loop.h"

#include "engine/runtime/errcode.h"

// Moves a message record through its stages for an event loop: checked and filled when posted,
// popped and dispatched, then armed on the wheel or put straight on the ready list. Cancelling
// changes the record where it waits, and msg_loop_due_code later turns the mark into the handler's
// code. The lists are walked and changed without a lock, so they belong to one thread.
int32_t msg_loop_check_post(const MSG_INFO* info, MSG_HANDLER handler) {
    if (handler == nullptr) return ERR_ASYN_NULL_HANDLER;
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    // Two non-zero values must share a bit: operation 6 and device type 1 give 6 & 1 = 0 and are
    // refused, while 6 and 2 pass.
    if (info->operation != 0 && info->device_type != 0 && (info->operation & info->device_type) == 0) {
        return ERR_ASYN_BAD_OPERATION;
    }
    return 0;
}

void msg_loop_fill(MSG* msg, const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms) {
    msg->handler = handler;
    msg->repeat = repeat;
    msg->timeout_ms = timeout_ms;
    if (info != nullptr) msg->info = *info;
    msg->info.pending = 0;
    // Stored last with release order, so a thread that reads this state with acquire also sees the
    // fields above.
    msg->state.store(0, std::memory_order_release);
}

MSG_INFO msg_loop_timer_info(uint32_t user_value, void* user_data) {
    MSG_INFO info{};
    info.device = user_value;
    info.flags = MSG_INFO_FLAGS;
    info.device_type = DEVICE_TYPE_NONE;
    info.operation = DEVICE_OP_NONE;
    info.user_data = user_data;
    return info;
}

int32_t msg_loop_take_new(msg_queue_with_notice* queue, int32_t (*dispatch)(MSG* msg)) {
    for (;;) {
        void* entry = nullptr;
        int32_t ret = msg_queue_with_notice_pop(queue, &entry);
        if (ret != 0) return ret;
        if (entry == nullptr) return 0;
        ret = dispatch(static_cast<MSG*>(entry));
        if (ret != 0) return ret;
    }
}

int32_t msg_loop_arm(TIMER_WHEEL* wheel, LIST* ready, MSG* msg, uint32_t now) {
    msg_set_state(msg, MSG_STATE_IDLE);
    msg->result = 0;
    if (msg->timeout_ms == 0) {
        msg->repeat = 0;
        msg_set_state(msg, MSG_STATE_TIMING_OUT);
        return list_push(ready, msg);
    }
    msg->post_time_ms = now;
    return timer_wheel_add(wheel, msg, now);
}

int32_t msg_loop_queue_cancelled(LIST* ready, MSG* msg) {
    msg->repeat = 0;
    msg_set_state(msg, MSG_STATE_CANCELLING);
    return list_push(ready, msg);
}

bool msg_loop_cancel_listed(LIST* due, LIST* ready, uint32_t msg_id) {
    if (LIST_NODE* n = msg_loop_find_id(due, msg_id)) {
        MSG* msg = static_cast<MSG*>(n->data);
        // msg_loop_due_code takes this 1 down to 0 when it counts the coming run; fetch_or adds
        // the mark and keeps the other state bits.
        msg->repeat = 1;
        msg->state.fetch_or(MSG_CANCELLED_MARK, std::memory_order_acq_rel);
        return true;
    }
    if (LIST_NODE* n = msg_loop_find_id(ready, msg_id)) {
        msg_set_state(static_cast<MSG*>(n->data), MSG_STATE_CANCELLING);
        return true;
    }
    return false;
}

int32_t msg_loop_due_code(MSG* msg) {
    // A repeat of 3 becomes 2; zero and negative values stay as they are.
    if (msg->repeat > 0) msg->repeat = static_cast<int16_t>(msg->repeat - 1);
    const bool cancelled = (msg->state.load(std::memory_order_acquire) & MSG_CANCELLED_MARK) != 0;
    return cancelled ? MSG_CODE_CANCELLED : MSG_CODE_TIMEOUT;
}

LIST_NODE* msg_loop_find_id(LIST* list, uint32_t msg_id) {
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        if (static_cast<MSG*>(n->data)->msg_id == msg_id) return n;
    }
    return nullptr;
}
