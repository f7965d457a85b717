// Timer wheel: 100 slots of 10 ms; each slot holds a chain of buckets whose
// laps are stored as differences to the bucket before them.
#include "engine/runtime/timer_wheel.h"

#include <cstring>

#include "engine/runtime/errcode.h"

namespace {

// The new bucket gets its next pointer but no slot points to it yet; the caller links it in. out
// is written only on success.
int32_t node_new(TIMER_WHEEL* wheel, uint32_t laps, TIMER_LAP_NODE* next, TIMER_LAP_NODE** out) {
    void* mem = nullptr;
    int32_t ret = mpool_alloc(wheel->node_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    TIMER_LAP_NODE* node = static_cast<TIMER_LAP_NODE*>(mem);
    node->laps = laps;
    list_init(&node->msgs);
    node->next = next;
    *out = node;
    return 0;
}

void node_free(TIMER_WHEEL* wheel, TIMER_LAP_NODE* node) {
    // The list head lives inside the node, so the list is cleared before the node's memory goes
    // back to the pool.
    list_clear(&node->msgs);
    mpool_free(wheel->node_pool, node);
}

// Finds msg_id in a list; erases it and returns the message.
MSG* list_take_id(LIST* list, uint32_t msg_id) {
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        MSG* m = static_cast<MSG*>(n->data);
        if (m->msg_id == msg_id) {
            list_erase(list, n);
            return m;
        }
    }
    return nullptr;
}

// Walks the chain with prev one bucket behind, so that a bucket emptied by the removal can be cut
// out. Null when no bucket of the slot holds the id.
MSG* slot_take_id(TIMER_WHEEL* wheel, int32_t slot, uint32_t msg_id) {
    TIMER_LAP_NODE* prev = nullptr;
    for (TIMER_LAP_NODE* node = wheel->slots[slot]; node != nullptr; prev = node, node = node->next) {
        MSG* m = list_take_id(&node->msgs, msg_id);
        if (m == nullptr) continue;
        if (list_size(&node->msgs) == 0) {
            // The next bucket takes over the removed difference, which keeps its total unchanged:
            // with differences 1 and 2 (totals 1 and 3), removing the first bucket leaves 3.
            if (node->next != nullptr) node->next->laps += node->laps;
            if (prev != nullptr)
                prev->next = node->next;
            else
                wheel->slots[slot] = node->next;
            node_free(wheel, node);
        }
        return m;
    }
    return nullptr;
}

// Expires one slot with a budget of laps; due messages are appended to due.
int32_t expire_slot(TIMER_WHEEL* wheel, int32_t slot, uint32_t budget, LIST* due) {
    while (wheel->slots[slot] != nullptr) {
        TIMER_LAP_NODE* node = wheel->slots[slot];
        const uint32_t r = node->laps;
        // A bucket with 0 laps left goes at once, any other only when the budget exceeds its laps.
        // On a tie it stays with 0 left until the slot is next visited. With differences 1 and 2
        // and a budget of 3, the first bucket goes, 2 remain, and the second stays with 0.
        if (budget < r || (budget == r && r > 0)) {
            node->laps = r - budget;
            return 0;
        }
        void* data = nullptr;
        while (list_size(&node->msgs) != 0 && list_pop(&node->msgs, &data) == 0) {
            int32_t ret = list_push(due, data);
            if (ret != 0) return ret;
        }
        wheel->slots[slot] = node->next;
        node_free(wheel, node);
        budget -= r;
    }
    return 0;
}

}  // namespace

int32_t timer_wheel_init(TIMER_WHEEL* wheel, uint32_t now_ms) {
    if (wheel == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(wheel, 0, sizeof(*wheel));
    int32_t ret = mpool_create(sizeof(TIMER_LAP_NODE), 256, 0, &wheel->node_pool);
    if (ret != 0) return ret;
    list_init(&wheel->no_timeout);
    wheel->last_ms = now_ms;
    return 0;
}

int32_t timer_wheel_uninit(TIMER_WHEEL* wheel) {
    if (wheel == nullptr) return ERR_INVALID_ARGUMENT;
    // The pool pointer doubles as the mark of a live wheel, so a second call ends here.
    if (wheel->node_pool == nullptr) return 0;
    for (int32_t i = 0; i < TIMER_WHEEL_SLOTS; ++i) {
        while (wheel->slots[i] != nullptr) {
            TIMER_LAP_NODE* node = wheel->slots[i];
            wheel->slots[i] = node->next;
            node_free(wheel, node);
        }
    }
    list_clear(&wheel->no_timeout);
    mpool_destroy(wheel->node_pool);
    wheel->node_pool = nullptr;
    return 0;
}

void timer_wheel_update_clock(TIMER_WHEEL* wheel, uint32_t now_ms) {
    const uint32_t now_tick = now_ms / TIMER_WHEEL_TICK_MS;
    const uint32_t last_tick = wheel->last_ms / TIMER_WHEEL_TICK_MS;
    // Whole ticks are compared, not elapsed milliseconds: 1009 to 1011 counts one tick, and
    // frequent short readings lose nothing.
    if (now_ms >= wheel->last_ms) wheel->ticks += now_tick - last_tick;  // nothing when it went back
    wheel->last_ms = now_ms;
}

int32_t timer_wheel_add(TIMER_WHEEL* wheel, MSG* msg, uint32_t now_ms) {
    if (wheel == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    if (msg->timeout_ms == MSG_TIMEOUT_NONE) {
        msg->timer_slot = TIMER_SLOT_NONE;
        return list_push(&wheel->no_timeout, msg);
    }
    // Pending ticks are added because current has not moved over them yet. The clock must have
    // been updated to now_ms first, or the ticks since the last reading are missing and the
    // message comes due early. A time-out of 25 at 1007 gives (25 + 7) / 10 = 3 ticks.
    const uint64_t c = static_cast<uint64_t>(wheel->ticks) +
                       (static_cast<uint64_t>(msg->timeout_ms) + now_ms % TIMER_WHEEL_TICK_MS) / TIMER_WHEEL_TICK_MS;
    // With current 98 and c 250 the slot is 348 % 100 = 48 and laps is 2.
    const int32_t slot = static_cast<int32_t>((static_cast<uint64_t>(wheel->current) + c) % TIMER_WHEEL_SLOTS);
    uint32_t laps = static_cast<uint32_t>(c / TIMER_WHEEL_SLOTS);
    TIMER_LAP_NODE* prev = nullptr;
    TIMER_LAP_NODE* node = wheel->slots[slot];
    while (node != nullptr) {
        if (laps == node->laps) {
            int32_t ret = list_push(&node->msgs, msg);
            if (ret == 0) msg->timer_slot = static_cast<int16_t>(slot);
            return ret;
        }
        if (laps < node->laps) break;
        // From here laps is relative to the bucket just passed, like the stored differences.
        laps -= node->laps;
        prev = node;
        node = node->next;
    }
    TIMER_LAP_NODE* fresh = nullptr;
    int32_t ret = node_new(wheel, laps, node, &fresh);
    if (ret != 0) return ret;
    // The message goes in before the bucket is linked, so a failure leaves the chain untouched.
    ret = list_push(&fresh->msgs, msg);
    if (ret != 0) {
        node_free(wheel, fresh);
        return ret;
    }
    // The following bucket gives up what the new one now covers: adding total 2 to differences 1,
    // 2 gives 1, 1, 1.
    if (node != nullptr) node->laps -= laps;
    if (prev != nullptr)
        prev->next = fresh;
    else
        wheel->slots[slot] = fresh;
    msg->timer_slot = static_cast<int16_t>(slot);
    return 0;
}

// An id that is not found still returns 0, so callers must test *found.
int32_t timer_wheel_remove(TIMER_WHEEL* wheel, uint32_t msg_id, int32_t slot, MSG** found) {
    if (wheel == nullptr || found == nullptr) return ERR_INVALID_ARGUMENT;
    *found = nullptr;
    if (slot >= 0 && slot < TIMER_WHEEL_SLOTS) {
        *found = slot_take_id(wheel, slot, msg_id);
    } else if (slot == TIMER_SLOT_NONE) {
        *found = list_take_id(&wheel->no_timeout, msg_id);
    } else if (slot == TIMER_SLOT_ANY) {
        for (int32_t i = 0; i < TIMER_WHEEL_SLOTS && *found == nullptr; ++i) *found = slot_take_id(wheel, i, msg_id);
        if (*found == nullptr) *found = list_take_id(&wheel->no_timeout, msg_id);
    } else {
        return ERR_TIMER_BAD_SLOT;
    }
    return 0;
}

int32_t timer_wheel_expire(TIMER_WHEEL* wheel, LIST* due) {
    if (wheel == nullptr || due == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t p = wheel->ticks;
    const int32_t s = wheel->current;
    const int32_t fresh = static_cast<int32_t>((static_cast<uint64_t>(s) + p) % TIMER_WHEEL_SLOTS);
    const int32_t passed = (fresh - s + TIMER_WHEEL_SLOTS) % TIMER_WHEEL_SLOTS;
    int32_t ret = 0;
    // The slots from s up to fresh are left once more than the others. For 250 ticks from slot 98,
    // fresh is 48 and passed is 50: slots 98 to 47 get a budget of 3, the other 50 get 2.
    for (int32_t i = 0; i < passed && ret == 0; ++i)
        ret = expire_slot(wheel, (s + i) % TIMER_WHEEL_SLOTS, p / TIMER_WHEEL_SLOTS + 1, due);
    if (ret == 0) {
        // In under one turn the slots beyond fresh were not reached and stay as they are. The
        // budget of 0 releases only a bucket with no laps left, which also serves time-outs
        // shorter than a tick.
        if (p < static_cast<uint32_t>(TIMER_WHEEL_SLOTS)) {
            ret = expire_slot(wheel, fresh, 0, due);
        } else {
            for (int32_t i = 0; i < TIMER_WHEEL_SLOTS - passed && ret == 0; ++i)
                ret = expire_slot(wheel, (fresh + i) % TIMER_WHEEL_SLOTS, p / TIMER_WHEEL_SLOTS, due);
        }
    }
    wheel->current = fresh;
    wheel->ticks = 0;
    return ret;
}
