// Queue pair between the engine thread and a worker thread: requests go one
// way, completions come back the other, each with a notice pipe.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"
#include "engine/runtime/list.h"
#include "engine/runtime/msg_queue.h"
#include "engine/runtime/pw_thread.h"

struct WORKER_QUEUES {
    msg_queue_with_notice requests;     // engine -> worker, capacity 16, grows
    msg_queue_with_notice completions;  // worker -> engine, capacity 16, links reserved, bounded
    PW_SEM room;                        // posted by the engine whenever it took a completion
    LIST withdrawn;                     // taken back from the request queue before a worker saw them
    PW_MUTEX mutex;                     // request consumer side and the withdrawn list
};

int32_t worker_queues_init(WORKER_QUEUES* wq);
int32_t worker_queues_destroy(WORKER_QUEUES* wq);

// Engine thread. 2148 unless idle with no worker_refs; state 1, worker_refs 1,
// pushed with notice; with record_link the message's link := the queue link.
int32_t worker_submit(WORKER_QUEUES* wq, MSG* msg, int32_t record_link);
// Engine thread (reactor): 2148 unless queued or running; state := new_state,
// worker_refs + 1, pushed a second time.
int32_t worker_requeue(WORKER_QUEUES* wq, MSG* msg, uint8_t new_state);
// Engine thread (DNS and dedicated file thread): 2148 unless queued or
// running; a still queued message is tombstoned in the request queue and put
// on the withdrawn list; then state := new_state.
int32_t worker_withdraw(WORKER_QUEUES* wq, MSG* msg, uint8_t new_state);
// Worker: next request under the mutex, skipping tombstones; state 1 -> 2.
// *msg = null when none.
int32_t worker_take(WORKER_QUEUES* wq, MSG** msg);
// Worker: pop without the mutex, tombstone check or state change.
int32_t worker_take_plain(WORKER_QUEUES* wq, MSG** msg);
// Worker: result := code, bounded push onto the completion queue (waiting on
// the room semaphore while full) and signal.
int32_t worker_complete(WORKER_QUEUES* wq, int32_t code, MSG* msg);
// Engine thread: withdrawn list first, then the completion queue;
// worker_refs - 1 for a message. *msg = null when none. The completion
// notice's bytes are the caller's to take (all at once, before collecting).
int32_t worker_collect(WORKER_QUEUES* wq, MSG** msg);

// ---- worker thread start and stop (no polling) ----
// Worker thread: marks itself running and wakes its starter.
void worker_thread_running(PW_RUN_STATE* state);
// Worker thread's last acts: "leaving", a byte on the completion notice so a
// stopper waiting there wakes, then "stopped".
void worker_thread_leave(WORKER_QUEUES* wq, PW_RUN_STATE* state);
// Starter: waits until a thread it created has left "starting".
void worker_thread_wait_started(PW_RUN_STATE* state);
// Engine thread: asks count threads serving wq to stop (each running one is
// set to "stopping"), wakes them through the request notice and waits on
// the completion notice until every one is leaving or stopped, taking and
// discarding what comes back meanwhile (so that no worker waits for room).
// The caller then joins them.
void worker_threads_stop(WORKER_QUEUES* wq, PW_RUN_STATE* const* states, int32_t count);
