// Queue pair between the engine thread and one worker (or a group of
// workers sharing a queue).
#include "engine/runtime/worker_queues.h"

#include <cstring>
#include <poll.h>

#include "engine/runtime/errcode.h"

namespace {

// Marks a request that was taken back before a worker saw it.
void* const kTombstone = reinterpret_cast<void*>(static_cast<uintptr_t>(-1));

constexpr uint32_t kQueueCapacity = 16;

bool at_worker(uint8_t state) { return state == MSG_STATE_QUEUED || state == MSG_STATE_RUNNING; }

}  // namespace

int32_t worker_queues_init(WORKER_QUEUES* wq) {
    if (wq == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(static_cast<void*>(wq), 0, sizeof(*wq));
    // Zero is a valid descriptor, so the memset alone would not do: the cleanup below tells by
    // read_fd whether the completions pair was opened.
    wq->requests.write_fd = wq->requests.read_fd = -1;
    wq->completions.write_fd = wq->completions.read_fd = -1;
    int32_t ret = msg_queue_with_notice_init(&wq->requests, kQueueCapacity);
    if (ret != 0) return ret;
    ret = msg_queue_with_notice_init(&wq->completions, kQueueCapacity);
    if (ret == 0) ret = msg_queue_reserve(&wq->completions.queue, kQueueCapacity);
    if (ret == 0) ret = pw_sem_create(&wq->room);
    if (ret == 0) ret = pw_mutex_init(&wq->mutex);
    if (ret == 0) ret = list_init(&wq->withdrawn);
    if (ret != 0) {
        if (wq->room.handle != nullptr) pw_sem_destroy(&wq->room);
        if (wq->completions.read_fd >= 0) msg_queue_with_notice_destroy(&wq->completions);
        msg_queue_with_notice_destroy(&wq->requests);
        return ret;
    }
    return 0;
}

int32_t worker_queues_destroy(WORKER_QUEUES* wq) {
    if (wq == nullptr) return ERR_INVALID_ARGUMENT;
    list_clear(&wq->withdrawn);
    msg_queue_with_notice_destroy(&wq->requests);
    msg_queue_with_notice_destroy(&wq->completions);
    if (wq->room.handle != nullptr) pw_sem_destroy(&wq->room);
    pw_mutex_destroy(&wq->mutex);
    return 0;
}

int32_t worker_submit(WORKER_QUEUES* wq, MSG* msg, int32_t record_link) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    if (msg_state(msg) != MSG_STATE_IDLE || msg->worker_refs != 0) return ERR_WORKER_MSG_STATE;
    // Set before the push, because a worker may take the message the moment it is queued, and a
    // later store would overwrite the running state. A failed push undoes both fields.
    msg_set_state(msg, MSG_STATE_QUEUED);
    msg->worker_refs = 1;
    // With the link recorded, the push and the record happen under the
    // consumer mutex so that a worker taking the message sees its link.
    if (record_link) pw_mutex_lock(&wq->mutex);
    int32_t ret = msg_queue_push_grow(&wq->requests.queue, msg);
    if (ret == 0 && record_link) {
        MSG_LINK* link = nullptr;
        msg_queue_last_link(&wq->requests.queue, &link);
        msg->link = link;
    }
    if (record_link) pw_mutex_unlock(&wq->mutex);
    if (ret != 0) {
        msg_set_state(msg, MSG_STATE_IDLE);
        msg->worker_refs = 0;
        return ret;
    }
    ret = notice_signal(wq->requests.write_fd);
    if (ret == EAGAIN || ret == EWOULDBLOCK) ret = 0;  // unread wake-ups are waiting already
    // The message is in the queue by now, so an error from here on does not mean it was refused;
    // only a failed push hands it back idle.
    if (ret != 0) return ret;
    return msg_queue_adapt_after_push(&wq->requests.queue);
}

// Queues a message once more while it is still queued or running. worker_refs counts the returns
// worker_collect has yet to make: a submit and one requeue give 2, and two collects bring it to
// the 0 that worker_submit demands.
int32_t worker_requeue(WORKER_QUEUES* wq, MSG* msg, uint8_t new_state) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    if (!at_worker(msg_state(msg))) return ERR_WORKER_MSG_STATE;
    msg_set_state(msg, new_state);
    msg->worker_refs = static_cast<uint8_t>(msg->worker_refs + 1);
    int32_t ret = msg_queue_with_notice_push(&wq->requests, msg);
    if (ret != 0) return ret;
    return msg_queue_adapt_after_push(&wq->requests.queue);
}

// Takes a message back if no worker has it yet: its queue slot becomes a tombstone and the message
// goes to the withdrawn list, from which worker_collect returns it. Otherwise only the state
// changes and the result is still 0. No notice is signalled for a withdrawn message.
int32_t worker_withdraw(WORKER_QUEUES* wq, MSG* msg, uint8_t new_state) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    if (!at_worker(msg_state(msg))) return ERR_WORKER_MSG_STATE;
    int32_t ret = 0;
    pw_mutex_lock(&wq->mutex);
    // Checked again under the mutex, since a worker may have taken the message after the first
    // check. worker_take clears the link under the same mutex, so a tombstone is not written into
    // a slot already popped.
    if (msg_state(msg) == MSG_STATE_QUEUED && msg->link != nullptr) {
        static_cast<MSG_LINK*>(msg->link)->entry = kTombstone;
        msg->link = nullptr;
        ret = list_push(&wq->withdrawn, msg);
    }
    msg_set_state(msg, new_state);
    pw_mutex_unlock(&wq->mutex);
    return ret;
}

int32_t worker_take(WORKER_QUEUES* wq, MSG** msg) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    *msg = nullptr;
    int32_t ret = 0;
    pw_mutex_lock(&wq->mutex);
    for (;;) {
        void* entry = nullptr;
        ret = msg_queue_pop(&wq->requests.queue, &entry);
        // A null entry ends the search with result 0 and *msg null, so callers must test both.
        if (ret != 0 || entry == nullptr) break;
        msg_queue_adapt_after_pop(&wq->requests.queue);
        if (entry == kTombstone) continue;
        MSG* m = static_cast<MSG*>(entry);
        m->link = nullptr;
        uint8_t st = m->state.load(std::memory_order_acquire);
        // Moves queued to running by compare-and-exchange, so that a cancel mark set by another
        // thread meanwhile is carried over and not lost. A state other than queued is left as it
        // is.
        while ((st & MSG_STATE_MASK) == MSG_STATE_QUEUED &&
               !m->state.compare_exchange_weak(st, static_cast<uint8_t>((st & MSG_CANCELLED_MARK) | MSG_STATE_RUNNING),
                                               std::memory_order_acq_rel, std::memory_order_acquire)) {
        }
        *msg = m;
        break;
    }
    pw_mutex_unlock(&wq->mutex);
    return ret;
}

// Takes without the mutex, the tombstone test or the change to running. It therefore suits only
// queues whose messages are submitted without a recorded link, as worker_withdraw then has no slot
// to overwrite.
int32_t worker_take_plain(WORKER_QUEUES* wq, MSG** msg) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    *msg = nullptr;
    void* entry = nullptr;
    int32_t ret = msg_queue_pop(&wq->requests.queue, &entry);
    if (ret != 0) return ret;
    if (entry != nullptr) msg_queue_adapt_after_pop(&wq->requests.queue);
    *msg = static_cast<MSG*>(entry);
    return 0;
}

int32_t worker_complete(WORKER_QUEUES* wq, int32_t code, MSG* msg) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    // Stored before the push, after which the collecting thread may read it. The code must fit in
    // 16 signed bits.
    msg->result = static_cast<int16_t>(code);
    for (;;) {
        int32_t ret = msg_queue_push(&wq->completions.queue, msg);
        if (ret == 0) break;
        if (ret != ERR_MSG_QUEUE_FULL) return ret;
        // The queue is full, so the worker sleeps until worker_collect pops a completion and posts
        // room. Posts also pile up while nobody waits, so a wake-up does not prove there is space
        // and the push is tried again.
        ret = pw_sem_wait(&wq->room);
        if (ret != 0) return ret;
    }
    int32_t ret = notice_signal(wq->completions.write_fd);
    if (ret == EAGAIN || ret == EWOULDBLOCK) ret = 0;
    return ret;
}

int32_t worker_collect(WORKER_QUEUES* wq, MSG** msg) {
    if (wq == nullptr || msg == nullptr) return ERR_INVALID_ARGUMENT;
    *msg = nullptr;
    void* entry = nullptr;
    pw_mutex_lock(&wq->mutex);
    // Withdrawn messages come first. They held no place in the completion queue, so this path does
    // not post room.
    if (list_size(&wq->withdrawn) != 0) list_pop(&wq->withdrawn, &entry);
    pw_mutex_unlock(&wq->mutex);
    if (entry != nullptr) {
        MSG* m = static_cast<MSG*>(entry);
        if (m->worker_refs > 0) m->worker_refs = static_cast<uint8_t>(m->worker_refs - 1);
        *msg = m;
        return 0;
    }
    int32_t ret = msg_queue_pop(&wq->completions.queue, &entry);
    if (ret != 0 || entry == nullptr) return ret;
    MSG* m = static_cast<MSG*>(entry);
    if (m->worker_refs > 0) m->worker_refs = static_cast<uint8_t>(m->worker_refs - 1);
    msg_queue_adapt_after_pop(&wq->completions.queue);
    pw_sem_post(&wq->room);
    *msg = m;
    return 0;
}

void worker_thread_running(PW_RUN_STATE* state) { pw_run_state_set(state, PW_RUN_RUNNING); }

// The state must change before the signal. In the other order worker_threads_stop could drain the
// byte, still see the thread running, and sleep in poll with no further wake-up due.
void worker_thread_leave(WORKER_QUEUES* wq, PW_RUN_STATE* state) {
    pw_run_state_set(state, PW_RUN_LEAVING);
    notice_signal(wq->completions.write_fd);
    pw_thread_set_stopped(state);
}

void worker_thread_wait_started(PW_RUN_STATE* state) { pw_run_state_wait_while(state, PW_RUN_STARTING, -1); }

namespace {

bool all_leaving(PW_RUN_STATE* const* states, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (states[i]->load(std::memory_order_acquire) < PW_RUN_LEAVING) return false;
    return true;
}

}  // namespace

// Asks the threads to stop and returns once each has reached PW_RUN_LEAVING. A thread still
// starting is not asked, so worker_thread_wait_started belongs before this call.
void worker_threads_stop(WORKER_QUEUES* wq, PW_RUN_STATE* const* states, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t expected = PW_RUN_RUNNING;
        // The exchange succeeds only from running, so a thread already leaving is not set back to
        // stopping.
        if (states[i]->compare_exchange_strong(expected, PW_RUN_STOPPING, std::memory_order_acq_rel))
            pw_run_state_wake(states[i]);
    }
    // One wake-up byte per thread: each thread drains at most one before it
    // sees the request.
    for (int32_t i = 0; i < count; ++i) notice_signal(wq->requests.write_fd);
    for (;;) {
        // The bytes first, then the queue: a byte written later wakes the poll.
        notice_drain_all(wq->completions.read_fd);
        MSG* msg = nullptr;
        // Collected messages are dropped here, not handed to the caller. Emptying the queue also
        // posts room, which frees a worker blocked in worker_complete so that it can go on to
        // leave.
        while (worker_collect(wq, &msg) == 0 && msg != nullptr) {
        }
        if (all_leaving(states, count)) return;
        struct pollfd pfd = {wq->completions.read_fd, POLLIN, 0};
        poll(&pfd, 1, -1);
    }
}
