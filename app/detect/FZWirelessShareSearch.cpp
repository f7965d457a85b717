/*
 * Runs one SSDP search on a thread of its own and turns the datagrams it gets into host
 * authorities. wireless_share_search_start fills a handle and starts searchThread, which sends the
 * request once and then loops through waitForAnswer, recvfrom, wireless_share_answer_location,
 * wireless_share_location_authority and hostFound. The stop flag and the eventfd in the handle are
 * shared with wireless_share_search_stop, which sets the flag before it wakes the poll. The thread
 * works on the bare handle, so the destructor joins it before closing the eventfd.
 */
#include "detect/FZWirelessShareSearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <cmath>
#include <cstring>
#include <set>

namespace {

constexpr size_t kAnswerBuffer = 1024;
constexpr size_t kLocationMax = 1023;
constexpr size_t kMaxHosts = 256;

struct SocketCloser {
    int fd;
    ~SocketCloser() {
        if (fd >= 0) close(fd);
    }
};

void finish(FZWirelessShareSearch* s, int32_t status) {
    if (!s->stop.load() && s->callbacks.finished) s->callbacks.finished(status);
}

// Waits for a datagram or the wake-up: 1 readable, 0 timed out, -1 failed,
// 2 stopped.
int waitForAnswer(FZWirelessShareSearch* s, int sock) {
    // The deadline is fixed once per call, so a poll cut short by a signal waits only for the time
    // left. The default 5.00001 s becomes 5,000,010 microseconds, which poll is given as 5,001 ms.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(std::llround(s->target.answerWait * 1e6)));
    for (;;) {
        if (s->stop.load()) return 2;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd fds[2] = {{sock, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
        // poll counts milliseconds: round up so that the wait is never short.
        const int ms = static_cast<int>((left.count() + 999) / 1000);
        const int n = poll(fds, 2, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (s->stop.load() || (fds[1].revents & POLLIN)) return 2;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return -1;
        if (fds[0].revents & POLLIN) return 1;
    }
}

void searchThread(FZWirelessShareSearch* s) {
    SocketCloser sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        finish(s, -1);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s->target.port);
    if (inet_pton(AF_INET, s->target.group.c_str(), &to.sin_addr) != 1) {
        finish(s, -1);
        return;
    }
    const std::string request = wireless_share_discovery_request();
    // The first sendto also binds the socket to a free local port, and the answers come back to
    // that port, so the same socket has to do the reading.
    const ssize_t sent =
        sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        finish(s, static_cast<int32_t>(sent));
        return;
    }
    std::set<std::string> asked;
    for (;;) {
        // Each pass starts a new full wait, also after a datagram that was ignored, and time spent
        // in hostFound does not count against it.
        const int w = waitForAnswer(s, sock.fd);
        if (w == 2) return;
        if (w == 0) {
            finish(s, 0);
            return;
        }
        if (w < 0) {
            finish(s, -1);
            return;
        }
        char buffer[kAnswerBuffer];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // At most 1,023 bytes are kept; UDP drops the rest of a longer datagram, and an empty one
        // gives an empty text that has no location.
        const ssize_t n =
            recvfrom(sock.fd, buffer, kAnswerBuffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // An ICMP "port unreachable" of the datagram sent: no host there.
            if (errno == ECONNREFUSED) continue;
            finish(s, static_cast<int32_t>(n));
            return;
        }
        const std::string_view text(buffer, static_cast<size_t>(n));
        const std::optional<std::string> location = wireless_share_answer_location(text);
        if (!location) continue;
        char source[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        const std::optional<std::string> authority = wireless_share_location_authority(*location, source);
        if (!authority) continue;
        // A host that answers again (SSDP answers are often repeated) is asked
        // once; a search asks a bounded number of hosts.
        if (asked.count(*authority) != 0 || asked.size() >= kMaxHosts) continue;
        // The key holds the port too, so one address announcing two ports is two entries. After
        // 256 entries answers are still read but no longer passed on, and the search still ends by
        // the wait running out.
        asked.insert(*authority);
        // hostFound runs on this thread and a stop joins it, so a long call has to ask the
        // stopping function and return early, or the stop waits for it.
        if (s->callbacks.hostFound) s->callbacks.hostFound(*authority, [s] { return s->stop.load(); });
    }
}

bool isDigits(std::string_view t) {
    // Five digits at most keep the number far inside atoi's range, so the comparison decides:
    // 65535 passes, 65536 does not. An empty port, as in "host:", is refused.
    if (t.empty() || t.size() > 5) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return std::atoi(std::string(t).c_str()) <= 65535;
}

}  // namespace

std::string wireless_share_discovery_request() {
    std::string r;
    r += "M-SEARCH * HTTP/1.1\r\n";
    r += "Host: 239.255.255.250:1900\r\n";
    r += "Man: \"ssdp:discover\"\r\n";
    r += "MX: 5\r\n";
    r += "ST: urn:schemas-upnp-org:service:mobileshare\r\n";
    r += "\r\n";
    r.push_back('\0');
    return r;
}

std::optional<std::string> wireless_share_answer_location(std::string_view answer) {
    if (answer.size() > kAnswerBuffer - 1) answer = answer.substr(0, kAnswerBuffer - 1);
    // The datagram is read as text: a zero byte ends it.
    const size_t nul = answer.find('\0');
    if (nul != std::string_view::npos) answer = answer.substr(0, nul);
    if (answer.find("HTTP/1.1 200 OK") == std::string_view::npos) return std::nullopt;
    if (answer.find("ST:urn:schemas-upnp-org:service:mobileshare") == std::string_view::npos) return std::nullopt;
    const size_t at = answer.find("LOCATION:");
    if (at == std::string_view::npos) return std::nullopt;
    const size_t begin = at + 9;
    const size_t cr = answer.find('\r', begin);
    if (cr == std::string_view::npos) return std::nullopt;
    std::string_view location = answer.substr(begin, cr - begin);
    if (location.size() > kLocationMax) location = location.substr(0, kLocationMax);
    return std::string(location);
}

std::optional<std::string> wireless_share_location_authority(std::string_view location, std::string_view source) {
    std::string_view rest = location;
    constexpr std::string_view scheme = "http://";
    if (rest.size() >= scheme.size() && strncasecmp(rest.data(), scheme.data(), scheme.size()) == 0) {
        rest.remove_prefix(scheme.size());
        const size_t slash = rest.find('/');
        if (slash != std::string_view::npos) rest = rest.substr(0, slash);
    } else if (rest.find("://") != std::string_view::npos) {
        return std::nullopt;  // another scheme
    }
    if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = rest;
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        if (!isDigits(rest.substr(colon + 1))) return std::nullopt;
    }
    in_addr a{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return std::nullopt;
    char canonical[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, canonical, sizeof canonical);
    // The host must be spelled exactly as inet_ntop writes it, so one address has one text and the
    // search's set of hosts can compare strings.
    if (source != canonical || host != canonical) return std::nullopt;
    return std::string(rest);
}

FZWirelessShareSearch::~FZWirelessShareSearch() {
    wireless_share_search_stop(this);
    if (wakeFd >= 0) close(wakeFd);
}

std::unique_ptr<FZWirelessShareSearch> wireless_share_search_start(const FZWirelessShareSearchTarget& target,
                                                                   FZWirelessShareSearchCallbacks callbacks) {
    auto s = std::make_unique<FZWirelessShareSearch>();
    s->target = target;
    s->callbacks = std::move(callbacks);
    s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeFd < 0) return nullptr;
    try {
        // The fields are set before this, since the thread reads them at once; callbacks can run
        // before this function returns.
        s->thread = std::thread(searchThread, s.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return s;
}

void wireless_share_search_stop(FZWirelessShareSearch* search) {
    if (search == nullptr) return;
    search->stop.store(true);
    if (search->wakeFd >= 0) {
        const uint64_t one = 1;
        // Nothing reads the counter, so the eventfd stays readable and a poll that begins after
        // the write returns at once too.
        [[maybe_unused]] ssize_t w = write(search->wakeFd, &one, sizeof one);
    }
    // A thread cannot join itself, so a stop from inside a callback only sets the flag and leaves
    // the join to a later call from another thread.
    if (search->thread.joinable() && search->thread.get_id() != std::this_thread::get_id()) search->thread.join();
}
