// Engine thread: event loop, messages, timers and posted functions.
#include "engine/runtime/asyn.h"
#include "engine/runtime/asyn_test_hooks.h"

#include <cstring>
#include <mutex>
#include <new>

#include "engine/runtime/critical_error.h"
#include "engine/runtime/dns_thread.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/event_set.h"
#include "engine/runtime/file_threads.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/msg_loop.h"
#include "engine/runtime/msg_queue.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/reactor.h"
#include "engine/runtime/timer_wheel.h"

namespace {

constexpr uint32_t kThreadStack = 262144;
// Sizes both the slot array and the reserved function queue, so 16 functions can be waiting before
// asyn_post_function blocks its caller.
constexpr int32_t kFuncSlots = 16;
constexpr int32_t kNoticeSlots = 64;
constexpr int32_t kNotices = 5;
// Longest sleep of one turn. Timers have no wake-up of their own, so this also bounds how late an
// idle loop notices a due one.
constexpr int32_t kWaitMs = 10;
// The budgets cap what one completion_pass takes from each source, so a busy source cannot starve
// the others. With 250 finished socket messages, three passes take 100, 100 and 50, and files,
// DNS, ready messages, functions and timers get their turn in between.
constexpr int32_t kSocketBudget = 100;
constexpr int32_t kFileBudget = 10;
constexpr int32_t kDnsBudget = 100;
constexpr int32_t kReadyBudget = 10;
constexpr int32_t kFunctionBudget = 10;

// Parameter record kinds (by operation index).
enum ParamKind { kNoParam, kDns, kAccept, kIo, kDgram, kAddr, kFileOpen, kFileIo, kFileSync, kParamKinds };

// A posted function waiting for the engine thread. The queue holds pointers into the slot array,
// and free slots are chained by index through next_free, with -1 ending the chain.
struct FuncSlot {
    ASYN_FUNCTION fn;
    void* arg;
    int32_t next_free;
};

// All engine state, in one instance that outlives a run and is used again by the next start. The
// *_ready flags record how far setup got, so that teardown can undo a partial one.
struct Engine {
    PW_RUN_STATE state{PW_RUN_STARTING};
    // Written by the engine thread before it leaves the starting state, and read by
    // asyn_start_thread after that change.
    std::atomic<int32_t> start_result{0};
    ASYN_THREAD_CB init_cb = nullptr;
    void* init_arg = nullptr;
    ASYN_THREAD_CB uninit_cb = nullptr;
    void* uninit_arg = nullptr;
    PW_THREAD thread{};
    bool joinable = false;

    msg_queue_with_notice new_msgs{};
    MSG_QUEUE func_queue{};
    // Held by a poster for the whole push, including its wait for room in the function queue, so
    // posters enter the queue one at a time.
    PW_MUTEX func_post_mutex;
    PW_SEM func_sem{};
    FuncSlot slots[kFuncSlots]{};
    int32_t free_head = 0;
    // Guards the slots and free_head; slot_cond is signalled under it each time a slot comes back.
    PW_MUTEX slot_mutex;
    PW_COND slot_cond;
    // Tells posters on other threads that the slots and the function queue exist. It is stored
    // with release after they are built and cleared before they are destroyed.
    std::atomic<bool> funcs_ready{false};

    TIMER_WHEEL wheel{};
    LIST due{};
    LIST ready{};
    // Ids, not messages, stored as pointer values: cancellations whose message was found neither
    // on the wheel nor in the due list.
    LIST cancel_pending{};
    PW_EVENT_SET* notice_set = nullptr;
    int notice_fds[kNotices]{};

    uint32_t id_counter = 0;
    // Cached millisecond clock, refreshed by read_clock. It wraps at 32 bits, so times are
    // compared by subtraction and not by order.
    uint32_t now = 0;
    int32_t loop_error = 0;  // first failure inside the loop

    MPOOL* msg_pool = nullptr;
    MPOOL* param_pools[kParamKinds]{};
    SET live{};             // every message and marker allocated and not yet freed
    bool draining = false;  // the stop's last turns: only cancellations are answered
    bool live_ready = false;
    bool new_msgs_ready = false;
    bool func_queue_ready = false;
    bool lists_ready = false;
};

Engine g;
// Guards the new-message notice against its teardown while a stopper wakes the loop.
std::mutex g_wake_mutex;
// True on the engine thread. Its own posts need no wake-up: the loop takes new
// messages after every handler and before it waits.
thread_local bool t_engine_thread = false;
bool g_posted_quietly = false;  // engine thread: a post since the last dispatch_new

// Queues a new message or marker, waking the loop unless the engine thread
// itself posts (it takes its new messages before it next waits).
int32_t push_new(MSG* msg) {
    // The notice byte is skipped on the engine thread. g_posted_quietly takes its place and makes
    // loop_turn go round again without sleeping.
    if (!t_engine_thread) return msg_queue_with_notice_push(&g.new_msgs, msg);
    g_posted_quietly = true;
    return msg_queue_push_grow(&g.new_msgs.queue, msg);
}

// Takes the wake-up bytes of the notices the last wait found ready, all of
// each at once: every queue is then emptied before the next wait, so a byte
// written after this read wakes that wait.
void drain_ready_notices(void* const* values, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // setup registers each notice under its index plus one, so value 3 stands for
        // notice_fds[2]. A null value gives -1 and is skipped.
        const auto idx = static_cast<int32_t>(reinterpret_cast<intptr_t>(values[i])) - 1;
        if (idx >= 0 && idx < kNotices && g.notice_fds[idx] >= 0) notice_drain_all(g.notice_fds[idx]);
    }
}

// ---- operations and parameter records ----

bool known_operation(uint16_t op) {
    switch (op) {
        case DEVICE_OP_NONE:
        case DEVICE_OP_DNS:
        case DEVICE_OP_PROXY_CONNECT:
        case DEVICE_OP_ACCEPT:
        case DEVICE_OP_RECV:
        case DEVICE_OP_SEND:
        case DEVICE_OP_RECVFROM:
        case DEVICE_OP_SENDTO:
        case DEVICE_OP_CONNECT:
        case DEVICE_OP_FILE_OPEN:
        case DEVICE_OP_FILE_READ:
        case DEVICE_OP_FILE_WRITE:
        case DEVICE_OP_FILE_CLOSE:
        case DEVICE_OP_FILE_SYNC:
            return true;
        default:
            return false;
    }
}

// Looks at the low byte alone, so operations that share a low byte share a record type. This
// choice also picks the pool, so it must give the same answer when the record is copied and when
// it is freed.
ParamKind param_kind(uint16_t op) {
    switch (op & 0xFF) {
        case 1:
            return kDns;
        case 2:
            return kAccept;
        case 3:
        case 4:
            return kIo;
        case 5:
        case 6:
            return kDgram;
        case 7:
            return kAddr;
        case 8:
            return kFileOpen;
        case 9:
        case 10:
            return kFileIo;
        case 12:
            return kFileSync;
        default:
            return kNoParam;
    }
}

// Indexed by ParamKind, so the order must follow the enum. copy_param copies exactly this many
// bytes from the caller's record.
constexpr uint32_t kParamSizes[kParamKinds] = {0,
                                               sizeof(DNS_REQ),
                                               sizeof(ACCEPT_RESULT),
                                               sizeof(IO_REQ),
                                               sizeof(DGRAM_REQ),
                                               sizeof(PW_SOCKADDR),
                                               sizeof(FILE_OPEN_REQ),
                                               sizeof(FILE_IO_REQ),
                                               sizeof(FILE_SYNC_REQ)};
constexpr uint32_t kParamCounts[kParamKinds] = {0, 256, 2, 64, 64, 64, 16, 16, 8};

// Relies on the file operations having consecutive values from open to sync; a new one outside
// that range would go to the reactor instead.
bool is_file_op(uint16_t op) { return op >= DEVICE_OP_FILE_OPEN && op <= DEVICE_OP_FILE_SYNC; }

// Duplicates len bytes of text (stopping at its end) into len + 1 zeroed bytes.
int32_t dup_text(const char* text, uint32_t len, char** out) {
    *out = nullptr;
    // A null text is not an error: the copy stays null and the call succeeds.
    if (text == nullptr) return 0;
    void* mem = nullptr;
    int32_t ret = pw_malloc(static_cast<size_t>(len) + 1, &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    std::memset(mem, 0, static_cast<size_t>(len) + 1);
    // The extra zeroed byte guarantees the terminator. "abcdef" with len 3 becomes "abc" and a
    // zero; "ab" with len 5 becomes "ab" and four zeros.
    std::memcpy(mem, text, strnlen(text, len));
    *out = static_cast<char*>(mem);
    return 0;
}

// Releases the record together with the text it owns. info.operation must still be what it was in
// copy_param, because it selects both the owned pointer and the pool.
void free_param(MSG* msg) {
    void* param = msg->info.op_param;
    if (param == nullptr) return;
    const ParamKind kind = param_kind(msg->info.operation);
    if (kind == kDns) pw_free(static_cast<DNS_REQ*>(param)->host);
    if (kind == kFileOpen) pw_free(static_cast<FILE_OPEN_REQ*>(param)->path);
    mpool_free(g.param_pools[kind], param);
    msg->info.op_param = nullptr;
}

int32_t copy_param(MSG* msg, const void* src) {
    // Cleared first because asyn_post_msg frees the message when this function fails, and
    // free_param would then release whatever pointer was left here.
    msg->info.op_param = nullptr;
    const ParamKind kind = param_kind(msg->info.operation);
    if (msg->info.operation == DEVICE_OP_NONE || kind == kNoParam) return 0;
    if (src == nullptr && kind == kFileSync) return 0;  // a sync without a step after it
    // Operations that read their record need one; accept's is only written,
    // and the proxy connect does not use its record.
    if (src == nullptr && kind != kAccept) {
        return msg->info.operation == DEVICE_OP_PROXY_CONNECT ? 0 : ERR_INVALID_ARGUMENT;
    }
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g.param_pools[kind], &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    if (kind == kAccept) {
        std::memset(mem, 0, kParamSizes[kind]);
    } else {
        std::memcpy(mem, src, kParamSizes[kind]);
    }
    if (kind == kDns) {
        DNS_REQ* req = static_cast<DNS_REQ*>(mem);
        // The shallow copy still points at the caller's text. The old pointer is passed by value
        // before dup_text overwrites the field, so afterwards the record owns its own copy and the
        // caller's text may go away.
        ret = dup_text(req->host, req->host_len, &req->host);
    } else if (kind == kFileOpen) {
        FILE_OPEN_REQ* req = static_cast<FILE_OPEN_REQ*>(mem);
        ret = dup_text(req->path, req->path_len, &req->path);
    }
    if (ret != 0) {
        // Only the record needs freeing: dup_text leaves its output null when it fails.
        mpool_free(g.param_pools[kind], mem);
        return ret;
    }
    msg->info.op_param = mem;
    return 0;
}

// ---- message records ----

int32_t msg_new(MSG** out) {
    *out = nullptr;
    if (g.msg_pool == nullptr || !g.live_ready) return ERR_GENERIC;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g.msg_pool, &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    std::memset(mem, 0, sizeof(MSG));
    MSG* msg = new (mem) MSG{};
    // Registration in the live set is what lets teardown find and free a message wherever it is,
    // so a message that cannot be registered is not handed out.
    ret = set_insert(&g.live, msg);
    if (ret != 0) {
        mpool_free(g.msg_pool, mem);
        return ERR_OUT_OF_MEMORY;
    }
    *out = msg;
    return 0;
}

// The single way to end a message or marker. A marker owns no parameter record, so free_param is
// skipped for it. The message leaves the live set before its memory returns to the pool, or
// teardown would free it a second time.
void msg_free(MSG* msg) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(msg->handler);
    if (h != MSG_MARKER_CANCEL_BY_ID && h != MSG_MARKER_CANCEL_BY_DEVICE) free_param(msg);
    set_erase(&g.live, msg);
    mpool_free(g.msg_pool, msg);
}

// Ids run upwards and skip 0 on wrap-around: after 0xFFFFFFFF the sum is 0 and the next id is 1.
uint32_t next_id() {
    uint32_t id = g.id_counter + 1;
    if (id == 0) id = 1;
    g.id_counter = id;
    return id;
}

void read_clock() {
    pw_time_ms(&g.now);
    timer_wheel_update_clock(&g.wheel, g.now);
}

int32_t elapsed_since(uint32_t then) {
    // The unsigned difference stays right across a clock wrap: then = 0xFFFFFFFB and now = 5 give
    // 10. A time later than now comes out negative and is reported as 0.
    const int32_t d = static_cast<int32_t>(g.now - then);
    return d < 0 ? 0 : d;
}

LIST_NODE* list_find(LIST* list, void* data) {
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next)
        if (n->data == data) return n;
    return nullptr;
}

// ---- workers ----

int32_t worker_hand_over(MSG* msg) {
    const uint16_t op = msg->info.operation;
    if (op == DEVICE_OP_NONE) return 0;
    if (op == DEVICE_OP_DNS) return dns_thread_submit(msg);
    if (is_file_op(op)) return file_threads_submit(msg);
    return reactor_submit(msg);
}

// Asks the owning worker to let go of the message. The handler is not called here: the message
// comes back through completion_pass, and new_state tells handle_completion whether to report a
// cancel or a timeout.
int32_t worker_stop_msg(MSG* msg, uint8_t new_state) {
    const uint16_t op = msg->info.operation;
    if (op == DEVICE_OP_DNS) return dns_thread_cancel(msg, new_state);
    if (is_file_op(op)) return file_threads_cancel(msg, new_state);
    return reactor_cancel(msg, new_state);
}

// ---- dispatch ----

int32_t dispatch_new();

// Starts one round of a message, first or repeated: it is placed by its timeout, then handed to
// its worker.
int32_t arm(MSG* msg) {
    msg->worker_refs = 0;
    const int32_t ret = msg_loop_arm(&g.wheel, &g.ready, msg, g.now);
    // A message due at once runs from the ready list without a worker.
    if (ret != 0 || msg->timeout_ms == 0) return ret;
    return worker_hand_over(msg);
}

// Runs on the engine thread when a cancel marker is dispatched. Where the message is found decides
// the path: a worker must release it first, an idle one goes to the ready list, and an unknown id
// is remembered.
int32_t cancel_by_id(uint32_t id) {
    MSG* target = nullptr;
    int32_t ret = timer_wheel_remove(&g.wheel, id, TIMER_SLOT_ANY, &target);
    if (ret != 0) return ret;
    if (target != nullptr) {
        const uint8_t st = msg_state(target);
        if (st == MSG_STATE_QUEUED || st == MSG_STATE_RUNNING) return worker_stop_msg(target, MSG_STATE_CANCELLING);
        // A worker still refers to the message, so it cannot be queued for its handler yet.
        if (target->worker_refs != 0) return 0;
        return msg_loop_queue_cancelled(&g.ready, target);
    }
    // The timer may have expired already, which moves the message from the wheel to the due list.
    if (msg_loop_cancel_listed(&g.due, &g.ready, id)) return 0;
    // The message may be timing out at a worker, off the wheel but not finished. handle_completion
    // looks the id up here and then reports a cancel instead of a timeout.
    return list_push(&g.cancel_pending, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
}

// Takes over the message: a marker is carried out and freed, a message with no rounds left is
// freed without a handler call, anything else is armed. Marker fields are read before msg_free
// because the memory goes back to the pool. An error returned from here ends the engine loop.
int32_t dispatch_one(MSG* msg) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(msg->handler);
    if (h == MSG_MARKER_CANCEL_BY_DEVICE) {
        const uint16_t type = msg->info.device_type;
        const uint32_t device = msg->info.device;
        msg_free(msg);
        if (type != DEVICE_TYPE_TCP && type != DEVICE_TYPE_UDP) return ERR_NOT_SUPPORTED;
        return reactor_cancel_socket(device);
    }
    if (h == MSG_MARKER_CANCEL_BY_ID) {
        const uint32_t id = msg->msg_id;
        msg_free(msg);
        return cancel_by_id(id);
    }
    // A repeat of -1 means without end and a positive one counts the rounds left; 0 and anything
    // below -1 have nothing to run.
    if (msg->repeat == 0 || msg->repeat < -1) {
        msg_free(msg);
        return 0;
    }
    return arm(msg);
}

int32_t dispatch_new() {
    read_clock();
    // Cleared before the queue is emptied, so a post made during the loop can only leave it set,
    // at the cost of one turn without sleep.
    g_posted_quietly = false;
    // Wake-up bytes are taken by the loop after its wait, not one per message.
    for (;;) {
        void* entry = nullptr;
        int32_t ret = msg_queue_pop(&g.new_msgs.queue, &entry);
        if (ret != 0) return ret;
        if (entry == nullptr) return 0;
        ret = dispatch_one(static_cast<MSG*>(entry));
        if (ret != 0) return ret;
    }
}

// Keeps the first failure, since later ones may be its consequences. loop_turn returns it, which
// ends the thread.
void note_failure(int32_t ret) {
    if (ret != 0 && g.loop_error == 0) g.loop_error = ret;
}

// Calls the handler, then re-arms or frees the message and hands on what
// the handler posted.
void run_handler(MSG* msg, int32_t code, int32_t elapsed) {
    // Once a critical error is set, handlers see it in place of an ordinary timeout.
    if (code == MSG_CODE_TIMEOUT) {
        const int32_t critical = oz_get_critical_error();
        if (critical != 0) code = critical;
    }
    if (msg->handler == nullptr) {
        oz_set_critical_error(ERR_MSG_NO_HANDLER);
    } else {
        msg->handler(&msg->info, code, msg->repeat, elapsed, msg->msg_id);
    }
    if (msg->repeat != 0) {
        // The clock is read again because the handler took time; the next round is armed from now
        // and not from before the call.
        read_clock();
        note_failure(dispatch_one(msg));
    } else if (msg->worker_refs == 0) {
        msg_free(msg);
    }
    note_failure(dispatch_new());
}

// ---- timers and completions ----

int32_t expire_timers() {
    // During the stop's drain no timeout is delivered, only cancellations.
    if (g.draining) return g.loop_error;
    read_clock();
    int32_t ret = timer_wheel_expire(&g.wheel, &g.due);
    if (ret != 0) return ret;
    while (list_size(&g.due) != 0 && g.loop_error == 0) {
        void* data = nullptr;
        list_pop(&g.due, &data);
        MSG* msg = static_cast<MSG*>(data);
        const uint8_t st = msg_state(msg);
        if (st == MSG_STATE_QUEUED || st == MSG_STATE_RUNNING) {
            ret = worker_stop_msg(msg, MSG_STATE_TIMING_OUT);
            if (ret != 0) return ret;
        } else if (msg->worker_refs == 0) {
            const int32_t code = msg_loop_due_code(msg);
            run_handler(msg, code, static_cast<int32_t>(msg->timeout_ms));
        }
    }
    return g.loop_error;
}

bool take_cancel_pending(uint32_t id) {
    LIST_NODE* n = list_find(&g.cancel_pending, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    if (n == nullptr) return false;
    list_erase(&g.cancel_pending, n);
    return true;
}

// Finishes a message that a worker gave back: takes it off the wheel, turns its state into a
// result code, counts the round and runs the handler.
int32_t handle_completion(MSG* msg) {
    // Another reference is still out, so the message is left for a later completion.
    if (msg->worker_refs != 0) return 0;
    // Must come before the handler, which may end with the message freed: the wheel would
    // otherwise keep a pointer to it.
    int32_t ret = asyn_timer_remove_msg(msg);
    if (ret != 0) return ret;
    int32_t code;
    switch (msg_state(msg)) {
        case MSG_STATE_CANCELLING:
            code = MSG_CODE_CANCELLED;
            // A cancel ends all remaining rounds, whatever the repeat count was.
            msg->repeat = 0;
            break;
        case MSG_STATE_QUEUED:
        case MSG_STATE_RUNNING:
            code = msg->result;
            // The handler sees the rounds left after this one: a repeat of 3 gives calls with 2, 1
            // and 0, and the message is freed after the last. A repeat of -1 is never lowered.
            if (msg->repeat != -1) msg->repeat = static_cast<int16_t>(msg->repeat - 1);
            break;
        case MSG_STATE_TIMING_OUT:
            code = take_cancel_pending(msg->msg_id) ? MSG_CODE_CANCELLED : MSG_CODE_TIMEOUT;
            if (msg->repeat != -1) msg->repeat = static_cast<int16_t>(msg->repeat - 1);
            break;
        default:
            code = 0;
            msg->repeat = 0;
            break;
    }
    // Back to idle before run_handler, which may arm the same message for its next round.
    msg_set_state(msg, MSG_STATE_IDLE);
    read_clock();
    if (g.draining && code != MSG_CODE_CANCELLED) {
        // The module that posted it has stopped: nobody waits for its result.
        msg_free(msg);
        return g.loop_error;
    }
    run_handler(msg, code, elapsed_since(msg->post_time_ms));
    return g.loop_error;
}

void free_func_slot(int32_t idx) {
    pw_mutex_lock(&g.slot_mutex);
    g.slots[idx].fn = nullptr;
    g.slots[idx].arg = nullptr;
    g.slots[idx].next_free = g.free_head;
    g.free_head = idx;
    pw_cond_signal(&g.slot_cond);
    pw_mutex_unlock(&g.slot_mutex);
}

// One pass of completions; *work tells whether anything was handled.
int32_t completion_pass(bool* work) {
    *work = false;
    int32_t ret = 0;
    for (int32_t i = 0; i < kSocketBudget; ++i) {
        MSG* msg = nullptr;
        if ((ret = get_complete_socket_msg(&msg)) != 0) return ret;
        if (msg == nullptr) break;
        *work = true;
        if ((ret = handle_completion(msg)) != 0) return ret;
    }
    for (int32_t i = 0; i < kFileBudget; ++i) {
        MSG* msg = nullptr;
        if ((ret = file_threads_collect(&msg)) != 0) return ret;
        if (msg == nullptr) break;
        *work = true;
        if ((ret = handle_completion(msg)) != 0) return ret;
    }
    for (int32_t i = 0; i < kDnsBudget; ++i) {
        MSG* msg = nullptr;
        if ((ret = dns_thread_collect(&msg)) != 0) return ret;
        if (msg == nullptr) break;
        *work = true;
        if ((ret = handle_completion(msg)) != 0) return ret;
    }
    for (int32_t i = 0; i < kReadyBudget && list_size(&g.ready) != 0; ++i) {
        void* data = nullptr;
        list_pop(&g.ready, &data);
        MSG* msg = static_cast<MSG*>(data);
        *work = true;
        read_clock();
        const uint8_t st = msg_state(msg);
        if (st == MSG_STATE_TIMING_OUT) {
            if (g.draining) {
                msg_free(msg);
                continue;
            }
            run_handler(msg, MSG_CODE_TIMEOUT, 0);
        } else if (st == MSG_STATE_CANCELLING) {
            run_handler(msg, MSG_CODE_CANCELLED, elapsed_since(msg->post_time_ms));
        } else {
            // Only timed-out and cancelled messages belong on the ready list; any other state is
            // reported as an error and stops the loop.
            return ERR_NOT_SUPPORTED;
        }
        if (g.loop_error != 0) return g.loop_error;
    }
    for (int32_t i = 0; i < kFunctionBudget && !g.draining; ++i) {
        void* entry = nullptr;
        if ((ret = msg_queue_pop(&g.func_queue, &entry)) != 0) return ret;
        if (entry == nullptr) break;
        *work = true;
        msg_queue_adapt_after_pop(&g.func_queue);
        // Raised for every function taken, whether or not a poster waits, which is why
        // asyn_post_function tries its push again after waking.
        pw_sem_post(&g.func_sem);
        FuncSlot* slot = static_cast<FuncSlot*>(entry);
        // Copied out because the slot is given back before the call. Another thread may refill it
        // while fn runs, and fn itself can post a function into it.
        const ASYN_FUNCTION fn = slot->fn;
        void* const arg = slot->arg;
        free_func_slot(static_cast<int32_t>(slot - g.slots));
        fn(arg);
        note_failure(dispatch_new());
        if (g.loop_error != 0) return g.loop_error;
    }
    return expire_timers();
}

// Repeats passes until one finds nothing, because handlers and budgets can both leave more work
// behind.
int32_t run_completions() {
    bool work = true;
    while (work) {
        const int32_t ret = completion_pass(&work);
        if (ret != 0) return ret;
    }
    return 0;
}

// One round of the loop: new messages are armed first, then timers expire, then completions run
// until none are left, and only then does the thread sleep. A non-zero result ends the engine
// thread.
int32_t loop_turn() {
    int32_t ret = dispatch_new();
    if (ret == 0) ret = expire_timers();
    if (ret == 0) ret = run_completions();
    if (ret == 0) ret = g.loop_error;
    if (ret != 0) return ret;
    if (g_posted_quietly) return 0;  // a new message waits: no sleep
    void* values[kNotices];
    // Wakes early when any of the five notices is readable, otherwise after kWaitMs.
    drain_ready_notices(values, notice_set_wait(g.notice_set, kNotices, values, kWaitMs));
    return 0;
}

// ---- the stop's drain ----

// 1 while a cancellation asked for has not reached its handler yet.
bool cancellations_outstanding() {
    if (list_size(&g.ready) != 0 || list_size(&g.cancel_pending) != 0) return true;
    // header.left is the first node in order and the header itself marks the end, so an empty set
    // gives no iterations.
    for (MAP_NODE* n = g.live.header.left; n != &g.live.header; n = map_next(&g.live, n)) {
        const MSG* msg = static_cast<const MSG*>(n->data);
        if (msg_state(msg) == MSG_STATE_CANCELLING) return true;
    }
    return false;
}

// ---- set-up and teardown ----

int32_t setup() {
    int32_t ret = mpool_create(sizeof(MSG), 512, 0, &g.msg_pool);
    // Starts at 1 because kNoParam has no record; its pool stays null.
    for (int32_t k = 1; k < kParamKinds && ret == 0; ++k)
        ret = mpool_create(kParamSizes[k], kParamCounts[k], 0, &g.param_pools[k]);
    if (ret != 0) return ret;
    set_init(&g.live, map_compare_pointer);
    g.live_ready = true;
    for (int fd_i = 0; fd_i < kNotices; ++fd_i) g.notice_fds[fd_i] = -1;

    list_init(&g.due);
    list_init(&g.ready);
    list_init(&g.cancel_pending);
    g.lists_ready = true;
    if ((ret = msg_queue_with_notice_init(&g.new_msgs, 16)) != 0) return ret;
    {
        // asyn_stop_thread reads this flag and writes to the notice under the same mutex.
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        g.new_msgs_ready = true;
    }
    if ((ret = msg_queue_init(&g.func_queue, kFuncSlots)) != 0) return ret;
    g.func_queue_ready = true;
    if ((ret = msg_queue_reserve(&g.func_queue, kFuncSlots)) != 0) return ret;
    pw_mutex_init(&g.func_post_mutex);
    if ((ret = pw_sem_create(&g.func_sem)) != 0) return ret;
    pw_mutex_init(&g.slot_mutex);
    pw_cond_init(&g.slot_cond);
    for (int32_t i = 0; i < kFuncSlots; ++i) {
        g.slots[i].fn = nullptr;
        g.slots[i].arg = nullptr;
        g.slots[i].next_free = i + 1 < kFuncSlots ? i + 1 : -1;
    }
    g.free_head = 0;
    g.funcs_ready.store(true, std::memory_order_release);

    // Order of the notices: new messages and posted functions, the reactor, two from the file
    // threads, then DNS.
    g.notice_fds[0] = g.new_msgs.read_fd;
    if ((ret = reactor_start(&g.notice_fds[1])) != 0) return ret;
    if ((ret = file_threads_start(&g.notice_fds[2], &g.notice_fds[3])) != 0) return ret;
    if ((ret = dns_thread_start(&g.notice_fds[4])) != 0) return ret;
    pw_time_ms(&g.now);
    if ((ret = timer_wheel_init(&g.wheel, g.now)) != 0) return ret;
    if ((ret = event_set_create(kNoticeSlots, &g.notice_set)) != 0) return ret;
    for (intptr_t i = 0; i < kNotices; ++i) {
        ret = event_set_add(g.notice_set, g.notice_fds[i], EVENT_SET_ASK_READ, reinterpret_cast<void*>(i + 1));
        if (ret != 0) return ret;
    }
    return 0;
}

// Frees everything set-up made (what exists of it).
void teardown() {
    if (g.notice_set != nullptr) event_set_destroy(g.notice_set);
    g.notice_set = nullptr;
    timer_wheel_uninit(&g.wheel);
    dns_thread_stop();
    file_threads_stop();
    reactor_stop();
    g.funcs_ready.store(false, std::memory_order_release);
    {
        // Flag and notice change together under the lock, so a stopper cannot write to a
        // descriptor that has just been closed.
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        if (g.new_msgs_ready) msg_queue_with_notice_destroy(&g.new_msgs);
        g.new_msgs_ready = false;
    }
    g.new_msgs.read_fd = g.new_msgs.write_fd = -1;
    if (g.func_queue_ready) msg_queue_destroy(&g.func_queue);
    g.func_queue_ready = false;
    if (g.func_sem.handle != nullptr) pw_sem_destroy(&g.func_sem);
    pw_mutex_destroy(&g.func_post_mutex);
    pw_mutex_destroy(&g.slot_mutex);
    pw_cond_destroy(&g.slot_cond);
    if (g.lists_ready) {
        list_clear(&g.due);
        list_clear(&g.ready);
        list_clear(&g.cancel_pending);
        g.lists_ready = false;
    }
    if (g.live_ready) {
        // Messages still alive (on the wheel, at a worker, queued) end without handlers.
        while (set_size(&g.live) != 0) {
            // msg_free takes the node out of the set, so the first node is a new one each time and
            // the loop ends when the set is empty.
            MSG* msg = static_cast<MSG*>(g.live.header.left->data);
            msg_free(msg);
        }
        set_clear(&g.live);
        g.live_ready = false;
    }
    for (auto& pool : g.param_pools) {
        if (pool != nullptr) mpool_destroy(pool);
        pool = nullptr;
    }
    if (g.msg_pool != nullptr) mpool_destroy(g.msg_pool);
    g.msg_pool = nullptr;
}

void fail_thread(int32_t ret) {
    // Stored before the state changes, because the state change is what releases asyn_start_thread
    // to read it.
    g.start_result.store(ret, std::memory_order_release);
    oz_set_critical_error(ret);
    pw_run_state_set(&g.state, PW_RUN_STOPPED);
}

void* asyn_thread_main(void*) {
    pw_ignore_sigpipe();
    t_engine_thread = true;
    g.loop_error = 0;
    int32_t ret = setup();
    // Runs on the engine thread after setup, while the state is still starting, so it can already
    // post messages; asyn_start_thread returns only once it is done.
    if (ret == 0 && g.init_cb != nullptr) ret = g.init_cb(g.init_arg);
    if (ret != 0) {
        // Nothing of a failed start is kept, so that the engine can be started again.
        teardown();
        fail_thread(ret);
        return nullptr;
    }
    read_clock();
    pw_run_state_set(&g.state, PW_RUN_RUNNING);
    while (g.state.load(std::memory_order_acquire) == PW_RUN_RUNNING) {
        ret = loop_turn();
        if (ret != 0) {
            fail_thread(ret);
            return nullptr;
        }
    }
    pw_run_state_set(&g.state, PW_RUN_LEAVING);
    // Called while the queues, workers and pools still exist, so the callback can cancel messages
    // and call asyn_drain.
    if (g.uninit_cb != nullptr) g.uninit_cb(g.uninit_arg);
    teardown();
    pw_run_state_set(&g.state, PW_RUN_STOPPED);
    return nullptr;
}

bool on_engine_ready() { return g.live_ready && g.msg_pool != nullptr; }

}  // namespace

// Starts the engine thread and blocks until setup and init_cb have succeeded or failed, returning
// their result. Accepted before a first run, after a run has stopped and after a failed start.
int32_t asyn_start_thread(ASYN_THREAD_CB init_cb, void* init_arg, ASYN_THREAD_CB uninit_cb, void* uninit_arg) {
    const int32_t s = g.state.load(std::memory_order_acquire);
    if (s != PW_RUN_STARTING && s != PW_RUN_STOPPED) return ERR_ALREADY_STARTED;
    if (g.joinable) {
        pw_join_thread(g.thread);  // the previous run has ended
        g.joinable = false;
    }
    g.init_cb = init_cb;
    g.init_arg = init_arg;
    g.uninit_cb = uninit_cb;
    g.uninit_arg = uninit_arg;
    g.start_result.store(0, std::memory_order_release);
    g.state.store(PW_RUN_STARTING, std::memory_order_release);
    const int32_t ret = pw_create_thread(asyn_thread_main, kThreadStack, nullptr, &g.thread);
    if (ret != 0) return ret;
    g.joinable = true;
    pw_run_state_wait_while(&g.state, PW_RUN_STARTING, -1);
    return g.start_result.load(std::memory_order_acquire);
}

// Lets cancellations reach their handlers during a stop. It is accepted only on the engine thread
// while the engine is leaving, which is the time of the uninit callback. It ends when none are
// outstanding, on an error, or after max_ms.
int32_t asyn_drain(uint32_t max_ms) {
    if (g.state.load(std::memory_order_acquire) != PW_RUN_LEAVING || !pthread_equal(pw_thread_self(), g.thread))
        return ERR_GENERIC;
    g.draining = true;
    read_clock();
    const uint32_t started = g.now;
    int32_t ret = 0;
    for (;;) {
        ret = dispatch_new();
        if (ret == 0) ret = run_completions();
        if (ret != 0 || !cancellations_outstanding()) break;
        read_clock();
        // Unsigned subtraction copes with a clock wrap: started = 0xFFFFFFF0 and now = 0x10 give
        // 32 ms. A max_ms of 0 still allows one full pass before this test.
        if (g.now - started >= max_ms) break;
        void* values[kNotices];
        drain_ready_notices(values, notice_set_wait(g.notice_set, kNotices, values, kWaitMs));
    }
    g.draining = false;
    return ret;
}

int32_t asyn_is_stopping(void) {
    return g.state.load(std::memory_order_acquire) == PW_RUN_LEAVING && pthread_equal(pw_thread_self(), g.thread) ? 1
                                                                                                                  : 0;
}

int32_t asyn_is_running(void) { return g.state.load(std::memory_order_acquire) == PW_RUN_RUNNING ? 1 : 0; }

// Requests the stop and waits for the thread to end. If the engine is no longer running, the
// exchange fails, and all that is left is to wait and join.
int32_t asyn_stop_thread(void) {
    if (!g.joinable) return 0;
    int32_t expected = PW_RUN_RUNNING;
    if (g.state.compare_exchange_strong(expected, PW_RUN_STOPPING, std::memory_order_acq_rel)) {
        pw_run_state_wake(&g.state);
        // The loop sees the request at once instead of at its next time-out.
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        if (g.new_msgs_ready) notice_signal(g.new_msgs.write_fd);
    }
    pw_thread_wait_stopped(&g.state, 0);
    pw_join_thread(g.thread);
    g.joinable = false;
    return 0;
}

// Copies the caller's info and parameter record into a new message and queues it; nothing is armed
// until the loop dispatches it.
int32_t asyn_post_msg(const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms,
                      uint32_t* msg_id) {
    int32_t ret = msg_loop_check_post(info, handler);
    if (ret != 0) return ret;
    const uint16_t op = info->operation;
    if ((op & 0xFF) > 12 || !known_operation(op)) return ERR_ASYN_BAD_OPERATION;
    if (!on_engine_ready()) return ERR_GENERIC;
    MSG* msg = nullptr;
    ret = msg_new(&msg);
    if (ret != 0) return ret;
    msg_loop_fill(msg, info, handler, repeat, timeout_ms);
    ret = copy_param(msg, info->op_param);
    if (ret != 0) {
        msg_free(msg);
        return ret;
    }
    msg->msg_id = next_id();
    // Written before the push, so the id is meaningful only when the call returns 0. The message
    // is complete by now and is not touched after a successful push.
    if (msg_id != nullptr) *msg_id = msg->msg_id;
    ret = push_new(msg);
    if (ret != 0) {
        msg_free(msg);
        return ret;
    }
    return 0;
}

int32_t asyn_start_timer(MSG_HANDLER handler, int16_t repeat, uint32_t interval_ms, uint32_t user_value,
                         void* user_data, uint32_t* timer_id) {
    const MSG_INFO info = msg_loop_timer_info(user_value, user_data);
    return asyn_post_msg(&info, handler, repeat, interval_ms, timer_id);
}

namespace {

// Queues a request in the shape of a message: the marker value sits in the handler field, where
// dispatch_one recognises it and never calls it. Markers share the queue with messages, so a
// cancel posted after a message is dispatched after it.
int32_t post_marker(uintptr_t marker, uint32_t msg_id, uint32_t device, uint16_t device_type) {
    if (!on_engine_ready()) return ERR_GENERIC;
    MSG* msg = nullptr;
    int32_t ret = msg_new(&msg);
    if (ret != 0) return ret;
    msg->handler = reinterpret_cast<MSG_HANDLER>(marker);
    msg->msg_id = msg_id;
    msg->info.device = device;
    msg->info.device_type = device_type;
    ret = push_new(msg);
    if (ret != 0) msg_free(msg);
    return ret;
}

}  // namespace

int32_t asyn_cancel_msg(uint32_t msg_id) { return post_marker(MSG_MARKER_CANCEL_BY_ID, msg_id, 0, DEVICE_TYPE_NONE); }

int32_t asyn_cancel_timer(uint32_t timer_id) { return asyn_cancel_msg(timer_id); }

int32_t asyn_cancel_device_msgs(uint32_t device, uint16_t device_type) {
    // Refused here rather than ending the engine thread when dispatched.
    if (device_type != DEVICE_TYPE_TCP && device_type != DEVICE_TYPE_UDP) return ERR_NOT_SUPPORTED;
    return post_marker(MSG_MARKER_CANCEL_BY_DEVICE, 0, device, device_type);
}

int32_t asyn_pending_device_ops(uint32_t socket, uint16_t device_type, uint32_t* count) {
    if (device_type != DEVICE_TYPE_TCP && device_type != DEVICE_TYPE_UDP) return ERR_NOT_SUPPORTED;
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    *count = 0;
    if (!on_engine_ready()) return ERR_GENERIC;
    // Operations posted a moment ago may still be in the queue; dispatching them first lets the
    // reactor count them. A failure here is kept for the loop and not returned.
    note_failure(dispatch_new());
    return reactor_count_pending(socket, count);
}

// Hands a function to the engine thread from any other. The caller may block twice: first for a
// free slot, then for room in the queue.
int32_t asyn_post_function(ASYN_FUNCTION fn, void* arg) {
    if (fn == nullptr) return ERR_ASYN_NULL_HANDLER;
    if (!g.funcs_ready.load(std::memory_order_acquire)) return ERR_GENERIC;
    pw_mutex_lock(&g.slot_mutex);
    while (g.free_head < 0) pw_cond_wait(&g.slot_cond, &g.slot_mutex);
    const int32_t idx = g.free_head;
    g.free_head = g.slots[idx].next_free;
    g.slots[idx].fn = fn;
    g.slots[idx].arg = arg;
    pw_mutex_unlock(&g.slot_mutex);
    int32_t ret = 0;
    pw_mutex_lock(&g.func_post_mutex);
    for (;;) {
        ret = msg_queue_push(&g.func_queue, &g.slots[idx]);
        if (ret != ERR_MSG_QUEUE_FULL) break;
        ret = pw_sem_wait(&g.func_sem);
        if (ret != 0) break;
    }
    pw_mutex_unlock(&g.func_post_mutex);
    if (ret != 0) {
        // The slot never reached the queue, so nobody else would return it to the free chain.
        free_func_slot(idx);
        return ret;
    }
    // Functions share the new-message notice: any wake-up makes the loop run a completion pass,
    // which takes them.
    ret = notice_signal(g.new_msgs.write_fd);
    // A notice that can take no more bytes already holds unread ones, and those will wake the
    // loop, so this counts as success.
    return ret == EAGAIN || ret == EWOULDBLOCK ? 0 : ret;
}

int32_t asyn_timer_remove_msg(MSG* msg) {
    if (msg == nullptr) return ERR_INVALID_ARGUMENT;
    MSG* found = nullptr;
    const int32_t slot = msg->timer_slot;
    // The slot stored in the message spares a search of the whole wheel; a value outside the valid
    // range falls back to searching every slot.
    return timer_wheel_remove(&g.wheel, msg->msg_id,
                              slot >= TIMER_SLOT_NONE && slot < TIMER_WHEEL_SLOTS ? slot : TIMER_SLOT_ANY, &found);
}

// Lets a test reach the wrap-around quickly: with 0xFFFFFFFF set here, the next message gets id 1.
void asyn_test_set_msg_id_counter(uint32_t counter) { g.id_counter = counter; }

int32_t asyn_test_cancel_pending_has(uint32_t msg_id) {
    return list_find(&g.cancel_pending, reinterpret_cast<void*>(static_cast<uintptr_t>(msg_id))) != nullptr ? 1 : 0;
}
