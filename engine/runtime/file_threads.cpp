// File-operation threads: three shared threads on one request queue and a
// dedicated thread for opens that pre-size a file.
#include "engine/runtime/file_threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "engine/runtime/device_ops.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/event_set.h"
#include "engine/runtime/file_threads_test_hooks.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/worker_queues.h"

namespace {

// Runs file operations on threads of their own. file_threads_submit sends an open with a non-zero
// target size to the dedicated queue and other messages to the shared one. file_thread_main takes
// a message, performs it and passes it to worker_complete, and file_threads_collect fetches
// messages from either queue for the caller. file_threads_start must come first and hands out the
// completion descriptors to watch; file_threads_stop joins the threads before their event sets and
// queues are destroyed. g_files holds the state they share.
constexpr uint32_t kThreadStack = 32768;
constexpr int32_t kNoticeSlots = 64;
constexpr int32_t kSharedThreads = 3;

// started is set by the starting side once the thread exists; waiting, stopping and listing ids go
// by it. state is the part both sides use to follow the thread's run.
struct FileThread {
    PW_RUN_STATE state{PW_RUN_STOPPED};
    PW_THREAD thread{};
    PW_EVENT_SET* set = nullptr;  // holds the request notice of its queue
    std::atomic<int32_t> tid{0};  // the kernel's thread id, once running
    bool dedicated = false;
    bool started = false;
};

struct FileThreads {
    WORKER_QUEUES shared;
    PW_MUTEX shared_mutex;  // consumer side and completions of the shared queue
    WORKER_QUEUES dedicated;
    // The last entry, index kSharedThreads, is the dedicated thread.
    FileThread threads[kSharedThreads + 1];
    bool shared_ready = false;
    bool dedicated_ready = false;
};

FileThreads g_files;

// perform reads this between steps, so a state set by file_threads_cancel ends its loop.
bool at_worker(const MSG* msg) {
    const uint8_t st = msg_state(msg);
    return st == MSG_STATE_QUEUED || st == MSG_STATE_RUNNING;
}

// Submit and cancel both pick the queue by this test. The operation, op_param and target_size must
// therefore not change while a message is out, or cancel would turn to the wrong queue.
bool is_presizing_open(const MSG* msg) {
    if (msg->info.operation != DEVICE_OP_FILE_OPEN || msg->info.op_param == nullptr) return false;
    return static_cast<const FILE_OPEN_REQ*>(msg->info.op_param)->target_size != 0;
}

// Runs the routine until it completes; a pre-sizing open stops growing once
// the message was cancelled or timed out, or the thread is asked to stop.
int32_t perform(FileThread* self, MSG* msg) {
    int32_t complete = 0;
    // The first call passes 1, the repeats 0. It is made before any state test, so a message
    // cancelled while it waited still gets this one call if a thread takes it. When the loop stops
    // early, the code of the last call is returned.
    int32_t code = asyn_run_device_op(msg, 1, &complete);
    while (!complete && at_worker(msg) && self->state.load(std::memory_order_acquire) == PW_RUN_RUNNING)
        code = asyn_run_device_op(msg, 0, &complete);
    return code;
}

void* file_thread_main(void* arg) {
    FileThread* self = static_cast<FileThread*>(arg);
    WORKER_QUEUES* wq = self->dedicated ? &g_files.dedicated : &g_files.shared;
    // Stored before worker_thread_running is called, so the id is in place by the time the thread
    // counts as running.
    self->tid.store(static_cast<int32_t>(::syscall(SYS_gettid)), std::memory_order_release);
    worker_thread_running(&self->state);
    void* value = nullptr;
    for (;;) {
        notice_set_wait(self->set, 1, &value, -1);
        // One notice is drained before the queue is read, so a request that arrives later leaves
        // its own notice and the next wait returns.
        notice_drain_one(wq->requests.read_fd);
        // Takes messages until none is left, so one wake-up may serve several requests; a notice
        // left over from them then leads to an empty pass.
        for (;;) {
            MSG* msg = nullptr;
            if (self->dedicated) {
                if (worker_take(wq, &msg) != 0) msg = nullptr;
            } else {
                // Held for the take and again for the completion, but not during perform, so the
                // three threads can run operations side by side. The dedicated thread is alone on
                // its queue and goes without.
                pw_mutex_lock(&g_files.shared_mutex);
                if (worker_take_plain(wq, &msg) != 0) msg = nullptr;
                pw_mutex_unlock(&g_files.shared_mutex);
            }
            if (msg == nullptr) break;
            const int32_t code = perform(self, msg);
            if (self->dedicated) {
                worker_complete(wq, code, msg);
            } else {
                pw_mutex_lock(&g_files.shared_mutex);
                worker_complete(wq, code, msg);
                pw_mutex_unlock(&g_files.shared_mutex);
            }
        }
        // Tested only after a take came back empty, so messages still queued when a stop is asked
        // are each taken and performed first.
        if (self->state.load(std::memory_order_acquire) != PW_RUN_RUNNING) break;
    }
    worker_thread_leave(wq, &self->state);
    return nullptr;
}

int32_t start_one(FileThread* t, WORKER_QUEUES* wq, bool dedicated) {
    t->dedicated = dedicated;
    int32_t ret = event_set_create(kNoticeSlots, &t->set);
    // The shared threads watch one notice: a request wakes one of those that
    // wait, not all three.
    const uint32_t interest = dedicated ? EVENT_SET_ASK_READ : EVENT_SET_ASK_READ | EVENT_SET_ASK_ONE_WAITER;
    // The set watches one descriptor, so no user value is needed to tell slots apart.
    if (ret == 0) ret = event_set_add(t->set, wq->requests.read_fd, interest, nullptr);
    if (ret == 0) {
        // Stored before the thread exists; afterwards it could overwrite the state the new thread
        // sets for itself.
        t->state.store(PW_RUN_STARTING, std::memory_order_release);
        ret = pw_create_thread(file_thread_main, kThreadStack, t, &t->thread);
    }
    // The set is released and the state put back, and started stays false, so wait_started and
    // stop_group pass over this entry.
    if (ret != 0) {
        if (t->set != nullptr) event_set_destroy(t->set);
        t->set = nullptr;
        t->state.store(PW_RUN_STOPPED, std::memory_order_release);
        return ret;
    }
    t->started = true;
    return 0;
}

// The threads are created together and then awaited together, so that
// their start-up latencies overlap.
void wait_started(void) {
    for (FileThread& t : g_files.threads)
        if (t.started) worker_thread_wait_started(&t.state);
}

// Stops the given threads of one queue, discarding what comes back meanwhile.
void stop_group(FileThread* first, int32_t count, WORKER_QUEUES* wq) {
    // Only started threads are listed, packed from index 0, so a group that came up in part stops
    // the same way.
    PW_RUN_STATE* states[kSharedThreads + 1];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i)
        if (first[i].started) states[n++] = &first[i].state;
    worker_threads_stop(wq, states, n);
    for (int32_t i = 0; i < count; ++i) {
        if (!first[i].started) continue;
        // Joined before its set is destroyed, because the thread waits on that set until it
        // leaves.
        pw_join_thread(first[i].thread);
        event_set_destroy(first[i].set);
        first[i].set = nullptr;
        first[i].started = false;
    }
}

}  // namespace

int32_t file_threads_start(int* shared_notice, int* dedicated_notice) {
    if (shared_notice == nullptr || dedicated_notice == nullptr) return ERR_INVALID_ARGUMENT;
    // Either flag counts as running, as one queue may be up without the other.
    if (g_files.shared_ready || g_files.dedicated_ready) return ERR_ALREADY_STARTED;
    int32_t ret = worker_queues_init(&g_files.shared);
    if (ret != 0) return ret;
    pw_mutex_init(&g_files.shared_mutex);
    // Set before the first thread is created, so that file_threads_stop cleans up a partial start.
    // If the third thread fails, the first two are awaited, stopped and joined, and the dedicated
    // part is skipped.
    g_files.shared_ready = true;
    for (int32_t i = 0; i < kSharedThreads && ret == 0; ++i)
        ret = start_one(&g_files.threads[i], &g_files.shared, false);
    if (ret == 0) {
        ret = worker_queues_init(&g_files.dedicated);
        if (ret == 0) {
            g_files.dedicated_ready = true;
            ret = start_one(&g_files.threads[kSharedThreads], &g_files.dedicated, true);
        }
    }
    // Runs on failure too: threads already created are awaited before they are stopped.
    wait_started();
    if (ret != 0) {
        file_threads_stop();
        return ret;
    }
    *shared_notice = g_files.shared.completions.read_fd;
    *dedicated_notice = g_files.dedicated.completions.read_fd;
    return 0;
}

// The flags make this fit for a partial start and for repeated calls: a queue that is not up is
// skipped. The mutex is destroyed only after the joins, as the shared threads lock it.
int32_t file_threads_stop(void) {
    if (g_files.shared_ready) {
        stop_group(g_files.threads, kSharedThreads, &g_files.shared);
        pw_mutex_destroy(&g_files.shared_mutex);
        worker_queues_destroy(&g_files.shared);
        g_files.shared_ready = false;
    }
    if (g_files.dedicated_ready) {
        stop_group(&g_files.threads[kSharedThreads], 1, &g_files.dedicated);
        worker_queues_destroy(&g_files.dedicated);
        g_files.dedicated_ready = false;
    }
    return 0;
}

// The last argument differs with the queue: 1 for the dedicated one, 0 for the shared one.
int32_t file_threads_submit(MSG* msg) {
    if (msg == nullptr) return ERR_INVALID_ARGUMENT;
    if (is_presizing_open(msg)) return worker_submit(&g_files.dedicated, msg, 1);
    return worker_submit(&g_files.shared, msg, 0);
}

int32_t file_threads_cancel(MSG* msg, uint8_t new_state) {
    if (msg == nullptr) return ERR_INVALID_ARGUMENT;
    if (is_presizing_open(msg)) return worker_withdraw(&g_files.dedicated, msg, new_state);
    if (!at_worker(msg)) return ERR_WORKER_MSG_STATE;
    // Only the state changes; the shared queue is not touched. new_state must be neither queued
    // nor running, or perform would carry on.
    msg_set_state(msg, new_state);
    return 0;
}

int32_t file_threads_collect(MSG** msg) {
    if (msg == nullptr) return ERR_INVALID_ARGUMENT;
    int32_t ret = worker_collect(&g_files.dedicated, msg);
    // An error or a message from the dedicated queue is returned at once; the shared queue is
    // asked only when the first had nothing.
    if (ret != 0 || *msg != nullptr) return ret;
    return worker_collect(&g_files.shared, msg);
}

// Writes at most max ids and skips threads that are not started. The dedicated thread is not
// listed.
int32_t file_threads_shared_tids(int32_t* tids, int32_t max) {
    int32_t n = 0;
    for (int32_t i = 0; i < kSharedThreads && n < max; ++i) {
        if (g_files.threads[i].started) tids[n++] = g_files.threads[i].tid.load(std::memory_order_acquire);
    }
    return n;
}
