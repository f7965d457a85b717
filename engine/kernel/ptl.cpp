// Peer transport layer: TCP devices, the listener and its accept records, the
// UDP socket with its receive-buffer pool and datagram dispatch.
//
// Owner handlers are always the last thing a completion does with its
// device or record: the owner may close the connection from inside.
#include "engine/kernel/ptl.h"
#include "engine/kernel/ptl_test_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/ptl_rendezvous.h"
#include "engine/kernel/udt.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/reactor.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

// Gives its callers one connection object whose send, receive and close calls go to a TCP socket
// or to the reliable UDP, chosen by the connection's kind. A call starts an operation at the
// reactor, and its completion finds the device again and reports through the owner's handler
// table. Incoming connections, from the listener or from a connect datagram, wait in a bounded set
// until their first command is complete, which then goes to the accept callback. One UDP socket
// serves both the reliable UDP and the rendezvous, sorted by command byte. Closing while
// operations are outstanding is deferred to the last completion.
constexpr const char* kLog = "ptl";
constexpr uint32_t PTL_UDP_DRAIN_BATCH = 32;  // datagrams per recvmmsg
constexpr uint32_t PTL_UDP_DRAIN_MAX = 512;   // datagrams per receive completion
// 2 << 20 is 2,097,152 bytes, requested for each direction in start_udp_socket. The request is
// best effort: the start goes on with whatever the system grants.
constexpr uint32_t PTL_UDP_SOCKET_BUFFER = 2u << 20;

// What on_udp_sent needs to reach the sender's own callback. One is allocated per datagram sent
// through the reactor; on_udp_sent frees it, or the sending function does when the send cannot
// start.
struct SEND_CTX {
    SOCKET_IO_CB callback;
    void* user;
};

// State of one run. ptl_module_init replaces it as a whole, so whatever must survive a stop and a
// new start is kept in the globals below instead.
struct Module {
    bool ready = false;
    // Taken once at init. Uninit asks this copy and not the network, so that it stops what init
    // started even if the network type has changed in between.
    bool carrier_proxy = false;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    uint32_t bind_ip = 0;
    // Ordered by record address and bounded by PTL_MAX_ACCEPTS. A record is in here from
    // accept_new until accept_end.
    SET accepts{};  // PTL_ACCEPT*
    PTL_ACCEPT_CB accept_cb = nullptr;
    int32_t max_buffers = PTL_DEFAULT_MAX_UDP_BUFFERS;
    int32_t min_buffers = PTL_DEFAULT_MIN_UDP_BUFFERS;
    MPOOL* device_pool = nullptr;
    // Set by uninit before it cancels the UDP operations. It tells their completions that the one
    // with nothing pending behind it has to close the socket.
    bool udp_closing = false;
    // Keeps a single receive at the reactor at a time.
    bool recv_outstanding = false;
    // These three flags record how far init came, so that uninit after a half-finished start
    // undoes just the parts that were started.
    bool query_started = false;
    bool udt_started = false;
    bool sets_started = false;
    // Id of the running retry timer, 0 when there is none.
    uint32_t accept_retry_timer = 0;
};

Module g;
// The two sockets outlive the module's state: a socket with cancelled
// operations is closed by the last of their completions.
int32_t g_listen_sock = -1;
int32_t g_udp_sock = -1;
// Receive-buffer accounting, also touched by late completions.
int32_t g_free_buffers = 0;
// The handler of incoming BitTorrent connections (set by the BitTorrent module).
PTL_STREAM_CB g_bt_stream_cb = nullptr;
// True while fewer than min_buffers are free. With a minimum of 3, taking a buffer that leaves 2
// raises it, and the return that makes it 3 again clears it.
bool g_low_buffers = false;
// Set when a receive could not start for want of a buffer. The next returned buffer then starts
// it; without this the socket would stay unread.
bool g_restart_recv = false;
PTL_TEST_STATS g_stats{};

// Ordering by address lets the set look for a record without reading it, which
// on_first_cmd_timeout relies on.
int compare_pointer(void* a, void* b) { return a < b ? -1 : (a > b ? 1 : 0); }

uint32_t pending_of(int32_t sock, uint32_t type) {
    uint32_t count = 0;
    socket_pending_count(sock, type, &count);
    return count;
}

bool carrier_proxy_now() { return (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0; }

// ---- UDP buffers and receive ----

void start_udp_recv();

// Counts a freed buffer and restarts a receive that waited for one. The count goes up first
// because start_udp_recv takes a buffer itself, and the restart flag is cleared first because
// start_udp_recv may set it again. Completions can return buffers after uninit, hence the test of
// ready.
void buffer_returned() {
    ++g_free_buffers;
    if (g_low_buffers && g_free_buffers >= g.min_buffers) g_low_buffers = false;
    if (g_restart_recv && g.ready) {
        g_restart_recv = false;
        start_udp_recv();
    }
}

void close_udp_socket() {
    if (g_udp_sock >= 0) socket_close(g_udp_sock);
    g_udp_sock = -1;
}

// Has to be asked again after a datagram was dispatched, since a handler may have stopped the
// module.
bool udp_usable() { return g.ready && !g.udp_closing && g_udp_sock >= 0; }

// The datagrams that wait in the socket behind the one a receive brought are
// read here at once, a batch per call, rather than one receive (two thread
// hand-overs and a wake-up) each. No receive is at the reactor meanwhile, so
// the order stays the socket's. Buffers below the low mark are left to the
// single receive and its low-buffer rule. The reliable UDP answers the whole
// batch at its end (udt_batch_begin / udt_batch_end).
// Reads at most budget datagrams; how many it read.
uint32_t drain_udp(uint32_t budget) {
    constexpr uint32_t kBatch = PTL_UDP_DRAIN_BATCH;
    uint32_t read = 0;
    while (read < budget && udp_usable()) {
        char* bufs[kBatch];
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        sockaddr_in from[kBatch];
        uint32_t n = 0;
        // The batch is limited by what is left of the budget: a budget of 40 gives rounds of 32
        // and 8. A buffer is taken only while more than min_buffers are free, so this loop can
        // bring the count down to the mark but not below it, and never raises g_low_buffers.
        while (n < kBatch && n < budget - read && g_free_buffers > g.min_buffers &&
               ptl_udp_buffer_alloc(&bufs[n]) == 0) {
            iov[n] = {bufs[n], PTL_UDP_BUFFER_SIZE};
            std::memset(&msgs[n], 0, sizeof msgs[n]);
            // The kernel writes the sender's address and its length into the header, so name and
            // length are set anew for every round.
            msgs[n].msg_hdr.msg_name = &from[n];
            msgs[n].msg_hdr.msg_namelen = sizeof from[n];
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        int got = 0;
        if (n > 0) {
            // MSG_DONTWAIT makes an empty socket return an error at once, which counts as zero
            // datagrams below; only an interrupted call is repeated.
            do {
                got = ::recvmmsg(g_udp_sock, msgs, n, MSG_DONTWAIT, nullptr);
            } while (got < 0 && errno == EINTR);
        }
        const uint32_t k = got > 0 ? static_cast<uint32_t>(got) : 0;
        // Buffers that received nothing go back before the dispatch, so that the handlers find
        // them free.
        for (uint32_t i = k; i < n; ++i) ptl_udp_buffer_free(bufs[i]);
        for (uint32_t i = 0; i < k; ++i) {
            int32_t kept = 0;
            const uint32_t bytes = msgs[i].msg_len;
            // These reads bypass the reactor, so their traffic is counted here, including
            // datagrams too short to dispatch.
            reactor_count_bytes(DEVICE_OP_RECVFROM, bytes);
            // The head needs five bytes. ready is tested for each datagram because the handler of
            // an earlier one may have stopped the module; the rest of the batch is then just
            // freed.
            if (bytes > 4 && g.ready) {
                ++g_stats.datagrams;
                ptl_dispatch_datagram(bufs[i], bytes, from[i].sin_addr.s_addr, ntohs(from[i].sin_port), &kept);
            }
            if (kept == 0) ptl_udp_buffer_free(bufs[i]);
        }
        read += k;
        // A short batch means the socket had no more, so 20 received out of 32 saves another call.
        // k is also 0 when no buffer could be taken, and the second test ends the loop in that
        // case.
        if (k < n || k == 0) break;
    }
    return read;
}

// Completion of the single receive: dispatches its datagram, drains what waits behind it, then
// starts the next receive. An error or a datagram too short for a head skips the dispatch but
// still starts the next receive; a cancellation does not.
int32_t on_udp_recv(int32_t error, uint32_t pending, char* buffer, uint32_t bytes, PW_SOCKADDR* from, void*) {
    // Cleared before anything else, because start_udp_recv does nothing while it is set.
    g.recv_outstanding = false;
    if (error == MSG_CODE_CANCELLED) {
        ptl_udp_buffer_free(buffer);
        // Receives and sends share the socket, so whichever cancelled operation comes back with
        // none pending closes it.
        if (pending == 0 && g.udp_closing) close_udp_socket();
        return 0;
    }
    int32_t kept = 0;
    if (error == 0 && bytes > 4 && from != nullptr && g.ready) {
        ++g_stats.datagrams;
        udt_batch_begin();
        ptl_dispatch_datagram(buffer, bytes, from->ip, ntohs(from->port), &kept);
        // Returned before the drain, which can then use it. Setting kept to 1 afterwards stops the
        // common exit below from freeing the buffer a second time.
        if (kept == 0) ptl_udp_buffer_free(buffer);
        kept = 1;
        // Bounds the time spent in one completion: 512 datagrams are 16 full batches of 32. After
        // that the remaining ones wait for the next receive, so that other work of the reactor
        // gets its turn.
        uint32_t budget = PTL_UDP_DRAIN_MAX;
        budget -= drain_udp(budget);
        udt_batch_end();
        // What the batch's answers brought back (a peer on this host answers
        // at once) is read too, within the budget, before the receive goes
        // back to the reactor.
        while (budget > 0 && udp_usable()) {
            // Each round has its own batch pair, so the answers to its datagrams go out before the
            // next round reads. A round that reads nothing ends the loop.
            udt_batch_begin();
            const uint32_t more = drain_udp(budget);
            udt_batch_end();
            if (more == 0) break;
            budget -= more;
        }
    }
    if (kept == 0) ptl_udp_buffer_free(buffer);
    // Comes last, after the drain, so that no receive at the reactor takes datagrams out of order
    // meanwhile.
    start_udp_recv();
    return 0;
}

// May be called at any time: it does nothing while the module is stopped or closing, or while a
// receive is already outstanding.
void start_udp_recv() {
    if (!g.ready || g.udp_closing || g_udp_sock < 0 || g.recv_outstanding) return;
    char* buffer = nullptr;
    if (ptl_udp_buffer_alloc(&buffer) != 0) {
        g_restart_recv = true;
        return;
    }
    g.recv_outstanding = true;
    const int32_t ret = socket_recvfrom(g_udp_sock, buffer, PTL_UDP_BUFFER_SIZE, on_udp_recv, nullptr);
    // No completion follows a refused start, so the flag and the buffer are taken back here.
    if (ret != 0) {
        g.recv_outstanding = false;
        ptl_udp_buffer_free(buffer);
        LOG_ERROR(kLog, "UDP receive not started: %d", ret);
    }
}

// Runs for every datagram sent through the reactor, cancelled ones too, so that the sender's
// callback can always release its buffer.
int32_t on_udp_sent(int32_t error, uint32_t pending, char* buffer, uint32_t bytes, void* user) {
    auto* ctx = static_cast<SEND_CTX*>(user);
    // The context is copied and freed first, which leaves the callback as the last step with
    // nothing of ours to touch after it.
    const SEND_CTX c = *ctx;
    pw_free(ctx);
    if (error == MSG_CODE_CANCELLED && pending == 0 && g.udp_closing) close_udp_socket();
    if (c.callback != nullptr) c.callback(error, pending, buffer, bytes, c.user);
    return 0;
}

// Callback for senders that do not care about the result: a failed datagram is dropped like a sent
// one and its buffer freed.
int32_t free_when_sent(int32_t, uint32_t, char* buffer, uint32_t, void*) {
    pw_free(buffer);
    return 0;
}

// Null when memory is short; the datagram buffer then still belongs to the caller.
SEND_CTX* send_ctx_new(SOCKET_IO_CB callback, void* user) {
    void* mem = nullptr;
    if (pw_malloc(sizeof(SEND_CTX), &mem) != 0 || mem == nullptr) return nullptr;
    auto* ctx = static_cast<SEND_CTX*>(mem);
    ctx->callback = callback;
    ctx->user = user;
    return ctx;
}

// ---- TCP devices ----

PTL_TCP_DEVICE* device_new(PTL_CONN* owner, int32_t sock) {
    void* mem = nullptr;
    // The pool exists only between init and uninit. On null the caller still owns the socket and
    // has to close it.
    if (g.device_pool == nullptr || mpool_alloc(g.device_pool, &mem) != 0 || mem == nullptr) return nullptr;
    auto* dev = static_cast<PTL_TCP_DEVICE*>(mem);
    // Pool memory may hold an earlier device, and closing and send_buffer must start at zero: a
    // stale value would block sends or free a foreign buffer.
    std::memset(dev, 0, sizeof *dev);
    dev->owner = owner;
    dev->socket = sock;
    ++g_stats.devices;
    return dev;
}

// Frees the device and an unsent buffer but leaves the socket open. Callers close it themselves,
// and hand_over_bt_stream depends on being able to keep it.
void device_free(PTL_TCP_DEVICE* dev) {
    if (dev->send_buffer != nullptr) pw_free(dev->send_buffer);
    mpool_free(g.device_pool, dev);
    --g_stats.devices;
}

// The last cancelled operation has come back: the deferred close ends.
void finish_close(PTL_TCP_DEVICE* dev) {
    // The owner is read before the device is freed, and its device pointer is cleared before
    // on_closed runs, because that handler may free the connection.
    PTL_CONN* conn = dev->owner;
    socket_close(dev->socket);
    device_free(dev);
    if (conn == nullptr) return;
    conn->device = nullptr;
    if (conn->ops != nullptr && conn->ops->on_closed != nullptr) conn->ops->on_closed(conn);
}

// True when the completion belongs to a closing device (then handled here).
bool closing_completion(PTL_TCP_DEVICE* dev, uint32_t pending) {
    // The completions of a closing device are swallowed, so the owner hears nothing but on_closed.
    // With a send and a receive cancelled, the first comes back with one pending and is dropped,
    // the second with none and ends the close. After true the device may be gone and must not be
    // touched.
    if (dev->closing == 0) return false;
    if (pending == 0) finish_close(dev);
    return true;
}

int32_t on_tcp_connect(int32_t error, uint32_t pending, void* user) {
    auto* dev = static_cast<PTL_TCP_DEVICE*>(user);
    if (closing_completion(dev, pending)) return 0;
    PTL_CONN* conn = dev->owner;
    if (conn->ops != nullptr && conn->ops->on_connected != nullptr)
        conn->ops->on_connected(conn, error == 0 ? 0 : PTL_ERR_TCP_CONNECT);
    return 0;
}

int32_t on_tcp_sent(int32_t error, uint32_t pending, char*, uint32_t bytes, void* user) {
    auto* dev = static_cast<PTL_TCP_DEVICE*>(user);
    // Released before the closing check and cleared before on_sent runs, since ptl_send refuses a
    // device that still has a send buffer: the handler may start the next send from inside.
    if (dev->send_buffer != nullptr) pw_free(dev->send_buffer);
    dev->send_buffer = nullptr;
    if (closing_completion(dev, pending)) return 0;
    PTL_CONN* conn = dev->owner;
    if (conn->ops != nullptr && conn->ops->on_sent != nullptr) conn->ops->on_sent(conn, error, bytes);
    return 0;
}

// The completion gets a single user pointer, the device, so the kind of read is built into the
// function itself: one instance each for data, tail and command.
template <int Mode>
int32_t on_tcp_recv(int32_t error, uint32_t pending, char*, uint32_t bytes, void* user) {
    auto* dev = static_cast<PTL_TCP_DEVICE*>(user);
    if (closing_completion(dev, pending)) return 0;
    PTL_CONN* conn = dev->owner;
    if (conn->ops == nullptr) return 0;
    auto handler = Mode == UDT_READ_DATA   ? conn->ops->on_recv_data
                   : Mode == UDT_READ_TAIL ? conn->ops->on_recv_tail
                                           : conn->ops->on_recv_cmd;
    // A table may leave a handler out, as the one for accept records does for data and tail; the
    // completion is then ignored.
    if (handler != nullptr) handler(conn, error, bytes);
    return 0;
}

// A new outgoing TCP socket, HTTP-wrapped when the learning of the peer pipe
// says so or the network goes through the carrier proxy.
int32_t make_tcp_socket(int32_t* sock) {
    int32_t encap = 0;
    settings_get_int("p2p.http_encap_state", &encap);
    // Asked for every new socket, so a changed setting or network applies from the next connection
    // on.
    if (encap == 2 || carrier_proxy_now()) return socket_create_encap(sock, SOCKET_TYPE_STREAM);
    return socket_create(sock, SOCKET_TYPE_STREAM);
}

// The buffer is the caller's and must stay valid until the completion. A device that is closing
// takes no new read, because that would add an operation behind the cancelled ones.
int32_t tcp_recv(PTL_CONN* conn, char* buffer, uint32_t length, SOCKET_IO_CB cb) {
    auto* dev = static_cast<PTL_TCP_DEVICE*>(conn->device);
    if (dev == nullptr || dev->closing != 0) return ERR_GENERIC;
    return socket_recv(dev->socket, buffer, length, cb, dev);
}

// Both transports use the same UDT_READ_* modes: for TCP the mode picks the completion, for the
// reliable UDP it is passed along.
int32_t recv_mode(PTL_CONN* conn, uint32_t mode, char* buffer, uint32_t length) {
    if (conn == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    if (conn->kind == PTL_KIND_TCP) {
        SOCKET_IO_CB cb = mode == UDT_READ_DATA   ? on_tcp_recv<UDT_READ_DATA>
                          : mode == UDT_READ_TAIL ? on_tcp_recv<UDT_READ_TAIL>
                                                  : on_tcp_recv<UDT_READ_CMD>;
        return tcp_recv(conn, buffer, length, cb);
    }
    if (conn->kind == PTL_KIND_UDT) return udt_recv(static_cast<UDT_CONN*>(conn->device), mode, buffer, length);
    return ERR_GENERIC;
}

// ---- accept records ----

int32_t accept_on_connected(PTL_CONN* conn, int32_t error);
int32_t accept_on_sent(PTL_CONN* conn, int32_t error, uint32_t bytes);
int32_t accept_on_recv_cmd(PTL_CONN* conn, int32_t error, uint32_t bytes);
int32_t accept_on_closed(PTL_CONN* conn);

// The data and tail slots stay null because an accept record reads nothing but commands.
const PTL_CONN_OPS kAcceptOps = {accept_on_connected, accept_on_sent, accept_on_recv_cmd, nullptr, nullptr,
                                 accept_on_closed};

// Makes a record with its connection, the record being the connection's user, and puts it in the
// waiting set. The device is still null: the caller attaches it, or calls accept_end. A failure
// undoes the earlier steps and returns null.
PTL_ACCEPT* accept_new(uint32_t kind, uint32_t connect_type) {
    if (g.accepts.size >= PTL_MAX_ACCEPTS) {
        ++g_stats.accepts_refused;
        LOG_WARN(kLog, "incoming connection refused: %u waiting for their first command", g.accepts.size);
        return nullptr;
    }
    void* mem = nullptr;
    if (pw_malloc(sizeof(PTL_ACCEPT), &mem) != 0 || mem == nullptr) return nullptr;
    auto* rec = static_cast<PTL_ACCEPT*>(mem);
    std::memset(rec, 0, sizeof *rec);
    PTL_CONN* conn = nullptr;
    if (ptl_conn_create(&conn, rec, &kAcceptOps) != 0) {
        pw_free(rec);
        return nullptr;
    }
    conn->kind = kind;
    conn->connect_type = connect_type;
    rec->conn = conn;
    if (set_insert(&g.accepts, rec) != 0) {
        ptl_conn_destroy(conn);
        pw_free(rec);
        return nullptr;
    }
    return rec;
}

// The one way out for a record; the caller must not touch it afterwards. It leaves the set and the
// rendezvous is told while the record still exists. The connection is closed with it, unless
// rec->conn was set to null before.
void accept_end(PTL_ACCEPT* rec) {
    if (rec->timer != 0) asyn_cancel_timer(rec->timer);
    set_erase(&g.accepts, rec);
    ptl_rdv_accept_ended(rec);
    PTL_CONN* conn = rec->conn;
    rec->conn = nullptr;
    pw_free(rec);
    if (conn == nullptr) return;
    // A deferred close keeps the connection beyond its record. With user null, the accept handlers
    // that still run for it return early.
    conn->user = nullptr;
    // 0 means nothing is outstanding and the connection can go now.
    if (ptl_close(conn) == 0) ptl_conn_destroy(conn);
    // Otherwise accept_on_closed frees it.
}

int32_t on_first_cmd_timeout(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t msg_id) {
    // A cancelled timer usually means that accept_end is freeing the record, so user_data is not
    // read here.
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* rec = static_cast<PTL_ACCEPT*>(info->user_data);
    void* found = nullptr;
    // The record is searched by address before it is read, as it may have ended already. The timer
    // id is compared too, because a new record can have received the same address.
    set_find(&g.accepts, rec, &found);
    if (found == nullptr || rec->timer != msg_id) return 0;
    // Cleared so that accept_end does not cancel the timer that is just firing.
    rec->timer = 0;
    ++g_stats.accepts_timed_out;
    accept_end(rec);
    return 0;
}

// Reads the first command's head, within its time-out; false when the read
// cannot start.
bool accept_read_first(PTL_ACCEPT* rec) {
    if (ptl_recv_cmd(rec->conn, rec->buffer, PTL_CMD_HEAD_SIZE) != 0) return false;
    uint32_t id = 0;
    // This one timer covers the whole first command: the read of its remainder in
    // accept_on_recv_cmd starts no new one.
    if (asyn_start_timer(on_first_cmd_timeout, 1, PTL_FIRST_CMD_TIMEOUT_MS, 0, rec, &id) == 0) rec->timer = id;
    return true;
}

int32_t accept_on_connected(PTL_CONN* conn, int32_t error) {
    auto* rec = static_cast<PTL_ACCEPT*>(conn->user);
    // The record has ended and the connection only waits for its deferred close.
    if (rec == nullptr) return 0;
    if (error != 0 || !accept_read_first(rec)) accept_end(rec);
    return 0;
}

int32_t accept_on_sent(PTL_CONN* conn, int32_t error, uint32_t) {
    auto* rec = static_cast<PTL_ACCEPT*>(conn->user);
    if (rec == nullptr) return 0;
    // The rendezvous hears the result while the record exists; the record then ends whether the
    // send succeeded or not.
    ptl_rdv_on_hello_sent(rec, error);
    accept_end(rec);
    return 0;
}

// An incoming TCP connection that begins a BitTorrent handshake goes, its
// socket and first bytes, to the BitTorrent handler; true when it is gone
// (handed over, or closed on a refusal).
bool hand_over_bt_stream(PTL_ACCEPT* rec) {
    // The start of a BitTorrent handshake: the byte 0x13 is 19, the length of the protocol name
    // that follows it.
    static const char kBtHead[PTL_CMD_HEAD_SIZE] = {'\x13', 'B', 'i', 't', 'T', 'o', 'r', 'r', 'e'};
    PTL_CONN* conn = rec->conn;
    if (g_bt_stream_cb == nullptr || conn == nullptr || conn->kind != PTL_KIND_TCP ||
        rec->received < PTL_CMD_HEAD_SIZE || std::memcmp(rec->buffer, kBtHead, PTL_CMD_HEAD_SIZE) != 0) {
        return false;
    }
    auto* dev = static_cast<PTL_TCP_DEVICE*>(conn->device);
    // With another operation pending the socket cannot change hands, since its completion would
    // come back to a freed device.
    if (dev == nullptr || dev->closing != 0 || pending_of(dev->socket, DEVICE_TYPE_TCP) > 0) return false;
    const int32_t sock = dev->socket;
    // Copied because accept_end frees the record together with its buffer.
    char head[PTL_CMD_HEAD_SIZE];
    std::memcpy(head, rec->buffer, PTL_CMD_HEAD_SIZE);
    // The device goes without its socket being closed. With conn->device null, the ptl_close
    // inside accept_end finds nothing to close and the descriptor stays open for the handler.
    device_free(dev);
    conn->device = nullptr;
    accept_end(rec);
    // A handler that returns 0 owns the socket from then on. The head lies on this stack, so it
    // must be copied if it is needed after the call.
    if (g_bt_stream_cb(sock, head, PTL_CMD_HEAD_SIZE) != 0) socket_close(sock);
    return true;
}

// Collects the first command in up to two steps, head and remainder, and comes here once per
// completed read. Every path either leaves the record waiting for more, gives it to the
// rendezvous, or ends it.
int32_t accept_on_recv_cmd(PTL_CONN* conn, int32_t error, uint32_t bytes) {
    auto* rec = static_cast<PTL_ACCEPT*>(conn->user);
    if (rec == nullptr) return 0;
    if (error != 0) {
        accept_end(rec);
        return 0;
    }
    rec->received += bytes;
    // Tested before the head is parsed, because a BitTorrent stream is not one of our commands.
    // After true the record no longer exists.
    if (hand_over_bt_stream(rec)) return 0;
    uint32_t version = 0, total = 0;
    uint8_t command = 0;
    // The buffer size is passed as the limit, so an accepted total fits rec->buffer. A head that
    // arrived short counts as malformed and is not read on.
    if (rec->received < PTL_CMD_HEAD_SIZE ||
        ptl_read_cmd_head(rec->buffer, rec->received, PTL_ACCEPT_BUFFER_SIZE, &version, &total, &command) != 0) {
        ++g_stats.accepts_malformed;
        accept_end(rec);
        return 0;
    }
    // A length field of 100 gives a total of 108; with 9 bytes received, the remaining 99 are read
    // to offset 9.
    if (rec->received < total) {
        if (ptl_recv_cmd(conn, rec->buffer + rec->received, total - rec->received) != 0) accept_end(rec);
        return 0;
    }
    if (command == PTL_CMD_REVERSE_TCP_HELLO) {
        // Set by the rendezvous when it keeps the record, which is then not ended here.
        int32_t taken = 0;
        ptl_rdv_on_reverse_hello(rec, rec->buffer, total, &taken);
        if (taken == 0) accept_end(rec);
        return 0;
    }
    // The command bytes are valid during the callback only. The accept_end that follows closes the
    // connection still found in rec->conn, so a callback that takes it over must set that field to
    // null.
    if (g.accept_cb != nullptr) g.accept_cb(rec, rec->buffer, total);
    accept_end(rec);
    return 0;
}

// Reached after a deferred close; accept_end has freed the record by then, so just the connection
// is left.
int32_t accept_on_closed(PTL_CONN* conn) { return ptl_conn_destroy(conn); }

// Takes over the socket in every case: it ends up in a device or is closed. When the device is
// missing, the socket is closed by hand, as accept_end finds no device to close it through.
void accept_tcp(int32_t sock, uint32_t connect_type = PTL_CONNECT_TCP_ACCEPTED) {
    PTL_ACCEPT* rec = accept_new(PTL_KIND_TCP, connect_type);
    PTL_TCP_DEVICE* dev = rec != nullptr ? device_new(rec->conn, sock) : nullptr;
    if (dev == nullptr) {
        socket_close(sock);
        if (rec != nullptr) accept_end(rec);
        return;
    }
    rec->conn->device = dev;
    ++g_stats.accepted_tcp;
    if (!accept_read_first(rec)) accept_end(rec);
}

// ---- listener ----

void start_accept();

int32_t on_accept_retry(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t msg_id) {
    // The id check ignores a timer that is no longer the current one.
    if (code == MSG_CODE_CANCELLED || msg_id != g.accept_retry_timer) return 0;
    g.accept_retry_timer = 0;
    start_accept();
    return 0;
}

int32_t on_accept(int32_t error, uint32_t, int32_t new_socket, void*) {
    // stop_socket leaves the listening socket open while an accept is pending, so this last
    // completion closes it, along with a connection that arrived in the meantime.
    if (error == MSG_CODE_CANCELLED || !g.ready) {
        if (new_socket > 0) socket_close(new_socket);
        if (g_listen_sock >= 0) socket_close(g_listen_sock);
        g_listen_sock = -1;
        return 0;
    }
    if (error == 0 && new_socket > 0) {
        // The new connection is set up first, then the next accept is started; one accept at a
        // time is outstanding.
        accept_tcp(new_socket);
        start_accept();
        return 0;
    }
    // A failing accept (out of descriptors...) is tried again a little later.
    LOG_WARN(kLog, "accept failed: %d", error);
    uint32_t id = 0;
    // The delay keeps a lasting failure from turning into a tight loop of failing accepts.
    if (asyn_start_timer(on_accept_retry, 1, PTL_ACCEPT_RETRY_MS, 0, nullptr, &id) == 0) g.accept_retry_timer = id;
    return 0;
}

void start_accept() {
    if (!g.ready || g_listen_sock < 0) return;
    const int32_t ret = socket_accept(g_listen_sock, on_accept, nullptr);
    if (ret != 0) LOG_ERROR(kLog, "accept not started: %d", ret);
}

// Binds sock to the configured address and port; the port actually bound.
int32_t bind_socket(int32_t sock, const char* port_key, int32_t default_port, uint16_t* bound) {
    int32_t port = default_port;
    // The default was stored beforehand and stays when the setting is absent. Port 0 is allowed
    // and lets the system choose.
    settings_get_int(port_key, &port);
    if (port < 0 || port > 65535) {
        LOG_ERROR(kLog, "%s: %d is no port", port_key, port);
        return ERR_INVALID_ARGUMENT;
    }
    PW_SOCKADDR addr{AF_INET, htons(static_cast<uint16_t>(port)), g.bind_ip};
    int32_t ret = socket_bind(sock, &addr);
    if (ret != 0) return ret;
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    // The port is asked back from the socket, because with 0 or after a retry it differs from the
    // configured one.
    ret = pw_getsockname(sock, &local);
    if (ret != 0) return ret;
    *bound = ntohs(local.sin_port);
    // The bind's retries move the port; they must not reach a privileged one
    // that was not asked for.
    if (*bound < 1024 && (port == 0 || port >= 1024)) {
        // Configured 8080 but bound to 1000 is refused, and so is 0 bound to 1000; configured 80
        // and bound to 80 passes.
        LOG_ERROR(kLog, "%s: bound to privileged port %u, refused", port_key, *bound);
        return ERR_INVALID_ARGUMENT;
    }
    return 0;
}

int32_t start_listener() {
    int32_t sock = -1;
    int32_t ret = socket_create(&sock, SOCKET_TYPE_STREAM);
    if (ret == 0) ret = bind_socket(sock, "ptl_setting.tcp_port", PTL_DEFAULT_TCP_PORT, &g.tcp_port);
    if (ret == 0) ret = socket_listen(sock, PTL_LISTEN_BACKLOG);
    if (ret != 0) {
        // socket_create may have failed before there was a descriptor. The port is set back to 0
        // below because bind_socket may have stored one already.
        if (sock >= 0) socket_close(sock);
        g_listen_sock = -1;
        g.tcp_port = 0;
        LOG_ERROR(kLog, "TCP listener not started: %d", ret);
        return ret;
    }
    g_listen_sock = sock;
    start_accept();
    return 0;
}

int32_t start_udp_socket() {
    int32_t sock = -1;
    int32_t ret = socket_create(&sock, SOCKET_TYPE_DATAGRAM);
    if (ret == 0) ret = bind_socket(sock, "ptl_setting.udp_port", PTL_DEFAULT_UDP_PORT, &g.udp_port);
    if (ret != 0) {
        if (sock >= 0) socket_close(sock);
        g.udp_port = 0;
        LOG_ERROR(kLog, "UDP socket not started: %d", ret);
        return ret;
    }
    // Room for a fast peer's bursts while the engine thread is busy: the
    // reliable UDP keeps up to its window in flight.
    int size = static_cast<int>(PTL_UDP_SOCKET_BUFFER);
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Stored only after the bind succeeded, so the send and receive functions never see a socket
    // without its port.
    g_udp_sock = sock;
    g.udp_closing = false;
    return 0;
}

// Cancels what waits on a socket, or closes it when nothing does.
void stop_socket(int32_t* sock, uint32_t type) {
    if (*sock < 0) return;
    // The caller's variable keeps the descriptor while operations are pending, because the
    // completions that close it (on_accept, on_udp_recv, on_udp_sent) read it from there.
    if (pending_of(*sock, type) > 0) {
        socket_cancel(*sock, type);  // the last completion closes it
        return;
    }
    socket_close(*sock);
    *sock = -1;
}

int32_t read_settings() {
    g.max_buffers = PTL_DEFAULT_MAX_UDP_BUFFERS;
    g.min_buffers = PTL_DEFAULT_MIN_UDP_BUFFERS;
    settings_get_int("ptl_setting.max_udp_buffer_num", &g.max_buffers);
    settings_get_int("ptl_setting.min_udp_buffer_num", &g.min_buffers);
    // At least one buffer is needed to receive at all.
    if (g.max_buffers < 1) g.max_buffers = 1;
    if (g.min_buffers < 0) g.min_buffers = 0;
    g_free_buffers = g.max_buffers;
    // A minimum above the maximum, such as 20 against 10, means that buffers are low from the
    // start.
    g_low_buffers = g_free_buffers < g.min_buffers;
    g_restart_recv = false;
    ptl_rdv_settings_init();
    char ping[SETTINGS_TEXT_SIZE];
    std::strncpy(ping, PTL_DEFAULT_PING_SERVER_ADDR, sizeof ping - 1);
    ping[sizeof ping - 1] = '\0';
    settings_get_str("ptl_setting.ping_server_addr", ping);
    int32_t ping_port = PTL_DEFAULT_PING_SERVER_PORT;
    settings_get_int("ptl_setting.ping_server_port", &ping_port);
    char bind_addr[SETTINGS_TEXT_SIZE];
    std::strncpy(bind_addr, PTL_DEFAULT_BIND_ADDR, sizeof bind_addr - 1);
    bind_addr[sizeof bind_addr - 1] = '\0';
    settings_get_str("ptl_setting.bind_addr", bind_addr);
    // An unreadable address fails the whole start rather than binding somewhere that was not
    // configured.
    if (pw_parse_ip(bind_addr, &g.bind_ip) != 0) {
        LOG_ERROR(kLog, "ptl_setting.bind_addr: \"%s\" is no IPv4 address", bind_addr);
        return ERR_INVALID_ARGUMENT;
    }
    return 0;
}

}  // namespace

// ---- module ----

int32_t ptl_module_init(void) {
    if (g.ready) return ERR_ALREADY_STARTED;
    // This clears the accept callback too, so ptl_set_accept_callback has to be called after init.
    g = Module{};
    // Connections and devices from the last run may still be alive and will be counted down when
    // they end, so these two counts are carried over while the others restart at zero.
    const PTL_TEST_STATS alive = g_stats;
    g_stats = PTL_TEST_STATS{};
    g_stats.conns = alive.conns;
    g_stats.devices = alive.devices;
    set_init(&g.accepts, compare_pointer);
    int32_t ret = read_settings();
    if (ret != 0) return ret;
    g.carrier_proxy = carrier_proxy_now();
    ret = mpool_create(sizeof(PTL_TCP_DEVICE), 16, 0, &g.device_pool);
    if (ret != 0) return ret;
    // Must be set before the parts below start: start_udp_recv and start_accept do nothing without
    // it, and ptl_module_uninit would skip the clean-up of a failed start.
    g.ready = true;
    // Behind the carrier proxy there is no UDP socket and no listener, only outgoing TCP
    // connections.
    if (g.carrier_proxy) return 0;
    ret = start_udp_socket();
    if (ret == 0) {
        start_udp_recv();
        ret = ptl_rdv_query_init();
        g.query_started = ret == 0;
    }
    if (ret == 0) {
        ret = udt_module_init();
        g.udt_started = ret == 0;
    }
    if (ret == 0 && (pw_get_network_type() & PW_NET_TYPE_WIFI)) ret = ptl_rdv_login();
    if (ret == 0) {
        ret = ptl_rdv_sets_init();
        g.sets_started = ret == 0;
    }
    // The listener comes last, so that an incoming connection finds the other parts running.
    if (ret == 0) ret = start_listener();
    // Undoes the parts already started, guided by the flags; ret still holds the first error.
    if (ret != 0) ptl_module_uninit();
    return ret;
}

int32_t ptl_module_uninit(void) {
    if (!g.ready) return 0;
    if (!g.carrier_proxy) {
        if (g.accept_retry_timer != 0) asyn_cancel_timer(g.accept_retry_timer);
        g.accept_retry_timer = 0;
        // Stopped before the waiting records are ended, so that no new ones are added. The other
        // parts then stop in the reverse order of their start, and the UDP socket they send
        // through goes last.
        stop_socket(&g_listen_sock, DEVICE_TYPE_TCP);
        while (g.accepts.size > 0) accept_end(static_cast<PTL_ACCEPT*>(g.accepts.header.left->data));
        if (g.sets_started) ptl_rdv_sets_uninit();
        if (g.udt_started) udt_module_uninit();
        if (g.query_started) ptl_rdv_query_uninit();
        // Has to come before stop_socket: without it the cancelled completions would not close the
        // socket.
        g.udp_closing = true;
        stop_socket(&g_udp_sock, DEVICE_TYPE_UDP);
    } else {
        while (g.accepts.size > 0) accept_end(static_cast<PTL_ACCEPT*>(g.accepts.header.left->data));
    }
    mpool_destroy(g.device_pool);
    g.device_pool = nullptr;
    set_clear(&g.accepts);
    g.ready = false;
    g.accept_cb = nullptr;
    return 0;
}

// Drops the descriptor numbers without closing or cancelling anything; the caller answers for the
// descriptors.
int32_t ptl_forget_sockets(void) {
    g_listen_sock = -1;
    g_udp_sock = -1;
    return 0;
}

// 0 before a successful bind. Uninit leaves the last port in place, and the next init resets it.
uint16_t ptl_get_tcp_port(void) { return g.tcp_port; }
uint16_t ptl_get_udp_port(void) { return g.udp_port; }

int32_t ptl_set_accept_callback(PTL_ACCEPT_CB handler) {
    g.accept_cb = handler;
    return 0;
}

// Kept outside the module state, so unlike the accept callback it survives uninit and init.
int32_t ptl_set_bt_stream_handler(PTL_STREAM_CB handler) {
    g_bt_stream_cb = handler;
    return 0;
}

// ---- connections ----

int32_t ptl_conn_create(PTL_CONN** conn, void* user, const PTL_CONN_OPS* ops) {
    // The new connection has no kind and no device until it is connected or accepted. The ops
    // table is kept by pointer and must outlive it.
    if (conn == nullptr) return ERR_INVALID_ARGUMENT;
    *conn = nullptr;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(PTL_CONN), &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* c = static_cast<PTL_CONN*>(mem);
    std::memset(c, 0, sizeof *c);
    c->user = user;
    c->ops = ops;
    *conn = c;
    ++g_stats.conns;
    return 0;
}

// Frees the connection object alone. Close it first, and after a deferred close wait for
// on_closed, because the device still points to it.
int32_t ptl_conn_destroy(PTL_CONN* conn) {
    if (conn == nullptr) return ERR_INVALID_ARGUMENT;
    pw_free(conn);
    --g_stats.conns;
    return 0;
}

// Picks the way to a peer from its capability and our own address; the two capability bits tested
// first override the rest. With a public local address, a peer behind NAT is asked to connect back
// (UDT_REVERSE, or TCP_REVERSE without UDT). With a private one, such a peer needs UDT_PUNCH, and
// without UDT there is no way: NONE, which ptl_connect_with_type answers with an error.
uint32_t ptl_choose_connect_type(uint8_t capability) {
    uint32_t type = PTL_CONNECT_NONE;
    const bool nat = peer_cap_is_nat(capability) != 0;
    const bool udt = peer_cap_udt(capability) != 0;
    if (peer_cap_bit2(capability) != 0) {
        type = PTL_CONNECT_TCP_SAME_NAT;
    } else if (peer_cap_bit4(capability) != 0) {
        type = PTL_CONNECT_TCP;
    } else if (is_private_ip(pw_get_local_ip()) == 0) {
        if (nat)
            type = udt ? PTL_CONNECT_UDT_REVERSE : PTL_CONNECT_TCP_REVERSE;
        else
            type = udt ? PTL_CONNECT_UDT : PTL_CONNECT_TCP;
    } else {
        if (nat)
            type = udt ? PTL_CONNECT_UDT_PUNCH : PTL_CONNECT_NONE;
        else
            type = PTL_CONNECT_TCP;
    }
    // Relies on the numeric order of the constants: whatever lies between these two is dropped,
    // since init opens no UDP socket behind the proxy.
    if (carrier_proxy_now() && type >= PTL_CONNECT_UDT_ACCEPTED && type <= PTL_CONNECT_UDT_REVERSE)
        type = PTL_CONNECT_NONE;
    return type;
}

int32_t ptl_connect(PTL_CONN* conn, uint8_t capability, const char* peer_id, uint32_t ip, uint16_t tcp_port,
                    uint16_t udp_port) {
    if (conn == nullptr) return ERR_INVALID_ARGUMENT;
    return ptl_connect_with_type(conn, ptl_choose_connect_type(capability), peer_id, ip, tcp_port, udp_port);
}

int32_t ptl_connect_with_type(PTL_CONN* conn, uint32_t connect_type, const char* peer_id, uint32_t ip,
                              uint16_t tcp_port, uint16_t udp_port) {
    if (conn == nullptr) return ERR_INVALID_ARGUMENT;
    if (!g.ready) return ERR_GENERIC;
    // Stored even before the attempt has a kind, because ptl_close uses it to detach a reverse
    // attempt that is still waiting.
    conn->connect_type = connect_type;
    switch (connect_type) {
        case PTL_CONNECT_TCP_SAME_NAT:
        case PTL_CONNECT_TCP: {
            int32_t sock = -1;
            int32_t ret = make_tcp_socket(&sock);
            if (ret != 0) return ret;
            PTL_TCP_DEVICE* dev = device_new(conn, sock);
            if (dev == nullptr) {
                socket_close(sock);
                return ERR_OUT_OF_MEMORY;
            }
            conn->kind = PTL_KIND_TCP;
            conn->device = dev;
            PW_SOCKADDR addr{AF_INET, htons(tcp_port), ip};
            ret = socket_connect(sock, &addr, on_tcp_connect, dev);
            // A connect that fails to start is reported by the return value alone. The connection
            // goes back to no kind and no device, so closing it later does not touch the freed
            // device.
            if (ret != 0) {
                socket_close(sock);
                device_free(dev);
                conn->kind = PTL_KIND_NONE;
                conn->device = nullptr;
            }
            return ret;
        }
        case PTL_CONNECT_UDT: {
            // The peer's id is hashed into the key under which the connection is found again when
            // datagrams arrive.
            if (peer_id == nullptr) return ERR_INVALID_ARGUMENT;
            UDT_CONN* u = nullptr;
            int32_t ret = udt_create(&u, udt_next_conn_id(), 0, udt_peer_hash(peer_id), conn);
            if (ret != 0) return ret;
            ret = udt_add(u);
            if (ret == 0) {
                conn->kind = PTL_KIND_UDT;
                conn->device = u;
                ret = udt_connect(u, ip, udp_port);
            }
            if (ret != 0) {
                udt_close(u);
                conn->kind = PTL_KIND_NONE;
                conn->device = nullptr;
            }
            return ret;
        }
        case PTL_CONNECT_UDT_PUNCH:
        case PTL_CONNECT_UDT_REVERSE:
        case PTL_CONNECT_TCP_REVERSE:
            return ptl_rdv_connect(conn, connect_type, peer_id, ip, tcp_port, udp_port);
        // PTL_CONNECT_NONE and the types of accepted connections end here, as they cannot be
        // dialled.
        default:
            return ERR_GENERIC;
    }
}

// Takes over the buffer whatever the result, so the caller must not free or reuse it, even after
// an error.
int32_t ptl_send(PTL_CONN* conn, char* buffer, uint32_t length) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (conn == nullptr || length == 0) {
        pw_free(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    if (conn->kind == PTL_KIND_UDT) return udt_send(static_cast<UDT_CONN*>(conn->device), buffer, length);
    auto* dev = static_cast<PTL_TCP_DEVICE*>(conn->device);
    // TCP carries one send at a time; the next is possible from on_sent onward.
    if (conn->kind != PTL_KIND_TCP || dev == nullptr || dev->closing != 0 || dev->send_buffer != nullptr) {
        pw_free(buffer);
        return ERR_GENERIC;
    }
    dev->send_buffer = buffer;
    const int32_t ret = socket_send(dev->socket, buffer, length, on_tcp_sent, dev);
    if (ret != 0) {
        // Cleared before the buffer is freed, or device_free would free it again later.
        dev->send_buffer = nullptr;
        pw_free(buffer);
    }
    return ret;
}

int32_t ptl_recv_cmd(PTL_CONN* conn, char* buffer, uint32_t length) {
    return recv_mode(conn, UDT_READ_CMD, buffer, length);
}
int32_t ptl_recv_data(PTL_CONN* conn, char* buffer, uint32_t length) {
    return recv_mode(conn, UDT_READ_DATA, buffer, length);
}
int32_t ptl_recv_tail(PTL_CONN* conn, char* buffer, uint32_t length) {
    return recv_mode(conn, UDT_READ_TAIL, buffer, length);
}

// 0 means the connection may be destroyed at once. PTL_ERR_CLOSE_DEFERRED means operations are
// still out: the connection must stay alive until on_closed, and a second call just gives the same
// answer.
int32_t ptl_close(PTL_CONN* conn) {
    if (conn == nullptr) return ERR_INVALID_ARGUMENT;
    if (conn->kind == PTL_KIND_UDT) {
        udt_close(static_cast<UDT_CONN*>(conn->device));
        conn->device = nullptr;
        return 0;
    }
    if (conn->kind == PTL_KIND_TCP) {
        auto* dev = static_cast<PTL_TCP_DEVICE*>(conn->device);
        if (dev == nullptr) return 0;
        if (dev->closing != 0) return PTL_ERR_CLOSE_DEFERRED;
        if (pending_of(dev->socket, DEVICE_TYPE_TCP) > 0) {
            // Set before the cancel, so that the cancelled completions find it and stay away from
            // the owner's other handlers.
            dev->closing = 1;
            socket_cancel(dev->socket, DEVICE_TYPE_TCP);
            return PTL_ERR_CLOSE_DEFERRED;
        }
        socket_close(dev->socket);
        device_free(dev);
        conn->device = nullptr;
        return 0;
    }
    if (conn->connect_type == PTL_CONNECT_UDT_REVERSE || conn->connect_type == PTL_CONNECT_TCP_REVERSE)
        ptl_rdv_detach(conn);
    return 0;
}

int32_t ptl_alloc_send_buffer(char** buffer, uint32_t* length, PTL_CONN* conn) {
    if (buffer == nullptr || length == nullptr || conn == nullptr || *length == 0) return ERR_INVALID_ARGUMENT;
    *buffer = nullptr;
    // Anything but TCP gets PTL_UDT_ROOM bytes on top: a request for 100 returns 100 +
    // PTL_UDT_ROOM. *length then holds the allocated size, not the payload size.
    const uint32_t size = conn->kind == PTL_KIND_TCP ? *length : *length + PTL_UDT_ROOM;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(size, &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    *buffer = static_cast<char*>(mem);
    *length = size;
    return 0;
}

int32_t ptl_free_send_buffer(char* buffer) { return pw_free(buffer); }

// ---- datagrams ----

int32_t ptl_udp_send_with(char* buffer, uint32_t length, uint32_t ip, uint16_t port, SOCKET_IO_CB callback,
                          void* user_data) {
    if (buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    if (g_udp_sock < 0 || g.udp_closing) return ERR_GENERIC;
    SEND_CTX* ctx = send_ctx_new(callback, user_data);
    if (ctx == nullptr) return ERR_OUT_OF_MEMORY;
    PW_SOCKADDR to{AF_INET, htons(port), ip};
    const int32_t ret = socket_sendto(g_udp_sock, buffer, length, &to, on_udp_sent, ctx);
    // No completion comes when the send did not start, so the context is freed here. The buffer
    // stays with the caller in that case; otherwise the callback receives it.
    if (ret != 0) pw_free(ctx);
    return ret;
}

// For the reliable UDP (declared in udt.h). A datagram the socket takes at
// once costs one system call here instead of two thread hand-overs and a
// completion. The traffic counters see it as they see the reactor's.
int32_t ptl_udp_send_now(const char* buffer, uint32_t length, uint32_t ip, uint16_t port) {
    if (buffer == nullptr || length == 0 || !udp_usable()) return ERR_GENERIC;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ip;
    ssize_t n = -1;
    do {
        n = ::sendto(g_udp_sock, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    } while (n < 0 && errno == EINTR);
    // A full socket buffer counts as a failure like any other error. The datagram buffer remains
    // the caller's in both cases.
    if (n != static_cast<ssize_t>(length)) return ERR_GENERIC;
    reactor_count_bytes(DEVICE_OP_SENDTO, length);
    return 0;
}

uint32_t ptl_udp_send_now_many(const char* const* buffers, const uint32_t* lengths, uint32_t count, uint32_t ip,
                               uint16_t port) {
    // Datagrams per system call, which also bounds the arrays on the stack: 100 datagrams go as 64
    // and 36.
    constexpr uint32_t kMax = 64;
    if (buffers == nullptr || lengths == nullptr || count == 0 || !udp_usable()) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ip;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t n = count - done < kMax ? count - done : kMax;
        mmsghdr msgs[kMax];
        iovec iov[kMax];
        for (uint32_t i = 0; i < n; ++i) {
            // iovec has no const variant; sending only reads the bytes.
            iov[i] = {const_cast<char*>(buffers[done + i]), lengths[done + i]};
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = -1;
        do {
            got = ::sendmmsg(g_udp_sock, msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) reactor_count_bytes(DEVICE_OP_SENDTO, msgs[i].msg_len);
        done += static_cast<uint32_t>(got);
        // The socket took part of the batch, so trying on at once is pointless. The result counts
        // the datagrams sent from the front: with 40 returned, those from index 40 on are still
        // unsent.
        if (static_cast<uint32_t>(got) < n) break;
    }
    return done;
}

// Unlike ptl_udp_send_with, this owns the buffer in every case: free_when_sent releases it after
// the send, or the line below when the send does not start.
int32_t ptl_udp_send(char* buffer, uint32_t length, uint32_t ip, uint16_t port) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t ret = ptl_udp_send_with(buffer, length, ip, port, free_when_sent, nullptr);
    if (ret != 0) pw_free(buffer);
    return ret;
}

int32_t ptl_udp_send_to_host(char* buffer, uint32_t length, const char* host, uint16_t port) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    int32_t ret = ERR_GENERIC;
    SEND_CTX* ctx = nullptr;
    // The same conditions as in ptl_udp_send_with; when they fail, ret keeps ERR_GENERIC and the
    // buffer is freed below.
    if (host != nullptr && length > 0 && g_udp_sock >= 0 && !g.udp_closing) {
        ctx = send_ctx_new(free_when_sent, nullptr);
        ret = ctx != nullptr ? socket_sendto_by_name(g_udp_sock, buffer, length, host, port, on_udp_sent, ctx)
                             : ERR_OUT_OF_MEMORY;
    }
    if (ret != 0) {
        pw_free(ctx);
        pw_free(buffer);
    }
    return ret;
}

int32_t ptl_udp_buffer_alloc(char** buffer) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    *buffer = nullptr;
    // The count is a quota and not a list of ready buffers: each one is allocated when taken and
    // freed when returned.
    if (g_free_buffers <= 0) return ERR_GENERIC;
    void* mem = nullptr;
    if (pw_malloc(PTL_UDP_BUFFER_SIZE, &mem) != 0 || mem == nullptr) return ERR_GENERIC;
    --g_free_buffers;
    if (g_free_buffers < g.min_buffers) g_low_buffers = true;
    *buffer = static_cast<char*>(mem);
    return 0;
}

int32_t ptl_udp_buffer_free(char* buffer) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    pw_free(buffer);
    // This can start a waiting receive from inside the call, so the buffer must already be freed
    // and counted.
    buffer_returned();
    return 0;
}

int32_t ptl_udp_buffers_low(void) { return g_low_buffers ? 1 : 0; }

int32_t ptl_read_dgram_head(const char* buf, uint32_t len, uint32_t* version, uint8_t* command) {
    // Five bytes: a little-endian version in the first four, then the command. The receive paths
    // drop anything shorter before it gets here.
    if (buf == nullptr || version == nullptr || command == nullptr || len < 5) return ERR_GENERIC;
    *version = le_get_u32(buf);
    *command = static_cast<uint8_t>(buf[4]);
    return 0;
}

namespace {

// A connect is offered to three takers in turn: a waiting rendezvous attempt, a connection already
// known, and last a new accept record.
int32_t on_udt_connect(const char* buf, uint32_t len, uint32_t ip, uint16_t port) {
    UDT_CONNECT_PKT pkt;
    if (udt_parse_connect(buf, len, &pkt) != 0) return ERR_GENERIC;
    int32_t claimed = 0;
    ptl_rdv_claim_connect(&pkt, ip, port, &claimed);
    if (claimed != 0) return 0;
    // The packet is written from the peer's side, so its receiver id is our own connection id and
    // its sender id the remote one.
    UDT_CONN* c = udt_find(pkt.receiver_id, pkt.sender_id, pkt.sender_hash);
    // A known connection accepts the packet only from its own peer's address.
    if (c != nullptr) return udt_from_peer(c, ip, port) != 0 ? udt_handle_connect(c, &pkt) : ERR_GENERIC;
    if (pkt.flag != UDT_CONNECT_REQUEST) return ERR_GENERIC;
    // With a public address, a connect that names an own connection id
    // answers one of our reverse requests; none claimed it: dropped.
    if (pkt.receiver_id != 0 && is_private_ip(pw_get_local_ip()) == 0) return ERR_GENERIC;
    return ptl_accept_udt(&pkt, ip, port);
}

}  // namespace

int32_t ptl_dispatch_datagram(char* buf, uint32_t len, uint32_t ip, uint16_t port, int32_t* kept) {
    // Cleared first, so that every return below leaves the buffer with the caller; only the data
    // command can set it.
    if (kept != nullptr) *kept = 0;
    uint32_t version = 0;
    uint8_t command = 0;
    if (ptl_read_dgram_head(buf, len, &version, &command) != 0) return ERR_GENERIC;
    if (version < PTL_DGRAM_MIN_VERSION) {
        ++g_stats.dgrams_refused;
        return PTL_ERR_DGRAM_VERSION;
    }
    switch (command) {
        case 4:
        case 5:
        case 11:
        case 131:
        case 135:
        case 252:
        case 253:
        case 254:
        case 255:
            return ptl_rdv_on_datagram(command, buf, len, ip, port);
        case UDT_CMD_CONNECT:
            return on_udt_connect(buf, len, ip, port);
        case UDT_CMD_RESET:
            return udt_on_reset(buf, len, ip, port);
        case UDT_CMD_KEEPALIVE:
            return udt_on_keepalive(buf, len, ip, port);
        case UDT_CMD_ACK:
            return udt_on_ack(buf, len, ip, port);
        case UDT_CMD_DATA:
            return udt_on_data(buf, len, ip, port, kept);
        case 9:
        case 111:
            // Accepted without effect, and not counted as refused.
            return 0;
        default:
            ++g_stats.dgrams_refused;
            return PTL_ERR_DGRAM_COMMAND;
    }
}

int32_t ptl_read_cmd_head(const char* buf, uint32_t len, uint32_t limit, uint32_t* version, uint32_t* total,
                          uint8_t* command) {
    if (buf == nullptr || version == nullptr || total == nullptr || command == nullptr || len < PTL_CMD_HEAD_SIZE ||
        limit < PTL_CMD_HEAD_SIZE)
        return ERR_GENERIC;
    *version = le_get_u32(buf);
    // The length counts what follows the first eight bytes, so it includes the command byte and
    // cannot be 0.
    const uint32_t length = le_get_u32(buf + 4);
    *command = static_cast<uint8_t>(buf[8]);
    if (*version < PTL_ACCEPT_MIN_VERSION || *version > PTL_ACCEPT_MAX_VERSION) return ERR_GENERIC;
    // Compared with limit - 8 instead of adding to length, which could wrap: 0xFFFFFFFF + 8 would
    // be 7 and pass. With a limit of 1024, a length of 1016 is accepted and 1017 refused.
    if (length == 0 || length > limit - 8) return ERR_GENERIC;
    *total = length + 8;
    return 0;
}

// ---- for the reliable UDP and the rendezvous ----

int32_t ptl_report_connected(PTL_CONN* conn, int32_t error) {
    if (conn == nullptr || conn->ops == nullptr || conn->ops->on_connected == nullptr) return 0;
    // Owners see three results: success, a failed TCP connect, and PTL_ERR_PATH_FAILED for every
    // other error.
    const int32_t code = error == 0 || error == PTL_ERR_TCP_CONNECT ? error : PTL_ERR_PATH_FAILED;
    return conn->ops->on_connected(conn, code);
}

int32_t ptl_accept_udt(const UDT_CONNECT_PKT* connect, uint32_t ip, uint16_t port) {
    if (connect == nullptr || !g.ready) return ERR_INVALID_ARGUMENT;
    if (connect->sender_id == 0 && connect->receiver_id == 0) return ERR_GENERIC;
    const uint32_t type =
        is_private_ip(pw_get_local_ip()) != 0 ? PTL_CONNECT_UDT_ACCEPTED_NAT : PTL_CONNECT_UDT_ACCEPTED;
    PTL_ACCEPT* rec = accept_new(PTL_KIND_UDT, type);
    if (rec == nullptr) return ERR_OUT_OF_MEMORY;
    UDT_CONN* u = nullptr;
    // The ids change sides: the receiver id in the packet becomes our local id, the sender id the
    // remote one.
    int32_t ret = udt_create(&u, connect->receiver_id, connect->sender_id, connect->sender_hash, rec->conn);
    if (ret == 0) {
        ret = udt_add(u);
        if (ret != 0) udt_close(u);
    }
    if (ret != 0) {
        // There is no device yet. Without a kind, the ptl_close inside accept_end does not pass a
        // null connection to udt_close.
        rec->conn->kind = PTL_KIND_NONE;
        accept_end(rec);
        return ret;
    }
    rec->conn->device = u;
    ++g_stats.accepted_udt;
    ret = udt_accept(u, connect, ip, port);
    // The device is attached by now, so ending the record closes the reliable UDP connection as
    // well.
    if (ret != 0) accept_end(rec);
    return ret;
}

// On an error the socket stays with the caller. On 0 it has been taken over, even if no record
// could be made and it was closed at once.
int32_t ptl_accept_tcp_socket(int32_t sock, uint32_t connect_type) {
    if (!g.ready || sock < 0) return ERR_INVALID_ARGUMENT;
    accept_tcp(sock, connect_type);
    return 0;
}

int32_t ptl_accept_udt_active(uint16_t local_id, uint16_t remote_id, uint32_t far_hash, uint32_t ip, uint16_t port,
                              PTL_ACCEPT** out) {
    if (out != nullptr) *out = nullptr;
    if (!g.ready) return ERR_INVALID_ARGUMENT;
    PTL_ACCEPT* rec = accept_new(PTL_KIND_UDT, PTL_CONNECT_UDT_REVERSED);
    if (rec == nullptr) return ERR_OUT_OF_MEMORY;
    UDT_CONN* u = nullptr;
    int32_t ret = udt_create(&u, local_id, remote_id, far_hash, rec->conn);
    if (ret == 0) {
        ret = udt_add(u);
        if (ret != 0) udt_close(u);
    }
    if (ret != 0) {
        rec->conn->kind = PTL_KIND_NONE;
        accept_end(rec);
        return ret;
    }
    rec->conn->device = u;
    // We send the connect ourselves, but the record then waits for the peer's first command like
    // an incoming one.
    ret = udt_connect(u, ip, port);
    if (ret != 0) {
        accept_end(rec);
        return ret;
    }
    if (out != nullptr) *out = rec;
    return 0;
}

// ---- test hooks ----

PTL_TEST_STATS ptl_test_stats(void) {
    // A copy, with the live values filled in; changing it does not affect the counters.
    PTL_TEST_STATS s = g_stats;
    s.accepts_waiting = g.accepts.size;
    s.free_buffers = g_free_buffers;
    s.low_buffers = g_low_buffers ? 1 : 0;
    return s;
}

int32_t ptl_test_sockets_closed(void) { return g_listen_sock < 0 && g_udp_sock < 0 ? 1 : 0; }
