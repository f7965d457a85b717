// Message-loop steps shared by the two event-loop threads (the engine thread
// and the task-manager thread): checking and filling a posted message record,
// taking new records off the notice queue, arming a message on the timer
// wheel or the ready list, and marking cancelled messages. Each thread keeps
// its own pools, queues, wheel and lists and passes them in; every call but
// msg_loop_check_post, msg_loop_fill and msg_loop_timer_info is made on the
// thread that owns them.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"
#include "engine/runtime/list.h"
#include "engine/runtime/msg_queue.h"
#include "engine/runtime/timer_wheel.h"

// The checks every post makes: 2050 null handler, 1624 null info, 2049 an
// operation and a device type both non-zero without a common bit; else 0.
int32_t msg_loop_check_post(const MSG_INFO* info, MSG_HANDLER handler);
// Fills a new record with the post's values: handler, repeat, time-out, a copy
// of info (when given) with pending 0, and state 0.
void msg_loop_fill(MSG* msg, const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms);
// The message information of a timer: operation 0, flags 2, device type 0,
// user_value as device and user_data as user data.
MSG_INFO msg_loop_timer_info(uint32_t user_value, void* user_data);

// Pops every new record off the queue and hands it to dispatch; stops at the
// first failure (of the queue or of dispatch) and returns it.
int32_t msg_loop_take_new(msg_queue_with_notice* queue, int32_t (*dispatch)(MSG* msg));
// Arms a message: state idle (the cancelled mark kept), result 0; a time-out
// of 0 makes it a last run due at once (repeat 0, state timing-out, appended
// to ready); else post_time_ms = now and it goes onto the wheel. The list or
// wheel result.
int32_t msg_loop_arm(TIMER_WHEEL* wheel, LIST* ready, MSG* msg, uint32_t now);
// A cancelled message taken off the wheel becomes a last run with the
// cancelled code: repeat 0, state cancelling, appended to ready.
int32_t msg_loop_queue_cancelled(LIST* ready, MSG* msg);
// Cancels a message waiting on the due list (one more run, marked cancelled)
// or on the ready list (state cancelling). True when it was found there.
bool msg_loop_cancel_listed(LIST* due, LIST* ready, uint32_t msg_id);
// For a message taken off the due list: counts the run (a finite repeat goes
// down by one) and gives the handler's code, -2 when it is marked cancelled,
// else -1.
int32_t msg_loop_due_code(MSG* msg);
// The node of the message with msg_id on a list of MSG records, or null.
LIST_NODE* msg_loop_find_id(LIST* list, uint32_t msg_id);
