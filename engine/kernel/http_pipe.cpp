// HTTP pipe: connects, sends one request per assigned range (keep-alive
// connections carry the next), reads the reply head, follows redirects and
// receives the body (Content-Length, chunked or until the connection ends)
// straight into the owner's buffers.
#include "engine/kernel/http_pipe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_buffer.h"
#include "engine/kernel/data_buffer_release.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/http_tls.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/mini_http.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/container_of.h"
#include "engine/runtime/critical_error.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "http_pipe";
constexpr RANGE kAllUnits{0, 0xFFFFFFFFu};  // the whole file, size unknown
constexpr uint32_t kBlock = HTTP_HEAD_BLOCK_SIZE;
constexpr uint32_t kRetryMs = 300;
constexpr uint32_t kBufferWaitMs = 10;
constexpr uint32_t kSizeWaitMs = 1000;
constexpr uint32_t kChunkLineMax = 256;   // characters of a size line (with its extensions) before its CR LF
constexpr uint32_t kChunkStashRead = 64;  // bytes read at once around size lines
constexpr uint32_t kMaxHeadBytes = 16 * HTTP_HEAD_BLOCK_SIZE;  // a reply head with its cookie lines

constexpr uint32_t kBodyLength = 0;
constexpr uint32_t kBodyChunked = 1;
constexpr uint32_t kBodyToClose = 2;

MPOOL* g_pipe_pool = nullptr;
MPOOL* g_block_pool = nullptr;
// Units received into one buffer unless "http_data_pipe.receive_ranges_number"
// says otherwise: one receive of 256 KiB where the range has that much (the
// unit stays the unit of accounting, not of I/O).
constexpr int32_t kReceiveRangesDefault = 16;
uint32_t g_receive_ranges = kReceiveRangesDefault;
bool g_ready = false;
PIPE_INTERFACE_OPS* g_slot_table = nullptr;  // the P2SP table whose slot 0 this module filled
// Pipes waiting for a receive buffer; a buffer coming back to the pool wakes
// them on the next loop turn (their 10 ms retry stays as the fallback).
LIST g_buffer_waiters;
uint32_t g_wake_timer = 0;

HTTP_PIPE* of(DATA_PIPE* p) { return reinterpret_cast<HTTP_PIPE*>(p); }
// Carrier 403 gateway pages in a row (any other reply resets the count), for
// the whole process; the 32nd tells the engine that the carrier blocks it.
constexpr uint32_t kCarrier403Limit = 32;
constexpr int32_t kCarrierBlocked = 1728;
uint32_t g_carrier_403 = 0;

bool via_wap_proxy() { return (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0; }

bool is_http(const DATA_PIPE* p) { return p != nullptr && p->type == PIPE_TYPE_HTTP; }
bool is_client(const HTTP_PIPE* h) { return h->base.type_word_a != 0; }

// Units received into one buffer. The engine's own HTTP client keeps one
// unit: its owner's buffer goes back to the owner as soon as a request is
// cancelled, and a small receive stays short.
uint32_t receive_units(const HTTP_PIPE* h) { return is_client(h) ? 1 : g_receive_ranges; }

// The setting within what one receive buffer can hold: a buffer larger than
// the pool's largest class is never given, and a pipe asking for one would
// wait for it for ever.
uint32_t receive_ranges_in_bounds(int32_t n) {
    const uint32_t most = std::max<uint32_t>(1, data_buffer_max_units());
    if (n < 1) {
        LOG_WARN(kLog, "%s=%d is below 1; 1 is used", HTTP_PIPE_RECEIVE_RANGES_KEY, n);
        return 1;
    }
    if (static_cast<uint32_t>(n) > most) {
        LOG_WARN(kLog, "%s=%d is above the largest receive buffer (%u units, data_buffer.max_block); %u is used",
                 HTTP_PIPE_RECEIVE_RANGES_KEY, n, most, most);
        return most;
    }
    return static_cast<uint32_t>(n);
}
uint64_t unit() { return range_unit_size(); }
bool is_all(const RANGE& r) { return r.index == kAllUnits.index && r.num == kAllUnits.num; }

URL_INFO* current_url(HTTP_PIPE* h) {
    if (h->redirected && h->resource->redirect != nullptr) return h->resource->redirect;
    return &h->resource->url;
}

uint64_t owner_size(HTTP_PIPE* h) { return pipe_interface_get_file_size(&h->base); }

uint64_t known_size(HTTP_PIPE* h) { return h->resource->size != 0 ? h->resource->size : owner_size(h); }

void fail(HTTP_PIPE* h, int32_t err);
void continue_step(HTTP_PIPE* h);
void read_body(HTTP_PIPE* h);
void start_head(HTTP_PIPE* h);
void send_request(HTTP_PIPE* h);
void replace_connection(HTTP_PIPE* h);
void after_write(HTTP_PIPE* h);
int32_t do_connect(HTTP_PIPE* h);

// ---- freeing ----

void forget_buffer_wait(HTTP_PIPE* h) {
    for (LIST_NODE* n = g_buffer_waiters.sentinel.next; n != &g_buffer_waiters.sentinel; n = n->next) {
        if (n->data == h) {
            list_erase(&g_buffer_waiters, n);
            return;
        }
    }
}

void free_pipe(HTTP_PIPE* h) {
    forget_buffer_wait(h);
    if (h->buf != nullptr && !is_client(h)) pipe_interface_free_data_buffer(&h->base, &h->buf, h->buf_size);
    h->buf = nullptr;
    if (h->sock >= 0) socket_close(h->sock);
    http_tls_destroy(&h->tls);
    http_header_reset(&h->reply);
    if (h->pre_body != nullptr) mpool_free(g_block_pool, h->pre_body);
    if (h->chunk != nullptr) pw_free(h->chunk);
    if (h->req != nullptr) pw_free(h->req);
    speed_meter_uninit(&h->meter);
    data_pipe_uninit(&h->base);
    mpool_free(g_pipe_pool, h);
}

// An operation of the pipe came back; a closing pipe goes once none is out.
// True when the caller must not touch the pipe again.
bool settle(HTTP_PIPE* h) {
    if (h->ops > 0) --h->ops;
    if (!h->closing) return false;
    if (h->ops == 0) free_pipe(h);
    return true;
}

// Ends the connection. With an operation still out it is only cancelled:
// its completion comes back first, and the socket goes with the pipe.
void drop_socket(HTTP_PIPE* h) {
    if (h->sock >= 0 && h->ops > 0) {
        socket_cancel(h->sock, DEVICE_TYPE_TCP);
        h->connected = 0;
        return;
    }
    if (h->sock >= 0) socket_close(h->sock);
    h->sock = -1;
    h->connected = 0;
    http_tls_destroy(&h->tls);
    h->served = 0;
}

// ---- timers ----

int32_t on_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id);

int32_t start_timer(HTTP_PIPE* h, uint32_t ms, uint32_t* id) {
    ++h->ops;
    const int32_t ret = asyn_start_timer(on_timer, 1, ms, 0, h, id);
    if (ret != 0) --h->ops;
    return ret;
}

void cancel_timer(uint32_t* id) {
    if (*id != 0) asyn_cancel_timer(*id);
}

// ---- failure ----

void fail(HTTP_PIPE* h, int32_t err) {
    if (h->state == HTTP_PIPE_FAILED) return;
    LOG_INFO(kLog, "pipe failed with %d", err);
    h->err = static_cast<uint32_t>(err);
    RESOURCE* res = &h->resource->base;
    resource_set_err_code(res, static_cast<uint32_t>(err));
    // A definite refusal is not asked again: the source is given up.
    const bool refused = http_resource_is_refusal(static_cast<uint32_t>(err)) == 1;
    if (refused || err == HTTP_ERR_FTP_REDIRECT) resource_set_state(res, RESOURCE_STATE_ABANDONED);
    // The origin given up or about to use up its retries: the task takes in other sources.
    if (h->resource->origin &&
        (refused || (res->max_retry != RESOURCE_NO_RETRY_LIMIT && res->retry_count + 1 >= res->max_retry)) &&
        pipe_interface_get_kind(&h->base) == PIPE_KIND_P2SP) {
        DOWNLOAD_TASK* task = data_pipe_get_task(&h->base);
        if (task != nullptr && task->type == DOWNLOAD_TASK_P2SP)
            p2sp_task_set_origin_only(reinterpret_cast<P2SP_TASK*>(task), 0);
    }
    if (h->buf != nullptr && is_client(h) && h->buf_fill > 0) {
        // The client keeps what arrived.
        RANGE r{0, 1};
        pipe_interface_put_data(&h->base, &r, &h->buf, h->buf_fill, h->buf_size, &h->resource->base);
        h->buf = nullptr;
        h->buf_fill = 0;
    }
    h->base.state = PIPE_STATE_FAILED;
    h->state = HTTP_PIPE_FAILED;
    drop_socket(h);
}

// ---- socket completions ----

int32_t on_connected(int32_t err, uint32_t, void* user);
int32_t on_handshake(int32_t err, uint32_t, void* user);
int32_t on_sent(int32_t err, uint32_t, char*, uint32_t bytes, void* user);
int32_t on_head_read(int32_t err, uint32_t, char*, uint32_t bytes, void* user);
int32_t on_body_read(int32_t err, uint32_t, char*, uint32_t bytes, void* user);
int32_t on_stash_read(int32_t err, uint32_t, char*, uint32_t bytes, void* user);

int32_t io_send(HTTP_PIPE* h, char* buf, uint32_t len) {
    ++h->ops;
    const uint32_t limited = is_client(h) ? 0 : 1;
    int32_t ret;
    if (h->tls != nullptr) {
        ret = http_tls_send(h->tls, h->sock, buf, len, limited, on_sent, h);
    } else {
        ret =
            limited ? socket_send(h->sock, buf, len, on_sent, h) : socket_send_unlimited(h->sock, buf, len, on_sent, h);
    }
    if (ret != 0) --h->ops;
    return ret;
}

int32_t io_recv(HTTP_PIPE* h, char* buf, uint32_t len, uint32_t some, SOCKET_IO_CB cb) {
    ++h->ops;
    const uint32_t limited = is_client(h) ? 0 : 1;
    int32_t ret;
    if (h->tls != nullptr) {
        ret = http_tls_recv(h->tls, h->sock, buf, len, some, limited, cb, h);
    } else if (limited) {
        ret = some ? socket_recv_some(h->sock, buf, len, cb, h) : socket_recv(h->sock, buf, len, cb, h);
    } else {
        ret = some ? socket_recv_some_unlimited(h->sock, buf, len, cb, h)
                   : socket_recv_unlimited(h->sock, buf, len, cb, h);
    }
    if (ret != 0) --h->ops;
    return ret;
}

// ---- statistics of the resource ----

void stat_connect(HTTP_PIPE* h) {
    HTTP_RESOURCE_STAT& s = h->resource->stat;
    if (!s.stats_on) return;
    if (h->redirected) {
        if (s.redirect_connect_ms == 0) s.redirect_connect_ms = pw_now_ms();
    } else if (s.connect_ms == 0) {
        s.connect_ms = pw_now_ms();
    }
}

void stat_reply(HTTP_PIPE* h, uint32_t status) {
    HTTP_RESOURCE_STAT& s = h->resource->stat;
    if (!s.stats_on) return;
    if (h->redirected) {
        if (s.redirect_reply_ms == 0) {
            s.redirect_reply_ms = pw_now_ms();
            s.redirect_status = status;
        }
    } else if (s.reply_ms == 0) {
        s.reply_ms = pw_now_ms();
        s.reply_status = status;
    }
}

void stat_write(HTTP_PIPE* h, uint32_t bytes) {
    HTTP_RESOURCE_STAT& s = h->resource->stat;
    if (!s.stats_on) return;
    if (s.first_data_ms == 0) {
        s.first_data_ms = pw_now_ms();
        http_resource_note_host(h->resource, h->req, h->sock);
    }
    const uint64_t before = s.bytes;
    s.bytes += bytes;
    if (before <= HTTP_RESOURCE_100K && s.bytes > HTTP_RESOURCE_100K && s.data_100k_ms == 0)
        s.data_100k_ms = pw_now_ms();
}

// ---- connecting ----

int32_t do_connect(HTTP_PIPE* h) {
    int32_t ret = is_client(h) ? socket_create_mini_http(&h->sock, SOCKET_TYPE_STREAM)
                               : socket_create(&h->sock, SOCKET_TYPE_STREAM);
    if (ret != 0) {
        h->sock = -1;
        return ret;
    }
    h->base.dispatch_time = PIPE_DISPATCH_TIME_NEVER;
    h->base.state = PIPE_STATE_CONNECTING;
    h->state = HTTP_PIPE_CONNECTING;
    const URL_INFO* url = current_url(h);
    ++h->ops;
    char host[sizeof(url->host)];
    url_host_for_lookup(url, host);
    ret = socket_connect_by_name(h->sock, host, static_cast<uint16_t>(url->port), on_connected, h);
    if (ret != 0) {
        --h->ops;
        socket_close(h->sock);
        h->sock = -1;
    }
    return ret;
}

void connected_ok(HTTP_PIPE* h) {
    h->base.state = PIPE_STATE_DOWNLOADING;
    h->connected = 1;
    h->base.test_start = pw_now_ms();
    h->state = HTTP_PIPE_CONNECTED;
    stat_connect(h);
    if (data_pipe_get_downloaded_count(&h->base) == 0) data_pipe_add_downloaded_range(&h->base, &kAllUnits);
    RANGE cur{0, 0};
    data_pipe_get_cur_range(&h->base, &cur);
    if (cur.num != 0 && data_pipe_get_assigned_count(&h->base) == 0) data_pipe_add_assigned_range(&h->base, &cur);
    if (data_pipe_get_assigned_count(&h->base) == 0) {
        if (owner_size(h) != 0 || h->resource->size != 0) {
            h->state = HTTP_PIPE_DONE;
            pipe_interface_notify_dispatch(&h->base);
        } else {
            http_pipe_change_range(&h->base, &kAllUnits);
        }
        return;
    }
    send_request(h);
}

int32_t on_connected(int32_t err, uint32_t, void* user) {
    auto* h = static_cast<HTTP_PIPE*>(user);
    if (settle(h)) return 0;
    if (h->state == HTTP_PIPE_FAILED || err == MSG_CODE_CANCELLED) return 0;
    if (err != 0) {
        socket_close(h->sock);
        h->sock = -1;
        if (h->retries < h->max_retries) {
            h->state = HTTP_PIPE_RETRY_WAIT;
            if (start_timer(h, kRetryMs, &h->retry_timer) == 0) return 0;
        }
        fail(h, err);
        return 0;
    }
    if (current_url(h)->scheme == URL_SCHEME_HTTPS) {
        int32_t ret = http_tls_create(current_url(h)->host, &h->tls);
        if (ret == 0) {
            ++h->ops;
            ret = http_tls_handshake(h->tls, h->sock, on_handshake, h);
            if (ret != 0) --h->ops;
        }
        if (ret != 0) fail(h, ret);
        return 0;
    }
    connected_ok(h);
    return 0;
}

int32_t on_handshake(int32_t err, uint32_t, void* user) {
    auto* h = static_cast<HTTP_PIPE*>(user);
    if (settle(h)) return 0;
    if (h->state == HTTP_PIPE_FAILED || err == MSG_CODE_CANCELLED) return 0;
    if (err != 0) {
        fail(h, err);
        return 0;
    }
    connected_ok(h);
    return 0;
}

// ---- the request ----

// The range, want and req_end of the next request; 0 or 9228.
int32_t request_range(HTTP_PIPE* h) {
    RANGE r{0, 0};
    data_pipe_get_first_assigned_range(&h->base, &r);
    if (r.num == 0) return HTTP_ERR_NO_RANGE;
    h->req_range = r;
    const uint64_t start = uint64_t(r.index) * unit();
    const uint64_t size = known_size(h);
    if (size != 0 && start >= size) return HTTP_ERR_NO_RANGE;
    uint64_t end = HTTP_NO_RANGE;
    if (!is_all(r)) {
        end = start + range_byte_length(&r, size);
        if (size != 0 && end >= size) end = HTTP_NO_RANGE;
    }
    if (!http_resource_accepts_ranges(h->resource)) end = HTTP_NO_RANGE;
    h->want = range_byte_length(&r, size);
    h->got = 0;
    if ((pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0) {
        int32_t span_units = 18;
        settings_get_int(HTTP_PIPE_CMWAP_RANGE_KEY, &span_units);
        if (span_units <= 0) span_units = 18;
        const uint64_t span = uint64_t(span_units) * unit();
        uint64_t capped = start + span;
        if (size != 0 && capped > size) capped = size;
        if (end == HTTP_NO_RANGE || end > capped) end = capped;
        h->want = std::min<uint64_t>(h->want, span);
    }
    h->req_start = start;
    h->req_end = end;
    const RANGE cur{r.index, std::min(receive_units(h), r.num)};
    data_pipe_set_cur_range(&h->base, &cur);
    return 0;
}

// The path to ask for: the next form after a refusal, a remembered working
// form, or the URL's own path.
int32_t request_path(HTTP_PIPE* h, char* out, uint32_t out_len, bool* fallback) {
    URL_INFO* url = current_url(h);
    *fallback = false;
    h->recode_used = 0;
    const uint32_t path_len = static_cast<uint32_t>(std::strlen(url->path));
    if (h->recode_retry) {
        h->recode_retry = 0;
        if (url_text_recode(url->path, path_len, out, out_len, &h->recode_mode) == 0) {
            h->recode_used = 1;
            return 0;
        }
        if (h->req_start != 0) return HTTP_ERR_HTML_PAGE;
        h->recode_mode = 9;
        *fallback = true;
    } else if (!h->redirected && url->working_form != 0 &&
               url_text_recode_by_type(url->path, path_len, out, out_len, url->working_form) == 0) {
        return 0;
    }
    if (path_len + 1 > out_len) return HTTP_ERR_PATH_TOO_LONG;
    std::memcpy(out, url->path, path_len + 1);
    return 0;
}

void send_request(HTTP_PIPE* h) {
    int32_t ret = request_range(h);
    if (ret != 0) {
        fail(h, ret);
        return;
    }
    if (h->raw_request) {
        if (h->recode_retry) {
            fail(h, 400);
            return;
        }
    } else {
        char path[URL_BUF_LEN];
        bool fallback = false;
        ret = request_path(h, path, sizeof path, &fallback);
        if (ret == 0 && std::strlen(path) >= HTTP_MAX_PATH_LEN) ret = HTTP_ERR_PATH_TOO_LONG;
        if (ret != 0) {
            fail(h, ret);
            return;
        }
        uint64_t range_start = h->req_start;
        uint64_t range_end = h->req_end;
        if (h->req_start == 0 && h->req_end == HTTP_NO_RANGE && !fallback) range_start = HTTP_NO_RANGE;
        URL_INFO* url = current_url(h);
        const char* body = nullptr;
        uint32_t body_len = 0;
        if (is_client(h) && h->resource->post) {
            ret = mini_http_get_body_piece(&h->base, &body, &body_len);
            if (ret != 0) {
                fail(h, ret);
                return;
            }
        }
        const char* referrer = http_resource_get_referrer(h->resource);
        const char* cookie = http_resource_get_cookie_for(h->resource, url);
        ret = http_build_request(&h->req, &h->req_size, path, referrer != nullptr ? referrer : "", url->host, url->port,
                                 url->user, url->password, cookie != nullptr ? cookie : "", range_start, range_end,
                                 is_client(h) ? 1 : 0, h->resource->post, body, body_len, &h->req_len,
                                 h->resource->accept_gzip, h->resource->gzip_body, h->resource->content_length);
        if (ret != 0) {
            fail(h, ret);
            return;
        }
        h->post_body = h->resource->post;
    }
    LOG_DEBUG(kLog, "request from byte %llu to %s", static_cast<unsigned long long>(h->req_start),
              h->req_end == UINT64_MAX ? "the end" : std::to_string(h->req_end).c_str());
    h->state = HTTP_PIPE_SENDING;
    h->piece_send = 0;
    h->base.dispatch_time = pw_now_ms();
    ret = io_send(h, h->req, h->req_len);
    if (ret != 0) fail(h, ret);
}

int32_t on_sent(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* h = static_cast<HTTP_PIPE*>(user);
    if (settle(h)) return 0;
    if (h->state == HTTP_PIPE_FAILED || err == MSG_CODE_CANCELLED) return 0;
    if (err != 0) {
        fail(h, err);
        return 0;
    }
    if (is_client(h) && h->post_body) {
        // The body goes after the head, piece by piece, until the client says it is complete.
        uint32_t body_bytes = bytes;
        if (!h->piece_send && h->req != nullptr) {
            const char* end = std::strstr(h->req, "\r\n\r\n");
            const uint32_t head_len = end != nullptr ? static_cast<uint32_t>(end + 4 - h->req) : bytes;
            body_bytes = bytes > head_len ? bytes - head_len : 0;
        }
        uint32_t done = 0;
        int32_t ret = mini_http_on_body_sent(&h->base, body_bytes, &done);
        if (ret == 0 && !done) {
            const char* piece = nullptr;
            uint32_t len = 0;
            ret = mini_http_get_body_piece(&h->base, &piece, &len);
            if (ret == 0 && (piece == nullptr || len == 0)) ret = HTTP_ERR_BAD_STATE;
            if (ret == 0) {
                h->piece_send = 1;
                ret = io_send(h, const_cast<char*>(piece), len);
                if (ret == 0) return 0;
            }
        }
        if (ret != 0) {
            fail(h, ret);
            return 0;
        }
        h->post_body = 0;
    }
    start_head(h);
    return 0;
}

// ---- the reply head ----

void read_head(HTTP_PIPE* h) {
    HTTP_RESPONSE_HEADER* r = &h->reply;
    const uint32_t room = r->buf_size - 1 - r->buf_len;
    if (room == 0) {
        fail(h, HTTP_ERR_HEAD_OVERFLOW);
        return;
    }
    const int32_t ret = io_recv(h, r->buf + r->buf_len, room, 1, on_head_read);
    if (ret != 0) fail(h, ret);
}

void reset_chunk(HTTP_PIPE* h) {
    if (h->chunk != nullptr) std::memset(h->chunk, 0, sizeof(HTTP_CHUNK_STATE));
}

void start_head(HTTP_PIPE* h) {
    h->state = HTTP_PIPE_RECEIVING;
    http_header_reset(&h->reply);
    reset_chunk(h);
    h->head_done = 0;
    h->head_bytes = 0;
    h->eof = 0;
    h->cut_short = 0;
    h->html_checked = 0;
    h->pre_body_len = 0;
    h->pre_body_off = 0;
    void* block = nullptr;
    if (mpool_alloc(g_block_pool, &block) != 0 || block == nullptr) {
        fail(h, ERR_OUT_OF_MEMORY);
        return;
    }
    h->reply.buf = static_cast<char*>(block);
    h->reply.buf_size = kBlock;
    h->reply.buf_len = 0;
    h->reply.buf_pool = g_block_pool;
    read_head(h);
}

void handle_head(HTTP_PIPE* h);

int32_t on_head_read(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* h = static_cast<HTTP_PIPE*>(user);
    if (settle(h)) return 0;
    if (h->state == HTTP_PIPE_FAILED || err == MSG_CODE_CANCELLED) return 0;
    HTTP_RESPONSE_HEADER* r = &h->reply;
    r->buf_len += bytes;
    h->total += bytes;
    speed_meter_add(&h->meter, bytes);
    if (err != 0) {
        if (err == ERR_PEER_CLOSED && r->buf_len == 0 && h->served > 0 && !h->raw_request) {
            // A kept-alive connection the server had closed: the request goes out on a new one.
            replace_connection(h);
            return 0;
        }
        fail(h, err);
        return 0;
    }
    if (bytes == 0) {
        replace_connection(h);
        return 0;
    }
    r->buf[r->buf_len] = '\0';
    h->head_bytes += bytes;
    int32_t ret = http_header_parse(r);
    if (ret == HTTP_ERR_HEAD_INCOMPLETE) {
        const bool no_head = std::string_view(r->buf, r->buf_len).find("HTTP/") == std::string_view::npos;
        http_header_normalize(r);
        // Bytes that are no reply head, or a head without end, stop the pipe.
        if (r->buf_len + 1 >= r->buf_size || (no_head && h->head_bytes >= kBlock - 1) ||
            h->head_bytes > kMaxHeadBytes) {
            fail(h, HTTP_ERR_HEAD_OVERFLOW);
            return 0;
        }
        read_head(h);
        return 0;
    }
    if (ret != 0) {
        if (is_client(h)) mini_http_on_head(&h->base, r, static_cast<uint32_t>(ret));
        fail(h, ret);
        return 0;
    }
    h->head_done = 1;
    ++h->served;
    handle_head(h);
    return 0;
}

bool path_is_escaped(const URL_INFO* url) { return url->dir_charset != 0 || url->name_charset != 0; }

void refuse_head(HTTP_PIPE* h, int32_t err) {
    if (is_client(h)) mini_http_on_head(&h->base, &h->reply, static_cast<uint32_t>(err));
    fail(h, err);
}

// 400 / 404: back to the own URL; an escaped path is tried in its next form.
void not_found(HTTP_PIPE* h, int32_t err) {
    h->redirected = 0;
    const URL_INFO* url = &h->resource->url;
    if (!h->raw_request && path_is_escaped(url) && url->working_form == 0) {
        if (h->recode_mode == 9) {
            // No form of the name is there: the status itself tells why.
            refuse_head(h, err);
            return;
        }
        h->recode_retry = 1;
        http_header_reset(&h->reply);
        drop_socket(h);
        h->state = HTTP_PIPE_IDLE;
        continue_step(h);
        return;
    }
    refuse_head(h, err);
}

// Hands an ftp redirect target to the task that owns the pipe, as the task's
// sink for new server sources does: through the pipe's connect manager.
int32_t hand_over_ftp(HTTP_PIPE* h, const char* location, uint32_t len) {
    if (h->base.iface == nullptr || is_client(h)) return HTTP_ERR_FTP_REDIRECT;
    if (DOWNLOAD_TASK* task = data_pipe_get_task(&h->base)) {
        const char* referrer = http_resource_get_referrer(h->resource);
        DOWNLOAD_TASK_SINK sink{task, h->base.iface->file_index};
        const int32_t ret = download_task_add_server_res(
            &sink, location, len, referrer, referrer != nullptr ? static_cast<uint32_t>(std::strlen(referrer)) : 0,
            h->resource->origin, 0);
        // Another pipe of the same server may have handed it over already.
        return ret != 0 && ret != ERR_NOT_SUPPORTED && ret != CM_ERR_SERVER_KNOWN ? ret : HTTP_ERR_FTP_REDIRECT;
    }
    // A data manager without a task: its connect manager takes the source as the task would.
    const PIPE_INTERFACE_OPS* ops = h->base.iface->ops;
    if (ops != pipe_interface_get_p2sp_ops() && ops != pipe_interface_get_bt_sub_ops()) return HTTP_ERR_FTP_REDIRECT;
    // The P2SP and sub-file interfaces live inside their connect manager.
    CONNECT_MANAGER* cm = container_of(h->base.iface, &CONNECT_MANAGER::iface);
    const char* ref = http_resource_get_referrer(h->resource);
    const uint32_t ref_len = ref != nullptr ? static_cast<uint32_t>(std::strlen(ref)) : 0;
    int32_t ret;
    if (h->resource->origin && h->base.iface->kind == PIPE_KIND_P2SP && h->base.data_owner != nullptr) {
        auto* dm = static_cast<DATA_MANAGER*>(h->base.data_owner);
        std::string url(location, len);
        ret = data_manager_set_urls(dm, url.c_str(), ref);
        RESOURCE* res = nullptr;
        if (ret == 0) ret = connect_manager_add_origin_res(cm, -1, location, len, ref, ref_len, &res);
        if (ret == 0 && res != nullptr) ret = data_manager_set_origin_res(dm, res);
    } else {
        ret = connect_manager_add_server_res(cm, h->base.iface->file_index, location, len, ref, ref_len, 0);
    }
    if (ret == ERR_NOT_SUPPORTED || ret == CM_ERR_SERVER_KNOWN) ret = 0;
    return ret != 0 ? ret : HTTP_ERR_FTP_REDIRECT;
}

void redirect(HTTP_PIPE* h) {
    HTTP_RESPONSE_HEADER* r = &h->reply;
    if (r->location == nullptr || r->location_len == 0) {
        refuse_head(h, HTTP_ERR_BAD_REDIRECT);
        return;
    }
    if (++h->redirects > HTTP_PIPE_MAX_REDIRECTS) {
        LOG_WARN(kLog, "more than %u redirects in a row", HTTP_PIPE_MAX_REDIRECTS);
        refuse_head(h, HTTP_ERR_BAD_REDIRECT);
        return;
    }
    // The host that sent this reply owns the cookie it sets.
    char from_host[sizeof(URL_INFO::host)];
    std::memcpy(from_host, current_url(h)->host, sizeof from_host);
    // A relative Location is resolved against the URL this reply answered.
    int32_t ret = http_resource_set_redirect_from(h->resource, current_url(h), r->location, r->location_len);
    if (ret != 0) {
        refuse_head(h, ret);
        return;
    }
    const URL_INFO* target = h->resource->redirect;
    if (h->raw_request && !target->has_query && !target->known_type) {
        refuse_head(h, HTTP_ERR_BAD_REDIRECT);
        return;
    }
    if (target->scheme == URL_SCHEME_FTP) {
        refuse_head(h, hand_over_ftp(h, r->location, r->location_len));
        return;
    }
    if (r->cookie != nullptr && r->cookie_len > 0)
        http_resource_set_cookie_from(h->resource, r->cookie, r->cookie_len, from_host);
    if (is_client(h)) mini_http_on_head(&h->base, r, r->status);
    http_header_reset(&h->reply);
    h->redirected = 1;
    drop_socket(h);
    h->state = HTTP_PIPE_IDLE;
    continue_step(h);
}

bool expects_not_html(HTTP_PIPE* h) {
    if (is_client(h)) return false;
    const int32_t type = pipe_interface_check_file_type(&h->base);
    if (type == 1) return true;
    if (type != 0) return false;
    return h->resource->url.known_type || (h->resource->redirect != nullptr && h->resource->redirect->known_type);
}

bool looks_like_html(const char* data, uint32_t len) {
    const uint32_t n = std::min<uint32_t>(len, 254);
    const std::string_view text(data, n);
    return text.find("<!DOCTYPE HTML") != std::string_view::npos ||
           text.find("<!DOCTYPE html") != std::string_view::npos ||
           text.find("<html>\r\n<head>\r\n") != std::string_view::npos;
}

// File size from a reply: 0 accepted; 1 waiting for the owner; else the error.
int32_t set_file_size(HTTP_PIPE* h, uint64_t size) {
    if (size == 0) return HTTP_ERR_BAD_FILE;
    if (size != h->resource->size) h->resource->size = size;
    const uint64_t owner = owner_size(h);
    if (size != owner) {
        if (h->resource->origin || h->resource->api_res || owner == 0) {
            const char* start = h->pre_body_len > h->pre_body_off ? h->pre_body + h->pre_body_off : h->buf;
            const uint32_t have = h->pre_body_len > h->pre_body_off ? h->pre_body_len - h->pre_body_off : h->buf_fill;
            if (start != nullptr && have > 0 && expects_not_html(h) && looks_like_html(start, have))
                return HTTP_ERR_BAD_FILE;
            if (size < 1024 && owner > 10240) return HTTP_ERR_BAD_FILE;
            const int32_t ret = pipe_interface_set_file_size(&h->base, size);
            if (ret == DM_ERR_SMALL_SIZE_EARLY) return 1;
            if (ret != 0 && ret != ERR_NOT_SUPPORTED) return HTTP_ERR_BAD_FILE;
            h->size_from_origin = 1;
        } else {
            return HTTP_ERR_BAD_FILE;
        }
    }
    const RANGE whole{0, static_cast<uint32_t>(range_units_for_bytes(size))};
    data_pipe_clear_downloaded_ranges(&h->base);
    data_pipe_add_downloaded_range(&h->base, &whole);
    data_pipe_remove_downloaded_from_assigned(&h->base);
    if (h->req_start + h->want > size) h->want = size > h->req_start ? size - h->req_start : 0;
    return 0;
}

// Offers a size; false when the pipe failed or waits for the owner.
bool offer_size(HTTP_PIPE* h, uint64_t size) {
    const int32_t ret = set_file_size(h, size);
    if (ret == 0) return true;
    if (ret == 1) {
        h->size_pending = 1;
        if (start_timer(h, kSizeWaitMs, &h->size_timer) != 0) fail(h, HTTP_ERR_BAD_FILE);
        return false;
    }
    fail(h, ret);
    return false;
}

// The server answered the whole file with no byte and said so: a P2SP task
// makes its file empty; the pipe has nothing more to do. Any other owner
// (or a task that knows a size) refuses the reply as before.
void empty_file(HTTP_PIPE* h) {
    int32_t ret = HTTP_ERR_BAD_FILE;
    if (!is_client(h) && h->req_start == 0 && pipe_interface_get_kind(&h->base) == PIPE_KIND_P2SP) {
        DOWNLOAD_TASK* task = data_pipe_get_task(&h->base);
        if (task != nullptr && task->type == DOWNLOAD_TASK_P2SP)
            ret = p2sp_task_on_empty_file(reinterpret_cast<P2SP_TASK*>(task));
    }
    if (ret != 0) {
        refuse_head(h, ret);
        return;
    }
    drop_socket(h);
    data_pipe_clear_assigned_ranges(&h->base);
    data_pipe_clear_cur_range(&h->base);
    h->state = HTTP_PIPE_DONE;
}

// Steps after the sizes: the client's head, then the body.
void begin_body(HTTP_PIPE* h) {
    HTTP_RESPONSE_HEADER* r = &h->reply;
    if (r->has_range_total && r->range_total != owner_size(h) && !is_client(h)) {
        if (!offer_size(h, r->range_total)) {
            h->size_retry_go = 2;
            return;
        }
    }
    if (is_client(h)) {
        mini_http_on_head(&h->base, r, r->status);
        if (h->state == HTTP_PIPE_FAILED || h->closing) return;
    }
    read_body(h);
}

void accept_head(HTTP_PIPE* h) {
    HTTP_RESPONSE_HEADER* r = &h->reply;
    URL_INFO* own = &h->resource->url;
    if (r->wap_page && via_wap_proxy() && !is_client(h)) {
        // The carrier's gateway page instead of the file: the same request
        // once more on this connection; a second page in a row ends the pipe.
        if (h->resend == 0) {
            h->resend = 1;
            send_request(h);
            return;
        }
        refuse_head(h, HTTP_ERR_BAD_FILE);
        return;
    }
    h->resend = 0;
    // A body whose length cannot be read cannot be told whole from cut short.
    if (r->bad_content_length) {
        refuse_head(h, HTTP_ERR_BAD_FILE);
        return;
    }
    // A server that answers a later start with the whole file would put its first bytes in the wrong place.
    if (r->status == 200 && h->req_start > 0 && !r->has_range_span) {
        h->resource->accepts_ranges = 0;
        h->base.flag_a = 0;
        refuse_head(h, HTTP_ERR_NO_RANGES);
        return;
    }
    if (r->status == 206 && r->has_range_span && r->range_start != h->req_start) {
        refuse_head(h, HTTP_ERR_BAD_FILE);
        return;
    }
    if (!r->not_html && expects_not_html(h)) {
        if (r->location != nullptr && r->location_len > 0) {
            redirect(h);
            return;
        }
        if (h->redirected) {
            h->redirected = 0;
            refuse_head(h, HTTP_ERR_HTML_PAGE);
            return;
        }
    }
    h->redirects = 0;
    if (h->recode_used && !h->redirected) own->working_form = h->recode_mode;
    if (r->file_name != nullptr && r->file_name_len > 0)
        http_resource_set_disposition_name(h->resource, r->file_name, r->file_name_len);
    h->body_mode = kBodyLength;
    if (r->chunked) {
        h->resource->chunked = 1;
        h->body_mode = kBodyChunked;
        if (h->chunk == nullptr) {
            void* mem = nullptr;
            if (pw_malloc(sizeof(HTTP_CHUNK_STATE), &mem) != 0 || mem == nullptr) {
                fail(h, ERR_OUT_OF_MEMORY);
                return;
            }
            h->chunk = static_cast<HTTP_CHUNK_STATE*>(mem);
        }
        reset_chunk(h);
    } else if (!r->has_content_length) {
        h->body_mode = kBodyToClose;
    }
    if (!r->accept_ranges) {
        h->resource->accepts_ranges = 0;
        h->base.flag_a = 0;
    }
    if (!r->keep_alive) h->resource->keep_alive = 0;
    // Body bytes that came with the head.
    uint32_t extra = r->body_len;
    if (h->body_mode == kBodyLength && extra > r->content_length) extra = static_cast<uint32_t>(r->content_length);
    if (extra > 0) {
        if (h->pre_body == nullptr) {
            void* block = nullptr;
            if (mpool_alloc(g_block_pool, &block) != 0 || block == nullptr) {
                fail(h, ERR_OUT_OF_MEMORY);
                return;
            }
            h->pre_body = static_cast<char*>(block);
        }
        std::memcpy(h->pre_body, r->body, extra);
    }
    h->pre_body_len = extra;
    h->pre_body_off = 0;
    if (r->has_content_length) {
        const uint64_t length = r->content_length;
        if (length == 0) {
            if (r->status == 200 && !r->has_range_total && !r->chunked && !is_client(h)) {
                empty_file(h);
            } else {
                refuse_head(h, HTTP_ERR_BAD_FILE);
            }
            return;
        }
        if (h->req_start == 0 && !r->has_range_total && (h->req_end == HTTP_NO_RANGE || known_size(h) == 0)) {
            if (!is_client(h) && !offer_size(h, length)) {
                h->size_retry_go = 1;
                return;
            }
            if (is_client(h)) pipe_interface_set_file_size(&h->base, length);
        } else if (h->req_start > 0) {
            uint64_t total = r->has_range_total ? r->range_total : owner_size(h);
            if (total == 0) total = h->resource->size;
            if (total != 0) {
                const uint64_t remain = total > h->req_start ? total - h->req_start : 0;
                if (length > remain) {
                    h->resource->accepts_ranges = 0;
                    h->base.flag_a = 0;
                    refuse_head(h, HTTP_ERR_NO_RANGES);
                    return;
                }
                if (remain >= h->want && length < h->want) {
                    refuse_head(h, HTTP_ERR_BAD_FILE);
                    return;
                }
            }
        }
        h->want = std::min(h->want, length);
    }
    if (r->has_range_total && r->range_total == 0) {
        refuse_head(h, HTTP_ERR_BAD_FILE);
        return;
    }
    begin_body(h);
}

void handle_head(HTTP_PIPE* h) {
    const uint32_t status = h->reply.status;
    stat_reply(h, status);
    if (status == 403 && h->reply.wap_page && via_wap_proxy()) {
        if (++g_carrier_403 >= kCarrier403Limit) {
            LOG_ERROR(kLog, "%u carrier gateway pages refused the downloads in a row", g_carrier_403);
            oz_set_critical_error(kCarrierBlocked);
            g_carrier_403 = 0;
        }
    } else {
        g_carrier_403 = 0;
    }
    switch (status) {
        case 200:
        case 206:
            accept_head(h);
            return;
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            redirect(h);
            return;
        case 400:
        case 404:
            not_found(h, static_cast<int32_t>(status));
            return;
        case 407:
            refuse_head(h, HTTP_ERR_PROXY_AUTH);
            return;
        case 416:
            refuse_head(h, HTTP_ERR_RANGE_REFUSED);
            return;
        case 502:
        case 503:
            refuse_head(h, HTTP_ERR_SERVER_BUSY);
            return;
        default:
            refuse_head(h, static_cast<int32_t>(status));
            return;
    }
}

// ---- the body ----

// Bytes of pre_body not yet taken.
uint32_t stash_left(const HTTP_PIPE* h) { return h->pre_body_len - h->pre_body_off; }

// The receive buffer for the current range; false when the pipe waits or failed.
bool ensure_buffer(HTTP_PIPE* h) {
    if (h->buf != nullptr) return true;
    RANGE cur{0, 0};
    data_pipe_get_cur_range(&h->base, &cur);
    const uint64_t pos = h->req_start + h->got;
    uint64_t cur_end = cur.num != 0 ? (uint64_t(cur.index) + cur.num) * unit() : pos + unit();
    if (cur_end <= pos) cur_end = pos + unit();
    uint64_t len = std::min(cur_end - pos, h->want - h->got);
    const uint64_t size = known_size(h);
    if (size != 0 && pos + len > size && size > pos) len = size - pos;
    if (len == 0) len = 1;
    uint32_t given = static_cast<uint32_t>(std::min<uint64_t>(len, 0x7FFFFFFFu));
    char* buf = nullptr;
    const int32_t ret = pipe_interface_get_data_buffer(&h->base, &buf, &given);
    if (ret != 0 || buf == nullptr) {
        // No buffer of that size is ever given: waiting would never end.
        if (ret == DATA_ERR_BUFFER_CLASS || (is_client(h) && ret != 0 && ret != ERR_OUT_OF_MEMORY)) {
            fail(h, ret);
            return false;
        }
        h->wait_buffer = 1;
        data_pipe_set_wait_buffer(&h->base, 1);
        if (start_timer(h, kBufferWaitMs, &h->buffer_timer) != 0) {
            fail(h, ERR_OUT_OF_MEMORY);
            return false;
        }
        forget_buffer_wait(h);
        list_push(&g_buffer_waiters, h);
        return false;
    }
    h->wait_buffer = 0;
    data_pipe_set_wait_buffer(&h->base, 0);
    h->buf = buf;
    h->buf_size = given;
    h->buf_len = static_cast<uint32_t>(std::min<uint64_t>(len, given));
    h->buf_fill = 0;
    h->buf_start = pos;
    return true;
}

// Writes the buffer to the owner; false when the pipe failed.
// On the origin of a P2SP task whose hub query is still out, a first buffer
// shorter than a unit is not written: the connection is replaced instead.
bool drop_short_first_buffer(HTTP_PIPE* h) {
    // A reply cut short is a failure of the source, not a short file.
    if (h->cut_short) return false;
    if (is_client(h) || h->buf_start != 0 || h->buf_fill >= unit() || h->resource->origin == 0) return false;
    if (pipe_interface_get_kind(&h->base) != PIPE_KIND_P2SP) return false;
    DOWNLOAD_TASK* task = data_pipe_get_task(&h->base);
    if (task == nullptr || task->type != DOWNLOAD_TASK_P2SP ||
        p2sp_task_query_done(reinterpret_cast<P2SP_TASK*>(task)) != 0)
        return false;
    LOG_DEBUG(kLog, "first %u bytes dropped while the hub query runs", h->buf_fill);
    pipe_interface_free_data_buffer(&h->base, &h->buf, h->buf_size);
    h->buf = nullptr;
    h->buf_fill = 0;
    h->state = HTTP_PIPE_REPLACE;
    // The server is asked again after a pause, not at once in a loop.
    drop_socket(h);
    if (start_timer(h, kSizeWaitMs, &h->retry_timer) != 0) continue_step(h);
    return true;
}

bool write_buffer(HTTP_PIPE* h) {
    if (h->buf == nullptr || h->buf_fill == 0) return true;
    if (drop_short_first_buffer(h)) return false;
    const uint64_t u = unit();
    const RANGE r{static_cast<uint32_t>(h->buf_start / u), static_cast<uint32_t>(range_units_for_bytes(h->buf_fill))};
    if (!h->html_checked) {
        h->html_checked = 1;
        if (!is_client(h) && !h->reply.not_html && expects_not_html(h) && looks_like_html(h->buf, h->buf_fill)) {
            fail(h, HTTP_ERR_BAD_FILE);
            return false;
        }
    }
    data_pipe_set_cur_range(&h->base, &r);
    stat_write(h, h->buf_fill);
    const uint32_t fill = h->buf_fill;
    const int32_t ret = pipe_interface_put_data(&h->base, &r, &h->buf, fill, h->buf_size, &h->resource->base);
    if (h->buf != nullptr && !is_client(h)) pipe_interface_free_data_buffer(&h->base, &h->buf, h->buf_size);
    h->buf = nullptr;
    h->buf_fill = 0;
    // Units done: those the stream has passed wholly (the file's last one may be
    // short); a unit begun by an earlier buffer of the same reply counts too.
    const uint64_t end = h->buf_start + fill;
    const uint64_t size = known_size(h);
    uint64_t done_end = end / u;
    if (end % u != 0 && ((size != 0 && end >= size) || h->eof)) ++done_end;
    if (done_end > r.index) {
        const RANGE done{r.index, static_cast<uint32_t>(done_end - r.index)};
        data_pipe_remove_assigned_range(&h->base, &done);
    }
    if (ret != 0 && !is_client(h)) {
        fail(h, ret);
        return false;
    }
    return h->state != HTTP_PIPE_FAILED && !h->closing;
}

bool buffer_complete(HTTP_PIPE* h) {
    return h->buf_fill >= h->buf_len || h->got >= h->want || h->eof ||
           (h->chunk != nullptr && h->body_mode == kBodyChunked && h->chunk->phase == 2);
}

// Takes body bytes from the stash into the buffer.
uint32_t take_stash(HTTP_PIPE* h, uint32_t max) {
    const uint32_t n = std::min({stash_left(h), max, h->buf_len - h->buf_fill});
    if (n == 0) return 0;
    std::memcpy(h->buf + h->buf_fill, h->pre_body + h->pre_body_off, n);
    h->pre_body_off += n;
    h->buf_fill += n;
    h->got += n;
    return n;
}

void compact_stash(HTTP_PIPE* h) {
    if (h->pre_body_off == 0) return;
    const uint32_t left = stash_left(h);
    if (left > 0) std::memmove(h->pre_body, h->pre_body + h->pre_body_off, left);
    h->pre_body_len = left;
    h->pre_body_off = 0;
}

bool ensure_stash(HTTP_PIPE* h) {
    if (h->pre_body != nullptr) return true;
    void* block = nullptr;
    if (mpool_alloc(g_block_pool, &block) != 0 || block == nullptr) {
        fail(h, ERR_OUT_OF_MEMORY);
        return false;
    }
    h->pre_body = static_cast<char*>(block);
    h->pre_body_len = h->pre_body_off = 0;
    return true;
}

// Parses chunk framing in the stash. 0 progressed or nothing to do, 1 needs
// more bytes, else the error.
int32_t chunk_framing(HTTP_PIPE* h) {
    HTTP_CHUNK_STATE* c = h->chunk;
    if (h->pre_body == nullptr) return c->phase == 0 || c->phase == 3 ? 1 : 0;
    for (;;) {
        const char* s = h->pre_body + h->pre_body_off;
        const uint32_t left = stash_left(h);
        if (c->phase == 3) {  // the CR LF after chunk data
            if (left < 2) return 1;
            if (s[0] != '\r' || s[1] != '\n') return HTTP_ERR_BAD_CHUNK;
            h->pre_body_off += 2;
            c->phase = 0;
            continue;
        }
        if (c->phase != 0) return 0;
        const void* lf = std::memchr(s, '\n', left);
        if (lf == nullptr) return left > kChunkLineMax + 1 ? HTTP_ERR_BAD_CHUNK : 1;
        const uint32_t line_len = static_cast<uint32_t>(static_cast<const char*>(lf) - s);
        if (line_len == 0 || line_len > kChunkLineMax + 1 || s[line_len - 1] != '\r') return HTTP_ERR_BAD_CHUNK;
        uint64_t size = 0;
        uint32_t i = 0;
        for (; i < line_len - 1; ++i) {
            const char ch = s[i];
            uint32_t d;
            if (ch >= '0' && ch <= '9') {
                d = static_cast<uint32_t>(ch - '0');
            } else if (ch >= 'a' && ch <= 'f') {
                d = static_cast<uint32_t>(ch - 'a' + 10);
            } else if (ch >= 'A' && ch <= 'F') {
                d = static_cast<uint32_t>(ch - 'A' + 10);
            } else {
                break;
            }
            size = size * 16 + d;
            if (size > 0xFFFFFFFFull) return HTTP_ERR_BAD_CHUNK;
        }
        if (i == 0) return HTTP_ERR_BAD_CHUNK;
        // Blanks, then chunk extensions (";name=value", RFC 9112 7.1.1),
        // which say nothing this reader needs.
        while (i < line_len - 1 && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i < line_len - 1 && s[i] != ';') return HTTP_ERR_BAD_CHUNK;
        for (; i < line_len - 1; ++i) {
            const auto ch = static_cast<unsigned char>(s[i]);
            if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return HTTP_ERR_BAD_CHUNK;
        }
        h->pre_body_off += line_len + 1;
        c->size = static_cast<uint32_t>(size);
        c->consumed = 0;
        c->phase = size == 0 ? 2 : 1;
        if (c->phase == 2) return 0;
    }
}

void read_stash(HTTP_PIPE* h) {
    if (!ensure_stash(h)) return;
    compact_stash(h);
    const uint32_t room = std::min<uint32_t>(kBlock - h->pre_body_len, kChunkStashRead);
    if (room == 0) {
        fail(h, HTTP_ERR_BAD_CHUNK);
        return;
    }
    const int32_t ret = io_recv(h, h->pre_body + h->pre_body_len, room, 1, on_stash_read);
    if (ret != 0) fail(h, ret);
}

int32_t on_stash_read(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* h = static_cast<HTTP_PIPE*>(user);
    if (settle(h)) return 0;
    if (h->state == HTTP_PIPE_FAILED || err == MSG_CODE_CANCELLED) return 0;
    h->pre_body_len += bytes;
    h->total += bytes;
    speed_meter_add(&h->meter, bytes);
    if (bytes > 0) h->base.dispatch_time = pw_now_ms();
    if (err != 0) {
        h->cut_short = 1;
        if (write_buffer(h)) fail(h, err);
        return 0;
    }
    read_body(h);
    return 0;
}

uint32_t read_window(HTTP_PIPE* h) {
    if (is_client(h)) return SPEED_LIMIT_WINDOW_UNLIMITED;
    const uint32_t w = speed_limit_get_window();
    return w == 0 ? SPEED_LIMIT_WINDOW_STEP : w;
}

// Receives the body of the current reply until the buffer is complete.
void read_body(HTTP_PIPE* h) {
    for (;;) {
        if (h->state == HTTP_PIPE_FAILED || h->closing) return;
        if (h->body_mode == kBodyChunked) {
            const int32_t ret = chunk_framing(h);
            if (ret == 1) {
                if (h->buf != nullptr && h->buf_fill > 0 && h->got >= h->want) break;
                read_stash(h);
                return;
            }
            if (ret != 0) {
                if (write_buffer(h)) fail(h, ret);
                return;
            }
            if (h->chunk->phase == 2) break;
        }
        if (h->got >= h->want) break;
        if (!ensure_buffer(h)) return;
        if (buffer_complete(h)) break;
        uint32_t max = h->buf_len - h->buf_fill;
        max = static_cast<uint32_t>(std::min<uint64_t>(max, h->want - h->got));
        if (h->body_mode == kBodyChunked) max = std::min(max, h->chunk->size - h->chunk->consumed);
        const uint32_t took = take_stash(h, max);
        if (took > 0) {
            if (h->body_mode == kBodyChunked) {
                h->chunk->consumed += took;
                if (h->chunk->consumed == h->chunk->size) h->chunk->phase = 3;
            }
            continue;
        }
        max = std::min(max, read_window(h));
        const uint32_t some = h->body_mode == kBodyToClose ? 1 : 0;
        const int32_t ret = io_recv(h, h->buf + h->buf_fill, max, some, on_body_read);
        if (ret != 0) fail(h, ret);
        return;
    }
    // The buffer is complete, or the body ended.
    if (!write_buffer(h)) return;
    after_write(h);
}

int32_t on_body_read(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* h = static_cast<HTTP_PIPE*>(user);
    if (settle(h)) return 0;
    if (h->state == HTTP_PIPE_FAILED || err == MSG_CODE_CANCELLED) return 0;
    h->buf_fill += bytes;
    h->got += bytes;
    h->total += bytes;
    speed_meter_add(&h->meter, bytes);
    if (bytes > 0) h->base.dispatch_time = pw_now_ms();
    if (h->body_mode == kBodyChunked && bytes > 0) {
        h->chunk->consumed += bytes;
        if (h->chunk->consumed == h->chunk->size) h->chunk->phase = 3;
    }
    if (err == ERR_PEER_CLOSED && h->body_mode == kBodyToClose) {
        h->eof = 1;
        drop_socket(h);
        if (!write_buffer(h)) return 0;
        after_write(h);
        return 0;
    }
    if (err != 0) {
        // The bytes that came are kept; the pipe fails.
        h->cut_short = 1;
        if (write_buffer(h)) fail(h, err);
        return 0;
    }
    read_body(h);
    return 0;
}

// ---- after a write: what comes next (step 6 of the body) ----

void ask_dispatch(HTTP_PIPE* h) {
    if (h->size_pending || h->wait_buffer) return;
    pipe_interface_notify_dispatch(&h->base);
}

void end_without_size(HTTP_PIPE* h) {
    const uint64_t end = h->req_start + h->got;
    if (end == 0 && h->reply.status == 200 && !is_client(h)) {
        // The body ended before its first byte: the file is empty.
        empty_file(h);
        return;
    }
    h->state = HTTP_PIPE_DONE;
    if (!is_client(h)) {
        if (!offer_size(h, end)) return;
    } else {
        pipe_interface_set_file_size(&h->base, end);
    }
    h->size_from_origin = 1;
    data_pipe_clear_assigned_ranges(&h->base);
    data_pipe_clear_cur_range(&h->base);
    if (h->body_mode != kBodyToClose && h->resource->keep_alive && h->connected) {
        h->state = HTTP_PIPE_DONE;
    } else {
        drop_socket(h);
    }
    ask_dispatch(h);
}

// The connection may carry the next request once this reply is read out.
bool reusable(const HTTP_PIPE* h) {
    return http_resource_accepts_ranges(h->resource) && h->resource->keep_alive && h->reply.keep_alive;
}

// Re-aimed elsewhere with at most one receive of this reply left: that rest
// is read out (its units are the file's), and the next range then goes on
// this connection rather than on a new one.
bool read_out_rest(HTTP_PIPE* h, uint64_t end, bool body_ended) {
    if (body_ended || is_client(h) || !h->connected || h->body_mode != kBodyLength || !reusable(h)) return false;
    // An open request runs to the file's end.
    const uint64_t reply_end = h->req_end != HTTP_NO_RANGE ? h->req_end : known_size(h);
    if (reply_end == 0 || end >= reply_end || reply_end - end > uint64_t(receive_units(h)) * unit()) return false;
    LOG_DEBUG(kLog, "the last %llu bytes of the reply are read out; the connection carries the next request",
              static_cast<unsigned long long>(reply_end - end));
    h->want = reply_end - h->req_start;
    const uint32_t at = static_cast<uint32_t>(end / unit());
    const RANGE cur{at, static_cast<uint32_t>(range_units_for_bytes(reply_end) - at)};
    data_pipe_set_cur_range(&h->base, &cur);
    read_body(h);
    return true;
}

void after_write(HTTP_PIPE* h) {
    const uint64_t end = h->req_start + h->got;
    const bool body_ended = h->eof || (h->body_mode == kBodyChunked && h->chunk->phase == 2);
    if (body_ended && !h->reply.has_content_length && !h->reply.has_range_total) {
        end_without_size(h);
        return;
    }
    if (is_client(h) && h->got >= h->want) {
        // The whole reply is with the client.
        data_pipe_clear_assigned_ranges(&h->base);
        data_pipe_clear_cur_range(&h->base);
        h->state = HTTP_PIPE_DONE;
        pipe_interface_notify_dispatch(&h->base);
        return;
    }
    RANGE next{0, 0};
    data_pipe_get_first_assigned_range(&h->base, &next);
    if (next.num != 0 && next.num <= receive_units(h) && http_resource_accepts_ranges(h->resource) &&
        h->got < h->want) {
        // The last buffer of this range is next: ask for more work meanwhile.
        ask_dispatch(h);
        if (h->state == HTTP_PIPE_FAILED || h->closing) return;
        data_pipe_get_first_assigned_range(&h->base, &next);
    }
    if (next.num == 0) {
        data_pipe_clear_cur_range(&h->base);
        h->state = HTTP_PIPE_DONE;
        const uint64_t size = known_size(h);
        const bool more = body_ended ? false : (h->got < h->want || (size != 0 && end < size && h->req_end > end));
        if (more || (h->req_end != HTTP_NO_RANGE && end < h->req_end) || h->eof) {
            drop_socket(h);
            h->state = HTTP_PIPE_IDLE;
        }
        ask_dispatch(h);
        return;
    }
    const uint64_t next_start = uint64_t(next.index) * unit();
    const uint64_t size = known_size(h);
    if (size != 0 && next_start >= size) {
        fail(h, HTTP_ERR_NO_RANGE);
        return;
    }
    const uint64_t next_end = next_start + range_byte_length(&next, size);
    if (!body_ended && next_start <= end && end < next_end && (h->req_end == HTTP_NO_RANGE || next_end <= h->req_end)) {
        // The same reply goes on (a buffer shorter than a unit leaves the rest of that unit to come).
        if (h->got >= h->want) h->want = next_end - h->req_start;
        const uint32_t at = static_cast<uint32_t>(end / unit());
        const RANGE cur{at, std::min(receive_units(h), next.index + next.num - at)};
        data_pipe_set_cur_range(&h->base, &cur);
        read_body(h);
        return;
    }
    if (!body_ended && h->req_end != HTTP_NO_RANGE && end == h->req_end && h->got >= h->want) {
        if (!http_resource_accepts_ranges(h->resource)) {
            fail(h, HTTP_ERR_NO_RANGES);
            return;
        }
        h->state = HTTP_PIPE_SERVED;
        continue_step(h);
        return;
    }
    if (h->got >= h->want && !h->eof && h->req_end == HTTP_NO_RANGE && end >= size && size != 0) {
        // The reply ended at the file's end: the next request may use this connection.
        h->state = HTTP_PIPE_SERVED;
        continue_step(h);
        return;
    }
    if (read_out_rest(h, end, body_ended)) return;
    if (!http_resource_accepts_ranges(h->resource)) {
        // Only a stream from the start can bring it.
        const RANGE from0{0, next.index + next.num};
        data_pipe_clear_assigned_ranges(&h->base);
        data_pipe_add_assigned_range(&h->base, &from0);
    }
    h->state = HTTP_PIPE_REPLACE;
    continue_step(h);
}

// ---- the connection ----

void replace_connection(HTTP_PIPE* h) {
    drop_socket(h);
    if (data_pipe_get_assigned_count(&h->base) == 0 || h->state == HTTP_PIPE_FAILED) {
        fail(h, HTTP_ERR_HEAD_OVERFLOW);
        return;
    }
    h->base.state = PIPE_STATE_DOWNLOADING;
    h->state = HTTP_PIPE_SERVED;
    const int32_t ret = do_connect(h);
    if (ret != 0) fail(h, ret);
}

void continue_step(HTTP_PIPE* h) {
    if (h->closing || h->state == HTTP_PIPE_FAILED) return;
    switch (h->state) {
        case HTTP_PIPE_IDLE: {
            if (data_pipe_get_assigned_count(&h->base) == 0) {
                ask_dispatch(h);
                return;
            }
            const int32_t ret = do_connect(h);
            if (ret != 0) fail(h, ret);
            return;
        }
        case HTTP_PIPE_RECEIVING:
            read_body(h);
            return;
        case HTTP_PIPE_SERVED:
            if (data_pipe_get_assigned_count(&h->base) == 0) {
                h->state = HTTP_PIPE_DONE;
                ask_dispatch(h);
                return;
            }
            if (h->connected && reusable(h)) {
                send_request(h);
            } else {
                replace_connection(h);
            }
            return;
        case HTTP_PIPE_DONE:
            ask_dispatch(h);
            return;
        case HTTP_PIPE_REPLACE:
            replace_connection(h);
            return;
        default:
            return;
    }
}

int32_t on_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    auto* h = static_cast<HTTP_PIPE*>(info->user_data);
    const bool retry_tick = msg_id == h->retry_timer;
    if (retry_tick) h->retry_timer = 0;
    const bool buffer_tick = msg_id == h->buffer_timer;
    if (buffer_tick) h->buffer_timer = 0;
    const bool size_tick = msg_id == h->size_timer;
    if (size_tick) h->size_timer = 0;
    if (settle(h)) return 0;
    if (errcode == MSG_CODE_CANCELLED || h->state == HTTP_PIPE_FAILED) return 0;
    if (size_tick) {
        const uint32_t go = h->size_retry_go;
        const uint64_t size = go == 2 ? h->reply.range_total : h->reply.content_length;
        const int32_t ret = set_file_size(h, go == 0 ? h->req_start + h->got : size);
        if (ret == 1) {
            if (start_timer(h, kSizeWaitMs, &h->size_timer) != 0) fail(h, HTTP_ERR_BAD_FILE);
            return 0;
        }
        h->size_pending = 0;
        h->size_retry_go = 0;
        if (ret != 0) {
            fail(h, ret);
            return 0;
        }
        if (go == 1) {
            h->want = std::min(h->want, h->reply.content_length);
            begin_body(h);
        } else if (go == 2) {
            read_body(h);
        } else {
            ask_dispatch(h);
        }
        return 0;
    }
    if (retry_tick && h->state == HTTP_PIPE_REPLACE) {
        replace_connection(h);
        return 0;
    }
    if (h->state == HTTP_PIPE_RETRY_WAIT) {
        ++h->retries;
        const int32_t ret = do_connect(h);
        if (ret != 0) fail(h, ret);
        return 0;
    }
    // Only the pipe's current buffer timer ends a wait: an earlier one may fire
    // after the wait was ended by a returned buffer.
    if (buffer_tick && h->wait_buffer) {
        forget_buffer_wait(h);
        h->wait_buffer = 0;
        data_pipe_set_wait_buffer(&h->base, 0);
        read_body(h);
        return 0;
    }
    return 0;
}

// Next loop turn after buffers came back: every waiting pipe tries again.
int32_t on_buffers_back(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (msg_id == g_wake_timer) g_wake_timer = 0;
    if (errcode == MSG_CODE_CANCELLED || !g_ready) return 0;
    LIST waiting;
    list_init(&waiting);
    list_swap(&waiting, &g_buffer_waiters);
    void* data = nullptr;
    while (list_size(&waiting) != 0 && list_pop(&waiting, &data) == 0) {
        auto* h = static_cast<HTTP_PIPE*>(data);
        // A pipe closed meanwhile still has its buffer timer out, so it is alive here.
        if (h->closing || !h->wait_buffer || h->state == HTTP_PIPE_FAILED) continue;
        cancel_timer(&h->buffer_timer);
        h->wait_buffer = 0;
        data_pipe_set_wait_buffer(&h->base, 0);
        read_body(h);
    }
    return 0;
}

void on_buffer_returned() {
    if (!g_ready || g_wake_timer != 0 || list_size(&g_buffer_waiters) == 0) return;
    if (asyn_start_timer(on_buffers_back, 1, 0, 0, nullptr, &g_wake_timer) != 0) g_wake_timer = 0;
}

}  // namespace

// ---- module ----

int32_t http_pipe_module_init(void) {
    if (g_ready) return 0;
    int32_t ret = http_resource_module_init();
    if (ret != 0) return ret;
    ret = mpool_create(sizeof(HTTP_PIPE), 16, 0, &g_pipe_pool);
    // The TLS context (loading the trust store is slow) is made by the first
    // https connection.
    if (ret == 0) ret = mpool_create(kBlock, 32, 0, &g_block_pool);
    if (ret != 0) {
        if (g_block_pool != nullptr) mpool_destroy(g_block_pool);
        if (g_pipe_pool != nullptr) mpool_destroy(g_pipe_pool);
        g_block_pool = g_pipe_pool = nullptr;
        http_resource_module_uninit();
        return ret;
    }
    int32_t n = kReceiveRangesDefault;
    settings_get_int(HTTP_PIPE_RECEIVE_RANGES_KEY, &n);
    g_receive_ranges = receive_ranges_in_bounds(n);
    PIPE_INTERFACE_OPS* p2sp = pipe_interface_get_p2sp_ops();
    if (p2sp->change_range == nullptr) {
        p2sp->change_range = pipe_interface_p2sp_change_range;
        g_slot_table = p2sp;
    }
    list_init(&g_buffer_waiters);
    g_wake_timer = 0;
    data_buffer_set_release_listener(on_buffer_returned);
    g_ready = true;
    return 0;
}

int32_t http_pipe_module_uninit(void) {
    if (!g_ready) return 0;
    if (g_slot_table != nullptr && g_slot_table->change_range == pipe_interface_p2sp_change_range)
        g_slot_table->change_range = nullptr;
    g_slot_table = nullptr;
    data_buffer_set_release_listener(nullptr);
    if (g_wake_timer != 0) asyn_cancel_timer(g_wake_timer);
    g_wake_timer = 0;
    list_clear(&g_buffer_waiters);
    http_tls_module_uninit();
    mpool_destroy(g_block_pool);
    mpool_destroy(g_pipe_pool);
    g_block_pool = g_pipe_pool = nullptr;
    http_resource_module_uninit();
    g_ready = false;
    return 0;
}

uint32_t http_pipe_get_receive_ranges_number(void) { return g_receive_ranges; }

int32_t http_pipe_forget_socket(void) { return 0; }

// ---- pipes ----

int32_t http_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (*pipe != nullptr) return HTTP_ERR_PIPE_EXISTS;
    if (resource == nullptr) return HTTP_ERR_NO_RESOURCE;
    if (resource->type != RESOURCE_TYPE_HTTP) return HTTP_ERR_NOT_HTTP_RESOURCE;
    if (!g_ready) return ERR_INVALID_ARGUMENT;
    auto* res = reinterpret_cast<HTTP_RESOURCE*>(resource);
    const URL_INFO* url = http_resource_get_url_info(res);
    if (url == nullptr || (url->scheme != URL_SCHEME_HTTP && url->scheme != URL_SCHEME_HTTPS)) return HTTP_ERR_BAD_URL;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g_pipe_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    auto* h = static_cast<HTTP_PIPE*>(std::memset(mem, 0, sizeof(HTTP_PIPE)));
    ret = data_pipe_init(&h->base, PIPE_TYPE_HTTP, resource, owner);
    h->base.ops = http_pipe_get_type();
    if (ret != 0) {
        mpool_free(g_pipe_pool, h);
        return ret;
    }
    http_header_reset(&h->reply);
    h->base.flag_b = 0;  // one reply streams on through the ranges that follow
    h->resource = res;
    h->sock = -1;
    h->req_end = HTTP_NO_RANGE;
    speed_meter_init(&h->meter, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    *pipe = &h->base;
    return 0;
}

int32_t http_pipe_set_max_retries(DATA_PIPE* pipe, uint32_t max_retries) {
    if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP_PIPE;
    of(pipe)->max_retries = max_retries;
    return 0;
}

int32_t http_pipe_connect(DATA_PIPE* pipe) {
    if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP_PIPE;
    HTTP_PIPE* h = of(pipe);
    if (h->closing) return HTTP_ERR_CLOSING;
    const bool base_ok = pipe->state == PIPE_STATE_CREATED || pipe->state == PIPE_STATE_DOWNLOADING;
    const bool state_ok = h->state == HTTP_PIPE_IDLE || h->state == HTTP_PIPE_SERVED || h->state == HTTP_PIPE_DONE;
    if (!base_ok || !state_ok || h->connected) return HTTP_ERR_NOT_NOW;
    const int32_t ret = do_connect(h);
    if (ret != 0) fail(h, ret);
    return ret;
}

int32_t http_pipe_change_range(DATA_PIPE* pipe, const RANGE* range) {
    if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP_PIPE;
    HTTP_PIPE* h = of(pipe);
    if (h->closing) return HTTP_ERR_CLOSING;
    if (range == nullptr || range->num == 0) return HTTP_ERR_NO_RANGE;
    if (pipe->state == PIPE_STATE_FAILED) return HTTP_ERR_BAD_STATE;
    RANGE r = *range;
    if (!http_resource_accepts_ranges(h->resource) && !is_all(r)) {
        RANGE cur{0, 0};
        data_pipe_get_cur_range(pipe, &cur);
        const uint32_t end = r.index + r.num;
        const uint64_t first = uint64_t(r.index) * unit();
        if (cur.num != 0 && r.index < cur.index) {
            r = RANGE{0, end};
        } else if (cur.num != 0 && h->req_end != HTTP_NO_RANGE && first < h->req_end) {
            r = RANGE{cur.index, end - cur.index};
        } else if (cur.num != 0 && h->req_end == HTTP_NO_RANGE) {
            r = RANGE{cur.index, end > cur.index ? end - cur.index : 1};
        } else {
            r = RANGE{0, end};
        }
    }
    data_pipe_clear_assigned_ranges(pipe);
    data_pipe_add_assigned_range(pipe, &r);
    h->range_pending = 1;
    if (h->wait_buffer || h->size_pending) return 0;
    if (pipe->state == PIPE_STATE_DOWNLOADING) {
        if (h->state == HTTP_PIPE_CONNECTED || h->state == HTTP_PIPE_DONE) {
            h->range_pending = 0;
            if (h->connected && h->state == HTTP_PIPE_DONE && !reusable(h)) {
                replace_connection(h);
            } else if (h->connected) {
                send_request(h);
            } else {
                const int32_t ret = do_connect(h);
                if (ret != 0) fail(h, ret);
            }
        } else if (h->state == HTTP_PIPE_IDLE && !h->connected) {
            h->range_pending = 0;
            const int32_t ret = do_connect(h);
            if (ret != 0) fail(h, ret);
        }
    } else if (pipe->state == PIPE_STATE_CREATED && h->state == HTTP_PIPE_IDLE) {
        h->range_pending = 0;
        const int32_t ret = do_connect(h);
        if (ret != 0) fail(h, ret);
    }
    return 0;
}

int32_t http_pipe_set_request(DATA_PIPE* pipe, const char* text, uint32_t length) {
    if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP_PIPE;
    HTTP_PIPE* h = of(pipe);
    if (h->closing) return HTTP_ERR_CLOSING;
    if (text == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    const uint32_t need = std::max<uint32_t>(length + 1, HTTP_MIN_REQUEST_BUF);
    if (h->req_size < need) {
        void* mem = nullptr;
        if (pw_malloc(need, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        if (h->req != nullptr) pw_free(h->req);
        h->req = static_cast<char*>(mem);
        h->req_size = need;
    }
    std::memcpy(h->req, text, length);
    h->req[length] = '\0';
    h->req_len = length;
    h->raw_request = 1;
    return 0;
}

int32_t http_pipe_destroy(DATA_PIPE* pipe) {
    if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP_PIPE;
    HTTP_PIPE* h = of(pipe);
    if (h->closing || h->state == HTTP_PIPE_CLOSING) return HTTP_ERR_NOT_NOW;
    h->closing = 1;
    h->range_pending = 0;
    h->redirected = 0;
    if (!is_client(h)) data_pipe_set_interface(pipe, nullptr);
    cancel_timer(&h->retry_timer);
    cancel_timer(&h->buffer_timer);
    cancel_timer(&h->size_timer);
    forget_buffer_wait(h);
    if (h->sock >= 0 && h->ops > 0) socket_cancel(h->sock, DEVICE_TYPE_TCP);
    if (h->ops == 0) free_pipe(h);
    return 0;
}

int32_t http_pipe_get_speed(DATA_PIPE* pipe) {
    if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP_PIPE;
    HTTP_PIPE* h = of(pipe);
    uint32_t speed = 0;
    if (speed_meter_get(&h->meter, &speed) == 0) pipe->speed = speed;
    return 0;
}

// ---- the pipe type ----

namespace {

int32_t type_resource_create(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return http_resource_create(a->url, a->url_len, a->ref, a->ref_len, a->origin, out);
}
int32_t type_create(void* owner, uint32_t, RESOURCE* res, DATA_PIPE** out) { return http_pipe_create(owner, res, out); }
uint32_t type_speed(DATA_PIPE* pipe) {
    http_pipe_get_speed(pipe);
    return pipe->speed;
}
int32_t type_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t) { return http_pipe_change_range(pipe, range); }
uint32_t type_accepts_ranges(RESOURCE* res) {
    return http_resource_accepts_ranges(reinterpret_cast<HTTP_RESOURCE*>(res));
}
// The server (after a redirect, the one it led to) has a private address.
int32_t type_is_lan_server(RESOURCE* res) {
    auto* http = reinterpret_cast<HTTP_RESOURCE*>(res);
    const URL_INFO* url = http->redirect != nullptr ? http->redirect : &http->url;
    in_addr addr{};
    return inet_pton(AF_INET, url->host, &addr) == 1 && is_private_ip(addr.s_addr) != 0 ? 1 : 0;
}
// A CDN server takes up to four pipes.
int32_t type_cdn_can_open(const RESOURCE* res) { return res->pipe_count <= 3 ? 1 : 0; }
int32_t type_file_name(RESOURCE* res, char* buffer, uint32_t size) {
    return http_resource_get_file_name(reinterpret_cast<HTTP_RESOURCE*>(res), buffer, size, 0);
}
int32_t type_set_origin_cookie(RESOURCE* res, const char* cookie, uint32_t cookie_len) {
    return http_resource_set_cookie(reinterpret_cast<HTTP_RESOURCE*>(res), cookie, cookie_len);
}
const char* type_host(RESOURCE* res) { return http_resource_get_host(reinterpret_cast<HTTP_RESOURCE*>(res)); }
const char* type_stat_query(RESOURCE* res) {
    return http_resource_get_stat_query(reinterpret_cast<HTTP_RESOURCE*>(res));
}
int32_t type_set_api_source(RESOURCE* res, const char* cookie, uint32_t cookie_len) {
    auto* http = reinterpret_cast<HTTP_RESOURCE*>(res);
    if (cookie != nullptr && cookie_len > 0) http_resource_set_cookie(http, cookie, cookie_len);
    return http_resource_set_api_res(http, 1);
}

constexpr PIPE_TYPE_OPS kHttpPipeType = [] {
    PIPE_TYPE_OPS t{};
    t.name = "http";
    t.resource_type = RESOURCE_TYPE_HTTP;
    t.pipe_type = PIPE_TYPE_HTTP;
    t.server = 1;
    t.resource_create = type_resource_create;
    t.resource_destroy = http_resource_destroy;
    t.create = type_create;
    t.open = http_pipe_connect;
    t.close = http_pipe_destroy;
    t.speed = type_speed;
    t.change_range = type_change_range;
    t.accepts_ranges = type_accepts_ranges;
    t.is_lan_server = type_is_lan_server;
    t.cdn_can_open = type_cdn_can_open;
    t.file_name = type_file_name;
    t.server_file_name = type_file_name;
    t.host = type_host;
    t.stat_query = type_stat_query;
    t.set_api_source = type_set_api_source;
    t.set_origin_cookie = type_set_origin_cookie;
    return t;
}();

}  // namespace

const PIPE_TYPE_OPS* http_pipe_get_type(void) { return &kHttpPipeType; }
