// Reliable UDP over the peer transport's UDP socket.
//
// Sequence numbers are compared modulo 2^32 (a connection starts at a random
// point of the space). Timers and completion messages name a connection by
// its handle, never by its address, so that a late tick or a cancelled
// message finds nothing once the connection is gone. After an owner handler
// runs, the connection is looked up again before it is touched: the owner may
// have closed it.
#include "engine/kernel/udt.h"
#include "engine/kernel/udt_test_hooks.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kernel/ptl.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/kernel/kernel_errcode.h"
#include "platform/log.h"

namespace {

// Carries a byte stream in numbered UDP datagrams, with retransmission, selective acknowledgement,
// a congestion window and a receive window. udt_send cuts a buffer into packets that wait in
// send_queue; flush numbers them, moves them to inflight and sends them, and process_ack removes
// them again and opens the window. Received packets are stored by sequence number in ooo, advanced
// over by deliver_in_order and copied out by serve_read. One repeating timer per connection drives
// the connect retries first, then the retransmissions, keepalives and delayed acknowledgements.
// The module state g is set up by udt_module_init.
constexpr const char* kLog = "udt";

// State shared by the connections. A connection is in handles from udt_create to udt_close, but in
// table only once udt_add has succeeded, so datagrams cannot reach it before that.
struct Module {
    bool ready = false;
    SET table{};    // UDT_CONN* by (local id, remote id, peer hash)
    MAP handles{};  // handle -> UDT_CONN*
    uint32_t next_handle = 0;
    uint16_t next_id = 0;
    // Advanced by UDT_SEQ_STEP for each new connection, which starts its numbering there.
    uint32_t seq_base = 0;
    uint32_t own_hash = 0;
    // Reused by each send_ack to build its bitmap; the contents mean nothing between two calls.
    BITMAP scratch{};
    MPOOL* conn_pool = nullptr;
    MPOOL* packet_pool = nullptr;
    MPOOL* recv_pool = nullptr;
    MPOOL* cc_pool = nullptr;
    MPOOL* rtt_pool = nullptr;
    UDT_TEST_STATS stats{};
    // Nesting depth of udt_batch_begin; while it is above 0, acknowledgements and flushes are put
    // off to the outermost udt_batch_end.
    uint32_t batch_depth = 0;
    std::vector<uint32_t> batch;  // handles of the connections marked in the batch
};

Module g;

// ---- small helpers ----

bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// The signed difference keeps the order across the wrap: 0x10 counts as later than 0xFFFFFFF0,
// since the difference is +32. It holds for numbers less than 2^31 apart.
bool seq_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
// Same wrapping comparison for the millisecond clock, so a due time computed just before the clock
// wraps still comes due.
bool time_reached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

void* handle_key(uint32_t handle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }

UDT_CONN* by_handle(uint32_t handle) {
    // Handle 0 stands for no connection; udt_create skips it when its counter wraps.
    if (!g.ready || handle == 0) return nullptr;
    void* value = nullptr;
    if (map_find(&g.handles, handle_key(handle), &value) != 0) return nullptr;
    return static_cast<UDT_CONN*>(value);
}

// Orders the table by both ids and then the peer's hash, so two peers that picked the same ids
// stay separate entries. udt_find fills in just these three fields of its key.
int compare_key(void* a, void* b) {
    const auto* x = static_cast<const UDT_CONN*>(a);
    const auto* y = static_cast<const UDT_CONN*>(b);
    if (x->local_id != y->local_id) return x->local_id < y->local_id ? -1 : 1;
    if (x->remote_id != y->remote_id) return x->remote_id < y->remote_id ? -1 : 1;
    if (x->peer_hash != y->peer_hash) return x->peer_hash < y->peer_hash ? -1 : 1;
    return 0;
}

// Orders stored packets by wrapped distance, which is a consistent order as long as the stored
// numbers span less than 2^31. Two packets with the same sequence number compare equal, and
// udt_on_data relies on that to notice duplicates.
int compare_seq(void* a, void* b) {
    const int32_t d =
        static_cast<int32_t>(static_cast<const UDT_RECV_PACKET*>(a)->seq - static_cast<const UDT_RECV_PACKET*>(b)->seq);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

template <typename T>
T* pool_new(MPOOL* pool) {
    // The record comes back zeroed, so the callers set only the fields that must differ from 0.
    void* mem = nullptr;
    if (pool == nullptr || mpool_alloc(pool, &mem) != 0 || mem == nullptr) return nullptr;
    std::memset(mem, 0, sizeof(T));
    return static_cast<T*>(mem);
}

// Rounds down to whole segments: with a cwnd of 5000 and an mss of 1407 the result is 4221, three
// segments. The remainder still counts towards later growth.
uint32_t usable_cwnd(const UDT_CC* cc) { return cc->cwnd - cc->cwnd % cc->mss; }

void update_send_window(UDT_CONN* c) {
    // The smaller of the peer's window and the congestion window rules. Before establish has made
    // the congestion record, one payload is the limit. Call this after each change of cwnd or
    // peer_window, because flush reads only the stored result.
    const uint32_t cwnd = c->cc != nullptr ? usable_cwnd(c->cc) : UDT_MAX_PAYLOAD;
    c->send_window = c->peer_window < cwnd ? c->peer_window : cwnd;
}

// ---- owner handlers (each the caller's last use of the connection) ----

void owner_connected(UDT_CONN* c, int32_t error) {
    PTL_CONN* owner = c->owner;
    if (owner != nullptr) ptl_report_connected(owner, error);
}

// Takes the owner instead of the connection because the handler may close the connection. A mode
// other than data or tail goes to the command handler.
void owner_read_done(PTL_CONN* owner, uint32_t mode, int32_t error, uint32_t bytes) {
    if (owner == nullptr || owner->ops == nullptr) return;
    auto handler = mode == UDT_READ_DATA   ? owner->ops->on_recv_data
                   : mode == UDT_READ_TAIL ? owner->ops->on_recv_tail
                                           : owner->ops->on_recv_cmd;
    if (handler != nullptr) handler(owner, error, bytes);
}

// ---- batches ----

void batch_mark(UDT_CONN* c) {
    // The flag keeps a connection in the list once per batch, however many datagrams arrive for
    // it. The handle is stored, so closing the connection before the batch ends leaves no dangling
    // pointer.
    if (c->batch_marked != 0) return;
    c->batch_marked = 1;
    g.batch.push_back(c->handle);
}

// ---- wire writers ----

// Takes buf (pw_malloc'd) in every case.
int32_t send_dgram(UDT_CONN* c, char* buf, uint32_t len) {
    // The time is noted before the outcome is known; tick measures the keepalive interval from it.
    c->last_send = pw_now_ms();
    if (ptl_udp_send_now(buf, len, c->peer_ip, static_cast<uint16_t>(c->peer_port)) == 0) {
        pw_free(buf);
        return 0;
    }
    // The socket did not take the datagram at once, so the queued send gets the buffer and with it
    // the duty to free it.
    return ptl_udp_send(buf, len, c->peer_ip, static_cast<uint16_t>(c->peer_port));
}

// Writes the ids from this side's point of view. The receiver reads the first as sender_id and the
// second as receiver_id, and find_from there looks them up the other way round.
void put_ids(char* p, const UDT_CONN* c) {
    le_put_u16(p, c->local_id);
    le_put_u16(p + 2, c->remote_id);
    le_put_u32(p + 4, g.own_hash);
}

int32_t send_connect(UDT_CONN* c, uint32_t flag) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(UDT_CONNECT_SIZE, &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    char* p = static_cast<char*>(mem);
    std::memset(p, 0, UDT_CONNECT_SIZE);
    le_put_u32(p, UDT_VERSION);
    p[4] = static_cast<char>(UDT_CMD_CONNECT);
    le_put_u32(p + 5, flag);
    le_put_u16(p + 9, c->local_id);
    le_put_u16(p + 11, c->remote_id);
    le_put_u32(p + 13, g.own_hash);
    // Until establish runs, snd_nxt is still the initial number, so each repeat of the request or
    // answer carries the same one. The number is used up by the connect itself: data starts one
    // above it.
    le_put_u32(p + 17, c->snd_nxt);
    le_put_u32(p + 21, c->rcv_nxt);
    le_put_u32(p + 25, c->recv_window);
    // adv_window remembers what the peer was last told; serve_read compares it with the real
    // window to decide whether a reopened window must be announced.
    c->adv_window = c->recv_window;
    return send_dgram(c, p, UDT_CONNECT_SIZE);
}

int32_t send_ctrl(UDT_CONN* c, uint8_t command) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(UDT_CTRL_SIZE, &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    char* p = static_cast<char*>(mem);
    le_put_u32(p, UDT_VERSION);
    p[4] = static_cast<char>(command);
    put_ids(p + 5, c);
    return send_dgram(c, p, UDT_CTRL_SIZE);
}

// Bits of the selective bitmap: packet numbers pkt_first_missing to
// pkt_highest while stored packets wait, as many as one datagram carries.
uint32_t ack_bits(const UDT_CONN* c) {
    // The set also holds packets that were delivered but not yet read, so its size alone does not
    // prove a gap; the packet numbers do. With 5 missing first and 9 the highest, the bitmap
    // covers 5 bits.
    if (c->ooo.size == 0 || !seq_lt(c->pkt_first_missing, c->pkt_highest)) return 0;
    const uint32_t span = c->pkt_highest - c->pkt_first_missing + 1;
    return span < UDT_ACK_MAX_BITS ? span : UDT_ACK_MAX_BITS;
}

int32_t send_ack(UDT_CONN* c) {
    uint32_t bits = ack_bits(c);
    // If the bitmap cannot be sized, the acknowledgement goes out without one: the cumulative
    // number still holds and the peer just learns nothing about the gaps.
    if (bits > 0 && bitmap_resize(&g.scratch, bits) != 0) bits = 0;
    if (bits > 0) {
        SET* ooo = &c->ooo;
        for (MAP_NODE* n = ooo->header.left; n != &ooo->header; n = map_next(ooo, n)) {
            const auto* rp = static_cast<const UDT_RECV_PACKET*>(n->data);
            const uint32_t i = rp->pkt_no - c->pkt_first_missing;
            // Delivered packets awaiting the reader have numbers below pkt_first_missing. They
            // must be skipped before i is used, because for them the unsigned difference wraps to
            // a huge value.
            if (!seq_lt(rp->pkt_no, c->pkt_first_missing) && i < bits) bitmap_set(&g.scratch, i, 1);
        }
    }
    const uint32_t bytes = (bits + 7) / 8;
    const uint32_t len = UDT_ACK_HEAD_SIZE + bytes;
    char local[UDT_MSS];  // sent from here when the socket takes it at once
    char* p = local;
    le_put_u32(p, UDT_VERSION);
    p[4] = static_cast<char>(UDT_CMD_ACK);
    put_ids(p + 5, c);
    le_put_u32(p + 13, c->recv_window);
    le_put_u32(p + 17, c->snd_nxt);
    le_put_u32(p + 21, c->rcv_nxt);
    le_put_u32(p + 25, c->seq_highest);
    le_put_u32(p + 29, c->pkt_first_missing);
    le_put_u32(p + 33, bits);
    if (bytes > 0) std::memcpy(p + UDT_ACK_HEAD_SIZE, g.scratch.bits, bytes);
    // This acknowledgement covers whatever was owed, delayed or counted in the batch, so the marks
    // are cleared together; leaving one set would send a needless second acknowledgement.
    c->ack_pending = 0;
    c->ack_owed = 0;
    c->unacked = 0;
    c->adv_window = c->recv_window;
    ++g.stats.acks_sent;
    c->last_send = pw_now_ms();
    if (ptl_udp_send_now(p, len, c->peer_ip, static_cast<uint16_t>(c->peer_port)) == 0) return 0;
    // The queued send outlives this call, so the datagram has to move from the stack to an
    // allocated buffer.
    void* mem = nullptr;
    if (pw_malloc(len, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    std::memcpy(mem, p, len);
    return send_dgram(c, static_cast<char*>(mem), len);
}

// ---- packets ----

void packet_release(UDT_PACKET* p) {
    // One reference belongs to the list that holds the packet and one to each queued send under
    // way. The buffer is freed when the last goes, so a packet may be acknowledged while the
    // socket layer still needs its bytes.
    if (p == nullptr || p->refs == 0 || --p->refs > 0) return;
    pw_free(p->buffer);
    mpool_free(g.packet_pool, p);
}

// An acknowledgement now, or at the end of the batch under way.
void ack_soon(UDT_CONN* c) {
    // Outside a batch nothing would come later to send it, so it goes out directly.
    if (g.batch_depth == 0) {
        send_ack(c);
        return;
    }
    c->ack_owed = 1;
    batch_mark(c);
}

// Gives back the reference transmit took for the queued send, whatever the result was; a datagram
// that failed to go out is covered by retransmission. The connection is not touched, since it may
// be gone by now.
int32_t on_packet_sent(int32_t, uint32_t, char*, uint32_t, void* user) {
    packet_release(static_cast<UDT_PACKET*>(user));
    return 0;
}

void transmit(UDT_CONN* c, UDT_PACKET* p) {
    c->last_send = pw_now_ms();
    if (ptl_udp_send_now(p->buffer, p->datagram_len, c->peer_ip, static_cast<uint16_t>(c->peer_port)) == 0) return;
    // The reference is taken before the buffer is handed over, so the completion finds it counted.
    // If the hand-over fails, a plain decrement is enough, because the caller's list still holds
    // its own reference.
    ++p->refs;
    if (ptl_udp_send_with(p->buffer, p->datagram_len, c->peer_ip, static_cast<uint16_t>(c->peer_port), on_packet_sent,
                          p) != 0)
        --p->refs;
}

// Writes the header into the room left at the front of the buffer, bytes 0 to 32. seq and pkt_no
// must be set first. Each data packet also carries the current acknowledgement and window, which
// the peer handles as an acknowledgement without a bitmap.
void write_data_header(UDT_CONN* c, UDT_PACKET* p) {
    char* h = p->buffer;
    le_put_u32(h, UDT_VERSION);
    h[4] = static_cast<char>(UDT_CMD_DATA);
    put_ids(h + 5, c);
    le_put_u32(h + 13, p->seq);
    le_put_u32(h + 17, c->rcv_nxt);
    le_put_u32(h + 21, c->recv_window);
    le_put_u32(h + 25, p->payload_len);
    le_put_u32(h + 29, p->pkt_no);
    c->adv_window = c->recv_window;
}

void retransmit(UDT_CONN* c, UDT_PACKET* p) {
    // Only the acknowledgement and window are brought up to date. Sequence number, packet number
    // and payload stay as first sent, so the receiver can recognise a copy it already has.
    le_put_u32(p->buffer + 17, c->rcv_nxt);
    le_put_u32(p->buffer + 21, c->recv_window);
    c->adv_window = c->recv_window;
    // A count above 0 later keeps acknowledge from timing this packet, as its acknowledgement
    // could belong to either transmission.
    ++p->retransmits;
    p->send_time = pw_now_ms();
    ++g.stats.retransmits;
    transmit(c, p);
    // The packet just sent carried rcv_nxt, so the delayed acknowledgement is no longer needed.
    c->ack_pending = 0;
}

void free_packet_list(LIST* list) {
    void* data = nullptr;
    while (list->size > 0 && list_pop(list, &data) == 0) packet_release(static_cast<UDT_PACKET*>(data));
}

// Returns the UDP buffers and records while walking the tree, and clears the nodes only
// afterwards, since the walk still needs their links.
void free_stored(UDT_CONN* c) {
    SET* ooo = &c->ooo;
    for (MAP_NODE* n = ooo->header.left; n != &ooo->header; n = map_next(ooo, n)) {
        auto* rp = static_cast<UDT_RECV_PACKET*>(n->data);
        ptl_udp_buffer_free(rp->udp_buffer);
        mpool_free(g.recv_pool, rp);
    }
    set_clear(ooo);
}

// ---- estimator and congestion window ----

void rtt_sample(UDT_RTT* rtt, uint32_t sample_ms) {
    // A sample of 0 becomes 1, because a min_rtt of 0 means that none has been taken. The upper
    // bound keeps the signed arithmetic below in range.
    const int32_t r = sample_ms == 0 ? 1 : static_cast<int32_t>(sample_ms > UDT_DEAD_MS ? UDT_DEAD_MS : sample_ms);
    rtt->last_rtt = static_cast<uint32_t>(r);
    if (rtt->min_rtt == 0 || static_cast<uint32_t>(r) < rtt->min_rtt) rtt->min_rtt = static_cast<uint32_t>(r);
    if (rtt->has_sample == 0) {
        rtt->rto = r < UDT_MIN_RTO_MS ? UDT_MIN_RTO_MS : r;
        rtt->rttvar = r;
        rtt->has_sample = 1;
        return;
    }
    // The deviation is measured against the average before this sample, so the old value is kept.
    // With srtt 100, rttvar 20 and a sample of 180, srtt becomes 110, rttvar 20 + (80 - 20) / 4 =
    // 35 and rto 110 + 140 = 250, before the cap.
    const int32_t old = rtt->srtt;
    rtt->srtt += (r - rtt->srtt) / 8;
    rtt->rttvar += (std::abs(r - old) - rtt->rttvar) / 4;
    const int32_t rto = rtt->srtt + 4 * rtt->rttvar;
    rtt->rto = rto > UDT_MAX_RTO_MS ? UDT_MAX_RTO_MS : rto;
}

// A time-out event: from the eleventh in a row the back-off doubles, up to
// its cap, so that rto x backoff stays far below 2^32 however long the far
// side is silent.
void rtt_timeout(UDT_RTT* rtt) {
    // Stops at the largest value instead of wrapping to 0, which would end the doubling.
    // acknowledge resets the count and puts the back-off at 2, so the eleventh time-out in a row
    // makes it 4, the next 8, up to the cap.
    if (rtt->timeouts < UINT32_MAX) ++rtt->timeouts;
    if (rtt->timeouts >= 11 && rtt->backoff < UDT_MAX_BACKOFF) rtt->backoff *= 2;
    if (rtt->backoff > UDT_MAX_BACKOFF) rtt->backoff = UDT_MAX_BACKOFF;
}

// Called once per acknowledged packet. Below ssthresh each adds a full segment, which about
// doubles the window per round trip. Above it the step is mss * mss / cwnd: with 1407 and a cwnd
// of 14070 that is 140 bytes, so ten packets add roughly one segment.
void cc_grow(UDT_CC* cc) {
    if (cc->cwnd < cc->ssthresh)
        cc->cwnd += cc->mss;
    else
        cc->cwnd += cc->mss * cc->mss / (cc->cwnd > 0 ? cc->cwnd : 1);
    if (cc->cwnd > cc->max_cwnd) cc->cwnd = cc->max_cwnd;
}

// Whether the round trip stands above its floor by a queue's delay (or
// nothing is known of it yet).
bool queue_on_path(const UDT_RTT* rtt) {
    // Without a measurement the answer is true, so that an early loss cuts the window.
    if (rtt->has_sample == 0 || rtt->min_rtt == 0) return true;
    // The margin is a quarter of the lowest round trip, but at least UDT_QUEUE_DELAY_MS, so that
    // small jitter on a short path does not pass for a queue. With a min_rtt of 400 and a quarter
    // of 100 above that minimum, a queue is assumed from 500 ms.
    const uint32_t margin = rtt->min_rtt / 4 > UDT_QUEUE_DELAY_MS ? rtt->min_rtt / 4 : UDT_QUEUE_DELAY_MS;
    return rtt->last_rtt >= rtt->min_rtt + margin;
}

// Lowers the window after a loss. A cwnd of 80000 gives an ssthresh of 70000, if that is above
// loss_floor. A hole continues at 70000 with slow growth; a time-out drops to 60000 and climbs
// back to 70000 a segment per packet. The products are formed in 64 bits so that they cannot
// overflow.
void cc_cut(UDT_CONN* c, bool timeout) {
    UDT_CC* cc = c->cc;
    const uint32_t seven_eighths = static_cast<uint32_t>(static_cast<uint64_t>(cc->cwnd) * 7 / 8);
    cc->ssthresh = seven_eighths > cc->loss_floor ? seven_eighths : cc->loss_floor;
    if (timeout) {
        const uint32_t three_quarters = static_cast<uint32_t>(static_cast<uint64_t>(cc->cwnd) * 3 / 4);
        cc->cwnd = three_quarters > cc->min_cwnd ? three_quarters : cc->min_cwnd;
    } else {
        cc->cwnd = cc->ssthresh;
    }
    update_send_window(c);
}

// A packet found lost (a hole of the selective acknowledgement, or the
// third duplicate acknowledgement). Losses of packets sent before the last
// cut are the same event; the window is cut only when a queue on the path
// explains the loss.
void loss_event(UDT_CONN* c, const UDT_PACKET* p) {
    // recover_seq is snd_nxt at the first loss of an event. If that was 9000, further losses of
    // packets below 9000 change nothing until process_ack sees an acknowledgement that reaches
    // 9000.
    if (c->in_recovery != 0 && seq_lt(p->seq, c->recover_seq)) return;
    c->in_recovery = 1;
    c->recover_seq = c->snd_nxt;
    if (queue_on_path(c->rtt)) {
        ++g.stats.loss_cuts;
        cc_cut(c, false);
    } else {
        // The loss still opened a recovery period above, so more holes from the same burst are not
        // judged again.
        ++g.stats.losses_kept;
    }
}

// ---- completion messages ----

int32_t post_to(UDT_CONN* c, MSG_HANDLER handler, uint32_t* id) {
    MSG_INFO info{};
    info.device = c->handle;
    info.flags = MSG_INFO_FLAGS;
    return asyn_post_msg(&info, handler, 1, 0, id);
}

int32_t on_sent_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t msg_id) {
    UDT_CONN* c = by_handle(info->device);
    if (code == MSG_CODE_CANCELLED || c == nullptr || c->sent_msg != msg_id) return 0;
    // The marks are cleared before the owner runs, because it may call udt_send from its handler,
    // and that call needs a free sent_msg to post its own completion. The connection is not used
    // after the handler.
    c->sent_msg = 0;
    const uint32_t length = c->send_pending;
    c->send_pending = 0;
    PTL_CONN* owner = c->owner;
    if (owner != nullptr && owner->ops != nullptr && owner->ops->on_sent != nullptr)
        owner->ops->on_sent(owner, 0, length);
    return 0;
}

void maybe_complete_send(UDT_CONN* c) {
    // Nothing to report, or a completion is already on its way. If posting fails, send_pending
    // stays set and a later call tries again.
    if (c->send_pending == 0 || c->sent_msg != 0) return;
    // What is in flight is bounded by the window: the owner may give more
    // as soon as little waits to go out.
    if (c->send_queue.size >= UDT_SEND_DONE_PACKETS) return;
    uint32_t id = 0;
    if (post_to(c, on_sent_msg, &id) == 0)
        c->sent_msg = id;
    else
        LOG_WARN(kLog, "send completion of %u not posted", c->local_id);
}

int32_t on_read_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t msg_id) {
    UDT_CONN* c = by_handle(info->device);
    if (code == MSG_CODE_CANCELLED || c == nullptr || c->read_msg != msg_id) return 0;
    // Cleared first, as udt_recv refuses a new read while it is set and the owner commonly asks
    // for the next one from this handler.
    c->read_msg = 0;
    owner_read_done(c->owner, c->read.mode, 0, c->read.length);
    return 0;
}

// ---- sending ----

// Sends packets in one go where the socket takes them at once; the rest
// through the queued send, one by one.
void transmit_many(UDT_CONN* c, UDT_PACKET* const* packets, uint32_t count) {
    // count must not exceed UDT_SEND_BATCH, the size of the arrays below.
    if (count == 0) return;
    const char* bufs[UDT_SEND_BATCH];
    uint32_t lens[UDT_SEND_BATCH];
    for (uint32_t i = 0; i < count; ++i) {
        bufs[i] = packets[i]->buffer;
        lens[i] = packets[i]->datagram_len;
    }
    c->last_send = pw_now_ms();
    const uint32_t sent = ptl_udp_send_now_many(bufs, lens, count, c->peer_ip, static_cast<uint16_t>(c->peer_port));
    // The first sent packets have left; the others go individually and in order, each with its own
    // reference if it has to be queued.
    for (uint32_t i = sent; i < count; ++i) transmit(c, packets[i]);
}

// Sends waiting packets as far as the window allows, oldest first. The caller needs no check of
// its own: an empty queue or a full window sends nothing.
void flush(UDT_CONN* c) {
    UDT_PACKET* batch[UDT_SEND_BATCH];
    uint32_t batched = 0;
    while (c->send_queue.size > 0) {
        auto* p = static_cast<UDT_PACKET*>(c->send_queue.sentinel.next->data);
        // Counted from the cumulative acknowledgement, so packets the peer holds beyond a gap
        // still use up window. With a send window of 4221 and 2814 bytes in flight there is room
        // for one more packet of 1407.
        const uint32_t in_flight = c->snd_nxt - c->snd_una;
        const uint32_t room = c->send_window > in_flight ? c->send_window - in_flight : 0;
        // Packets are not split, and a smaller one behind is not let through, since numbers are
        // given in queue order.
        if (p->payload_len > room) break;
        // Linked into inflight before it leaves the queue: if the push fails, the packet is still
        // queued for the next flush and has no number yet.
        if (list_push(&c->inflight, p) != 0) break;
        list_erase(&c->send_queue, c->send_queue.sentinel.next);
        // Numbers are given at the first transmission. This keeps inflight in ascending order of
        // seq and pkt_no, which the early exits in process_ack and retransmit_holes depend on.
        p->seq = c->snd_nxt;
        p->pkt_no = c->pkt_next;
        write_data_header(c, p);
        p->send_time = pw_now_ms();
        c->snd_nxt += p->payload_len;
        ++c->pkt_next;
        batch[batched++] = p;
        if (batched == UDT_SEND_BATCH) {
            transmit_many(c, batch, batched);
            batched = 0;
        }
    }
    transmit_many(c, batch, batched);
}

// Takes over the buffer only when it returns 0; on failure the caller still has to free it. The
// buffer must start with UDT_HEADER_SIZE bytes of room, which flush fills in later.
int32_t queue_packet(UDT_CONN* c, char* buffer, uint32_t datagram_len) {
    UDT_PACKET* p = pool_new<UDT_PACKET>(g.packet_pool);
    if (p == nullptr) return ERR_OUT_OF_MEMORY;
    p->buffer = buffer;
    p->datagram_len = datagram_len;
    p->payload_len = datagram_len - UDT_HEADER_SIZE;
    p->refs = 1;
    if (list_push(&c->send_queue, p) != 0) {
        mpool_free(g.packet_pool, p);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// ---- acknowledgements ----

// A retransmission still within its time-out: not sent again yet.
bool resent_lately(const UDT_CONN* c, const UDT_PACKET* p, uint32_t now) {
    const uint32_t rto = static_cast<uint32_t>(c->rtt->rto > 0 ? c->rtt->rto : 1);
    // send_time is renewed by each retransmission, so the time-out runs from the latest copy.
    return p->retransmits > 0 && now - p->send_time < rto;
}

// Packets the selective acknowledgement skipped while it holds packets at
// least UDT_SACK_LOSS_DISTANCE numbers later (up to top) are lost: sent
// again now, each at most once per time-out.
void retransmit_holes(UDT_CONN* c, uint32_t top) {
    const uint32_t now = pw_now_ms();
    for (LIST_NODE* n = c->inflight.sentinel.next; n != &c->inflight.sentinel; n = n->next) {
        auto* p = static_cast<UDT_PACKET*>(n->data);
        // True while top is at least UDT_SACK_LOSS_DISTANCE numbers ahead. If that distance were 3
        // and top 10, packet 7 would count as lost and packet 8 not yet. The list ascends, so the
        // first packet too close to top ends the walk.
        if (!seq_lt(p->pkt_no + (UDT_SACK_LOSS_DISTANCE - 1), top)) break;
        if (resent_lately(c, p, now)) continue;
        // The duplicate count starts over, so acknowledgements that arrived before this copy do
        // not trigger another one.
        p->dup_acks = 0;
        retransmit(c, p);
        ++g.stats.hole_retransmits;
        loss_event(c, p);
    }
}

// Common form of a separate acknowledgement and of the one carried in a data packet. The latter
// has no snd_nxt, no highest number and no bitmap, hence the two flags and the null pointer.
struct AckFields {
    uint32_t snd_nxt;
    bool has_snd_nxt;
    uint32_t ack;
    uint32_t window;
    uint32_t highest;
    bool has_highest;
    uint32_t bitmap_first;
    uint32_t bitmap_bits;
    const uint8_t* bitmap;
};

// Settles one packet the peer has. The caller unlinks it from inflight first, because the release
// at the end may free it.
void acknowledge(UDT_CONN* c, UDT_PACKET* p, const AckFields& f) {
    // A packet sent more than once gives no round-trip sample, does not end the back-off and does
    // not grow the window, since it is unclear which copy arrived.
    if (p->retransmits == 0) {
        // Only the packet with the highest sequence number the peer reports is timed. Others
        // covered by the same acknowledgement may have waited at the peer, which would inflate the
        // estimate.
        if (f.has_highest && p->seq == f.highest) rtt_sample(c->rtt, pw_now_ms() - p->send_time);
        c->rtt->timeouts = 0;
        c->rtt->backoff = 2;
        // The window grows while it is what holds the sender back.
        if (c->cc->cwnd < c->peer_window + c->cc->mss) cc_grow(c->cc);
    }
    packet_release(p);
}

int32_t process_ack(UDT_CONN* c, const AckFields& f) {
    if (c->state != UDT_STATE_ESTABLISHED) return ERR_GENERIC;
    // The peer's next number shows how far it has sent, even if those packets have not arrived
    // here. send_ack reports the value back as the highest number seen.
    if (f.has_snd_nxt && seq_gt(f.snd_nxt, c->seq_highest)) c->seq_highest = f.snd_nxt;
    c->last_recv = pw_now_ms();
    // Refuses an acknowledgement that goes backwards, one for data not sent yet, and one that
    // moves the window's right edge back. With snd_una 1000 and a window of 5000 the edge is 6000:
    // ack 1000 with window 4000 is refused as reordered, ack 2000 with window 4000 is accepted.
    if (seq_lt(f.ack, c->snd_una) || seq_lt(f.ack + f.window, c->snd_una + c->peer_window) ||
        seq_gt(f.ack, c->snd_nxt)) {
        ++g.stats.acks_rejected;
        return ERR_GENERIC;
    }
    // Cumulative.
    while (c->inflight.size > 0) {
        auto* p = static_cast<UDT_PACKET*>(c->inflight.sentinel.next->data);
        // A packet counts once its last byte is covered; a partly covered one stays in flight
        // whole.
        if (seq_gt(p->seq + p->payload_len, f.ack)) break;
        list_erase(&c->inflight, c->inflight.sentinel.next);
        acknowledge(c, p, f);
    }
    // Selective: bit i stands for packet number first + i.
    uint32_t top = 0;  // highest packet number reported held
    bool any_held = false;
    if (f.bitmap_bits > 0 && f.bitmap != nullptr) {
        // Searches from the end for the last set bit. Bit 0 of the map is the top bit of the first
        // byte, so with first 20 and bytes 0xA0 the highest held packet is 22.
        for (uint32_t byte = (f.bitmap_bits + 7) / 8; byte-- > 0 && !any_held;) {
            if (f.bitmap[byte] == 0) continue;
            for (uint32_t bit = 8; bit-- > 0;) {
                const uint32_t i = byte * 8 + bit;
                if (i < f.bitmap_bits && (f.bitmap[byte] & (0x80u >> bit))) {
                    top = f.bitmap_first + i;
                    any_held = true;
                    break;
                }
            }
        }
        LIST_NODE* n = c->inflight.sentinel.next;
        while (n != &c->inflight.sentinel) {
            // Read before the node may be erased below.
            LIST_NODE* next = n->next;
            auto* p = static_cast<UDT_PACKET*>(n->data);
            const uint32_t i = p->pkt_no - f.bitmap_first;
            // Must come before i is used: for a packet number below the bitmap's start the
            // unsigned difference has wrapped.
            if (seq_lt(p->pkt_no, f.bitmap_first)) {
                n = next;
                continue;
            }
            // The list ascends by packet number, so the rest lies beyond the bitmap too.
            if (i >= f.bitmap_bits) break;
            if (f.bitmap[i / 8] & (0x80u >> (i % 8))) {
                list_erase(&c->inflight, n);
                acknowledge(c, p, f);
            }
            n = next;
        }
    }
    // Selectively acknowledged packets do not move snd_una; only the cumulative number does, as
    // the gap before them is still open.
    c->snd_una = f.ack;
    c->peer_window = f.window;
    if (c->in_recovery != 0 && !seq_lt(f.ack, c->recover_seq)) c->in_recovery = 0;
    update_send_window(c);
    if (any_held) {
        // Kept for tick, which looks for holes again when no further acknowledgement arrives.
        if (c->has_sack_top == 0 || seq_gt(top, c->sack_top)) c->sack_top = top;
        c->has_sack_top = 1;
        // The packets the peer holds have just been removed, so what is left in flight below top
        // really is missing.
        retransmit_holes(c, top);
    }
    if (c->inflight.size > 0) {
        auto* head = static_cast<UDT_PACKET*>(c->inflight.sentinel.next->data);
        // Counts the acknowledgements that left this packet at the head. The test is for exactly
        // 3, so further ones do not send it again; it covers gaps too close to top for
        // retransmit_holes.
        if (++head->dup_acks == 3 && !resent_lately(c, head, pw_now_ms())) {
            retransmit(c, head);
            loss_event(c, head);
        }
    }
    // The window may have opened: what waits goes out now (or at the end of
    // the batch) rather than at the next tick.
    if (g.batch_depth > 0) {
        c->flush_owed = 1;
        batch_mark(c);
        return 0;
    }
    flush(c);
    maybe_complete_send(c);
    return 0;
}

// One in-order packet waits for its acknowledgement: a second one, or the
// delay, sends it.
void delay_ack(UDT_CONN* c) {
    c->ack_pending = 1;
    // With a short time-out the delay is a third of it, so the acknowledgement arrives before the
    // peer would resend: an rto of 90 ms gives 30 ms when it is within the short limit. tick sends
    // it, so it may go out up to a tick later.
    const uint32_t rto = c->rtt != nullptr ? static_cast<uint32_t>(c->rtt->rto) : UDT_ACK_DELAY_MS * 3;
    c->ack_due = pw_now_ms() + (rto <= UDT_SHORT_ACK_RTO_MS ? rto / 3 : UDT_ACK_DELAY_MS);
}

// ---- reading ----

void serve_read(UDT_CONN* c) {
    // Copies delivered bytes into the owner's buffer. It runs when a read is requested and again
    // when data is delivered, so a read larger than what is stored fills up over several calls.
    if (c->read.active == 0) return;
    SET* ooo = &c->ooo;
    while (c->read.copied < c->read.length && seq_lt(c->read_pos, c->rcv_nxt) && ooo->size > 0) {
        MAP_NODE* n = ooo->header.left;
        auto* rp = static_cast<UDT_RECV_PACKET*>(n->data);
        // A read may have ended inside this packet. With seq 5000, 1407 bytes and read_pos 5400,
        // the copy starts at offset 400 and 1007 bytes remain.
        const uint32_t off = c->read_pos - rp->seq;
        if (seq_lt(c->read_pos, rp->seq) || off >= rp->payload_len) break;  // cannot happen: kept contiguous
        uint32_t take = rp->payload_len - off;
        if (take > c->read.length - c->read.copied) take = c->read.length - c->read.copied;
        if (take > c->rcv_nxt - c->read_pos) take = c->rcv_nxt - c->read_pos;
        std::memcpy(c->read.buffer + c->read.copied, rp->payload + off, take);
        c->read.copied += take;
        c->read_pos += take;
        // The window shrinks on delivery and opens again here, as the owner reads; an owner that
        // stops reading therefore stops the sender.
        c->recv_window += take;
        if (off + take == rp->payload_len) {
            set_erase_node(ooo, n);
            ptl_udp_buffer_free(rp->udp_buffer);
            mpool_free(g.recv_pool, rp);
        }
    }
    // A window that had closed below two packets reopens: the far side may
    // be waiting with nothing in flight, so it is told now.
    if (c->state == UDT_STATE_ESTABLISHED && c->adv_window < 2 * UDT_MAX_PAYLOAD &&
        c->recv_window >= 2 * UDT_MAX_PAYLOAD) {
        send_ack(c);
        // Nobody acknowledges an acknowledgement, so this announcement may be lost unnoticed. tick
        // repeats it until the count runs out or udt_on_data sees new data from the peer.
        c->window_updates = UDT_WINDOW_UPDATES - 1;
        c->window_update_at = pw_now_ms();
    }
    if (c->read.copied < c->read.length) return;
    // The read is complete, yet udt_recv still refuses another one until on_read_msg has cleared
    // read_msg.
    c->read.active = 0;
    uint32_t id = 0;
    if (post_to(c, on_read_msg, &id) == 0)
        c->read_msg = id;
    else
        LOG_WARN(kLog, "read completion of %u not posted", c->local_id);
}

// Delivers the stored packets that continue the stream at rcv_nxt; stored
// packets that overlap what was delivered are dropped.
void deliver_in_order(UDT_CONN* c, UDT_RECV_PACKET* first) {
    // Starts at the packet just stored. With rcv_nxt 1000 and packets of 500 bytes at 1000, 1500
    // and 3000, it advances to 2000 and stops at the gap. Delivered packets stay in the set until
    // serve_read has copied them out.
    SET* ooo = &c->ooo;
    MAP_NODE* n = nullptr;
    set_find_node(ooo, first, &n);
    while (n != nullptr && n != &ooo->header) {
        auto* rp = static_cast<UDT_RECV_PACKET*>(n->data);
        if (rp->seq != c->rcv_nxt) break;
        c->rcv_nxt += rp->payload_len;
        // Stored packets beyond a gap do not reduce the window; the bytes are charged when they
        // become deliverable. The clamp prevents a wrap to a huge window.
        c->recv_window = c->recv_window > rp->payload_len ? c->recv_window - rp->payload_len : 0;
        c->pkt_first_missing = rp->pkt_no + 1;
        n = map_next(ooo, n);
        // A packet that begins below the new rcv_nxt overlaps delivered bytes. Left in place, it
        // would break the contiguous run that serve_read walks over.
        while (n != &ooo->header && seq_lt(static_cast<UDT_RECV_PACKET*>(n->data)->seq, c->rcv_nxt)) {
            MAP_NODE* next = map_next(ooo, n);
            auto* junk = static_cast<UDT_RECV_PACKET*>(n->data);
            set_erase_node(ooo, n);
            ptl_udp_buffer_free(junk->udp_buffer);
            mpool_free(g.recv_pool, junk);
            n = next;
        }
    }
}

// ---- connection records ----

void stop_timer(UDT_CONN* c) {
    if (c->timer != 0) asyn_cancel_timer(c->timer);
    // With the id cleared, a tick already under way fails the comparison in on_timer.
    c->timer = 0;
}

int32_t on_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t msg_id);

// A connection has one timer at a time: starting one replaces the other, so the change from
// connect retries to the regular tick needs no separate stop.
int32_t start_timer(UDT_CONN* c, uint32_t interval_ms) {
    stop_timer(c);
    uint32_t id = 0;
    const int32_t ret = asyn_start_timer(on_timer, MSG_REPEAT_FOREVER, interval_ms, c->handle, nullptr, &id);
    if (ret == 0) c->timer = id;
    return ret;
}

// Step 7 of the open, without the owner's handler (the caller calls it last).
int32_t establish(UDT_CONN* c) {
    // The caller must have set peer_window, rcv_nxt and read_pos from the peer's connect before
    // this. On failure the connection is closed but not freed; what was allocated stays attached
    // for udt_close.
    c->cc = pool_new<UDT_CC>(g.cc_pool);
    c->rtt = pool_new<UDT_RTT>(g.rtt_pool);
    if (c->cc == nullptr || c->rtt == nullptr) {
        stop_timer(c);
        c->state = UDT_STATE_CLOSED;
        return ERR_OUT_OF_MEMORY;
    }
    *c->cc = UDT_CC{UDT_MAX_PAYLOAD,      UDT_MAX_PAYLOAD, 320 * UDT_MAX_PAYLOAD,
                    16 * UDT_MAX_PAYLOAD, UDT_MAX_PAYLOAD, UDT_MAX_CWND_PACKETS * UDT_MAX_PAYLOAD};
    *c->rtt = UDT_RTT{0, 3000, 3000, 0, 2, 0, 0, 0};
    // The connect used up the initial number, so the first data byte is one above it. udt_accept
    // and udt_handle_connect add the same 1 on the receiving side.
    c->snd_nxt = c->isn + 1;
    c->snd_una = c->isn + 1;
    // Packet numbers start at 1 on both sides and count packets, while sequence numbers count
    // bytes.
    c->pkt_next = 1;
    c->pkt_first_missing = 1;
    c->pkt_highest = 1;
    c->last_recv = pw_now_ms();
    update_send_window(c);
    const int32_t ret = start_timer(c, UDT_TICK_MS);
    if (ret != 0) {
        c->state = UDT_STATE_CLOSED;
        return ret;
    }
    c->state = UDT_STATE_ESTABLISHED;
    return 0;
}

void connect_retry(UDT_CONN* c) {
    // tries is 0 after the first send, so UDT_CONNECT_SENDS is the total number of sends and the
    // timer tick after the last one gives up.
    if (c->tries + 1 < UDT_CONNECT_SENDS) {
        ++c->tries;
        send_connect(c, c->state == UDT_STATE_CONNECT_RECEIVED ? UDT_CONNECT_ANSWER : UDT_CONNECT_REQUEST);
        return;
    }
    stop_timer(c);
    c->state = UDT_STATE_CLOSED;
    owner_connected(c, ERR_GENERIC);
}

void retransmit_check(UDT_CONN* c, uint32_t now) {
    // Computed in 64 bits, as the product is compared with an elapsed time and must not wrap. An
    // rto of 300 ms with a back-off of 2 waits 600 ms.
    const uint64_t timeout = static_cast<uint64_t>(c->rtt->rto > 0 ? c->rtt->rto : 1) * c->rtt->backoff;
    bool any = false;
    for (LIST_NODE* n = c->inflight.sentinel.next; n != &c->inflight.sentinel; n = n->next) {
        auto* p = static_cast<UDT_PACKET*>(n->data);
        // Skips instead of stopping: a retransmission renews send_time, so an older packet may be
        // due later than the one behind it.
        if (static_cast<uint64_t>(now - p->send_time) <= timeout) continue;
        if (seq_lt(p->seq, c->snd_una) || !seq_lt(p->seq, c->snd_una + c->send_window)) break;
        p->dup_acks = 0;
        retransmit(c, p);
        any = true;
    }
    if (!any) return;
    // However many packets were sent again in this pass, it counts as one time-out, with one
    // window cut and one step of the back-off.
    ++g.stats.timeouts;
    cc_cut(c, true);
    rtt_timeout(c->rtt);
}

void tick(UDT_CONN* c) {
    const uint32_t now = pw_now_ms();
    flush(c);
    // A hole whose retransmission was lost too is sent again after a
    // time-out, without waiting for the doubled one of retransmit_check: the
    // sender may be held by the window with no acknowledgement to come.
    if (c->has_sack_top != 0) retransmit_holes(c, c->sack_top);
    retransmit_check(c, now);
    // Anything sent renews last_send, so keepalives go out just on an otherwise silent connection.
    if (now - c->last_send >= UDT_KEEPALIVE_MS) send_ctrl(c, UDT_CMD_KEEPALIVE);
    if (c->ack_pending != 0 && time_reached(now, c->ack_due)) send_ack(c);
    if (c->window_updates > 0 && now - c->window_update_at >= UDT_WINDOW_UPDATE_MS) {
        --c->window_updates;
        c->window_update_at = now;
        send_ack(c);
    }
    if (now - c->last_recv >= UDT_DEAD_MS && c->silent_reported == 0) {
        // Reported once, as a failed command read, whichever mode was in use. The connection is
        // not closed here; that is left to the owner. This must stay the last step of tick,
        // because the handler may free the connection.
        c->silent_reported = 1;
        owner_read_done(c->owner, UDT_READ_CMD, UDT_ERR_SILENT, 0);
    }
}

int32_t on_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t msg_id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    UDT_CONN* c = by_handle(info->device);
    // The id check drops a tick from a timer that has been replaced or stopped since.
    if (c == nullptr || c->timer != msg_id) return 0;
    if (c->state == UDT_STATE_CONNECT_SENT || c->state == UDT_STATE_CONNECT_RECEIVED)
        connect_retry(c);
    else if (c->state == UDT_STATE_ESTABLISHED)
        tick(c);
    return 0;
}

// The connection a datagram names, when it also comes from its far address.
UDT_CONN* find_from(uint16_t receiver_id, uint16_t sender_id, uint32_t sender_hash, uint32_t ip, uint16_t port) {
    // udt_add refuses the pair 0 and 0, so no connection can have it.
    if (receiver_id == 0 && sender_id == 0) {
        ++g.stats.dropped_stream_zero;
        return nullptr;
    }
    // The sender's ids are mirrored: its receiver_id is the local id here. The hash tells apart
    // peers that chose equal ids.
    UDT_CONN* c = udt_find(receiver_id, sender_id, sender_hash);
    if (c == nullptr) {
        ++g.stats.dropped_no_stream;
        return nullptr;
    }
    // Matching ids are not enough; the datagram must also come from the address and port the
    // connection was opened with.
    if (udt_from_peer(c, ip, port) == 0) {
        ++g.stats.dropped_foreign;
        return nullptr;
    }
    return c;
}

}  // namespace

// ---- readers ----

int32_t udt_parse_connect(const char* buf, uint32_t len, UDT_CONNECT_PKT* out) {
    // Longer datagrams are accepted and the extra bytes ignored; the fields read below end at byte
    // 28.
    if (buf == nullptr || out == nullptr || len < UDT_CONNECT_MIN_SIZE) return ERR_GENERIC;
    if (static_cast<uint8_t>(buf[4]) != UDT_CMD_CONNECT) return ERR_GENERIC;
    out->version = le_get_u32(buf);
    if (out->version < UDT_MIN_VERSION) return ERR_GENERIC;
    out->flag = le_get_u32(buf + 5);
    out->sender_id = le_get_u16(buf + 9);
    out->receiver_id = le_get_u16(buf + 11);
    out->sender_hash = le_get_u32(buf + 13);
    out->seq = le_get_u32(buf + 17);
    out->ack = le_get_u32(buf + 21);
    out->window = le_get_u32(buf + 25);
    return 0;
}

int32_t udt_parse_ctrl(const char* buf, uint32_t len, UDT_CTRL_PKT* out) {
    if (buf == nullptr || out == nullptr || len < UDT_CTRL_SIZE) return ERR_GENERIC;
    out->command = static_cast<uint8_t>(buf[4]);
    if (out->command != UDT_CMD_RESET && out->command != UDT_CMD_KEEPALIVE) return ERR_GENERIC;
    out->version = le_get_u32(buf);
    if (out->version < UDT_MIN_VERSION) return ERR_GENERIC;
    out->sender_id = le_get_u16(buf + 5);
    out->receiver_id = le_get_u16(buf + 7);
    out->sender_hash = le_get_u32(buf + 9);
    return 0;
}

int32_t udt_parse_data(const char* buf, uint32_t len, UDT_DATA_PKT* out) {
    // A data packet needs at least one payload byte, hence the comparison with <=.
    if (buf == nullptr || out == nullptr || len <= UDT_HEADER_SIZE) return ERR_GENERIC;
    if (static_cast<uint8_t>(buf[4]) != UDT_CMD_DATA) return ERR_GENERIC;
    out->version = le_get_u32(buf);
    if (out->version < UDT_MIN_VERSION) return ERR_GENERIC;
    out->sender_id = le_get_u16(buf + 5);
    out->receiver_id = le_get_u16(buf + 7);
    out->sender_hash = le_get_u32(buf + 9);
    out->seq = le_get_u32(buf + 13);
    out->ack = le_get_u32(buf + 17);
    out->window = le_get_u32(buf + 21);
    out->payload_len = le_get_u32(buf + 25);
    out->pkt_no = le_get_u32(buf + 29);
    // The stated length must equal what arrived, so a truncated or padded datagram is refused and
    // later copies stay within the buffer.
    if (out->payload_len != len - UDT_HEADER_SIZE || out->payload_len > UDT_MAX_PAYLOAD) return ERR_GENERIC;
    // Points into the received buffer, so it is valid only as long as that buffer is kept.
    out->payload = buf + UDT_HEADER_SIZE;
    return 0;
}

int32_t udt_parse_ack(const char* buf, uint32_t len, UDT_ACK_PKT* out) {
    if (buf == nullptr || out == nullptr || len < UDT_ACK_HEAD_SIZE) return ERR_GENERIC;
    if (static_cast<uint8_t>(buf[4]) != UDT_CMD_ACK) return ERR_GENERIC;
    out->version = le_get_u32(buf);
    if (out->version < UDT_MIN_VERSION) return ERR_GENERIC;
    out->sender_id = le_get_u16(buf + 5);
    out->receiver_id = le_get_u16(buf + 7);
    out->sender_hash = le_get_u32(buf + 9);
    out->window = le_get_u32(buf + 13);
    out->snd_nxt = le_get_u32(buf + 17);
    out->ack = le_get_u32(buf + 21);
    out->highest = le_get_u32(buf + 25);
    out->bitmap_first = le_get_u32(buf + 29);
    out->bitmap_bits = le_get_u32(buf + 33);
    // The remaining bytes times 8 must lie in [bits, bits + 7].
    const uint64_t rest_bits = static_cast<uint64_t>(len - UDT_ACK_HEAD_SIZE) * 8;
    // Exactly the bytes the bits need are allowed: 9 bits take 2 bytes, and 3 bytes are refused.
    // process_ack relies on this when it indexes the bitmap. The sums are 64-bit so that a large
    // bit count cannot wrap.
    if (rest_bits < out->bitmap_bits || rest_bits > static_cast<uint64_t>(out->bitmap_bits) + 7) return ERR_GENERIC;
    out->bitmap = out->bitmap_bits > 0 ? reinterpret_cast<const uint8_t*>(buf + UDT_ACK_HEAD_SIZE) : nullptr;
    return 0;
}

uint32_t udt_peer_hash(const char* peer_id) {
    uint32_t h = 0;
    if (peer_id == nullptr) return 0;
    // Uses at most 16 characters and stops at a terminator, so shorter ids need no padding.
    for (uint32_t i = 0; i < 16 && peer_id[i] != '\0'; ++i) h = pw_hash_step(h, static_cast<uint8_t>(peer_id[i]));
    return h;
}

// ---- module ----

int32_t udt_module_init(void) {
    if (g.ready) return 0;
    g = Module{};
    uint32_t seconds = 0;
    pw_time(&seconds);
    std::minstd_rand rng(seconds ^ (pw_now_ms() << 8) ^ 0x5bd1e995u);
    // Connection ids and sequence numbers start at points derived from the clock, so they differ
    // from one run to the next.
    g.next_id = static_cast<uint16_t>(rng());
    g.seq_base = static_cast<uint32_t>(rng()) ^ (static_cast<uint32_t>(rng()) << 16);
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    if (pw_get_peer_id(peer_id, sizeof peer_id) != 0) peer_id[0] = '\0';
    g.own_hash = udt_peer_hash(peer_id);
    set_init(&g.table, compare_key);
    map_init(&g.handles, map_compare_pointer);
    int32_t ret = bitmap_init_size(&g.scratch, UDT_SCRATCH_BITS);
    if (ret == 0) ret = mpool_create(sizeof(UDT_CONN), 16, 0, &g.conn_pool);
    if (ret == 0) ret = mpool_create(sizeof(UDT_PACKET), 256, 0, &g.packet_pool);
    if (ret == 0) ret = mpool_create(sizeof(UDT_RECV_PACKET), 256, 0, &g.recv_pool);
    if (ret == 0) ret = mpool_create(sizeof(UDT_CC), 16, 0, &g.cc_pool);
    if (ret == 0) ret = mpool_create(sizeof(UDT_RTT), 16, 0, &g.rtt_pool);
    // Set before the result is checked, because udt_module_uninit returns at once while it is
    // false and the parts already created would not be released.
    g.ready = true;
    if (ret != 0) {
        udt_module_uninit();
        return ret;
    }
    return 0;
}

int32_t udt_module_uninit(void) {
    if (!g.ready) return 0;
    // udt_close removes the handle, so the loop takes the first entry until the map is empty. The
    // pools have to outlive it, as the records go back to them.
    while (g.handles.size > 0) {
        auto* pair = static_cast<PAIR*>(g.handles.header.left->data);
        auto* c = static_cast<UDT_CONN*>(pair->value);
        // The owner outlives the connection here, so its pointer is cleared before the record is
        // freed; no handler is called.
        if (c->owner != nullptr && c->owner->device == c) c->owner->device = nullptr;
        udt_close(c);
    }
    set_clear(&g.table);
    map_clear(&g.handles);
    bitmap_uninit(&g.scratch);
    mpool_destroy(g.conn_pool);
    mpool_destroy(g.packet_pool);
    mpool_destroy(g.recv_pool);
    mpool_destroy(g.cc_pool);
    mpool_destroy(g.rtt_pool);
    g = Module{};
    return 0;
}

uint16_t udt_next_conn_id(void) {
    // Skips 0 on the wrap, so 65535 is followed by 1; id 0 is left to mean not known.
    if (++g.next_id == 0) ++g.next_id;
    return g.next_id;
}

// ---- connections ----

int32_t udt_create(UDT_CONN** conn, uint16_t local_id, uint16_t remote_id, uint32_t peer_hash, PTL_CONN* owner) {
    if (conn == nullptr) return ERR_INVALID_ARGUMENT;
    *conn = nullptr;
    if (!g.ready) return ERR_GENERIC;
    // UDP streams are refused on a connection that goes through a WAP proxy.
    if (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) return ERR_GENERIC;
    UDT_CONN* c = pool_new<UDT_CONN>(g.conn_pool);
    if (c == nullptr) return ERR_OUT_OF_MEMORY;
    c->local_id = local_id;
    c->remote_id = remote_id;
    c->peer_hash = peer_hash;
    c->state = UDT_STATE_NEW;
    c->owner = owner;
    c->recv_window = UDT_INITIAL_RECV_WINDOW;
    c->adv_window = UDT_INITIAL_RECV_WINDOW;
    // Successive connections start UDT_SEQ_STEP apart, which keeps late packets of one from
    // falling into the number range of the next.
    g.seq_base += UDT_SEQ_STEP;
    c->snd_nxt = g.seq_base;
    c->isn = g.seq_base;
    list_init(&c->send_queue);
    list_init(&c->inflight);
    set_init(&c->ooo, compare_seq);
    if (++g.next_handle == 0) ++g.next_handle;
    c->handle = g.next_handle;
    // From here timers and messages can find the connection. Datagrams cannot until udt_add enters
    // it in the table.
    PAIR pair{handle_key(c->handle), c};
    if (map_insert(&g.handles, &pair) != 0) {
        mpool_free(g.conn_pool, c);
        return ERR_OUT_OF_MEMORY;
    }
    *conn = c;
    return 0;
}

int32_t udt_add(UDT_CONN* conn) {
    if (conn == nullptr || (conn->local_id == 0 && conn->remote_id == 0)) return ERR_INVALID_ARGUMENT;
    const int32_t ret = set_insert(&g.table, conn);
    // Set only on success. If an equal key is already there, this connection stays unmarked, and
    // udt_close will not erase the other one, which compares equal.
    if (ret == 0) conn->in_table = 1;
    return ret;
}

UDT_CONN* udt_find(uint16_t local_id, uint16_t remote_id, uint32_t peer_hash) {
    if (!g.ready) return nullptr;
    UDT_CONN key{};
    key.local_id = local_id;
    key.remote_id = remote_id;
    key.peer_hash = peer_hash;
    void* found = nullptr;
    set_find(&g.table, &key, &found);
    return static_cast<UDT_CONN*>(found);
}

int32_t udt_from_peer(const UDT_CONN* conn, uint32_t ip, uint16_t port) {
    // A peer_ip of 0 means neither connect nor accept has run, and then no address matches.
    return conn != nullptr && conn->peer_ip != 0 && conn->peer_ip == ip && conn->peer_port == port ? 1 : 0;
}

int32_t udt_connect(UDT_CONN* conn, uint32_t ip, uint16_t port) {
    if (conn == nullptr || ip == 0 || port == 0) return ERR_INVALID_ARGUMENT;
    if (conn->state != UDT_STATE_NEW) return ERR_GENERIC;
    conn->peer_ip = ip;
    conn->peer_port = port;
    conn->state = UDT_STATE_CONNECT_SENT;
    conn->tries = 0;
    const int32_t ret = start_timer(conn, UDT_CONNECT_RETRY_MS);
    if (ret != 0) return ret;
    // The result is ignored, since the retry timer started above sends the request again if this
    // one is lost.
    send_connect(conn, UDT_CONNECT_REQUEST);
    return 0;
}

int32_t udt_accept(UDT_CONN* conn, const UDT_CONNECT_PKT* connect, uint32_t ip, uint16_t port) {
    if (conn == nullptr || connect == nullptr || ip == 0 || port == 0) return ERR_INVALID_ARGUMENT;
    if (conn->state != UDT_STATE_NEW) return ERR_GENERIC;
    conn->peer_ip = ip;
    conn->peer_port = port;
    conn->peer_window = connect->window;
    // A connect with number 5000 makes 5001 the first byte expected. The open is not complete yet:
    // udt_on_ack calls establish when the peer acknowledges our answer.
    conn->rcv_nxt = connect->seq + 1;
    conn->read_pos = conn->rcv_nxt;
    conn->seq_highest = connect->seq;
    conn->last_recv = pw_now_ms();
    conn->state = UDT_STATE_CONNECT_RECEIVED;
    conn->tries = 0;
    const int32_t ret = start_timer(conn, UDT_CONNECT_RETRY_MS);
    if (ret != 0) return ret;
    send_connect(conn, UDT_CONNECT_ANSWER);
    return 0;
}

int32_t udt_send(UDT_CONN* conn, char* buffer, uint32_t length) {
    // From here on the buffer belongs to this function, also when it fails. length includes the
    // UDT_HEADER_SIZE bytes the caller leaves free at the front, and on_sent later reports that
    // same length.
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (conn == nullptr || length <= UDT_HEADER_SIZE) {
        pw_free(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    if (conn->state != UDT_STATE_ESTABLISHED) {
        pw_free(buffer);
        return ERR_GENERIC;
    }
    int32_t ret = 0;
    if (length <= UDT_MSS) {
        // A buffer that fits one datagram is sent in place, without a copy.
        ret = queue_packet(conn, buffer, length);
        if (ret != 0) pw_free(buffer);
    } else {
        // Cut into fresh datagrams of at most 1407 payload bytes each.
        const char* payload = buffer + UDT_HEADER_SIZE;
        uint32_t left = length - UDT_HEADER_SIZE;
        while (left > 0 && ret == 0) {
            // A payload of 3000 bytes becomes packets of 1407, 1407 and 186, each with its own
            // room for a header.
            const uint32_t take = left < UDT_MAX_PAYLOAD ? left : UDT_MAX_PAYLOAD;
            void* mem = nullptr;
            ret = pw_malloc(UDT_HEADER_SIZE + take, &mem);
            if (ret != 0 || mem == nullptr) {
                ret = ERR_OUT_OF_MEMORY;
                break;
            }
            std::memcpy(static_cast<char*>(mem) + UDT_HEADER_SIZE, payload, take);
            ret = queue_packet(conn, static_cast<char*>(mem), UDT_HEADER_SIZE + take);
            if (ret != 0) pw_free(mem);
            payload += take;
            left -= take;
        }
        pw_free(buffer);
    }
    if (ret != 0) return ret;
    // Set, not added to, so the owner should wait for on_sent before it hands over the next
    // buffer.
    conn->send_pending = length;
    flush(conn);
    maybe_complete_send(conn);
    return 0;
}

int32_t udt_recv(UDT_CONN* conn, uint32_t mode, char* buffer, uint32_t length) {
    if (conn == nullptr || buffer == nullptr || length == 0 || mode > UDT_READ_TAIL) return ERR_INVALID_ARGUMENT;
    if (conn->state != UDT_STATE_ESTABLISHED) return ERR_GENERIC;
    // One read at a time, including the span in which its completion message is still on the way.
    if (conn->read.active != 0 || conn->read_msg != 0) return ERR_GENERIC;
    // The owner's buffer is filled directly, possibly over many datagrams, so it must stay valid
    // until the read completes or the connection is closed.
    conn->read = UDT_READ{mode, buffer, length, 0, 1};
    serve_read(conn);
    return 0;
}

int32_t udt_close(UDT_CONN* conn) {
    if (conn == nullptr) return 0;
    // Decided before the state is overwritten. A connection that was never opened has no peer to
    // tell.
    const bool reset = conn->peer_ip != 0 && conn->state != UDT_STATE_NEW;
    conn->state = UDT_STATE_CLOSED;
    // Erased by key, so this must happen while the ids and hash are intact and only if this record
    // is the one entered.
    if (conn->in_table != 0) set_erase(&g.table, conn);
    map_erase(&g.handles, handle_key(conn->handle));
    stop_timer(conn);
    if (conn->sent_msg != 0) asyn_cancel_msg(conn->sent_msg);
    if (conn->read_msg != 0) asyn_cancel_msg(conn->read_msg);
    mpool_free(g.cc_pool, conn->cc);
    mpool_free(g.rtt_pool, conn->rtt);
    // A packet still in a queued send survives this, because that send holds its own reference
    // until on_packet_sent.
    free_packet_list(&conn->send_queue);
    free_packet_list(&conn->inflight);
    free_stored(conn);
    // Sent last, but before the record is freed, as it reads the ids and the address from it. No
    // owner handler is called on a close.
    if (reset) send_ctrl(conn, UDT_CMD_RESET);
    mpool_free(g.conn_pool, conn);
    return 0;
}

// ---- received datagrams ----

int32_t udt_handle_connect(UDT_CONN* c, const UDT_CONNECT_PKT* pkt) {
    if (c == nullptr || pkt == nullptr) return ERR_INVALID_ARGUMENT;
    if (c->state == UDT_STATE_NEW) return 0;
    c->last_recv = pw_now_ms();
    if (pkt->flag == UDT_CONNECT_REQUEST) {
        // The peer repeats its request because our answer has not reached it, so the answer goes
        // out again without waiting for the timer. In other states a repeated request needs
        // nothing.
        if (c->state == UDT_STATE_CONNECT_RECEIVED) send_connect(c, UDT_CONNECT_ANSWER);
        return 0;
    }
    if (pkt->flag != UDT_CONNECT_ANSWER) return ERR_GENERIC;
    if (c->state == UDT_STATE_ESTABLISHED) {
        // The far side did not hear our acknowledgement of its answer and is
        // still waiting to establish: acknowledge again.
        if (seq_lt(pkt->seq, c->rcv_nxt)) send_ack(c);
        return 0;
    }
    if (c->state != UDT_STATE_CONNECT_SENT) return 0;
    stop_timer(c);
    c->peer_window = pkt->window;
    c->rcv_nxt = pkt->seq + 1;
    c->read_pos = c->rcv_nxt;
    c->seq_highest = pkt->seq;
    const int32_t ret = establish(c);
    // This acknowledgement completes the open on the accepting side, which waits for it in
    // udt_on_ack. The owner is told afterwards, because its handler may close the connection.
    if (ret == 0) send_ack(c);
    owner_connected(c, ret);
    return 0;
}

int32_t udt_on_reset(const char* buf, uint32_t len, uint32_t ip, uint16_t port) {
    UDT_CTRL_PKT pkt;
    if (udt_parse_ctrl(buf, len, &pkt) != 0 || pkt.command != UDT_CMD_RESET) {
        ++g.stats.dropped_malformed;
        return ERR_GENERIC;
    }
    UDT_CONN* c = find_from(pkt.receiver_id, pkt.sender_id, pkt.sender_hash, ip, port);
    if (c == nullptr || c->state == UDT_STATE_CLOSED) return ERR_GENERIC;
    // The former state decides who hears of it: an established connection fails through the read
    // handler, an opening one through the connect handler. The record is not freed here; the owner
    // still has to call udt_close.
    const uint32_t state = c->state;
    c->state = UDT_STATE_CLOSED;
    c->ack_pending = 0;
    stop_timer(c);
    if (state == UDT_STATE_ESTABLISHED)
        owner_read_done(c->owner, c->read.mode, UDT_ERR_RESET, 0);
    else
        owner_connected(c, UDT_ERR_RESET);
    return 0;
}

int32_t udt_on_keepalive(const char* buf, uint32_t len, uint32_t ip, uint16_t port) {
    UDT_CTRL_PKT pkt;
    if (udt_parse_ctrl(buf, len, &pkt) != 0 || pkt.command != UDT_CMD_KEEPALIVE) {
        ++g.stats.dropped_malformed;
        return ERR_GENERIC;
    }
    UDT_CONN* c = find_from(pkt.receiver_id, pkt.sender_id, pkt.sender_hash, ip, port);
    if (c == nullptr || c->state != UDT_STATE_ESTABLISHED) return ERR_GENERIC;
    // A keepalive just proves that the peer is there, so it gets no answer.
    c->last_recv = pw_now_ms();
    return 0;
}

int32_t udt_on_ack(const char* buf, uint32_t len, uint32_t ip, uint16_t port) {
    UDT_ACK_PKT pkt;
    if (udt_parse_ack(buf, len, &pkt) != 0) {
        ++g.stats.dropped_malformed;
        return ERR_GENERIC;
    }
    UDT_CONN* c = find_from(pkt.receiver_id, pkt.sender_id, pkt.sender_hash, ip, port);
    if (c == nullptr) return ERR_GENERIC;
    const AckFields f{pkt.snd_nxt,     true,      pkt.ack, pkt.window, pkt.highest, true, pkt.bitmap_first,
                      pkt.bitmap_bits, pkt.bitmap};
    if (c->state == UDT_STATE_CONNECT_RECEIVED) {
        // Our answer is acknowledged: the passive open completes.
        if (pkt.ack != c->isn + 1) return 0;
        const int32_t ret = establish(c);
        // Must follow establish, because process_ack refuses a connection that is not established.
        if (ret == 0) process_ack(c, f);
        owner_connected(c, ret);
        return 0;
    }
    return process_ack(c, f);
}

void udt_batch_begin(void) { ++g.batch_depth; }

void udt_batch_end(void) {
    if (g.batch_depth == 0 || --g.batch_depth > 0) return;
    std::vector<uint32_t> marked;
    // The list is taken out first, so marks made while it is processed go to a fresh one instead
    // of changing the list being walked.
    marked.swap(g.batch);
    for (uint32_t handle : marked) {
        UDT_CONN* c = by_handle(handle);
        // The connection was closed after it was marked.
        if (c == nullptr) continue;
        c->batch_marked = 0;
        if (c->state != UDT_STATE_ESTABLISHED) continue;
        // A delayed acknowledgement from before the batch counts as one packet: one pending and
        // one new send it now, while a single new packet starts the delay.
        if (c->ack_owed != 0 || c->unacked + c->ack_pending >= 2)
            send_ack(c);
        else if (c->unacked == 1)
            delay_ack(c);
        c->unacked = 0;
        if (c->flush_owed != 0) {
            c->flush_owed = 0;
            flush(c);
            maybe_complete_send(c);
        }
    }
    if (g.batch.empty()) {  // keeps the capacity
        marked.clear();
        g.batch.swap(marked);
    }
}

int32_t udt_on_data(char* buf, uint32_t len, uint32_t ip, uint16_t port, int32_t* kept) {
    // Tells the caller who owns the buffer: with 1 it is stored here and freed after reading, with
    // 0 it stays the caller's.
    if (kept != nullptr) *kept = 0;
    UDT_DATA_PKT pkt;
    if (udt_parse_data(buf, len, &pkt) != 0) {
        ++g.stats.dropped_malformed;
        return ERR_GENERIC;
    }
    UDT_CONN* c = find_from(pkt.receiver_id, pkt.sender_id, pkt.sender_hash, ip, port);
    if (c == nullptr || c->state != UDT_STATE_ESTABLISHED) return ERR_GENERIC;
    c->last_recv = pw_now_ms();
    // New data shows that the peer is sending again, so the repeated window announcements can
    // stop.
    c->window_updates = 0;
    if (seq_gt(pkt.seq, c->seq_highest)) c->seq_highest = pkt.seq;
    const AckFields f{0, false, pkt.ack, pkt.window, 0, false, 0, 0, nullptr};
    // With few UDP buffers left only the packet the stream waits for is kept.
    if (ptl_udp_buffers_low() != 0 && pkt.seq != c->rcv_nxt) {
        ++g.stats.dropped_data;
        ack_soon(c);
        return 0;
    }
    const uint32_t end = pkt.seq + pkt.payload_len;
    // Drops old data and data past the window. With rcv_nxt 1000 and a window of 3000, a packet
    // ending at 4000 fits and one ending at 4007 does not. It is still acknowledged, since the
    // peer may have resent it because our acknowledgement was lost.
    if (seq_lt(pkt.seq, c->rcv_nxt) || end - c->rcv_nxt > c->recv_window) {
        ++g.stats.dropped_data;
        ack_soon(c);
        process_ack(c, f);
        return 0;
    }
    UDT_RECV_PACKET* rp = pool_new<UDT_RECV_PACKET>(g.recv_pool);
    if (rp == nullptr) return ERR_OUT_OF_MEMORY;
    *rp = UDT_RECV_PACKET{pkt.seq, buf, buf + UDT_HEADER_SIZE, pkt.payload_len, pkt.pkt_no};
    if (set_insert(&c->ooo, rp) != 0) {  // a duplicate sequence number
        mpool_free(g.recv_pool, rp);
        ++g.stats.dropped_data;
        ack_soon(c);
        process_ack(c, f);
        return 0;
    }
    // The record now owns the buffer, so this is set before serve_read may already free it.
    if (kept != nullptr) *kept = 1;
    if (seq_gt(pkt.pkt_no, c->pkt_highest)) c->pkt_highest = pkt.pkt_no;
    if (pkt.seq == c->rcv_nxt) {
        deliver_in_order(c, rp);
        if (g.batch_depth > 0) {
            // Every second packet is acknowledged at the end of the batch,
            // and inside a long one every UDT_BATCH_ACK_PACKETS.
            ++c->unacked;
            if (c->unacked + c->ack_pending >= UDT_BATCH_ACK_PACKETS)
                send_ack(c);
            else
                batch_mark(c);
        } else if (c->ack_pending != 0) {
            send_ack(c);
        } else {
            delay_ack(c);
        }
        // May finish the owner's read, but the completion is only posted. No handler has run by
        // the time process_ack below uses the connection.
        serve_read(c);
    } else {
        // A gap: the acknowledgement is not delayed, because its bitmap lets the peer find the
        // missing packet before a time-out.
        ack_soon(c);
    }
    process_ack(c, f);
    return 0;
}

// ---- test hooks ----

UDT_TEST_STATS udt_test_stats(void) { return g.stats; }
void udt_test_rtt_sample(UDT_RTT* rtt, uint32_t sample_ms) { rtt_sample(rtt, sample_ms); }
void udt_test_timeout_event(UDT_RTT* rtt) { rtt_timeout(rtt); }
void udt_test_cc_grow(UDT_CC* cc) { cc_grow(cc); }
uint32_t udt_test_own_hash(void) { return g.own_hash; }
// Counts each created connection that is not yet closed, whether or not udt_add has entered it in
// the table.
uint32_t udt_test_conn_count(void) { return g.ready ? g.handles.size : 0; }
