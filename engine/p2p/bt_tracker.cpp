/*
 * Sends tracker announces over HTTP one after another and turns the bencoded replies into peer and
 * result calls. A query puts a request in the queue and sees that a repeating timer runs; a tick
 * takes the head, builds the GET text and connects a pipe for it. Reply data comes back through
 * the pipe interface table, is parsed at once, and leaves its outcome in the request's status. The
 * next tick reads that status, calls the result handler and moves on to the next request. The
 * state is one global without a lock, so calls must stay on one thread.
 */
#include "engine/p2p/bt_tracker.h"

#include <cstdio>
#include <cstring>

#include "engine/kernel/data_manager.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/ptl.h"
#include "engine/kernel/res_query.h"
#include "engine/p2p/bencode.h"
#include "engine/p2p/bt_tracker_test_hooks.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "bt_tracker";

struct TrackerState {
    LIST queue;  // BT_TRACKER_REQ* waiting
    // The list is valid from init to uninit; the entry points test this flag before they follow
    // its sentinel pointers.
    uint32_t queue_ready = 0;
    BT_TRACKER_REQ* current = nullptr;
    RESOURCE* resource = nullptr;
    DATA_PIPE* pipe = nullptr;
    uint32_t timer = 0;  // 0 when not running
    uint32_t ticks = 0;  // ticks the current request has run
    uint32_t max_ticks = BT_TRACKER_MAX_TICKS;
    BT_TRACKER_PEER_CB peer_cb = nullptr;
    PIPE_INTERFACE iface{};
    PIPE_INTERFACE_OPS ops{};
};

TrackerState g;

// ---- the tracker's pipe interface ----

int32_t op_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t) { return http_pipe_change_range(pipe, range); }

int32_t op_copy_range(DATA_PIPE*, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = *in;
    return 0;
}

// A reply has no file behind it: the size reads as 0, and a size the pipe learns is ignored by
// op_set_file_size.
uint64_t op_get_file_size(DATA_PIPE*) { return 0; }

int32_t op_set_file_size(DATA_PIPE*, uint64_t) { return 0; }

// Reply buffers come from the data manager with a null first argument; op_free_data_buffer and
// op_put_data give them back the same way.
int32_t op_get_data_buffer(DATA_PIPE*, char** buffer, uint32_t* length) {
    return data_manager_get_data_buffer(nullptr, buffer, length);
}

int32_t op_free_data_buffer(DATA_PIPE*, char** buffer, uint32_t length) {
    return data_manager_free_data_buffer(nullptr, buffer, length);
}

// Past the null check this takes over the buffer: it is freed and the caller's pointer cleared
// whether or not the data was parsed. Data from an earlier pipe, or arriving after the status has
// left RUNNING, is dropped that way.
int32_t op_put_data(DATA_PIPE* pipe, const RANGE*, char** buffer, uint32_t data_length, uint32_t buffer_length,
                    RESOURCE*) {
    if (buffer == nullptr || *buffer == nullptr) return ERR_INVALID_ARGUMENT;
    // Only the first buffer of the current announce is read; a reply is one
    // bencoded value.
    if (g.current != nullptr && pipe == g.pipe && g.current->status == BT_TRACKER_RUNNING)
        bt_tracker_parse_reply(g.current, *buffer, data_length, buffer_length);
    data_manager_free_data_buffer(nullptr, buffer, buffer_length);
    *buffer = nullptr;
    return 0;
}

int32_t op_read_data(DATA_PIPE*, const RANGE*, PIPE_READ_CALLBACK, void*) { return 0; }

int32_t op_zero(DATA_PIPE*) { return 0; }

RANGE_LIST* op_get_checked_ranges(DATA_PIPE*) { return nullptr; }

void fill_interface() {
    g.ops.change_range = op_change_range;
    g.ops.range_to_pipe = op_copy_range;
    g.ops.range_from_pipe = op_copy_range;
    g.ops.get_file_size = op_get_file_size;
    g.ops.set_file_size = op_set_file_size;
    g.ops.get_data_buffer = op_get_data_buffer;
    g.ops.free_data_buffer = op_free_data_buffer;
    g.ops.put_data = op_put_data;
    g.ops.read_data = op_read_data;
    g.ops.notify_dispatch = op_zero;
    g.ops.check_file_type = op_zero;
    g.ops.get_checked_ranges = op_get_checked_ranges;
    pipe_interface_init(&g.iface, PIPE_KIND_P2SP, -1, nullptr, &g.ops);
}

// ---- requests ----

void free_req(BT_TRACKER_REQ* req) {
    if (req != nullptr) pw_free(req);
}

// Releases the pipe and the resource of the current request.
void release_transport() {
    // The pipe was created on the resource, so it goes first and does not outlive what it works
    // on.
    if (g.pipe != nullptr) {
        http_pipe_destroy(g.pipe);
        g.pipe = nullptr;
    }
    if (g.resource != nullptr) http_resource_destroy(&g.resource);
    g.resource = nullptr;
}

// Clearing the id also makes on_tick ignore a tick of the old timer still on its way, since its
// msg_id no longer matches.
void stop_timer() {
    if (g.timer != 0) asyn_cancel_timer(g.timer);
    g.timer = 0;
}

int32_t on_tick(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id);

int32_t start_timer() {
    if (g.timer != 0) return 0;
    uint32_t id = 0;
    const int32_t ret = asyn_start_timer(on_tick, -1, BT_TRACKER_TICK_MS, 0, nullptr, &id);
    if (ret == 0) g.timer = id;
    return ret;
}

// Declared ahead of finish because the two call each other: a request that cannot be started ends
// through finish, which starts the next.
void start_next();

// Ends the current request with code: its handler is told, the request, its
// pipe and its resource are freed; the next request starts at once, or the
// timer stops when none is left.
void finish(int32_t code) {
    BT_TRACKER_REQ* req = g.current;
    // Cleared before the handler runs, so that a bt_tracker_cancel for the same task from inside
    // the handler cannot find, and free, the request still in use here.
    g.current = nullptr;
    release_transport();
    if (req != nullptr) {
        LOG_DEBUG(kLog, "announce to %s ended: %d", req->announce_url, code);
        if (req->result_cb != nullptr) req->result_cb(req->task, code);
        free_req(req);
    }
    if (g.current != nullptr) return;  // the handler started one meanwhile
    if (list_size(&g.queue) != 0) {
        start_next();
    } else {
        stop_timer();
    }
}

// Takes the head of the queue and sends its announce through a new pipe.
void start_next() {
    void* data = nullptr;
    if (list_pop(&g.queue, &data) != 0 || data == nullptr) return;
    g.current = static_cast<BT_TRACKER_REQ*>(data);
    // The count belongs to one request, so time spent waiting in the queue does not use up its
    // limit.
    g.ticks = 0;
    BT_TRACKER_REQ* req = g.current;
    req->status = BT_TRACKER_RUNNING;
    char text[BT_TRACKER_MAX_ANNOUNCE + 1];
    uint32_t text_len = 0;
    int32_t ret = bt_tracker_build_announce(req, text, sizeof text, &text_len);
    // Each step runs when the ones before it succeeded, so ret keeps the first error. That code
    // goes to the result handler through finish, which also releases whatever pipe and resource
    // exist by then.
    if (ret == 0)
        ret = http_resource_create(req->announce_url, static_cast<uint32_t>(std::strlen(req->announce_url)), nullptr, 0,
                                   0, &g.resource);
    if (ret == 0) ret = http_pipe_create(nullptr, g.resource, &g.pipe);
    // The interface and the request text are set before connecting, so that the GET is ready and
    // reply data finds op_put_data.
    if (ret == 0) ret = data_pipe_set_interface(g.pipe, &g.iface);
    if (ret == 0) ret = http_pipe_set_request(g.pipe, text, text_len);
    if (ret == 0) ret = http_pipe_connect(g.pipe);
    if (ret == 0) {
        const RANGE whole{0, UINT32_MAX};
        ret = http_pipe_change_range(g.pipe, &whole);
    }
    if (ret != 0) {
        LOG_WARN(kLog, "announce to %s not started: %d", req->announce_url, ret);
        finish(ret);
    }
}

int32_t on_tick(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (errcode == MSG_CODE_CANCELLED || msg_id != g.timer) return 0;
    // Idle with a queue: either the first query since the timer started, or a cancel dropped the
    // current request.
    if (g.current == nullptr) {
        if (list_size(&g.queue) != 0) start_next();
        return 0;
    }
    // A failed pipe matters while no reply was read; a tracker that never
    // answers (or answers nothing) ends by the time limit, so that it does
    // not hold the queue.
    if (g.current->status == BT_TRACKER_RUNNING &&
        ((g.pipe != nullptr && g.pipe->state == PIPE_STATE_FAILED) || ++g.ticks > g.max_ticks)) {
        // With the default limit of 60, ticks 1 to 60 leave a silent request running and tick 61
        // fails it, about 61 seconds after its start. A failed pipe skips the count, so ticks
        // stays within the limit and the message names the connection.
        LOG_INFO(kLog, "announce to %s: %s", g.current->announce_url,
                 g.ticks > g.max_ticks ? "no reply in time" : "the connection failed");
        g.current->status = BT_TRACKER_FAILED;
    }
    // Reached in the same tick for a timeout or a failed pipe, and on the next tick for a reply
    // that bt_tracker_parse_reply rejected. A request still RUNNING waits on.
    if (g.current->status == BT_TRACKER_FAILED) {
        finish(-1);
    } else if (g.current->status == BT_TRACKER_PARSED) {
        finish(0);
    }
    return 0;
}

// ---- reply ----

// The peer list is bounded: a tracker that lists more than this many is
// read up to the bound.
bool take_peer(BT_TRACKER_REQ* req, uint32_t* count, uint32_t ip, uint16_t port) {
    if (*count >= BT_TRACKER_MAX_PEERS) return false;
    ++*count;
    if (g.peer_cb != nullptr) g.peer_cb(req->task, ip, port);
    return true;
}

// A compact list: 6 bytes a peer (IPv4 address and port, network order). A
// length that is not a multiple of 6 is not a peer list.
bool read_compact(BT_TRACKER_REQ* req, const BENCODE_VALUE* peers) {
    // An empty string with a data pointer passes and yields no peers; 13 bytes leave a remainder
    // of 1 and fail the whole announce.
    if (peers->str_data == nullptr || peers->str_len % 6 != 0) {
        LOG_WARN(kLog, "compact peer list of %u bytes", peers->str_len);
        return false;
    }
    uint32_t count = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(peers->str_data);
    for (uint32_t off = 0; off < peers->str_len; off += 6) {
        uint32_t ip = 0;
        // Copied as it stands, the address keeps the network order the peer handler expects. The
        // port is put together in host order: bytes 0x1A 0xE1 give 26 * 256 + 225 = 6881.
        std::memcpy(&ip, p + off, 4);
        const auto port = static_cast<uint16_t>((p[off + 4] << 8) | p[off + 5]);
        if (!take_peer(req, &count, ip, port)) {
            LOG_INFO(kLog, "peer list cut at %u peers", BT_TRACKER_MAX_PEERS);
            break;
        }
    }
    return true;
}

// A list of dictionaries with a string "ip" and an integer "port"; other
// elements are skipped.
void read_dict_list(BT_TRACKER_REQ* req, BENCODE_VALUE* peers) {
    uint32_t count = 0;
    for (LIST_NODE* n = peers->list_items.sentinel.next; n != &peers->list_items.sentinel; n = n->next) {
        auto* item = static_cast<BENCODE_VALUE*>(n->data);
        if (bencode_get_type(item) != BENCODE_DICT) continue;
        BENCODE_VALUE* ip_value = nullptr;
        BENCODE_VALUE* port_value = nullptr;
        bencode_dict_get(item, "ip", &ip_value);
        bencode_dict_get(item, "port", &port_value);
        if (bencode_get_type(ip_value) != BENCODE_STRING || bencode_get_type(port_value) != BENCODE_INT) continue;
        // The address is parsed as a C string, so its length must equal str_len, or bytes after an
        // embedded NUL would go unnoticed. A port over 65535 would be cut by the cast below, 65537
        // becoming 1.
        if (ip_value->str_data == nullptr || std::strlen(ip_value->str_data) != ip_value->str_len ||
            port_value->int_value > 65535)
            continue;
        uint32_t ip = 0;
        if (pw_parse_ip(ip_value->str_data, &ip) != 0) continue;
        if (!take_peer(req, &count, ip, static_cast<uint16_t>(port_value->int_value))) {
            LOG_INFO(kLog, "peer list cut at %u peers", BT_TRACKER_MAX_PEERS);
            break;
        }
    }
}

}  // namespace

// ---- test hooks ----

int32_t bt_tracker_build_announce(const BT_TRACKER_REQ* req, char* out, uint32_t out_size, uint32_t* len) {
    if (req == nullptr || out == nullptr || len == nullptr || out_size < BT_TRACKER_MAX_ANNOUNCE + 1)
        return ERR_GENERIC;
    URL_INFO url{};
    if (url_parse(req->announce_url, static_cast<uint32_t>(strnlen(req->announce_url, BT_TRACKER_MAX_URL)), &url) != 0)
        return ERR_GENERIC;
    // Room for the worst case, 20 bytes of three characters each, plus a NUL. hash_len goes in as
    // the room, 60, and comes back as the length used; bt_url_escape writes no terminator.
    char hash[20 * 3 + 1] = {};
    int32_t hash_len = sizeof hash - 1;
    if (bt_url_escape(req->info_hash, 20, hash, &hash_len) != 0) return ERR_GENERIC;
    char peer_id[20];
    if (bt_get_peer_id(peer_id, sizeof peer_id) != 0) return ERR_GENERIC;
    char id[20 * 3 + 1] = {};
    int32_t id_len = sizeof id - 1;
    if (bt_url_escape(reinterpret_cast<const uint8_t*>(peer_id), 20, id, &id_len) != 0) return ERR_GENERIC;
    char ip[16] = {};
    pw_ip_to_text(pw_get_local_ip(), ip, sizeof ip);
    // An announce URL that carries a query of its own (a key of the user)
    // keeps it, and the parameters follow it.
    const char sep = std::strchr(url.path, '?') != nullptr ? '&' : '?';
    // compact=1 asks for the 6-byte form, yet a tracker may answer with dictionaries, so
    // bt_tracker_parse_reply takes both.
    const int n = std::snprintf(out, out_size,
                                "GET %s%cinfo_hash=%.*s&peer_id=%.*s&ip=%s&port=%u&uploaded=0&downloaded=0"
                                "&left=289742100&numwant=200&key=%d&compact=1&event=%s HTTP/1.0\r\nHost: %s\r\n"
                                "User-Agent: Bittorrent\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n"
                                "Connection: closed\r\n\r\n",
                                url.path, sep, hash_len, hash, id_len, id, ip,
                                static_cast<unsigned>(ptl_get_tcp_port()), pw_rand(), "started", url.host);
    // snprintf returns the length the full text would have. 1024 characters still pass; a longer
    // text was cut in out and is refused instead of sent, with *len left untouched.
    if (n < 0 || static_cast<uint32_t>(n) > BT_TRACKER_MAX_ANNOUNCE) return ERR_GENERIC;
    *len = static_cast<uint32_t>(n);
    return 0;
}

void bt_tracker_parse_reply(BT_TRACKER_REQ* req, char* data, uint32_t data_len, uint32_t capacity) {
    if (req == nullptr) return;
    // Failure is the starting value, so the early returns below leave the request failed.
    req->status = BT_TRACKER_FAILED;
    if (data == nullptr || data_len == 0 || capacity < data_len) return;
    BENCODE_PARSER* parser = nullptr;
    if (bencode_parser_create(data, capacity, data_len, &parser) != 0) {
        LOG_WARN(kLog, "reply of %u bytes not readable", data_len);
        return;
    }
    BENCODE_VALUE* root = nullptr;
    const int32_t ret = bencode_parse_value(parser, &root);
    bencode_parser_destroy(parser);
    if (ret != 0 || bencode_get_type(root) != BENCODE_DICT) {
        LOG_WARN(kLog, "reply from %s is not a dictionary (%d)", req->announce_url, ret);
        bencode_dict_destroy(root);
        return;
    }
    BENCODE_VALUE* reason = nullptr;
    BENCODE_VALUE* peers = nullptr;
    bencode_dict_get(root, "failure reason", &reason);
    bencode_dict_get(root, "peers", &peers);
    // A failure reason wins even when a peers key is there too, and a reply without peers counts
    // as refused.
    if (reason != nullptr || peers == nullptr) {
        LOG_INFO(kLog, "tracker %s refused: %s", req->announce_url,
                 bencode_get_type(reason) == BENCODE_STRING && reason->str_data != nullptr ? reason->str_data
                                                                                           : "no peers key");
        bencode_dict_destroy(root);
        return;
    }
    // Only a malformed compact string makes this false: a list with no usable element, or peers of
    // another type, still ends as parsed.
    bool ok = true;
    switch (bencode_get_type(peers)) {
        case BENCODE_STRING:
            ok = read_compact(req, peers);
            break;
        case BENCODE_LIST:
            read_dict_list(req, peers);
            break;
        default:
            break;
    }
    bencode_dict_destroy(root);
    // The request is not finished here: this runs inside the pipe's put_data call, and finish
    // would destroy that pipe. The next tick does it.
    req->status = ok ? BT_TRACKER_PARSED : BT_TRACKER_FAILED;
}

// The pointer is good until the request ends or is cancelled, as both free it.
const BT_TRACKER_REQ* bt_tracker_current(void) { return g.current; }

uint32_t bt_tracker_queued(void) { return g.queue_ready != 0 ? list_size(&g.queue) : 0; }

int32_t bt_tracker_timer_running(void) { return g.timer != 0 ? 1 : 0; }

void bt_tracker_set_max_ticks(uint32_t ticks) { g.max_ticks = ticks; }

// ---- interface ----

int32_t bt_tracker_init(void) {
    // Comes first so that a failure leaves the tracker state untouched. The fields below are
    // overwritten, not released, so a second init needs an uninit before it. peer_cb is not reset:
    // a handler set before init stays.
    const int32_t ret = bencode_module_init();
    if (ret != 0) return ret;
    list_init(&g.queue);
    g.queue_ready = 1;
    g.current = nullptr;
    g.resource = nullptr;
    g.pipe = nullptr;
    g.timer = 0;
    g.max_ticks = BT_TRACKER_MAX_TICKS;
    fill_interface();
    return 0;
}

int32_t bt_tracker_uninit(void) {
    if (g.queue_ready == 0) return 0;
    void* data = nullptr;
    while (list_pop(&g.queue, &data) == 0 && data != nullptr) {
        free_req(static_cast<BT_TRACKER_REQ*>(data));
        data = nullptr;
    }
    release_transport();
    free_req(g.current);
    g.current = nullptr;
    stop_timer();
    g.queue_ready = 0;
    bencode_module_uninit();
    return 0;
}

int32_t bt_tracker_set_peer_callback(BT_TRACKER_PEER_CB callback) {
    g.peer_cb = callback;
    return 0;
}

int32_t bt_tracker_query(void* task, BT_TRACKER_RESULT_CB result_cb, const char* announce_url,
                         const uint8_t* info_hash) {
    if (result_cb == nullptr || announce_url == nullptr || info_hash == nullptr) return ERR_GENERIC;
    const size_t url_len = strnlen(announce_url, BT_TRACKER_MAX_URL);
    // strnlen gives 1024 when there is no NUL within that many bytes, so 1023 characters is the
    // longest URL that fits with its NUL.
    if (url_len >= BT_TRACKER_MAX_URL) return ERR_GENERIC;
    if (g.queue_ready == 0) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    if (pw_malloc(sizeof(BT_TRACKER_REQ), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* req = static_cast<BT_TRACKER_REQ*>(mem);
    // The zeroed block supplies the NUL behind the URL, which is copied without one.
    std::memset(req, 0, sizeof *req);
    req->result_cb = result_cb;
    req->task = task;
    std::memcpy(req->announce_url, announce_url, url_len);
    std::memcpy(req->info_hash, info_hash, 20);
    req->status = BT_TRACKER_RUNNING;
    // Requests are not compared: a task may be queued more than once, and bt_tracker_cancel
    // removes them together.
    int32_t ret = list_push(&g.queue, req);
    if (ret != 0) {
        free_req(req);
        return ret;
    }
    // A tick starts the announce, so the result handler never runs inside this call. If the timer
    // does not start, the request stays queued and the next query tries the timer again.
    ret = start_timer();
    if (ret != 0) LOG_WARN(kLog, "tracker timer not started: %d", ret);
    return 0;
}

int32_t bt_tracker_cancel(void* task) {
    if (g.queue_ready == 0) return 0;
    LIST_NODE* n = g.queue.sentinel.next;
    while (n != &g.queue.sentinel) {
        LIST_NODE* next = n->next;
        auto* req = static_cast<BT_TRACKER_REQ*>(n->data);
        if (req->task == task) {
            list_erase(&g.queue, n);
            free_req(req);
        }
        n = next;
    }
    if (g.current != nullptr && g.current->task == task) {
        release_transport();
        free_req(g.current);
        g.current = nullptr;
    }
    // Nothing starts here: a queued request of another task waits for the
    // next tick.
    if (g.current == nullptr && list_size(&g.queue) == 0) stop_timer();
    return 0;
}

const RES_QUERY_TRACKER_OPS* bt_tracker_res_query_ops(void) {
    static constexpr RES_QUERY_TRACKER_OPS kOps{bt_tracker_init, bt_tracker_uninit, bt_tracker_query, bt_tracker_cancel,
                                                bt_tracker_set_peer_callback};
    return &kOps;
}

int32_t res_query_bt_tracker_is_querying(void* task) {
    // Inside the task's own result handler this no longer matches, since finish clears current
    // first.
    if (g.current != nullptr && g.current->task == task) return 1;
    if (g.queue_ready == 0) return 0;
    for (LIST_NODE* n = g.queue.sentinel.next; n != &g.queue.sentinel; n = n->next)
        if (static_cast<BT_TRACKER_REQ*>(n->data)->task == task) return 1;
    return 0;
}
