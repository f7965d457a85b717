// A test double of the HTTP pipe for the connect manager and dispatcher
// tests against real servers: one keep-alive TCP connection (the engine's
// socket layer, on the engine thread) that fetches its assigned ranges with
// Range requests, unit by unit into the owner's receive buffers, learns the
// file size from the first reply and asks its dispatcher for more work when
// its range is done. It speaks just enough HTTP/1.1 for nginx. Engine thread
// only.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "engine/kernel/connect_manager_pass.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/socket.h"

namespace testpipe {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kErrClosed = 2249;

// Whom the pipes tell when they need work (the task would).
inline DISPATCHER*& dispatcher() {
    static DISPATCHER* d = nullptr;
    return d;
}

// Pipes not yet freed (a destroyed pipe goes once its socket operations are back).
inline int& live() {
    static int n = 0;
    return n;
}

struct HttpPipe {
    DATA_PIPE base;
    int32_t sock = -1;
    uint32_t pending = 0;  // socket operations outstanding
    bool connected = false;
    bool closing = false;
    bool in_request = false;
    bool head_done = false;
    std::string request;
    char head[2048];
    uint32_t head_fill = 0;
    uint64_t req_end = 0;  // exclusive end byte of the current request
    uint64_t pos = 0;      // next byte the reply brings
    char* buf = nullptr;   // the owner's receive buffer for the current unit
    uint32_t buf_len = 0;
    uint32_t buf_fill = 0;
    std::deque<std::pair<uint32_t, uint32_t>> samples;  // (ms, bytes) of the last two seconds
};

inline HttpPipe* of(DATA_PIPE* p) { return reinterpret_cast<HttpPipe*>(p); }

inline uint64_t file_size(HttpPipe* h) { return pipe_interface_get_file_size(&h->base); }

inline void next_step(HttpPipe* h);

inline void free_pipe(HttpPipe* h) {
    if (h->buf != nullptr) pipe_interface_free_data_buffer(&h->base, &h->buf, h->buf_len);
    if (h->sock >= 0) socket_close(h->sock);
    data_pipe_uninit(&h->base);
    delete h;
    --live();
}

// An operation came back; a closing pipe goes once the last one is back.
inline bool settle(HttpPipe* h) {
    --h->pending;
    if (!h->closing) return false;
    if (h->pending == 0) free_pipe(h);
    return true;
}

inline void drop_connection(HttpPipe* h) {
    if (h->sock >= 0) socket_close(h->sock);
    h->sock = -1;
    h->connected = false;
    h->in_request = false;
}

inline void fail(HttpPipe* h, uint32_t err) {
    if (h->base.resource != nullptr) resource_set_err_code(h->base.resource, err);
    h->base.state = PIPE_STATE_FAILED;
    drop_connection(h);
}

inline void ask_for_work(HttpPipe* h) {
    data_pipe_clear_cur_range(&h->base);
    if (dispatcher() != nullptr) dispatcher_pipe_changed(dispatcher(), &h->base);
}

inline int32_t on_connected(int32_t err, uint32_t, void* user) {
    auto* h = static_cast<HttpPipe*>(user);
    if (settle(h)) return 0;
    if (err != 0) {
        fail(h, kErrClosed);
        return 0;
    }
    h->connected = true;
    h->base.state = PIPE_STATE_DOWNLOADING;
    h->base.test_start = pw_now_ms();
    next_step(h);
    return 0;
}

inline void connect(HttpPipe* h) {
    auto* res = reinterpret_cast<HTTP_RESOURCE*>(h->base.resource);
    if (socket_create(&h->sock, SOCKET_TYPE_STREAM) != 0) {
        fail(h, kErrClosed);
        return;
    }
    PW_SOCKADDR to{AF_INET, htons(static_cast<uint16_t>(res->url.port)), 0};
    inet_pton(AF_INET, res->url.host, &to.ip);
    ++h->pending;
    if (socket_connect(h->sock, &to, on_connected, h) != 0) {
        --h->pending;
        fail(h, kErrClosed);
    }
}

inline void note_bytes(HttpPipe* h, uint32_t bytes) {
    const uint32_t now = pw_now_ms();
    h->samples.emplace_back(now, bytes);
    while (!h->samples.empty() && now - h->samples.front().first > 2000) h->samples.pop_front();
    h->base.dispatch_time = now;
}

inline int32_t get_speed(DATA_PIPE* p) {
    HttpPipe* h = of(p);
    const uint32_t now = pw_now_ms();
    while (!h->samples.empty() && now - h->samples.front().first > 2000) h->samples.pop_front();
    uint64_t sum = 0;
    for (const auto& s : h->samples) sum += s.second;
    p->speed = static_cast<uint32_t>(sum / 2);
    return 0;
}

inline void receive(HttpPipe* h);

inline int32_t on_sent(int32_t err, uint32_t, char*, uint32_t, void* user) {
    auto* h = static_cast<HttpPipe*>(user);
    if (settle(h)) return 0;
    if (err != 0) {
        fail(h, kErrClosed);
        return 0;
    }
    receive(h);
    return 0;
}

// Sends a request for the first assigned run from its first unit.
inline void send_request(HttpPipe* h) {
    RANGE first{0, 0};
    data_pipe_get_first_assigned_range(&h->base, &first);
    const uint64_t size = file_size(h);
    const uint64_t start = uint64_t(first.index) * kUnit;
    auto* res = reinterpret_cast<HTTP_RESOURCE*>(h->base.resource);
    std::string range = "bytes=" + std::to_string(start) + "-";
    h->req_end = UINT64_MAX;
    if (size != 0) {
        h->req_end = std::min<uint64_t>(size, (uint64_t(first.index) + first.num) * kUnit);
        range += std::to_string(h->req_end - 1);
    }
    h->request = std::string("GET ") + res->url.path + " HTTP/1.1\r\nHost: " + res->url.host + ":" +
                 std::to_string(res->url.port) + "\r\nRange: " + range + "\r\nConnection: keep-alive\r\n\r\n";
    h->pos = start;
    h->head_fill = 0;
    h->head_done = false;
    h->in_request = true;
    h->base.cur_range = RANGE{first.index, 1};
    ++h->pending;
    if (socket_send_unlimited(h->sock, h->request.data(), static_cast<uint32_t>(h->request.size()), on_sent, h) != 0) {
        --h->pending;
        fail(h, kErrClosed);
    }
}

// The units the pipe still has to fetch start at `unit`.
inline bool assigned_has(HttpPipe* h, uint32_t unit) {
    const RANGE r{unit, 1};
    return range_list_contains(&h->base.assigned, &r) != 0;
}

// What to do now that nothing is in flight.
inline void next_step(HttpPipe* h) {
    if (h->closing || h->base.state == PIPE_STATE_FAILED) return;
    if (data_pipe_get_assigned_count(&h->base) == 0) {
        ask_for_work(h);
        return;
    }
    if (!h->connected) {
        if (h->pending == 0) connect(h);
        return;
    }
    if (!h->in_request) send_request(h);
}

// A whole unit (or the file's last bytes) is in the buffer: hand it over.
inline bool deliver_unit(HttpPipe* h) {
    const uint32_t unit = static_cast<uint32_t>((h->pos - h->buf_fill) / kUnit);
    const RANGE r{unit, 1};
    const int32_t ret = pipe_interface_put_data(&h->base, &r, &h->buf, h->buf_fill, h->buf_len, h->base.resource);
    if (h->buf != nullptr) pipe_interface_free_data_buffer(&h->base, &h->buf, h->buf_len);
    h->buf = nullptr;
    h->buf_fill = 0;
    data_pipe_remove_assigned_range(&h->base, &r);
    return ret == 0;
}

inline int32_t on_received(int32_t err, uint32_t, char*, uint32_t bytes, void* user);

inline void receive(HttpPipe* h) {
    char* into;
    uint32_t room;
    if (!h->head_done) {
        into = h->head + h->head_fill;
        room = sizeof(h->head) - 1 - h->head_fill;
    } else {
        if (h->buf == nullptr) {
            h->buf_len = kUnit;
            if (pipe_interface_get_data_buffer(&h->base, &h->buf, &h->buf_len) != 0 || h->buf == nullptr) {
                h->buf = nullptr;
                fail(h, 6146);  // no buffer: the test would be wrong
                return;
            }
            h->buf_fill = 0;
        }
        const uint64_t left = h->req_end - h->pos;
        into = h->buf + h->buf_fill;
        room = static_cast<uint32_t>(std::min<uint64_t>(kUnit - h->buf_fill, left));
    }
    ++h->pending;
    if (socket_recv_some_unlimited(h->sock, into, room, on_received, h) != 0) {
        --h->pending;
        fail(h, kErrClosed);
    }
}

// The reply head: status, the file size (Content-Range total or
// Content-Length), and body bytes that came with it.
inline void take_head(HttpPipe* h) {
    h->head[h->head_fill] = '\0';
    char* end = std::strstr(h->head, "\r\n\r\n");
    if (end == nullptr) {
        if (h->head_fill + 1 >= sizeof(h->head)) fail(h, 9217);
        return;
    }
    int status = 0;
    std::sscanf(h->head, "HTTP/1.1 %d", &status);
    if (status != 200 && status != 206) {
        fail(h, static_cast<uint32_t>(status));
        return;
    }
    uint64_t total = 0;
    if (const char* cr = std::strstr(h->head, "Content-Range: bytes ")) {
        const char* slash = std::strchr(cr, '/');
        if (slash != nullptr) total = std::strtoull(slash + 1, nullptr, 10);
    } else if (const char* cl = std::strstr(h->head, "Content-Length: ")) {
        total = std::strtoull(cl + 16, nullptr, 10);
    }
    h->head_done = true;
    if (file_size(h) == 0 && total != 0) {
        pipe_interface_set_file_size(&h->base, total);
        const RANGE whole{0, static_cast<uint32_t>((total + kUnit - 1) / kUnit)};
        data_pipe_clear_downloaded_ranges(&h->base);
        data_pipe_add_downloaded_range(&h->base, &whole);
        RANGE_LIST mask;
        range_list_init(&mask);
        range_list_add(&mask, &whole, nullptr, nullptr);
        range_list_trim_to(&h->base.assigned, &mask);
        range_list_clear(&mask);
        h->req_end = total;
        if (dispatcher() != nullptr) dispatcher_vod_changed(dispatcher());  // the others may start
    }
    // Body bytes that came with the head.
    const uint32_t head_len = static_cast<uint32_t>(end + 4 - h->head);
    const uint32_t extra = h->head_fill - head_len;
    h->head_fill = 0;
    if (extra == 0) return;
    h->buf_len = kUnit;
    if (pipe_interface_get_data_buffer(&h->base, &h->buf, &h->buf_len) != 0 || h->buf == nullptr) {
        h->buf = nullptr;
        fail(h, 6146);
        return;
    }
    std::memcpy(h->buf, end + 4, extra);
    h->buf_fill = extra;
    h->pos += extra;
}

inline int32_t on_received(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* h = static_cast<HttpPipe*>(user);
    if (settle(h)) return 0;
    if (err != 0 || bytes == 0) {
        fail(h, kErrClosed);
        return 0;
    }
    note_bytes(h, bytes);
    if (!h->head_done) {
        h->head_fill += bytes;
        take_head(h);
        if (h->base.state == PIPE_STATE_FAILED) return 0;
        if (!h->head_done) {
            receive(h);
            return 0;
        }
    } else {
        h->buf_fill += bytes;
        h->pos += bytes;
    }
    const bool unit_full = h->buf_fill == kUnit;
    const bool request_done = h->pos >= h->req_end;
    if (!unit_full && !request_done) {
        receive(h);
        return 0;
    }
    if (h->buf_fill > 0 && !deliver_unit(h)) {
        fail(h, 6175);
        return 0;
    }
    const uint32_t next_unit = static_cast<uint32_t>(h->pos / kUnit);
    if (!request_done) {
        if (assigned_has(h, next_unit)) {
            h->base.cur_range = RANGE{next_unit, 1};
            receive(h);
            return 0;
        }
        drop_connection(h);  // the rest of this reply is not wanted any more
    } else {
        h->in_request = false;
    }
    data_pipe_clear_cur_range(&h->base);
    next_step(h);
    return 0;
}

// ---- the HTTP pipe functions the connect manager calls ----

inline int32_t create(void* owner, RESOURCE* res, DATA_PIPE** out) {
    auto* h = new HttpPipe();
    ++live();
    data_pipe_init(&h->base, PIPE_TYPE_HTTP, res, owner);
    *out = &h->base;
    return 0;
}

inline int32_t connect_pipe(DATA_PIPE* p) {
    HttpPipe* h = of(p);
    h->base.state = PIPE_STATE_CONNECTING;
    connect(h);
    return h->base.state == PIPE_STATE_FAILED ? static_cast<int32_t>(kErrClosed) : 0;
}

inline int32_t destroy(DATA_PIPE* p) {
    HttpPipe* h = of(p);
    h->closing = true;
    data_pipe_set_interface(&h->base, nullptr);
    if (h->pending == 0) {
        free_pipe(h);
    } else {
        socket_cancel(h->sock, DEVICE_TYPE_TCP);
    }
    return 0;
}

// Slot 0 of the P2SP table for HTTP pipes: the assigned list becomes the range.
inline int32_t change_range(DATA_PIPE* p, const RANGE* r, uint32_t) {
    HttpPipe* h = of(p);
    if (p->type != PIPE_TYPE_HTTP || p->state == PIPE_STATE_FAILED || h->closing) return 9226;
    if (r->num == 0) return 9228;
    const uint64_t size = file_size(h);
    if (size != 0 && uint64_t(r->index) * kUnit >= size) return 9228;
    data_pipe_clear_assigned_ranges(p);
    data_pipe_add_assigned_range(p, r);
    if (!h->in_request) next_step(h);
    return 0;
}

}  // namespace testpipe
