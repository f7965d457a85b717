// Task-manager thread: the download manager's own event loop. It runs the
// handlers of the public task API (synchronous and asynchronous calls),
// one-shot messages and timers. It shares the engine thread's message record,
// handler signature and timer-wheel design, but has its own pools, queues,
// notice pipe and wheel, and no device operations.
//
// Every operation may be called from any thread, except that code running on
// the task-manager thread must not make a synchronous call (it is refused
// there with OZR_ERR_INVALID_CALL instead of waiting for itself).
#pragma once

#include <cstdint>
#include <utility>

#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_thread.h"

// Init / uninit callbacks (run on the task-manager thread).
typedef int32_t (*OZR_THREAD_CB)(void* arg);
// A queued call: function(argument); the return value is ignored.
typedef int32_t (*OZR_FUNCTION)(void* arg);

// Head of every call frame. A synchronous call's frame is laid out as this
// head followed by the operation's own arguments; the handler gets the frame
// as its argument, stores its status in `result` and then posts `sem`
// (pw_sem_post on the frame).
struct OZR_CALL_HEAD {
    PW_SEM sem;      // receives a copy of the thread's semaphore
    int32_t result;  // the handler's status
};

// Thread states.
constexpr int32_t OZR_THREAD_STARTING = 0;  // also: never started
constexpr int32_t OZR_THREAD_RUNNING = 1;
constexpr int32_t OZR_THREAD_STOP_REQUESTED = 2;
constexpr int32_t OZR_THREAD_STOPPING = 3;
constexpr int32_t OZR_THREAD_ENDED = 4;

constexpr int32_t OZR_CALL_SLOTS = 16;  // call slots and call-queue entries
constexpr uint32_t OZR_THREAD_STACK = 0x40000;

// Starts the thread: 3672 unless its state is 0 or 4; else the thread-creation
// error, or once the thread left state 0: 0 when it entered its loop, or the
// code with which its start failed (including a non-zero init_cb result).
int32_t ozr_start_thread(OZR_THREAD_CB init_cb, void* init_arg, OZR_THREAD_CB uninit_cb, void* uninit_arg);
// Asks the thread to stop and joins it; 0. Messages and calls still queued do
// not run; a synchronous caller still waiting gets OZR_ERR_INVALID_CALL, a
// poster still waiting for a call slot gets -1.
int32_t ozr_stop_thread(void);

// Posts a message. 2050 null handler, 2049 operation and device type both
// non-zero without a common bit, 1624 null info, 1025 out of memory, -1 when the
// thread does not run. msg_id may be null. Never waits.
int32_t ozr_post_msg(const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms, uint32_t* msg_id);
// Queues function(argument) for the thread; waits while all 16 call slots are
// taken. 2050 null function, -1 when the thread does not run.
int32_t ozr_post_function(OZR_FUNCTION function, void* argument);
// Posts a cancel request for a message or timer (an unknown id changes nothing).
int32_t ozr_cancel_msg(uint32_t msg_id);
// Runs handler(argument) on the thread and waits until the handler posts the
// frame's semaphore; returns *result (the handler's status), 102403 while
// another call is pending, 102420 when the call was failed, or a posting or
// waiting error (0x0FFFFFFF as -1).
int32_t ozr_sync_call(OZR_FUNCTION handler, void* argument, void* frame, int32_t* result);
// ozr_post_function with 0x0FFFFFFF returned as -1.
int32_t ozr_async_call(OZR_FUNCTION handler, void* argument);

// Runs fn() on the thread and waits for its status, through ozr_sync_call.
template <typename F>
int32_t ozr_run_sync(F&& fn) {
    struct Frame {
        OZR_CALL_HEAD head;
        F* fn;
    } frame{};
    frame.fn = &fn;
    OZR_FUNCTION handler = [](void* arg) -> int32_t {
        auto* f = static_cast<Frame*>(arg);
        f->head.result = (*f->fn)();
        pw_sem_post(&f->head.sem);
        return 0;
    };
    return ozr_sync_call(handler, &frame, &frame, &frame.head.result);
}
// ozr_run_sync for the public operations that answer the recorded critical
// error (ozr_get_critical_error, below) instead of running while one is
// recorded.
int32_t ozr_get_critical_error(void);
template <typename F>
int32_t ozr_run_sync_unless_critical(F&& fn) {
    const int32_t critical = ozr_get_critical_error();
    if (critical != 0) return critical;
    return ozr_run_sync(std::forward<F>(fn));
}
// Ends the pending synchronous call with 102420 when its handler has not run
// yet (the handler is then dropped); 0.
int32_t ozr_fail_sync_call(void);
// ozr_post_msg with operation 0, flags 2, device type 0, user_value as device
// and user_data as user data.
int32_t ozr_start_timer(MSG_HANDLER handler, int16_t repeat, uint32_t interval_ms, uint32_t user_value, void* user_data,
                        uint32_t* timer_id);
int32_t ozr_cancel_timer(uint32_t timer_id);

// The download manager's critical error: a non-zero code also writes a
// backtrace into the urgent file; 0 clears it. 0.
int32_t ozr_set_critical_error(int32_t code);
int32_t ozr_get_critical_error(void);
