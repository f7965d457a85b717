// Timer wheel of an event-loop thread: 100 slots of 10 ms, each a chain of
// lap buckets, plus the list of messages without time-out. Owned by one
// thread (the engine thread or the task-manager thread).
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"

constexpr int32_t TIMER_WHEEL_SLOTS = 100;
constexpr uint32_t TIMER_WHEEL_TICK_MS = 10;
constexpr int16_t TIMER_SLOT_NONE = -1;  // the no-time-out list
constexpr int16_t TIMER_SLOT_ANY = -2;   // remove: search every slot, then the no-time-out list

struct TIMER_LAP_NODE {
    uint32_t laps;         // difference to the laps of the bucket before it
    LIST msgs;             // messages due together
    TIMER_LAP_NODE* next;  // next bucket of the slot
};

struct TIMER_WHEEL {
    TIMER_LAP_NODE* slots[TIMER_WHEEL_SLOTS];
    int32_t current;   // current slot
    uint32_t ticks;    // ticks not yet applied
    uint32_t last_ms;  // last clock reading
    LIST no_timeout;   // messages posted with time-out -1
    MPOOL* node_pool;  // lap nodes (256 expected)
};

int32_t timer_wheel_init(TIMER_WHEEL* wheel, uint32_t now_ms);
// Frees the buckets (not the messages).
int32_t timer_wheel_uninit(TIMER_WHEEL* wheel);
// Counts the 10 ms boundaries crossed since the last reading (none when the
// clock went backwards).
void timer_wheel_update_clock(TIMER_WHEEL* wheel, uint32_t now_ms);
// Adds msg with msg->timeout_ms (MSG_TIMEOUT_NONE: no-time-out list); stores
// the slot in msg->timer_slot. now_ms: the current clock (its position
// inside the tick counts towards the time-out).
int32_t timer_wheel_add(TIMER_WHEEL* wheel, MSG* msg, uint32_t now_ms);
// Removes the message with msg_id from slot (0..99, -1, -2 every slot);
// *found = the message or null. 2548 for another slot.
int32_t timer_wheel_remove(TIMER_WHEEL* wheel, uint32_t msg_id, int32_t slot, MSG** found);
// Applies the pending ticks; messages that ran out are appended to due.
int32_t timer_wheel_expire(TIMER_WHEEL* wheel, LIST* due);
