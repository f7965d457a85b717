/*
 * Answers the engine's C calls from memory, so tests can drive the code above the engine without
 * real downloads; the HTTP GETs alone use a socket, on loopback. After an init, the creation calls
 * that make tasks go through create(), which files each task in a table of live tasks and in a
 * lasting log. Start, stop, delete and the queries work on the live table by task id. The
 * engine_double functions are the test's side: they choose status and error answers and read back
 * what was asked. All state is global and outlives a test, so reset() is what separates one from
 * the next.
 */
#include "engine_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
// Tasks the engine still knows, by id; g_mutex guards this map, g_all and g_next_id.
std::map<uint32_t, engine_double::Task> g_live;
// Copies taken at creation: later start, stop and status changes reach g_live only, and a delete
// or uninit removes nothing here.
std::vector<engine_double::Task> g_all;
uint32_t g_next_id = 1;
std::atomic<bool> g_running{false};
std::atomic<uint32_t> g_starts{0};
// While nonzero, every creation that reaches create() on a running engine returns this code; it
// stays in force until set to 0 or reset.
std::atomic<int32_t> g_fail{0};
std::atomic<int32_t> g_run_status{0};
std::atomic<uint32_t> g_http{0};
std::atomic<uint32_t> g_http_id{1};

// A request in flight: its end event is never delivered after its cancel.
struct Request {
    std::mutex m;
    bool cancelled = false;
};
std::mutex g_req_mutex;
std::map<uint32_t, std::shared_ptr<Request>> g_requests;

int32_t create(const char* how, const char* url, uint32_t url_len, const char* dir, uint32_t dir_len, const char* name,
               uint32_t name_len, const char* cookie, uint32_t cookie_len, uint64_t size, uint32_t* id) {
    // A stopped engine wins over a configured failure, and both return before an id is taken, so
    // refused creations leave no gap in the ids and no entry in either table.
    if (!g_running) return -1;
    if (int32_t f = g_fail.load()) return f;
    std::lock_guard<std::mutex> lock(g_mutex);
    engine_double::Task t;
    t.id = g_next_id++;
    t.how = how;
    // The text comes with explicit lengths, so no terminating NUL is needed; a null pointer leaves
    // the field empty.
    if (url) t.url.assign(url, url_len);
    if (dir) t.dir.assign(dir, dir_len);
    if (name) t.name.assign(name, name_len);
    if (cookie) t.cookie.assign(cookie, cookie_len);
    t.status.task_id = t.id;
    t.status.file_size = size;
    g_live[t.id] = t;
    g_all.push_back(t);
    *id = t.id;
    return 0;
}

// One GET to 127.0.0.1:port; the HTTP status or a socket error.
int32_t http_get(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return 9217;
    const int port = std::atoi(url.c_str() + prefix.size());
    const size_t path_at = url.find('/', prefix.size());
    const std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        return 9228;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(s, req.data(), req.size());
    std::string reply;
    char buf[1024];
    pollfd p{s, POLLIN, 0};
    // The 3 seconds apply to each wait, not to the whole reply. "Connection: close" asks the
    // server to hang up after the reply, which makes read return 0 and ends the loop without
    // waiting out the time.
    while (::poll(&p, 1, 3000) == 1) {
        const ssize_t n = ::read(s, buf, sizeof(buf));
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    // "HTTP/1.1 200" is 12 characters with the code at offset 9, so anything shorter has no full
    // status to parse. An empty reply, as after a poll time-out, ends here with 9248.
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 9247 + 1;
    const int code = std::atoi(reply.c_str() + 9);
    // Success is 0, as in the other engine calls; a 404 comes back as 404.
    return code == 200 ? 0 : code;
}

}  // namespace

namespace engine_double {

void reset() {
    // g_http_id and g_requests are left alone: request ids keep rising across resets, so an id
    // from an earlier test does not name a new request.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_live.clear();
    g_all.clear();
    g_next_id = 1;
    g_running = false;
    g_starts = 0;
    g_fail = 0;
    g_run_status = 0;
    g_http = 0;
}

std::vector<Task> tasks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_all;
}

uint32_t live_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<uint32_t>(g_live.size());
}

bool set_status(const std::string& name, uint32_t status, uint64_t received, uint64_t file_size, uint32_t failure) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lowest id wins when live tasks share a name, since the map is walked in id order. BT
    // tasks are created without a name and match only an empty one.
    for (auto& [id, t] : g_live) {
        if (t.name != name) continue;
        t.status.status = status;
        t.status.received = received;
        t.status.file_size = file_size;
        t.status.failure_code = failure;
        return true;
    }
    return false;
}

uint32_t engine_starts() { return g_starts; }
bool engine_running() { return g_running; }
void fail_creations(int32_t code) { g_fail = code; }
void set_run_status(int32_t status) { g_run_status = status; }
uint32_t http_requests() { return g_http; }

}  // namespace engine_double

// ---- the engine calls ----

int32_t ozr_engine_init(const void*) {
    if (g_running) return 3672;
    g_running = true;
    // Counts successful inits only; uninit does not lower it, so a stop followed by a new init
    // shows as 2.
    ++g_starts;
    return 0;
}
int32_t ozr_engine_uninit(void) {
    if (!g_running) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Live tasks end with the engine, but g_all and the id counter stay, so a restarted engine
    // does not reuse ids.
    g_live.clear();
    g_running = false;
    return 0;
}
int32_t ozr_engine_system_path_hook(void) { return 2058; }
int32_t oz_is_running(void) { return g_running ? 1 : 0; }
// The configured status shows only while the engine runs; otherwise the answer is 0.
int32_t oz_get_run_status(void) { return g_running ? g_run_status.load() : 0; }
int32_t oz_set_system_path(const char*) { return 0; }
int32_t oz_set_ui_version(const char*, int32_t, int32_t) { return 0; }
int32_t oz_set_version_changed(int32_t) { return 0; }

int32_t ozr_engine_create_new_task_by_url(const char* url, uint32_t url_length, const char*, uint32_t,
                                          const char* cookie, uint32_t cookie_length, const char* directory,
                                          uint32_t directory_length, const char* file_name, uint32_t file_name_length,
                                          uint32_t* task_id) {
    return create("new_url", url, url_length, directory, directory_length, file_name, file_name_length, cookie,
                  cookie_length, 0, task_id);
}
int32_t ozr_engine_create_continue_task_by_url(const char*, uint32_t, const char*, uint32_t, const char*, uint32_t,
                                               const char*, uint32_t, const char*, uint32_t, uint32_t*) {
    return g_running ? 4199 : -1;  // no download file to continue
}
int32_t ozr_engine_create_new_task_by_cid(const uint8_t*, uint64_t file_size, const char* file_name,
                                          uint32_t file_name_length, const char* directory, uint32_t directory_length,
                                          uint32_t* task_id) {
    // There is no URL to record; the size given here is what task info reports until set_status
    // changes it.
    return create("new_cid", nullptr, 0, directory, directory_length, file_name, file_name_length, nullptr, 0,
                  file_size, task_id);
}
int32_t ozr_engine_create_continue_task_by_cid(const uint8_t*, const char*, uint32_t, const char*, uint32_t,
                                               uint32_t*) {
    return g_running ? 4199 : -1;
}
int32_t ozr_engine_create_task_by_tcid(const uint8_t*, uint64_t file_size, const uint8_t*, const char* file_name,
                                       uint32_t file_name_length, const char* directory, uint32_t directory_length,
                                       uint32_t* task_id) {
    return create("tcid", nullptr, 0, directory, directory_length, file_name, file_name_length, nullptr, 0, file_size,
                  task_id);
}
int32_t ozr_engine_create_bt_task(const char* torrent_path, uint32_t path_length, const char* directory,
                                  uint32_t directory_length, const uint32_t*, uint32_t, uint32_t, uint32_t* task_id) {
    // The torrent path is kept in the task's url field.
    return create("bt", torrent_path, path_length, directory, directory_length, nullptr, 0, nullptr, 0, 0, task_id);
}
int32_t ozr_engine_create_emule_task(const char* link, uint32_t link_length, const char* directory,
                                     uint32_t directory_length, const char* file_name, uint32_t file_name_length,
                                     uint32_t* task_id) {
    return create("emule", link, link_length, directory, directory_length, file_name, file_name_length, nullptr, 0, 0,
                  task_id);
}

int32_t ozr_engine_start_task(uint32_t task_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_live.find(task_id);
    if (it == g_live.end()) return 4107;
    it->second.started = true;
    it->second.status.status = 1;
    return 0;
}
int32_t ozr_engine_stop_task(uint32_t task_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_live.find(task_id);
    if (it == g_live.end()) return 4107;
    it->second.stopped = true;
    return 0;
}
int32_t ozr_engine_delete_task(uint32_t task_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_live.erase(task_id) == 1 ? 0 : 4107;
}
int32_t ozr_engine_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_live.find(task_id);
    if (it == g_live.end()) return 4107;
    *out = it->second.status;
    return 0;
}
int32_t ozr_engine_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_live.find(task_id);
    if (it == g_live.end()) return 4107;
    // The reported name differs from the requested one by a ".vx" suffix.
    const std::string n = it->second.name + ".vx";
    // On entry *length is the buffer's capacity, on success the name's length without the NUL.
    // "a.vx" needs a capacity of 5; with 4 the call returns 4215 and writes nothing.
    if (n.size() >= *length) return 4215;
    std::memcpy(buffer, n.c_str(), n.size() + 1);
    *length = static_cast<uint32_t>(n.size());
    return 0;
}
int32_t ozr_engine_get_task_tcid(uint32_t, uint8_t*) { return 4219; }
int32_t ozr_engine_vod_set_no_disk(uint32_t) { return 0; }
int32_t ozr_engine_set_default_encoding_mode(uint32_t) { return 0; }
int32_t ozr_engine_set_max_tasks(uint32_t) { return 0; }
int32_t ozr_engine_set_limit_speed(int32_t, int32_t) { return 0; }
int32_t ozr_engine_set_max_task_connection(uint32_t) { return 0; }
int32_t ozr_engine_set_vod_buffer_time(uint32_t) { return 0; }
int32_t ozr_engine_set_vod_buffer_size(uint32_t) { return 0; }

int32_t ozr_engine_http_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id) {
    if (!g_running) return -1;
    ++g_http;
    const uint32_t id = g_http_id++;
    *request_id = id;
    // The thread may outlive this call and the caller's request, so it works on copies of the
    // fields.
    const std::string url(request->url, request->url_len);
    OZ_HTTP_CALLBACK cb = request->callback;
    void* user = request->user_data;
    auto r = std::make_shared<Request>();
    {
        std::lock_guard<std::mutex> lock(g_req_mutex);
        // Registered before the thread starts, so a cancel can find the request from the first
        // moment. The entry stays after the end event; a late cancel still returns 0.
        g_requests[id] = r;
    }
    std::thread([url, cb, user, id, r] {
        OZ_HTTP_EVENT e{};
        e.request_id = id;
        e.user_data = user;
        e.kind = 5;
        e.result = http_get(url);
        // The flag is tested and the callback run under one lock, so a cancel falls wholly before
        // or after the callback. The callback runs on this thread, must not cancel its own
        // request, which would take the same mutex twice, and may use the event only until it
        // returns.
        std::lock_guard<std::mutex> lock(r->m);
        if (!r->cancelled) cb(&e);
    }).detach();
    return 0;
}
int32_t ozr_engine_http_cancel(uint32_t request_id) {
    std::shared_ptr<Request> r;
    {
        std::lock_guard<std::mutex> lock(g_req_mutex);
        auto it = g_requests.find(request_id);
        if (it == g_requests.end()) return -1;
        r = it->second;
        // Erasing the entry makes a second cancel of the same id return -1; r keeps the record
        // alive.
        g_requests.erase(it);
    }
    // Waits for a callback already running, so none is running or still to come once this returns.
    // g_req_mutex is released by then, so other requests can start and be cancelled during the
    // wait.
    std::lock_guard<std::mutex> lock(r->m);
    r->cancelled = true;
    return 0;
}
