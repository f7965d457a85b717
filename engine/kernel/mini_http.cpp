// Engine HTTP client: one HTTP resource and pipe per request, the client as
// the pipe's owner.
#include "engine/kernel/mini_http.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/http_message.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_thread.h"
#include "platform/log.h"

namespace {

// Runs each HTTP request as a record with its own resource and pipe, and turns the pipe's calls
// into events for the request's callback. The record's id is stored in the pipe's type_word_a, and
// record_of uses it to get from a pipe call back to the record in g_requests. Buffers and body
// pieces are lent to the pipe one at a time and handed back through an event. Completion only
// marks the record; the shared timer's on_check, or a cancel, later takes it out of the map, then
// finish tears it down and free_record releases it.
constexpr const char* kLog = "mini_http";
// A completed or failed request keeps its pipe and record until the next check, so up to about
// this long.
constexpr uint32_t kCheckMs = 100;
constexpr RANGE kWhole{0, 0xFFFFFFFFu};

// Must stay 0: start clears the record with memset and does not set the outcome separately.
constexpr uint32_t kRunning = 0;
constexpr uint32_t kCompleted = 1;
constexpr uint32_t kAbandoned = 2;

struct MINI_HTTP_RECORD {
    uint32_t id;
    uint32_t outcome;
    // A shallow copy: body and recv_buf still point to the caller's memory, which has to stay
    // valid while the request can use it.
    OZ_HTTP_REQUEST req;
    DATA_PIPE* pipe;
    RESOURCE* res;
    uint64_t delivered;
    uint64_t file_size;
    uint64_t body_sent;
    // Set with the first OZ_HTTP_EVENT_FINISHED, so that put_data, notify_dispatch and finish
    // together send it once.
    uint32_t finished_sent;
    const char* piece;
    // 1 while the pipe holds a body piece. Each loan is answered by one OZ_HTTP_EVENT_PIECE_DONE,
    // which tells the caller that the memory is its own again.
    uint32_t piece_lent;
    char* buffer;
    // The same for the reply buffer, which goes back with an OZ_HTTP_EVENT_DATA.
    uint32_t buffer_lent;
    uint32_t start_ms;
    uint32_t has_body;
    uint32_t recv_buf_used;
};

bool g_ready = false;
std::map<uint32_t, MINI_HTTP_RECORD*>* g_requests = nullptr;
uint32_t g_counter = 0;
uint32_t g_timer = 0;
PIPE_INTERFACE g_iface;
PIPE_INTERFACE_OPS g_ops;
// Shared by all requests and overwritten by the next reply head, so a callback must copy what it
// wants to keep.
OZ_HTTP_REPLY_HEADER g_reply;
RANGE_LIST g_no_ranges;

// Looks up by id instead of keeping a record pointer in the pipe: once a record is out of the map,
// late calls from its pipe find nothing. Id 0 stands for no request.
MINI_HTTP_RECORD* record_of(DATA_PIPE* pipe) {
    if (!g_ready || pipe == nullptr || pipe->type_word_a == 0) return nullptr;
    const auto it = g_requests->find(pipe->type_word_a);
    return it != g_requests->end() ? it->second : nullptr;
}

// The callback's result is passed up; for a head, a wanted piece or a wanted buffer it decides
// what the pipe is told. Without a callback the answer is 0.
int32_t deliver(MINI_HTTP_RECORD* rec, OZ_HTTP_EVENT* ev) {
    ev->request_id = rec->id;
    ev->user_data = rec->req.user_data;
    return rec->req.callback != nullptr ? rec->req.callback(ev) : 0;
}

void send_finished(MINI_HTTP_RECORD* rec, int32_t result) {
    if (rec->finished_sent) return;
    rec->finished_sent = 1;
    OZ_HTTP_EVENT ev{};
    ev.kind = OZ_HTTP_EVENT_FINISHED;
    ev.result = result;
    deliver(rec, &ev);
}

// ---- the operations table ----

int32_t op_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t) { return http_pipe_change_range(pipe, range); }
// Fills two slots of the table, because ranges are the same on both sides of this client.
int32_t op_identity(DATA_PIPE*, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = *in;
    return 0;
}
// All bits set means the client is not initialised; 0 means the size or the pipe is not known.
uint64_t op_get_file_size(DATA_PIPE* pipe) {
    if (!g_ready) return static_cast<uint64_t>(-1);
    MINI_HTTP_RECORD* rec = record_of(pipe);
    return rec != nullptr ? rec->file_size : 0;
}
int32_t op_set_file_size(DATA_PIPE* pipe, uint64_t size) {
    if (MINI_HTTP_RECORD* rec = record_of(pipe)) rec->file_size = size;
    return 0;
}
int32_t op_get_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec == nullptr || buffer == nullptr || length == nullptr) return ERR_GENERIC;
    *buffer = nullptr;
    // The caller's own receive buffer is offered once, before any data has arrived. Every later
    // buffer is asked for through the callback, with the wanted length going in and the given
    // length coming out.
    if (rec->req.recv_buf != nullptr && rec->req.recv_buf_len > 0 && !rec->recv_buf_used && rec->delivered == 0) {
        rec->recv_buf_used = 1;
        *buffer = rec->req.recv_buf;
        *length = rec->req.recv_buf_len;
    } else {
        char* got = nullptr;
        uint32_t len = *length;
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_BUFFER_WANTED;
        ev.buffer_out = &got;
        ev.buffer_len = &len;
        const int32_t ret = deliver(rec, &ev);
        if (ret != 0) return ret;
        // A callback that returns 0 without supplying a buffer counts as a refusal.
        if (got == nullptr || len == 0) return ERR_GENERIC;
        *buffer = got;
        *length = len;
    }
    rec->buffer = *buffer;
    rec->buffer_lent = 1;
    return 0;
}
// A buffer the pipe did not fill goes back as a DATA event with length 0, so the caller can
// release it.
int32_t op_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec != nullptr && rec->buffer_lent) {
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_DATA;
        ev.buffer = rec->buffer;
        ev.data_len = 0;
        rec->buffer_lent = 0;
        rec->buffer = nullptr;
        deliver(rec, &ev);
    }
    if (buffer != nullptr) *buffer = nullptr;
    return 0;
}
int32_t op_put_data(DATA_PIPE* pipe, const RANGE*, char** buffer, uint32_t data_length, uint32_t, RESOURCE*) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec != nullptr && rec->buffer_lent) {
        rec->delivered += data_length;
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_DATA;
        ev.buffer = rec->buffer;
        ev.data_len = data_length;
        // The loan is cleared before the event, since the callback owns the buffer from then on
        // and finish must not return it a second time.
        rec->buffer_lent = 0;
        rec->buffer = nullptr;
        deliver(rec, &ev);
        // With a file size of 3000, pieces of 1460, 1460 and 80 bytes complete the request on the
        // third. While the size is 0, meaning unknown, op_notify_dispatch ends it instead.
        if (rec->file_size != 0 && rec->delivered == rec->file_size) {
            rec->outcome = kCompleted;
            send_finished(rec, 0);
        }
    }
    if (buffer != nullptr) *buffer = nullptr;
    return 0;
}
int32_t op_read_data(DATA_PIPE*, const RANGE*, PIPE_READ_CALLBACK, void*) { return 0; }
int32_t op_notify_dispatch(DATA_PIPE* pipe) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec != nullptr && !rec->finished_sent) {
        rec->outcome = kCompleted;
        send_finished(rec, 0);
    }
    return 0;
}
int32_t op_check_file_type(DATA_PIPE*) { return 0; }
RANGE_LIST* op_get_checked_ranges(DATA_PIPE*) { return &g_no_ranges; }

// ---- finishing ----

void finish(MINI_HTTP_RECORD* rec) {
    int32_t err = 0;
    // Both error codes are read before their owners are destroyed; the resource's error takes
    // precedence over the pipe's.
    if (rec->res != nullptr && rec->res->err_code != 0) err = static_cast<int32_t>(rec->res->err_code);
    if (err == 0 && rec->pipe != nullptr) err = static_cast<int32_t>(reinterpret_cast<HTTP_PIPE*>(rec->pipe)->err);
    if (rec->pipe != nullptr) http_pipe_destroy(rec->pipe);
    rec->pipe = nullptr;
    if (rec->res != nullptr) http_resource_destroy(&rec->res);
    // Returned only after the pipe is gone, so the caller gets its memory back when the pipe can
    // no longer use it.
    if (rec->piece_lent) {
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_PIECE_DONE;
        ev.piece = rec->piece;
        ev.piece_sent = 0;
        rec->piece_lent = 0;
        deliver(rec, &ev);
    }
    if (rec->buffer_lent) {
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_DATA;
        ev.buffer = rec->buffer;
        ev.data_len = 0;
        rec->buffer_lent = 0;
        deliver(rec, &ev);
    }
    // Sent last, after all loans are returned. A request cancelled without any recorded error ends
    // with -1, a completed one with 0 whatever the error codes say.
    send_finished(rec, rec->outcome == kCompleted ? 0 : (err != 0 ? err : -1));
    if (rec->req.priority >= 0) engine_host_on_http_request_end();
}

void free_record(MINI_HTTP_RECORD* rec) { pw_free(rec); }

void stop_timer_when_idle() {
    if (g_requests->empty() && g_timer != 0) {
        asyn_cancel_timer(g_timer);
        g_timer = 0;
    }
}

int32_t on_check(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    // The id check drops a message from an earlier timer that arrives after a new one has been
    // started.
    if (errcode == MSG_CODE_CANCELLED || !g_ready || msg_id != g_timer) return 0;
    const uint32_t now = pw_now_ms();
    for (auto it = g_requests->begin(); it != g_requests->end();) {
        MINI_HTTP_RECORD* rec = it->second;
        const uint32_t limit = rec->req.timeout_s * 1000u;
        // Unsigned subtraction stays right when the clock wraps: a start at 0xFFFFFF00 and a now
        // of 0x100 give 512 ms.
        const bool in_time = now - rec->start_ms < limit;
        auto* h = reinterpret_cast<HTTP_PIPE*>(rec->pipe);
        // The time limit applies to connecting only. Past that state a slow reply is not cut off
        // here, and only an outcome or a failed pipe ends the request.
        const bool past_connecting = h != nullptr && h->state > HTTP_PIPE_CONNECTING;
        bool done = false;
        if (in_time || past_connecting) {
            if (rec->outcome != kRunning || (rec->pipe != nullptr && rec->pipe->state == PIPE_STATE_FAILED)) {
                done = true;
            }
        } else if (!rec->buffer_lent && !rec->piece_lent) {
            // Reached when connecting took too long and nothing is lent; while the pipe holds a
            // buffer or piece, the request stays for a later check.
            rec->outcome = kAbandoned;
            done = true;
        }
        if (!done) {
            ++it;
            continue;
        }
        it = g_requests->erase(it);
        finish(rec);
        free_record(rec);
    }
    stop_timer_when_idle();
    return 0;
}

int32_t start(const OZ_HTTP_REQUEST* request, uint32_t* id, bool post) {
    if (!g_ready) return ERR_GENERIC;
    if (request == nullptr || id == nullptr || request->url == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    if (pw_malloc(sizeof(MINI_HTTP_RECORD), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* rec = static_cast<MINI_HTTP_RECORD*>(std::memset(mem, 0, sizeof(MINI_HTTP_RECORD)));
    rec->req = *request;
    int32_t ret =
        http_resource_create(request->url, request->url_len, request->referrer, request->referrer_len, 1, &rec->res);
    auto* res = reinterpret_cast<HTTP_RESOURCE*>(rec->res);
    if (ret == 0 && request->cookie != nullptr && request->cookie_len > 0)
        ret = http_resource_set_cookie(res, request->cookie, request->cookie_len);
    if (ret == 0 && post) {
        http_resource_set_post(res, request->content_length);
        rec->has_body = request->content_length != 0 ? 1 : 0;
    }
    if (ret == 0) {
        http_resource_set_gzip_body(res, request->gzip_body);
        http_resource_set_accept_gzip(res, request->accept_gzip);
        http_resource_set_own_host_only(res, request->own_host_only);
        ret = http_pipe_create(nullptr, rec->res, &rec->pipe);
    }
    const uint32_t saved_counter = g_counter;
    if (ret == 0) {
        data_pipe_set_interface(rec->pipe, &g_iface);
        http_pipe_set_max_retries(rec->pipe, MINI_HTTP_CONNECT_RETRIES);
        // Ids skip 0xFFFFFFFF and 0: the one after 0xFFFFFFFE is 1.
        g_counter = g_counter + 1 == 0xFFFFFFFFu ? 1 : g_counter + 1;
        if (g_counter == 0) g_counter = 1;
        rec->id = g_counter;
        rec->pipe->type_word_a = rec->id;
        rec->start_ms = pw_now_ms();
        // Without the default a limit of 0 would make the first check abandon a request that is
        // still connecting.
        if (rec->req.timeout_s == 0) rec->req.timeout_s = MINI_HTTP_DEFAULT_TIMEOUT_S;
        // The engine reports errors by code, so the map's allocation exception is turned into one
        // here.
        try {
            (*g_requests)[rec->id] = rec;
        } catch (const std::bad_alloc&) {
            ret = ERR_OUT_OF_MEMORY;
        }
    }
    // The record is in the map and the interface is set before connecting, because calls from the
    // pipe can only be matched to a request from then on.
    if (ret == 0) ret = http_pipe_connect(rec->pipe);
    if (ret == 0) ret = pipe_interface_change_range(rec->pipe, &kWhole, 0);
    // One timer serves all requests; the first one starts it and stop_timer_when_idle cancels it
    // after the last.
    if (ret == 0 && g_timer == 0) ret = asyn_start_timer(on_check, MSG_REPEAT_FOREVER, kCheckMs, 0, nullptr, &g_timer);
    if (ret != 0) {
        // A failed start sends no FINISHED event; the caller learns of it from the return value
        // alone. The id is given back for the next request.
        if (rec->id != 0) {
            g_requests->erase(rec->id);
            g_counter = saved_counter;
        }
        if (rec->pipe != nullptr) http_pipe_destroy(rec->pipe);
        if (rec->res != nullptr) http_resource_destroy(&rec->res);
        free_record(rec);
        stop_timer_when_idle();
        return ret;
    }
    *id = rec->id;
    return 0;
}

}  // namespace

int32_t mini_http_module_init(void) {
    if (g_ready) return 0;
    g_requests = new (std::nothrow) std::map<uint32_t, MINI_HTTP_RECORD*>();
    if (g_requests == nullptr) return ERR_OUT_OF_MEMORY;
    // The entries are positional, so their order has to follow the fields of PIPE_INTERFACE_OPS.
    g_ops = PIPE_INTERFACE_OPS{op_change_range,  op_identity,        op_identity,         op_get_file_size,
                               op_set_file_size, op_get_data_buffer, op_free_data_buffer, op_put_data,
                               op_read_data,     op_notify_dispatch, op_check_file_type,  op_get_checked_ranges};
    pipe_interface_init(&g_iface, PIPE_KIND_P2SP, 0, nullptr, &g_ops);
    range_list_init(&g_no_ranges);
    g_counter = 0;
    g_timer = 0;
    g_ready = true;
    return 0;
}

int32_t mini_http_module_uninit(void) {
    if (!g_ready) return 0;
    if (g_timer != 0) asyn_cancel_timer(g_timer);
    g_timer = 0;
    // Must run while g_ready is still true, or it would return at once and leave the records
    // behind. Open requests get their FINISHED event from here.
    mini_http_cancel_all();
    delete g_requests;
    g_requests = nullptr;
    g_ready = false;
    return 0;
}

int32_t mini_http_get(const OZ_HTTP_REQUEST* request, uint32_t* id) { return start(request, id, false); }
int32_t mini_http_post(const OZ_HTTP_REQUEST* request, uint32_t* id) { return start(request, id, true); }

// The callback gets any outstanding loans and the FINISHED event before this returns. The id is
// unknown from the erase on, so a repeated cancel gives ERR_GENERIC.
int32_t mini_http_cancel(uint32_t id) {
    if (!g_ready) return ERR_GENERIC;
    const auto it = g_requests->find(id);
    if (it == g_requests->end()) return ERR_GENERIC;
    MINI_HTTP_RECORD* rec = it->second;
    g_requests->erase(it);
    finish(rec);
    free_record(rec);
    stop_timer_when_idle();
    return 0;
}

int32_t mini_http_cancel_all(void) {
    if (!g_ready) return ERR_GENERIC;
    // Takes the first entry afresh on each turn instead of holding an iterator, because the
    // callbacks run by finish may change the map.
    while (!g_requests->empty()) {
        const auto it = g_requests->begin();
        MINI_HTTP_RECORD* rec = it->second;
        g_requests->erase(it);
        finish(rec);
        free_record(rec);
    }
    stop_timer_when_idle();
    return 0;
}

int32_t mini_http_on_head(DATA_PIPE* pipe, const HTTP_RESPONSE_HEADER* head, uint32_t status) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec == nullptr || head == nullptr) return ERR_GENERIC;
    std::memset(&g_reply, 0, sizeof g_reply);
    g_reply.status = status;
    auto copy = [](char* out, size_t size, const char* text, uint32_t len) {
        if (text == nullptr) return;
        // Longer text is cut to fit: the 64-byte last_modified keeps at most 63 characters. A
        // missing header leaves the empty string from the memset.
        const size_t n = std::min<size_t>(len, size - 1);
        std::memcpy(out, text, n);
        out[n] = '\0';
    };
    copy(g_reply.last_modified, sizeof g_reply.last_modified, head->last_modified, head->last_modified_len);
    copy(g_reply.cookie, sizeof g_reply.cookie, head->cookie, head->cookie_len);
    copy(g_reply.content_encoding, sizeof g_reply.content_encoding, head->content_encoding, head->content_encoding_len);
    // Content-Length wins over the range total: a partial reply of 500 bytes out of 2000 that
    // carries both gives 500.
    g_reply.length = head->has_content_length ? head->content_length : (head->has_range_total ? head->range_total : 0);
    OZ_HTTP_EVENT ev{};
    ev.kind = OZ_HTTP_EVENT_HEAD;
    ev.reply_header = &g_reply;
    return deliver(rec, &ev);
}

int32_t mini_http_get_body_piece(DATA_PIPE* pipe, const char** piece, uint32_t* len) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec == nullptr || piece == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    *piece = nullptr;
    *len = 0;
    if (rec->req.content_length == 0) return 0;
    // A body given whole is lent as the first piece. Once some of it is sent, or if there is none,
    // the callback is asked for the next piece.
    if (rec->body_sent == 0 && rec->req.body_len != 0 && rec->req.body != nullptr) {
        *piece = rec->req.body;
        *len = rec->req.body_len;
    } else {
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_PIECE_WANTED;
        ev.piece_out = piece;
        ev.piece_len_out = len;
        const int32_t ret = deliver(rec, &ev);
        if (ret != 0) return ret;
        // Keeps the upload within the announced length: with 1000 announced and 900 sent, a piece
        // of 300 is cut to 100.
        const uint64_t left = rec->req.content_length - rec->body_sent;
        if (*len > left) *len = static_cast<uint32_t>(left);
    }
    // An empty answer is not recorded as a loan, so no PIECE_DONE follows for it.
    if (*piece != nullptr && *len > 0) {
        rec->piece = *piece;
        rec->piece_lent = 1;
    }
    return 0;
}

int32_t mini_http_on_body_sent(DATA_PIPE* pipe, uint32_t bytes, uint32_t* done) {
    MINI_HTTP_RECORD* rec = record_of(pipe);
    if (rec == nullptr || done == nullptr) return ERR_INVALID_ARGUMENT;
    if (rec->piece_lent) {
        uint32_t sent = bytes;
        // For a body given whole, the first report may count no more than body_len: 700 bytes
        // reported for a 500-byte body add 500.
        if (rec->body_sent == 0 && rec->req.body_len != 0) sent = std::min(sent, rec->req.body_len);
        // The running total decides done: with 1000 bytes announced, reports of 600 and 400 give 0
        // and then 1.
        rec->body_sent += sent;
        OZ_HTTP_EVENT ev{};
        ev.kind = OZ_HTTP_EVENT_PIECE_DONE;
        ev.piece = rec->piece;
        ev.piece_sent = sent;
        rec->piece_lent = 0;
        rec->piece = nullptr;
        deliver(rec, &ev);
    }
    *done = rec->body_sent >= rec->req.content_length ? 1 : 0;
    return 0;
}
