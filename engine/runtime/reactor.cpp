// Socket reactor: one thread waits on every engine socket through the event
// set and runs the head operation of a socket's read or write queue as soon
// as the socket is ready.
//
// While a message is at the reactor its link is the socket record. The
// engine thread creates records, counts their refs and edits their message
// list; the reactor thread alone touches the two operation queues.
#include "engine/runtime/reactor.h"

#include <atomic>
#include <cstring>

#include "engine/runtime/critical_error.h"
#include "engine/runtime/device_ops.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/event_set.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/worker_queues.h"
#include "platform/log.h"

namespace {

// Moves socket messages from the engine thread to the reactor thread and back. reactor_submit ties
// a message to its socket's record and passes it through the request queue; the reactor thread
// tries the operation, parks it in a read or write queue if it can't finish, and retries it when
// the event set reports the socket ready. Finished messages return through the completion queue to
// get_complete_socket_msg, which frees the record once nothing refers to it. reactor_start must
// come before the other calls that use records, and reactor_stop joins the thread before tearing
// anything down.
struct SOCKET_RECORD {
    uint32_t descriptor;
    uint32_t refs;  // messages handed to the reactor and not yet returned
    LIST write_q;   // reactor thread only
    LIST read_q;    // reactor thread only
    LIST msgs;      // every message posted on the socket and not yet completed (engine thread)
};

// Once the thread runs, pool, records and started belong to the engine thread and set to the
// reactor thread; wq and state are what the two share.
struct Reactor {
    WORKER_QUEUES wq;
    MPOOL* pool = nullptr;
    MAP records;
    PW_EVENT_SET* set = nullptr;
    PW_RUN_STATE state{PW_RUN_STOPPED};
    PW_THREAD thread{};
    bool started = false;
};

Reactor g_reactor;
std::atomic<uint32_t> g_bytes_received{0};
std::atomic<uint32_t> g_bytes_received_dgram{0};
std::atomic<uint32_t> g_bytes_sent{0};
std::atomic<uint32_t> g_bytes_sent_dgram{0};

// User value of the request notice's slot.
void* notice_user() { return &g_reactor; }

// The descriptor itself is the key, stored in the pointer, which is why the map is set up with
// map_compare_pointer. The pointer is never dereferenced.
void* key_of(uint32_t fd) { return reinterpret_cast<void*>(static_cast<uintptr_t>(fd)); }

bool is_read_op(uint16_t op) { return op == DEVICE_OP_ACCEPT || op == DEVICE_OP_RECV || op == DEVICE_OP_RECVFROM; }

// Connecting counts as a write because a socket turns writable when its connect finishes; likewise
// an accept is a read because a listening socket turns readable.
bool is_write_op(uint16_t op) {
    return op == DEVICE_OP_PROXY_CONNECT || op == DEVICE_OP_SEND || op == DEVICE_OP_SENDTO || op == DEVICE_OP_CONNECT;
}

SOCKET_RECORD* find_record(uint32_t fd) {
    void* value = nullptr;
    if (map_find(&g_reactor.records, key_of(fd), &value) != 0) return nullptr;
    return static_cast<SOCKET_RECORD*>(value);
}

// Engine thread only, and only when refs is 0 or the reactor thread has been joined, since it also
// clears the two queues that thread owns. The map entry goes first because its key is read from
// the record.
void free_record(SOCKET_RECORD* rec) {
    map_erase(&g_reactor.records, key_of(rec->descriptor));
    list_clear(&rec->write_q);
    list_clear(&rec->read_q);
    list_clear(&rec->msgs);
    mpool_free(g_reactor.pool, rec);
}

// Removes the first match and returns at once, as the erased node can't be used to step on. The
// result tells on_request whether the message was still parked.
bool list_remove(LIST* list, void* data) {
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        if (n->data == data) {
            list_erase(list, n);
            return true;
        }
    }
    return false;
}

// ---- reactor thread ----

int32_t update_registration(SOCKET_RECORD* rec) {
    const int fd = static_cast<int>(rec->descriptor);
    if (list_size(&rec->read_q) == 0 && list_size(&rec->write_q) == 0) {
        const int32_t ret = event_set_remove(g_reactor.set, -1, fd);
        // An operation that finished at its first try never registered the descriptor, so its
        // absence is no error here.
        return ret == ERR_EVENT_SET_FD_ABSENT ? 0 : ret;
    }
    uint32_t interest = 0;
    if (list_size(&rec->read_q) != 0) interest |= EVENT_SET_ASK_READ;
    if (list_size(&rec->write_q) != 0) interest |= EVENT_SET_ASK_WRITE;
    int32_t ret = event_set_modify(g_reactor.set, -1, fd, interest, rec);
    // Modify is tried first; only a descriptor with no slot yet, as for the first parked
    // operation, is added.
    if (ret == ERR_EVENT_SET_FD_ABSENT) ret = event_set_add(g_reactor.set, fd, interest, rec);
    return ret;
}

int32_t hand_back(MSG* msg, int32_t code) { return worker_complete(&g_reactor.wq, code, msg); }

MSG* queue_head(LIST* q) { return list_size(q) != 0 ? static_cast<MSG*>(q->sentinel.next->data) : nullptr; }

bool cancelling(const MSG* msg) {
    const uint8_t st = msg_state(msg);
    return st == MSG_STATE_CANCELLING || st == MSG_STATE_TIMING_OUT;
}

// Error or end of stream on the socket: both heads complete with one code.
int32_t on_error(SOCKET_RECORD* rec) {
    // A nonzero return from this or the other handlers ends the reactor thread. The result of a
    // single operation travels in the code given to hand_back instead.
    if (list_size(&rec->read_q) == 0 && list_size(&rec->write_q) == 0) return ERR_REACTOR_EMPTY_QUEUE;
    const int32_t pending = pw_get_socket_error(static_cast<int32_t>(rec->descriptor));
    int32_t code = 0;
    MSG* reader = nullptr;
    MSG* writer = nullptr;
    if (list_size(&rec->read_q) != 0) {
        void* data = nullptr;
        list_pop(&rec->read_q, &data);
        reader = static_cast<MSG*>(data);
        if (pending != 0) {
            code = pending;
        } else {
            int32_t complete = 0;
            // With no pending socket error the read still gets one more try; if it can't finish,
            // it ends with ERR_PEER_CLOSED rather than waiting on.
            const int32_t ret = asyn_run_device_op(reader, 0, &complete);
            code = complete ? ret : ERR_PEER_CLOSED;
        }
    }
    if (list_size(&rec->write_q) != 0) {
        void* data = nullptr;
        list_pop(&rec->write_q, &data);
        writer = static_cast<MSG*>(data);
        if (code == 0) code = pending != 0 ? pending : ERR_PEER_CLOSED;
    }
    int32_t ret = update_registration(rec);
    if (ret != 0) return ret;
    if (reader != nullptr && (ret = hand_back(reader, code)) != 0) return ret;
    if (writer != nullptr && (ret = hand_back(writer, code)) != 0) return ret;
    return 0;
}

int32_t on_ready(SOCKET_RECORD* rec, LIST* q) {
    MSG* head = queue_head(q);
    if (head == nullptr) return ERR_REACTOR_EMPTY_QUEUE;
    int32_t complete = 0;
    const int32_t code = asyn_run_device_op(head, 0, &complete);
    // An unfinished head stays in place with its registration unchanged and is tried again at the
    // next event. A head being cancelled leaves the queue even if unfinished; the cancel's own
    // request then finds it gone and hands it back the second time.
    if (!complete && !cancelling(head)) return 0;
    void* data = nullptr;
    list_pop(q, &data);
    const int32_t ret = update_registration(rec);
    if (ret != 0) return ret;
    return hand_back(head, code);
}

// Handles one trip of a message through the request queue. A cancelled message makes two trips,
// one from reactor_submit and one from reactor_cancel, and each must be matched by one hand_back
// or refs never returns to 0.
int32_t on_request(MSG* msg) {
    SOCKET_RECORD* rec = static_cast<SOCKET_RECORD*>(msg->link);
    const uint16_t op = msg->info.operation;
    const bool reads = is_read_op(op);
    if (!reads && !is_write_op(op)) return ERR_REACTOR_BAD_OPERATION;
    if (rec == nullptr) return ERR_REACTOR_BAD_STATE;
    LIST* q = reads ? &rec->read_q : &rec->write_q;
    const uint8_t st = msg_state(msg);
    if (st == MSG_STATE_CANCELLING || st == MSG_STATE_TIMING_OUT) {
        // A message still parked has had no hand-back for its first trip, so it gets two here: one
        // for that trip and one for this request. If it isn't parked, only this request's is due.
        if (list_remove(q, msg)) {
            // Interest depends only on whether a queue is empty, so the registration needs no
            // change while others still wait.
            if (list_size(q) == 0) {
                const int32_t ret = update_registration(rec);
                if (ret != 0) return ret;
            }
            const int32_t ret = hand_back(msg, -1);
            if (ret != 0) return ret;
        }
        return hand_back(msg, -1);
    }
    if (st != MSG_STATE_QUEUED && st != MSG_STATE_RUNNING) return ERR_REACTOR_BAD_STATE;
    // The operation is tried at once only if nothing waits ahead of it; otherwise it would
    // overtake earlier sends or receives on the same socket.
    if (list_size(q) == 0) {
        int32_t complete = 0;
        const int32_t code = asyn_run_device_op(msg, 1, &complete);
        // The engine thread can start a cancel while the operation runs, so the state is read
        // again before parking the message.
        if (complete || cancelling(msg)) return hand_back(msg, code);
    }
    int32_t ret = list_push(q, msg);
    if (ret != 0) return ret;
    return update_registration(rec);
}

// Serves ready sockets first, then new requests. Both loops test the run state on each round, so a
// stop takes effect between two operations.
int32_t reactor_pass() {
    event_set_wait(g_reactor.set, -1);
    int32_t slot = -1;
    while (g_reactor.state.load(std::memory_order_acquire) == PW_RUN_RUNNING &&
           event_set_next_ready(g_reactor.set, &slot) == 0) {
        void* user = nullptr;
        event_set_user(g_reactor.set, slot, &user);
        // The notice slot carries the address of g_reactor, which can't equal that of a record. It
        // only wakes the wait; the requests themselves are taken by the second loop.
        if (user == notice_user()) {
            notice_drain_one(g_reactor.wq.requests.read_fd);
            continue;
        }
        SOCKET_RECORD* rec = static_cast<SOCKET_RECORD*>(user);
        // Copied now because the check after the read side must not touch the record, which may be
        // freed by then.
        const int fd = static_cast<int>(rec->descriptor);
        int32_t ret = 0;
        if (event_set_is_error(g_reactor.set, slot)) {
            ret = on_error(rec);
        } else {
            // Read before the read side runs, since that may remove or change this slot.
            const bool writable = event_set_is_writable(g_reactor.set, slot) != 0;
            if (event_set_is_readable(g_reactor.set, slot)) ret = on_ready(rec, &rec->read_q);
            // The record may have been handed back entirely: only a slot still
            // registered for it proves it is alive.
            if (ret == 0 && writable && g_reactor.set->slots[slot].fd == fd &&
                g_reactor.set->user_values[slot] == rec && list_size(&rec->write_q) != 0)
                ret = on_ready(rec, &rec->write_q);
        }
        if (ret != 0) return ret;
    }
    // A request may need a new slot, so none is taken while the event set is full; the rest stay
    // in the queue for a later pass.
    while (g_reactor.state.load(std::memory_order_acquire) == PW_RUN_RUNNING && !event_set_is_full(g_reactor.set)) {
        MSG* msg = nullptr;
        int32_t ret = worker_take_plain(&g_reactor.wq, &msg);
        if (ret != 0) return ret;
        if (msg == nullptr) break;
        ret = on_request(msg);
        if (ret != 0) return ret;
    }
    return 0;
}

void* reactor_thread_main(void*) {
    worker_thread_running(&g_reactor.state);
    int32_t ret = 0;
    while (g_reactor.state.load(std::memory_order_acquire) == PW_RUN_RUNNING) {
        ret = reactor_pass();
        if (ret != 0) break;
    }
    // Only a failure of the reactor itself arrives here; a normal stop leaves ret at 0.
    if (ret != 0) oz_set_critical_error(ret);
    worker_thread_leave(&g_reactor.wq, &g_reactor.state);
    return nullptr;
}

}  // namespace

// Relaxed order is enough because each total stands alone and guards no other data. Totals wrap at
// 32 bits: 4,294,967,290 plus 10 reads as 4.
void reactor_count_bytes(uint16_t operation, uint32_t bytes) {
    switch (operation) {
        case DEVICE_OP_RECV:
            g_bytes_received.fetch_add(bytes, std::memory_order_relaxed);
            break;
        case DEVICE_OP_RECVFROM:
            g_bytes_received_dgram.fetch_add(bytes, std::memory_order_relaxed);
            break;
        case DEVICE_OP_SEND:
            g_bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
            break;
        case DEVICE_OP_SENDTO:
            g_bytes_sent_dgram.fetch_add(bytes, std::memory_order_relaxed);
            break;
        default:
            break;
    }
}

// The totals run on across reactor_stop and a new reactor_start, as neither resets them.
uint32_t reactor_bytes_received(void) { return g_bytes_received.load(std::memory_order_relaxed); }
uint32_t reactor_bytes_received_dgram(void) { return g_bytes_received_dgram.load(std::memory_order_relaxed); }
uint32_t reactor_bytes_sent(void) { return g_bytes_sent.load(std::memory_order_relaxed); }
uint32_t reactor_bytes_sent_dgram(void) { return g_bytes_sent_dgram.load(std::memory_order_relaxed); }

// Each step runs only if the one before succeeded, and a failure falls through to one shared
// cleanup. On success the caller gets the read end of the completions notice, which remains part
// of the reactor's queues and must not be used after reactor_stop.
int32_t reactor_start(int* completion_notice) {
    if (completion_notice == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_reactor.started) return ERR_ALREADY_STARTED;
    int32_t ret = worker_queues_init(&g_reactor.wq);
    if (ret != 0) return ret;
    ret = mpool_create(sizeof(SOCKET_RECORD), 64, 0, &g_reactor.pool);
    // The map is set up only when the pool was created, so in the cleanup the pool pointer stands
    // for both.
    if (ret == 0) map_init(&g_reactor.records, map_compare_pointer);
    if (ret == 0) ret = event_set_create(REACTOR_EVENT_SLOTS, &g_reactor.set);
    if (ret == 0) ret = event_set_add(g_reactor.set, g_reactor.wq.requests.read_fd, EVENT_SET_ASK_READ, notice_user());
    if (ret == 0) {
        // Stored before the thread exists; stored later, it could overwrite the state the thread
        // sets for itself.
        g_reactor.state.store(PW_RUN_STARTING, std::memory_order_release);
        ret = pw_create_thread(reactor_thread_main, 0, nullptr, &g_reactor.thread);
    }
    if (ret != 0) {
        if (g_reactor.set != nullptr) event_set_destroy(g_reactor.set);
        g_reactor.set = nullptr;
        if (g_reactor.pool != nullptr) {
            map_clear(&g_reactor.records);
            mpool_destroy(g_reactor.pool);
        }
        g_reactor.pool = nullptr;
        worker_queues_destroy(&g_reactor.wq);
        g_reactor.state.store(PW_RUN_STOPPED, std::memory_order_release);
        return ret;
    }
    worker_thread_wait_started(&g_reactor.state);
    g_reactor.started = true;
    *completion_notice = g_reactor.wq.completions.read_fd;
    return 0;
}

int32_t reactor_stop(void) {
    if (!g_reactor.started) return 0;
    PW_RUN_STATE* states[1] = {&g_reactor.state};
    worker_threads_stop(&g_reactor.wq, states, 1);
    // After the join no other thread touches the queues, so records can be freed even with
    // operations still parked.
    pw_join_thread(g_reactor.thread);
    // header.left is the leftmost node; free_record erases it, so each round takes the next record
    // until the size is 0. Sockets with no record aren't closed here.
    while (map_size(&g_reactor.records) != 0) {
        SOCKET_RECORD* rec =
            static_cast<SOCKET_RECORD*>(static_cast<PAIR*>(g_reactor.records.header.left->data)->value);
        pw_close_socket(static_cast<int32_t>(rec->descriptor));
        free_record(rec);
    }
    map_clear(&g_reactor.records);
    mpool_destroy(g_reactor.pool);
    g_reactor.pool = nullptr;
    event_set_destroy(g_reactor.set);
    g_reactor.set = nullptr;
    worker_queues_destroy(&g_reactor.wq);
    g_reactor.started = false;
    return 0;
}

int32_t reactor_submit(MSG* msg) {
    if (msg == nullptr) return ERR_INVALID_ARGUMENT;
    // A message can be posted again only after all its trips are back, so that it is never on two
    // sockets at once.
    if (msg_state(msg) != MSG_STATE_IDLE || msg->worker_refs != 0) return ERR_WORKER_MSG_STATE;
    SOCKET_RECORD* rec = find_record(msg->info.device);
    bool created = false;
    if (rec == nullptr) {
        void* mem = nullptr;
        int32_t ret = mpool_alloc(g_reactor.pool, &mem);
        if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
        rec = static_cast<SOCKET_RECORD*>(mem);
        rec->descriptor = msg->info.device;
        rec->refs = 0;
        list_init(&rec->write_q);
        list_init(&rec->read_q);
        list_init(&rec->msgs);
        PAIR pair{key_of(rec->descriptor), rec};
        ret = map_insert(&g_reactor.records, &pair);
        if (ret != 0) {
            mpool_free(g_reactor.pool, rec);
            return ret;
        }
        created = true;
    }
    // The count, link and list entry must be in place before worker_submit, since the reactor
    // thread may pick the message up at once and reads its link.
    rec->refs += 1;
    msg->link = rec;
    int32_t ret = list_push(&rec->msgs, msg);
    if (ret == 0) {
        ret = worker_submit(&g_reactor.wq, msg, 0);
        if (ret != 0) list_remove(&rec->msgs, msg);
    }
    if (ret != 0) {
        rec->refs -= 1;
        msg->link = nullptr;
        // Undoes the submit: a new record goes from refs 1 back to 0 and is freed, while one that
        // still has other messages stays.
        if (created || (rec->refs == 0 && list_size(&rec->msgs) == 0)) free_record(rec);
    }
    return ret;
}

// Sends a message that is already out through the reactor a second time under new_state. With refs
// at 1 from the submit this makes 2, and two collected completions bring it back to 0.
int32_t reactor_cancel(MSG* msg, uint8_t new_state) {
    if (msg == nullptr) return ERR_INVALID_ARGUMENT;
    const uint8_t st = msg_state(msg);
    if (st != MSG_STATE_QUEUED && st != MSG_STATE_RUNNING) return ERR_WORKER_MSG_STATE;
    SOCKET_RECORD* rec = static_cast<SOCKET_RECORD*>(msg->link);
    if (rec == nullptr) return ERR_REACTOR_NO_RECORD;
    rec->refs += 1;
    const int32_t ret = worker_requeue(&g_reactor.wq, msg, new_state);
    if (ret != 0) rec->refs -= 1;
    return ret;
}

// Takes one completion. A null message with a 0 return means there was nothing to deliver, so
// callers must test both.
int32_t get_complete_socket_msg(MSG** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    MSG* msg = nullptr;
    int32_t ret = worker_collect(&g_reactor.wq, &msg);
    if (ret != 0 || msg == nullptr) return ret;
    SOCKET_RECORD* rec = static_cast<SOCKET_RECORD*>(msg->link);
    if (rec == nullptr) {
        LOG_WARN("reactor", "completed message %p (operation %d) has no socket record", static_cast<void*>(msg),
                 msg->info.operation);
        return 0;
    }
    if (rec->refs > 0) rec->refs -= 1;
    // A cancelled message can come back while its other trip is still out; it stays listed until
    // worker_refs is 0.
    if (msg->worker_refs == 0) list_remove(&rec->msgs, msg);
    // Counts the messages still listed on the socket, without this one if it has just been
    // removed. The field holds 16 bits, so 65,536 would read as 0.
    msg->info.pending = static_cast<uint16_t>(list_size(&rec->msgs));
    if (rec->refs == 0 && list_size(&rec->msgs) == 0) {
        free_record(rec);
        // The record is gone, so the link of a finished message would dangle.
        if (msg->worker_refs == 0) msg->link = nullptr;
    }
    *out = msg;
    return 0;
}

// Nothing is unlinked here: messages leave msgs when collected, so the walk stays valid while
// requests go out. An error ends the walk and leaves the later messages unmarked.
int32_t reactor_cancel_socket(uint32_t descriptor) {
    SOCKET_RECORD* rec = find_record(descriptor);
    if (rec == nullptr) return 0;
    for (LIST_NODE* n = rec->msgs.sentinel.next; n != &rec->msgs.sentinel; n = n->next) {
        MSG* m = static_cast<MSG*>(n->data);
        const uint8_t st = msg_state(m);
        if (st == MSG_STATE_QUEUED || st == MSG_STATE_RUNNING) {
            // The timer goes first, so that it can't also time out a message already being
            // cancelled.
            asyn_timer_remove_msg(m);
            const int32_t ret = reactor_cancel(m, MSG_STATE_CANCELLING);
            if (ret != 0) return ret;
        } else {
            // Messages in other states are only marked and make no extra trip, so refs stays as it
            // is.
            msg_set_state(m, MSG_STATE_CANCELLING);
        }
    }
    return 0;
}

// Includes messages the reactor has finished but the engine thread hasn't collected yet; a socket
// without a record gives 0.
int32_t reactor_count_pending(uint32_t descriptor, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    SOCKET_RECORD* rec = find_record(descriptor);
    *count = rec != nullptr ? list_size(&rec->msgs) : 0;
    return 0;
}
