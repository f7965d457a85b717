// BitTorrent peers and pipes.
#include "engine/p2p/bt_pipe.h"

#include <cstring>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_magnet.h"
#include "engine/p2p/bt_module.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/p2p/bt_pipe_test_hooks.h"
#include "engine/p2p/bt_range_switch.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/sha1.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

namespace {

// Pipe records come from the module's pool.
constexpr uint32_t kPipePoolCount = 64;
// Null until bt_pipe_module_init has made the pool and again after bt_pipe_module_uninit, so a
// non-null value also marks that the pool exists.
MPOOL* g_pipe_pool = nullptr;

constexpr const char* kLog = "bt_pipe";
// g_timer_ms is read when a handshake starts the keep-alive timer, g_idle_ms at each tick of that
// timer. A change to the first therefore leaves running timers as they are, while a change to the
// second takes effect at their next tick.
uint32_t g_timer_ms = BT_PIPE_TIMER_MS;
uint32_t g_idle_ms = BT_PIPE_IDLE_MS;

// The public functions take a plain DATA_PIPE and come through here: null or a pipe of another
// type gives null instead of a wrong cast. The cast relies on base lying at the start of BT_PIPE.
BT_PIPE* pipe_of(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->type == PIPE_TYPE_BT ? reinterpret_cast<BT_PIPE*>(pipe) : nullptr;
}
// Use this outside metadata mode. A metadata pipe's data_owner is what bt_magnet_sink_of takes,
// not a data manager, which is why callers test metadata_mode first or run on paths that such a
// pipe does not reach.
BT_DATA_MANAGER* dm_of(BT_PIPE* p) { return static_cast<BT_DATA_MANAGER*>(p->base.data_owner); }
BT_RESOURCE* res_of(BT_PIPE* p) { return reinterpret_cast<BT_RESOURCE*>(p->base.resource); }

// state_time is stamped on entering the connecting, choked or downloading state, not on setting
// the same state again. A second unchoke while downloading thus leaves the time of the first in
// place.
void set_state(BT_PIPE* p, uint32_t state) {
    if (state != p->base.state &&
        (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED || state == PIPE_STATE_DOWNLOADING))
        p->state_time = pw_now_ms();
    p->base.state = state;
}

// The first failure wins: later calls return early, so the resource keeps the code that explains
// it. Nothing is closed or freed here, which lets handlers deep in the message loop call it. The
// units in flight keep their buffers until bt_pipe_close drops them.
void fail(BT_PIPE* p, int32_t code) {
    if (p->base.state == PIPE_STATE_FAILED) return;
    LOG_DEBUG(kLog, "pipe fails (%d)", code);
    set_state(p, PIPE_STATE_FAILED);
    // With no blocks pending, a later cancel_pending has nothing to send.
    p->pending_count = 0;
    resource_set_err_code(p->base.resource, static_cast<uint32_t>(code));
}

// ---- socket wrapper ----

void release(BT_PIPE_SOCKET* w);

// Forgets the units asked for (their buffers go back) and the blocks.
void drop_units(BT_PIPE* p) {
    for (uint32_t i = 0; i < p->flight_count; ++i) {
        BT_PIPE_UNIT& u = p->flight[i];
        if (u.buffer != nullptr) pipe_interface_free_data_buffer(&p->base, &u.buffer, u.buffer_length);
        u.buffer = nullptr;
    }
    p->flight_count = 0;
    p->pending_count = 0;
}

// The end of a pipe's life, reached from release when the socket side goes, or straight from
// bt_pipe_close when the pipe never had a socket side. The record goes back last, since the steps
// before it still read its fields.
void free_pipe(BT_PIPE* p) {
    bitmap_uninit(&p->peer_bits);
    bitmap_uninit(&p->metadata_bits);
    pw_free(p->metadata);
    drop_units(p);
    data_pipe_uninit(&p->base);
    mpool_free(g_pipe_pool, p);
}

// Frees the wrapper and, through w->pipe, the pipe too. A caller that must keep the pipe, such as
// a failed open, sets w->pipe to null first. Call it when no socket operation is outstanding,
// because their completions get w as user data.
void release(BT_PIPE_SOCKET* w) {
    if (w->sock >= 0) socket_close(w->sock);
    pw_free(w->buffer);
    BT_PIPE* p = w->pipe;
    pw_free(w);
    // The pipe pointer was read before the wrapper was freed, and the pipe goes last.
    if (p != nullptr) free_pipe(p);
}

// After each completion: a close that waited for the last operation.
bool after_completion(BT_PIPE_SOCKET* w) {
    if (w->ops > 0) --w->ops;
    // While busy is set, process is still on the stack using w, so the release is left to its end.
    if (w->closing && w->ops == 0 && !w->busy) {
        release(w);
        return true;
    }
    return w->closing != 0;
}

int32_t on_sent(int32_t code, uint32_t, char* buffer, uint32_t, void* user) {
    auto* w = static_cast<BT_PIPE_SOCKET*>(user);
    // The buffer is freed before anything else, so it also goes back when the pipe is closing or
    // the send was cancelled.
    pw_free(buffer);
    if (after_completion(w)) return 0;
    BT_PIPE* p = w->pipe;
    if (code == 0)
        p->last_send_time = pw_now_ms();
    else if (code != MSG_CODE_CANCELLED)
        fail(p, code);
    return 0;
}

// Sends a built message; the buffer is taken in every case.
int32_t send_msg(BT_PIPE* p, char* buf, uint32_t len) {
    BT_PIPE_SOCKET* w = p->wrap;
    if (w == nullptr || w->sock < 0 || w->closing) {
        pw_free(buf);
        return ERR_INVALID_ARGUMENT;
    }
    const int32_t ret = socket_send(w->sock, buf, len, on_sent, w);
    if (ret != 0) {
        pw_free(buf);
        return ret;
    }
    // Counted only for an accepted send, since a refused one is not expected to complete. An
    // uncounted operation would let release free w while its completion is still due.
    ++w->ops;
    return 0;
}

using Builder = int32_t (*)(char**, uint32_t*, uint32_t);
// For messages built from a single number: have, choke or unchoke, and interest. The builder's
// error is returned before anything is sent.
int32_t send_simple(BT_PIPE* p, Builder build, uint32_t arg) {
    char* buf = nullptr;
    uint32_t len = 0;
    const int32_t ret = build(&buf, &len, arg);
    return ret != 0 ? ret : send_msg(p, buf, len);
}

int32_t on_received(int32_t code, uint32_t, char* buffer, uint32_t bytes, void* user);

// Reads more bytes into the wrapper's buffer, growing it to hold need bytes.
int32_t read_more(BT_PIPE* p, uint32_t need) {
    BT_PIPE_SOCKET* w = p->wrap;
    if (w == nullptr || w->closing || w->reading || p->base.state == PIPE_STATE_FAILED) return 0;
    // Asks for room for at least one more byte, so that the receive length below is never zero,
    // even when need is 0 or already met.
    if (need < w->filled + 1) need = w->filled + 1;
    if (need > w->capacity) {
        // Capacity doubles until need fits: from 1024 bytes, a need of 16397 goes through 2048,
        // 4096, 8192 and 16384 to 32768. The buffer does not shrink again while the pipe lives.
        uint32_t cap = w->capacity * 2;
        while (cap < need) cap *= 2;
        void* mem = nullptr;
        const int32_t ret = pw_malloc(cap, &mem);
        if (ret != 0) return ret;
        std::memcpy(mem, w->buffer, w->filled);
        pw_free(w->buffer);
        w->buffer = static_cast<char*>(mem);
        w->capacity = cap;
    }
    const int32_t ret = socket_recv_some(w->sock, w->buffer + w->filled, w->capacity - w->filled, on_received, w);
    if (ret != 0) return ret;
    ++w->ops;
    w->reading = 1;
    return 0;
}

// ---- peer ranges ----

// Pieces [first, last] of the peer as torrent units for the dispatcher.
void add_piece_run(BT_PIPE* p, uint32_t first, uint32_t last) {
    if (p->base.iface == nullptr || p->base.iface->ops == nullptr || p->base.iface->ops->range_from_pipe == nullptr)
        return;
    BT_BYTE_POS pos{uint64_t(first) * p->piece_length, 0};
    uint64_t end = uint64_t(last + 1) * p->piece_length;
    if (end > p->total_size) end = p->total_size;
    if (end <= pos.pos) return;
    pos.length = end - pos.pos;
    RANGE r{0, 0};
    // The interface takes RANGE pointers, but for a BitTorrent task the pipe side of the
    // conversion is a BT_BYTE_POS. bt_task_from_pipe casts the pointer back. A span that cannot be
    // converted comes back as an empty range, which the next line drops.
    p->base.iface->ops->range_from_pipe(&p->base, reinterpret_cast<const RANGE*>(&pos), &r);
    if (r.num > 0) data_pipe_add_downloaded_range_if_needed(&p->base, &r);
}

// Joins neighbouring pieces into one span: bits 1 1 0 1 give the runs 0 to 1 and 3 to 3. Handing
// over runs rather than single pieces matters when pieces are shorter than a unit, since one unit
// then spans several of them.
void add_all_runs(BT_PIPE* p) {
    uint32_t i = 0;
    while (i < p->piece_count) {
        if (bitmap_get(&p->peer_bits, i) != 1) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j + 1 < p->piece_count && bitmap_get(&p->peer_bits, j + 1) == 1) ++j;
        add_piece_run(p, i, j);
        i = j + 1;
    }
}

// ---- downloading ----

// cur_range: from the first unit asked for to the last (none when idle).
void set_cur_range(BT_PIPE* p) {
    if (p->flight_count == 0) {
        data_pipe_clear_cur_range(&p->base);
        return;
    }
    const uint32_t first = p->flight[0].unit;
    const RANGE span{first, p->flight[p->flight_count - 1].unit - first + 1};
    data_pipe_set_cur_range_raw(&p->base, &span);
}

void drop_current(BT_PIPE* p) {
    drop_units(p);
    data_pipe_clear_cur_range(&p->base);
}

// Cancels the blocks still awaited.
void cancel_pending(BT_PIPE* p) {
    for (uint32_t i = 0; i < p->pending_count; ++i) {
        char* buf = nullptr;
        uint32_t len = 0;
        if (bt_build_cancel(&buf, &len, &p->pending[i]) == 0) send_msg(p, buf, len);
    }
}

// The blocks of a unit's byte span: cut at piece ends and at the block size.
uint32_t split_blocks(const BT_PIPE* p, uint64_t pos, uint64_t length, BT_BLOCK* out, uint32_t room) {
    uint32_t n = 0;
    const uint64_t end = pos + length;
    for (uint64_t at = pos; at < end; ++n) {
        if (n == room) return room + 1;
        BT_BLOCK b;
        b.piece = static_cast<uint32_t>(at / p->piece_length);
        b.begin = static_cast<uint32_t>(at - uint64_t(b.piece) * p->piece_length);
        uint64_t len = end - at < BT_BLOCK_SIZE ? end - at : BT_BLOCK_SIZE;
        // A request may not cross a piece end, so the block is cut there and the next round starts
        // the following piece at begin 0.
        if (len > p->piece_length - b.begin) len = p->piece_length - b.begin;
        b.length = static_cast<uint32_t>(len);
        out[n] = b;
        at += len;
    }
    return n;
}

// Asks for the next units of the range while fewer than BT_PIPE_DEPTH are
// awaited; units follow each other (a new range that does not continue the
// ones awaited waits until they are in). An idle pipe without units left
// asks the dispatcher for more.
int32_t request_more(BT_PIPE* p) {
    // Covers choked, unfinished and failed connections alike. The range stored in next_unit and
    // units_left waits, and the unchoke message calls this again.
    if (p->base.state != PIPE_STATE_DOWNLOADING) return 0;
    PIPE_INTERFACE_OPS* ops = p->base.iface != nullptr ? p->base.iface->ops : nullptr;
    bool asked = false;
    while (p->flight_count < BT_PIPE_DEPTH && p->units_left > 0) {
        // With units 5 to 7 awaited and a new range starting at 20, the loop stops here.
        // handle_piece calls this function after each finished unit, so unit 20 is asked for once
        // the flight is empty.
        if (p->flight_count > 0 && p->next_unit != p->flight[p->flight_count - 1].unit + 1) break;
        // span really holds a BT_BYTE_POS behind the RANGE pointer, as bt_task_to_pipe expects.
        // That function returns an error for a failed conversion, which leads to the unit being
        // skipped rather than asked for with a zero span.
        const RANGE unit{p->next_unit, 1};
        BT_BYTE_POS span{0, 0};
        if (ops == nullptr || ops->range_to_pipe == nullptr ||
            ops->range_to_pipe(&p->base, &unit, reinterpret_cast<RANGE*>(&span)) != 0 || span.length == 0 ||
            span.length > BT_BLOCK_SIZE * 4 || span.pos + span.length > p->total_size) {
            // not a unit of this torrent: the next one
            ++p->next_unit;
            --p->units_left;
            continue;
        }
        BT_BLOCK blocks[BT_PIPE_MAX_PENDING];
        const uint32_t room = BT_PIPE_MAX_PENDING - p->pending_count;
        // A unit is asked for as a whole or not at all. When its blocks do not fit into what is
        // left of pending, nothing has been changed yet, and the same unit is tried again on a
        // later call.
        const uint32_t count = split_blocks(p, span.pos, span.length, blocks, room);
        if (count > room) break;  // waits for blocks to come in
        ++p->next_unit;
        --p->units_left;
        // The unit and its blocks are entered before the requests go out, with no buffer yet:
        // handle_piece fetches one when the first block arrives, so units merely waiting for the
        // peer hold no memory.
        BT_PIPE_UNIT& u = p->flight[p->flight_count++];
        u = BT_PIPE_UNIT{unit.index, span.pos, static_cast<uint32_t>(span.length), count, nullptr, 0};
        for (uint32_t i = 0; i < count; ++i) {
            p->pending[p->pending_count++] = blocks[i];
            char* buf = nullptr;
            uint32_t len = 0;
            int32_t ret = bt_build_request(&buf, &len, &blocks[i]);
            if (ret == 0) ret = send_msg(p, buf, len);
            if (ret != 0) return ret;
        }
        asked = true;
    }
    if (asked) p->last_request_time = pw_now_ms();
    set_cur_range(p);
    // The last act, because the dispatcher may answer with a new range or a close. Nothing of the
    // pipe is touched after it returns.
    if (p->flight_count == 0 && p->units_left == 0) return pipe_interface_notify_dispatch(&p->base);
    return 0;
}

int32_t on_buffer_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t);
void process(BT_PIPE* p);

// A piece message: its block goes into its unit's buffer at its place; a
// unit whose blocks are all in goes to the data manager.
int32_t handle_piece(BT_PIPE* p, const char* payload, uint32_t length) {
    BT_BLOCK head;
    if (bt_parse_piece_head(payload, length, &head) != 0) return BT_ERR_BAD_MESSAGE;
    uint32_t match = p->pending_count;
    for (uint32_t i = 0; i < p->pending_count; ++i)
        if (p->pending[i].piece == head.piece && p->pending[i].begin == head.begin &&
            p->pending[i].length == head.length)
            match = i;
    if (match == p->pending_count) return 0;  // not asked for (or cancelled): read and dropped
    const uint64_t at = uint64_t(head.piece) * p->piece_length + head.begin;
    uint32_t f = 0;
    // Finds the unit whose byte span holds the whole block. Requests were cut from unit spans, so
    // a pending block normally has its unit in flight; without one the message is refused.
    while (f < p->flight_count &&
           (at < p->flight[f].span_pos || at + head.length > p->flight[f].span_pos + p->flight[f].span_length))
        ++f;
    if (f == p->flight_count) return BT_ERR_BAD_MESSAGE;
    BT_PIPE_UNIT* u = &p->flight[f];
    if (u->buffer == nullptr) {
        uint32_t len = BT_BLOCK_SIZE;
        char* buf = nullptr;
        const int32_t ret = pipe_interface_get_data_buffer(&p->base, &buf, &len);
        // A buffer shorter than the unit is as useless as none and goes back. Running out of
        // memory or reaching the buffer cap is temporary and makes the pipe wait; another error
        // ends it.
        if (buf == nullptr || len < u->span_length) {
            if (buf != nullptr) pipe_interface_free_data_buffer(&p->base, &buf, len);
            if (ret != 0 && ret != ERR_OUT_OF_MEMORY && ret != DATA_ERR_BUFFER_CAP) return ret;
            // The flag stops the message loop and further reads, so the peer is slowed down by the
            // full socket instead of data piling up here. pending has not been changed yet, so the
            // block still matches when on_buffer_timer has the message handled again.
            data_pipe_set_wait_buffer(&p->base, 1);
            if (p->buffer_timer == 0 &&
                asyn_start_timer(on_buffer_timer, 1, BT_PIPE_BUFFER_WAIT_MS, 0, p, &p->buffer_timer) != 0)
                p->buffer_timer = 0;
            return BT_PIPE_READ_ON;
        }
        u->buffer = buf;
        u->buffer_length = len;
    }
    // The block's data starts 8 bytes into the payload, after the piece index and begin. Its place
    // in the buffer is its torrent offset less the unit's, so blocks may arrive in any order.
    std::memcpy(u->buffer + (at - u->span_pos), payload + 8, head.length);
    // Filled from the end rather than shifted: the order of pending has no meaning, since blocks
    // are looked up by value.
    p->pending[match] = p->pending[p->pending_count - 1];
    --p->pending_count;
    p->last_request_time = pw_now_ms();
    if (p->wrap != nullptr) speed_meter_add(&p->wrap->meter, head.length);
    if (u->blocks_left > 0) --u->blocks_left;
    if (u->blocks_left > 0) return 0;
    // The unit leaves the flight before it is delivered: the data manager
    // may hand the pipe another range meanwhile.
    BT_PIPE_UNIT done = *u;
    std::memmove(p->flight + f, p->flight + f + 1, sizeof(BT_PIPE_UNIT) * (p->flight_count - f - 1));
    --p->flight_count;
    set_cur_range(p);
    const RANGE unit{done.unit, 1};
    pipe_interface_put_data(&p->base, &unit, &done.buffer, done.span_length, done.buffer_length, p->base.resource);
    // The buffer went in by address. A pointer that is still set afterwards means it was not taken
    // over, so it goes back here.
    if (done.buffer != nullptr) pipe_interface_free_data_buffer(&p->base, &done.buffer, done.buffer_length);
    return request_more(p);
}

int32_t on_buffer_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* p = static_cast<BT_PIPE*>(info->user_data);
    // The timer fires once, so its id is forgotten and the next shortage can start a new one. The
    // wait flag must be cleared before process, whose loop does not run while it is set. process
    // may free the pipe, so nothing follows it.
    p->buffer_timer = 0;
    data_pipe_set_wait_buffer(&p->base, 0);
    process(p);
    return 0;
}

// ---- upload ----

void serve_next(BT_PIPE* p);

// Ends the read that serve_next started. Request and buffer belong to this callback on every path,
// including the one where the pipe is not a BitTorrent pipe. A failed or short read sends nothing,
// and the peer's request is dropped.
void on_upload_read(DATA_PIPE* pipe, BT_READ_REQUEST* request, char* buffer, int32_t code, uint32_t length) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr) {
        pw_free(request);
        pw_free(buffer);
        return;
    }
    p->serving = 0;
    if (code == 0 && length >= request->length && p->upload_count > 0) {
        // The block read is still the head of the queue: serve_next starts one read at a time, and
        // handle_cancel leaves the head alone while it is being served.
        const BT_BLOCK b = p->upload[0];
        char* msg = nullptr;
        uint32_t len = 0;
        if (bt_build_piece(&msg, &len, &b, buffer) == 0) send_msg(p, msg, len);
    }
    if (p->upload_count > 0) {
        std::memmove(p->upload, p->upload + 1, sizeof(BT_BLOCK) * (p->upload_count - 1));
        --p->upload_count;
    }
    pw_free(request);
    pw_free(buffer);
    serve_next(p);
}

// One disk read at a time for a pipe, so answers go out in the order of the requests. The loop
// goes past a request whose memory or read cannot be had and tries the next; once a read has
// started, on_upload_read carries on.
void serve_next(BT_PIPE* p) {
    while (!p->serving && p->upload_count > 0 && p->base.state != PIPE_STATE_FAILED) {
        const BT_BLOCK b = p->upload[0];
        void* req_mem = nullptr;
        void* buf_mem = nullptr;
        if (pw_malloc(sizeof(BT_READ_REQUEST), &req_mem) == 0 && pw_malloc(b.length, &buf_mem) == 0) {
            auto* req = static_cast<BT_READ_REQUEST*>(req_mem);
            req->pos = uint64_t(b.piece) * p->piece_length + b.begin;
            req->length = b.length;
            // Set before the read is started, because on_upload_read clears it. After a successful
            // start the request and buffer are the callback's, hence the return before the frees
            // below.
            p->serving = 1;
            if (bt_data_manager_read_range(dm_of(p), req, static_cast<char*>(buf_mem), b.length, on_upload_read,
                                           &p->base) == 0)
                return;
            p->serving = 0;
        }
        pw_free(req_mem);
        pw_free(buf_mem);
        std::memmove(p->upload, p->upload + 1, sizeof(BT_BLOCK) * (p->upload_count - 1));
        --p->upload_count;
    }
}

// A malformed or out-of-range request ends the connection, while one for a piece we cannot serve
// is ignored. Offsets are computed in 64 bits, as a torrent can be larger than 4 GB.
int32_t handle_request(BT_PIPE* p, const char* payload, uint32_t length) {
    BT_BLOCK b;
    if (bt_parse_request(payload, length, &b) != 0) return BT_ERR_BAD_MESSAGE;
    const uint64_t start = uint64_t(b.piece) * p->piece_length + b.begin;
    const bool last = b.piece + 1 == p->piece_count;
    // The piece message adds 9 bytes to the block: id, piece index and begin. The last piece is
    // bounded by the torrent's size instead of the piece length: with 262144-byte pieces and a
    // total of 600000, piece 2 from 65536 for 16384 bytes would end at 606208 and is refused.
    if (b.length == 0 || b.length > BT_FRAME_MAX - 9 || b.piece >= p->piece_count || start >= p->total_size ||
        start + b.length > p->total_size || (!last && uint64_t(b.begin) + b.length > p->piece_length))
        return BT_ERR_BAD_MESSAGE;
    // Only pieces we have and have checked.
    if (bt_data_manager_has_piece(dm_of(p), b.piece) != 1) return 0;
    if (p->upload_count > BT_PIPE_UPLOAD_QUEUE) return 0;
    p->upload[p->upload_count++] = b;
    serve_next(p);
    return 0;
}

int32_t handle_cancel(BT_PIPE* p, const char* payload, uint32_t length) {
    BT_BLOCK b;
    if (bt_parse_cancel(payload, length, &b) != 0) return BT_ERR_BAD_MESSAGE;
    // While a read runs, entry 0 is skipped: on_upload_read sends and removes whatever stands at
    // the head, so taking it out here would pair the data read with another request. A cancel for
    // that block comes too late, and the block is sent.
    for (uint32_t i = p->serving ? 1 : 0; i < p->upload_count; ++i) {
        if (p->upload[i].piece == b.piece && p->upload[i].begin == b.begin && p->upload[i].length == b.length) {
            std::memmove(p->upload + i, p->upload + i + 1, sizeof(BT_BLOCK) * (p->upload_count - i - 1));
            --p->upload_count;
            break;
        }
    }
    return 0;
}

// ---- metadata mode ----

int32_t handle_extended(BT_PIPE* p, const char* payload, uint32_t length) {
    if (!p->metadata_mode || length < 1) return 0;
    const auto ext = static_cast<uint8_t>(payload[0]);
    if (ext == 0) {
        if (p->metadata != nullptr) return 0;  // a second handshake changes nothing
        uint8_t id = 0;
        uint64_t size = 0;
        int32_t ret = bt_parse_extension_handshake(payload + 1, length - 1, &id, &size);
        if (ret != 0) return ret;
        if (id == 0) return BT_ERR_BAD_MESSAGE;  // no metadata from this peer
        uint32_t count = 0;
        // Comes before the allocation, so a size for which no piece count can be given is refused
        // before memory is taken for it.
        ret = bt_metadata_piece_count(size, &count);
        if (ret != 0) return ret;
        void* mem = nullptr;
        ret = pw_malloc(size, &mem);
        if (ret != 0) return ret;
        p->metadata = static_cast<char*>(mem);
        p->metadata_size = size;
        p->metadata_pieces = count;
        p->peer_ut_metadata = id;
        ret = bitmap_init_size(&p->metadata_bits, count);
        // Requests the pieces all at once. In the extension protocol a message carries the id its
        // receiver announced, so these use the peer's id, while the data coming in is recognised
        // below by BT_EXT_UT_METADATA.
        for (uint32_t i = 0; ret == 0 && i < count; ++i) {
            char* buf = nullptr;
            uint32_t len = 0;
            ret = bt_build_metadata_request(&buf, &len, id, i);
            if (ret == 0) ret = send_msg(p, buf, len);
        }
        return ret;
    }
    if (ext != BT_EXT_UT_METADATA || length <= 5) return 0;  // other extensions, upload_only
    if (p->metadata == nullptr) return 0;
    uint32_t piece = 0, data_len = 0;
    uint64_t total = 0;
    const char* data = nullptr;
    int32_t ret = bt_parse_metadata_data(payload + 1, length - 1, &piece, &total, &data, &data_len);
    if (ret != 0) return ret;
    const uint64_t at = uint64_t(piece) * BT_BLOCK_SIZE;
    // Pieces are a block long except perhaps the last: 40000 bytes of metadata with 16384-byte
    // blocks make three pieces, and piece 2 must bring 40000 - 32768 = 7232 bytes. For a piece
    // index past the end the subtraction means nothing, but the next line refuses it before the
    // copy.
    const uint64_t want = p->metadata_size - at < BT_BLOCK_SIZE ? p->metadata_size - at : BT_BLOCK_SIZE;
    if (total != p->metadata_size || piece >= p->metadata_pieces || data_len != want) return BT_ERR_BAD_MESSAGE;
    std::memcpy(p->metadata + at, data, data_len);
    bitmap_set(&p->metadata_bits, piece, 1);
    ++p->sink->pieces_received;
    // A piece sent twice sets the same bit again, so completion depends on which pieces came, not
    // on how many messages did.
    if (bitmap_all_set(&p->metadata_bits, 0, p->metadata_pieces - 1) != 1) return 0;
    uint8_t digest[20];
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, p->metadata, p->metadata_size);
    sha1_final(&ctx, digest);
    // A magnet link knows the metadata by its SHA-1 alone, so this check decides whether the
    // peer's data is accepted. A mismatch fails the pipe, and the sink is not called.
    if (std::memcmp(digest, p->sink->info_hash, 20) != 0) {
        LOG_INFO(kLog, "metadata whose hash is not the info hash refused");
        return BT_ERR_BAD_MESSAGE;
    }
    if (p->sink->on_metadata != nullptr)
        p->sink->on_metadata(p->sink, &p->base, p->metadata, static_cast<uint32_t>(p->metadata_size));
    return 0;
}

// ---- handshake and messages ----

int32_t on_keep_alive_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t);

// Null when the hash cannot be had; both callers refuse to go on then. A metadata pipe takes it
// from its sink, since it has no data manager to ask.
const uint8_t* task_info_hash(BT_PIPE* p) {
    if (p->metadata_mode) return p->sink != nullptr ? p->sink->info_hash : nullptr;
    const uint8_t* hash = nullptr;
    return bt_data_manager_get_info_hash(dm_of(p), &hash) == 0 ? hash : nullptr;
}

// The hash must be that of our task, and a peer with our own id means the pipe has connected to
// ourselves. After that a metadata pipe sends its extension handshake and returns, so the
// keep-alive timer and the bitfield belong to task pipes.
int32_t handle_handshake(BT_PIPE* p, const char* data) {
    uint8_t reserved[8], hash[20], our_id[20];
    if (bt_parse_handshake(data, BT_HANDSHAKE_LEN, reserved, hash, p->peer_id) != 0) return BT_ERR_BAD_MESSAGE;
    const uint8_t* ours = task_info_hash(p);
    if (ours == nullptr || std::memcmp(hash, ours, 20) != 0) return BT_ERR_BAD_MESSAGE;
    if (bt_get_peer_id(reinterpret_cast<char*>(our_id), 20) != 0 || std::memcmp(our_id, p->peer_id, 20) == 0)
        return BT_ERR_BAD_MESSAGE;
    // Switches the message loop from the fixed-length handshake to framed messages, and lets
    // bt_pipe_send_have through.
    p->handshaken = 1;
    if (p->metadata_mode) {
        // Any peer that speaks the extension protocol may offer the metadata.
        if ((reserved[5] & 0x10) == 0) return BT_ERR_BAD_MESSAGE;
        char* buf = nullptr;
        uint32_t len = 0;
        const int32_t ret = bt_build_extension_handshake(&buf, &len);
        return ret != 0 ? ret : send_msg(p, buf, len);
    }
    if (p->keep_alive_timer == 0 &&
        asyn_start_timer(on_keep_alive_timer, MSG_REPEAT_FOREVER, g_timer_ms, 0, p, &p->keep_alive_timer) != 0)
        p->keep_alive_timer = 0;
    BITMAP* ours_bits = nullptr;
    char* buf = nullptr;
    uint32_t len = 0;
    int32_t ret = bt_data_manager_get_piece_bitmap(dm_of(p), &ours_bits);
    // In the protocol a bitfield comes directly after the handshake, so it goes before the extra
    // messages below. Without a piece bitmap buf stays null and no bitfield is sent.
    if (ret == 0 && ours_bits != nullptr) ret = bt_build_bitfield(&buf, &len, bitmap_bytes(ours_bits), p->piece_count);
    if (ret == 0 && buf != nullptr) ret = send_msg(p, buf, len);
    if (ret == 0 && bt_peer_id_is_bc(p->peer_id)) {
        ret = bt_build_msg_160(&buf, &len);
        if (ret == 0) ret = send_msg(p, buf, len);
        if (ret == 0) ret = bt_build_msg_161(&buf, &len);
        if (ret == 0) ret = send_msg(p, buf, len);
    }
    return ret;
}

// A non-zero result fails the pipe in handle_received, apart from the read-on codes. A metadata
// pipe ignores everything but extended messages, which also keeps it away from the handlers that
// need a data manager or the piece sizes.
int32_t handle_message(BT_PIPE* p, const BT_WIRE_MSG& m) {
    if (m.keep_alive) return 0;
    if (p->metadata_mode) return m.id == BT_MSG_EXTENDED ? handle_extended(p, m.payload, m.length) : 0;
    switch (m.id) {
        case BT_MSG_CHOKE:
            if (m.length != 0) return BT_ERR_BAD_MESSAGE;
            // The blocks asked for are given up, as a choking peer is not expected to send them.
            // The rest of the range stays in units_left and is taken up on the next unchoke.
            set_state(p, PIPE_STATE_CHOKED);
            drop_current(p);
            return 0;
        case BT_MSG_UNCHOKE:
            if (m.length != 0) return BT_ERR_BAD_MESSAGE;
            p->unchoked = 1;
            set_state(p, PIPE_STATE_DOWNLOADING);
            return request_more(p);
        case BT_MSG_INTERESTED:
            // An interested peer is unchoked: it may ask for every piece we
            // have checked (handle_request).
            p->just_connected = 0;
            if (p->peer_unchoked) return 0;
            p->peer_unchoked = 1;
            return send_simple(p, bt_build_choke, 0);  // 0: unchoke
        case BT_MSG_NOT_INTERESTED:
            return 0;
        case BT_MSG_HAVE: {
            uint32_t piece = 0;
            if (bt_parse_have(m.payload, m.length, &piece) != 0 || piece >= p->piece_count) return BT_ERR_BAD_MESSAGE;
            bitmap_set(&p->peer_bits, piece, 1);
            // Pieces shorter than a unit: the run of neighbours the peer has, up to a unit's worth each side.
            const uint32_t reach = p->piece_length < BT_BLOCK_SIZE ? BT_BLOCK_SIZE / p->piece_length : 0;
            uint32_t first = piece, last = piece;
            while (first > 0 && piece - first < reach && bitmap_get(&p->peer_bits, first - 1) == 1) --first;
            while (last + 1 < p->piece_count && last - piece < reach && bitmap_get(&p->peer_bits, last + 1) == 1)
                ++last;
            add_piece_run(p, first, last);
            return 0;
        }
        case BT_MSG_BITFIELD:
        case BT_MSG_HAVE_ALL:
        case BT_MSG_HAVE_NONE: {
            if (m.id == BT_MSG_BITFIELD) {
                // The parser is given the piece count, so a bitfield that does not fit this
                // torrent is refused before it replaces the peer's bits.
                if (bt_parse_bitfield(m.payload, m.length, p->piece_count) != 0) return BT_ERR_BAD_MESSAGE;
                bitmap_from_bytes(&p->peer_bits, reinterpret_cast<const uint8_t*>(m.payload), m.length, p->piece_count);
            } else {
                if (m.length != 0) return BT_ERR_BAD_MESSAGE;
                for (uint32_t i = 0; i < p->piece_count; ++i)
                    bitmap_set(&p->peer_bits, i, m.id == BT_MSG_HAVE_ALL ? 1 : 0);
            }
            add_all_runs(p);
            data_pipe_remove_downloaded_from_assigned(&p->base);
            // Sent whatever the peer has, even after a have-none message.
            return send_simple(p, bt_build_interest, 1);
        }
        case BT_MSG_REQUEST:
            return handle_request(p, m.payload, m.length);
        case BT_MSG_PIECE:
            return handle_piece(p, m.payload, m.length);
        case BT_MSG_CANCEL:
            return handle_cancel(p, m.payload, m.length);
        case BT_MSG_PORT: {
            uint16_t port = 0;
            // The message is checked for its form; the port itself is not used.
            return bt_parse_port(m.payload, m.length, &port);
        }
        case BT_MSG_REJECT: {
            BT_BLOCK b;
            if (bt_parse_request(m.payload, m.length, &b) != 0) return BT_ERR_BAD_MESSAGE;
            // A reject for a block that is no longer awaited falls through the loop and changes
            // nothing.
            for (uint32_t i = 0; i < p->pending_count; ++i) {
                if (p->pending[i].piece == b.piece && p->pending[i].begin == b.begin &&
                    p->pending[i].length == b.length) {
                    // The units asked for cannot all be completed here: they
                    // go back to the dispatcher.
                    cancel_pending(p);
                    drop_current(p);
                    return request_more(p);
                }
            }
            return 0;
        }
        case BT_MSG_SUGGEST:
        case BT_MSG_ALLOWED_FAST: {
            uint32_t piece = 0;
            return bt_parse_have(m.payload, m.length, &piece);
        }
        case BT_MSG_161: {
            uint8_t id[20];
            char* buf = nullptr;
            uint32_t len = 0;
            int32_t ret = bt_get_peer_id(reinterpret_cast<char*>(id), 20);
            if (ret == 0) ret = bt_build_msg_162(&buf, &len, id, nullptr, static_cast<uint16_t>(pw_rand() % 65535));
            return ret != 0 ? ret : send_msg(p, buf, len);
        }
        default:
            // Unknown ids are skipped, so a peer with other extensions keeps its connection.
            return 0;
    }
}

void handle_received(BT_PIPE* p);

// Handles every whole message in the buffer, then reads on. A handler may
// lead to the pipe's close (through the data manager and the dispatcher):
// the wrapper and pipe are then released here, at the end.
void process(BT_PIPE* p) {
    BT_PIPE_SOCKET* w = p->wrap;
    if (w == nullptr || w->busy) return;
    w->busy = 1;
    handle_received(p);
    w->busy = 0;
    if (w->closing && w->ops == 0) release(w);
}

// at counts the bytes handled so far, need the size the next message asks for. The loop ends when
// a whole message is missing, a buffer is awaited, or the pipe fails or closes.
void handle_received(BT_PIPE* p) {
    BT_PIPE_SOCKET* w = p->wrap;
    uint32_t at = 0;
    uint32_t need = 0;
    while (p->base.state != PIPE_STATE_FAILED && !w->closing && !data_pipe_get_wait_buffer(&p->base)) {
        if (!p->handshaken) {
            need = BT_HANDSHAKE_LEN;
            if (w->filled - at < BT_HANDSHAKE_LEN) break;
            const int32_t ret = handle_handshake(p, w->buffer + at);
            if (ret != 0) {
                fail(p, ret);
                break;
            }
            at += BT_HANDSHAKE_LEN;
            continue;
        }
        BT_WIRE_MSG m;
        uint32_t used = 0;
        int32_t ret = bt_wire_next(w->buffer + at, w->filled - at, &m, &used, &need);
        if (ret != 0) {
            fail(p, ret);
            break;
        }
        if (used == 0) break;
        ret = handle_message(p, m);
        // at is not advanced, so the message stays first in the buffer. It is handled again from
        // its start, and a handler that returns these codes must not have changed anything yet.
        if (ret == BT_PIPE_READ_ON || ret == BT_PIPE_READ_ON_2) break;  // the message is handled again later
        if (ret != 0) {
            fail(p, ret);
            break;
        }
        at += used;
        if (w->closing) return;
    }
    if (at > 0) {
        // What is left moves to the front: with 80 bytes filled and 73 handled, the last 7 become
        // bytes 0 to 6, and the next receive appends behind them.
        std::memmove(w->buffer, w->buffer + at, w->filled - at);
        w->filled -= at;
    }
    // No new read is started while a buffer is awaited; on_buffer_timer resumes through process.
    if (p->base.state == PIPE_STATE_FAILED || w->closing || data_pipe_get_wait_buffer(&p->base)) return;
    const int32_t ret = read_more(p, need);
    if (ret != 0) fail(p, ret);
}

int32_t on_received(int32_t code, uint32_t, char*, uint32_t bytes, void* user) {
    auto* w = static_cast<BT_PIPE_SOCKET*>(user);
    // Cleared before the closing check and before process, since read_more does nothing while a
    // read is marked as running.
    w->reading = 0;
    if (after_completion(w)) return 0;
    BT_PIPE* p = w->pipe;
    if (p->base.state == PIPE_STATE_FAILED) return 0;
    if (code == MSG_CODE_TIMEOUT) {  // quiet for a while: the pipe timer judges idleness
        // There are no new bytes, but process ends in read_more, which starts the next receive.
        // Without it the pipe would stop listening after the first quiet spell.
        process(p);
        return 0;
    }
    if (code != 0 || bytes == 0) {
        // Success with zero bytes is how a stream socket reports that the peer has closed. A
        // cancelled read is our own doing and no failure.
        if (code != MSG_CODE_CANCELLED) fail(p, code != 0 ? code : ERR_PEER_CLOSED);
        return 0;
    }
    w->filled += bytes;
    p->last_receive_time = pw_now_ms();
    process(p);
    return 0;
}

int32_t on_keep_alive_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* p = static_cast<BT_PIPE*>(info->user_data);
    if (p->base.state == PIPE_STATE_FAILED) return 0;
    // By the first tick, a peer that has not declared interest is unchoked as well. peer_unchoked
    // then keeps a later interested message from sending a second unchoke.
    if (p->just_connected) {
        p->just_connected = 0;
        if (!p->peer_unchoked) send_simple(p, bt_build_choke, 0);  // 0: unchoke
        p->peer_unchoked = 1;
    }
    const uint32_t now = pw_now_ms();
    // Unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 512. A failed pipe returns before this point on later ticks, and
    // bt_pipe_close cancels the timer.
    if (now - p->last_receive_time >= g_idle_ms) {
        fail(p, -1);
        return 0;
    }
    if (now - p->last_send_time >= BT_PIPE_KEEP_ALIVE_MS) {
        char* buf = nullptr;
        uint32_t len = 0;
        // on_sent records the send time when the message has gone, so the keep-alive itself pushes
        // the next one back.
        if (bt_build_keep_alive(&buf, &len) == 0) send_msg(p, buf, len);
    }
    return 0;
}

int32_t begin_wire(BT_PIPE* p);

int32_t on_connected(int32_t code, uint32_t, void* user) {
    auto* w = static_cast<BT_PIPE_SOCKET*>(user);
    // First of all, because the pipe may have been closed while the connect was running, and w may
    // be freed by this call.
    if (after_completion(w)) return 0;
    BT_PIPE* p = w->pipe;
    if (code != 0) {
        if (code != MSG_CODE_CANCELLED) fail(p, code);
        return 0;
    }
    const int32_t ret = begin_wire(p);
    if (ret != 0) {
        fail(p, ret);
        return 0;
    }
    const int32_t read = read_more(p, BT_HANDSHAKE_LEN);
    if (read != 0) fail(p, read);
    return 0;
}

// The connection is up (ours, or accepted): the torrent's sizes are taken
// and our handshake goes out.
int32_t begin_wire(BT_PIPE* p) {
    p->just_connected = 1;
    set_state(p, PIPE_STATE_CONNECTED);
    // Both clocks start now; left at zero, the first timer tick could take the pipe for an idle
    // one.
    p->last_receive_time = p->last_send_time = pw_now_ms();
    int32_t ret = 0;
    if (!p->metadata_mode) {
        BT_RANGE_SWITCH* sw = bt_data_manager_get_range_switch(dm_of(p));
        if (sw == nullptr) return ERR_INVALID_ARGUMENT;
        p->piece_count = bt_range_switch_get_piece_count(sw);
        p->piece_length = bt_range_switch_get_piece_length(sw);
        p->total_size = sw->total_size;
        if (p->piece_length == 0) ret = ERR_INVALID_ARGUMENT;
        if (ret == 0) ret = bitmap_init_size(&p->peer_bits, p->piece_count);
    }
    const uint8_t* hash = task_info_hash(p);
    char* buf = nullptr;
    uint32_t len = 0;
    if (ret == 0) ret = hash != nullptr ? bt_build_handshake(&buf, &len, hash, p->metadata_mode) : ERR_INVALID_ARGUMENT;
    if (ret == 0) ret = send_msg(p, buf, len);
    return ret;
}

}  // namespace

void bt_pipe_test_set_timing(uint32_t timer_ms, uint32_t idle_ms) {
    // Zero restores the default for that value.
    g_timer_ms = timer_ms != 0 ? timer_ms : BT_PIPE_TIMER_MS;
    g_idle_ms = idle_ms != 0 ? idle_ms : BT_PIPE_IDLE_MS;
}

// ---- resources ----

int32_t bt_resource_create(RESOURCE** resource, uint32_t ip, uint16_t port) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    *resource = nullptr;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(BT_RESOURCE), &mem);
    if (ret != 0) return ret;
    auto* res = static_cast<BT_RESOURCE*>(mem);
    std::memset(res, 0, sizeof(*res));
    resource_init(&res->base, RESOURCE_TYPE_BT);
    res->ip = ip;
    res->port = port;
    *resource = &res->base;
    return 0;
}

int32_t bt_resource_destroy(RESOURCE** resource) {
    if (resource == nullptr || *resource == nullptr || (*resource)->type != RESOURCE_TYPE_BT) return ERR_GENERIC;
    // Frees the whole BT_RESOURCE through its base pointer, which works because base lies at the
    // start of the allocation.
    pw_free(*resource);
    *resource = nullptr;
    return 0;
}

// Mixes the key if there is one, then the four address bytes in memory order, then the port, low
// byte first: port 6881 is 0x1AE1 and goes in as 0xE1, 0x1A. The order and the signed treatment of
// address and port bytes are part of the value, so changing either changes the hashes.
uint32_t bt_resource_hash(uint32_t ip, uint16_t port, const uint8_t key[20], uint32_t* hash) {
    uint32_t h = 0;
    if (key != nullptr)
        for (int i = 0; i < 20; ++i) h = pw_hash_step(h, key[i]);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&ip);  // network order as it lies in memory
    for (int i = 0; i < 4; ++i) h = pw_hash_step(h, pw_hash_signed(a[i]));
    h = pw_hash_step(h, pw_hash_signed(static_cast<uint8_t>(port & 0xFF)));
    h = pw_hash_step(h, pw_hash_signed(static_cast<uint8_t>(port >> 8)));
    // Clears the top bit, so the result also fits a signed 32-bit integer as a non-negative
    // number.
    h &= 0x7FFFFFFF;
    if (hash != nullptr) *hash = h;
    return h;
}

// ---- pipes ----

int32_t bt_pipe_module_init() {
    bt_pipe_interface_tables_fill();
    connect_manager_register_pipe_type(bt_pipe_get_type());
    // A second call fills the tables and registers the type again but keeps the existing pool,
    // whose records may be in use.
    if (g_pipe_pool != nullptr) return 0;
    return mpool_create(sizeof(BT_PIPE), kPipePoolCount, 0, &g_pipe_pool);
}

int32_t bt_pipe_module_uninit() {
    // The interface tables stay until the connect manager's stop empties
    // them: pipes still closing may call them.
    connect_manager_unregister_pipe_type(bt_pipe_get_type());
    // Pipes still closing (their cancellations come back later) free their
    // records by the same plain free, so the pool goes at once.
    if (g_pipe_pool != nullptr) mpool_destroy(g_pipe_pool);
    g_pipe_pool = nullptr;
    return 0;
}

// Makes an idle pipe without a socket; bt_pipe_open or bt_pipe_open_accepted gives it one. out is
// null on failure once its pointer has been checked. The resource is referenced, not copied.
int32_t bt_pipe_create(BT_DATA_MANAGER* dm, RESOURCE* resource, DATA_PIPE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (resource == nullptr || resource->type != RESOURCE_TYPE_BT) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    const int32_t ret = mpool_alloc(g_pipe_pool, &mem);
    if (ret != 0) return ret;
    auto* p = static_cast<BT_PIPE*>(mem);
    std::memset(p, 0, sizeof(*p));
    data_pipe_init(&p->base, PIPE_TYPE_BT, resource, dm);
    p->base.ops = bt_pipe_get_type();
    bitmap_init(&p->peer_bits);
    bitmap_init(&p->metadata_bits);
    *out = &p->base;
    return 0;
}

int32_t bt_pipe_set_metadata_mode(DATA_PIPE* pipe) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    p->metadata_mode = 1;
    return 0;
}

int32_t bt_pipe_set_metadata_sink(DATA_PIPE* pipe, BT_METADATA_SINK* sink) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr || sink == nullptr) return ERR_INVALID_ARGUMENT;
    p->sink = sink;
    p->metadata_mode = 1;
    return 0;
}

namespace {

// The pipe's socket side, without a socket yet.
int32_t new_wrap(BT_PIPE* p) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(BT_PIPE_SOCKET), &mem);
    if (ret != 0) return ret;
    auto* w = static_cast<BT_PIPE_SOCKET*>(mem);
    std::memset(w, 0, sizeof(*w));
    w->sock = -1;
    w->pipe = p;
    w->capacity = 1024;
    speed_meter_init(&w->meter, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    ret = pw_malloc(w->capacity, &mem);
    if (ret != 0) {
        pw_free(w);
        return ret;
    }
    w->buffer = static_cast<char*>(mem);
    p->wrap = w;
    return 0;
}

}  // namespace

// On an error return the socket is still the caller's and the pipe has no wrapper; after 0 the
// pipe owns the socket. The peer's handshake was read by the acceptor to find the task, so it is
// passed in here.
int32_t bt_pipe_open_accepted(DATA_PIPE* pipe, int32_t sock, const char* handshake) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr || p->wrap != nullptr || p->metadata_mode || sock < 0 || handshake == nullptr)
        return ERR_INVALID_ARGUMENT;
    int32_t ret = new_wrap(p);
    if (ret != 0) return ret;
    BT_PIPE_SOCKET* w = p->wrap;
    w->sock = sock;
    ret = begin_wire(p);
    if (ret != 0) {
        // Nothing went out (the handshake's send is the last step): the
        // socket stays the caller's.
        w->sock = -1;
        // Detached first, so that release frees the wrapper and leaves the pipe to the caller.
        w->pipe = nullptr;
        release(w);
        p->wrap = nullptr;
        return ret;
    }
    // The bytes are placed as if they had just been received, and process checks them the usual
    // way. They fit, as new_wrap allocates 1024 bytes. A handshake refused there shows in the
    // pipe's failed state, not in the return value.
    std::memcpy(w->buffer, handshake, BT_HANDSHAKE_LEN);
    w->filled = BT_HANDSHAKE_LEN;
    p->last_receive_time = pw_now_ms();
    process(p);
    return 0;
}

int32_t bt_pipe_open(DATA_PIPE* pipe) {
    BT_PIPE* p = pipe_of(pipe);
    // A pipe of a magnet link's metadata connect manager delivers to its context.
    if (p != nullptr && p->metadata_mode && p->sink == nullptr) p->sink = bt_magnet_sink_of(p->base.data_owner);
    if (p == nullptr || p->wrap != nullptr || (p->metadata_mode && p->sink == nullptr)) return ERR_INVALID_ARGUMENT;
    int32_t ret = new_wrap(p);
    if (ret != 0) return ret;
    BT_PIPE_SOCKET* w = p->wrap;
    set_state(p, PIPE_STATE_CONNECTING);
    ret = socket_create(&w->sock, SOCKET_TYPE_STREAM);
    if (ret == 0) {
        const BT_RESOURCE* res = res_of(p);
        // Swaps the port's bytes into network order: 6881, 0x1AE1, becomes 0xE11A. The address is
        // already in that order.
        PW_SOCKADDR addr{2, static_cast<uint16_t>((res->port >> 8) | (res->port << 8)), res->ip};
        ret = socket_connect(w->sock, &addr, on_connected, w);
        // Counted like a send or a read, so a close during the connect waits for on_connected.
        if (ret == 0) ++w->ops;
    }
    if (ret != 0) {
        // As in bt_pipe_open_accepted, the pipe is detached so that it outlives its wrapper and
        // the caller can still close it.
        w->pipe = nullptr;
        release(w);
        p->wrap = nullptr;
    }
    return ret;
}

// Stops what could call back into the pipe, then frees it now or later. It goes at once without a
// socket or pending operations, after the last cancelled completion when some are outstanding, or
// at the end of process when called from a message handler. The caller must not use the pipe after
// this call.
int32_t bt_pipe_close(DATA_PIPE* pipe) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    if (p->keep_alive_timer != 0) asyn_cancel_timer(p->keep_alive_timer);
    if (p->buffer_timer != 0) asyn_cancel_timer(p->buffer_timer);
    p->keep_alive_timer = p->buffer_timer = 0;
    // The upload read holds the pipe pointer for its callback, so it is cancelled before the pipe
    // can go.
    if (p->serving && !p->metadata_mode) bt_data_manager_cancel_upload_reads(dm_of(p), pipe);
    p->serving = 0;
    p->upload_count = 0;
    // The buffers go back while the pipe still has its interface, through which they were
    // obtained. free_pipe drops the units again later and then finds none.
    drop_units(p);
    data_pipe_set_interface(pipe, nullptr);
    BT_PIPE_SOCKET* w = p->wrap;
    if (w == nullptr) {
        free_pipe(p);
        return 0;
    }
    w->closing = 1;
    if (w->ops > 0) {
        // Cancelling makes the outstanding operations complete, and after_completion frees
        // everything at the last one.
        socket_cancel(w->sock, DEVICE_TYPE_TCP);
        return 0;
    }
    if (!w->busy) release(w);  // else at the end of the message handling
    return 0;
}

// The new range replaces what was not yet asked for. With cancel set to 1 the awaited units are
// given up too; otherwise they finish first, and request_more starts the new range at once only if
// it continues them. In another state than downloading the range is just stored.
int32_t bt_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t cancel) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    p->next_unit = range->index;
    p->units_left = range->num;
    if (p->base.state != PIPE_STATE_DOWNLOADING) return 0;
    if (cancel == 1) {
        cancel_pending(p);
        drop_current(p);
    }
    request_more(p);
    return 0;
}

uint32_t bt_pipe_get_speed(DATA_PIPE* pipe) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr) return 0;
    uint32_t speed = 0;
    if (p->base.state == PIPE_STATE_DOWNLOADING && p->wrap != nullptr) speed_meter_get(&p->wrap->meter, &speed);
    // The result is also kept in the pipe's base. A pipe that is not downloading reports and
    // stores 0, whatever its meter last measured.
    p->base.speed = speed;
    return speed;
}

int32_t bt_pipe_is_unchoked(DATA_PIPE* pipe) {
    BT_PIPE* p = pipe_of(pipe);
    return p != nullptr ? static_cast<int32_t>(p->unchoked) : 0;
}

int32_t bt_pipe_send_have(DATA_PIPE* pipe, uint32_t piece) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    // Before the handshake there is nothing to announce: the bitfield sent then is built from the
    // pieces held at that moment and includes this one.
    if (!p->handshaken || p->metadata_mode || p->base.state == PIPE_STATE_FAILED) return 0;
    return send_simple(p, bt_build_have, piece);
}

// Rebuilds the ranges the dispatcher sees from peer_bits, which hold what the peer has announced.
// The old ranges are cleared first, as add_all_runs only adds.
int32_t bt_pipe_update_peer_ranges(DATA_PIPE* pipe) {
    BT_PIPE* p = pipe_of(pipe);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    if (!p->handshaken || p->metadata_mode || p->base.state == PIPE_STATE_FAILED) return 0;
    data_pipe_clear_downloaded_ranges(pipe);
    add_all_runs(p);
    data_pipe_remove_downloaded_from_assigned(pipe);
    return send_simple(p, bt_build_interest, 1);
}

// ---- the interface tables of BitTorrent tasks ----

namespace {

constexpr RANGE kEmptyRange{0, 0};

BT_DATA_MANAGER* bt_dm(DATA_PIPE* pipe) { return static_cast<BT_DATA_MANAGER*>(pipe->data_owner); }
BT_RANGE_SWITCH* bt_switch(DATA_PIPE* pipe) {
    // Null for a pipe without an interface, as bt_pipe_close leaves it.
    return pipe->iface != nullptr ? static_cast<BT_RANGE_SWITCH*>(pipe->iface->range_switch) : nullptr;
}
int32_t file_index_of(DATA_PIPE* pipe) { return pipe->iface != nullptr ? pipe->iface->file_index : -1; }

// ---- BitTorrent sub-file ----

int32_t bt_sub_to_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmptyRange;
    if (bt_range_switch_to_sub_file_range(bt_switch(pipe), static_cast<uint32_t>(file_index_of(pipe)), in, &r) != 0)
        r = kEmptyRange;
    *out = r;
    return 0;
}

int32_t bt_sub_from_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_range_switch_sub_file_range_to_range(bt_switch(pipe), static_cast<uint32_t>(file_index_of(pipe)), in,
                                                   out);
}

// These pipes speak another protocol and know one file, so the torrent range is turned into a
// range of the sub-file before the ordinary change_range gets it.
int32_t bt_sub_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    RANGE sub = kEmptyRange;
    bt_sub_to_pipe(pipe, range, &sub);
    const PIPE_INTERFACE_OPS* p2sp = pipe_interface_get_p2sp_ops();
    if (p2sp->change_range == nullptr) return 0;
    return p2sp->change_range(pipe, &sub, restart);
}

uint64_t bt_sub_get_file_size(DATA_PIPE* pipe) {
    return bt_data_manager_get_sub_file_size(bt_dm(pipe), file_index_of(pipe));
}

int32_t bt_sub_set_file_size(DATA_PIPE* pipe, uint64_t size) {
    return bt_data_manager_check_sub_file_size(bt_dm(pipe), file_index_of(pipe), size);
}

int32_t bt_get_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length) {
    return bt_data_manager_alloc_data_buffer(bt_dm(pipe), buffer, length);
}

int32_t bt_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t length) {
    return bt_data_manager_free_data_buffer(bt_dm(pipe), buffer, length);
}

int32_t bt_sub_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                        uint32_t buffer_length, RESOURCE* resource) {
    return bt_data_manager_put_sub_file_data(bt_dm(pipe), file_index_of(pipe), range, buffer, data_length,
                                             buffer_length, resource);
}

int32_t bt_sub_read_data(DATA_PIPE* pipe, const RANGE* range, PIPE_READ_CALLBACK callback, void* user_data) {
    return bt_data_manager_read_sub_file(bt_dm(pipe), range, callback, user_data, file_index_of(pipe));
}

int32_t bt_notify_dispatch(DATA_PIPE* pipe) { return bt_data_manager_notify_dispatcher(bt_dm(pipe), pipe); }

int32_t bt_sub_check_file_type(DATA_PIPE* pipe) {
    return bt_data_manager_get_sub_file_type(bt_dm(pipe), file_index_of(pipe));
}

RANGE_LIST* bt_sub_get_checked_ranges(DATA_PIPE* pipe) {
    return bt_data_manager_get_sub_file_checked_ranges(bt_dm(pipe), file_index_of(pipe));
}

// ---- BitTorrent task: pipe coordinates are torrent byte spans ----

int32_t bt_task_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    if (bt_switch(pipe) == nullptr) return 0;
    return bt_pipe_change_range(pipe, range, restart);
}

// out must point to a BT_BYTE_POS cast to RANGE*, as in request_more, because a byte position and
// length are written there. A failed conversion is returned as an error, and request_more skips
// such a unit.
int32_t bt_task_to_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_range_switch_range_to_pos(bt_switch(pipe), in, reinterpret_cast<BT_BYTE_POS*>(out));
}

// in is a BT_BYTE_POS behind a RANGE pointer, while out is a real RANGE in torrent units. Failure
// yields an empty range with 0, which add_piece_run recognises by num being 0.
int32_t bt_task_from_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmptyRange;
    if (bt_range_switch_pos_to_range(bt_switch(pipe), reinterpret_cast<const BT_BYTE_POS*>(in), &r) != 0)
        r = kEmptyRange;
    *out = r;
    return 0;
}

uint64_t bt_task_get_file_size(DATA_PIPE* pipe) { return bt_data_manager_get_file_size(bt_dm(pipe)); }

int32_t bt_task_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                         uint32_t buffer_length, RESOURCE* resource) {
    return bt_data_manager_put_data(bt_dm(pipe), range, buffer, data_length, buffer_length, resource);
}

// ---- the data owner of both kinds: the task's data manager ----

DOWNLOAD_TASK* bt_owner_get_task(void* owner) { return bt_data_manager_get_task(static_cast<BT_DATA_MANAGER*>(owner)); }
int32_t bt_owner_is_range_needed(void* owner, const RANGE* range) {
    return bt_data_manager_is_range_needed(static_cast<BT_DATA_MANAGER*>(owner), range);
}
void* bt_owner_range_switch(void* owner) {
    return bt_data_manager_get_range_switch(static_cast<BT_DATA_MANAGER*>(owner));
}

}  // namespace

int32_t bt_pipe_interface_tables_fill() {
    // Both kinds share the same owner functions, because in both the owner is the task's data
    // manager. The metadata kind is left out here, its owner being something else.
    for (uint32_t kind : {PIPE_KIND_BT_SUB_FILE, PIPE_KIND_BT_TASK})
        *pipe_interface_get_owner_ops(kind) =
            PIPE_OWNER_OPS{bt_owner_get_task, bt_owner_is_range_needed, bt_owner_range_switch};
    *pipe_interface_get_bt_sub_ops() =
        PIPE_INTERFACE_OPS{bt_sub_change_range,  bt_sub_to_pipe,     bt_sub_from_pipe,       bt_sub_get_file_size,
                           bt_sub_set_file_size, bt_get_data_buffer, bt_free_data_buffer,    bt_sub_put_data,
                           bt_sub_read_data,     bt_notify_dispatch, bt_sub_check_file_type, bt_sub_get_checked_ranges};

    *pipe_interface_get_bt_ops() = PIPE_INTERFACE_OPS{
        bt_task_change_range, bt_task_to_pipe,  bt_task_from_pipe, bt_task_get_file_size, nullptr, bt_get_data_buffer,
        bt_free_data_buffer,  bt_task_put_data, nullptr,           bt_notify_dispatch,    nullptr, nullptr};
    return 0;
}

// ---- the pipe type ----

namespace {

int32_t type_resource_create(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return bt_resource_create(out, a->ip, a->tcp_port);
}
// The pipes of a magnet link's metadata download fetch the metadata only.
int32_t type_create(void* owner, uint32_t kind, RESOURCE* res, DATA_PIPE** out) {
    // The cast merely passes the pointer on: bt_pipe_create stores it as the data owner without
    // using it, so a metadata owner may come this way too. The mode must be set before the open,
    // which looks up the sink by it.
    const int32_t ret = bt_pipe_create(static_cast<BT_DATA_MANAGER*>(owner), res, out);
    if (ret == 0 && *out != nullptr && kind == PIPE_KIND_BT_METADATA) bt_pipe_set_metadata_mode(*out);
    return ret;
}
uint32_t type_choke_level(const DATA_PIPE*, uint32_t standard) { return standard; }
uint32_t type_resource_key(const PIPE_SOURCE_ARGS* a, uint32_t* key) {
    return bt_resource_hash(a->ip, a->tcp_port, a->info_key, key);
}

// Built at compile time, so the table is complete before any start-up code can ask for it. Members
// not named here keep their zero or null value.
constexpr PIPE_TYPE_OPS kBtPipeType = [] {
    PIPE_TYPE_OPS t{};
    t.name = "bt";
    t.resource_type = RESOURCE_TYPE_BT;
    t.pipe_type = PIPE_TYPE_BT;
    t.server = 0;
    t.resource_create = type_resource_create;
    t.resource_destroy = bt_resource_destroy;
    t.resource_key = type_resource_key;
    t.create = type_create;
    t.open = bt_pipe_open;
    t.close = bt_pipe_close;
    t.speed = bt_pipe_get_speed;
    t.choke_level = type_choke_level;
    t.is_unchoked = bt_pipe_is_unchoked;
    t.send_have = bt_pipe_send_have;
    t.refresh_peer_ranges = bt_pipe_update_peer_ranges;
    return t;
}();

}  // namespace

const PIPE_TYPE_OPS* bt_pipe_get_type() { return &kBtPipeType; }
