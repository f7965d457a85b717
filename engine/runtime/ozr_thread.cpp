// Task-manager thread: one event loop for the download manager, with a
// message queue (one-shot messages, timers and cancel requests), a table of
// 16 call slots with a bounded call queue (synchronous and asynchronous
// calls) and a timer wheel of 100 slots of 10 ms.
//
// Lifetime. The locks and the condition variable are process-wide objects
// that live as long as the process, so a poster that arrives while the
// thread stops never touches a destroyed lock. The `open` gate is set once
// the queues exist and cleared before they are torn down; every poster checks
// it under the lock that serialises its kind of post, and the teardown takes
// each of those locks once after clearing it, so no poster is left inside a
// queue or the notice pipe when they are destroyed.
//
// Synchronous calls. The pending call (frame, result word and the slot that
// carries its handler) is kept under the pending lock. Failing the call
// (ozr_fail_sync_call) is only possible while its handler is still queued: the
// handler is then dropped, so it never runs on a frame whose caller has
// already returned, and the frame's semaphore is posted exactly once.
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/ozr_thread_test_hooks.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/runtime/errcode.h"
#include "engine/runtime/event_set.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/msg_loop.h"
#include "engine/runtime/msg_queue.h"
#include "engine/runtime/timer_wheel.h"
#include "engine/runtime/urgent_file.h"

namespace {

constexpr int32_t kDrainBatch = 10;  // ready messages / calls per drain step
constexpr int32_t kLoopWaitMs = 10;  // longest sleep between passes
constexpr int32_t kNoticeSetSize = 64;
constexpr uint32_t kMsgQueueSize = 16;
constexpr uintptr_t kMinValidWord = 1000;  // functions / arguments below are invalid
constexpr int32_t kStopWaitMs = 10000;     // longest wait for the thread to end

// Pending call slot values besides a slot index.
constexpr int32_t kPendNotQueued = -1;  // the caller has not queued its handler (yet)
constexpr int32_t kPendDone = -2;       // the handler runs / ran, or the call was failed

struct CallSlot {
    OZR_FUNCTION function;
    void* argument;
    int32_t next;  // free list (slot mutex)
    bool dropped;  // handler of a failed synchronous call: not run (pending lock)
};

struct OzrThread {
    // ---- thread control (starter side and thread) ----
    std::atomic<int32_t> start_result{0};
    OZR_THREAD_CB init_cb = nullptr;
    void* init_arg = nullptr;
    OZR_THREAD_CB uninit_cb = nullptr;
    void* uninit_arg = nullptr;
    PW_RUN_STATE state{OZR_THREAD_STARTING};
    PW_THREAD thread{};
    bool thread_live = false;  // created and not yet joined (starter side only)

    std::atomic<bool> open{false};  // posting gate

    // ---- messages ----
    MPOOL* msg_pool = nullptr;
    msg_queue_with_notice msgq{MSG_QUEUE{}, -1, -1};
    bool msgq_made = false;
    PW_MUTEX msg_mutex = PTHREAD_MUTEX_INITIALIZER;  // serialises message posters
    std::atomic<uint32_t> msg_id{0};

    // ---- calls ----
    CallSlot slots[OZR_CALL_SLOTS]{};
    int32_t free_head = 0;
    PW_MUTEX slot_mutex = PTHREAD_MUTEX_INITIALIZER;
    PW_COND slot_cond = PTHREAD_COND_INITIALIZER;
    MSG_QUEUE callq{};
    bool callq_made = false;
    PW_SEM queue_sem{};
    bool queue_sem_made = false;
    PW_MUTEX posters_mutex = PTHREAD_MUTEX_INITIALIZER;

    // ---- timers (thread only) ----
    TIMER_WHEEL wheel{};
    bool wheel_made = false;
    LIST due{};
    LIST ready{};
    PW_EVENT_SET* notice_set = nullptr;

    // ---- synchronous calls ----
    PW_MUTEX call_mutex = PTHREAD_MUTEX_INITIALIZER;
    PW_SEM sem{};
    bool sem_made = false;
    PW_MUTEX pend_mutex = PTHREAD_MUTEX_INITIALIZER;
    void* pend_frame = nullptr;
    int32_t* pend_result = nullptr;
    int32_t pend_slot = kPendNotQueued;
};

OzrThread g;
// Guards the message notice against its teardown while a stopper wakes the loop.
std::mutex g_wake_mutex;
std::atomic<int32_t> g_critical_error{0};
thread_local bool t_on_thread = false;

struct Lock {
    explicit Lock(PW_MUTEX* m) : m_(m) { pw_mutex_lock(m_); }
    ~Lock() { pw_mutex_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    PW_MUTEX* m_;
};

uint32_t next_msg_id() {
    uint32_t cur = g.msg_id.load(std::memory_order_acquire);
    uint32_t next;
    do {
        next = cur + 1;
        if (next == 0) next = 1;
    } while (!g.msg_id.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_acquire));
    return next;
}

void msg_free(MSG* msg) {
    msg->~MSG();
    mpool_free(g.msg_pool, msg);
}

// ---- posting ----

// Pushes a new message record; cancel requests carry their target in msg_id.
int32_t post_record(const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms, uint32_t target_id,
                    uint32_t* msg_id) {
    Lock lock(&g.msg_mutex);
    if (!g.open.load(std::memory_order_acquire)) return ERR_GENERIC;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g.msg_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    MSG* msg = new (mem) MSG();
    msg_loop_fill(msg, info, handler, repeat, timeout_ms);
    msg->timer_slot = TIMER_SLOT_NONE;
    msg->msg_id = target_id != 0 ? target_id : next_msg_id();
    const uint32_t id = msg->msg_id;
    ret = msg_queue_push_grow(&g.msgq.queue, msg);
    if (ret != 0) {
        msg_free(msg);
        return ret;
    }
    // The record is queued: a failed wake-up only delays it to the next pass.
    notice_signal(g.msgq.write_fd);
    if (msg_id != nullptr) *msg_id = id;
    return 0;
}

void slot_give_back(int32_t idx) {
    Lock lock(&g.slot_mutex);
    g.slots[idx].next = g.free_head;
    g.free_head = idx;
    pw_cond_signal(&g.slot_cond);
}

int32_t post_call(OZR_FUNCTION function, void* argument, bool sync) {
    if (function == nullptr) return ERR_ASYN_NULL_HANDLER;
    int32_t idx;
    {
        Lock lock(&g.slot_mutex);
        while (g.open.load(std::memory_order_acquire) && g.free_head < 0) {
            // Only this thread frees slots: waiting here would wait for itself.
            if (t_on_thread) return ERR_MSG_QUEUE_FULL;
            pw_cond_wait(&g.slot_cond, &g.slot_mutex);
        }
        if (!g.open.load(std::memory_order_acquire)) return ERR_GENERIC;
        idx = g.free_head;
        g.free_head = g.slots[idx].next;
        g.slots[idx].function = function;
        g.slots[idx].argument = argument;
        g.slots[idx].next = -1;
    }
    if (sync) {
        Lock lock(&g.pend_mutex);
        g.pend_slot = idx;
    }
    int32_t ret = 0;
    {
        Lock lock(&g.posters_mutex);
        for (;;) {
            if (!g.open.load(std::memory_order_acquire)) {
                ret = ERR_GENERIC;
                break;
            }
            ret = msg_queue_push(&g.callq, &g.slots[idx]);
            if (ret != ERR_MSG_QUEUE_FULL) break;
            ret = pw_sem_wait(&g.queue_sem);
            if (ret != 0) break;
        }
        if (ret == 0) {
            notice_signal(g.msgq.write_fd);
        } else if (sync) {
            // Still under the posters' lock: once the teardown has passed this
            // lock it never sees a handler as queued that was not.
            Lock lock(&g.pend_mutex);
            g.pend_slot = kPendNotQueued;
        }
    }
    if (ret != 0) slot_give_back(idx);
    return ret;
}

// ---- the loop (thread only) ----

int32_t take_new(void);

int32_t cancel_target(uint32_t id) {
    MSG* found = nullptr;
    int32_t ret = timer_wheel_remove(&g.wheel, id, TIMER_SLOT_ANY, &found);
    if (ret != 0) return ret;
    if (found != nullptr) {
        ret = msg_loop_queue_cancelled(&g.ready, found);
        if (ret != 0) msg_free(found);
        return ret;
    }
    msg_loop_cancel_listed(&g.due, &g.ready, id);  // an unknown id changes nothing
    return 0;
}

// Arms a new or re-armed message, frees it, or carries out a cancel request.
int32_t dispatch(MSG* msg) {
    if (reinterpret_cast<uintptr_t>(msg->handler) == MSG_MARKER_CANCEL_BY_ID) {
        const uint32_t target = msg->msg_id;
        msg_free(msg);
        return cancel_target(target);
    }
    if (msg->repeat == 0 || msg->repeat < MSG_REPEAT_FOREVER) {
        msg_free(msg);
        return 0;
    }
    const uint32_t now = pw_now_ms();
    timer_wheel_update_clock(&g.wheel, now);
    msg->post_time_ms = now;  // also for a message due at once (its cancel time counts from here)
    const int32_t ret = msg_loop_arm(&g.wheel, &g.ready, msg, now);
    if (ret != 0) msg_free(msg);
    return ret;
}

int32_t take_new(void) { return msg_loop_take_new(&g.msgq, dispatch); }

// After its handler call: a message with runs left is armed again, else freed.
int32_t after_handler(MSG* msg) {
    int32_t ret = 0;
    if (msg->repeat != 0)
        ret = dispatch(msg);
    else
        msg_free(msg);
    if (ret != 0) return ret;
    return take_new();
}

int32_t expire(int32_t* handled) {
    timer_wheel_update_clock(&g.wheel, pw_now_ms());
    int32_t ret = timer_wheel_expire(&g.wheel, &g.due);
    if (ret != 0) return ret;
    while (list_size(&g.due) != 0) {
        void* data = nullptr;
        list_pop(&g.due, &data);
        MSG* msg = static_cast<MSG*>(data);
        const int32_t code = msg_loop_due_code(msg);
        msg->handler(&msg->info, code, msg->repeat, static_cast<int32_t>(msg->timeout_ms), msg->msg_id);
        ++*handled;
        ret = after_handler(msg);
        if (ret != 0) return ret;
    }
    return 0;
}

int32_t run_ready_one(void) {
    void* data = nullptr;
    list_pop(&g.ready, &data);
    MSG* msg = static_cast<MSG*>(data);
    if (msg == nullptr) return 0;
    const uint8_t state = msg_state(msg);
    if (state == MSG_STATE_TIMING_OUT) {
        msg->handler(&msg->info, MSG_CODE_TIMEOUT, msg->repeat, 0, msg->msg_id);
    } else if (state == MSG_STATE_CANCELLING) {
        const uint32_t now = pw_now_ms();
        const uint32_t elapsed = now >= msg->post_time_ms ? now - msg->post_time_ms : 0;
        msg->handler(&msg->info, MSG_CODE_CANCELLED, msg->repeat, static_cast<int32_t>(elapsed), msg->msg_id);
    } else {
        msg_free(msg);
        return ERR_NOT_SUPPORTED;
    }
    return after_handler(msg);
}

// Runs one queued call: 1 when one was taken (run or dropped), 0 when none was
// queued or on an error (*err).
int32_t run_one_call(int32_t* err) {
    *err = 0;
    void* entry = nullptr;
    int32_t ret = msg_queue_pop_plain(&g.callq, &entry);
    if (ret != 0) {
        *err = ret;
        return 0;
    }
    if (entry == nullptr) return 0;
    CallSlot* slot = static_cast<CallSlot*>(entry);
    const uintptr_t base = reinterpret_cast<uintptr_t>(&g.slots[0]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
    if (at < base || at >= base + sizeof(g.slots) || (at - base) % sizeof(CallSlot) != 0) {
        *err = ERR_OZR_BAD_CALL_SLOT;
        return 0;
    }
    const int32_t idx = static_cast<int32_t>((at - base) / sizeof(CallSlot));
    OZR_FUNCTION function = slot->function;
    void* argument = slot->argument;
    bool run = true;
    if (reinterpret_cast<uintptr_t>(function) < kMinValidWord ||
        reinterpret_cast<uintptr_t>(argument) < kMinValidWord) {
        ozr_fail_sync_call();
        run = false;
    }
    {
        Lock lock(&g.pend_mutex);
        if (slot->dropped) run = false;
        slot->dropped = false;
        if (g.pend_slot == idx) g.pend_slot = kPendDone;
    }
    if (run) function(argument);
    slot_give_back(idx);
    pw_sem_post(&g.queue_sem);
    notice_drain_one(g.msgq.read_fd);
    return 1;
}

int32_t run_loop(void) {
    int32_t ret = 0;
    while (g.state.load(std::memory_order_acquire) == OZR_THREAD_RUNNING) {
        ret = take_new();
        if (ret != 0) return ret;
        int32_t handled = 0;
        ret = expire(&handled);
        if (ret != 0) return ret;
        do {
            handled = 0;
            for (int32_t k = 0; k < kDrainBatch && list_size(&g.ready) != 0; ++k) {
                ret = run_ready_one();
                if (ret != 0) return ret;
                ++handled;
            }
            for (int32_t k = 0; k < kDrainBatch; ++k) {
                int32_t err = 0;
                const int32_t ran = run_one_call(&err);
                if (err != 0) return err;
                if (ran == 0) break;
                ++handled;
                ret = take_new();
                if (ret != 0) return ret;
            }
            ret = expire(&handled);
            if (ret != 0) return ret;
        } while (handled != 0 && g.state.load(std::memory_order_acquire) == OZR_THREAD_RUNNING);
        void* values[1];
        notice_set_wait(g.notice_set, 1, values, kLoopWaitMs);
        notice_drain_one(g.msgq.read_fd);
    }
    return 0;
}

int32_t set_up(void) {
    int32_t ret = mpool_create(sizeof(MSG), 256, 0, &g.msg_pool);
    if (ret != 0) return ret;
    {
        Lock lock(&g.slot_mutex);
        for (int32_t i = 0; i < OZR_CALL_SLOTS; ++i) {
            g.slots[i] = CallSlot{nullptr, nullptr, i + 1 < OZR_CALL_SLOTS ? i + 1 : -1, false};
        }
        g.free_head = 0;
    }
    {
        Lock lock(&g.pend_mutex);
        g.pend_frame = nullptr;
        g.pend_result = nullptr;
        g.pend_slot = kPendNotQueued;
    }
    ret = pw_sem_create(&g.sem);
    if (ret != 0) return ret;
    g.sem_made = true;
    ret = msg_queue_with_notice_init(&g.msgq, kMsgQueueSize);
    if (ret != 0) return ret;
    {
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        g.msgq_made = true;
    }
    ret = msg_queue_init(&g.callq, OZR_CALL_SLOTS);
    if (ret != 0) return ret;
    g.callq_made = true;
    // One ring link stays between the two ends: 17 links hold all 16 slots.
    ret = msg_queue_reserve(&g.callq, OZR_CALL_SLOTS + 1);
    if (ret != 0) return ret;
    ret = pw_sem_create(&g.queue_sem);
    if (ret != 0) return ret;
    g.queue_sem_made = true;
    ret = timer_wheel_init(&g.wheel, pw_now_ms());
    if (ret != 0) return ret;
    g.wheel_made = true;
    list_init(&g.due);
    list_init(&g.ready);
    ret = event_set_create(kNoticeSetSize, &g.notice_set);
    if (ret != 0) return ret;
    ret = event_set_add(g.notice_set, g.msgq.read_fd, EVENT_SET_ASK_READ, nullptr);
    if (ret != 0) return ret;
    g.open.store(true, std::memory_order_release);
    return 0;
}

void free_list_msgs(LIST* list) {
    void* data = nullptr;
    while (list_size(list) != 0 && list_pop(list, &data) == 0)
        if (data != nullptr) msg_free(static_cast<MSG*>(data));
}

// Closes the posting gate, wakes and fails whoever still waits, frees what
// is still queued and destroys the thread's objects.
void tear_down(void) {
    {
        Lock lock(&g.msg_mutex);
        g.open.store(false, std::memory_order_release);
    }
    {
        Lock lock(&g.slot_mutex);
        pthread_cond_broadcast(&g.slot_cond);
    }
    if (g.queue_sem_made) pw_sem_post(&g.queue_sem);
    { Lock lock(&g.posters_mutex); }
    ozr_fail_sync_call();
    { Lock lock(&g.call_mutex); }  // the last synchronous caller has left

    if (g.msgq_made) {
        void* entry = nullptr;
        while (msg_queue_pop(&g.msgq.queue, &entry) == 0 && entry != nullptr) msg_free(static_cast<MSG*>(entry));
    }
    if (g.wheel_made) {
        for (int32_t i = 0; i < TIMER_WHEEL_SLOTS; ++i)
            for (TIMER_LAP_NODE* node = g.wheel.slots[i]; node != nullptr; node = node->next)
                free_list_msgs(&node->msgs);
        free_list_msgs(&g.wheel.no_timeout);
        free_list_msgs(&g.due);
        free_list_msgs(&g.ready);
        timer_wheel_uninit(&g.wheel);
        g.wheel_made = false;
    }
    if (g.notice_set != nullptr) {
        event_set_destroy(g.notice_set);
        g.notice_set = nullptr;
    }
    if (g.msgq_made) {
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        msg_queue_with_notice_destroy(&g.msgq);
        g.msgq_made = false;
    }
    if (g.callq_made) {
        msg_queue_destroy(&g.callq);
        g.callq_made = false;
    }
    if (g.queue_sem_made) {
        pw_sem_destroy(&g.queue_sem);
        g.queue_sem_made = false;
    }
    if (g.sem_made) {
        pw_sem_destroy(&g.sem);
        g.sem_made = false;
    }
    {
        Lock lock(&g.pend_mutex);
        g.pend_frame = nullptr;
        g.pend_result = nullptr;
        g.pend_slot = kPendNotQueued;
    }
    if (g.msg_pool != nullptr) {
        mpool_destroy(g.msg_pool);
        g.msg_pool = nullptr;
    }
}

void* thread_main(void*) {
    t_on_thread = true;
    pw_ignore_sigpipe();
    int32_t ret = set_up();
    if (ret == 0 && g.init_cb != nullptr) ret = g.init_cb(g.init_arg);
    if (ret != 0) {
        tear_down();
        g.start_result.store(ret, std::memory_order_release);
        ozr_set_critical_error(ret);
        pw_run_state_set(&g.state, OZR_THREAD_ENDED);
        return nullptr;
    }
    free_list_msgs(&g.due);
    free_list_msgs(&g.ready);
    timer_wheel_update_clock(&g.wheel, pw_now_ms());
    int32_t expected = OZR_THREAD_STARTING;  // a stop asked meanwhile keeps its request
    g.state.compare_exchange_strong(expected, OZR_THREAD_RUNNING, std::memory_order_acq_rel);
    pw_run_state_wake(&g.state);
    ret = run_loop();
    if (ret != 0) {
        ozr_set_critical_error(ret);
    } else {
        pw_run_state_set(&g.state, OZR_THREAD_STOPPING);
        if (g.uninit_cb != nullptr) g.uninit_cb(g.uninit_arg);
    }
    tear_down();
    pw_run_state_set(&g.state, OZR_THREAD_ENDED);
    return nullptr;
}

}  // namespace

int32_t ozr_start_thread(OZR_THREAD_CB init_cb, void* init_arg, OZR_THREAD_CB uninit_cb, void* uninit_arg) {
    const int32_t state = g.state.load(std::memory_order_acquire);
    if (state != OZR_THREAD_STARTING && state != OZR_THREAD_ENDED) return ERR_ALREADY_STARTED;
    if (g.thread_live) {
        // A thread of an earlier start is still starting, or ended on its own.
        if (state != OZR_THREAD_ENDED) return ERR_ALREADY_STARTED;
        pw_join_thread(g.thread);
        g.thread_live = false;
    }
    g.init_cb = init_cb;
    g.init_arg = init_arg;
    g.uninit_cb = uninit_cb;
    g.uninit_arg = uninit_arg;
    g.start_result.store(0, std::memory_order_release);
    g.state.store(OZR_THREAD_STARTING, std::memory_order_release);
    int32_t ret = pw_create_thread(thread_main, OZR_THREAD_STACK, nullptr, &g.thread);
    if (ret != 0) return ret;
    g.thread_live = true;
    pw_run_state_wait_while(&g.state, OZR_THREAD_STARTING, -1);
    ret = g.start_result.load(std::memory_order_acquire);
    if (ret != 0) {
        pw_join_thread(g.thread);
        g.thread_live = false;
    }
    return ret;
}

int32_t ozr_stop_thread(void) {
    if (!g.thread_live) return 0;
    int32_t state = g.state.load(std::memory_order_acquire);
    while ((state == OZR_THREAD_STARTING || state == OZR_THREAD_RUNNING) &&
           !g.state.compare_exchange_weak(state, OZR_THREAD_STOP_REQUESTED, std::memory_order_acq_rel)) {
    }
    pw_run_state_wake(&g.state);
    {
        // The loop sees the request at once instead of at its next time-out.
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        if (g.msgq_made) notice_signal(g.msgq.write_fd);
    }
    pw_run_state_wait_for(&g.state, OZR_THREAD_ENDED, kStopWaitMs);
    pw_join_thread(g.thread);
    g.thread_live = false;
    return 0;
}

int32_t ozr_post_msg(const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms, uint32_t* msg_id) {
    const int32_t ret = msg_loop_check_post(info, handler);
    if (ret != 0) return ret;
    return post_record(info, handler, repeat, timeout_ms, 0, msg_id);
}

int32_t ozr_post_function(OZR_FUNCTION function, void* argument) { return post_call(function, argument, false); }

int32_t ozr_cancel_msg(uint32_t msg_id) {
    if (msg_id == 0) return 0;  // never an id
    return post_record(nullptr, reinterpret_cast<MSG_HANDLER>(MSG_MARKER_CANCEL_BY_ID), 1, 0, msg_id, nullptr);
}

int32_t ozr_sync_call(OZR_FUNCTION handler, void* argument, void* frame, int32_t* result) {
    if (t_on_thread) return OZR_ERR_INVALID_CALL;  // it would wait for itself
    if (frame == nullptr || result == nullptr) return ERR_INVALID_ARGUMENT;
    Lock call(&g.call_mutex);
    {
        Lock lock(&g.pend_mutex);
        if (g.pend_frame != nullptr || g.pend_result != nullptr) return OZR_ERR_BUSY;
    }
    if (!g.open.load(std::memory_order_acquire)) return ERR_GENERIC;
    PW_SEM* sem = static_cast<PW_SEM*>(frame);
    std::memcpy(sem, &g.sem, sizeof(PW_SEM));
    {
        Lock lock(&g.pend_mutex);
        g.pend_frame = frame;
        g.pend_result = result;
        g.pend_slot = kPendNotQueued;
    }
    int32_t ret = post_call(handler, argument, true);
    if (ret == 0) ret = pw_sem_wait(sem);
    if (ret == 0)
        ret = *result;
    else
        ret = errcode_pass_up(ret);
    std::memset(sem, 0, sizeof(PW_SEM));
    {
        Lock lock(&g.pend_mutex);
        // A handler still queued after a failed wait must not run on a frame
        // whose caller has gone.
        if (g.pend_slot >= 0) g.slots[g.pend_slot].dropped = true;
        g.pend_frame = nullptr;
        g.pend_result = nullptr;
        g.pend_slot = kPendNotQueued;
    }
    return ret;
}

int32_t ozr_async_call(OZR_FUNCTION handler, void* argument) {
    return errcode_pass_up(ozr_post_function(handler, argument));
}

int32_t ozr_fail_sync_call(void) {
    Lock lock(&g.pend_mutex);
    if (g.pend_slot < 0) return 0;  // no handler waiting in the queue
    if (g.pend_result != nullptr) *g.pend_result = OZR_ERR_INVALID_CALL;
    g.slots[g.pend_slot].dropped = true;
    g.pend_slot = kPendDone;
    if (g.pend_frame != nullptr) pw_sem_post(static_cast<PW_SEM*>(g.pend_frame));
    return 0;
}

int32_t ozr_start_timer(MSG_HANDLER handler, int16_t repeat, uint32_t interval_ms, uint32_t user_value, void* user_data,
                        uint32_t* timer_id) {
    const MSG_INFO info = msg_loop_timer_info(user_value, user_data);
    return ozr_post_msg(&info, handler, repeat, interval_ms, timer_id);
}

int32_t ozr_cancel_timer(uint32_t timer_id) { return ozr_cancel_msg(timer_id); }

int32_t ozr_set_critical_error(int32_t code) {
    g_critical_error.store(code, std::memory_order_release);
    if (code != 0) print_strace();
    return 0;
}

int32_t ozr_get_critical_error(void) { return g_critical_error.load(std::memory_order_acquire); }

int32_t ozr_test_thread_state(void) { return g.state.load(std::memory_order_acquire); }

void ozr_test_set_msg_id_counter(uint32_t counter) { g.msg_id.store(counter, std::memory_order_release); }

void ozr_test_set_pending_call(void* frame, int32_t* result) {
    Lock lock(&g.pend_mutex);
    g.pend_frame = frame;
    g.pend_result = result;
    g.pend_slot = kPendNotQueued;
}

int32_t ozr_test_call_queued(void) {
    Lock lock(&g.pend_mutex);
    return g.pend_slot >= 0 ? 1 : 0;
}
