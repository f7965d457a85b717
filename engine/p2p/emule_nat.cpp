// NAT traversal and the reliable UDP stream of the eMule module.
#include "engine/p2p/emule_nat.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/p2p/emule_conn.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_nat_test_hooks.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_setting.h"
#include "engine/p2p/emule_udp.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

// Pool objects have a fixed size, so a record that outgrew its pool's object would be written past
// its end. These checks stop the build first.
static_assert(sizeof(RUDP_SEGMENT) <= EMULE_POOL_OBJECT_SIZE[EMULE_POOL_RUDP_SEGMENT]);
static_assert(sizeof(RUDP_HELD) <= EMULE_POOL_OBJECT_SIZE[EMULE_POOL_RUDP_HELD]);

namespace {

constexpr const char* kLog = "emule_nat";
constexpr uint32_t kHeader = 6;  // protocol, length, opcode
// In bytes. It is both the growth step of cwnd below ssthresh and the floor of ssthresh after a
// loss.
constexpr uint32_t kMinCwnd = 1300;
// Halving starts at 2602, which gives 1301, so a halved window stays above kMinCwnd. At 2601 or
// less the code takes kMinCwnd itself.
constexpr uint32_t kHalveAbove = 2601;

// Tests stop the streams' clock and hold their timers.
bool g_clock_frozen = false;
uint32_t g_frozen_ms = 0;
bool g_hold_ticks = false;

// Clock of the segments' send times and round-trip samples. Its users subtract unsigned values, so
// a wrap of the 32-bit counter does no harm. Keep-alives, registration and rendezvous run on
// pw_now_s() instead and are not affected by a frozen clock.
uint32_t now_ms() {
    if (g_clock_frozen) return g_frozen_ms;
    uint32_t ms = 0;
    pw_time_ms(&ms);
    return ms;
}

constexpr uint32_t kLookupAgainS = 3600;

struct ServerState {
    bool ready = false;
    uint32_t registered = 0;
    uint32_t ip = 0;  // 0: the host name of the settings
    uint16_t port = NAT_DEFAULT_PORT;
    // Kept apart from port because a register answer may change port, while from_server() goes on
    // accepting answers from this one.
    uint16_t first_port = NAT_DEFAULT_PORT;  // the port of the settings
    uint32_t last_register = 0;
    uint32_t timer = 0;
    char host[SETTINGS_TEXT_SIZE] = {0};
    // The address the host name stands for: the dotted name itself, else
    // what our own look-up of it gave. Packets go there and answers are
    // taken from there only.
    uint32_t address = 0;
    uint32_t looked_up = 0;  // seconds
    // Id of the look-up under way, 0 when there is none. It keeps a second look-up from starting
    // and lets on_lookup() tell the current answer from a stale one.
    uint32_t lookup_msg = 0;
    bool named = false;  // the host is a name rather than a dotted address
};
ServerState g_server;

bool g_registry_ready = false;
SET g_registry;  // NAT_STREAM* by peer user hash

// The peer hash is the whole key, so it has to be in place before a stream is inserted and must
// not change while the stream is in the registry. A look-up key needs nothing but the hash.
int compare_streams(void* a, void* b) {
    return std::memcmp(static_cast<NAT_STREAM*>(a)->peer_hash, static_cast<NAT_STREAM*>(b)->peer_hash, 16);
}

// The stream's bookkeeping beyond its record: posted events still to run and
// whether the owner has let it go.
struct StreamExtra {
    // Raised by post_event() and lowered when the event runs. A freed stream's record stays
    // allocated while posted events still point to it.
    uint32_t posts;
    uint32_t freed;
};
static_assert(sizeof(NAT_STREAM) + sizeof(StreamExtra) <= EMULE_POOL_OBJECT_SIZE[EMULE_POOL_NAT_STREAM]);
// The extra record lies directly behind the NAT_STREAM in the same pool object. This holds for
// streams from nat_stream_create(), not for a NAT_STREAM on the stack such as the search key in
// find_by_hash().
StreamExtra* extra(NAT_STREAM* s) { return reinterpret_cast<StreamExtra*>(s + 1); }

// ---- packets ----

char* new_packet(uint8_t opcode, uint32_t payload) {
    void* mem = nullptr;
    if (pw_malloc(kHeader + payload, &mem) != 0) return nullptr;
    auto* p = static_cast<char*>(mem);
    p[0] = static_cast<char>(NAT_PROTOCOL);
    le_put_u32(p + 1, payload + 1);
    p[5] = static_cast<char>(opcode);
    return p;
}

// A host under ".invalid" never resolves (the placeholder of an unset
// server): nothing is sent to it.
bool placeholder_host(const char* host) {
    // An empty host counts as a placeholder too. The length test keeps host + n - 8 from pointing
    // before the start of a short name.
    const size_t n = std::strlen(host);
    return n == 0 || (n >= 8 && std::strcmp(host + n - 8, ".invalid") == 0);
}

void send_register();

uint32_t server_address() { return g_server.ip != 0 ? g_server.ip : g_server.address; }

// Whether a datagram came from the rendezvous server: its address, and the
// port of the settings or the one its register answer gave.
bool from_server(uint32_t ip, uint16_t port) {
    // As long as the name is unresolved the address is 0 and no datagram is accepted as the
    // server's.
    const uint32_t address = server_address();
    return address != 0 && ip == address && (port == g_server.port || port == g_server.first_port);
}

// Takes the answer of look_up_server(). The result is used only if its id is still the awaited
// one, so an answer that arrives after nat_server_uninit() changes nothing. The address record is
// freed on every path, because it belongs to the message and not to g_server.
int32_t on_lookup(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t msg_id) {
    auto* addresses = static_cast<uint32_t*>(info != nullptr ? info->user_data : nullptr);
    const auto* req = static_cast<const DNS_REQ*>(info != nullptr ? info->op_param : nullptr);
    if (g_server.ready && msg_id == g_server.lookup_msg) {
        // Cleared on failure as well, so that the next packet to the server can start a new
        // look-up.
        g_server.lookup_msg = 0;
        if (code == 0 && req != nullptr && req->count > 0 && addresses != nullptr && addresses[0] != 0) {
            g_server.address = addresses[0];
            g_server.looked_up = pw_now_s();
            // The register packet that led to the look-up was dropped for want of an address, so
            // it is sent now rather than at the next timer turn.
            if (!g_server.registered) send_register();
        } else {
            LOG_INFO(kLog, "server name not resolved (%d)", code);
        }
    }
    pw_free(addresses);
    return 0;
}

// A look-up of the server's name; its answer fixes the address.
void look_up_server() {
    if (g_server.lookup_msg != 0) return;
    // The result goes to heap memory because the answer arrives after this function has returned.
    // on_lookup() frees it, or the error path below if the message could not be posted.
    void* mem = nullptr;
    if (pw_malloc(sizeof(uint32_t), &mem) != 0) return;
    *static_cast<uint32_t*>(mem) = 0;
    DNS_REQ req{g_server.host, static_cast<uint32_t>(std::strlen(g_server.host) + 1), static_cast<uint32_t*>(mem), 1};
    MSG_INFO info{};
    info.flags = MSG_INFO_FLAGS;
    info.device_type = DEVICE_TYPE_NONE;
    info.operation = DEVICE_OP_DNS;
    info.op_param = &req;
    info.user_data = mem;
    if (asyn_post_msg(&info, on_lookup, 1, SOCKET_LOOKUP_TIMEOUT_MS, &g_server.lookup_msg) != 0) {
        g_server.lookup_msg = 0;
        pw_free(mem);
    }
}

// Packets to the server go to its address; while a name is being looked up
// they are dropped (the 4-second timers send them again).
void send_to_server(char* packet, uint32_t length) {
    if (packet == nullptr) return;
    const uint32_t address = server_address();
    if (address == 0 || (g_server.ip == 0 && placeholder_host(g_server.host))) {
        pw_free(packet);
        if (g_server.ip == 0 && !placeholder_host(g_server.host)) look_up_server();
        return;
    }
    emule_udp_send(packet, length, address, g_server.port, 1);
}

void send_register() {
    char* p = new_packet(NAT_OP_REGISTER, 16);
    if (p == nullptr) return;
    std::memcpy(p + kHeader, emule_self()->user_hash, 16);
    // Noted even if the packet is then dropped. That costs nothing, since the server timer repeats
    // the register at every turn until an answer has come.
    g_server.last_register = pw_now_s();
    send_to_server(p, kHeader + 16);
}

// Own user hash and the connection id, to an address.
void send_hash_and_id(uint8_t opcode, const NAT_STREAM* s, uint32_t ip, uint16_t port) {
    char* p = new_packet(opcode, 20);
    if (p == nullptr) return;
    std::memcpy(p + kHeader, emule_self()->user_hash, 16);
    le_put_u32(p + kHeader + 16, s->conn_id);
    emule_udp_send(p, kHeader + 20, ip, port, 1);
}

// ---- events to the owner, always from a later engine turn ----

enum EventKind : uint32_t { kConnected, kSent, kReceived, kClosed, kError };

struct Event {
    NAT_STREAM* stream;
    uint32_t kind;
    char* buffer;
    uint32_t length;
    int32_t status;
    uint32_t data;  // received: "data received" rather than "received"
};

void free_stream_now(NAT_STREAM* s) { emule_pool_free(EMULE_POOL_NAT_STREAM, s); }

// Calls the owner's callback for one event. After nat_stream_free() or without callbacks the event
// is swallowed, and the buffer of a send is freed because the stream owned it since
// nat_stream_send(). A receive buffer is not freed here.
void deliver(Event* e) {
    NAT_STREAM* s = e->stream;
    EMULE_CONNECTION* conn = s->conn;
    if (extra(s)->freed || conn == nullptr || conn->callbacks == nullptr) {
        if (e->kind == kSent) pw_free(e->buffer);  // nobody takes it back
        return;
    }
    const EMULE_CONN_CALLBACKS* cb = conn->callbacks;
    switch (e->kind) {
        case kConnected:
            if (cb->connected != nullptr) cb->connected(conn->owner, e->status);
            break;
        case kSent:
            if (cb->sent != nullptr) cb->sent(conn->owner, e->buffer, e->length, e->status);
            break;
        case kReceived: {
            // The kind given to nat_stream_recv() comes back in data and picks one of two
            // callbacks with the same arguments.
            auto fn = e->data ? cb->data_received : cb->received;
            if (fn != nullptr) fn(conn->owner, e->buffer, e->length, e->status);
            break;
        }
        case kClosed:
            if (cb->closed != nullptr) cb->closed(conn->owner);
            break;
        case kError:
            if (cb->error != nullptr) cb->error(conn->owner, e->status);
            break;
        default:
            break;
    }
}

void run_event(void* arg) {
    auto* e = static_cast<Event*>(arg);
    NAT_STREAM* s = e->stream;
    --extra(s)->posts;
    deliver(e);
    pw_free(e);
    if (extra(s)->freed && extra(s)->posts == 0) free_stream_now(s);
}

// Queues a callback for the owner so that stream code is normally finished before the owner runs
// and perhaps calls back into the stream. The count in StreamExtra goes up before the post and
// comes down again if the event has to be delivered on the spot.
void post_event(NAT_STREAM* s, uint32_t kind, int32_t status, char* buffer = nullptr, uint32_t length = 0,
                uint32_t data = 0) {
    void* mem = nullptr;
    if (pw_malloc(sizeof(Event), &mem) != 0) {
        // No event will carry this buffer back, so it is freed here.
        if (kind == kSent) pw_free(buffer);
        return;
    }
    auto* e = static_cast<Event*>(mem);
    *e = Event{s, kind, buffer, length, status, data};
    ++extra(s)->posts;
    // While the engine stops, posted functions no longer run: the event comes at once.
    if (asyn_is_running() == 0 || asyn_post_function(run_event, e) != 0) {
        --extra(s)->posts;
        deliver(e);
        pw_free(e);
    }
}

// ---- registry ----

NAT_STREAM* find_by_hash(const uint8_t hash[16]) {
    if (!g_registry_ready) return nullptr;
    NAT_STREAM key{};
    std::memcpy(key.peer_hash, hash, 16);
    void* found = nullptr;
    return set_find(&g_registry, &key, &found) == 0 ? static_cast<NAT_STREAM*>(found) : nullptr;
}

// An open stream with this peer address and connection id; an id of 0
// matches nothing.
NAT_STREAM* find_by_address(uint32_t ip, uint16_t port, uint32_t conn_id) {
    if (!g_registry_ready || conn_id == 0) return nullptr;
    // header.left is the lowest entry and the header itself marks the end of the walk.
    for (MAP_NODE* n = g_registry.header.left; n != &g_registry.header; n = map_next(&g_registry, n)) {
        auto* s = static_cast<NAT_STREAM*>(n->data);
        if (s->state == NAT_STREAM_OPEN && s->conn_id == conn_id && s->peer_ip == ip && s->peer_port == port) return s;
    }
    return nullptr;
}

void leave_registry(NAT_STREAM* s) {
    if (!s->in_registry) return;
    set_erase(&g_registry, s);
    s->in_registry = 0;
}

// ---- rendezvous ----

void ask_server(NAT_STREAM* s) {
    NAT_RENDEZVOUS* r = s->rendezvous;
    char* p = new_packet(NAT_OP_ASK_PEER, 36);
    if (p == nullptr) return;
    std::memcpy(p + kHeader, emule_self()->user_hash, 16);
    le_put_u32(p + kHeader + 16, s->conn_id);
    std::memcpy(p + kHeader + 20, s->peer_hash, 16);
    ++r->requests;
    r->last_request = pw_now_s();
    send_to_server(p, kHeader + 36);
}

void punch(NAT_STREAM* s) {
    NAT_RENDEZVOUS* r = s->rendezvous;
    ++r->punches;
    r->last_punch = pw_now_s();
    send_hash_and_id(NAT_OP_PUNCH, s, r->peer_ip, r->peer_port);
}

// Frees the record, so a caller must not use its own copy of the pointer afterwards. The timer
// goes first because its handler looks at this record. A second call does nothing.
void end_rendezvous(NAT_STREAM* s) {
    NAT_RENDEZVOUS* r = s->rendezvous;
    if (r == nullptr) return;
    if (r->timer != 0) asyn_cancel_timer(r->timer);
    pw_free(r);
    s->rendezvous = nullptr;
}

// Given up or refused: the owner hears -1.
void fail_rendezvous(NAT_STREAM* s, uint32_t state) {
    s->rendezvous->state = state;
    LOG_INFO(kLog, "rendezvous %s", state == NAT_RDV_REFUSED ? "refused by the server" : "given up");
    end_rendezvous(s);
    s->state = 0;
    post_event(s, kConnected, -1);
    post_event(s, kError, -1);
}

// Drives the rendezvous through its two phases. While asking, the request is repeated after at
// least 4 seconds; once on_peer_address() has switched to punching, the punch is repeated after at
// least 5. Each phase has its own counter, and the turn that finds it used up ends the attempt.
int32_t on_rendezvous_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* s = static_cast<NAT_STREAM*>(info->user_data);
    NAT_RENDEZVOUS* r = s->rendezvous;
    if (r == nullptr) return 0;
    const uint32_t now = pw_now_s();
    if (r->state == NAT_RDV_ASKING && now - r->last_request >= 4) {
        if (r->requests < NAT_MAX_REQUESTS) {
            ask_server(s);
        } else {
            fail_rendezvous(s, NAT_RDV_GIVEN_UP);
        }
    } else if (r->state == NAT_RDV_PUNCHING && now - r->last_punch >= 5) {
        if (r->punches < NAT_MAX_PUNCHES) {
            punch(s);
        } else {
            fail_rendezvous(s, NAT_RDV_GIVEN_UP);
        }
    }
    return 0;
}

// ---- sender ----

uint32_t datagram_size(const RUDP_SEGMENT* seg) { return NAT_SEGMENT_HEADER + seg->data_len; }

void send_segment(NAT_STREAM* s, RUDP_SEGMENT* seg) {
    // The header is written once, at the first sending; a repeat sends the same bytes. With 100
    // data bytes the length field is 1 + 8 + 100 = 109, for opcode, connection id, sequence number
    // and data.
    if (seg->send_count == 0) {
        char* d = seg->datagram;
        d[0] = static_cast<char>(NAT_PROTOCOL);
        le_put_u32(d + 1, 1 + 8 + seg->data_len);
        d[5] = static_cast<char>(NAT_OP_DATA);
        le_put_u32(d + 6, s->conn_id);
        le_put_u32(d + 10, seg->seq);
    }
    // Time and count are set before the copy is allocated, so a failed allocation looks like a
    // lost datagram.
    seg->send_time = now_ms();
    ++seg->send_count;
    void* mem = nullptr;
    if (pw_malloc(datagram_size(seg), &mem) != 0) return;  // the time-out sends it again
    // The sending takes over its buffer, but the segment must stay until it is acknowledged, hence
    // the copy.
    std::memcpy(mem, seg->datagram, datagram_size(seg));
    emule_udp_send(static_cast<char*>(mem), datagram_size(seg), s->peer_ip, s->peer_port, 1);
}

// Frees the segments not yet sent and the record. The owner's buffer goes with them only if
// with_buffer is set; otherwise it is on its way back in an event or still with the caller.
void free_user_send(RUDP_USER_SEND* u, bool with_buffer) {
    void* data = nullptr;
    while (list_size(&u->segments) > 0 && list_pop(&u->segments, &data) == 0)
        emule_pool_free(EMULE_POOL_RUDP_SEGMENT, data);
    if (with_buffer) pw_free(u->buffer);
    pw_free(u);
}

void take_next_send(RUDP_SENDER* snd) {
    void* data = nullptr;
    snd->current = list_size(&snd->pending) > 0 && list_pop(&snd->pending, &data) == 0
                       ? static_cast<RUDP_USER_SEND*>(data)
                       : nullptr;
}

// Moves segments from the current send to in_flight as long as the smaller of the peer's window
// and cwnd has room, then goes on with the next pending send. It runs after each new send and each
// acknowledgement, as both can make something sendable.
void try_send(NAT_STREAM* s) {
    RUDP_SENDER* snd = s->sender;
    while (snd != nullptr && snd->current != nullptr) {
        const uint32_t usable = snd->peer_window < snd->cwnd ? snd->peer_window : snd->cwnd;
        // With nothing in flight one segment goes out whatever the window says. Otherwise a window
        // of 0 would stop the stream for good, because no acknowledgement would come to announce a
        // larger one.
        if (snd->in_flight_bytes >= usable && snd->in_flight_bytes > 0) return;
        uint32_t rest = usable > snd->in_flight_bytes ? usable - snd->in_flight_bytes : 0;
        RUDP_USER_SEND* u = snd->current;
        while (list_size(&u->segments) > 0) {
            auto* seg = static_cast<RUDP_SEGMENT*>(u->segments.sentinel.next->data);
            const uint32_t size = datagram_size(seg);
            // Example: cwnd is 512, nothing is in flight and the datagrams have 600 bytes. The
            // first goes out and leaves a rest of 0, so the second waits for an acknowledgement.
            if (size > rest && snd->in_flight_bytes > 0) return;
            void* data = nullptr;
            list_pop(&u->segments, &data);
            if (list_push(&snd->in_flight, seg) != 0) {
                emule_pool_free(EMULE_POOL_RUDP_SEGMENT, seg);
                continue;
            }
            send_segment(s, seg);
            snd->in_flight_bytes += size;
            rest = size > rest ? 0 : rest - size;
        }
        // "Sent" means that each segment has been handed out once, not that the peer has it. The
        // buffer can go back because the segments hold copies of its data.
        post_event(s, kSent, 0, u->buffer, u->length);
        free_user_send(u, false);
        take_next_send(snd);
    }
}

// Each acknowledgement names a single segment and says nothing about earlier ones. It also carries
// the peer's free window, which is taken over even if the segment is no longer in flight, as with
// a repeated acknowledgement.
void on_ack(NAT_STREAM* s, uint32_t seq, uint32_t window) {
    RUDP_SENDER* snd = s->sender;
    snd->peer_window = window;
    LIST_NODE* node = nullptr;
    for (LIST_NODE* n = snd->in_flight.sentinel.next; n != &snd->in_flight.sentinel; n = n->next) {
        if (static_cast<RUDP_SEGMENT*>(n->data)->seq == seq) {
            node = n;
            break;
        }
    }
    if (node == nullptr) {
        try_send(s);
        return;
    }
    auto* seg = static_cast<RUDP_SEGMENT*>(node->data);
    // in_flight is kept in the order of first sending, so its front is the oldest segment. This
    // has to be checked before the node is erased.
    const bool oldest = node == snd->in_flight.sentinel.next;
    list_erase(&snd->in_flight, node);
    const uint32_t size = datagram_size(seg);
    snd->in_flight_bytes = snd->in_flight_bytes > size ? snd->in_flight_bytes - size : 0;
    // Below ssthresh each acknowledgement adds 1300 bytes: 512 becomes 1812, then 3112. Above it
    // the step is 1300 * 1300 / cwnd, so at 13000 it is 130, or about 1300 for a full window of
    // acknowledgements.
    if (snd->cwnd < snd->ssthresh) {
        snd->cwnd += kMinCwnd;
    } else {
        snd->cwnd += 1690000 / (snd->cwnd > 0 ? snd->cwnd : 1);
    }
    // A segment sent more than once gives no sample, since the acknowledgement could belong to any
    // of its sendings.
    if (seg->send_count == 1) {
        const uint32_t sample = now_ms() - seg->send_time;
        const uint32_t old = snd->srtt;
        snd->srtt = (7 * old + sample) / 8;
        // The deviation is measured against the smoothed time before this sample. From the
        // starting values 0 and 3, a first sample of 100 ms gives srtt 12, rttvar 27 and a
        // time-out of 12 + 4 * 27 = 120 ms.
        snd->rttvar = (3 * snd->rttvar + (sample > old ? sample - old : old - sample)) / 4;
        const uint32_t rto = snd->srtt + 4 * snd->rttvar;
        snd->rto = rto > 25 ? rto : 25;
        snd->backoff = 0;  // a clean sample ends the back-off
    }
    emule_pool_free(EMULE_POOL_RUDP_SEGMENT, seg);
    if (oldest) {
        if (snd->dup_acks != 0) {
            snd->cwnd = snd->ssthresh;
            snd->dup_acks = 0;
        }
    } else if (++snd->dup_acks == 3 && list_size(&snd->in_flight) > 0) {
        send_segment(s, static_cast<RUDP_SEGMENT*>(snd->in_flight.sentinel.next->data));
        snd->ssthresh = snd->cwnd > kHalveAbove ? snd->cwnd / 2 : kMinCwnd;
    }
    try_send(s);
}

// Resends each segment in flight whose time-out has passed. The time-out doubles with every step
// of back-off up to NAT_MAX_RTO_MS: 120 ms at back-off 2 means 480 ms. The 64-bit value and the
// limited shift keep the doubling from overflowing before it is capped.
void retransmit(NAT_STREAM* s) {
    RUDP_SENDER* snd = s->sender;
    const uint32_t shift = snd->backoff < 31 ? snd->backoff : 31;
    uint64_t timeout = uint64_t(snd->rto) << shift;
    if (timeout > NAT_MAX_RTO_MS) timeout = NAT_MAX_RTO_MS;
    const uint32_t now = now_ms();
    bool first = true;
    for (LIST_NODE* n = snd->in_flight.sentinel.next; n != &snd->in_flight.sentinel; n = n->next) {
        auto* seg = static_cast<RUDP_SEGMENT*>(n->data);
        if (now - seg->send_time < timeout) continue;
        // Segments that expire in the same pass count as one loss, so the window is cut and the
        // back-off raised once, not once per segment.
        if (first) {
            first = false;
            if (snd->backoff < NAT_MAX_BACKOFF) ++snd->backoff;
            snd->ssthresh = snd->cwnd > kHalveAbove ? snd->cwnd / 2 : kMinCwnd;
            snd->cwnd = snd->ssthresh;
        }
        send_segment(s, seg);
    }
}

void stream_tick(NAT_STREAM* s);

int32_t on_stream_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    // Holding affects the timer alone; nat_test_tick() calls stream_tick() directly and still
    // works.
    if (g_hold_ticks) return 0;
    stream_tick(static_cast<NAT_STREAM*>(info->user_data));
    return 0;
}

void stream_tick(NAT_STREAM* s) {
    if (s->state != NAT_STREAM_OPEN || s->sender == nullptr) return;
    const uint32_t now = pw_now_s();
    if (now - s->last_keepalive >= NAT_KEEPALIVE_S) {
        s->last_keepalive = now;
        // A punch without payload. The receiving side drops it in on_peer_punch() for being
        // shorter than 20 bytes; its use is the traffic itself, which keeps the NAT mapping alive.
        char* p = new_packet(NAT_OP_PUNCH, 0);
        if (p != nullptr) emule_udp_send(p, kHeader, s->peer_ip, s->peer_port, 1);
    }
    retransmit(s);
}

// ---- receiver ----

int compare_held(void* a, void* b) {
    const uint32_t x = static_cast<RUDP_HELD*>(a)->seq;
    const uint32_t y = static_cast<RUDP_HELD*>(b)->seq;
    return x < y ? -1 : x > y ? 1 : 0;
}

void send_ack(NAT_STREAM* s, uint32_t seq) {
    RUDP_RECEIVER* r = s->receiver;
    char* p = new_packet(NAT_OP_ACK, 12);
    if (p == nullptr) return;
    le_put_u32(p + kHeader, s->conn_id);
    le_put_u32(p + kHeader + 4, seq);
    // Announces the free part of the receive window. The test comes first because an unsigned
    // difference would turn an overfull store into a huge window.
    le_put_u32(p + kHeader + 8, r->held_bytes < NAT_RECEIVE_WINDOW ? NAT_RECEIVE_WINDOW - r->held_bytes : 0);
    emule_udp_send(p, kHeader + 12, s->peer_ip, s->peer_port, 1);
}

// The datagram goes back to the UDP buffer pool, so a buffer that on_data() keeps must have come
// from there.
void free_held(RUDP_HELD* h) {
    emule_pool_free(EMULE_POOL_UDP_BUFFER, h->datagram);
    emule_pool_free(EMULE_POOL_RUDP_HELD, h);
}

// Copies held data into the owner's buffer as far as it goes without a gap, and posts the received
// event when the buffer is full. It runs when the next segment in line arrives and when a new
// receive is set; without a receive the data simply stays held.
void run_delivery(NAT_STREAM* s) {
    RUDP_RECEIVER* r = s->receiver;
    if (r == nullptr || r->buffer == nullptr) return;
    while (r->filled < r->wanted && set_size(&r->held) > 0) {
        auto* h = static_cast<RUDP_HELD*>(r->held.header.left->data);
        // A gap: later segments are here but the next one is missing.
        if (h->seq != r->next_seq) break;
        uint32_t n = h->length - r->first_offset;
        if (n > r->wanted - r->filled) n = r->wanted - r->filled;
        std::memcpy(r->buffer + r->filled, h->datagram + NAT_SEGMENT_HEADER + r->first_offset, n);
        r->filled += n;
        // A segment may serve several receives. If it has 100 bytes and the owner wants 40,
        // first_offset becomes 40 and the segment stays held; a following receive of 60 takes the
        // rest and releases it.
        r->first_offset += n;
        if (r->first_offset == h->length) {
            set_erase(&r->held, h);
            // The window grows again by whole segments, not by the part already read.
            r->held_bytes -= h->length;
            ++r->next_seq;
            r->first_offset = 0;
            free_held(h);
        }
    }
    if (r->filled == r->wanted) {
        char* buffer = r->buffer;
        // Cleared before the event, because nat_stream_recv() refuses a new receive while a buffer
        // is set.
        r->buffer = nullptr;
        post_event(s, kReceived, 0, buffer, r->wanted, r->kind);
    }
}

// 1 when the datagram was kept.
int32_t on_data(NAT_STREAM* s, char* datagram, uint32_t seq, uint32_t length) {
    RUDP_RECEIVER* r = s->receiver;
    RUDP_HELD key{seq, 0, nullptr};
    void* found = nullptr;
    if (seq < r->next_seq || (set_find(&r->held, &key, &found) == 0 && found != nullptr)) {
        // A repeated segment is acknowledged again, because the first acknowledgement may have
        // been lost and the sender would go on resending.
        send_ack(s, seq);
        return 0;
    }
    // When much is held already, only segments close to the gap are taken, since they help to
    // close it. With next_seq 10, number 35 is still kept and 36 is dropped without an
    // acknowledgement.
    if (set_size(&r->held) > NAT_MAX_HELD && seq > r->next_seq + 25) return 0;  // the sender retransmits
    void* mem = nullptr;
    if (emule_pool_alloc(EMULE_POOL_RUDP_HELD, &mem) != 0) return 0;
    auto* h = static_cast<RUDP_HELD*>(mem);
    *h = RUDP_HELD{seq, length, datagram};
    if (set_insert(&r->held, h) != 0) {
        emule_pool_free(EMULE_POOL_RUDP_HELD, h);
        return 0;
    }
    r->held_bytes += length;
    // Sent before delivery, so the announced window still counts this segment as held.
    send_ack(s, seq);
    if (seq == r->next_seq) run_delivery(s);
    return 1;
}

// ---- stream set-up and teardown ----

int32_t open_stream(NAT_STREAM* s) {
    void* a = nullptr;
    void* b = nullptr;
    if (pw_malloc(sizeof(RUDP_SENDER), &a) != 0) return ERR_OUT_OF_MEMORY;
    if (pw_malloc(sizeof(RUDP_RECEIVER), &b) != 0) {
        pw_free(a);
        return ERR_OUT_OF_MEMORY;
    }
    auto* snd = static_cast<RUDP_SENDER*>(a);
    std::memset(snd, 0, sizeof(*snd));
    list_init(&snd->pending);
    list_init(&snd->in_flight);
    snd->stream = s;
    // An assumed window that holds until the first acknowledgement brings the peer's own.
    snd->peer_window = 8192;
    snd->cwnd = 512;
    snd->ssthresh = 0xFFFF;
    snd->rto = 1721;
    snd->rttvar = 3;
    auto* rcv = static_cast<RUDP_RECEIVER*>(b);
    std::memset(static_cast<void*>(rcv), 0, sizeof(*rcv));
    set_init(&rcv->held, compare_held);
    rcv->stream = s;
    // The sender raises last_seq from 0 before using it, so the first segment has number 1.
    rcv->next_seq = 1;
    s->sender = snd;
    s->receiver = rcv;
    s->state = NAT_STREAM_OPEN;
    s->last_keepalive = pw_now_s();
    return asyn_start_timer(on_stream_timer, MSG_REPEAT_FOREVER, NAT_STREAM_TIMER_MS, 0, s, &s->keepalive_timer);
}

// Pending sends go back with -2 when report is set, else are freed.
void free_sender(NAT_STREAM* s, bool report) {
    RUDP_SENDER* snd = s->sender;
    if (snd == nullptr) return;
    auto give_back = [&](RUDP_USER_SEND* u) {
        if (report) {
            post_event(s, kSent, MSG_CODE_CANCELLED, u->buffer, u->length);
            free_user_send(u, false);
        } else {
            free_user_send(u, true);
        }
    };
    // The current send comes before the pending ones, so the buffers are reported in the order
    // they were given.
    if (snd->current != nullptr) give_back(snd->current);
    void* data = nullptr;
    while (list_size(&snd->pending) > 0 && list_pop(&snd->pending, &data) == 0)
        give_back(static_cast<RUDP_USER_SEND*>(data));
    // Segments in flight are dropped without an event; the sends they belong to are either
    // reported already or were handled as current above.
    while (list_size(&snd->in_flight) > 0 && list_pop(&snd->in_flight, &data) == 0)
        emule_pool_free(EMULE_POOL_RUDP_SEGMENT, data);
    pw_free(snd);
    s->sender = nullptr;
}

void free_receiver(NAT_STREAM* s, bool report) {
    RUDP_RECEIVER* r = s->receiver;
    if (r == nullptr) return;
    // An unfinished receive is returned with length 0, even if part of the buffer has been filled.
    if (r->buffer != nullptr && report) post_event(s, kReceived, MSG_CODE_CANCELLED, r->buffer, 0, r->kind);
    for (MAP_NODE* n = r->held.header.left; n != &r->held.header; n = map_next(&r->held, n))
        free_held(static_cast<RUDP_HELD*>(n->data));
    set_clear(&r->held);
    pw_free(r);
    s->receiver = nullptr;
}

// Common teardown for closing, freeing and a failed connect. Each step accepts that its part is
// already gone, so closing and then freeing a stream works. The timer is cancelled before sender
// and receiver go, because its handler uses them.
void shut(NAT_STREAM* s, bool report) {
    leave_registry(s);
    end_rendezvous(s);
    if (s->keepalive_timer != 0) asyn_cancel_timer(s->keepalive_timer);
    s->keepalive_timer = 0;
    free_sender(s, report);
    free_receiver(s, report);
    s->state = 0;
}

// ---- datagrams ----

void on_register_answer(const char* payload, uint32_t n) {
    g_server.registered = 1;
    g_server.ip = 0;
    g_server.port = n >= 2 ? le_get_u16(payload) : 0;
}

// The server's answer to ask_server(): 4 bytes of address, 2 of port in network order, then the
// peer's hash. The address is kept byte for byte and only the port is converted. An answer that
// comes when punching has begun is ignored. The first punch goes out at once and the timer repeats
// it.
void on_peer_address(const char* payload, uint32_t n) {
    if (n < 26) return;
    NAT_STREAM* s = find_by_hash(reinterpret_cast<const uint8_t*>(payload + 6));
    if (s == nullptr || s->rendezvous == nullptr || s->rendezvous->state != NAT_RDV_ASKING) return;
    NAT_RENDEZVOUS* r = s->rendezvous;
    std::memcpy(&r->peer_ip, payload, 4);
    uint16_t port_be = 0;
    std::memcpy(&port_be, payload + 4, 2);
    r->peer_port = ntohs(port_be);
    s->peer_ip = r->peer_ip;
    s->peer_port = r->peer_port;
    r->state = NAT_RDV_PUNCHING;
    punch(s);
}

// A punch from the peer proves that its datagrams get through, so the stream opens at the address
// the punch really came from, which may differ from the one the server named. This also works
// while the server's answer is still outstanding.
void on_peer_punch(const char* payload, uint32_t n, uint32_t ip, uint16_t port) {
    if (n < 20) return;  // a keep-alive
    NAT_STREAM* s = find_by_hash(reinterpret_cast<const uint8_t*>(payload));
    // Only the transfer this side asked for, with its own connection id.
    if (s == nullptr || s->conn_id == 0 || le_get_u32(payload + 16) != s->conn_id) return;
    if (s->state == NAT_STREAM_OPEN) {
        // The peer's address may change during the transfer. find_by_address() compares it, so
        // data from the new address is accepted once a full punch has announced it.
        s->peer_ip = ip;
        s->peer_port = port;
        return;
    }
    if (s->state != NAT_STREAM_CONNECTING || s->rendezvous == nullptr) return;
    s->peer_ip = ip;
    s->peer_port = port;
    end_rendezvous(s);
    const int32_t ret = open_stream(s);
    post_event(s, kConnected, ret == 0 ? 0 : -1);
    if (ret != 0) post_event(s, kError, ret);
}

}  // namespace

// ---- module ----

int32_t nat_registry_init(void) {
    if (g_registry_ready) set_clear(&g_registry);
    set_init(&g_registry, compare_streams);
    g_registry_ready = true;
    return 0;
}

int32_t nat_server_init(void) {
    if (g_server.ready) nat_server_uninit();
    g_server.registered = 0;
    g_server.ip = 0;
    g_server.last_register = 0;
    std::strncpy(g_server.host, NAT_DEFAULT_SERVER, sizeof(g_server.host) - 1);
    settings_get_str("emule.nat_server", g_server.host);
    int32_t port = NAT_DEFAULT_PORT;
    settings_get_int("emule.nat_server_port", &port);
    // Values outside 1 to 65535 fall back to the default port; 70000 would otherwise be cut to
    // 4464.
    g_server.port = port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : NAT_DEFAULT_PORT;
    g_server.first_port = g_server.port;
    g_server.address = 0;
    g_server.looked_up = 0;
    g_server.lookup_msg = 0;
    uint32_t dotted = 0;
    // A host that does not parse as a dotted address is a name, whose address stays 0 until the
    // first packet to the server starts a look-up.
    g_server.named = pw_parse_ip(g_server.host, &dotted) != 0;
    if (!g_server.named) g_server.address = dotted;
    const int32_t ret = asyn_start_timer(
        [](const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t) -> int32_t {
            if (code != MSG_CODE_TIMEOUT) return 0;
            const uint32_t now = pw_now_s();
            if (g_server.named && g_server.address != 0 && now - g_server.looked_up > kLookupAgainS)
                look_up_server();  // the old address serves until the answer
            // Repeats the register at each turn until it is answered, afterwards only when the
            // last one is older than NAT_REGISTER_AGAIN_S.
            if (!g_server.registered || now - g_server.last_register > NAT_REGISTER_AGAIN_S) send_register();
            return 0;
        },
        MSG_REPEAT_FOREVER, NAT_TIMER_MS, 0, nullptr, &g_server.timer);
    if (ret != 0) return ret;
    // Set before the first register, since that may start a look-up and on_lookup() ignores
    // answers while ready is false.
    g_server.ready = true;
    send_register();
    return 0;
}

int32_t nat_server_uninit(void) {
    if (!g_server.ready) return 0;
    if (g_server.timer != 0) asyn_cancel_timer(g_server.timer);
    g_server.timer = 0;
    // The look-up's handler still runs (cancelled) and frees its record.
    if (g_server.lookup_msg != 0) asyn_cancel_msg(g_server.lookup_msg);
    g_server.lookup_msg = 0;
    g_server.ready = false;
    g_server.registered = 0;
    return 0;
}

int32_t nat_server_is_registered(void) { return g_server.registered ? 1 : 0; }
uint16_t nat_server_port(void) { return g_server.port; }

// ---- streams ----

int32_t nat_stream_create(NAT_STREAM** out, EMULE_CONNECTION* conn) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    const int32_t ret = emule_pool_alloc(EMULE_POOL_NAT_STREAM, &mem);
    if (ret != 0) return ret;
    // Clears the StreamExtra behind the record too; pool memory is not assumed to be zeroed, and
    // the event count must start at 0.
    std::memset(mem, 0, sizeof(NAT_STREAM) + sizeof(StreamExtra));
    auto* s = static_cast<NAT_STREAM*>(mem);
    s->conn = conn;
    *out = s;
    return 0;
}

// Starts a rendezvous for a fresh stream. 0 means only that the attempt has begun; the result
// comes later as a connected event, with status 0 or -1. On an error the stream has left the
// registry again and no event follows.
int32_t nat_stream_connect(NAT_STREAM* s, const uint8_t target_hash[16]) {
    if (s == nullptr || target_hash == nullptr || !g_registry_ready) return ERR_INVALID_ARGUMENT;
    if (s->in_registry || s->state != 0) return ERR_INVALID_ARGUMENT;
    std::memcpy(s->peer_hash, target_hash, 16);
    if (find_by_hash(target_hash) != nullptr) return ERR_CONTAINER_DUPLICATE;  // one stream per peer
    int32_t ret = set_insert(&g_registry, s);
    if (ret != 0) return ret;
    s->in_registry = 1;
    // 0 is drawn again because it stands for "no id": find_by_address() and on_peer_punch() reject
    // it.
    do {
        if (emule_secure_random(&s->conn_id, 4) != 0) {
            leave_registry(s);
            return ERR_GENERIC;
        }
    } while (s->conn_id == 0);
    void* mem = nullptr;
    ret = pw_malloc(sizeof(NAT_RENDEZVOUS), &mem);
    if (ret != 0) {
        leave_registry(s);
        return ret;
    }
    auto* r = static_cast<NAT_RENDEZVOUS*>(mem);
    std::memset(r, 0, sizeof(*r));
    r->stream = s;
    s->rendezvous = r;
    s->state = NAT_STREAM_CONNECTING;
    ret = asyn_start_timer(on_rendezvous_timer, MSG_REPEAT_FOREVER, NAT_TIMER_MS, 0, s, &r->timer);
    if (ret != 0) {
        // From here on registry entry, rendezvous and state all have to be undone, which shut()
        // does in one go.
        shut(s, false);
        return ret;
    }
    ask_server(s);
    return 0;
}

// Cuts the data into numbered segments and sends what the windows allow. With 0 the buffer belongs
// to the stream until the sent event returns it; on an error the caller still owns it.
int32_t nat_stream_send(NAT_STREAM* s, char* buffer, uint32_t length) {
    if (s == nullptr || buffer == nullptr || length == 0 || s->state != NAT_STREAM_OPEN || s->sender == nullptr)
        return ERR_INVALID_ARGUMENT;
    RUDP_SENDER* snd = s->sender;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(RUDP_USER_SEND), &mem);
    if (ret != 0) return ret;
    auto* u = static_cast<RUDP_USER_SEND*>(mem);
    u->buffer = buffer;
    u->length = length;
    list_init(&u->segments);
    for (uint32_t off = 0; off < length; off += NAT_SEGMENT_DATA) {
        void* seg_mem = nullptr;
        ret = emule_pool_alloc(EMULE_POOL_RUDP_SEGMENT, &seg_mem);
        auto* seg = static_cast<RUDP_SEGMENT*>(seg_mem);
        if (ret == 0) {
            seg->seq = ++snd->last_seq;
            seg->send_time = 0;
            seg->send_count = 0;
            seg->data_len = length - off < NAT_SEGMENT_DATA ? length - off : NAT_SEGMENT_DATA;
            std::memcpy(seg->datagram + NAT_SEGMENT_HEADER, buffer + off, seg->data_len);
            ret = list_push(&u->segments, seg);
            if (ret != 0) emule_pool_free(EMULE_POOL_RUDP_SEGMENT, seg);
        }
        if (ret != 0) {
            free_user_send(u, false);
            return ret;
        }
    }
    // try_send() works on current alone, so a send goes there directly when the sender is idle and
    // queues behind the others if not.
    if (snd->current == nullptr) {
        snd->current = u;
    } else if ((ret = list_push(&snd->pending, u)) != 0) {
        free_user_send(u, false);
        return ret;
    }
    try_send(s);
    return 0;
}

// One receive at a time: a second is refused until the first has been filled. The event comes when
// all length bytes are there, and data already held is used at once.
int32_t nat_stream_recv(NAT_STREAM* s, char* buffer, uint32_t length, uint32_t kind) {
    if (s == nullptr || buffer == nullptr || length == 0 || s->state != NAT_STREAM_OPEN || s->receiver == nullptr ||
        s->receiver->buffer != nullptr)
        return ERR_INVALID_ARGUMENT;
    RUDP_RECEIVER* r = s->receiver;
    r->buffer = buffer;
    r->wanted = length;
    r->filled = 0;
    r->kind = kind;
    run_delivery(s);
    return 0;
}

// Cancels what is open and reports it, then posts the closed event. The record stays valid until
// nat_stream_free(). Further calls do nothing, so the owner gets one closed event.
int32_t nat_stream_close(NAT_STREAM* s) {
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    if (s->closed) return 0;
    s->closed = 1;
    shut(s, true);
    post_event(s, kClosed, 0);
    return 0;
}

// Releases the stream without reporting; sends still waiting are freed together with their
// buffers. If posted events still refer to the record, the last of them frees it, and none of them
// reaches the owner.
int32_t nat_stream_free(NAT_STREAM* s) {
    if (s == nullptr) return 0;
    shut(s, false);
    extra(s)->freed = 1;
    s->conn = nullptr;
    if (extra(s)->posts == 0) free_stream_now(s);
    return 0;
}

// Entry point for received datagrams. A return of 1 means that a data segment was taken over and
// the caller must not free the buffer; with 0 it remains the caller's. Datagrams that are
// malformed or fit no stream are ignored.
int32_t nat_on_udp(char* buffer, uint32_t length, uint32_t ip, uint16_t port) {
    if (buffer == nullptr || length < kHeader || static_cast<uint8_t>(buffer[0]) != NAT_PROTOCOL) return 0;
    const uint32_t declared = le_get_u32(buffer + 1);
    // The first 5 bytes are protocol and length field, so a datagram of 22 bytes may declare at
    // most 17. Refusing 0 keeps declared - 1 from wrapping, and the earlier check for 6 bytes does
    // the same for length - 5. Surplus bytes at the end are ignored.
    if (declared == 0 || declared > length - 5) return 0;
    const char* payload = buffer + kHeader;
    const uint32_t n = declared - 1;
    switch (static_cast<uint8_t>(buffer[5])) {
        // The server's answers count only from the server.
        case NAT_OP_REGISTER:
            if (from_server(ip, port)) on_register_answer(payload, n);
            return 0;
        case NAT_OP_ASK_PEER:
            if (from_server(ip, port)) on_peer_address(payload, n);
            return 0;
        case NAT_OP_UNKNOWN_PEER: {
            if (n < 17 || !from_server(ip, port)) return 0;
            NAT_STREAM* s = find_by_hash(reinterpret_cast<const uint8_t*>(payload + 1));
            if (s != nullptr && s->rendezvous != nullptr) fail_rendezvous(s, NAT_RDV_REFUSED);
            return 0;
        }
        case NAT_OP_PEER_PUNCH:
        case NAT_OP_PUNCH:
            on_peer_punch(payload, n, ip, port);
            return 0;
        case NAT_OP_PING: {
            if (n < 16) return 0;
            NAT_STREAM* s = find_by_hash(reinterpret_cast<const uint8_t*>(payload));
            if (s != nullptr && s->peer_ip != 0) send_hash_and_id(NAT_OP_PING, s, s->peer_ip, s->peer_port);
            return 0;
        }
        case NAT_OP_DATA: {
            // 8 bytes of connection id and sequence number come first. The test for n < 8 has to
            // precede the subtraction, which would wrap.
            if (n < 8 || n - 8 > NAT_SEGMENT_DATA) return 0;
            NAT_STREAM* s = find_by_address(ip, port, le_get_u32(payload));
            if (s == nullptr || s->receiver == nullptr) return 0;
            return on_data(s, buffer, le_get_u32(payload + 4), n - 8);
        }
        case NAT_OP_ACK: {
            if (n < 12) return 0;
            NAT_STREAM* s = find_by_address(ip, port, le_get_u32(payload));
            if (s != nullptr && s->sender != nullptr) on_ack(s, le_get_u32(payload + 4), le_get_u32(payload + 8));
            return 0;
        }
        default:
            return 0;
    }
}

// ---- test hooks ----

int32_t nat_test_open_stream(NAT_STREAM* s, const uint8_t peer_hash[16], uint32_t conn_id, uint32_t ip, uint16_t port) {
    if (s == nullptr || peer_hash == nullptr || !g_registry_ready || s->in_registry || s->state != 0)
        return ERR_INVALID_ARGUMENT;
    std::memcpy(s->peer_hash, peer_hash, 16);
    if (find_by_hash(peer_hash) != nullptr) return ERR_CONTAINER_DUPLICATE;
    const int32_t ret = set_insert(&g_registry, s);
    if (ret != 0) return ret;
    s->in_registry = 1;
    s->conn_id = conn_id;
    s->peer_ip = ip;
    s->peer_port = port;
    return open_stream(s);
}

void nat_test_hold_ticks(int32_t hold) { g_hold_ticks = hold != 0; }

void nat_test_tick(NAT_STREAM* s) {
    if (s != nullptr) stream_tick(s);
}

void nat_test_freeze_clock(int32_t freeze) {
    // The current time is read before the flag is set, so the frozen clock starts at the real
    // time. Freezing again keeps the time reached by nat_test_advance_clock().
    if (freeze != 0 && !g_clock_frozen) g_frozen_ms = now_ms();
    g_clock_frozen = freeze != 0;
}

void nat_test_advance_clock(uint32_t ms) { g_frozen_ms += ms; }
