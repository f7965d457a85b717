/*
 * Holds the network's open state and type for the process, and finds and caches the carrier proxy.
 * The state moves from closed to opening in pw_network_init, to open in pw_network_open, which
 * reports through the stored callback, and back to closed in pw_network_reset. The proxy is a
 * separate part with its own mutex; the network type matters to it only while the proxy is being
 * worked out.
 */
#include "engine/runtime/pw_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_socket.h"
#include "platform/device_facts.h"

namespace {

constexpr uint32_t kTypeWapOnly = 0x10004;

std::mutex g_net_mutex;
uint32_t g_access_point_id = 0;
int32_t g_state = PW_NET_STATE_CLOSED;
std::atomic<int32_t> g_opened{0};
std::atomic<uint32_t> g_type{0};
PW_NETWORK_CALLBACK g_callback = nullptr;

std::mutex g_proxy_mutex;
bool g_proxy_known = false;
uint32_t g_proxy_addr = 0;
uint16_t g_proxy_port = 0;

// The result is in network byte order, ready for sin_addr. Text that is not a dotted IPv4 address
// gives 0, which the proxy probe below takes as no address.
uint32_t parse_ipv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
    return a.s_addr;
}

// True when a TCP connection to address:port succeeds within wait_ms.
bool probe_connects(uint32_t address, uint16_t port, int32_t wait_ms) {
    int32_t sock = -1;
    if (pw_socket(AF_INET, SOCK_STREAM, 0, &sock) != 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    int32_t rc = pw_connect(sock, &sa);
    bool ok = (rc == 0);
    if (rc == PW_WOULD_BLOCK && wait_ms > 0) {
        pollfd p{sock, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, wait_ms);
        } while (n < 0 && errno == EINTR);
        // POLLOUT is raised for a refused connection too, so the pending error decides; a time-out
        // leaves n at 0.
        ok = n == 1 && pw_get_socket_error(sock) == 0;
    }
    pw_close_socket(sock);
    return ok;
}

}  // namespace

int32_t pw_network_init(uint32_t access_point_id, PW_NETWORK_CALLBACK callback) {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    g_access_point_id = access_point_id;
    // A repeated call before a reset changes only the access point id; the first callback and the
    // type stay.
    if (g_state == PW_NET_STATE_CLOSED) {
        g_state = PW_NET_STATE_OPENING;
        g_type.store(0, std::memory_order_release);
        g_callback = callback;
    }
    return 0;
}

int32_t pw_network_open(void) {
    PW_NETWORK_CALLBACK cb = nullptr;
    uint32_t ap = 0;
    {
        std::lock_guard<std::mutex> lock(g_net_mutex);
        if (g_state != PW_NET_STATE_OPENING) return 0;
        g_opened.store(1, std::memory_order_release);
        g_state = PW_NET_STATE_OPEN;
        cb = g_callback;
        ap = g_access_point_id;
    }
    // Called with the lock released, so the callback may use these functions without deadlocking
    // on g_net_mutex.
    if (cb != nullptr) cb(ap, 0, g_type.load(std::memory_order_acquire));
    return 0;
}

int32_t pw_network_get_state(void) {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    if (g_opened.load(std::memory_order_acquire)) g_state = PW_NET_STATE_OPEN;
    return g_state;
}

int32_t pw_network_is_open(void) {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    if (!g_opened.load(std::memory_order_acquire)) return 0;
    g_state = PW_NET_STATE_OPEN;
    return 1;
}

int32_t pw_network_reset(void) {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    g_state = PW_NET_STATE_CLOSED;
    g_type.store(0, std::memory_order_release);
    g_opened.store(0, std::memory_order_release);
    return 0;
}

uint32_t pw_get_network_type(void) { return g_type.load(std::memory_order_acquire); }

int32_t pw_set_network_type(uint32_t type) {
    g_type.store(type, std::memory_order_release);
    return 0;
}

int32_t pw_get_wap_proxy(uint32_t* address, uint16_t* port) {
    if (address == nullptr || port == nullptr) return ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    // The mutex stays locked during the probe, so other callers wait and then share the one
    // result. The probe address wins only when it accepts a connection in time; otherwise the
    // other address is kept, until pw_clear_wap_proxy.
    if (!g_proxy_known) {
        uint16_t proxy_port = device_facts_wap_proxy_port();
        uint32_t other = parse_ipv4(device_facts_wap_proxy_other());
        uint32_t chosen = other;
        if (pw_get_network_type() != kTypeWapOnly) {
            uint32_t probe = parse_ipv4(device_facts_wap_proxy_probe());
            if (probe != 0 && probe_connects(probe, proxy_port, device_facts_wap_proxy_probe_wait_ms())) {
                chosen = probe;
            }
        }
        g_proxy_addr = chosen;
        g_proxy_port = proxy_port;
        g_proxy_known = true;
    }
    *address = g_proxy_addr;
    *port = g_proxy_port;
    return 0;
}

void pw_clear_wap_proxy(void) {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    g_proxy_known = false;
    g_proxy_addr = 0;
    g_proxy_port = 0;
}

int32_t pw_connect_wap_proxy(int32_t sock) {
    uint32_t address = 0;
    uint16_t port = 0;
    int32_t rc = pw_get_wap_proxy(&address, &port);
    if (rc != 0) return rc;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Already in network order, unlike the port.
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return pw_connect(sock, &sa);
}
