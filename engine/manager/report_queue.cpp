/*
 * Sends report URLs as plain GET requests and keeps in a file those that did not get through. A
 * new report is started at once and joins the list in flight; on_event notes its end from the
 * engine thread through the report's atomics, and report_queue_tick later reads them to drop,
 * retry or store it. Each tick then starts some of the stored URLs as new reports. Apart from
 * those atomics and the reply buffer, the state belongs to one thread. report_queue_init must run
 * before URLs are accepted.
 */
#include "engine/manager/report_queue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_http_job.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/treefile.h"

namespace {

constexpr int32_t kSent = 3;
constexpr int32_t kFailed = 4;
// A result in this list counts as delivered, so its URL is neither retried nor stored; any other
// result is a failure.
constexpr int32_t kSentCodes[] = {0, 54, 204, 304, 9247};

// While its request runs the engine holds pointers to the record, its url and its reply buffer. It
// must therefore not move or be freed before the request ended or was cancelled, which is why the
// list holds it by unique_ptr.
struct Report {
    uint32_t request_id = 0;
    std::atomic<int32_t> reply_code{0};
    std::atomic<int32_t> state{1};  // 1 sent off, 3 done, 4 failed
    // True until the one immediate retry has been used.
    bool retry = true;
    std::string url;
    char reply[REPORT_REPLY_BUFFER];
};

struct Queue {
    bool inited = false;
    std::list<std::unique_ptr<Report>> in_flight;
    uint32_t file_id = 0;
    bool seeded = false;
};

Queue g;

int32_t on_event(OZ_HTTP_EVENT* event) {
    if (event == nullptr || event->kind != 5) return 0;
    auto* r = static_cast<Report*>(event->user_data);
    bool sent = false;
    for (int32_t c : kSentCodes) sent = sent || event->result == c;
    r->reply_code.store(event->result);
    // Stored last and with release order: the tick that reads the state with acquire also sees the
    // reply code written before it.
    r->state.store(sent ? kSent : kFailed, std::memory_order_release);
    return 0;
}

// Serves first tries and retries alike. The state is reset before the request goes off, since its
// end may be recorded before the call returns.
int32_t start(Report* r) {
    OZ_HTTP_REQUEST req{};
    req.url = r->url.c_str();
    req.url_len = static_cast<uint32_t>(r->url.size());
    req.recv_buf = r->reply;
    req.recv_buf_len = sizeof(r->reply);
    req.callback = on_event;
    req.user_data = r;
    req.timeout_s = REPORT_TIMEOUT;
    req.priority = -1;
    r->state.store(1);
    return ozr_http_plain_get(&req, &r->request_id, 0);
}

int32_t open_file() {
    // An id that treefile no longer knows is given up and the file is opened again.
    if (g.file_id != 0 && treefile_find(g.file_id) != nullptr) return 0;
    g.file_id = 0;
    return treefile_open(REPORT_FILE_NAME, 1, &g.file_id);
}

void store(const std::string& url) {
    if (open_file() != 0) return;
    uint32_t node = 0;
    treefile_add_node(g.file_id, g.file_id, "u", 1, url.data(), static_cast<uint32_t>(url.size()), &node);
}

// Called before a report is freed or started again, because the engine still holds its address.
// Clearing the id makes a second call harmless.
void cancel(Report* r) {
    if (r->request_id != 0) ozr_http_plain_cancel(r->request_id);
    r->request_id = 0;
}

void send_stored() {
    if (!ozr_is_network_ok(1) || pw_get_network_type() == 0) return;
    if (!treefile_exists(REPORT_FILE_NAME) || open_file() != 0) return;
    for (uint32_t i = 0; i < REPORT_STORED_PER_TICK; ++i) {
        uint32_t node = 0;
        // The first child is taken on each turn, as nodes started or rejected below have been
        // removed.
        if (treefile_get_first_child(g.file_id, g.file_id, &node) != 0 || node == 0) return;
        char buf[REPORT_URL_MAX + 1] = {};
        uint32_t len = REPORT_URL_MAX;
        // An unreadable, empty or oversized node is removed; left in place it would stay first and
        // block the URLs behind it.
        if (treefile_get_node_data(g.file_id, node, buf, &len) != 0 || len == 0 || len > REPORT_URL_MAX) {
            treefile_remove_node(g.file_id, node);
            continue;
        }
        auto r = std::make_unique<Report>();
        r->url.assign(buf, len);
        // The node stays in the file when the start fails, and the batch ends until the next tick.
        if (start(r.get()) != 0) return;
        treefile_remove_node(g.file_id, node);
        g.in_flight.push_back(std::move(r));
    }
}

}  // namespace

// The file is not opened here; open_file does that when it is first needed.
int32_t report_queue_init(void) {
    g.in_flight.clear();
    g.file_id = 0;
    g.inited = true;
    return 0;
}

int32_t report_queue_uninit(void) {
    for (auto& r : g.in_flight) {
        cancel(r.get());
        // a report not known to be sent waits in the file for the next run
        if (r->state.load(std::memory_order_acquire) != kSent) store(r->url);
    }
    g.in_flight.clear();
    if (g.file_id != 0) treefile_close(g.file_id);
    g.file_id = 0;
    g.inited = false;
    return 0;
}

int32_t report_queue_send_url(const char* url, uint32_t length) {
    if (!g.inited || url == nullptr || length == 0 || length > REPORT_URL_MAX) return ERR_INVALID_ARGUMENT;
    auto r = std::make_unique<Report>();
    r->url.assign(url, length);
    if (start(r.get()) != 0) {
        // Storing the URL counts as success for the caller, who gets 0.
        store(r->url);
        return 0;
    }
    g.in_flight.push_back(std::move(r));
    return 0;
}

int32_t report_queue_post(const char* data, uint32_t length) {
    if (data == nullptr || length >= 1024) return ERR_INVALID_ARGUMENT;
    if (!g.seeded) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        g.seeded = true;
    }
    char host[256];
    std::snprintf(host, sizeof(host), "%s", REPORT_HOST_DEFAULT);
    ozr_settings_get_str(REPORT_HOST_KEY, host);
    int32_t port = REPORT_PORT_DEFAULT;
    ozr_settings_get_int(REPORT_PORT_KEY, &port);
    // A port setting outside 1 to 65535 falls back to the default.
    if (port <= 0 || port > 65535) port = REPORT_PORT_DEFAULT;
    char url[2048];
    const int n = std::snprintf(url, sizeof(url), "http://%s:%u/?%.*s&rd=%u", host, static_cast<unsigned>(port),
                                static_cast<int>(length), data, static_cast<unsigned>(std::rand() % 1000));
    // snprintf returns the length it wanted to write, so this one test covers both a cut text and
    // a URL over the limit.
    if (n <= 0 || static_cast<uint32_t>(n) > REPORT_URL_MAX) return ERR_INVALID_ARGUMENT;
    return report_queue_send_url(url, static_cast<uint32_t>(n));
}

int32_t report_queue_feedback(const char* data, uint32_t length) {
    if (data == nullptr || length == 0 || length > REPORT_URL_MAX) return ERR_INVALID_ARGUMENT;
    return report_queue_send_url(data, length);
}

int32_t report_queue_post_named(const char* name, const char* text) {
    if (name == nullptr || text == nullptr) return ERR_INVALID_ARGUMENT;
    char buf[1024];
    const int n = std::snprintf(buf, sizeof(buf), "u=%s&%s", name, text);
    if (n <= 0 || n >= static_cast<int>(sizeof(buf))) return ERR_INVALID_ARGUMENT;
    return report_queue_post(buf, static_cast<uint32_t>(n));
}

// Handles each report by its state: a first failure is started again at once, a sent or twice
// failed one leaves the list, and a running one stays.
int32_t report_queue_tick(void) {
    if (!g.inited) return 0;
    for (auto it = g.in_flight.begin(); it != g.in_flight.end();) {
        Report* r = it->get();
        const int32_t s = r->state.load(std::memory_order_acquire);
        if (s == kFailed && r->retry) {
            r->retry = false;
            cancel(r);
            if (start(r) == 0) {
                ++it;
                continue;
            }
            // cannot start again: kept for a later run
            store(r->url);
            it = g.in_flight.erase(it);
        } else if (s == kSent || s == kFailed) {
            cancel(r);
            // a report that failed twice is kept for a later tick, not lost
            if (s == kFailed) store(r->url);
            it = g.in_flight.erase(it);
        } else {
            ++it;
        }
    }
    // Runs after the sweep, so a URL stored just above can go out again in this same tick, as a
    // new report with its own retry.
    send_stored();
    return 0;
}

uint32_t report_queue_in_flight(void) { return static_cast<uint32_t>(g.in_flight.size()); }

uint32_t report_queue_stored(void) {
    if (!treefile_exists(REPORT_FILE_NAME) || open_file() != 0) return 0;
    uint32_t n = 0, node = 0;
    if (treefile_get_first_child(g.file_id, g.file_id, &node) != 0) return 0;
    while (node != 0) {
        ++n;
        uint32_t next = 0;
        // A read error ends the walk, and the nodes counted so far are returned.
        if (treefile_get_next_sibling(g.file_id, node, &next) != 0) break;
        node = next;
    }
    return n;
}
