// Peer pipe: handshake, block map, choke state, unit requests and their data,
// the eight-class send queue, incoming peer connections and the learning of
// HTTP wrapping.
//
// Every transport handler holds the pipe (depth) while it runs: an owner that
// closes the pipe from inside a callback (the dispatcher, the connect
// manager) only marks it, and the handler frees it on its way out.
#include "engine/kernel/p2p_pipe.h"
#include "engine/kernel/p2p_pipe_test_hooks.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/kernel/ptl.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "p2p_pipe";

// State shared by all pipes of the process. The module init sets the queue limit and the ready
// flag, while the lookup pair can be swapped through the test hook at the end, which is why its
// users check the pointers for null.
struct Module {
    bool ready = false;
    uint32_t upload_data_num = P2P_DEFAULT_UPLOAD_DATA_NUM;
    P2P_TASK_LOOKUP lookup{engine_host_has_task_with_content_id, engine_host_get_task_by_content_id};
};
Module g;

// The cast works because base is at the start of P2P_PIPE, so a DATA_PIPE pointer is also the
// address of the whole pipe; base has to stay the first member. Null or a pipe of another type
// gives null, which the public entry points use as their argument check.
P2P_PIPE* as_p2p(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->type == PIPE_TYPE_PEER ? reinterpret_cast<P2P_PIPE*>(pipe) : nullptr;
}
// Null once the pipe is closed, because p2p_pipe_close clears base.resource, so callers have to
// test the result.
P2P_RESOURCE* peer_res(P2P_PIPE* p) {
    RESOURCE* r = p->base.resource;
    return r != nullptr && r->type == RESOURCE_TYPE_PEER ? reinterpret_cast<P2P_RESOURCE*>(r) : nullptr;
}

// ---- bounded reading of a command ----
struct Reader : ByteReader {
    using ByteReader::ByteReader;
    // Reads as zero once a read has failed, so a later need() for one or more bytes fails too and
    // the error sticks until the caller looks at ok.
    uint32_t remaining() const { return ok ? static_cast<uint32_t>(left) : 0; }
    bool need(uint32_t k) {
        if (remaining() < k) ok = false;
        return ok;
    }
    bool take(void* out, uint32_t k) {
        copy(out, k);
        return ok;
    }
    // A u32 length and that many bytes; at most max are kept in out (zero
    // terminated, out_size > max).
    bool string(char* out, uint32_t out_size, uint32_t max, bool cut) {
        const uint32_t k = u32();
        if (!ok) return false;
        // With cut, an overlong text is accepted and shortened; without it the whole command is
        // rejected.
        if (k > max && !cut) {
            ok = false;
            return false;
        }
        // Steps over all k bytes even when fewer are kept, so the next field is read from the
        // right place. With k 300 and max 100, 300 bytes are consumed and 100 stored.
        const char* text = bytes(k);
        if (!ok) return false;
        const uint32_t keep = k < max ? k : max;
        if (out != nullptr && out_size > keep) {
            std::memcpy(out, text, keep);
            out[keep] = '\0';
        }
        return true;
    }
};

// A command's fields through one growing writer of byte_cursor.h. A
// command whose buffer could not grow is not sent.
class Writer {
  public:
    Writer() = default;
    // Not copyable because sink_ holds the address of this object's own b_; a copied sink would go
    // on writing into the source's buffer.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& u8(uint8_t v) {
        sink_.u8(v);
        return *this;
    }
    Writer& u32(uint32_t v) {
        sink_.u32(v);
        return *this;
    }
    Writer& u64(uint64_t v) {
        sink_.u64(v);
        return *this;
    }
    Writer& raw(const void* p, size_t n) {
        sink_.raw(p, n);
        return *this;
    }
    Writer& str(const std::string& s) {
        sink_.text(s.data(), static_cast<uint32_t>(s.size()));
        return *this;
    }
    bool ok() const { return sink_.ok(); }
    const std::vector<uint8_t>& bytes() const { return b_; }

  private:
    // Has to stay declared before sink_, which is initialised with its address.
    std::vector<uint8_t> b_;
    ByteSink sink_{&b_};
};

// Reads the header of a whole command: 0, or -1.
int32_t read_head(const char* cmd, uint32_t len, uint8_t command, uint32_t* version) {
    // Checked first, since the three header fields below are read without further bounds checks.
    if (cmd == nullptr || len < P2P_HEAD_SIZE) return ERR_GENERIC;
    *version = le_get_u32(cmd);
    // The length field leaves out the first 8 bytes, so it counts the command byte and the body. A
    // command without a body has length 1 and takes 9 bytes. Bounding it by len - 8 lets the
    // parsers read length - 1 body bytes without leaving the buffer; extra bytes after the command
    // are tolerated.
    const uint32_t length = le_get_u32(cmd + 4);
    if (*version < P2P_MIN_VERSION || length == 0 || length > len - 8 || static_cast<uint8_t>(cmd[8]) != command)
        return ERR_GENERIC;
    return 0;
}

// ---- pipe bookkeeping ----

void set_state(P2P_PIPE* p, uint32_t state) {
    // state_time marks the entry into a state, so setting the same state again leaves it alone.
    // FAILED never passes through here: fail() and p2p_pipe_close write it directly.
    if (p->base.state != state &&
        (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED || state == PIPE_STATE_DOWNLOADING))
        p->state_time = pw_now_ms();
    // Refreshed even when the pipe was already downloading, so a repeated unchoke also restarts
    // the time since the last data.
    if (state == PIPE_STATE_DOWNLOADING) p->last_data_time = pw_now_ms();
    p->base.state = state;
}

// Zero means no timer. Clearing the id also makes the timer callbacks ignore a late call, as they
// compare their id with the stored one.
void cancel_timer(uint32_t* id) {
    if (*id != 0) asyn_cancel_timer(*id);
    *id = 0;
}

// The buffer is null once start_send has handed it to the transport, so freeing the entry then
// releases just the entry itself.
void free_send_entry(P2P_SEND_ENTRY* e) {
    if (e == nullptr) return;
    if (e->buffer != nullptr) ptl_free_send_buffer(e->buffer);
    pw_free(e);
}

void clear_class(P2P_PIPE* p, uint32_t cls) {
    if (p->rx.send_queue == nullptr) return;
    void* data = nullptr;
    while (list_pop(&p->rx.send_queue->classes[cls], &data) == 0 && data != nullptr)
        free_send_entry(static_cast<P2P_SEND_ENTRY*>(data));
}

// Gives the unit's buffer back and clears its counters together. read_payload takes a null
// data_buf as the sign to ask for a new buffer, so the counters must not outlive the buffer they
// describe.
void return_data_buffer(P2P_PIPE* p) {
    if (p->rx.data_buf != nullptr) pipe_interface_free_data_buffer(&p->base, &p->rx.data_buf, p->rx.data_buf_len);
    p->rx.data_buf = nullptr;
    p->rx.data_buf_len = 0;
    p->rx.data_received = 0;
    p->rx.data_expected = 0;
}

void drop_requests(P2P_PIPE* p) { list_clear(&p->requests); }

// Final release, reached only when the pipe is closed, its transport is done and no handler holds
// it. The timers go first because their callbacks carry this pointer, and the data buffer goes
// back while base is still initialised.
void free_pipe(P2P_PIPE* p) {
    cancel_timer(&p->rx.keepalive_timer);
    cancel_timer(&p->rx.buffer_timer);
    return_data_buffer(p);
    if (p->rx.send_queue != nullptr) {
        for (uint32_t c = 0; c < P2P_SEND_CLASSES; ++c) clear_class(p, c);
        pw_free(p->rx.send_queue);
    }
    // An entry can still be here if the transport closed before h_sent reported the send; its
    // buffer already belongs to the transport.
    free_send_entry(p->rx.sending);
    if (p->rx.buf != nullptr) pw_free(p->rx.buf);
    drop_requests(p);
    if (p->conn != nullptr) ptl_conn_destroy(p->conn);
    data_pipe_uninit(&p->base);
    speed_meter_uninit(&p->rx.speed);
    pw_free(p);
}

// A handler's hold on the pipe: the last one out frees a pipe that was
// closed meanwhile once its transport is gone.
struct Hold {
    explicit Hold(P2P_PIPE* p) : p_(p) { ++p_->depth; }
    ~Hold() {
        // Needs all three conditions. If the owner closes the pipe inside a callback while depth
        // is 1, p2p_pipe_close leaves the memory alone and this destructor frees it. If the
        // transport's close was deferred, transport_closed is still 0 here and h_closed does the
        // freeing. Holds may nest; only the outermost brings depth to 0.
        if (--p_->depth == 0 && p_->closed != 0 && p_->transport_closed != 0) free_pipe(p_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    P2P_PIPE* p_;
};

// Also to be asked after any call that can run the owner's code, since the owner may have closed
// the pipe in the meantime.
bool dead(P2P_PIPE* p) { return p->base.state == PIPE_STATE_FAILED || p->closed != 0; }

// Counts connections that came up but were closed by the peer while our handshake was the last
// command sent. Only state 0, still undecided, is counted: on_handshake_resp moves it to 1 when an
// answer arrives, and enough failures move it to 2.
void encap_learn_failure(P2P_PIPE* p, int32_t error) {
    if (error != ERR_PEER_CLOSED || p->base.state != PIPE_STATE_CHOKED || p->handshake_pending == 0) return;
    int32_t state = 0, count = 0;
    settings_get_int("p2p.http_encap_state", &state);
    if (state != 0) return;
    settings_get_int("p2p.http_encap_test_count", &count);
    // The stored count is tested before it is raised, so with a limit of 3 the first three
    // failures store 1, 2 and 3, and the fourth switches.
    if (count >= static_cast<int32_t>(P2P_ENCAP_SWITCH_FAILURES)) {
        settings_set_int("p2p.http_encap_state", 2);
        settings_set_int("p2p.http_encap_test_count", 0);
        LOG_INFO(kLog, "peer TCP is wrapped in HTTP from now on");
    } else {
        settings_set_int("p2p.http_encap_test_count", count + 1);
    }
}

// Marks the pipe failed but neither closes nor frees it; that is left to the owner. Only the first
// error counts, so a follow-up failure does not overwrite the code stored in the resource. After a
// close the state is already FAILED, so the call does nothing.
void fail(P2P_PIPE* p, int32_t error) {
    if (p->base.state == PIPE_STATE_FAILED) return;
    // Must run before the state is overwritten, as it looks for a pipe that is still CHOKED.
    encap_learn_failure(p, error);
    LOG_DEBUG(kLog, "pipe %p fails: %d", static_cast<void*>(p), error);
    p->base.state = PIPE_STATE_FAILED;
    if (p->base.resource != nullptr) resource_set_err_code(p->base.resource, static_cast<uint32_t>(error));
    cancel_timer(&p->rx.keepalive_timer);
}

// ---- sending ----

uint32_t class_of(uint8_t command) {
    switch (command) {
        case P2P_CMD_CANCEL:
            return 0;
        case P2P_CMD_REQUEST:
        case P2P_CMD_FIN_RESP:
            return 1;
        case P2P_CMD_INTERESTED:
        case P2P_CMD_NOT_INTERESTED:
            return 2;
        case P2P_CMD_CANCEL_RESP:
            return 3;
        case P2P_CMD_CHOKE:
        case P2P_CMD_UNCHOKE:
            return 4;
        case P2P_CMD_REQUEST_RESP:
            return 5;
        case P2P_CMD_INTERESTED_RESP:
            return 6;
        case P2P_CMD_KEEPALIVE:
            return 7;
        default:
            return P2P_SEND_CLASSES;
    }
}

// Puts one entry on the wire; the caller makes sure no other send is out. The entry stays in
// rx.sending until h_sent frees it, and a non-null rx.sending is what makes send_cmd queue instead
// of send.
int32_t start_send(P2P_PIPE* p, P2P_SEND_ENTRY* e) {
    p->rx.sending = e;
    // Set only while the handshake is the latest command sent; the next send clears it.
    // encap_learn_failure relies on this.
    p->handshake_pending = e->command == P2P_CMD_HANDSHAKE ? 1 : 0;
    char* buf = e->buffer;
    e->buffer = nullptr;  // the transport takes it in every case
    const int32_t ret = ptl_send(p->conn, buf, e->length);
    if (ret != 0) {
        p->rx.sending = nullptr;
        free_send_entry(e);
    }
    return ret;
}

// Takes ownership of the entry: it is either in a list on return or freed, whatever the result.
// Before adding it, waiting commands that the new one makes pointless are removed.
int32_t queue_entry(P2P_PIPE* p, P2P_SEND_ENTRY* e) {
    const uint32_t cls = class_of(e->command);
    if (cls >= P2P_SEND_CLASSES) {
        free_send_entry(e);
        return ERR_GENERIC;
    }
    // A keepalive is only of use on an idle connection, so any other queued command replaces a
    // waiting one, and a second keepalive replaces the first.
    clear_class(p, 7);
    LIST* list = &p->rx.send_queue->classes[cls];
    switch (e->command) {
        case P2P_CMD_CANCEL:
            // Requests not yet sent would be cancelled at once by this command, so they are
            // dropped from the queue.
            clear_class(p, 1);
            break;
        case P2P_CMD_FIN_RESP:
        case P2P_CMD_CANCEL_RESP:
            clear_class(p, 5);
            break;
        case P2P_CMD_INTERESTED:
        case P2P_CMD_NOT_INTERESTED:
        case P2P_CMD_INTERESTED_RESP:
        case P2P_CMD_UNCHOKE:
            // Only the newest of these counts. CHOKE and UNCHOKE share a class, so a waiting CHOKE
            // is replaced by a later UNCHOKE and the other way round.
            clear_class(p, cls);
            break;
        case P2P_CMD_CHOKE:
            clear_class(p, cls);
            // Data still waiting for the peer is not sent once the peer is being choked.
            clear_class(p, 5);
            break;
        case P2P_CMD_REQUEST_RESP:
            if (list_size(list) > g.upload_data_num) {
                free_send_entry(e);
                return P2P_ERR_SEND_QUEUE_FULL;
            }
            break;
        default:
            break;
    }
    if (list_push(list, e) != 0) {
        free_send_entry(e);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// Sends (or queues) one command with its body.
int32_t send_cmd(P2P_PIPE* p, uint8_t command, const Writer& fields) {
    if (p->conn == nullptr || p->rx.send_queue == nullptr) return ERR_GENERIC;
    // A writer whose buffer could not grow holds an incomplete body, and sending that would put
    // the peer out of step with the command stream.
    if (!fields.ok()) return ERR_OUT_OF_MEMORY;
    const std::vector<uint8_t>& body = fields.bytes();
    const uint32_t cmd_len = P2P_HEAD_SIZE + static_cast<uint32_t>(body.size());
    uint32_t len = cmd_len;
    char* buf = nullptr;
    // len goes in as the command's size and may come back larger, leaving room in front for the
    // transport.
    int32_t ret = ptl_alloc_send_buffer(&buf, &len, p->conn);
    if (ret != 0) return ret;
    // The command sits at the end of the buffer. With cmd_len 30 and a returned len of 130 it
    // starts at byte 100; with equal sizes it starts at byte 0.
    char* at = buf + (len - cmd_len);
    le_put_u32(at, P2P_VERSION);
    // The first 8 bytes are not counted, matching read_head and on_cmd_bytes.
    le_put_u32(at + 4, cmd_len - 8);
    at[8] = static_cast<char>(command);
    if (!body.empty()) std::memcpy(at + P2P_HEAD_SIZE, body.data(), body.size());
    void* mem = nullptr;
    if (pw_malloc(sizeof(P2P_SEND_ENTRY), &mem) != 0 || mem == nullptr) {
        ptl_free_send_buffer(buf);
        return ERR_OUT_OF_MEMORY;
    }
    auto* e = static_cast<P2P_SEND_ENTRY*>(mem);
    *e = P2P_SEND_ENTRY{buf, len, command};
    if (p->rx.sending == nullptr) return start_send(p, e);
    // A handshake or its answer has to be the first thing sent on a connection, so it is never
    // queued behind another command.
    if (command == P2P_CMD_HANDSHAKE || command == P2P_CMD_HANDSHAKE_RESP) {
        free_send_entry(e);
        return ERR_GENERIC;
    }
    return queue_entry(p, e);
}

// Scans from class 0 again after each finished send, so an urgent command queued meanwhile is
// taken before older ones of higher classes. With nothing waiting, rx.sending stays null and the
// next send_cmd sends directly.
int32_t send_next(P2P_PIPE* p) {
    if (p->rx.send_queue == nullptr) return 0;
    for (uint32_t c = 0; c < P2P_SEND_CLASSES; ++c) {
        void* data = nullptr;
        if (list_pop(&p->rx.send_queue->classes[c], &data) == 0 && data != nullptr)
            return start_send(p, static_cast<P2P_SEND_ENTRY*>(data));
    }
    return 0;
}

std::string own_addr_text() {
    char text[32] = {};
    pw_ip_to_text(pw_get_local_ip(), text, sizeof text);
    text[P2P_MAX_ADDR_TEXT] = '\0';
    return text;
}

std::string own_peer_id() {
    char id[PW_PEER_ID_LEN + 1] = {};
    pw_get_peer_id(id, sizeof id);
    // Built with the fixed length, not up to the first zero, so the bytes written always match the
    // PW_PEER_ID_LEN prefix put before them.
    return std::string(id, PW_PEER_ID_LEN);
}

uint8_t own_public_flag() { return is_private_ip(pw_get_local_ip()) != 0 ? 0 : 1; }

// The field order and widths mirror p2p_parse_handshake, including the parts that it reads only
// from newer versions; the last u32 is the length of an empty string. A field changed here has to
// change there as well.
int32_t send_handshake(P2P_PIPE* p) {
    P2P_RESOURCE* r = peer_res(p);
    if (r == nullptr) return ERR_GENERIC;
    Writer w;
    w.u32(p->handshake_id).u8(1).u32(20).raw(r->content_id, 20).u64(r->file_size).u8(1);
    const std::string id = own_peer_id();
    w.u32(PW_PEER_ID_LEN).raw(id.data(), id.size());
    w.str(own_addr_text()).u32(ptl_get_tcp_port()).u32(pw_get_p2p_product_flag()).u64(0).u64(0);
    w.u8(own_public_flag()).u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).u32(0);
    return send_cmd(p, P2P_CMD_HANDSHAKE, w);
}

// Same layout as p2p_parse_handshake_resp reads. The whole body is written for a refusal too,
// although that parser stops after a nonzero result.
int32_t send_handshake_resp(P2P_PIPE* p, uint8_t result) {
    Writer w;
    w.u8(result).u32(PW_PEER_ID_LEN);
    const std::string id = own_peer_id();
    w.raw(id.data(), id.size()).u32(pw_get_p2p_product_flag()).u64(0).u64(0).u8(own_public_flag());
    w.u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).u32(0);
    return send_cmd(p, P2P_CMD_HANDSHAKE_RESP, w);
}

int32_t send_interested(P2P_PIPE* p) { return send_cmd(p, P2P_CMD_INTERESTED, Writer().u8(1).u32(0).u32(~0u)); }

int32_t send_request(P2P_PIPE* p, uint64_t offset, uint64_t length) {
    Writer w;
    w.u8(1).u64(offset).u64(length).u32(8192).u8(5);
    for (int i = 0; i < 6; ++i) w.u32(0);
    w.u8(0);
    return send_cmd(p, P2P_CMD_REQUEST, w);
}

// ---- receiving ----

int32_t read_header(P2P_PIPE* p) {
    // on_cmd_bytes tells the stages of a command apart by rx.len, so it must be zero before each
    // new header is read.
    p->rx.len = 0;
    return ptl_recv_cmd(p->conn, p->rx.buf, P2P_HEAD_SIZE);
}

// Allocates only what is still missing. If the second allocation fails the first stays in the
// pipe, and free_pipe releases it.
int32_t make_rx(P2P_PIPE* p) {
    if (p->rx.buf == nullptr) {
        void* mem = nullptr;
        if (pw_malloc(P2P_RX_BUFFER_SIZE, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        p->rx.buf = static_cast<char*>(mem);
        p->rx.cap = P2P_RX_BUFFER_SIZE;
    }
    if (p->rx.send_queue == nullptr) {
        void* mem = nullptr;
        if (pw_malloc(sizeof(P2P_SEND_QUEUE), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        p->rx.send_queue = static_cast<P2P_SEND_QUEUE*>(mem);
        for (LIST& l : p->rx.send_queue->classes) list_init(&l);
    }
    return 0;
}

// The connection is up (connected or accepted): buffers, the first read.
int32_t start_talking(P2P_PIPE* p) {
    set_state(p, PIPE_STATE_CHOKED);
    int32_t ret = make_rx(p);
    if (ret == 0) ret = read_header(p);
    return ret;
}

int32_t grow_rx(P2P_PIPE* p, uint32_t need) {
    if (need <= p->rx.cap) return 0;
    void* mem = nullptr;
    if (pw_malloc(need, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    // Only the rx.len bytes received so far are copied; the rest of the command is read into the
    // new buffer afterwards.
    std::memcpy(mem, p->rx.buf, p->rx.len);
    pw_free(p->rx.buf);
    p->rx.buf = static_cast<char*>(mem);
    p->rx.cap = need;
    return 0;
}

uint64_t file_size_of(P2P_PIPE* p) { return pipe_interface_get_file_size(&p->base); }

RANGE cur_range(P2P_PIPE* p) {
    RANGE r{0, 0};
    data_pipe_get_cur_range(&p->base, &r);
    return r;
}

// Moves units from the assigned range to the requests in flight until P2P_MAX_REQUESTS are out.
// The current range covers the units requested but not yet received, so it grows here at its end
// and shrinks in on_payload at its start. Returns 0 when there is nothing to do and an error only
// when a request could not be sent.
int32_t request_more(P2P_PIPE* p) {
    // While a cancel is unanswered no request goes out; the CANCEL_RESP case calls this again.
    if (p->cancelling != 0 || p->base.state != PIPE_STATE_DOWNLOADING) return 0;
    // Out of work: the dispatcher is told, and may assign a new range to this pipe.
    if (data_pipe_get_assigned_count(&p->base) == 0) {
        pipe_interface_notify_dispatch(&p->base);
        return 0;
    }
    RANGE assigned{0, 0};
    data_pipe_get_first_assigned_range(&p->base, &assigned);
    RANGE cur = cur_range(p);
    if (list_size(&p->requests) > 0) {
        // The current range must stay contiguous. With units 10 and 11 in flight, cur is {10, 2}
        // and an assigned range starting at 12 continues it; one starting at 20 waits until both
        // units have arrived and the request list is empty.
        if (cur.index + cur.num != assigned.index) return 0;
    } else {
        cur = RANGE{assigned.index, 0};
    }
    const uint64_t size = file_size_of(p);
    while (list_size(&p->requests) < P2P_MAX_REQUESTS && assigned.num > 0) {
        const RANGE unit{assigned.index, 1};
        const uint64_t offset = static_cast<uint64_t>(unit.index) * range_unit_size();
        const uint64_t length = range_byte_length(&unit, size);
        // A unit that lies beyond the end of the file has no bytes to ask for.
        if (length == 0) break;
        const int32_t ret = send_request(p, offset, length);
        if (ret != 0) return ret;
        p->last_request_time = pw_now_ms();
        // The index is stored in the pointer itself, so nothing is allocated and drop_requests has
        // nothing to free. Unit 0 is stored as a null pointer; on_payload therefore ignores the
        // value and uses only the count.
        list_push(&p->requests, reinterpret_cast<void*>(static_cast<uintptr_t>(unit.index)));
        ++cur.num;
        data_pipe_set_cur_range(&p->base, &cur);
        data_pipe_remove_assigned_range(&p->base, &unit);
        ++assigned.index;
        --assigned.num;
    }
    return 0;
}

// Records one block the peer has; for a peer pipe the downloaded ranges hold what the peer can
// deliver. If the file size is not known yet, the block's own end stands in for it. Blocks that
// give no unit are skipped.
void on_block(void* user, uint64_t offset, uint64_t length) {
    auto* p = static_cast<P2P_PIPE*>(user);
    const uint64_t size = file_size_of(p);
    RANGE r{0, 0};
    if (range_from_bytes_inner(&r, offset, length, size != 0 ? size : offset + length) != 0 || r.num == 0) return;
    data_pipe_add_downloaded_range(&p->base, &r);
}

void on_unchoke(P2P_PIPE* p) {
    p->unchoked = 1;
    set_state(p, PIPE_STATE_DOWNLOADING);
    // Without a block map it is not known what the peer has, so nothing is requested yet; the
    // INTERESTED_RESP case starts the requests when the map comes after the unchoke.
    if (data_pipe_get_downloaded_count(&p->base) > 0 && request_more(p) != 0) fail(p, ERR_GENERIC);
}

// The peer will not serve what was requested, so the units in flight and the partly filled buffer
// are given up. With the current range empty, on_data_header discards data that still arrives.
void on_choke(P2P_PIPE* p) {
    set_state(p, PIPE_STATE_CHOKED);
    data_pipe_clear_cur_range_via_interface(&p->base);
    drop_requests(p);
    return_data_buffer(p);
}

int32_t on_handshake_resp(P2P_PIPE* p, const char* cmd, uint32_t len) {
    P2P_HANDSHAKE_RESP resp;
    const int32_t ret = p2p_parse_handshake_resp(cmd, len, &resp);
    int32_t encap = 0;
    settings_get_int("p2p.http_encap_state", &encap);
    // Done before the parse result is looked at: a reply of any kind, even a refusal, shows that
    // unwrapped commands get through. State 2 is left as it is.
    if (encap == 0) {
        settings_set_int("p2p.http_encap_state", 1);
        settings_set_int("p2p.http_encap_test_count", 0);
    }
    if (ret != 0) return ret;
    // The two refusals have separate codes, and type_cdn_can_open bars a resource only for
    // P2P_ERR_HANDSHAKE_REFUSED, which stands for any nonzero result other than
    // P2P_HANDSHAKE_REFUSED.
    if (resp.result == P2P_HANDSHAKE_REFUSED) return P2P_ERR_HANDSHAKE_106;
    if (resp.result != P2P_HANDSHAKE_OK) return P2P_ERR_HANDSHAKE_REFUSED;
    p->peer_public = resp.is_public;
    return 0;
}

void on_keepalive_tick(P2P_PIPE* p);

int32_t keepalive_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t id) {
    // Must come before user_data is used, since free_pipe cancels the timer and then frees the
    // pipe it points to.
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* p = static_cast<P2P_PIPE*>(info->user_data);
    // A tick of a timer that has since been cancelled or replaced is ignored.
    if (p->rx.keepalive_timer != id) return 0;
    on_keepalive_tick(p);
    return 0;
}

void on_keepalive_tick(P2P_PIPE* p) {
    if (dead(p)) return;
    Hold hold(p);
    const int32_t ret = send_cmd(p, P2P_CMD_KEEPALIVE, Writer());
    if (ret != 0) fail(p, ret);
}

// One whole command other than 107.
int32_t handle_command(P2P_PIPE* p, uint8_t command, const char* cmd, uint32_t len) {
    const char* body = cmd + P2P_HEAD_SIZE;
    const uint32_t body_len = len - P2P_HEAD_SIZE;
    // Runs one complete command and returns what h_cmd passes to fail(), so any nonzero result
    // ends the pipe. The caller reads the next header afterwards; no case here starts a read
    // itself.
    switch (command) {
        case P2P_CMD_HANDSHAKE:
            return send_handshake_resp(p, P2P_HANDSHAKE_BUSY);
        case P2P_CMD_HANDSHAKE_RESP: {
            int32_t ret = on_handshake_resp(p, cmd, len);
            if (ret != 0) return ret;
            // A repeated handshake answer would otherwise leave the earlier repeating timer
            // running with its id lost.
            cancel_timer(&p->rx.keepalive_timer);
            asyn_start_timer(keepalive_timer, MSG_REPEAT_FOREVER, P2P_KEEPALIVE_MS, 0, p, &p->rx.keepalive_timer);
            // The task may have ended while the connection was being made, and then there is
            // nothing to ask the peer for.
            P2P_RESOURCE* r = peer_res(p);
            if (r == nullptr || g.lookup.has_task == nullptr || g.lookup.has_task(r->content_id) == 0)
                return ERR_GENERIC;
            return send_interested(p);
        }
        case P2P_CMD_INTERESTED:
            // Flags 0 and a count of 0 form an empty block map, so this side offers no data to the
            // peer.
            return send_cmd(p, P2P_CMD_INTERESTED_RESP, Writer().u8(0).u32(0));
        case P2P_CMD_INTERESTED_RESP: {
            // Each map replaces the one before it; on_block then adds the peer's blocks one at a
            // time.
            data_pipe_clear_downloaded_ranges(&p->base);
            if (p2p_parse_block_map(body, body_len, on_block, p) != 0) return P2P_ERR_PARSE;
            data_pipe_remove_downloaded_from_assigned(&p->base);
            // For peers up to version 57 the block map itself counts as the unchoke. Newer peers
            // send UNCHOKE separately, and if that came first the requests start here.
            if (p->peer_version <= 57) {
                on_unchoke(p);
            } else if (p->base.state == PIPE_STATE_DOWNLOADING && cur_range(p).num == 0) {
                return request_more(p);
            }
            return 0;
        }
        case P2P_CMD_CANCEL:
            return send_cmd(p, P2P_CMD_CANCEL_RESP, Writer());
        case P2P_CMD_CANCEL_RESP:
            // An answer without an open cancel is ignored, so it cannot throw away a unit that is
            // being received.
            if (p->cancelling == 0) return 0;
            return_data_buffer(p);
            p->cancelling = 0;
            // The peer sends nothing more for the old requests after this, so arriving data
            // belongs to new ones again.
            p->rx.accept_data = 1;
            return request_more(p);
        case P2P_CMD_REFUSE:
            return P2P_ERR_PEER_REFUSED;
        case P2P_CMD_CHOKE:
            on_choke(p);
            return 0;
        case P2P_CMD_UNCHOKE:
            on_unchoke(p);
            return 0;
        case P2P_CMD_FIN:
            return send_cmd(p, P2P_CMD_FIN_RESP, Writer());
        default:
            return 0;  // other commands are ignored
    }
}

int32_t read_payload(P2P_PIPE* p);

int32_t buffer_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* p = static_cast<P2P_PIPE*>(info->user_data);
    if (p->rx.buffer_timer != id) return 0;
    p->rx.buffer_timer = 0;
    if (dead(p)) return 0;
    Hold hold(p);
    // The waiting payload is still unread in the transport, so the read is simply tried again; if
    // there is no buffer yet, read_payload starts the next timer.
    data_pipe_set_wait_buffer(&p->base, 0);
    const int32_t ret = read_payload(p);
    if (ret != 0) fail(p, ret);
    return 0;
}

// Reads the current 107's payload into the unit's buffer (asking for one
// first).
int32_t read_payload(P2P_PIPE* p) {
    // One unit can arrive in several data responses, so a buffer that is already there is filled
    // further instead of being replaced.
    if (p->rx.data_buf == nullptr) {
        const RANGE cur = cur_range(p);
        const RANGE unit{cur.index, 1};
        // The last unit of a file can be shorter than the others. With no current range the data
        // is going to be discarded, and a full unit's size is used so that there is room to read
        // it into.
        uint32_t expected = cur.num > 0 ? static_cast<uint32_t>(range_byte_length(&unit, file_size_of(p))) : 0;
        if (expected == 0) expected = range_unit_size();
        char* buf = nullptr;
        uint32_t got = expected;
        const int32_t ret = pipe_interface_get_data_buffer(&p->base, &buf, &got);
        // Running out of buffers is not a failure. No read is started until the timer fires, so
        // the peer's data waits in the transport meanwhile.
        if (ret == ERR_OUT_OF_MEMORY || ret == DATA_ERR_BUFFER_CAP) {
            data_pipe_set_wait_buffer(&p->base, 1);
            return asyn_start_timer(buffer_timer, 1, P2P_BUFFER_RETRY_MS, 0, p, &p->rx.buffer_timer);
        }
        if ((ret != 0 && ret != DATA_ERR_BUFFER_FLUSH) || buf == nullptr) return ret != 0 ? ret : ERR_GENERIC;
        p->rx.data_buf = buf;
        p->rx.data_buf_len = got;
        p->rx.data_expected = expected;
        p->rx.data_received = 0;
    }
    // Both differences are guarded so that they cannot wrap below zero. Say 65536 bytes are
    // expected and 49152 are in: a payload of 16384 fits, while one of 16385 is an error.
    const uint32_t room = p->rx.data_buf_len > p->rx.data_received ? p->rx.data_buf_len - p->rx.data_received : 0;
    const uint32_t want = p->rx.data_expected > p->rx.data_received ? p->rx.data_expected - p->rx.data_received : 0;
    // Discarded data only has to fit the buffer, while wanted data must not run past the unit
    // either. Since data_received does not grow for discarded data, the next payload overwrites
    // it.
    if (p->payload_len > room || (p->rx.accept_data != 0 && p->payload_len > want)) return ERR_GENERIC;
    return ptl_recv_data(p->conn, p->rx.data_buf + p->rx.data_received, p->payload_len);
}

// Decides whether the payload about to be read counts. It is read from the connection in either
// case, because the next command follows right behind it.
int32_t on_data_header(P2P_PIPE* p) {
    if (p->payload_len == 0 || p->payload_len > P2P_MAX_PAYLOAD) return ERR_GENERIC;
    if (p->cancelling != 0) {
        // Data sent before the peer saw the cancel still arrives and is dropped.
        p->rx.accept_data = 0;
    } else {
        const RANGE cur = cur_range(p);
        if (cur.num == 0) {
            p->rx.accept_data = 0;
        } else if (p->peer_version > 53) {
            // Data must continue the current unit exactly. If a unit had 65536 bytes, index 3 with
            // 8192 bytes received would accept only offset 204800. Peers up to version 53 send no
            // offset, so their data is taken in order.
            const uint64_t expect = static_cast<uint64_t>(cur.index) * range_unit_size() + p->rx.data_received;
            p->rx.accept_data = p->data_offset == expect ? 1 : 0;
        } else {
            p->rx.accept_data = 1;
        }
    }
    return read_payload(p);
}

// Called after each read and works in stages told apart by rx.len: first the fixed header, then
// the rest of the command. A data response is split further, so that its payload goes straight
// into the unit's buffer and not through rx.buf.
int32_t on_cmd_bytes(P2P_PIPE* p, uint32_t bytes) {
    P2P_RX& rx = p->rx;
    rx.len += bytes;
    if (rx.len < P2P_HEAD_SIZE) return ERR_GENERIC;
    const uint32_t version = le_get_u32(rx.buf);
    const uint32_t length = le_get_u32(rx.buf + 4);
    const uint8_t command = static_cast<uint8_t>(rx.buf[8]);
    // The header is checked once, before any size is derived from it. The upper bound limits what
    // a peer can make grow_rx allocate and keeps length + 8 from overflowing. peer_version follows
    // the latest command received.
    if (rx.len == P2P_HEAD_SIZE) {
        if (version < P2P_MIN_VERSION || length == 0 || length > P2P_MAX_COMMAND - 8) return ERR_GENERIC;
        p->peer_version = version;
    }
    const uint32_t total = length + 8;
    if (command == P2P_CMD_REQUEST_RESP) {
        if (rx.len == P2P_HEAD_SIZE) {
            if (total < P2P_HEAD_SIZE + 1) return ERR_GENERIC;
            return ptl_recv_cmd(p->conn, rx.buf + rx.len, 1);
        }
        if (rx.len == P2P_HEAD_SIZE + 1) {
            // The byte after the header is the result; anything but 0 means the peer will not
            // deliver the unit.
            if (rx.buf[P2P_HEAD_SIZE] != 0) return P2P_ERR_DATA_REFUSED;
            if (p->peer_version > 53) {
                // Up to version 53 the payload follows the result byte directly; later versions
                // put an 8-byte offset and a 4-byte size in between, the 12 bytes read next.
                if (total < P2P_HEAD_SIZE + 13) return ERR_GENERIC;
                return ptl_recv_cmd(p->conn, rx.buf + rx.len, 12);
            }
            p->data_offset = 0;
            // length counts the command byte and the result byte besides the payload, so a length
            // of 1026 means 1024 bytes of data. A length too small to hold data is caught in
            // on_data_header or by the size check above.
            p->payload_len = length - 2;
            return on_data_header(p);
        }
        // length covers the command byte, the result byte, the 8-byte offset and the 4-byte size,
        // 14 bytes before any data. The earlier check of total made sure length is at least 14, so
        // length - 14 cannot wrap.
        p->data_offset = le_get_u64(rx.buf + 10);
        p->payload_len = le_get_u32(rx.buf + 18);
        // The payload must lie within the command's own length.
        if (p->payload_len > length - 14) return ERR_GENERIC;
        return on_data_header(p);
    }
    if (rx.len < total) {
        int32_t ret = grow_rx(p, total);
        if (ret != 0) return ret;
        return ptl_recv_cmd(p->conn, rx.buf + rx.len, total - rx.len);
    }
    if (rx.len != total) return ERR_GENERIC;
    int32_t ret = handle_command(p, command, rx.buf, total);
    // The command may have led the owner to close the pipe, and then no further read may be
    // started.
    if (ret != 0 || dead(p)) return ret;
    if (rx.cap > P2P_RX_BUFFER_SIZE) {
        // Back to a small buffer once a large command is handled.
        void* mem = nullptr;
        // If the small buffer cannot be had, the large one simply stays in use.
        if (pw_malloc(P2P_RX_BUFFER_SIZE, &mem) == 0 && mem != nullptr) {
            pw_free(rx.buf);
            rx.buf = static_cast<char*>(mem);
            rx.cap = P2P_RX_BUFFER_SIZE;
        }
    }
    return read_header(p);
}

// Runs when a payload is fully read. It counts the bytes and, once the unit is complete, hands the
// unit to the owner and asks for more, then goes back to reading commands.
int32_t on_payload(P2P_PIPE* p, uint32_t bytes) {
    P2P_RX& rx = p->rx;
    // Discarded bytes count towards the speed as well, since they did come over the connection.
    speed_meter_add(&rx.speed, bytes);
    if (rx.accept_data != 0) {
        p->last_data_time = pw_now_ms();
        rx.data_received += bytes;
    }
    if (rx.data_expected > 0 && rx.data_received >= rx.data_expected) {
        if (p->cancelling != 0) {
            return_data_buffer(p);
        } else {
            RANGE cur = cur_range(p);
            const RANGE unit{cur.index, 1};
            char* buf = rx.data_buf;
            const uint32_t data_len = rx.data_expected;
            const uint32_t buf_len = rx.data_buf_len;
            // The pipe lets go of the buffer before the call, because the owner may close the pipe
            // in there and p2p_pipe_close would give the same buffer back a second time.
            rx.data_buf = nullptr;
            rx.data_buf_len = 0;
            rx.data_received = 0;
            rx.data_expected = 0;
            const int32_t ret = pipe_interface_put_data(&p->base, &unit, &buf, data_len, buf_len, p->base.resource);
            // put_data leaves buf non-null if it did not take the buffer, and then it is returned
            // here.
            if (buf != nullptr) pipe_interface_free_data_buffer(&p->base, &buf, buf_len);
            // Closed by the owner during put_data: 0 ends the handler quietly, without a new read.
            if (dead(p)) return 0;
            if (ret != 0) return ret;
            void* done = nullptr;
            // The oldest request is the one just answered; taking it off makes room for
            // request_more to send another.
            list_pop(&p->requests, &done);
            if (cur.num > 0) {
                // The finished unit leaves the front: {10, 3} becomes {11, 2}. An emptied range
                // goes back to index 0.
                cur = RANGE{cur.index + 1, cur.num - 1};
                if (cur.num == 0) cur.index = 0;
                data_pipe_set_cur_range(&p->base, &cur);
            }
            const int32_t r = request_more(p);
            if (r != 0 || dead(p)) return r;
        }
    }
    // Newer peers send a few bytes after each payload. They have to be read so that the next
    // header starts at the right byte; rx.buf is free for them, and h_tail does not look at their
    // content.
    if (p->peer_version >= 58) return ptl_recv_tail(p->conn, rx.buf, P2P_PAYLOAD_TAIL);
    return read_header(p);
}

// ---- the transport's handlers ----

P2P_PIPE* of_conn(PTL_CONN* conn) { return conn != nullptr ? static_cast<P2P_PIPE*>(conn->user) : nullptr; }

int32_t h_connected(PTL_CONN* conn, int32_t error) {
    P2P_PIPE* p = of_conn(conn);
    if (p == nullptr) return 0;
    Hold hold(p);
    if (dead(p)) return 0;
    P2P_RESOURCE* r = peer_res(p);
    // Tried once per pipe, as udt_fallback stays set. If the transport cannot close at once, the
    // code falls through and the pipe fails with the original TCP error.
    if (error == PTL_ERR_TCP_CONNECT && p->udt_fallback == 0 && r != nullptr &&
        (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) == 0) {
        // TCP failed: the same peer over reliable UDP.
        p->udt_fallback = 1;
        if (ptl_close(conn) == 0) {
            const int32_t ret =
                ptl_connect_with_type(conn, PTL_CONNECT_UDT, r->peer_id, r->ip, static_cast<uint16_t>(r->tcp_port),
                                      static_cast<uint16_t>(r->udp_port));
            if (ret == 0) return 0;
            fail(p, ret);
            return 0;
        }
    }
    if (error != 0) {
        fail(p, error);
        return 0;
    }
    int32_t ret = start_talking(p);
    // The connecting side speaks first; the accepting side answers in p2p_pipe_on_accept.
    if (ret == 0) ret = send_handshake(p);
    if (ret != 0) fail(p, ret);
    return 0;
}

int32_t h_sent(PTL_CONN* conn, int32_t error, uint32_t) {
    P2P_PIPE* p = of_conn(conn);
    if (p == nullptr) return 0;
    Hold hold(p);
    // Released before the checks, since the transport is done with this entry even if the send
    // failed or the pipe is dead. Entries still queued in a dead pipe stay until free_pipe.
    free_send_entry(p->rx.sending);
    p->rx.sending = nullptr;
    if (dead(p)) return 0;
    if (error != 0) {
        fail(p, error);
        return 0;
    }
    const int32_t ret = send_next(p);
    if (ret != 0) fail(p, ret);
    return 0;
}

int32_t h_cmd(PTL_CONN* conn, int32_t error, uint32_t bytes) {
    P2P_PIPE* p = of_conn(conn);
    if (p == nullptr) return 0;
    Hold hold(p);
    if (dead(p)) return 0;
    const int32_t ret = error != 0 ? error : on_cmd_bytes(p, bytes);
    if (ret != 0) fail(p, ret);
    return 0;
}

int32_t h_data(PTL_CONN* conn, int32_t error, uint32_t bytes) {
    P2P_PIPE* p = of_conn(conn);
    if (p == nullptr) return 0;
    Hold hold(p);
    if (dead(p)) return 0;
    const int32_t ret = error != 0 ? error : on_payload(p, bytes);
    if (ret != 0) fail(p, ret);
    return 0;
}

int32_t h_tail(PTL_CONN* conn, int32_t error, uint32_t) {
    P2P_PIPE* p = of_conn(conn);
    if (p == nullptr) return 0;
    Hold hold(p);
    if (dead(p)) return 0;
    const int32_t ret = error != 0 ? error : read_header(p);
    if (ret != 0) fail(p, ret);
    return 0;
}

int32_t h_closed(PTL_CONN* conn) {
    P2P_PIPE* p = of_conn(conn);
    // A connection that no pipe has taken has no other owner, so it is destroyed here.
    if (p == nullptr) return ptl_conn_destroy(conn);
    p->transport_closed = 1;
    // Completes a deferred close. With a handler still on the stack, its Hold frees the pipe
    // instead; with the owner not yet having closed the pipe, it only remembers that the transport
    // is gone.
    if (p->closed != 0 && p->depth == 0) free_pipe(p);
    return 0;
}

const PTL_CONN_OPS kPipeOps = {h_connected, h_sent, h_cmd, h_data, h_tail, h_closed};

}  // namespace

// ---- readers ----

int32_t p2p_parse_handshake(const char* cmd, uint32_t len, P2P_HANDSHAKE* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // Fields that an older version does not send stay zero, so is_public is 0 for peers below
    // version 52.
    std::memset(out, 0, sizeof *out);
    uint32_t version = 0;
    if (read_head(cmd, len, P2P_CMD_HANDSHAKE, &version) != 0) return ERR_GENERIC;
    out->version = version;
    // The reader is bounded by the command's own length, less the command byte, and not by len, so
    // bytes after the command are never taken as fields.
    Reader r(cmd + P2P_HEAD_SIZE, le_get_u32(cmd + 4) - 1);
    out->handshake_id = r.u32();
    r.u8();
    if (r.u32() != 20 || !r.take(out->content_id, 20)) return P2P_ERR_PARSE;
    out->file_size = r.u64();
    r.u8();
    if (r.u32() != PW_PEER_ID_LEN || !r.take(out->peer_id, PW_PEER_ID_LEN)) return P2P_ERR_PARSE;
    if (!r.string(out->addr_text, sizeof out->addr_text, P2P_MAX_ADDR_TEXT, false)) return P2P_ERR_PARSE;
    out->tcp_port = r.u32();
    out->product_flag = r.u32();
    if (version >= 52) {
        r.u64();
        r.u64();
        out->is_public = r.u8();
    }
    if (version >= 55)
        for (int i = 0; i < 4; ++i) r.u32();
    if (version >= 58) r.u32();
    if (version >= 59) r.u32();
    // The trailing string starts at version 61 here, but at version 60 in the handshake answer.
    if (version >= 61) {
        r.u8();
        r.string(nullptr, 0, P2P_MAX_TAIL_STRING, true);
    }
    // Most reads above are not checked one by one; a short command sets ok to false and is caught
    // here.
    return r.ok ? 0 : P2P_ERR_PARSE;
}

int32_t p2p_parse_handshake_resp(const char* cmd, uint32_t len, P2P_HANDSHAKE_RESP* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    uint32_t version = 0;
    if (read_head(cmd, len, P2P_CMD_HANDSHAKE_RESP, &version) != 0) return ERR_GENERIC;
    out->version = version;
    Reader r(cmd + P2P_HEAD_SIZE, le_get_u32(cmd + 4) - 1);
    out->result = r.u8();
    if (!r.ok) return P2P_ERR_PARSE;
    // With a nonzero result the body ends for this reader, so the other fields stay zero and
    // callers have to look at result first.
    if (out->result != 0) return 0;
    if (r.u32() != PW_PEER_ID_LEN || !r.take(out->peer_id, PW_PEER_ID_LEN)) return P2P_ERR_PARSE;
    out->product_flag = r.u32();
    if (version >= 52) {
        r.u64();
        r.u64();
        out->is_public = r.u8();
    }
    if (version >= 55)
        for (int i = 0; i < 4; ++i) r.u32();
    if (version >= 58) r.u32();
    if (version >= 59) r.u32();
    if (version >= 60) {
        r.u8();
        r.string(nullptr, 0, P2P_MAX_TAIL_STRING, true);
    }
    return r.ok ? 0 : P2P_ERR_PARSE;
}

int32_t p2p_parse_block_map(const char* body, uint32_t len, void (*fn)(void*, uint64_t, uint64_t), void* user) {
    if (body == nullptr) return P2P_ERR_PARSE;
    Reader r(body, len);
    r.u8();  // flags
    const uint32_t count = r.u32();
    if (!r.ok) return P2P_ERR_PARSE;
    // Each entry takes at least its descriptor byte.
    if (count > r.remaining()) return P2P_ERR_PARSE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t d = r.u8();
        // The descriptor holds two sizes: 0x42 means 2 offset bytes and 4 length bytes. The bytes
        // 00 10 then give offset 0x1000, and 00 00 02 00 give length 0x20000, lowest byte first.
        const uint32_t off_bytes = d & 15u, len_bytes = d >> 4;
        if (!r.ok || off_bytes > 8 || len_bytes > 8 || !r.need(off_bytes + len_bytes)) return P2P_ERR_PARSE;
        uint64_t offset = 0, length = 0;
        for (uint32_t k = 0; k < off_bytes; ++k) offset |= static_cast<uint64_t>(r.u8()) << (8 * k);
        for (uint32_t k = 0; k < len_bytes; ++k) length |= static_cast<uint64_t>(r.u8()) << (8 * k);
        // Empty blocks and blocks whose end would wrap past 64 bits are skipped without an error.
        // Blocks are reported as they are read, so fn may already have seen some when a later
        // entry turns out malformed.
        if (fn != nullptr && length > 0 && offset + length >= offset) fn(user, offset, length);
    }
    return 0;
}

// ---- module ----

int32_t p2p_pipe_module_init(void) {
    if (g.ready) return 0;
    int32_t num = static_cast<int32_t>(P2P_DEFAULT_UPLOAD_DATA_NUM);
    settings_get_int("p2p.p2p_upload_data_num", &num);
    // A setting of zero or less falls back to the default.
    g.upload_data_num = num > 0 ? static_cast<uint32_t>(num) : P2P_DEFAULT_UPLOAD_DATA_NUM;
    const int32_t ret = ptl_set_accept_callback(p2p_pipe_on_accept);
    if (ret != 0) return ret;
    // Set only after the callback is registered, so a failed init can be tried again.
    g.ready = true;
    return 0;
}

int32_t p2p_pipe_module_uninit(void) {
    if (!g.ready) return 0;
    ptl_set_accept_callback(nullptr);
    g.ready = false;
    return 0;
}

// Takes an incoming connection whose handshake names a task of this host. accept->conn tells who
// owns the connection afterwards: it is set to null once a pipe has it, and left alone when the
// handshake is bad, the task is unknown or paused, or the pipe cannot be made.
int32_t p2p_pipe_on_accept(PTL_ACCEPT* accept, char* cmd, uint32_t length) {
    if (accept == nullptr || accept->conn == nullptr) return ERR_INVALID_ARGUMENT;
    P2P_HANDSHAKE hs;
    int32_t ret = p2p_parse_handshake(cmd, length, &hs);
    if (ret != 0) return ret;
    if (g.lookup.has_task == nullptr || g.lookup.has_task(hs.content_id) == 0) return 0;
    int32_t file_index = -1;
    CONNECT_MANAGER* cm = g.lookup.get_task != nullptr ? g.lookup.get_task(hs.content_id, &file_index) : nullptr;
    if (cm == nullptr || connect_manager_is_paused(cm) != 0) return 0;
    RESOURCE* res = nullptr;
    ret = p2p_resource_create(&res, hs.peer_id, hs.content_id, hs.file_size, 0, 0, 0, 0, 0, 4);
    if (ret != 0) return ret;
    // The resource is created with address and ports 0, so there is nothing to connect to again
    // once this connection ends.
    resource_set_max_retry(res, 0);
    DATA_PIPE* pipe = nullptr;
    ret = p2p_pipe_create(nullptr, res, &pipe, accept->conn);
    if (ret != 0) {
        p2p_resource_destroy(&res);
        return ret;
    }
    accept->conn = nullptr;  // the pipe's now
    ret = connect_manager_add_passive_peer_pipe(cm, file_index, res, pipe);
    if (ret != 0) {
        // The manager did not take them, so both are released here, the pipe before the resource
        // it refers to.
        pipe->resource = nullptr;
        p2p_pipe_close(pipe);
        p2p_resource_destroy(&res);
        return ret;
    }
    P2P_PIPE* p = as_p2p(pipe);
    // From here on the manager owns the pipe and may close it during the calls below.
    Hold hold(p);
    ret = start_talking(p);
    if (ret == 0) ret = send_handshake_resp(p, P2P_HANDSHAKE_OK);
    // Usually queued behind the handshake answer, which is still being sent.
    if (ret == 0) ret = send_interested(p);
    if (ret != 0) fail(p, ret);
    // Errors after the hand-over are reported through the pipe's state, not to the acceptor.
    return 0;
}

// ---- pipes ----

int32_t p2p_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe, PTL_CONN* conn) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    *pipe = nullptr;
    if (resource == nullptr || resource->type != RESOURCE_TYPE_PEER) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    if (pw_malloc(sizeof(P2P_PIPE), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* p = static_cast<P2P_PIPE*>(mem);
    // Every pointer, timer id and flag starts as zero, which the release functions read as nothing
    // to release.
    std::memset(p, 0, sizeof *p);
    if (conn != nullptr) {
        p->conn = conn;
        conn->user = p;
        conn->ops = &kPipeOps;
    } else {
        const int32_t ret = ptl_conn_create(&p->conn, p, &kPipeOps);
        if (ret != 0) {
            pw_free(p);
            return ret;
        }
    }
    data_pipe_init(&p->base, PIPE_TYPE_PEER, resource, owner);
    p->base.ops = p2p_pipe_get_type();
    // The high bit is forced on, so the id is never 0.
    p->handshake_id = static_cast<uint32_t>(pw_rand()) | 0x80000000u;
    list_init(&p->requests);
    speed_meter_init(&p->rx.speed, 6, 500);
    p->rx.accept_data = 1;
    *pipe = &p->base;
    return 0;
}

int32_t p2p_pipe_open(DATA_PIPE* pipe) {
    P2P_PIPE* p = as_p2p(pipe);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    P2P_RESOURCE* r = peer_res(p);
    if (r == nullptr || p->conn == nullptr) return ERR_GENERIC;
    set_state(p, PIPE_STATE_CONNECTING);
    const int32_t ret = ptl_connect(p->conn, r->capability, r->peer_id, r->ip, static_cast<uint16_t>(r->tcp_port),
                                    static_cast<uint16_t>(r->udp_port));
    // A failure is both returned and recorded in the pipe; on success h_connected carries on.
    if (ret != 0) fail(p, ret);
    return ret;
}

// Replaces the work assigned to a downloading pipe. Without restart the units in flight are kept
// and the new range follows them; with restart they are cancelled, and requests resume when the
// peer answers. In other states the call is ignored and returns 0.
int32_t p2p_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    P2P_PIPE* p = as_p2p(pipe);
    if (p == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    if (p->base.state != PIPE_STATE_DOWNLOADING || p->closed != 0) return 0;
    Hold hold(p);
    const RANGE r = *range;  // the interface hands it in pipe coordinates
    const RANGE cur = cur_range(p);
    // The new range is what is already in flight, give or take two units at the end, so a cancel
    // would cost more than it saves. With cur {20, 5}, {20, 3} is left alone but {20, 2} is not.
    if (cur.num > 0 && r.index == cur.index && r.num <= cur.num && r.num + 2 >= cur.num) return 0;
    data_pipe_clear_assigned_ranges(&p->base);
    if (r.num > 0) data_pipe_add_assigned_range(&p->base, &r);
    // A cancel is already out; its answer starts requests from the range just stored.
    if (p->cancelling != 0) return 0;
    if (restart == 0) {
        const int32_t ret = request_more(p);
        if (ret != 0) fail(p, ret);
        return ret;
    }
    const int32_t ret = send_cmd(p, P2P_CMD_CANCEL, Writer());
    drop_requests(p);
    p->cancelling = 1;
    data_pipe_clear_cur_range_via_interface(&p->base);
    // The buffer is kept, as a receive may still be writing into it. It now serves for discarded
    // data until the CANCEL_RESP case returns it.
    p->rx.data_received = 0;
    p->rx.accept_data = 0;
    if (ret != 0) fail(p, ret);
    return ret;
}

// Can be called at any time, also from inside one of this pipe's handlers, and more than once
// while the pipe still exists. The caller must not use the pipe afterwards, as it may be freed
// before the call returns.
int32_t p2p_pipe_close(DATA_PIPE* pipe) {
    P2P_PIPE* p = as_p2p(pipe);
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    if (p->closed != 0) return 0;
    p->closed = 1;
    // The transport first: while one of its operations is out, a receive may
    // still be filling the unit's buffer. That buffer goes back only once the
    // transport is done, to the buffer pool, as the owner is gone by then.
    const int32_t ret = p->conn != nullptr ? ptl_close(p->conn) : 0;
    if (ret != PTL_ERR_CLOSE_DEFERRED) return_data_buffer(p);
    p->base.resource = nullptr;
    p->base.data_owner = nullptr;
    if (p->base.state != PIPE_STATE_FAILED) p->base.state = PIPE_STATE_FAILED;
    data_pipe_set_interface(&p->base, nullptr);
    cancel_timer(&p->rx.keepalive_timer);
    cancel_timer(&p->rx.buffer_timer);
    if (ret == PTL_ERR_CLOSE_DEFERRED) return 0;  // h_closed frees it
    // The close finished at once, so there is no h_closed to wait for.
    p->transport_closed = 1;
    if (p->depth == 0) free_pipe(p);
    return 0;
}

uint32_t p2p_pipe_get_speed(DATA_PIPE* pipe) {
    P2P_PIPE* p = as_p2p(pipe);
    if (p == nullptr) return 0;
    uint32_t speed = 0;
    speed_meter_get(&p->rx.speed, &speed);
    return speed;
}

int32_t p2p_pipe_is_unchoked(DATA_PIPE* pipe) {
    P2P_PIPE* p = as_p2p(pipe);
    return p != nullptr && p->unchoked != 0 ? 1 : 0;
}

// ---- the pipe type ----

namespace {

int32_t type_resource_create(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return p2p_resource_create(out, a->peer_id, a->content_id, a->file_size, a->capability, a->ip, a->tcp_port,
                               a->udp_port, a->level, a->kind);
}
int32_t type_create(void* owner, uint32_t, RESOURCE* res, DATA_PIPE** out) {
    return p2p_pipe_create(owner, res, out, nullptr);
}
uint32_t type_choke_level(const DATA_PIPE* pipe, uint32_t) {
    return pipe->resource != nullptr ? pipe->resource->level : 0;
}
// Allows one pipe per resource at a time, and none after the peer has refused the handshake with
// this code.
int32_t type_cdn_can_open(const RESOURCE* res) {
    return res->pipe_count == 0 && res->err_code != static_cast<uint32_t>(P2P_ERR_HANDSHAKE_REFUSED) ? 1 : 0;
}

// Built at compile time from a zeroed table, so an operation not set here is null.
constexpr PIPE_TYPE_OPS kPeerPipeType = [] {
    PIPE_TYPE_OPS t{};
    t.name = "peer";
    t.resource_type = RESOURCE_TYPE_PEER;
    t.pipe_type = PIPE_TYPE_PEER;
    t.server = 0;
    t.resource_create = type_resource_create;
    t.resource_destroy = p2p_resource_destroy;
    t.create = type_create;
    t.open = p2p_pipe_open;
    t.close = p2p_pipe_close;
    t.speed = p2p_pipe_get_speed;
    t.choke_level = type_choke_level;
    t.is_unchoked = p2p_pipe_is_unchoked;
    t.change_range = p2p_pipe_change_range;
    t.cancel_on_restart = 1;
    t.cdn_can_open = type_cdn_can_open;
    t.peer_kind = p2p_resource_get_kind;
    return t;
}();

}  // namespace

const PIPE_TYPE_OPS* p2p_pipe_get_type(void) { return &kPeerPipeType; }

// ---- test hooks ----

void p2p_pipe_test_set_task_lookup(const P2P_TASK_LOOKUP* lookup) {
    // Null puts the engine host's own lookups back.
    g.lookup = lookup != nullptr
                   ? *lookup
                   : P2P_TASK_LOOKUP{engine_host_has_task_with_content_id, engine_host_get_task_by_content_id};
}
