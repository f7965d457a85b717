// The download manager's plain HTTP GET for the report queue tests: the
// engine's HTTP requests are not built yet, so each request is a real GET to
// 127.0.0.1 made on a thread of its own and ended with a kind-5 event, after
// the same engine start the real request needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_http_job.h"

namespace {

// A request in flight: its end event is never delivered after its cancel.
struct Request {
    std::mutex m;
    bool cancelled = false;
};

std::mutex g_mutex;
std::map<uint32_t, std::shared_ptr<Request>> g_requests;
std::atomic<uint32_t> g_next{1};

// One GET; 0 for 200, another HTTP status, or 9228 when nothing answers.
int32_t http_get(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return 9217;
    const int port = std::atoi(url.c_str() + prefix.size());
    const size_t path_at = url.find('/', prefix.size());
    const std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    while (::poll(&p, 1, 3000) == 1) {
        const ssize_t n = ::read(s, buf, sizeof(buf));
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 9248;
    const int code = std::atoi(reply.c_str() + 9);
    return code == 200 ? 0 : code;
}

}  // namespace

int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t) {
    if (request == nullptr || request_id == nullptr) return 1624;
    if (!em_is_oz_running()) {
        const int32_t rc = dm_start_engine();
        if (rc != 0) return rc;
        if (!em_is_oz_running()) return -1;
    }
    const uint32_t id = g_next++;
    *request_id = id;
    const std::string url(request->url, request->url_len);
    OZ_HTTP_CALLBACK cb = request->callback;
    void* user = request->user_data;
    auto r = std::make_shared<Request>();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_requests[id] = r;
    }
    std::thread([url, cb, user, id, r] {
        OZ_HTTP_EVENT e{};
        e.request_id = id;
        e.user_data = user;
        e.kind = 5;
        e.result = http_get(url);
        std::lock_guard<std::mutex> lock(r->m);
        if (!r->cancelled) cb(&e);
    }).detach();
    return 0;
}

int32_t ozr_http_plain_cancel(uint32_t request_id) {
    std::shared_ptr<Request> r;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_requests.find(request_id);
        if (it == g_requests.end()) return -1;
        r = it->second;
        g_requests.erase(it);
    }
    std::lock_guard<std::mutex> lock(r->m);
    r->cancelled = true;
    return 0;
}
