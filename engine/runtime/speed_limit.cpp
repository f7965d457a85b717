// Speed limiter and speed meter.
#include "engine/runtime/speed_limit.h"
#include "engine/runtime/speed_limit_test_hooks.h"

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"

namespace {

// Keeps socket traffic near a set rate and measures it with a sliding-window meter. Queueing only
// appends a request; release passes, run by the 200 ms timer or called directly, take requests
// from the front, charge them to the allowance of their direction and hand them to the socket
// layer. On each fifth tick the timer feeds the reactor's byte totals to the meters and sets new
// allowances from the measured speed. The limiter's state lives in the one object g, and its ready
// flag gates queueing, releasing and the timer, so speed_limit_init must succeed first.
constexpr uint32_t kTicksPerSecond = 1000 / SPEED_LIMIT_TIMER_MS;  // 5
constexpr uint32_t kDarwinLimit = 307200;
constexpr uint32_t kDarwinWindow = 147456;

// A waiting receive, allocated from recv_pool. Only the pointer to the buffer is kept, so the
// caller's memory must stay valid until the callback.
struct RECV_REQUEST {
    int32_t socket;
    uint32_t type;
    // Set by speed_limit_cancel; the request stays queued until a release pass removes it and
    // calls back.
    uint32_t cancelled;
    char* buffer;
    uint32_t length;
    SOCKET_IO_CB callback;  // a SOCKET_RECVFROM_CB for UDP
    void* user_data;
    uint32_t some;  // TCP only
};

// The send counterpart, from send_pool. It holds the destination by value, so the address given to
// speed_limit_queue_send need not outlive that call.
struct SEND_REQUEST {
    int32_t socket;
    uint32_t type;
    uint32_t cancelled;
    char* buffer;
    uint32_t length;
    PW_SOCKADDR to;  // UDP only
    SOCKET_IO_CB callback;
    void* user_data;
};

// Limits are in bytes per second; an allowance is the number of bytes a direction may still post
// before the next grant.
struct Limiter {
    bool ready = false;
    uint32_t download_limit = SPEED_LIMIT_NONE;
    uint32_t upload_limit = SPEED_LIMIT_NONE;
    uint32_t window = SPEED_LIMIT_WINDOW_UNLIMITED;
    uint32_t download_allowance = SPEED_LIMIT_NONE;
    uint32_t upload_allowance = SPEED_LIMIT_NONE;
    LIST recv_queue{};
    LIST send_queue{};
    // Release passes that refused the head of the queue since the last request was posted.
    uint32_t recv_blocked = 0;
    uint32_t send_blocked = 0;
    uint32_t ticks = 0;
    // Reactor totals at the previous grant; the meters receive only the growth since then.
    uint32_t last_received = 0;
    uint32_t last_sent = 0;
    uint32_t timer_id = 0;
    SPEED_METER download_meter{};
    SPEED_METER upload_meter{};
    MPOOL* recv_pool = nullptr;
    MPOOL* send_pool = nullptr;
    bool hold_ticks = false;
};

Limiter g;

// The result of the call is ignored; count starts at 0, so a count that is not written is reported
// as none pending.
uint32_t pending_of(int32_t socket, uint32_t type) {
    uint32_t count = 0;
    socket_pending_count(socket, type, &count);
    return count;
}

// ---- meter arithmetic (all modulo SPEED_METER_TICK_MODULO) ----

constexpr uint32_t kMod = SPEED_METER_TICK_MODULO;

uint32_t tick_add(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b) % kMod); }
// Adds the modulo before subtracting so the result cannot go below zero: tick_sub(0, 1) is
// 8589919, the tick before the wrap.
uint32_t tick_sub(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + kMod - b % kMod) % kMod); }
uint32_t slot_of(uint32_t tick) { return tick % SPEED_METER_SLOTS; }

// Moves the window forward so that t becomes its newest tick, clearing the buckets it enters. With
// first_tick 4 and next_tick 10, t = 12 gives ahead 2 and span 3: the buckets of ticks 12, 11 and
// 10 are zeroed, next_tick becomes 13 and first_tick 7.
void meter_advance(SPEED_METER* m, uint32_t t) {
    t %= kMod;
    const uint32_t ahead = tick_sub(t, m->next_tick);  // 0: t is the next tick
    // The current tick is caught here too: it is one behind next_tick, so ahead is kMod - 1 and
    // its bucket keeps its bytes.
    if (ahead >= kMod / 2) return;                     // t lies behind the next tick
    const uint32_t span = ahead + 1 < SPEED_METER_SLOTS ? ahead + 1 : SPEED_METER_SLOTS;
    for (uint32_t i = 0; i < span; ++i) m->bytes[slot_of(tick_sub(t, i))] = 0;
    m->next_tick = tick_add(t, 1);
    if (tick_sub(m->next_tick, m->first_tick) > SPEED_METER_SLOTS)
        m->first_tick = tick_sub(m->next_tick, SPEED_METER_SLOTS);
}

// ---- requests ----

void free_recv(RECV_REQUEST* r) { mpool_free(g.recv_pool, r); }
void free_send(SEND_REQUEST* r) { mpool_free(g.send_pool, r); }

// Calls back a request (already freed) with code and nothing transferred.
void recv_fail(const RECV_REQUEST& c, int32_t code) {
    const uint32_t pending = pending_of(c.socket, c.type);
    if (c.type == DEVICE_TYPE_UDP) {
        // A UDP callback also takes a sender address; nothing arrived, so it gets a zeroed one.
        PW_SOCKADDR from{};
        speed_limit_recvfrom_cb(c.callback)(code, pending, c.buffer, 0, &from, c.user_data);
    } else {
        c.callback(code, pending, c.buffer, 0, c.user_data);
    }
}

void send_fail(const SEND_REQUEST& c, int32_t code) {
    c.callback(code, pending_of(c.socket, c.type), c.buffer, 0, c.user_data);
}

void recv_cancelled(RECV_REQUEST* r) {
    // The request goes back to the pool before the callback runs, because the callback may queue
    // again or shut the limiter down. Only the copy may be used after free_recv.
    const RECV_REQUEST copy = *r;
    free_recv(r);
    recv_fail(copy, MSG_CODE_CANCELLED);
}

void send_cancelled(SEND_REQUEST* r) {
    const SEND_REQUEST copy = *r;
    free_send(r);
    send_fail(copy, MSG_CODE_CANCELLED);
}

// Posts the operation behind a receive request; a post that fails calls back at once.
void post_recv(RECV_REQUEST* r) {
    // Copied and freed before posting, for the same reason as in recv_cancelled: a failed post
    // runs the callback from here.
    const RECV_REQUEST c = *r;
    free_recv(r);
    int32_t ret;
    if (c.type == DEVICE_TYPE_UDP) {
        ret = socket_post_recvfrom(c.socket, c.buffer, c.length, speed_limit_recvfrom_cb(c.callback), c.user_data);
    } else if (c.some) {
        ret = socket_recv_some_unlimited(c.socket, c.buffer, c.length, c.callback, c.user_data);
    } else {
        ret = socket_recv_unlimited(c.socket, c.buffer, c.length, c.callback, c.user_data);
    }
    if (ret != 0) recv_fail(c, ret);
}

// Works like post_recv: only a nonzero return calls back here, with the code of the failed post.
void post_send(SEND_REQUEST* r) {
    const SEND_REQUEST c = *r;
    free_send(r);
    const int32_t ret = c.type == DEVICE_TYPE_UDP
                            ? socket_post_sendto(c.socket, c.buffer, c.length, &c.to, c.callback, c.user_data)
                            : socket_send_unlimited(c.socket, c.buffer, c.length, c.callback, c.user_data);
    if (ret != 0) send_fail(c, ret);
}

// Takes every cancelled request out of the queue (in queue order) into out.
template <typename REQ>
void take_cancelled(LIST* queue, LIST* out) {
    LIST_NODE* n = queue->sentinel.next;
    while (n != &queue->sentinel) {
        // Read first, because list_erase takes n out of the list.
        LIST_NODE* next = n->next;
        if (static_cast<REQ*>(n->data)->cancelled) {
            list_push(out, n->data);
            list_erase(queue, n);
        }
        n = next;
    }
}

// One release pass over a queue. Callbacks may queue and release again.
template <typename REQ>
int32_t release(LIST* queue, uint32_t* allowance, uint32_t* blocked, uint32_t limit, void (*post)(REQ*),
                void (*cancelled)(REQ*)) {
    if (!g.ready) return 0;
    // A cancelled request calls back at this release even behind a held head.
    LIST done;
    list_init(&done);
    // The flagged requests leave the queue before the first callback runs, so a callback that
    // queues or cancels cannot disturb this walk.
    take_cancelled<REQ>(queue, &done);
    for (;;) {
        void* data = nullptr;
        if (list_pop(&done, &data) != 0 || data == nullptr) break;
        cancelled(static_cast<REQ*>(data));
    }
    // Both conditions are read again each round, since a callback may have shut the limiter down
    // or changed the queue.
    while (g.ready && list_size(queue) != 0) {
        REQ* head = static_cast<REQ*>(queue->sentinel.next->data);
        // Reached when a callback earlier in this pass cancelled a request that take_cancelled had
        // already gone past.
        if (head->cancelled) {
            list_erase(queue, queue->sentinel.next);
            cancelled(head);
            continue;
        }
        // The comparison is strict: with an allowance of 1000, a head of 400 leaves 600, and a
        // following head of 600 waits. After ten refusals the next pass posts the head without
        // charging the allowance. limit is a copy, so a change made by a callback counts from the
        // next pass.
        if (limit == SPEED_LIMIT_NONE) {
            *blocked = 0;
        } else if (head->length < *allowance) {
            *allowance -= head->length;
            *blocked = 0;
        } else if (*blocked < SPEED_LIMIT_MAX_BLOCKED) {
            *blocked += 1;
            // Ending the pass here keeps the queue order: a smaller request behind the head cannot
            // overtake it.
            break;
        } else {
            *blocked = 0;  // a request larger than the allowance goes after ten tries
        }
        // Unlinked before posting, because post frees the request and its callback may enter
        // release again.
        list_erase(queue, queue->sentinel.next);
        post(head);
    }
    return 0;
}

// The unsigned difference stays right when the 32-bit total wraps once between two grants. speed
// starts at 0, so a meter that writes no value counts as idle.
uint32_t next_allowance(SPEED_METER* meter, uint32_t total, uint32_t* last, uint32_t limit) {
    speed_meter_add(meter, total - *last);
    uint32_t speed = 0;
    speed_meter_get(meter, &speed);
    *last = total;
    // Replaces the old allowance, so unused bytes do not add up. A limit of 102400 grants 112640
    // while the measured speed is below it, otherwise 0. A limit of 0 never gets a grant, and its
    // requests move only through the blocked count.
    return speed < limit ? limit + limit / 10 : 0;
}

// Releases run on each active tick, so an allowance granted once a second can be spent over
// several passes.
int32_t on_tick(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t) {
    if (errcode == MSG_CODE_CANCELLED || !g.ready || g.hold_ticks) return 0;
    g.ticks += 1;
    if (g.ticks % kTicksPerSecond == 0) {
        g.download_allowance =
            next_allowance(&g.download_meter, reactor_bytes_received() + reactor_bytes_received_dgram(),
                           &g.last_received, g.download_limit);
        g.upload_allowance = next_allowance(&g.upload_meter, reactor_bytes_sent() + reactor_bytes_sent_dgram(),
                                            &g.last_sent, g.upload_limit);
    }
    speed_limit_release_recv();
    speed_limit_release_send();
    return 0;
}

// Drops the requests without calling them back; used at shutdown.
template <typename REQ>
void free_queue(LIST* queue, void (*free_req)(REQ*)) {
    for (;;) {
        void* data = nullptr;
        if (list_pop(queue, &data) != 0 || data == nullptr) break;
        free_req(static_cast<REQ*>(data));
    }
}

void free_queues() {
    free_queue<RECV_REQUEST>(&g.recv_queue, free_recv);
    free_queue<SEND_REQUEST>(&g.send_queue, free_send);
}

// Runs fn on every queued request of the socket and device type.
template <typename REQ, typename FN>
void each_request_of(LIST* queue, int32_t socket, uint32_t type, FN fn) {
    // The step to n->next happens after fn, so fn must not erase the node it is given.
    for (LIST_NODE* n = queue->sentinel.next; n != &queue->sentinel; n = n->next) {
        auto* r = static_cast<REQ*>(n->data);
        if (r->socket == socket && r->type == type) fn(r);
    }
}

void free_pools() {
    if (g.recv_pool != nullptr) mpool_destroy(g.recv_pool);
    if (g.send_pool != nullptr) mpool_destroy(g.send_pool);
    g.recv_pool = nullptr;
    g.send_pool = nullptr;
}

// Caps just below SPEED_LIMIT_NONE so that a huge limit is not taken for no limit: 4194304 KB/s
// would be 4294967296 bytes and becomes 0xFFFFFFFE.
uint32_t limit_of(int32_t kbps) {
    if (kbps < 0) return SPEED_LIMIT_NONE;
    const uint64_t bytes = static_cast<uint64_t>(kbps) * 1024;
    return bytes >= SPEED_LIMIT_NONE ? SPEED_LIMIT_NONE - 1 : static_cast<uint32_t>(bytes);
}

}  // namespace

// ---- speed meter ----

uint32_t speed_meter_tick_of(uint32_t time_ms) { return (time_ms / SPEED_METER_INTERVAL_MS) % kMod; }

static uint32_t now_tick() {
    uint32_t ms = 0;
    pw_time_ms(&ms);
    return speed_meter_tick_of(ms);
}

// The window starts with the given tick as its only bucket, so early speeds are averaged over 500
// ms and not over 3 seconds.
int32_t speed_meter_init_at(SPEED_METER* meter, uint32_t tick) {
    if (meter == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(meter, 0, sizeof *meter);
    meter->first_tick = tick % kMod;
    meter->next_tick = tick_add(meter->first_tick, 1);
    return 0;
}

int32_t speed_meter_add_at(SPEED_METER* meter, uint32_t bytes, uint32_t tick) {
    if (meter == nullptr) return ERR_INVALID_ARGUMENT;
    meter_advance(meter, tick);
    // Adds to the newest bucket, even when tick lies behind it.
    meter->bytes[slot_of(tick_sub(meter->next_tick, 1))] += bytes;
    return 0;
}

// Averages over the ticks in the window, counting the current, still filling one as a full 500 ms.
// With 6 ticks and 307200 bytes the result is 307200 * 1000 / 3000 = 102400.
int32_t speed_meter_get_at(SPEED_METER* meter, uint32_t* bytes_per_second, uint32_t tick) {
    if (meter == nullptr || bytes_per_second == nullptr) return ERR_INVALID_ARGUMENT;
    meter_advance(meter, tick);
    const uint32_t count = tick_sub(meter->next_tick, meter->first_tick);
    if (count == 0 || count > SPEED_METER_SLOTS) return 0;
    uint64_t sum = 0;
    // Where the tick count wraps (its modulo is no multiple of 6) two ticks of
    // the window can share a bucket: each bucket is counted once.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Near the wrap, ticks 8589919 and 1 both fall into bucket 1, for example.
        const uint32_t slot = slot_of(tick_add(meter->first_tick, i));
        if (seen & (1u << slot)) continue;
        seen |= 1u << slot;
        sum += meter->bytes[slot];
    }
    *bytes_per_second = static_cast<uint32_t>(sum * 1000 / (uint64_t{count} * SPEED_METER_INTERVAL_MS));
    return 0;
}

int32_t speed_meter_init(SPEED_METER* meter, uint32_t, uint32_t) { return speed_meter_init_at(meter, now_tick()); }

int32_t speed_meter_uninit(SPEED_METER*) { return 0; }

int32_t speed_meter_add(SPEED_METER* meter, uint32_t bytes) { return speed_meter_add_at(meter, bytes, now_tick()); }

int32_t speed_meter_get(SPEED_METER* meter, uint32_t* bytes_per_second) {
    return speed_meter_get_at(meter, bytes_per_second, now_tick());
}

// ---- limiter ----

int32_t speed_limit_init(void) {
    if (g.ready) return 0;
    list_init(&g.recv_queue);
    list_init(&g.send_queue);
    int32_t ret = mpool_create(sizeof(RECV_REQUEST), 16, 0, &g.recv_pool);
    if (ret == 0) ret = mpool_create(sizeof(SEND_REQUEST), 16, 0, &g.send_pool);
    if (ret != 0) {
        free_pools();
        return ret;
    }
    g.recv_blocked = g.send_blocked = 0;
    g.ticks = 0;
    g.hold_ticks = false;
    // Takes the current totals as the baseline, so traffic from before the start is not measured.
    g.last_received = reactor_bytes_received() + reactor_bytes_received_dgram();
    g.last_sent = reactor_bytes_sent() + reactor_bytes_sent_dgram();
    ret = asyn_start_timer(on_tick, MSG_REPEAT_FOREVER, SPEED_LIMIT_TIMER_MS, 0, nullptr, &g.timer_id);
    if (ret != 0) {
        free_pools();
        return ret;
    }
    // Both start at -1, so a setting that is not written means no limit.
    int32_t down = -1, up = -1;
    settings_get_int("system.download_limit_speed", &down);
    settings_get_int("system.upload_limit_speed", &up);
    speed_limit_set(down, up);
    speed_meter_init(&g.download_meter, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    speed_meter_init(&g.upload_meter, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    // Set last: until now on_tick returns early and requests are refused, so nothing uses a
    // half-prepared limiter.
    g.ready = true;
    return 0;
}

// Queued requests are dropped without a callback. The queues must be emptied before free_pools,
// because the requests live in the pools. With ready already false, a timer callback during the
// cancel does nothing.
int32_t speed_limit_uninit(void) {
    if (!g.ready) return 0;
    g.ready = false;
    free_queues();
    asyn_cancel_timer(g.timer_id);
    g.timer_id = 0;
    free_pools();
    return 0;
}

int32_t speed_limit_set(int32_t download_kbps, int32_t upload_kbps) {
    // Here the download argument is ignored and fixed values apply; the upload argument still
    // counts.
    if (pw_is_darwin_10_3()) {
        g.download_limit = kDarwinLimit;
        g.window = kDarwinWindow;
    } else if (download_kbps < 0) {
        g.download_limit = SPEED_LIMIT_NONE;
        g.window = SPEED_LIMIT_WINDOW_UNLIMITED;
    } else {
        g.download_limit = limit_of(download_kbps);
        // Half a second of the limit, in whole steps of 8 KiB, at least one step.
        uint64_t window = static_cast<uint64_t>(download_kbps) * 512;
        // At 100 KB/s the window is 51200, cut down to 49152 (six steps). At 10 KB/s, 5120 is cut
        // to 0 and then raised to one step of 8192. The upper cap is itself a whole number of
        // steps.
        window -= window % SPEED_LIMIT_WINDOW_STEP;
        if (window < SPEED_LIMIT_WINDOW_STEP) window = SPEED_LIMIT_WINDOW_STEP;
        g.window = window > 0x7FFFE000u ? 0x7FFFE000u : static_cast<uint32_t>(window);
    }
    g.upload_limit = limit_of(upload_kbps);
    // The new limits apply at once, with one second's worth of bytes, without waiting for the next
    // grant.
    g.download_allowance = g.download_limit;
    g.upload_allowance = g.upload_limit;
    return 0;
}

uint32_t speed_limit_get_window(void) { return g.window; }

// Nothing is posted here; the request waits for the next release pass. On a nonzero return it was
// not queued and its callback will not run.
int32_t speed_limit_queue_recv(int32_t socket, uint32_t type, char* buffer, uint32_t length, SOCKET_IO_CB callback,
                               void* user_data, uint32_t some) {
    if (!g.ready) return ERR_GENERIC;
    void* mem = nullptr;
    const int32_t ret = mpool_alloc(g.recv_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    auto* r = static_cast<RECV_REQUEST*>(mem);
    *r = RECV_REQUEST{socket, type, 0, buffer, length, callback, user_data, type == DEVICE_TYPE_TCP ? some : 0};
    const int32_t pushed = list_push(&g.recv_queue, r);
    if (pushed != 0) free_recv(r);
    return pushed;
}

int32_t speed_limit_queue_send(int32_t socket, uint32_t type, char* buffer, uint32_t length, const PW_SOCKADDR* to,
                               SOCKET_IO_CB callback, void* user_data) {
    if (!g.ready) return ERR_GENERIC;
    void* mem = nullptr;
    const int32_t ret = mpool_alloc(g.send_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    auto* r = static_cast<SEND_REQUEST*>(mem);
    *r = SEND_REQUEST{socket, type, 0, buffer, length, PW_SOCKADDR{}, callback, user_data};
    if (to != nullptr) r->to = *to;
    const int32_t pushed = list_push(&g.send_queue, r);
    if (pushed != 0) free_send(r);
    return pushed;
}

int32_t speed_limit_release_recv(void) {
    return release<RECV_REQUEST>(&g.recv_queue, &g.download_allowance, &g.recv_blocked, g.download_limit, post_recv,
                                 recv_cancelled);
}

int32_t speed_limit_release_send(void) {
    return release<SEND_REQUEST>(&g.send_queue, &g.upload_allowance, &g.send_blocked, g.upload_limit, post_send,
                                 send_cancelled);
}

// Counts both directions together, including cancelled requests that no release pass has collected
// yet.
int32_t speed_limit_count(int32_t socket, uint32_t type, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    *count = 0;
    if (!g.ready) return 0;
    each_request_of<RECV_REQUEST>(&g.recv_queue, socket, type, [count](RECV_REQUEST*) { *count += 1; });
    each_request_of<SEND_REQUEST>(&g.send_queue, socket, type, [count](SEND_REQUEST*) { *count += 1; });
    return 0;
}

// Only flags the requests, so no callback runs inside this call; MSG_CODE_CANCELLED is delivered
// by the next release of each direction.
int32_t speed_limit_cancel(int32_t socket, uint32_t type) {
    if (!g.ready) return 0;
    each_request_of<RECV_REQUEST>(&g.recv_queue, socket, type, [](RECV_REQUEST* r) { r->cancelled = 1; });
    each_request_of<SEND_REQUEST>(&g.send_queue, socket, type, [](SEND_REQUEST* r) { r->cancelled = 1; });
    return 0;
}

void speed_limit_test_state(uint32_t* download_limit, uint32_t* upload_limit, uint32_t* window,
                            uint32_t* download_allowance, uint32_t* upload_allowance) {
    if (download_limit != nullptr) *download_limit = g.download_limit;
    if (upload_limit != nullptr) *upload_limit = g.upload_limit;
    if (window != nullptr) *window = g.window;
    if (download_allowance != nullptr) *download_allowance = g.download_allowance;
    if (upload_allowance != nullptr) *upload_allowance = g.upload_allowance;
}

// The next grant overwrites these values unless the ticks are held; speed_limit_init lifts such a
// hold.
void speed_limit_test_set_allowance(uint32_t download_allowance, uint32_t upload_allowance) {
    g.download_allowance = download_allowance;
    g.upload_allowance = upload_allowance;
}

void speed_limit_test_hold_ticks(int32_t hold) { g.hold_ticks = hold != 0; }
