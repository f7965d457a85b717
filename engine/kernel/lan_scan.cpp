// LAN server scan.
#include "engine/kernel/lan_scan.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "lan_scan";
// The limit covers the whole line, "Cookie:" included; with the terminator, LAN_SERVER's cookie
// array needs at least 256 bytes.
constexpr uint32_t kCookieMax = 255;

struct KNOWN {
    uint32_t ip;
    uint32_t port;
    uint32_t reported;
};

// One heap block per connection attempt. The request and reply buffers live in it because the
// socket calls use them until their callback runs, so it must not be freed while a call is
// pending.
struct PROBE {
    int32_t sock;
    uint32_t ip;    // network order
    uint32_t port;  // host order
    uint32_t gen;
    LAN_SERVER_HANDLER handler;
    char request[1024];
    char reply[LAN_SCAN_REPLY_SIZE + 1];
};

struct STATE {
    uint32_t state;
    uint32_t first;
    uint32_t last;
    uint32_t next;       // next address to probe (host order)
    uint32_t exhausted;  // 1 once the last address was probed
    uint32_t first_port;
    uint32_t last_port;
    uint32_t outstanding;  // probes awaiting their connect result
    uint32_t open;         // sockets open after a connect
    // Number of the current scan, copied into each probe. It goes up when a scan starts and
    // whenever one goes idle with sockets possibly still open.
    uint32_t gen;
    LAN_SERVER_HANDLER server_handler;
    LAN_SCAN_DONE_HANDLER done_handler;
    KNOWN known[LAN_SCAN_MAX_KNOWN];
    uint32_t known_count;
};

STATE g{};

int32_t start_probe(uint32_t ip_host, uint32_t port);
int32_t run_batch();

bool current(const PROBE* p) { return p->gen == g.gen; }

void free_probe(PROBE* p) {
    if (p->sock >= 0) socket_close(p->sock);
    pw_free(p);
}

// The state changes before the handler runs, so the handler sees LAN_SCAN_DONE and lan_scan_start
// would not refuse it as busy.
void finish(int32_t result) {
    g.state = LAN_SCAN_DONE;
    if (g.done_handler != nullptr) g.done_handler(result);
}

// After a connect result (step 7).
void after_connect_result() {
    // Waits for the whole batch: with 64 probes started, the first 63 results return here and the
    // 64th starts the next batch.
    if (g.outstanding != 0) return;
    if (g.state == LAN_SCAN_SCANNING) {
        if (!g.exhausted) {
            const int32_t ret = run_batch();
            // A start error ends the scan only if nothing is left in flight. Otherwise the
            // remaining callbacks carry it on, and the address that failed is passed over.
            if (ret != 0 && g.outstanding == 0 && g.open == 0) finish(ret);
            return;
        }
        if (g.open == 0) finish(0);
    } else if (g.state == LAN_SCAN_STOPPING) {
        g.state = LAN_SCAN_IDLE;
        ++g.gen;  // the sockets still open end without effect
    }
}

// A socket that was open closes (step 8).
void socket_ended(PROBE* p) {
    // Read before free_probe, since the probe's memory is gone afterwards.
    const bool mine = current(p);
    free_probe(p);
    if (!mine) return;
    if (g.open > 0) --g.open;
    if (g.state == LAN_SCAN_SCANNING && g.exhausted && g.open == 0 && g.outstanding == 0) finish(0);
}

// Digits from text up to ";" (or end) as a number.
uint32_t number_at(const char* text, const char* end) {
    uint32_t v = 0;
    for (const char* c = text; c < end && *c >= '0' && *c <= '9'; ++c) v = v * 10 + uint32_t(*c - '0');
    return v;
}

const char* find_text(const char* from, const char* end, const char* what) {
    const size_t n = std::strlen(what);
    for (const char* c = from; c + n <= end; ++c)
        if (std::memcmp(c, what, n) == 0) return c;
    return nullptr;
}

const char* find_char(const char* from, const char* end, char ch) {
    for (const char* c = from; c < end; ++c)
        if (*c == ch) return c;
    return nullptr;
}

void report(PROBE* p, const char* reply) {
    // The reply must be terminated, which on_recv sees to. A reply without a "Cookie:" line is
    // dropped without a report.
    const char* at = std::strstr(reply, "Cookie:");
    if (at == nullptr) return;
    const char* eol = std::strstr(at, "\r\n");
    size_t len = eol != nullptr ? static_cast<size_t>(eol - at) : std::strlen(at);
    if (len > kCookieMax) len = kCookieMax;
    LAN_SERVER s{};
    s.kind = 0;
    s.ip = p->ip;
    s.port = p->port;
    std::memcpy(s.cookie, at, len);
    s.cookie[len] = '\0';
    inet_ntop(AF_INET, &p->ip, s.ip_text, sizeof(s.ip_text));
    lan_scan_parse_cookie(s.cookie, static_cast<uint32_t>(len), &s);
    // A server is identified by address and port together, so two ports on one host count as two
    // servers.
    for (uint32_t i = 0; i < g.known_count; ++i) {
        if (g.known[i].ip == p->ip && g.known[i].port == p->port) {
            if (g.known[i].reported) return;
            g.known[i].reported = 1;
            if (p->handler != nullptr) p->handler(&s);
            return;
        }
    }
    // Once the table holds LAN_SCAN_MAX_KNOWN entries, further servers are still reported but no
    // longer remembered.
    if (g.known_count < LAN_SCAN_MAX_KNOWN) g.known[g.known_count++] = KNOWN{p->ip, p->port, 1};
    if (p->handler != nullptr) p->handler(&s);
}

int32_t on_recv(int32_t err, uint32_t, char*, uint32_t bytes, void* user) {
    auto* p = static_cast<PROBE*>(user);
    if (err == 0 && bytes > 0 && current(p) && g.state == LAN_SCAN_SCANNING) {
        // The buffer has one byte more than the receive limit, so a full 1024-byte reply still has
        // room for its terminator at index 1024.
        p->reply[bytes < LAN_SCAN_REPLY_SIZE ? bytes : LAN_SCAN_REPLY_SIZE] = '\0';
        report(p, p->reply);
    }
    socket_ended(p);
    return 0;
}

int32_t on_sent(int32_t err, uint32_t, char*, uint32_t, void* user) {
    auto* p = static_cast<PROBE*>(user);
    if (err != 0) {
        // Step 4: the same address on the next port.
        if (current(p) && g.state == LAN_SCAN_SCANNING && p->port < g.last_port) {
            // The new probe starts before this one ends. It raises g.outstanding, which keeps
            // socket_ended from finishing the scan in between. With ports 80 to 82, a failed send
            // on 80 leads to 81, and one on 82 to no further attempt.
            const int32_t ret = start_probe(ntohl(p->ip), p->port + 1);
            if (ret != 0) LOG_WARN(kLog, "a probe could not start: %d", ret);
        }
        socket_ended(p);
        return 0;
    }
    const int32_t ret = socket_recv_some_unlimited(p->sock, p->reply, LAN_SCAN_REPLY_SIZE, on_recv, p);
    if (ret != 0) socket_ended(p);
    return 0;
}

// The device text with anything that could end a header line replaced.
void header_safe(char* s) {
    for (; *s != '\0'; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) *s = '_';
}

void build_request(PROBE* p) {
    char os[64] = {}, name[64] = {}, model[64] = {}, peer[32] = {};
    char ui[SETTINGS_TEXT_SIZE] = {};
    pw_get_os_version(os, sizeof(os));
    pw_get_device_name(name, sizeof(name));
    pw_get_device_model(model, sizeof(model));
    pw_get_peer_id(peer, PW_PEER_ID_LEN);
    settings_get_str("system.ui_version", ui);
    int32_t w = 0, h = 0;
    pw_get_screen_size(&w, &h);
    for (char* s : {os, name, model, peer, ui}) header_safe(s);
    char cookie[512];
    // snprintf cuts the cookie at 511 characters, which leaves room in the 1024-byte request for
    // the other headers and the closing blank line.
    std::snprintf(cookie, sizeof(cookie), "TE=%s,%dx%d&%s&%s&%s&peerid=%s", os, w, h, ui, name, model, peer);
    char ip[16] = {};
    inet_ntop(AF_INET, &p->ip, ip, sizeof(ip));
    std::snprintf(p->request, sizeof(p->request),
                  "GET /qe_server_info HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Mozilla/4.0\r\nConnection: "
                  "Keep-Alive\r\nAccept: */*\r\nCookie: %s\r\n\r\n\r\n",
                  ip, p->port, cookie);
}

int32_t on_connect(int32_t err, uint32_t, void* user) {
    auto* p = static_cast<PROBE*>(user);
    // Kept in a local because p may already be freed when the last check below needs it.
    const bool mine = current(p);
    if (mine && g.outstanding > 0) --g.outstanding;
    if (err != 0 || !mine || g.state != LAN_SCAN_SCANNING) {
        free_probe(p);  // step 3: the socket is closed
    } else {
        ++g.open;
        build_request(p);
        const int32_t ret =
            socket_send_unlimited(p->sock, p->request, static_cast<uint32_t>(std::strlen(p->request)), on_sent, p);
        // A send that fails at once takes the same path as one that fails later, including the try
        // on the next port and the release of the probe.
        if (ret != 0) on_sent(ret, 0, nullptr, 0, p);
    }
    if (mine) after_connect_result();
    return 0;
}

int32_t start_probe(uint32_t ip_host, uint32_t port) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(PROBE), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    auto* p = static_cast<PROBE*>(mem);
    std::memset(p, 0, sizeof(PROBE));
    p->sock = -1;
    p->ip = htonl(ip_host);
    p->port = port;
    p->gen = g.gen;
    p->handler = g.server_handler;
    ret = socket_create(&p->sock, SOCKET_TYPE_STREAM);
    if (ret != 0) {
        p->sock = -1;
        free_probe(p);
        return ret;
    }
    const PW_SOCKADDR to{AF_INET, htons(static_cast<uint16_t>(port)), p->ip};
    // Counted before the call, so the total is already right if on_connect runs inside it; a
    // failed start takes the count back.
    ++g.outstanding;
    ret = socket_connect_timeout(p->sock, &to, LAN_SCAN_CONNECT_TIMEOUT_MS, on_connect, p);
    if (ret != 0) {
        --g.outstanding;
        free_probe(p);
        return ret;
    }
    return 0;
}

// Step 1: up to 64 consecutive addresses after the last one probed.
int32_t run_batch() {
    for (uint32_t i = 0; i < LAN_SCAN_BATCH && !g.exhausted; ++i) {
        const uint32_t ip = g.next;
        // Comparing before the increment keeps g.next from passing g.last, even at
        // 255.255.255.255. A range of 254 addresses goes out as 64, 64, 64 and 62, and the last
        // probe sets exhausted.
        if (ip == g.last) {
            g.exhausted = 1;
        } else {
            ++g.next;
        }
        const int32_t ret = start_probe(ip, g.first_port);
        if (ret != 0) return ret;
    }
    return 0;
}

}  // namespace

// Example: "Cookie: version=1&2.5;file_num=12;password=1" gives version "2.5", file_num 12 and
// has_password 1. The version is the text between the first "&" after "version=" and the next ";".
// A field that is not found stays empty or 0.
void lan_scan_parse_cookie(const char* line, uint32_t len, LAN_SERVER* server) {
    if (line == nullptr || server == nullptr) return;
    const char* end = line + len;
    server->version[0] = '\0';
    server->file_num = 0;
    server->has_password = 0;
    if (const char* v = find_text(line, end, "version=")) {
        const char* amp = find_char(v, end, '&');
        if (amp != nullptr) {
            const char* semi = find_char(amp + 1, end, ';');
            const char* stop = semi != nullptr ? semi : end;
            size_t n = static_cast<size_t>(stop - (amp + 1));
            if (n >= sizeof(server->version)) n = sizeof(server->version) - 1;
            std::memcpy(server->version, amp + 1, n);
            server->version[n] = '\0';
        }
    }
    if (const char* f = find_text(line, end, "file_num=")) {
        const char* semi = find_char(f, end, ';');
        server->file_num = number_at(f + 9, semi != nullptr ? semi : end);
    }
    if (const char* pw = find_text(line, end, "password=")) {
        const char* value = pw + 9;
        const char* semi = find_char(value, end, ';');
        // With no ";" after the value only one character is read, so whatever follows the flag
        // cannot change it.
        const char* stop = semi != nullptr ? semi : (value < end ? value + 1 : end);
        server->has_password = number_at(value, stop) != 0 ? 1 : 0;
    }
}

int32_t lan_scan_start(const LAN_SCAN_REQUEST* request) {
    if (request == nullptr || request->server_handler == nullptr || request->done_handler == nullptr)
        return LAN_SCAN_ERR_NO_HANDLER;
    if (g.state == LAN_SCAN_SCANNING || g.state == LAN_SCAN_STOPPING) return LAN_SCAN_ERR_BUSY;
    uint32_t first = request->first_ip;
    uint32_t last = request->last_ip;
    if (first == 0 && last == 0) {
        const uint32_t ip = pw_get_local_ip();
        if (ip == 0) return LAN_SCAN_ERR_NO_ADDRESS;
        const uint32_t mask = pw_get_netmask();
        if (mask == 0) return LAN_SCAN_ERR_NO_NETMASK;
        const uint32_t a = ntohl(ip);
        const uint32_t m = ntohl(mask);
        first = (a & m) + 1;
        last = (a | ~m) - 1;
    }
    if (first > last) return ERR_INVALID_ARGUMENT;
    ++g.gen;
    g.state = LAN_SCAN_SCANNING;
    g.first = first;
    g.last = last;
    g.next = first;
    g.exhausted = 0;
    g.first_port = request->first_port;
    g.last_port = request->last_port;
    g.outstanding = 0;
    g.open = 0;
    g.server_handler = request->server_handler;
    g.done_handler = request->done_handler;
    std::memset(g.known, 0, sizeof(g.known));
    g.known_count = 0;
    const int32_t ret = run_batch();
    // With probes already under way the scan goes on although the error is returned; only when
    // none is left does the state fall back to idle.
    if (ret != 0 && g.outstanding == 0) {
        g.state = LAN_SCAN_IDLE;
        ++g.gen;
    }
    return ret;
}

int32_t lan_scan_stop(void) {
    if (g.state == LAN_SCAN_DONE) {
        g.state = LAN_SCAN_IDLE;
    } else if (g.state == LAN_SCAN_SCANNING) {
        g.state = LAN_SCAN_STOPPING;
        // With no connect result pending, after_connect_result would not run again to leave
        // LAN_SCAN_STOPPING, so the move to idle happens here. The done handler is not called for
        // a stopped scan.
        if (g.outstanding == 0) {
            g.state = LAN_SCAN_IDLE;
            ++g.gen;
        }
    }
    return 0;
}

uint32_t lan_scan_get_state(void) { return g.state; }
