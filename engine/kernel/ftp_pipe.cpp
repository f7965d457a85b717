// FTP resource and pipe.
#include "engine/kernel/ftp_pipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/http_errcode.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/device_ops.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/str_util.h"
#include "platform/log.h"

namespace {

// Downloads ranges of a file over FTP: a control connection logs in and requests transfers, and a
// data connection fills buffers that go to the data manager. Socket and timer callbacks drive it.
// A completion first settles its connection and touches the pipe only if that connection is still
// in use. Each reply is handled by its code together with last_cmd, and usually sends the next
// command. Assigned ranges are cut into transfers, and a transfer into buffers. Failing drops both
// connections, but the pipe's memory goes back only after a close, once its connections and timers
// are gone.
constexpr const char* kLog = "ftp_pipe";
constexpr uint32_t kResPoolCount = 8;
constexpr uint32_t kPipePoolCount = 8;
constexpr uint32_t kCmdBufMin = 64;
// Delay before a size that the data manager deferred is offered to it again.
constexpr uint32_t kSizeWaitMs = 1000;
// Values of data_state. They are not the whole set: fail() stores -1 there and restart_transfer()
// stores FTP_CTRL_ENDED_EARLY. kDataDone is the one ftp_pipe_change_range() looks for to read on
// over an open data connection.
constexpr int32_t kDataIdle = 0;
constexpr int32_t kDataConnecting = 2;
constexpr int32_t kDataReceiving = 5;
constexpr int32_t kDataDone = 8;
constexpr int32_t kErrSizeDeferred = 6160;  // the data manager takes a small size only after the hub answered
constexpr uint32_t kNoUnits = 0xFFFFFFFFu;

MPOOL* g_res_pool = nullptr;
MPOOL* g_pipe_pool = nullptr;
// Sent as the password when the URL names no user. ftp_pipe_module_init() fills it.
char g_anon_password[SETTINGS_TEXT_SIZE] = {};

}  // namespace

// One socket of a pipe with its outstanding operations. A connection that
// is given up stays until its last operation is back, then closes.
struct FTP_CONN {
    // Stays valid for the connection's whole life, because the pipe counts its connections and is
    // not freed before that count is 0.
    FTP_PIPE* pipe;
    int32_t sock;
    // Operations whose completion is still to come. It is raised before the socket call and
    // lowered again when the call itself fails, since no completion follows then.
    uint32_t pending;
    // Set once by conn_drop(). From then on completions only count pending down and leave the
    // pipe's state alone.
    uint32_t dead;
    uint32_t is_data;
    char* buf;  // a data buffer a cancelled receive may still be writing into
    uint32_t buf_len;
};

namespace {

// ---- small helpers ----

FTP_RESOURCE* as_res(RESOURCE* r) {
    // The cast back needs the base to be the first member of FTP_RESOURCE. Null or a resource of
    // another type gives null.
    return r != nullptr && r->type == RESOURCE_TYPE_FTP ? reinterpret_cast<FTP_RESOURCE*>(r) : nullptr;
}
FTP_PIPE* as_pipe(DATA_PIPE* p) {
    return p != nullptr && p->type == PIPE_TYPE_FTP ? reinterpret_cast<FTP_PIPE*>(p) : nullptr;
}
FTP_RESOURCE* res_of(FTP_PIPE* p) { return as_res(p->base.resource); }

// Two general words of the base pipe serve as FTP flags. This one says that the server takes REST:
// set from the FEAT list or a 350, cleared by a 502 to REST.
uint32_t& rest_ok(FTP_PIPE* p) { return p->base.type_word_a; }
// Login is complete and the session can be reused. reconnect() clears it, and so does a 502 to
// ABOR, after which a restart goes through QUIT and a new login.
uint32_t& ready(FTP_PIPE* p) { return p->base.type_word_b; }

uint64_t unit_bytes() { return range_unit_size(); }

bool digits_only(const char* s, uint32_t n) {
    // An empty text is no number, so callers get false without checking the length themselves.
    if (n == 0) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A text that may stand in a command line: no CR, LF or NUL.
bool line_safe(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return false;
    return true;
}

// A search bounded by hay_len, so it can look at a part of the reply buffer without running into
// the rest. An empty needle finds nothing.
const char* find_in(const char* hay, uint32_t hay_len, const char* needle) {
    const size_t n = std::strlen(needle);
    if (n == 0 || hay_len < n) return nullptr;
    for (uint32_t i = 0; i + n <= hay_len; ++i)
        if (std::memcmp(hay + i, needle, n) == 0) return hay + i;
    return nullptr;
}

// ---- connections ----

void maybe_free(FTP_PIPE* p);

// On success the connection owns the socket and is counted in conns, which holds the pipe's
// memory. On failure nothing is left behind and *out is null.
int32_t conn_new(FTP_PIPE* p, uint32_t is_data, FTP_CONN** out) {
    *out = nullptr;
    int32_t sock = -1;
    int32_t ret = socket_create(&sock, SOCKET_TYPE_STREAM);
    if (ret != 0) return ret;
    void* mem = nullptr;
    ret = pw_malloc(sizeof(FTP_CONN), &mem);
    if (ret != 0 || mem == nullptr) {
        // No connection owns the socket yet, so it has to be closed here.
        socket_close(sock);
        return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    }
    auto* c = static_cast<FTP_CONN*>(mem);
    *c = FTP_CONN{p, sock, 0, 0, is_data, nullptr, 0};
    ++p->conns;
    *out = c;
    return 0;
}

// The last step may free the pipe as well, so after this call neither the connection nor, in a
// closing pipe, the pipe may be touched. in_close protects ftp_pipe_close() from that.
void conn_free(FTP_CONN* c) {
    FTP_PIPE* p = c->pipe;
    socket_close(c->sock);
    // A buffer that drop_data() left here is returned now that the receive into it has come back.
    if (c->buf != nullptr) data_buffer_free(c->buf_len, &c->buf);
    pw_free(c);
    --p->conns;
    maybe_free(p);
}

// Gives the connection up: closed at once when nothing is outstanding,
// else its operations are cancelled and the last one closes it.
void conn_drop(FTP_CONN* c) {
    // A dead connection is already being cancelled, and its last completion will free it.
    if (c == nullptr || c->dead) return;
    // Marked before the cancel, so that the completions it brings are recognised as belonging to a
    // connection given up.
    c->dead = 1;
    if (c->pending == 0) {
        conn_free(c);
        return;
    }
    socket_cancel(c->sock, DEVICE_TYPE_TCP);
}

// A completion came back: false when the caller must stop (the connection
// was given up, and perhaps freed now).
bool conn_settle(FTP_CONN* c) {
    // The count goes down even for a dead connection, because reaching 0 is what frees it.
    --c->pending;
    if (!c->dead) return true;
    if (c->pending == 0) conn_free(c);
    return false;
}

// With an operation outstanding, the buffer moves from the pipe to the connection and conn_free()
// returns it later. Otherwise it stays with the pipe for put_buffer() or return_buffer(). The pipe
// is free to open a new data connection right away in both cases.
void drop_data(FTP_PIPE* p) {
    FTP_CONN* c = p->data;
    if (c != nullptr && c->pending > 0 && p->data_buf != nullptr) {
        // The buffer goes back only once the receive into it is back.
        c->buf = p->data_buf;
        c->buf_len = p->data_buf_len;
        p->data_buf = nullptr;
        p->data_buf_len = 0;
        p->buf_filled = 0;
        p->buf_bytes = 0;
    }
    if (c != nullptr) conn_drop(c);
    p->data = nullptr;
    p->data_sock = -1;
    p->data_state = kDataIdle;
}

// Clearing connected is what lets ftp_pipe_open() and ftp_pipe_change_range() connect again.
void drop_ctrl(FTP_PIPE* p) {
    if (p->ctrl != nullptr) conn_drop(p->ctrl);
    p->ctrl = nullptr;
    p->ctrl_sock = -1;
    p->connected = 0;
}

// ---- buffers ----

void return_buffer(FTP_PIPE* p) {
    // The bytes in the buffer are discarded. put_buffer() is the way to keep them.
    if (p->data_buf != nullptr) pipe_interface_free_data_buffer(&p->base, &p->data_buf, p->data_buf_len);
    p->data_buf = nullptr;
    p->data_buf_len = 0;
    p->buf_filled = 0;
    p->buf_bytes = 0;
}

// Hands the buffer's data over (the data manager keeps its whole units, and
// a short last unit at the end of the file).
int32_t put_buffer(FTP_PIPE* p) {
    if (p->data_buf == nullptr) return 0;
    // An empty buffer has nothing to hand over and is simply given back.
    if (p->buf_filled == 0) {
        return_buffer(p);
        return 0;
    }
    const int32_t ret = pipe_interface_put_data(&p->base, &p->buf_range, &p->data_buf, p->buf_filled, p->data_buf_len,
                                                p->base.resource);
    // put_data gets the pointer by address. If it is still set afterwards, the buffer was not
    // taken and is the pipe's to free.
    if (p->data_buf != nullptr) pipe_interface_free_data_buffer(&p->base, &p->data_buf, p->data_buf_len);
    p->data_buf = nullptr;
    p->data_buf_len = 0;
    p->buf_filled = 0;
    p->buf_bytes = 0;
    return ret;
}

// ---- timers ----

void cancel_timers(FTP_PIPE* p) {
    // This only requests the cancellation. The ids stay set until on_timer() runs with
    // MSG_CODE_CANCELLED, and maybe_free() waits for both to become 0.
    if (p->buffer_timer != 0) asyn_cancel_timer(p->buffer_timer);
    if (p->size_timer != 0) asyn_cancel_timer(p->size_timer);
}

void pipe_free(FTP_PIPE* p) {
    return_buffer(p);
    data_pipe_uninit(&p->base);
    if (p->reply.buf != nullptr) pw_free(p->reply.buf);
    if (p->cmd_buf != nullptr) pw_free(p->cmd_buf);
    speed_meter_uninit(&p->speed);
    mpool_free(g_pipe_pool, p);
}

void maybe_free(FTP_PIPE* p) {
    // Called whenever one of these conditions may have been met, so whichever of the last socket
    // completion, the last timer or the close itself comes last frees the pipe. in_close holds
    // this off while ftp_pipe_close() still uses the pipe.
    if (p->closing && !p->in_close && p->conns == 0 && p->buffer_timer == 0 && p->size_timer == 0) pipe_free(p);
}

// ---- failure ----

// The origin is about to use up its retries: the task looks for other sources.
void leave_origin_only(FTP_PIPE* p) {
    FTP_RESOURCE* res = res_of(p);
    // With max_retry 3, a retry_count of 0 or 1 returns here (1 < 3, 2 < 3), and a count of 2 goes
    // on, as 2 + 1 is no longer below 3.
    if (res == nullptr || !res->is_origin || res->base.retry_count + 1 < res->base.max_retry) return;
    // Only for a P2SP pipe is data_owner taken to be a DATA_MANAGER, so this test has to come
    // before the cast below.
    if (pipe_interface_get_kind(&p->base) != PIPE_KIND_P2SP || p->base.data_owner == nullptr) return;
    p2sp_task_set_origin_only(static_cast<DATA_MANAGER*>(p->base.data_owner)->owner_task, 0);
}

void fail(FTP_PIPE* p, int32_t code) {
    // The first failure counts. Dropping connections and later callbacks cannot replace its code
    // or run the clean-up twice.
    if (p->base.state == PIPE_STATE_FAILED) return;
    LOG_INFO(kLog, "pipe failed: %d", code);
    p->last_error = static_cast<uint32_t>(code);
    RESOURCE* res = p->base.resource;
    if (res != nullptr) {
        // The code and the abandoned state are stored on the resource, so they outlast this pipe.
        resource_set_err_code(res, static_cast<uint32_t>(code));
        // A definite refusal is not asked again: the source is given up.
        if (ftp_resource_is_refusal(static_cast<uint32_t>(code)) == 1) {
            resource_set_state(res, RESOURCE_STATE_ABANDONED);
            if (res_of(p)->is_origin && pipe_interface_get_kind(&p->base) == PIPE_KIND_P2SP &&
                p->base.data_owner != nullptr) {
                p2sp_task_set_origin_only(static_cast<DATA_MANAGER*>(p->base.data_owner)->owner_task, 0);
            }
        }
        leave_origin_only(p);
    }
    // The good units received so far are kept (unless a receive still writes into the buffer).
    if (p->data == nullptr || p->data->pending == 0) put_buffer(p);
    // Neither timers nor connections need to be gone when this returns: they finish through their
    // callbacks. The pipe itself stays allocated until ftp_pipe_close().
    cancel_timers(p);
    p->base.state = PIPE_STATE_FAILED;
    p->ctrl_state = FTP_CTRL_FAILED;
    drop_data(p);
    p->data_state = -1;
    drop_ctrl(p);
    data_pipe_set_wait_buffer(&p->base, 0);
    p->waiting_buffer = 0;
}

// ---- forward declarations of the steps ----

void send_cmd(FTP_PIPE* p, uint32_t cmd);
void start_ctrl_recv(FTP_PIPE* p);
void handle_replies(FTP_PIPE* p);
void open_data(FTP_PIPE* p);
void start_buffer(FTP_PIPE* p);
void data_recv(FTP_PIPE* p);
int32_t pipe_open(FTP_PIPE* p);
void continue_after_transfer(FTP_PIPE* p);

// True while there is work to do: a range noted as pending or one still assigned. The reply
// handlers use it to choose between going on and resting.
bool range_waits(FTP_PIPE* p) { return p->range_pending != 0 || data_pipe_get_assigned_count(&p->base) > 0; }

void ask_for_work(FTP_PIPE* p) {
    // While the flag is set, ftp_pipe_change_range() called from within the dispatcher only
    // records the range. The caller of ask_for_work() then takes the next step, so that no command
    // is sent twice.
    p->in_dispatch = 1;
    pipe_interface_notify_dispatch(&p->base);
    p->in_dispatch = 0;
}

// The whole file (when its size is known) is what this server can serve.
void add_whole_file(FTP_PIPE* p) {
    const uint64_t size = pipe_interface_get_file_size(&p->base);
    // A size of 0 means unknown, and then no range can be claimed.
    if (size == 0) return;
    const RANGE whole{0, static_cast<uint32_t>(range_units_for_bytes(size))};
    // Cleared first so that a changed size replaces the old range instead of adding to it.
    data_pipe_clear_downloaded_ranges(&p->base);
    data_pipe_add_downloaded_range(&p->base, &whole);
}

// ---- control connection ----

int32_t on_ctrl_connected(int32_t err, uint32_t, void* user) {
    auto* c = static_cast<FTP_CONN*>(user);
    if (!conn_settle(c)) return 0;
    FTP_PIPE* p = c->pipe;
    if (err != 0) {
        // A positive code is reported as it is, any other error as a closed connection.
        fail(p, err > 0 ? err : FTP_ERR_CLOSED);
        return 0;
    }
    p->ctrl_state = FTP_CTRL_AWAIT_REPLY;
    p->connected = 1;
    p->state_time = pw_now_ms();
    p->last_data_time = p->state_time;
    // The buffer outlives a reconnect and is allocated once. Its extra byte holds the NUL behind a
    // completely full buffer.
    if (p->reply.buf == nullptr) {
        void* mem = nullptr;
        if (pw_malloc(FTP_REPLY_BUF_SIZE + 1, &mem) != 0 || mem == nullptr) {
            fail(p, FTP_ERR_REPLY_BUFFER);
            return 0;
        }
        p->reply.buf = static_cast<char*>(mem);
    }
    p->reply.len = 0;
    p->reply.buf[0] = '\0';
    if (data_pipe_get_downloaded_count(&p->base) == 0) add_whole_file(p);
    // USER goes out without reading the greeting first. The 220 line arrives ahead of the reply to
    // USER, and ftp_reply_find() cuts it out.
    send_cmd(p, FTP_CMD_USER);
    return 0;
}

int32_t pipe_open(FTP_PIPE* p) {
    FTP_RESOURCE* res = res_of(p);
    FTP_CONN* c = nullptr;
    // Errors are returned without failing the pipe, so each caller has to call fail() itself. That
    // also drops the connection stored below when the connect could not start.
    int32_t ret = conn_new(p, 0, &c);
    if (ret != 0) return ret;
    p->ctrl = c;
    p->ctrl_sock = c->sock;
    p->base.state = PIPE_STATE_CONNECTING;
    p->ctrl_state = FTP_CTRL_CONNECTING;
    // Counted before the call, so that the completion always finds its own operation in the count.
    ++c->pending;
    char host[sizeof(res->url.host)];
    url_host_for_lookup(&res->url, host);
    ret = socket_connect_by_name(c->sock, host, static_cast<uint16_t>(res->url.port), on_ctrl_connected, c);
    if (ret != 0) {
        --c->pending;
        return ret;
    }
    return 0;
}

// Closes the control connection and connects again (the pipe keeps its work).
void reconnect(FTP_PIPE* p) {
    // The assigned ranges are left as they are. After the new login logged_in() finds them waiting
    // and carries on with CWD.
    drop_data(p);
    drop_ctrl(p);
    // The new session has to log in again before PASV or ABOR make sense.
    ready(p) = 0;
    p->ctrl_state = FTP_CTRL_WAIT_RECONNECT;
    const int32_t ret = pipe_open(p);
    if (ret != 0) fail(p, ret);
}

int32_t on_ctrl_sent(int32_t err, uint32_t, char*, uint32_t, void* user) {
    auto* c = static_cast<FTP_CONN*>(user);
    if (!conn_settle(c)) return 0;
    FTP_PIPE* p = c->pipe;
    if (err != 0) {
        fail(p, FTP_ERR_CLOSED);
        return 0;
    }
    p->ctrl_state = FTP_CTRL_AWAIT_REPLY;
    // What is left of the previous reply is dropped before the next read. reply.text points into
    // this buffer and is stale from here on.
    p->reply.len = 0;
    p->reply.buf[0] = '\0';
    start_ctrl_recv(p);
    return 0;
}

int32_t on_ctrl_received(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* c = static_cast<FTP_CONN*>(user);
    if (!conn_settle(c)) return 0;
    FTP_PIPE* p = c->pipe;
    // No error but 0 bytes means that the server closed the control connection.
    if (err != 0 || bytes == 0) {
        p->connected = 0;
        fail(p, FTP_ERR_CLOSED);
        return 0;
    }
    p->last_data_time = pw_now_ms();
    p->reply.len += bytes;
    // The receive was limited to the room left in FTP_REPLY_BUF_SIZE, so even a full buffer has
    // its spare byte for this NUL.
    p->reply.buf[p->reply.len] = '\0';
    handle_replies(p);
    return 0;
}

void start_ctrl_recv(FTP_PIPE* p) {
    // New bytes go behind those already there, so a reply split over several receives is put
    // together. A buffer that fills up without a complete reply ends the pipe.
    if (p->reply.len >= FTP_REPLY_BUF_SIZE) {
        fail(p, FTP_ERR_REPLY_BUFFER);
        return;
    }
    FTP_CONN* c = p->ctrl;
    ++c->pending;
    const int32_t ret = socket_recv_some_unlimited(c->sock, p->reply.buf + p->reply.len,
                                                   FTP_REPLY_BUF_SIZE - p->reply.len, on_ctrl_received, c);
    if (ret != 0) {
        --c->pending;
        fail(p, ret);
    }
}

// The URL text (directory or file name) as sent: the learnt or tried
// recoding, else the text itself.
bool command_arg(const char* text, uint32_t len, uint32_t mode, char* out, uint32_t out_size) {
    // Modes 0 and 9 both send the text as it stands. 9 is also the value that marks the end of the
    // variants.
    if (mode == 0 || mode == 9) {
        // Equal is too long as well, because the NUL needs one byte.
        if (len >= out_size) return false;
        std::memcpy(out, text, len);
        out[len] = '\0';
        return true;
    }
    // Walk the variants up to the mode that worked or is tried.
    uint32_t m = 0;
    // Each call moves m to another variant and writes its text to out, so the wanted text is in
    // out when m reaches mode. The bound keeps a mode that never turns up from looping for ever.
    for (int i = 0; i < 10; ++i) {
        if (url_text_recode(text, len, out, out_size, &m) != 0) return false;
        if (m == mode) return true;
        if (m == 9) return false;
    }
    return false;
}

// The next variant after *mode; false when none is left.
bool next_variant(const char* text, uint32_t len, uint32_t* mode) {
    char tmp[URL_BUF_LEN];
    // A mode of 9 starts again from the beginning, like 0. The recoded text itself is thrown away:
    // only the mode is kept, and command_arg() makes the text again when the command is built.
    // *mode is unchanged on failure.
    uint32_t m = *mode == 9 ? 0 : *mode;
    if (url_text_recode(text, len, tmp, sizeof(tmp), &m) != 0 || m == 9) return false;
    *mode = m;
    return true;
}

// The control connection runs over IPv6.
bool ctrl_is_ipv6(const FTP_PIPE* p) {
    struct sockaddr_storage peer {};
    // With no control connection, or when its peer cannot be read, the answer is no and plain PASV
    // is used.
    return p->ctrl != nullptr && pw_getpeername_any(p->ctrl->sock, &peer) == 0 && peer.ss_family == AF_INET6;
}

bool build_cmd(FTP_PIPE* p, uint32_t cmd, char* arg, uint32_t arg_size) {
    // Leaves the complete command line in cmd_buf. False stands for an unknown command, a missing
    // file name, a text that cannot be recoded or does not fit, a line break in the argument, or
    // no memory.
    FTP_RESOURCE* res = res_of(p);
    const URL_INFO& u = res->url;
    arg[0] = '\0';
    const char* verb = nullptr;
    switch (cmd) {
        case FTP_CMD_USER:
            verb = "USER ";
            pw_strncpy(arg, u.user[0] != '\0' ? u.user : "anonymous", arg_size - 1);
            break;
        case FTP_CMD_PASS:
            verb = "PASS ";
            // The URL's password belongs to the URL's user, even when it is empty. The configured
            // one goes only with "anonymous".
            pw_strncpy(arg, u.user[0] != '\0' ? u.password : g_anon_password, arg_size - 1);
            break;
        case FTP_CMD_FEAT:
            verb = "FEAT";
            break;
        case FTP_CMD_CWD: {
            verb = "CWD ";
            // During a retry the variant being tried is used, otherwise the one already learnt for
            // this server's directory names.
            const uint32_t mode = p->retry_recode ? p->recode_mode : res->dir_charset;
            // CWD is sent even without a directory, because its 250 reply is what leads on to
            // TYPE.
            if (u.dir == nullptr || u.dir_len == 0) {
                pw_strncpy(arg, "./", arg_size - 1);
            } else if (!command_arg(u.dir, u.dir_len, mode, arg, arg_size)) {
                return false;
            }
            break;
        }
        case FTP_CMD_TYPE:
            verb = "TYPE I";
            break;
        case FTP_CMD_MDTM:
        case FTP_CMD_SIZE:
        case FTP_CMD_RETR: {
            verb = cmd == FTP_CMD_MDTM ? "MDTM " : cmd == FTP_CMD_SIZE ? "SIZE " : "RETR ";
            // Only RETR tries new variants. MDTM and SIZE use what an earlier accepted RETR has
            // taught.
            const uint32_t mode = cmd == FTP_CMD_RETR && p->retry_recode ? p->recode_mode : res->name_charset;
            if (u.file_name == nullptr || !command_arg(u.file_name, u.file_name_len, mode, arg, arg_size)) return false;
            break;
        }
        case FTP_CMD_PASV:
            // A 227 reply has room for an IPv4 address only, so IPv6 uses EPSV until the server
            // refuses it. last_cmd is PASV in both cases, and epsv_sent tells handle_line() which
            // one was really sent.
            p->epsv_sent = !p->epsv_refused && ctrl_is_ipv6(p) ? 1 : 0;
            verb = p->epsv_sent ? "EPSV" : "PASV";
            break;
        case FTP_CMD_REST:
            verb = "REST ";
            pw_snprintf(arg, arg_size, "%llu", static_cast<unsigned long long>(p->xfer_start));
            break;
        case FTP_CMD_ABOR:
            verb = "ABOR";
            break;
        case FTP_CMD_QUIT:
            verb = "QUIT";
            break;
        default:
            return false;
    }
    // Three more bytes for CR, LF and NUL.
    const size_t need = std::strlen(verb) + std::strlen(arg) + 3;
    // A line break inside a name would end this command early and make the server read the rest as
    // another one.
    if (!line_safe(arg, std::strlen(arg))) return false;
    if (p->cmd_buf == nullptr || p->cmd_buf_size < need) {
        // Starting from at least 64 also keeps the doubling below from being stuck at 0 for the
        // first command. A need of 150 goes 64, 128, 256.
        uint32_t size = p->cmd_buf_size < kCmdBufMin ? kCmdBufMin : p->cmd_buf_size;
        while (size < need) size *= 2;
        void* mem = nullptr;
        if (pw_malloc(size, &mem) != 0 || mem == nullptr) return false;
        // The old buffer is released only after the new one is there, so a failed allocation
        // leaves the pipe consistent. Its content need not be copied, as the whole line is written
        // below.
        if (p->cmd_buf != nullptr) pw_free(p->cmd_buf);
        p->cmd_buf = static_cast<char*>(mem);
        p->cmd_buf_size = size;
    }
    std::memcpy(p->cmd_buf, verb, std::strlen(verb));
    std::memcpy(p->cmd_buf + std::strlen(verb), arg, std::strlen(arg));
    // For "TYPE I" need is 6 + 0 + 3 = 9, so CR, LF and NUL land at offsets 6, 7 and 8.
    std::memcpy(p->cmd_buf + need - 3, "\r\n", 3);
    return true;
}

void send_cmd(FTP_PIPE* p, uint32_t cmd) {
    if (p->ctrl == nullptr) {
        fail(p, FTP_ERR_CLOSED);
        return;
    }
    char arg[URL_BUF_LEN + 32];
    if (!build_cmd(p, cmd, arg, sizeof(arg))) {
        // For a command in the known span the argument is taken to be at fault, otherwise the
        // command number.
        fail(p, cmd >= FTP_CMD_USER && cmd <= FTP_CMD_QUIT ? FTP_ERR_NO_FILE_NAME : FTP_ERR_BAD_COMMAND);
        return;
    }
    // Replies carry no hint of their command. This is what lets the handlers tell a 213 to SIZE
    // from a 213 to MDTM, or judge what a 550 refused.
    p->last_cmd = cmd;
    p->ctrl_state = FTP_CTRL_SENDING;
    FTP_CONN* c = p->ctrl;
    ++c->pending;
    const int32_t ret =
        socket_send_unlimited(c->sock, p->cmd_buf, static_cast<uint32_t>(std::strlen(p->cmd_buf)), on_ctrl_sent, c);
    if (ret != 0) {
        --c->pending;
        fail(p, ret);
    }
}

// ---- transfers ----

// The next transfer from the first assigned range: at most units_per_buffer
// units. false (and the pipe failed) when it cannot be made.
bool plan_transfer(FTP_PIPE* p) {
    RANGE first{0, 0};
    data_pipe_get_first_assigned_range(&p->base, &first);
    // num is still 0 when no range is assigned.
    if (first.num == 0) {
        fail(p, FTP_ERR_EMPTY_RANGE);
        return false;
    }
    uint32_t n = first.num < p->units_per_buffer ? first.num : p->units_per_buffer;
    FTP_RESOURCE* res = res_of(p);
    const uint64_t u = unit_bytes();
    p->xfer_start = uint64_t(first.index) * u;
    uint64_t size = pipe_interface_get_file_size(&p->base);
    // The size the resource learnt stands in when the data manager has none, unless it is only the
    // marker for "asked and unknown".
    if (size == 0 && res->file_size != 0 && res->file_size != FTP_SIZE_UNKNOWN_REST) size = res->file_size;
    if (size == 0) {
        if (res->file_size == 0) res->file_size = FTP_SIZE_UNKNOWN_REST;
        // Without a size, whole units are requested. If the file ends sooner, data_ended_early()
        // derives the size from what arrived.
        p->xfer_bytes = uint64_t(n) * u;
    } else {
        if (p->xfer_start >= size) {
            fail(p, FTP_ERR_BEYOND_SIZE);
            return false;
        }
        uint64_t len = uint64_t(n) * u;
        // The last transfer stops at the end of the file. With units of 16384 bytes, a size of
        // 40000 and 4 units from unit 1, the start is 16384 and the length drops from 65536 to
        // 23616, which takes 2 units.
        if (p->xfer_start + len > size) len = size - p->xfer_start;
        p->xfer_bytes = len;
        n = static_cast<uint32_t>(range_units_for_bytes(len));
    }
    // transfer_done() removes exactly this range from the assigned ones, so it has to match what
    // is really fetched.
    p->xfer_range = RANGE{first.index, n};
    p->xfer_received = 0;
    data_pipe_set_cur_range(&p->base, &p->xfer_range);
    return true;
}

int32_t on_data_connected(int32_t err, uint32_t, void* user) {
    auto* c = static_cast<FTP_CONN*>(user);
    if (!conn_settle(c)) return 0;
    FTP_PIPE* p = c->pipe;
    if (err != 0) {
        fail(p, err > 0 ? err : FTP_ERR_CLOSED);
        return 0;
    }
    p->data_state = kDataIdle;
    // RETR waits for the data connection, so that the 150 reply finds it ready to read from.
    send_cmd(p, FTP_CMD_RETR);
    return 0;
}

// The data connection goes to the control connection's server (IPv4 or
// IPv6) at the port of the 227 or 229 reply; the address a 227 reply names
// is not used.
void open_data(FTP_PIPE* p) {
    // A data connection left from an earlier transfer is given up before p->data is overwritten.
    drop_data(p);
    struct sockaddr_storage peer {};
    PW_SOCKADDR to{};
    if (p->ctrl == nullptr || pw_getpeername_any(p->ctrl->sock, &peer) != 0 ||
        pw_sockaddr_from_sys_any(reinterpret_cast<const struct sockaddr*>(&peer), &to) != 0) {
        fail(p, FTP_ERR_CLOSED);
        return;
    }
    // The socket address wants the port in network byte order, while pasv_port is in host order.
    to.port = htons(p->pasv_port);
    FTP_CONN* c = nullptr;
    const int32_t ret = conn_new(p, 1, &c);
    if (ret != 0) {
        fail(p, ret);
        return;
    }
    p->data = c;
    p->data_sock = c->sock;
    p->data_state = kDataConnecting;
    p->ctrl_state = FTP_CTRL_TRANSFERRING;
    ++c->pending;
    const int32_t sent = socket_connect(c->sock, &to, on_data_connected, c);
    if (sent != 0) {
        --c->pending;
        fail(p, sent);
    }
}

uint32_t buffer_retry_ms(FTP_PIPE* p) {
    uint32_t speed = 0;
    speed_meter_get(&p->speed, &speed);
    // The faster the pipe, the sooner it asks again: 60000 gives 100 ms, 30000 gives 200 ms and
    // 10000 gives 300 ms.
    if (speed > 100000) return 50;
    if (speed > 50000) return 100;
    if (speed <= 20000) return 300;
    return 200;
}

int32_t on_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    auto* p = static_cast<FTP_PIPE*>(info->user_data);
    // Both timers end up here and are told apart by id. The id is cleared first in every case,
    // because maybe_free() takes a non-zero id as a timer still to come.
    const bool buffer = msg_id == p->buffer_timer;
    if (buffer) p->buffer_timer = 0;
    if (msg_id == p->size_timer) p->size_timer = 0;
    // In a closing pipe the timer may have been the last thing waited for, so this can free the
    // pipe.
    if (errcode == MSG_CODE_CANCELLED || p->closing) {
        maybe_free(p);
        return 0;
    }
    if (p->base.state == PIPE_STATE_FAILED) return 0;
    if (buffer) {
        if (!p->waiting_buffer || p->data == nullptr) {
            fail(p, FTP_ERR_TIMER_STATE);
            return 0;
        }
        // Has to be cleared before the retry, because start_buffer() takes a set flag as an error.
        // If there is still no buffer it sets the flag and the timer anew.
        p->waiting_buffer = 0;
        data_pipe_set_wait_buffer(&p->base, 0);
        start_buffer(p);
        return 0;
    }
    if (!p->waiting_size) {
        fail(p, FTP_ERR_TIMER_STATE);
        return 0;
    }
    p->waiting_size = 0;
    const int32_t ret = pipe_interface_set_file_size(&p->base, p->pending_size);
    // Still too early for the data manager, so the same size is offered again after the same
    // delay.
    if (ret == kErrSizeDeferred) {
        p->waiting_size = 1;
        asyn_start_timer(on_timer, 1, kSizeWaitMs, 0, p, &p->size_timer);
        return 0;
    }
    add_whole_file(p);
    // The login sequence was held at this point since the SIZE reply and now goes on as if the
    // size had been taken at once.
    send_cmd(p, FTP_CMD_PASV);
    return 0;
}

// Step 1 of receiving: a buffer for the next part of the transfer.
void start_buffer(FTP_PIPE* p) {
    const uint64_t u = unit_bytes();
    const uint64_t left = p->xfer_bytes - p->xfer_received;
    if (left == 0) {
        fail(p, FTP_ERR_NOTHING_TO_RECV);
        return;
    }
    // Falls on a unit boundary: xfer_start is a multiple of the unit, and each buffer but the
    // transfer's last one holds whole units.
    const uint64_t at = p->xfer_start + p->xfer_received;
    uint64_t want = uint64_t(p->units_per_buffer) * u;
    if (left < want) want = left;
    const uint32_t units = static_cast<uint32_t>(range_units_for_bytes(want));
    // Buffers are requested in whole units even if the data ends inside one. With units of 16384
    // and 23616 bytes left, units is 2 and len 32768, while only 23616 bytes are to be received.
    uint32_t len = static_cast<uint32_t>(uint64_t(units) * u);
    char* buf = nullptr;
    const int32_t ret = pipe_interface_get_data_buffer(&p->base, &buf, &len);
    // DATA_ERR_BUFFER_FLUSH together with a buffer is a success.
    if ((ret != 0 && ret != DATA_ERR_BUFFER_FLUSH) || buf == nullptr) {
        if (p->waiting_buffer) {
            fail(p, FTP_ERR_WAITING_BUFFER);
            return;
        }
        // A shortage of buffers does not fail the pipe. The data connection stays open and
        // on_timer() tries again.
        p->waiting_buffer = 1;
        data_pipe_set_wait_buffer(&p->base, 1);
        if (asyn_start_timer(on_timer, 1, buffer_retry_ms(p), 0, p, &p->buffer_timer) != 0) fail(p, ERR_OUT_OF_MEMORY);
        return;
    }
    p->data_buf = buf;
    p->data_buf_len = len;
    p->buf_range = RANGE{static_cast<uint32_t>(at / u), units};
    // The number of data bytes expected, which may be less than data_buf_len. Receiving stops
    // here, not at the end of the allocation.
    p->buf_bytes = static_cast<uint32_t>(want);
    p->buf_filled = 0;
    data_recv(p);
}

void transfer_done(FTP_PIPE* p);

// The server closed the data connection before the transfer's end.
void data_ended_early(FTP_PIPE* p) {
    FTP_RESOURCE* res = res_of(p);
    const uint64_t known = pipe_interface_get_file_size(&p->base);
    // Only when no size is known can an early end be a normal one. With a known size bytes are
    // missing, and the pipe fails.
    if (known == 0 && (res->file_size == 0 || res->file_size == FTP_SIZE_UNKNOWN_REST)) {
        // Without a size the end of the data is the end of the file.
        const uint64_t size = p->xfer_start + p->xfer_received;
        if (size == 0) {
            // The transfer of the whole file ended before its first byte:
            // the file is empty, and a P2SP task makes it so.
            int32_t ret = FTP_ERR_CLOSED;
            if (pipe_interface_get_kind(&p->base) == PIPE_KIND_P2SP && p->base.data_owner != nullptr) {
                P2SP_TASK* task = static_cast<DATA_MANAGER*>(p->base.data_owner)->owner_task;
                if (task != nullptr) ret = p2sp_task_on_empty_file(task);
            }
            if (ret != 0) {
                // A bad-file answer from the task is reported as a closed connection, other codes
                // as they are.
                fail(p, ret == HTTP_ERR_BAD_FILE ? FTP_ERR_CLOSED : ret);
                return;
            }
            put_buffer(p);
            drop_data(p);
            data_pipe_clear_assigned_ranges(&p->base);
            data_pipe_clear_cur_range(&p->base);
            p->xfer_bytes = 0;
            return;
        }
        res->file_size = size;
        pipe_interface_set_file_size(&p->base, size);
        add_whole_file(p);
        // Shortened to what arrived, so that transfer_done() computes an end equal to the size and
        // treats the file as finished.
        p->xfer_bytes = p->xfer_received;
        // Units from the transfer's first one to the end of the file. With units of 16384, a start
        // at unit 2 and 20000 bytes received, the size is 52768, which is 4 units, so 4 - 2 = 2.
        p->xfer_range.num = static_cast<uint32_t>(range_units_for_bytes(size)) - p->xfer_range.index;
        put_buffer(p);
        drop_data(p);
        transfer_done(p);
        return;
    }
    fail(p, FTP_ERR_CLOSED);
}

int32_t on_data_received(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* c = static_cast<FTP_CONN*>(user);
    if (!conn_settle(c)) return 0;
    FTP_PIPE* p = c->pipe;
    if (err != 0 || bytes == 0) {
        // A timeout says nothing about where the file ends, so it must not be used to derive a
        // size.
        if (err == MSG_CODE_TIMEOUT) {
            fail(p, FTP_ERR_CLOSED);
            return 0;
        }
        data_ended_early(p);
        return 0;
    }
    p->last_data_time = pw_now_ms();
    p->buf_filled += bytes;
    p->xfer_received += bytes;
    p->total_bytes += bytes;
    speed_meter_add(&p->speed, bytes);
    // A receive may bring less than was asked for. The same buffer is then filled further.
    if (p->buf_filled < p->buf_bytes) {
        data_recv(p);
        return 0;
    }
    // Step 3: a full buffer is handed over.
    const int32_t ret = put_buffer(p);
    if (ret != 0 && ret != DATA_ERR_BUFFER_FLUSH) {
        fail(p, ret);
        return 0;
    }
    if (p->xfer_received < p->xfer_bytes) {
        start_buffer(p);
        return 0;
    }
    transfer_done(p);
    return 0;
}

// Step 2: a receive into the buffer's free room, within the limiter's window.
void data_recv(FTP_PIPE* p) {
    uint32_t room = p->buf_bytes - p->buf_filled;
    const uint32_t window = speed_limit_get_window();
    // A window of 0 means no limit.
    if (window != 0 && room > window) room = window;
    if (room == 0) {
        fail(p, FTP_ERR_NOTHING_TO_RECV);
        return;
    }
    FTP_CONN* c = p->data;
    p->data_state = kDataReceiving;
    ++c->pending;
    const int32_t ret = socket_recv_some(c->sock, p->data_buf + p->buf_filled, room, on_data_received, c);
    if (ret != 0) {
        --c->pending;
        fail(p, ret);
    }
}

// Restarts the transfer from PASV: ABOR when logged in and set up, else QUIT.
void restart_transfer(FTP_PIPE* p) {
    drop_data(p);
    p->ctrl_state = FTP_CTRL_ENDED_EARLY;
    p->data_state = FTP_CTRL_ENDED_EARLY;
    // Makes range_waits() true when the reply arrives, so that handle_line() goes on to PASV after
    // ABOR, or reconnects after QUIT.
    p->range_pending = 1;
    send_cmd(p, ready(p) ? FTP_CMD_ABOR : FTP_CMD_QUIT);
}

// Step 4: the transfer's bytes are all in.
void transfer_done(FTP_PIPE* p) {
    const uint64_t end = p->xfer_start + p->xfer_bytes;
    data_pipe_remove_assigned_range(&p->base, &p->xfer_range);
    data_pipe_clear_cur_range(&p->base);
    p->xfer_bytes = 0;
    p->xfer_received = 0;
    p->xfer_start = end;  // where the data connection stands now
    const uint64_t size = pipe_interface_get_file_size(&p->base);
    if (size != 0 && end >= size) {
        // The server sends nothing more: the connection is done with.
        drop_data(p);
        // New work is then started with a fresh PASV instead of being read from this connection.
        p->ctrl_state = FTP_CTRL_AFTER_TRANSFER;
    }
    if (data_pipe_get_assigned_count(&p->base) == 0) {
        p->range_pending = 0;
        // The connection stays open although nothing is assigned, so a following range that
        // ftp_pipe_change_range() brings later can still be read from it.
        if (p->data != nullptr) p->data_state = kDataDone;
        ask_for_work(p);
        if (p->base.state == PIPE_STATE_FAILED || p->closing) return;
        if (data_pipe_get_assigned_count(&p->base) == 0) return;
    }
    continue_after_transfer(p);
}

// Work waits after a transfer: the same data connection reads on when the
// next range begins where the transfer ended, else the transfer restarts.
void continue_after_transfer(FTP_PIPE* p) {
    if (data_pipe_get_assigned_count(&p->base) == 0) return;
    RANGE first{0, 0};
    data_pipe_get_first_assigned_range(&p->base, &first);
    // RETR sends everything from its start to the end of the file, so the bytes of an adjoining
    // range are already on their way and need no command.
    if (p->data != nullptr && p->ctrl_state == FTP_CTRL_TRANSFERRING &&
        uint64_t(first.index) * unit_bytes() == p->xfer_start) {
        p->range_pending = 0;
        if (!plan_transfer(p)) return;
        start_buffer(p);
        return;
    }
    p->range_pending = 1;
    // The transfer ended in order and the session is idle, so there is nothing to abort.
    if (p->ctrl_state == FTP_CTRL_AFTER_TRANSFER && p->connected) {
        if (ready(p)) {
            send_cmd(p, FTP_CMD_PASV);
        } else {
            reconnect(p);
        }
        return;
    }
    restart_transfer(p);
}

// ---- replies ----

void after_221(FTP_PIPE* p) {
    // 221 ends the server's session, so remaining work needs a new connection and login.
    if (range_waits(p)) {
        reconnect(p);
    } else {
        p->ctrl_state = FTP_CTRL_AFTER_TRANSFER;
    }
}

// A size the server announced (SIZE or 150): 0 when taken (or when the
// data manager defers it: *deferred), else the pipe failed.
bool take_size(FTP_PIPE* p, uint64_t n, bool* deferred) {
    FTP_RESOURCE* res = res_of(p);
    *deferred = false;
    const uint64_t known = pipe_interface_get_file_size(&p->base);
    // Another source with a different size holds a different file. The origin may correct the size
    // that is known.
    if (known != 0 && known != n && !res->is_origin) {
        fail(p, FTP_ERR_SIZE_CHANGED);
        return false;
    }
    // True means the pipe goes on, but the caller has to look at *deferred before it sends
    // anything. False means fail() has already run.
    res->file_size = n;
    res->size_confirmed = 1;
    if (known != n) {
        const int32_t ret = pipe_interface_set_file_size(&p->base, n);
        if (ret == kErrSizeDeferred) {
            *deferred = true;
            // Returns before the file's range is added. on_timer() adds it once the size is
            // accepted.
            return true;
        }
        if (ret != 0 && known != 0) {
            fail(p, ret);
            return false;
        }
    }
    add_whole_file(p);
    return true;
}

void on_transfer_reply(FTP_PIPE* p, const FTP_REPLY_LINE& line) {
    FTP_RESOURCE* res = res_of(p);
    if (res->file_size == 0 || res->file_size == FTP_SIZE_UNKNOWN_REST) {
        uint64_t n = 0;
        // Some servers give the size here, as in "Opening data connection for a.bin (1234 bytes)",
        // which yields 1234.
        if (ftp_reply_size_in_parens(line.text, line.text_len, &n) == 1 && n != 0) {
            bool deferred = false;
            if (!take_size(p, n, &deferred)) return;
            // The transfer was planned without a size and may reach past the end, so it is cut
            // down as plan_transfer() would have done.
            if (!deferred && p->xfer_start + p->xfer_bytes > n) {
                if (p->xfer_start >= n) {
                    fail(p, FTP_ERR_BEYOND_SIZE);
                    return;
                }
                p->xfer_bytes = n - p->xfer_start;
                p->xfer_range.num = static_cast<uint32_t>(range_units_for_bytes(p->xfer_bytes));
            }
        }
    }
    if (p->data == nullptr) {
        fail(p, FTP_ERR_FAILED);
        return;
    }
    // RETR was accepted with the variant under trial, so the resource keeps it for later commands.
    if (p->retry_recode) {
        res->name_charset = p->recode_mode;
        p->retry_recode = 0;
    }
    p->ctrl_state = FTP_CTRL_TRANSFERRING;
    p->data_state = kDataReceiving;
    start_buffer(p);
}

// Text of the directory in a 550 reply ("...: /path/name"): the text before
// its last ":" becomes the directory.
bool rebuild_path(FTP_PIPE* p, const FTP_REPLY_LINE& line) {
    FTP_RESOURCE* res = res_of(p);
    // One attempt per resource. A second 550 then fails instead of sending CWD round in a circle.
    if (res->path_rebuilt) return false;
    uint32_t n = line.text_len < 1021 ? line.text_len : 1021;
    const char* colon = nullptr;
    for (uint32_t i = 0; i < n; ++i)
        if (line.text[i] == ':') colon = line.text + i;
    if (colon == nullptr || colon == line.text || res->url.file_name == nullptr) return false;
    char path[URL_BUF_LEN];
    uint32_t len = static_cast<uint32_t>(colon - line.text);
    const char* start = line.text;
    while (len > 0 && *start == ' ') {
        ++start;
        --len;
    }
    // The 2 leaves room for an added "/" and the NUL.
    if (len == 0 || len + 2 + res->url.file_name_len >= sizeof(path) || !line_safe(start, len)) return false;
    std::memcpy(path, start, len);
    // The last segment: a "/" is added when it is longer than one character.
    uint32_t seg = 0;
    while (seg < len && path[len - 1 - seg] != '/') ++seg;
    // "/home/dir: not found" gives "/home/dir" with the last segment "dir", so "/" is added and
    // the file name a.bin makes it "/home/dir/a.bin". A text that already ends in "/" has a
    // segment of length 0 and gets none.
    if (seg > 1) path[len++] = '/';
    if (path[0] != '/') return false;
    std::memcpy(path + len, res->url.file_name, res->url.file_name_len);
    len += res->url.file_name_len;
    path[len] = '\0';
    res->path_rebuilt = 1;
    if (url_set_path(&res->url, path, len) != 0 || res->url.file_name == nullptr) return false;
    // The charsets described the old text and are worked out again. The learnt variants belonged
    // to it too, so they go back to 0.
    res->url.dir_charset = res->url.dir != nullptr ? url_text_charset(res->url.dir, res->url.dir_len) : 0;
    res->url.name_charset = url_text_charset(res->url.file_name, res->url.file_name_len);
    res->dir_charset = 0;
    res->name_charset = 0;
    return true;
}

void on_502(FTP_PIPE* p, FTP_RESOURCE* res);
void on_550(FTP_PIPE* p, FTP_RESOURCE* res, const FTP_REPLY_LINE& line);

void logged_in(FTP_PIPE* p, bool has_rest) {
    FTP_RESOURCE* res = res_of(p);
    p->base.state = PIPE_STATE_DOWNLOADING;
    p->base.test_start = pw_now_ms();
    p->ctrl_state = FTP_CTRL_LOGGED_IN;
    ready(p) = 1;
    rest_ok(p) = has_rest ? 1 : 0;
    if (has_rest) res->rest_supported = 1;
    // A pipe that was given a range before it logged in does not ask for another.
    if (!range_waits(p)) ask_for_work(p);
    if (p->base.state == PIPE_STATE_FAILED || p->closing) return;
    // The state test makes sure CWD is sent only if no other step has started in the meantime.
    if (range_waits(p) && p->ctrl_state == FTP_CTRL_LOGGED_IN) send_cmd(p, FTP_CMD_CWD);
}

// After 227 (or 229): the transfer is planned; REST for a start past byte 0.
void on_pasv(FTP_PIPE* p, const FTP_REPLY_LINE& line) {
    int32_t ret = 0;
    if (line.code == 229) {
        // 229 names a port but no host.
        p->pasv_host[0] = '\0';
        ret = ftp_reply_parse_epsv(line.text, line.text_len, &p->pasv_port);
    } else {
        ret = ftp_reply_parse_pasv(line.text, line.text_len, p->pasv_host, sizeof(p->pasv_host), &p->pasv_port);
    }
    if (ret != 0) {
        fail(p, ret);
        return;
    }
    // Planned only now because xfer_start decides whether REST is needed, and REST has to be sent
    // before RETR.
    if (!plan_transfer(p)) return;
    if (p->xfer_start == 0) {
        open_data(p);
        return;
    }
    send_cmd(p, FTP_CMD_REST);
}

// A first download usually runs USER, 331, PASS, 230, FEAT, 211, CWD, 250, TYPE, 200, MDTM, 213,
// SIZE, 213, PASV, 227, then REST and 350 for a start past 0, the data connection, RETR and 150.
// Later ranges on the same session begin again at PASV.
void handle_line(FTP_PIPE* p, const FTP_REPLY_LINE& line) {
    FTP_RESOURCE* res = res_of(p);
    p->reply.code = line.code;
    p->reply.text = line.text;
    p->reply.text_len = line.text_len;
    const uint32_t cmd = p->last_cmd;
    if (cmd == FTP_CMD_PASV && p->epsv_sent && (line.code == 500 || line.code == 501 || line.code == 502)) {
        p->epsv_refused = 1;  // EPSV unknown: PASV, whose port goes with the control connection's address
        send_cmd(p, FTP_CMD_PASV);
        return;
    }
    switch (line.code) {
        case 125:
        case 150:
            on_transfer_reply(p, line);
            return;
        case 200:
            send_cmd(p, FTP_CMD_MDTM);
            return;
        case 211:
            // The feature list stands in the lines before the final "211 " line. ftp_reply_find()
            // skipped them but left them in the buffer, so the search covers everything up to
            // line.end.
            logged_in(p, find_in(p->reply.buf, line.end, "REST") != nullptr);
            return;
        case 213:
            if (cmd == FTP_CMD_SIZE) {
                uint64_t n = 0;
                // The largest 64-bit number has 20 digits, so anything longer cannot be a size.
                if (!digits_only(line.text, line.text_len) || line.text_len > 20 ||
                    str_to_u64(line.text, line.text_len, &n) != 0) {
                    fail(p, FTP_ERR_SIZE_TEXT);
                    return;
                }
                bool deferred = false;
                if (!take_size(p, n, &deferred)) return;
                if (deferred) {
                    p->pending_size = n;
                    p->waiting_size = 1;
                    if (asyn_start_timer(on_timer, 1, kSizeWaitMs, 0, p, &p->size_timer) != 0)
                        fail(p, ERR_OUT_OF_MEMORY);
                    return;
                }
                send_cmd(p, FTP_CMD_PASV);
            } else if (cmd == FTP_CMD_MDTM) {
                // The time in the reply is not used. It only moves the sequence on.
                send_cmd(p, FTP_CMD_SIZE);
            } else {
                fail(p, FTP_ERR_UNEXPECTED);
            }
            return;
        case 221:
            drop_data(p);
            after_221(p);
            return;
        case 225:  // "no transfer to abort": as 226
        case 226:
            drop_data(p);
            if (cmd == FTP_CMD_ABOR) {
                if (range_waits(p)) {
                    send_cmd(p, FTP_CMD_PASV);
                } else {
                    p->ctrl_state = FTP_CTRL_AFTER_TRANSFER;
                }
                return;
            }
            // The 221 to QUIT may have arrived in the same receive, right behind this 226. It has
            // to be looked for here, because the buffer is emptied below and no second 221 would
            // come.
            if (cmd == FTP_CMD_QUIT && find_in(p->reply.buf + line.end, p->reply.len - line.end, "221") != nullptr) {
                after_221(p);
                return;
            }
            p->ctrl_state = FTP_CTRL_AWAIT_REPLY;
            // This 226 closes an earlier transfer. After a 150 nothing is read until another
            // command has been sent, so it can turn up ahead of that command's own reply, which is
            // awaited here.
            p->reply.len = 0;
            p->reply.buf[0] = '\0';
            start_ctrl_recv(p);
            return;
        case 227:
        case 229:
            on_pasv(p, line);
            return;
        case 230:
            send_cmd(p, FTP_CMD_FEAT);
            return;
        case 250:
            if (p->retry_recode) {
                // The directory variant under trial worked. The trial state is cleared so that
                // RETR starts with the file name's own mode.
                res->dir_charset = p->recode_mode;
                p->retry_recode = 0;
                p->recode_mode = 0;
            }
            send_cmd(p, FTP_CMD_TYPE);
            return;
        case 331:
            send_cmd(p, FTP_CMD_PASS);
            return;
        case 350:
            rest_ok(p) = 1;
            res->rest_supported = 1;
            open_data(p);
            return;
        case 426:
            drop_data(p);
            if (range_waits(p)) {
                if (ready(p)) {
                    send_cmd(p, FTP_CMD_PASV);
                } else {
                    reconnect(p);
                }
            } else {
                p->ctrl_state = FTP_CTRL_AFTER_TRANSFER;
            }
            return;
        case 502:
            on_502(p, res);
            return;
        case 530:
            // Only a refusal during USER or PASS is a login error, and that code makes fail()
            // abandon the source.
            fail(p, cmd == FTP_CMD_USER || cmd == FTP_CMD_PASS ? FTP_ERR_LOGIN : FTP_ERR_UNEXPECTED);
            return;
        case 550:
            on_550(p, res, line);
            return;
        default:
            fail(p, FTP_ERR_UNEXPECTED);
            return;
    }
}

void on_502(FTP_PIPE* p, FTP_RESOURCE* res) {
    // FEAT, MDTM and SIZE are optional: without them the sequence goes on with less knowledge
    // about the server.
    switch (p->last_cmd) {
        case FTP_CMD_FEAT:
            logged_in(p, false);
            return;
        case FTP_CMD_MDTM:
            send_cmd(p, FTP_CMD_SIZE);
            return;
        case FTP_CMD_SIZE:
            send_cmd(p, FTP_CMD_PASV);
            return;
        case FTP_CMD_REST:
            rest_ok(p) = 0;
            res->rest_supported = 0;
            // Without REST the server can only send from the beginning, so just a range at unit 0
            // can still be served.
            if (p->xfer_range.index != 0) {
                fail(p, FTP_ERR_NO_RESUME);
                return;
            }
            p->xfer_start = 0;
            open_data(p);
            return;
        case FTP_CMD_ABOR:
            // The server cannot abort, so the session is ended with QUIT and the work continues
            // after a reconnect.
            ready(p) = 0;
            if (range_waits(p)) {
                send_cmd(p, FTP_CMD_QUIT);
            } else {
                p->ctrl_state = FTP_CTRL_AFTER_TRANSFER;
            }
            return;
        default:
            fail(p, FTP_ERR_BAD_COMMAND);
            return;
    }
}

void on_550(FTP_PIPE* p, FTP_RESOURCE* res, const FTP_REPLY_LINE& line) {
    switch (p->last_cmd) {
        case FTP_CMD_USER:
        case FTP_CMD_PASS:
            fail(p, FTP_ERR_LOGIN);
            return;
        case FTP_CMD_FEAT:
            logged_in(p, false);
            return;
        case FTP_CMD_CWD: {
            const URL_INFO& u = res->url;
            uint32_t mode = 0;
            // First one other encoding of the directory is tried, then the path taken from the
            // reply text, and after that the pipe fails. retry_recode keeps the first step from
            // repeating.
            if (!p->retry_recode && u.dir != nullptr && u.dir_charset != 0 &&
                (res->dir_charset == 0 || res->dir_charset == 9) && next_variant(u.dir, u.dir_len, &mode)) {
                p->retry_recode = 1;
                p->recode_mode = mode;
                send_cmd(p, FTP_CMD_CWD);
                return;
            }
            // The rebuilt path must not be sent in the variant that has just failed.
            p->retry_recode = 0;
            if (rebuild_path(p, line)) {
                send_cmd(p, FTP_CMD_CWD);
                return;
            }
            fail(p, FTP_ERR_CWD);
            return;
        }
        case FTP_CMD_MDTM:
            send_cmd(p, FTP_CMD_SIZE);
            return;
        case FTP_CMD_SIZE:
            send_cmd(p, FTP_CMD_PASV);
            return;
        case FTP_CMD_RETR: {
            const URL_INFO& u = res->url;
            // Unlike CWD, RETR goes through the variants one after another: each 550 continues
            // from the mode just tried until next_variant() finds no more.
            uint32_t mode = p->retry_recode ? p->recode_mode : 0;
            if (u.file_name != nullptr && u.name_charset != 0 && (res->name_charset == 0 || res->name_charset == 9) &&
                next_variant(u.file_name, u.file_name_len, &mode)) {
                p->retry_recode = 1;
                p->recode_mode = mode;
                drop_data(p);
                // The unused data connection was dropped, so the retry needs a new port. on_pasv()
                // plans the same range again.
                send_cmd(p, FTP_CMD_PASV);
                return;
            }
            fail(p, FTP_ERR_RETR);
            return;
        }
        default:
            fail(p, FTP_ERR_UNEXPECTED);
            return;
    }
}

void handle_replies(FTP_PIPE* p) {
    FTP_REPLY_LINE line{};
    // At most one reply is handled per call. Bytes behind it stay in the buffer until the next
    // command has been sent.
    if (ftp_reply_find(p->reply.buf, &p->reply.len, p->last_cmd, &line) != 0) {
        start_ctrl_recv(p);  // a full buffer fails there
        return;
    }
    handle_line(p, line);
}

// Units a data buffer takes unless the setting says otherwise: receives of
// 256 KiB, as the HTTP pipe makes.
uint64_t units_setting() {
    int32_t n = 16;
    settings_get_int(FTP_UNITS_PER_BUFFER_KEY, &n);
    // Within what one receive buffer can hold: a larger buffer is never given.
    const uint32_t most = std::max<uint32_t>(1, data_buffer_max_units());
    if (n < 1) {
        LOG_WARN(kLog, "%s=%d is below 1; 1 is used", FTP_UNITS_PER_BUFFER_KEY, n);
        return 1;
    }
    if (static_cast<uint32_t>(n) > most) {
        LOG_WARN(kLog, "%s=%d is above the largest receive buffer (%u units, data_buffer.max_block); %u is used",
                 FTP_UNITS_PER_BUFFER_KEY, n, most, most);
        return most;
    }
    return static_cast<uint64_t>(n);
}

bool is_three_digits(const char* s) {
    return s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}

}  // namespace

// ---- reply reading ----

int32_t ftp_reply_find(char* buf, uint32_t* len, uint32_t last_cmd, FTP_REPLY_LINE* out) {
    if (buf == nullptr || len == nullptr || out == nullptr) return 1;
    uint32_t pos = 0;
    while (pos < *len) {
        const char* start = buf + pos;
        const char* nl = find_in(start, *len - pos, "\r\n");
        // A line without its CRLF is not complete. The caller receives more and the search starts
        // over.
        if (nl == nullptr) return 1;
        const uint32_t line_len = static_cast<uint32_t>(nl - start);
        const uint32_t end = pos + line_len + 2;
        // "211 End" or a bare "211" is a reply. "211-Features" and indented lines are parts of a
        // longer one and are skipped.
        const bool parses = line_len >= 3 && is_three_digits(start) && (line_len == 3 || start[3] == ' ');
        if (!parses) {
            pos = end;
            continue;
        }
        const uint32_t code = uint32_t(start[0] - '0') * 100 + uint32_t(start[1] - '0') * 10 + uint32_t(start[2] - '0');
        if (code == 220) {
            // The greeting is taken out of the buffer, not just passed over, so the reply behind
            // it moves to the front and the search restarts at 0.
            std::memmove(buf, buf + end, *len - end);
            *len -= end;
            buf[*len] = '\0';
            pos = 0;
            continue;
        }
        if (code == 451) {
            pos = end;
            continue;
        }
        // The 226 of the previous transfer may stand before the answer to PASV. It is skipped only
        // if that answer is already in the buffer, otherwise it is returned and handle_line()
        // keeps waiting.
        if ((code == 226 || code == 225) && last_cmd == FTP_CMD_PASV &&
            (find_in(buf + end, *len - end, "227") != nullptr || find_in(buf + end, *len - end, "229") != nullptr)) {
            pos = end;
            continue;
        }
        out->code = code;
        // The text points into buf and is valid only until the buffer changes. In "227 Entering"
        // it starts at offset 4, after the code and the space.
        out->text = line_len > 4 ? start + 4 : start + line_len;
        out->text_len = line_len > 4 ? line_len - 4 : 0;
        out->end = end;
        return 0;
    }
    return 1;
}

int32_t ftp_reply_size_in_parens(const char* text, uint32_t len, uint64_t* size) {
    if (text == nullptr || size == nullptr) return 0;
    const char* open = nullptr;
    // The last "(" counts, so in "a(1).bin (500 bytes)" the number found is 500 and not 1.
    for (uint32_t i = 0; i < len; ++i)
        if (text[i] == '(') open = text + i;
    if (open == nullptr) return 0;
    const char* end = text + len;
    const char* close = static_cast<const char*>(std::memchr(open, ')', static_cast<size_t>(end - open)));
    if (close == nullptr) return 0;
    const char* d = open + 1;
    uint32_t n = 0;
    while (d + n < close && d[n] != ' ') ++n;
    if (n == 0 || n > 20 || !digits_only(d, n)) return 0;
    uint64_t v = 0;
    if (str_to_u64(d, n, &v) != 0) return 0;
    // Twenty digits may still pass 2^64: the text must give the value back.
    char back[24];
    pw_snprintf(back, sizeof(back), "%llu", static_cast<unsigned long long>(v));
    // Leading zeros are left out of the comparison, but the last digit is kept. "007" gives 7 and
    // skip 2, so "7" is compared with "7", and "0" still matches "0".
    uint32_t skip = 0;
    while (skip + 1 < n && d[skip] == '0') ++skip;
    if (std::strlen(back) != n - skip || std::memcmp(back, d + skip, n - skip) != 0) return 0;
    *size = v;
    return 1;
}

int32_t ftp_reply_parse_pasv(const char* text, uint32_t len, char* host, uint32_t host_size, uint16_t* port) {
    if (text == nullptr || host == nullptr || port == nullptr || host_size == 0) return FTP_ERR_PASV_FORMAT;
    const char* open = static_cast<const char*>(std::memchr(text, '(', len));
    if (open == nullptr) return FTP_ERR_PASV_FORMAT;
    const char* close = static_cast<const char*>(std::memchr(open, ')', static_cast<size_t>(text + len - open)));
    if (close == nullptr) return FTP_ERR_PASV_FORMAT;
    const char* fields[6];
    uint32_t lens[6];
    uint32_t count = 0;
    const char* f = open + 1;
    // The closing bracket ends the last field just as a comma ends the others, hence the <=.
    for (const char* c = open + 1; c <= close; ++c) {
        if (c == close || *c == ',') {
            // A seventh field is refused before it could be written past the arrays.
            if (count == 6) return FTP_ERR_PASV_FORMAT;
            fields[count] = f;
            lens[count] = static_cast<uint32_t>(c - f);
            ++count;
            f = c + 1;
        }
    }
    if (count != 6) return FTP_ERR_PASV_FORMAT;
    // The four numbers and three dots. host_size must be larger than that to hold the NUL too.
    uint32_t host_len = lens[0] + lens[1] + lens[2] + lens[3] + 3;
    if (host_len > 127 || host_len >= host_size) return FTP_ERR_PASV_LONG;
    for (int i = 0; i < 4; ++i)
        if (lens[i] == 0 || !digits_only(fields[i], lens[i])) return FTP_ERR_PASV_FORMAT;
    uint32_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::memcpy(host + at, fields[i], lens[i]);
        at += lens[i];
        host[at++] = i < 3 ? '.' : '\0';
    }
    uint32_t parts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // With three digits at most, the value cannot overflow before it is compared with 255.
        if (lens[4 + i] == 0 || lens[4 + i] > 3 || !digits_only(fields[4 + i], lens[4 + i])) return FTP_ERR_PASV_FORMAT;
        for (uint32_t k = 0; k < lens[4 + i]; ++k) parts[i] = parts[i] * 10 + uint32_t(fields[4 + i][k] - '0');
        if (parts[i] > 255) return FTP_ERR_PASV_FORMAT;
    }
    *port = static_cast<uint16_t>(parts[0] * 256 + parts[1]);
    // The port is the fifth number times 256 plus the sixth, so 19 and 137 give 4864 + 137 = 5001.
    // A sum of 0 is no port to connect to.
    if (*port == 0) return FTP_ERR_PASV_FORMAT;
    return 0;
}

// ---- module ----

int32_t ftp_pipe_module_init(void) {
    // A pool that exists is kept, so a second call only reads the password setting again.
    if (g_res_pool == nullptr) {
        const int32_t ret = mpool_create(sizeof(FTP_RESOURCE), kResPoolCount, 0, &g_res_pool);
        if (ret != 0) return ret;
    }
    if (g_pipe_pool == nullptr) {
        const int32_t ret = mpool_create(sizeof(FTP_PIPE), kPipePoolCount, 0, &g_pipe_pool);
        if (ret != 0) {
            // Undone so that after a failure neither pool is left and the module can be set up
            // again.
            mpool_destroy(g_res_pool);
            g_res_pool = nullptr;
            return ret;
        }
    }
    char pass[SETTINGS_TEXT_SIZE] = {};
    // The default is in place before the setting is read over it.
    pw_strncpy(pass, FTP_ANON_PASSWORD_DEFAULT, sizeof(pass) - 1);
    settings_get_str(FTP_ANON_PASSWORD_KEY, pass);
    std::memcpy(g_anon_password, pass, sizeof(g_anon_password));
    return 0;
}

int32_t ftp_pipe_module_uninit(void) {
    // Pipes and resources live in these pools and must be gone by now. With the pointers null, the
    // create functions refuse further calls.
    if (g_pipe_pool != nullptr) mpool_destroy(g_pipe_pool);
    if (g_res_pool != nullptr) mpool_destroy(g_res_pool);
    g_pipe_pool = nullptr;
    g_res_pool = nullptr;
    return 0;
}

// ---- resource ----

int32_t ftp_resource_create(const char* url, uint32_t url_len, uint32_t is_origin, RESOURCE** resource) {
    if (resource == nullptr || g_res_pool == nullptr) return ERR_INVALID_ARGUMENT;
    *resource = nullptr;
    if (url == nullptr || url_len > FTP_MAX_URL_LEN || url_len == 0) return FTP_ERR_BAD_URL;
    if (std::memchr(url, '?', url_len) != nullptr) return FTP_ERR_BAD_URL;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g_res_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    // Zero is meaningful in these fields: size unknown, no variant learnt, REST not seen, path not
    // rebuilt.
    std::memset(mem, 0, sizeof(FTP_RESOURCE));
    auto* res = static_cast<FTP_RESOURCE*>(mem);
    // The URL must name a file, not a directory. The test for a leading "/" comes before the look
    // at the last character, because it proves that the path is not empty.
    if (url_parse(url, url_len, &res->url) != 0 || res->url.scheme != URL_SCHEME_FTP || res->url.path[0] != '/' ||
        res->url.file_name == nullptr || res->url.file_name_len == 0 ||
        res->url.path[std::strlen(res->url.path) - 1] == '/') {
        mpool_free(g_res_pool, res);
        return FTP_ERR_BAD_URL;
    }
    resource_init(&res->base, RESOURCE_TYPE_FTP);
    res->is_origin = is_origin ? 1 : 0;
    if (is_origin) resource_set_level(&res->base, RESOURCE_LEVEL_CDN);
    *resource = &res->base;
    return 0;
}

int32_t ftp_resource_destroy(RESOURCE** resource) {
    if (resource == nullptr) return FTP_ERR_NO_HOST;
    FTP_RESOURCE* res = as_res(*resource);
    if (res == nullptr) return FTP_ERR_NO_HOST;
    resource_uninit(&res->base);
    mpool_free(g_res_pool, res);
    *resource = nullptr;
    return 0;
}

int32_t ftp_resource_get_file_name(RESOURCE* resource, char* buffer, uint32_t size, uint32_t force) {
    if (buffer == nullptr || size == 0) return 0;
    // Emptied first, so that each return of 0 below leaves an empty name. 1 means that buffer
    // holds a usable one.
    buffer[0] = '\0';
    FTP_RESOURCE* res = as_res(resource);
    if (res == nullptr || res->url.file_name == nullptr || res->url.file_name_len == 0 ||
        res->url.file_name_len >= URL_FILE_NAME_BUF)
        return 0;
    char name[URL_FILE_NAME_BUF] = {};
    std::memcpy(name, res->url.file_name, res->url.file_name_len);
    // The name's own extension, when it is one of the known patterns.
    char ext[16] = {};
    const char* dot = std::strrchr(name, '.');
    bool known = false;
    if (dot != nullptr && std::strlen(dot) < sizeof(ext)) {
        char probe[16] = {};
        std::memcpy(probe, dot, std::strlen(dot));
        if (url_known_dynamic_suffix(probe, nullptr) == 1) {
            known = true;
            std::memcpy(ext, dot, std::strlen(dot));
        }
    }
    // An unknown extension is accepted only if the caller insists with force 1.
    if (!known && force != 1) return 0;
    if (file_name_normalize(name, ext) != 1) return 0;
    const size_t n = std::strlen(name);
    // Equal to size is too long because of the NUL. "." and ".." name directories and can never be
    // a file.
    if (n == 0 || n >= size || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
    if (pw_is_valid_file_name(name) != 1) return 0;
    std::memcpy(buffer, name, n + 1);
    return 1;
}

int32_t ftp_resource_is_refusal(uint32_t err_code) {
    // For these codes fail() abandons the source. Others, such as a closed connection, leave the
    // resource open to another try.
    switch (static_cast<int32_t>(err_code)) {
        case FTP_ERR_LOGIN:
        case FTP_ERR_RETR:
        case FTP_ERR_CWD:
        case FTP_ERR_SIZE_CHANGED:
            return 1;
        default:
            return 0;
    }
}

uint32_t ftp_resource_accepts_rest(const RESOURCE* resource) {
    if (resource == nullptr || resource->type != RESOURCE_TYPE_FTP) return 0;
    // Stays 0 until a login or a REST reply has shown support. It is kept on the resource, so what
    // one pipe finds out serves the next.
    return reinterpret_cast<const FTP_RESOURCE*>(resource)->rest_supported;
}

// ---- pipe ----

int32_t ftp_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe) {
    if (pipe == nullptr || g_pipe_pool == nullptr) return ERR_INVALID_ARGUMENT;
    // The caller has to pass a pointer set to null, so that a pipe already in use is not lost.
    if (*pipe != nullptr) return FTP_ERR_PIPE_SET;
    FTP_RESOURCE* res = as_res(resource);
    if (res == nullptr) return FTP_ERR_NOT_FTP_RES;
    if (owner == nullptr) return FTP_ERR_NO_DATA_MANAGER;
    if (res->url.host[0] == '\0') return FTP_ERR_NO_HOST;
    void* mem = nullptr;
    const int32_t ret = mpool_alloc(g_pipe_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    std::memset(mem, 0, sizeof(FTP_PIPE));
    auto* p = static_cast<FTP_PIPE*>(mem);
    data_pipe_init(&p->base, PIPE_TYPE_FTP, resource, owner);
    p->base.ops = ftp_pipe_get_type();
    speed_meter_init(&p->speed, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    // Zeroed memory would read as descriptor 0, which is a valid one, so "no socket" has to be set
    // explicitly.
    p->ctrl_sock = -1;
    p->data_sock = -1;
    p->units_per_buffer = static_cast<uint32_t>(units_setting());
    *pipe = &p->base;
    return 0;
}

int32_t ftp_pipe_open(DATA_PIPE* pipe) {
    FTP_PIPE* p = as_pipe(pipe);
    if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
    if (p->closing) return FTP_ERR_CLOSING;
    // Allows the first open, and opening again after a transfer has ended and the control
    // connection is gone.
    const bool state_ok = p->base.state == PIPE_STATE_CREATED || p->base.state == PIPE_STATE_DOWNLOADING;
    const bool ctrl_ok = p->ctrl_state == FTP_CTRL_IDLE || p->ctrl_state == FTP_CTRL_ENDED_EARLY ||
                         p->ctrl_state == FTP_CTRL_AFTER_TRANSFER;
    if (!state_ok || !ctrl_ok || p->connected) return FTP_ERR_CANNOT_OPEN;
    const int32_t ret = pipe_open(p);
    // A failure at the start is returned and also marks the pipe. Later ones are seen only in the
    // pipe's state.
    if (ret != 0) fail(p, ret);
    return ret;
}

int32_t ftp_pipe_change_range(DATA_PIPE* pipe, const RANGE* range) {
    FTP_PIPE* p = as_pipe(pipe);
    if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
    if (p->closing) return FTP_ERR_CLOSING;
    if (range == nullptr || range->num == 0) return FTP_ERR_EMPTY_RANGE;
    if (p->base.state == PIPE_STATE_FAILED) return FTP_ERR_FAILED;
    // Checked only after login, because before that it is not known whether the server takes REST.
    if (range->index != 0 && ready(p) && !rest_ok(p)) return FTP_ERR_NEEDS_REST;
    // The new range replaces the assigned ones. It does not add to them.
    data_pipe_clear_assigned_ranges(pipe);
    data_pipe_add_assigned_range(pipe, range);
    p->range_pending = 1;
    if (p->in_dispatch) return 0;  // the pipe goes on when the dispatcher returns
    // Where the pipe stands decides how the range is taken up. When no branch applies nothing is
    // sent now, and the range stays assigned for the step under way to find.
    if (p->base.state == PIPE_STATE_DOWNLOADING && p->ctrl_state == FTP_CTRL_LOGGED_IN) {
        send_cmd(p, FTP_CMD_CWD);
    } else if ((p->ctrl_state == FTP_CTRL_IDLE || p->ctrl_state == FTP_CTRL_AFTER_TRANSFER) && p->connected) {
        if (ready(p)) {
            send_cmd(p, FTP_CMD_PASV);
        } else {
            reconnect(p);
        }
    } else if (p->ctrl_state == FTP_CTRL_TRANSFERRING && p->data_state == kDataDone) {
        continue_after_transfer(p);
    } else if ((p->ctrl_state == FTP_CTRL_AFTER_TRANSFER || p->ctrl_state == FTP_CTRL_IDLE) && !p->connected &&
               p->base.state == PIPE_STATE_DOWNLOADING) {
        // The pipe worked before but has lost its control connection, so it connects and logs in
        // again.
        const int32_t ret = pipe_open(p);
        if (ret != 0) fail(p, ret);
    }
    return 0;
}

int32_t ftp_pipe_close(DATA_PIPE* pipe) {
    FTP_PIPE* p = as_pipe(pipe);
    if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
    if (p->closing) return FTP_ERR_CLOSING;
    p->closing = 1;
    // Dropping an idle connection frees it and calls maybe_free() at once. Without this flag the
    // pipe could vanish in the middle of the steps below.
    p->in_close = 1;
    data_pipe_set_interface(pipe, nullptr);
    p->ctrl_state = FTP_CTRL_CLOSING;
    // Has to come before return_buffer(): a buffer with a receive outstanding moves to the
    // connection here, so only one that nothing writes into is given back directly.
    drop_data(p);
    return_buffer(p);
    drop_ctrl(p);
    cancel_timers(p);  // their cancellations, like the sockets' last operations, complete the close
    p->in_close = 0;
    // Frees the pipe now or leaves it to the last callback. The caller cannot tell which and must
    // not use the pointer any more.
    maybe_free(p);
    return 0;
}

uint32_t ftp_pipe_get_speed(DATA_PIPE* pipe) {
    FTP_PIPE* p = as_pipe(pipe);
    if (p == nullptr) return 0;
    uint32_t speed = 0;
    speed_meter_get(&p->speed, &speed);
    // The value is also left in the base, where it can be read without asking the meter.
    p->base.speed = speed;
    return speed;
}

// ---- the pipe type ----

namespace {

// These small functions fit the FTP calls to the signatures of the pipe type table and drop the
// arguments that FTP does not use.
int32_t type_resource_create(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return ftp_resource_create(a->url, a->url_len, a->origin, out);
}
int32_t type_create(void* owner, uint32_t, RESOURCE* res, DATA_PIPE** out) { return ftp_pipe_create(owner, res, out); }
int32_t type_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t) { return ftp_pipe_change_range(pipe, range); }
uint32_t type_accepts_ranges(RESOURCE* res) { return ftp_resource_accepts_rest(res); }
int32_t type_file_name(RESOURCE* res, char* buffer, uint32_t size) {
    // force 0: only a name with a known extension is offered.
    return ftp_resource_get_file_name(res, buffer, size, 0);
}

// Built at compile time. Members that are not set here keep the zero value from t{}.
constexpr PIPE_TYPE_OPS kFtpPipeType = [] {
    PIPE_TYPE_OPS t{};
    t.name = "ftp";
    t.resource_type = RESOURCE_TYPE_FTP;
    t.pipe_type = PIPE_TYPE_FTP;
    t.server = 1;
    t.resource_create = type_resource_create;
    t.resource_destroy = ftp_resource_destroy;
    t.create = type_create;
    t.open = ftp_pipe_open;
    t.close = ftp_pipe_close;
    t.speed = ftp_pipe_get_speed;
    t.change_range = type_change_range;
    t.accepts_ranges = type_accepts_ranges;
    t.file_name = type_file_name;
    return t;
}();

}  // namespace

// The table is static, so the pointer that ftp_pipe_create() stores in each pipe stays valid.
const PIPE_TYPE_OPS* ftp_pipe_get_type(void) { return &kFtpPipeType; }

int32_t ftp_reply_parse_epsv(const char* text, uint32_t len, uint16_t* port) {
    if (text == nullptr || port == nullptr) return FTP_ERR_PASV_FORMAT;
    const char* open = static_cast<const char*>(std::memchr(text, '(', len));
    if (open == nullptr) return FTP_ERR_PASV_FORMAT;
    const char* end = text + len;
    const char* q = open + 1;
    // Guards the reads of q[0] to q[2]. The closing characters get their own bounds check below.
    if (end - q < 5) return FTP_ERR_PASV_FORMAT;
    const char d = q[0];
    // The server chooses the delimiter, usually "|" as in "(|||5001|)". It must be a printable
    // character but not a digit, or it could not be told from the port.
    if (d < 33 || d > 126 || (d >= '0' && d <= '9') || q[1] != d || q[2] != d) return FTP_ERR_PASV_FORMAT;
    q += 3;
    uint32_t value = 0, digits = 0;
    // Six digits are enough to recognise a port above 65535 and too few to overflow value.
    while (q < end && *q >= '0' && *q <= '9' && digits < 6) {
        value = value * 10 + static_cast<uint32_t>(*q - '0');
        ++digits;
        ++q;
    }
    // Both the closing delimiter and the ")" must lie inside the text, so q + 1 is checked before
    // either is read.
    if (digits == 0 || value == 0 || value > 65535 || q + 1 >= end || q[0] != d || q[1] != ')') {
        return FTP_ERR_PASV_FORMAT;
    }
    *port = static_cast<uint16_t>(value);
    return 0;
}
