// eMule peer sources, pipes, uploads and reasks.
#include "engine/p2p/emule_pipe.h"

#include <cstring>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/p2p/emule_conn.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_peer.h"
#include "engine/p2p/emule_server.h"
#include "engine/p2p/emule_udp.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "platform/log.h"

namespace {

// Runs eMule peers as kernel pipes: it opens and closes their connections, uploads blocks to them
// and keeps their place in a remote queue. A pipe goes from emule_pipe_create to emule_pipe_open
// and, once connected, sends the hello. Upload requests are cut into blocks that go out one at a
// time: a block is read unit by unit into its packet, sent, and its sent notice starts the next. A
// queued pipe that loses its connection stays in the queued list and pings over UDP from a timer
// until it reconnects. Reads and sends finish later through callbacks, so an upload's flags decide
// who may free it.
constexpr const char* kLog = "emule_pipe";

uint64_t unit() { return range_unit_size(); }

// Checks the type before the cast, so a pipe of another kind gives null instead of being read as
// an EMULE_PIPE. The cast relies on base being the first member of EMULE_PIPE, as
// emule_pipe_create hands out &pipe->base.
EMULE_PIPE* pipe_of(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->type == PIPE_TYPE_EMULE ? reinterpret_cast<EMULE_PIPE*>(pipe) : nullptr;
}
EMULE_RESOURCE* res_of(EMULE_PIPE* pipe) { return reinterpret_cast<EMULE_RESOURCE*>(pipe->base.resource); }
EMULE_DATA_MANAGER* dm_of(EMULE_PIPE* pipe) { return static_cast<EMULE_DATA_MANAGER*>(pipe->base.data_owner); }

// ---- the queued-pipe list ----
LIST g_queued;
bool g_queued_ready = false;
// The list is initialised on first use. Code in this file must reach it through here, because the
// loops below walk from the sentinel and need list_init to have run.
LIST* queued() {
    if (!g_queued_ready) {
        list_init(&g_queued);
        g_queued_ready = true;
    }
    return &g_queued;
}

// ---- upload ----

void upload_free(EMULE_UPLOAD* up) {
    if (up->request.buffer != nullptr) data_buffer_free(up->request.buffer_length, &up->request.buffer);
    pw_free(up);
}

// Clearing sending is what lets upload_next take another block. The blocks still waiting in the
// list are not touched.
void upload_drop_block(EMULE_UPLOAD* up) {
    pw_free(up->block);
    up->block = nullptr;
    pw_free(up->packet);
    up->packet = nullptr;
    up->packet_length = 0;
    up->filled = 0;
    up->sending = 0;
}

void upload_next(EMULE_UPLOAD* up);
void upload_fill(EMULE_UPLOAD* up);

// Stops the upload until the peer asks again: the current block goes.
void upload_stop(EMULE_UPLOAD* up) {
    upload_drop_block(up);
    if (up->request.buffer != nullptr) data_buffer_free(up->request.buffer_length, &up->request.buffer);
}

// Sends the filled packet, with three outcomes. Accepted: the connection owns the packet and
// returns it through emule_upload_on_sent. Refused by the send limit: the packet stays here and
// emule_upload_continue sends it again. Any other error, or no connection: the block is given up.
void upload_send(EMULE_UPLOAD* up) {
    EMULE_PIPE* pipe = up->pipe;
    if (pipe->peer_connection == nullptr) {
        upload_stop(up);
        return;
    }
    const int32_t ret = emule_peer_send_limited(pipe->peer_connection, up->packet, up->packet_length);
    if (ret == EMULE_ERR_SEND_LIMIT) {
        emule_send_limit_wait(up);  // the packet is kept
        return;
    }
    if (ret != 0) {
        upload_stop(up);
        return;
    }
    // Block and sending stay set until the sent notice. That keeps upload_next from starting a
    // second block, and lets emule_upload_request recognise a repeated request for this one.
    up->packet = nullptr;  // the connection has it; its "sent" leads to the next block
}

void on_upload_read(FM_FILE*, void* user, RANGE_DATA_BUFFER*, int32_t result, uint32_t bytes);

// Copies the bytes of the unit in the request that lie inside the block.
void upload_copy(EMULE_UPLOAD* up) {
    const uint64_t us = uint64_t(up->request.range.index) * unit();
    const uint64_t ue = us + up->request.data_length;
    const uint64_t bs = up->block->start + up->filled;
    const uint64_t be = up->block->start + up->block->length;
    const uint64_t to = ue < be ? ue : be;
    if (to > bs) {
        // The packet is header plus block, so the difference is the header size: 6 + 16 + 8 = 30
        // bytes with 32-bit offsets, 38 with 64-bit ones.
        const uint32_t header = up->packet_length - up->block->length;
        std::memcpy(up->packet + header + up->filled, up->request.buffer + (bs - us), to - bs);
        up->filled += static_cast<uint32_t>(to - bs);
    }
}

// Reads the block's units into the packet while reads are served at once.
void upload_fill(EMULE_UPLOAD* up) {
    EMULE_DATA_MANAGER* dm = dm_of(up->pipe);
    while (up->filled < up->block->length) {
        // The unit buffer is kept from one unit and one block to the next. It goes when the upload
        // stops or ends.
        if (up->request.buffer == nullptr) {
            uint32_t len = static_cast<uint32_t>(unit());
            char* buf = nullptr;
            const int32_t ret = data_buffer_alloc(&len, &buf);
            // These codes mean that buffers are short, so cached file data is flushed to free
            // some. The flush code can come with a buffer, which is why the test for giving up
            // looks at buf and not at ret.
            if (ret == DATA_ERR_BUFFER_FLUSH || ret == ERR_OUT_OF_MEMORY || ret == DATA_ERR_BUFFER_CAP)
                file_info_flush(&dm->file, 1);
            if (buf == nullptr) {
                upload_stop(up);
                return;
            }
            up->request.buffer = buf;
            up->request.buffer_length = len;
        }
        const uint32_t u = static_cast<uint32_t>((up->block->start + up->filled) / unit());
        up->request.range = RANGE{u, 1};
        up->request.data_length = static_cast<uint32_t>(range_byte_length(&up->request.range, dm->file_size));
        // Set before the call because emule_upload_end looks at it: while it is 1, the record and
        // its buffer belong to the pending read and must not be freed.
        up->reading = 1;
        const int32_t ret = emule_data_manager_read(dm, &up->request, on_upload_read, up);
        if (ret == FI_UPLOAD_READ_STARTED) return;  // the callback goes on
        up->reading = 0;
        if (ret != 0) {
            upload_stop(up);
            return;
        }
        upload_copy(up);
    }
    upload_send(up);
}

// Finishes a delayed read. The closing test comes first because the pipe may have been destroyed
// in the meantime: on that path up->pipe must not be used, only the upload's own memory.
void on_upload_read(FM_FILE*, void* user, RANGE_DATA_BUFFER*, int32_t result, uint32_t bytes) {
    auto* up = static_cast<EMULE_UPLOAD*>(user);
    up->reading = 0;
    if (up->closing) {
        upload_drop_block(up);
        upload_free(up);
        return;
    }
    // A short read counts as a failure. Otherwise upload_copy, which trusts data_length, would
    // send bytes that were never read.
    if (result != 0 || bytes < up->request.data_length) {
        upload_stop(up);
        return;
    }
    upload_copy(up);
    upload_fill(up);
}

// The next queued block: its packet, then its data.
void upload_next(EMULE_UPLOAD* up) {
    if (up->closing || up->sending || list_size(&up->blocks) == 0) return;
    void* data = nullptr;
    list_pop(&up->blocks, &data);
    up->block = static_cast<EMULE_UPLOAD_BLOCK_REQ*>(data);
    EMULE_DATA_MANAGER* dm = dm_of(up->pipe);
    const uint64_t end = up->block->start + up->block->length;
    // The end decides, not the start: a block that starts below 4 GiB but ends past 0xFFFFFFFF
    // cannot state its end in a u32. It goes out as the 64-bit packet, which is an eMule extension
    // and so needs the other protocol byte too.
    const bool wide = end > 0xFFFFFFFFull;
    const uint32_t fields = wide ? 16 : 8;
    char* buf = nullptr;
    uint32_t len = 0;
    if (emule_packet_alloc(wide ? EMULE_PROT_EMULE : EMULE_PROT_EDONKEY, wide ? OP_SENDING_PART_I64 : OP_SENDING_PART,
                           16 + fields + up->block->length, &buf, &len) != 0) {
        upload_stop(up);
        return;
    }
    // The cursor covers only the hash and the two offsets, 24 or 32 bytes. The data behind them is
    // filled in by upload_copy.
    BYTE_CURSOR c{buf + 6, static_cast<int32_t>(16 + fields)};
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm), 16);
    if (wide) {
        buf_write_u64(&c.pos, &c.left, up->block->start);
        buf_write_u64(&c.pos, &c.left, end);
    } else {
        buf_write_u32(&c.pos, &c.left, static_cast<uint32_t>(up->block->start));
        buf_write_u32(&c.pos, &c.left, static_cast<uint32_t>(end));
    }
    up->packet = buf;
    up->packet_length = len;
    up->filled = 0;
    // Set before upload_fill, which may end in upload_stop and clear it again.
    up->sending = 1;
    upload_fill(up);
}

// ---- reask ----

int32_t on_reask_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* pipe = static_cast<EMULE_PIPE*>(info->user_data);
    uint32_t now = 0;
    pw_time(&now);
    // Unsigned subtraction, so the age stays right even if the clock value wraps around.
    if (now - pipe->queue_time < EMULE_REASK_RECONNECT_S) {
        const ED2K_TAG* misc1 = ed2k_tag_list_find(&pipe->hello_tags, "\xFA");
        // For a high id the client id is the peer's IP address, which the UDP send needs. The misc
        // options tag gives the peer's UDP version, which shapes the ping. Without either no ping
        // goes out, but the timer keeps running towards the reconnect.
        if (pipe->client_id >= EMULE_HIGH_ID && ed2k_tag_is_u32(misc1)) {
            EMULE_DATA_MANAGER* dm = dm_of(pipe);
            char* buf = nullptr;
            uint32_t len = 0;
            if (emule_packet_reask_ping(emule_data_manager_get_ed2k_hash(dm),
                                        emule_peer_udp_version(static_cast<uint32_t>(misc1->value.number)),
                                        bitmap_bytes(&dm->part_bitmap), bitmap_bit_count(&dm->part_bitmap), &buf,
                                        &len) == 0)
                emule_udp_send(buf, len, pipe->client_id, pipe->udp_port, 1);
        }
        return 0;
    }
    // The id is cleared along with the timer, because emule_pipe_fail starts a new one only when
    // it is 0.
    asyn_cancel_timer(pipe->reask_timer);
    pipe->reask_timer = 0;
    LOG_INFO(kLog, "queued pipe reconnects");
    emule_pipe_open(&pipe->base);
    return 0;
}

// ---- interface operations of the eMule task ----

// The kernel's own pipes (HTTP, FTP, peers of the service's network) take
// their ranges as they do in a P2SP task.
int32_t op_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (pipe->type == PIPE_TYPE_EMULE) return emule_pipe_change_range(pipe, range);
    const PIPE_INTERFACE_OPS* p2sp = pipe_interface_get_p2sp_ops();
    return p2sp != nullptr && p2sp->change_range != nullptr ? p2sp->change_range(pipe, range, restart) : 0;
}
// Pipe offsets and file offsets are the same in an eMule task, so this identity serves both
// conversion slots of g_ops.
int32_t op_same_range(DATA_PIPE*, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = *in;
    return 0;
}
// Takes any pipe, not just eMule ones: the kernel's own pipes in an eMule task use these
// operations too, and their data_owner is the same data manager.
EMULE_DATA_MANAGER* owner_dm(DATA_PIPE* pipe) {
    return pipe != nullptr ? static_cast<EMULE_DATA_MANAGER*>(pipe->data_owner) : nullptr;
}
uint64_t op_file_size(DATA_PIPE* pipe) { return emule_data_manager_get_file_size(owner_dm(pipe)); }
// Reports success but stores nothing: a size found by a pipe does not replace the data manager's.
int32_t op_set_file_size(DATA_PIPE*, uint64_t) { return 0; }
// Out of memory or at the cap, the flush makes room and the error still goes back, so the caller
// has to try again. The flush code is only a hint that came with a usable buffer, so it turns into
// 0.
int32_t op_get_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length) {
    const int32_t ret = data_buffer_alloc(length, buffer);
    EMULE_DATA_MANAGER* dm = owner_dm(pipe);
    if (ret == ERR_OUT_OF_MEMORY || ret == DATA_ERR_BUFFER_CAP) {
        if (dm != nullptr) file_info_flush(&dm->file, 1);
        return ret;
    }
    if (ret == DATA_ERR_BUFFER_FLUSH) {
        if (dm != nullptr) file_info_flush(&dm->file, 1);
        return 0;
    }
    return ret;
}
int32_t op_free_buffer(DATA_PIPE*, char** buffer, uint32_t length) { return data_buffer_free(length, buffer); }
int32_t op_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length, uint32_t buffer_length,
                    RESOURCE* resource) {
    return emule_data_manager_put_data(owner_dm(pipe), range, buffer, data_length, buffer_length, resource);
}
int32_t op_read_data(DATA_PIPE*, const RANGE*, PIPE_READ_CALLBACK, void*) { return 0; }
int32_t op_notify_dispatch(DATA_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = owner_dm(pipe);
    if (dm == nullptr || dm->task == nullptr) return 0;
    return emule_task_pipe_changed(dm->task, pipe);
}
int32_t op_check_file_type(DATA_PIPE*) { return 1; }
RANGE_LIST* op_checked_ranges(DATA_PIPE* pipe) {
    EMULE_DATA_MANAGER* dm = owner_dm(pipe);
    return dm != nullptr ? file_info_get_checked_ranges(&dm->file) : nullptr;
}

// Filled by position, so the order must match the members of PIPE_INTERFACE_OPS.
PIPE_INTERFACE_OPS g_ops = {op_change_range,  op_same_range,      op_same_range,      op_file_size,
                            op_set_file_size, op_get_buffer,      op_free_buffer,     op_put_data,
                            op_read_data,     op_notify_dispatch, op_check_file_type, op_checked_ranges};

}  // namespace

// ---- resources ----

int32_t emule_resource_create(RESOURCE** resource, uint32_t client_id, uint16_t port, uint32_t server_ip,
                              uint16_t server_port, const uint8_t* user_hash) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    *resource = nullptr;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(EMULE_RESOURCE), &mem);
    if (ret != 0) return ret;
    auto* res = static_cast<EMULE_RESOURCE*>(mem);
    std::memset(res, 0, sizeof(*res));
    resource_init(&res->base, RESOURCE_TYPE_EMULE);
    res->client_id = client_id;
    res->port = port;
    res->server_ip = server_ip;
    res->server_port = server_port;
    if (user_hash != nullptr) std::memcpy(res->user_hash, user_hash, 16);
    *resource = &res->base;
    return 0;
}

int32_t emule_resource_destroy(RESOURCE** resource) {
    if (resource == nullptr || *resource == nullptr || (*resource)->type != RESOURCE_TYPE_EMULE) return ERR_GENERIC;
    // Freeing the base pointer frees the whole record, since base is the first member of
    // EMULE_RESOURCE.
    pw_free(*resource);
    *resource = nullptr;
    return 0;
}

// Hashes six bytes: the address as it lies in memory, then the port with the low byte first. Port
// 4662 (0x1236) adds 0x36 and then 0x12. The top bit is cleared, so the result fits in 31 bits; it
// is both returned and stored.
uint32_t emule_resource_hash(uint32_t ip, uint16_t port, uint32_t* hash) {
    uint8_t bytes[6];
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&ip);
    for (int i = 0; i < 4; ++i) bytes[i] = a[i];
    bytes[4] = static_cast<uint8_t>(port & 0xFF);
    bytes[5] = static_cast<uint8_t>(port >> 8);
    uint32_t h = 0;
    for (uint8_t b : bytes) h = pw_hash_step(h, pw_hash_signed(b));
    h &= 0x7FFFFFFF;
    if (hash != nullptr) *hash = h;
    return h;
}

// Reads the client kind from two marker bytes of the user hash, at index 5 and 14. Both must
// match: 14 with 111 gives 0, the kind emule_pipe_open requires for NAT traversal. A null hash and
// any other pair give 54.
uint32_t emule_client_kind(const uint8_t user_hash[16]) {
    if (user_hash == nullptr) return 54;
    if (user_hash[5] == 14 && user_hash[14] == 111) return 0;
    if (user_hash[5] == 13 && user_hash[14] == 110) return 52;
    if (user_hash[5] == 77 && user_hash[14] == 76) return 10;
    return 54;
}

// ---- pipes ----

int32_t emule_pipe_create(DATA_PIPE** out, EMULE_DATA_MANAGER* dm, RESOURCE* resource) {
    if (out == nullptr || resource == nullptr || resource->type != RESOURCE_TYPE_EMULE) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(EMULE_PIPE), &mem);
    if (ret != 0) return ret;
    auto* pipe = static_cast<EMULE_PIPE*>(mem);
    std::memset(pipe, 0, sizeof(*pipe));
    data_pipe_init(&pipe->base, PIPE_TYPE_EMULE, resource, dm);
    pipe->base.ops = emule_pipe_get_type();
    // The highest value stands until a reask answer writes a real u16 rank.
    pipe->queue_rank = 0xFFFFFFFFu;
    ed2k_tag_list_init(&pipe->hello_tags);
    *out = &pipe->base;
    return 0;
}

// Also used to reconnect, so a connection left from before is released first. A high id is
// connected over TCP. A low id is asked through the server to call back when we have a high id and
// share its server; otherwise it is tried through NAT traversal.
int32_t emule_pipe_open(DATA_PIPE* base) {
    EMULE_PIPE* pipe = pipe_of(base);
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_RESOURCE* res = res_of(pipe);
    if (pipe->peer_connection != nullptr) {
        emule_peer_release(pipe->peer_connection);
        pipe->peer_connection = nullptr;
    }
    const bool high = res->client_id >= EMULE_HIGH_ID;
    bool callback = false;
    if (!high) {
        callback =
            emule_self()->client_id >= EMULE_HIGH_ID && emule_server_is_current(res->server_ip, res->server_port);
        // A low id reached through NAT traversal needs an eMule user hash.
        if (!callback && emule_client_kind(res->user_hash) != 0) return EMULE_ERR_NO_USER_HASH;
    }
    int32_t ret = 0;
    if (callback) {
        // The peer is asked through the server to call back; nothing listens
        // for that call, so the pipe waits until the connect manager gives up.
        emule_server_callback_request(res->client_id);
    } else {
        ret = emule_peer_create(&pipe->peer_connection, pipe, high ? EMULE_CONN_TCP : EMULE_CONN_NAT);
        if (ret == 0) ret = emule_peer_connect(pipe->peer_connection, res->client_id, res->port, res->user_hash);
        // Release, not a plain free: the connection may already be in use and closes in its own
        // time. The pointer is cleared so that no later call reaches it.
        if (ret != 0 && pipe->peer_connection != nullptr) {
            emule_peer_release(pipe->peer_connection);
            pipe->peer_connection = nullptr;
        }
    }
    // In the callback case the pipe enters this state without a peer connection, so code that
    // handles a connecting pipe must allow for a null one.
    if (ret == 0) emule_pipe_set_state(pipe, PIPE_STATE_CONNECTING);
    return ret;
}

// Takes the pipe out of everything that could still call it: timer, upload, queued list, then
// connection. Only then may the record be freed. A disk read still pending outlives the pipe and
// frees the upload itself.
int32_t emule_pipe_destroy(DATA_PIPE* base) {
    EMULE_PIPE* pipe = pipe_of(base);
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (pipe->reask_timer != 0) asyn_cancel_timer(pipe->reask_timer);
    pipe->reask_timer = 0;
    data_pipe_set_interface(base, nullptr);
    emule_upload_end(pipe);
    // Left in the list, the pipe would be read after it is freed when the next reask answer is
    // looked up.
    emule_queue_list_remove(pipe);
    // A pipe that was downloading holds an upload slot of the peer: the peer
    // is told the transfer is over before the connection closes.
    if (base->state == PIPE_STATE_DOWNLOADING) {
        emule_peer_release_after_transfer(pipe->peer_connection);
    } else {
        emule_peer_release(pipe->peer_connection);
    }
    pipe->peer_connection = nullptr;
    data_pipe_uninit(base);
    ed2k_tag_list_clear(&pipe->hello_tags, 1);
    pw_free(pipe);
    return 0;
}

int32_t emule_pipe_change_range(DATA_PIPE* base, const RANGE* range) {
    EMULE_PIPE* pipe = pipe_of(base);
    if (pipe == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // Outside the download state the range is not stored and 0 is returned; the caller cannot tell
    // this from an accepted range.
    if (base->state != PIPE_STATE_DOWNLOADING) return 0;
    range_list_clear(&base->assigned);
    // A range of 0 units leaves the assigned list empty, which clears the pipe's work.
    if (range->num > 0) range_list_add(&base->assigned, range, nullptr, nullptr);
    return emule_peer_request_data(pipe->peer_connection);
}

uint32_t emule_pipe_get_speed(DATA_PIPE* base) {
    EMULE_PIPE* pipe = pipe_of(base);
    if (pipe == nullptr) return 0;
    base->speed = pipe->peer_connection != nullptr ? emule_peer_get_speed(pipe->peer_connection) : 0;
    return base->speed;
}

PIPE_INTERFACE_OPS* emule_pipe_interface_ops(void) { return &g_ops; }

// ---- what the peer protocol calls ----

int32_t emule_pipe_set_state(EMULE_PIPE* pipe, uint32_t state) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // The time is taken only when one of these states is newly entered. Setting the same state
    // again does not restart it, and neither does moving to connected or failed.
    if (state != pipe->base.state &&
        (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED || state == PIPE_STATE_DOWNLOADING))
        pipe->state_time = pw_now_ms();
    pipe->base.state = state;
    return 0;
}

// One case is not a failure: a choked pipe whose peer closed is waiting in that peer's queue. It
// keeps its state and its entry in the queued list, drops the connection and goes on with UDP
// reasks. In the other cases the pipe ends as failed and the code goes to the resource. A second
// call on a failed pipe changes nothing.
int32_t emule_pipe_fail(EMULE_PIPE* pipe, int32_t code) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (pipe->base.state == PIPE_STATE_FAILED) return 0;
    if (pipe->base.state == PIPE_STATE_CHOKED && code == ERR_PEER_CLOSED) {
        // Queued: the place in the peer's queue is kept by UDP reasks.
        emule_peer_release(pipe->peer_connection);
        pipe->peer_connection = nullptr;
        emule_upload_end(pipe);
        // A timer already running is kept, so a pipe never has two.
        if (pipe->reask_timer == 0 &&
            asyn_start_timer(on_reask_timer, MSG_REPEAT_FOREVER, EMULE_REASK_MS, 0, pipe, &pipe->reask_timer) != 0)
            pipe->reask_timer = 0;
        return 0;
    }
    LOG_DEBUG(kLog, "pipe fails (%d)", code);
    emule_upload_end(pipe);
    emule_queue_list_remove(pipe);
    emule_pipe_set_state(pipe, PIPE_STATE_FAILED);
    resource_set_err_code(pipe->base.resource, static_cast<uint32_t>(code));
    return 0;
}

int32_t emule_pipe_on_connected(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    emule_pipe_set_state(pipe, PIPE_STATE_CONNECTED);
    return emule_peer_send_hello(pipe->peer_connection);
}

int32_t emule_upload_start(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // A pipe has one upload at most; the former one, with its waiting blocks, is ended first.
    emule_upload_end(pipe);
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(EMULE_UPLOAD), &mem);
    if (ret != 0) return ret;
    auto* up = static_cast<EMULE_UPLOAD*>(mem);
    std::memset(up, 0, sizeof(*up));
    list_init(&up->blocks);
    up->pipe = pipe;
    pipe->upload = up;
    return 0;
}

int32_t emule_upload_end(EMULE_PIPE* pipe) {
    if (pipe == nullptr || pipe->upload == nullptr) return 0;
    EMULE_UPLOAD* up = pipe->upload;
    // Detached first, so that a late sent notice or a new request finds no upload on the pipe.
    pipe->upload = nullptr;
    void* data = nullptr;
    while (list_size(&up->blocks) > 0 && list_pop(&up->blocks, &data) == 0) pw_free(data);
    // The waiting list holds a bare pointer to the upload and would call emule_upload_continue on
    // freed memory.
    emule_send_limit_unwait(up);
    up->closing = 1;
    if (up->reading) {
        // The read callback frees the record; the buffer stays the read's until then.
        pw_free(up->packet);
        up->packet = nullptr;
        return 0;
    }
    upload_drop_block(up);
    upload_free(up);
    return 0;
}

// Takes three ranges with exclusive ends. An empty or reversed one, one that is too long, or one
// past the end of the file is skipped, and the others still count. A range of two and a half
// blocks becomes two full blocks and a half one.
int32_t emule_upload_request(EMULE_PIPE* pipe, const uint64_t starts[3], const uint64_t ends[3]) {
    if (pipe == nullptr || pipe->upload == nullptr) return 0;
    EMULE_UPLOAD* up = pipe->upload;
    const uint64_t size = emule_data_manager_get_file_size(dm_of(pipe));
    for (int i = 0; i < 3; ++i) {
        if (!(starts[i] < ends[i]) || ends[i] - starts[i] > EMULE_UPLOAD_MAX_RANGE || ends[i] > size) continue;
        for (uint64_t at = starts[i]; at < ends[i]; at += EMULE_UPLOAD_BLOCK) {
            const uint64_t left = ends[i] - at;
            const uint32_t length = static_cast<uint32_t>(left < EMULE_UPLOAD_BLOCK ? left : EMULE_UPLOAD_BLOCK);
            // Peers may ask for the same bytes again before they arrive. A block equal to the
            // current one or to a waiting one is not queued twice; a block already sent can be
            // asked for again.
            bool known = up->block != nullptr && up->block->start == at && up->block->length == length;
            for (LIST_NODE* n = up->blocks.sentinel.next; !known && n != &up->blocks.sentinel; n = n->next) {
                auto* b = static_cast<EMULE_UPLOAD_BLOCK_REQ*>(n->data);
                known = b->start == at && b->length == length;
            }
            if (known) continue;
            void* mem = nullptr;
            // Leaves only the inner loop: blocks queued so far stay, and the next range is still
            // tried.
            if (pw_malloc(sizeof(EMULE_UPLOAD_BLOCK_REQ), &mem) != 0) break;
            auto* b = static_cast<EMULE_UPLOAD_BLOCK_REQ*>(mem);
            b->start = at;
            b->length = length;
            if (list_push(&up->blocks, b) != 0) pw_free(b);
        }
    }
    upload_next(up);
    return 0;
}

// Called by the send limit when a large send has finished. The packet was kept whole, so it is
// only sent again; if refused once more, it waits again.
int32_t emule_upload_continue(EMULE_UPLOAD* up) {
    if (up == nullptr || up->closing || up->packet == nullptr) return 0;
    upload_send(up);
    return 0;
}

// The packet comes back here whether or not the send worked, and is freed even when the pipe is
// gone. Only a good send starts the next block; after a failed one the waiting blocks stay until
// the peer asks again.
int32_t emule_upload_on_sent(EMULE_PIPE* pipe, char* packet, int32_t status) {
    pw_free(packet);
    if (pipe == nullptr || pipe->upload == nullptr) return 0;
    EMULE_UPLOAD* up = pipe->upload;
    pw_free(up->block);
    up->block = nullptr;
    up->sending = 0;
    if (status == 0) upload_next(up);
    return 0;
}

// ---- the queued-pipe list ----

int32_t emule_queue_list_add(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // The flag keeps a pipe from being listed twice, since emule_queue_list_remove erases one
    // entry only.
    if (pipe->queued) return 0;
    const int32_t ret = list_push(queued(), pipe);
    if (ret == 0) pipe->queued = 1;
    return ret;
}

int32_t emule_queue_list_remove(EMULE_PIPE* pipe) {
    if (pipe == nullptr || !pipe->queued) return 0;
    LIST* q = queued();
    for (LIST_NODE* n = q->sentinel.next; n != &q->sentinel; n = n->next) {
        if (n->data == pipe) {
            list_erase(q, n);
            break;
        }
    }
    pipe->queued = 0;
    return 0;
}

// Matches the client id against the sender's address, which works for high ids, where the two are
// the same.
EMULE_PIPE* emule_queue_list_find(uint32_t client_id, uint16_t udp_port) {
    LIST* q = queued();
    for (LIST_NODE* n = q->sentinel.next; n != &q->sentinel; n = n->next) {
        auto* pipe = static_cast<EMULE_PIPE*>(n->data);
        if (pipe->client_id == client_id && pipe->udp_port == udp_port) return pipe;
    }
    return nullptr;
}

int32_t emule_pipe_on_reask_answer(const char* data, uint32_t length, uint32_t ip, uint16_t port) {
    if (data == nullptr || length < 1 || static_cast<uint8_t>(data[0]) != OP_REASK_ACK) return 0;
    EMULE_PIPE* pipe = emule_queue_list_find(ip, port);
    // Three bytes are the least: the opcode and a u16 rank. The rank is read from the end, as a
    // part status may stand before it: 91 05 00 gives rank 5.
    if (pipe == nullptr || length < 3) return 0;
    pipe->queue_rank = le_get_u16(data + length - 2);
    return 0;
}

// ---- the pipe type ----

namespace {

int32_t type_resource_create(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return emule_resource_create(out, a->ip, a->tcp_port, a->server_ip, a->server_port, a->user_hash);
}
uint32_t type_resource_key(const PIPE_SOURCE_ARGS* a, uint32_t* key) {
    return emule_resource_hash(a->ip, a->tcp_port, key);
}
int32_t type_create(void* owner, uint32_t, RESOURCE* res, DATA_PIPE** out) {
    return emule_pipe_create(out, static_cast<EMULE_DATA_MANAGER*>(owner), res);
}

// Built at compile time. The members are set by name on a zeroed struct, so their order does not
// matter and those not named stay zero.
constexpr PIPE_TYPE_OPS kEmulePipeType = [] {
    PIPE_TYPE_OPS t{};
    t.name = "emule";
    t.resource_type = RESOURCE_TYPE_EMULE;
    t.pipe_type = PIPE_TYPE_EMULE;
    t.server = 0;
    t.resource_create = type_resource_create;
    t.resource_destroy = emule_resource_destroy;
    t.resource_key = type_resource_key;
    t.create = type_create;
    t.open = emule_pipe_open;
    t.close = emule_pipe_destroy;
    t.speed = emule_pipe_get_speed;
    return t;
}();

}  // namespace

const PIPE_TYPE_OPS* emule_pipe_get_type(void) { return &kEmulePipeType; }
