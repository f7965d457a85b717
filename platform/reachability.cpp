/*
 * Tells whether the device has a default route and whether it goes over the cellular interface,
 * and announces changes. The status is worked out afresh from the kernel's route tables on each
 * query, unless a test value is set. A started monitor runs a thread that sleeps on a netlink
 * socket and an eventfd; route or link messages make it queue a notification on the main thread,
 * and the eventfd ends it. The test value and the list of running monitors are shared by all
 * monitors under registryMutex.
 */
#include "platform/reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/app_environment.h"
#include "platform/device_facts.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"

const char* const kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

namespace {

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// Monitors whose notifier runs.
std::vector<std::weak_ptr<Reachability>>& running() {
    // Weak pointers, so being listed does not keep a monitor alive.
    static std::vector<std::weak_ptr<Reachability>> v;
    return v;
}
// Overrides the real status while it holds a value; read and written under registryMutex.
std::optional<int>& testStatus() {
    static std::optional<int> s;
    return s;
}

void registerResetStep() {
    // Both the factory and the test setter come through here, and the step must be added just
    // once.
    static std::once_flag once;
    std::call_once(once, [] {
        addAppEnvironmentResetStep("platform.reachability", [] {
            std::lock_guard<std::mutex> lock(registryMutex());
            testStatus().reset();
        });
    });
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    // A file that cannot be opened gives empty text, which the parser treats as a table without
    // routes.
    s << in.rdbuf();
    return s.str();
}

struct Route {
    std::string iface;
    long metric;
};

}  // namespace

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    registerResetStep();
    return std::make_shared<Reachability>(Token{});
}

// Destroying a std::thread that is still joinable ends the program, so the watcher must be joined
// first.
Reachability::~Reachability() { stopNotifier(); }

NetworkStatus Reachability::statusFromRouteTables(const std::string& ipv4Routes, const std::string& ipv6Routes,
                                                  const std::string& cellularInterface) {
    std::vector<Route> defaults;
    {
        std::istringstream in(ipv4Routes);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string iface, dest, gateway, mask;
            unsigned long flags = 0;
            long refcnt = 0, use = 0, metric = 0;
            // Only the flags column is hexadecimal, so the stream goes back to decimal for the
            // counters and the metric. Lines that do not parse are skipped.
            if (!(f >> iface >> dest >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask))
                continue;
            // A zero destination with a zero mask covers all addresses, which makes it the default
            // route. Bit 0x1 means the route is up.
            if (dest == "00000000" && mask == "00000000" && (flags & 0x1) != 0) defaults.push_back({iface, metric});
        }
    }
    // IPv6 is consulted only when IPv4 has no default route, so metrics of the two families are
    // not compared with each other.
    if (defaults.empty()) {
        std::istringstream in(ipv6Routes);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string dest, destLen, src, srcLen, nextHop, metricHex, refcnt, use, flagsHex, iface;
            // Numbers in this table are hexadecimal without a prefix, so they are read as text and
            // converted below: metric "00000400" is 1024.
            if (!(f >> dest >> destLen >> src >> srcLen >> nextHop >> metricHex >> refcnt >> use >> flagsHex >> iface))
                continue;
            unsigned long flags = std::strtoul(flagsHex.c_str(), nullptr, 16);
            bool up = (flags & 0x1) != 0, reject = (flags & 0x200) != 0;
            // A reject route or one on loopback carries no traffic out of the device, so neither
            // counts as a connection.
            if (dest == std::string(32, '0') && destLen == "00" && up && !reject && iface != "lo")
                defaults.push_back({iface, static_cast<long>(std::strtoul(metricHex.c_str(), nullptr, 16))});
        }
    }
    if (defaults.empty()) return NotReachable;
    // The lowest metric wins, and the first listed wins a tie. With wlan0 at 600 and the cellular
    // interface at 700, the result is WiFi.
    auto best = std::min_element(defaults.begin(), defaults.end(),
                                 [](const Route& a, const Route& b) { return a.metric < b.metric; });
    // Any interface other than the cellular one counts as WiFi, wired links included.
    return best->iface == cellularInterface ? ReachableViaWWAN : ReachableViaWiFi;
}

NetworkStatus Reachability::currentReachabilityStatus() const {
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        if (std::optional<int> s = testStatus()) return static_cast<NetworkStatus>(*s);
    }
    return statusFromRouteTables(readFile("/proc/net/route"), readFile("/proc/net/ipv6_route"),
                                 device_facts_cellular_ifname());
}

bool Reachability::startNotifier() {
    // A second start changes nothing, which keeps the monitor from being listed twice.
    if (thread_.joinable()) return true;
    // A write to this descriptor is what gets the watcher out of its endless poll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    // Cleared before the thread starts, or a restarted watcher would see the old stop and leave at
    // once.
    stop_ = false;
    thread_ = std::thread([this] { watch(); });
    std::lock_guard<std::mutex> lock(registryMutex());
    running().push_back(std::static_pointer_cast<Reachability>(shared_from_this()));
    return true;
}

void Reachability::stopNotifier() {
    if (!thread_.joinable()) return;
    // The flag is set before the wake-up so the watcher finds it when poll returns. The descriptor
    // is closed only after the join, because until then the thread may still poll it.
    stop_ = true;
    uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
    thread_.join();
    close(wakeFd_);
    wakeFd_ = -1;
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& v = running();
    v.erase(std::remove_if(v.begin(), v.end(),
                           [this](const std::weak_ptr<Reachability>& w) {
                               auto p = w.lock();
                               // When called from the destructor, the weak pointer to this monitor
                               // has already expired, so the first test is what removes it.
                               return !p || p.get() == this;
                           }),
            v.end());
}

// The watcher thread: a netlink socket on the route and link groups; each
// burst of messages becomes one change notification on the main thread.
void Reachability::watch() {
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock >= 0) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
        // Without a bound socket the thread stays up but waits only for the stop signal.
        if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(sock);
            sock = -1;
        }
    }
    // A strong pointer here would keep the monitor alive for as long as its own thread runs, and
    // the destructor that stops the thread would never be reached.
    std::weak_ptr<NSObject> weak = weak_from_this();
    while (!stop_) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sock, POLLIN, 0}};
        int n = poll(fds, sock >= 0 ? 2 : 1, -1);
        // A failed poll, for instance one interrupted by a signal, is tried again after the stop
        // flag is checked.
        if (n < 0) continue;
        if (fds[0].revents != 0 || stop_) break;
        if (sock >= 0 && (fds[1].revents & POLLIN) != 0) {
            char buf[8192];
            // Empties the socket until the non-blocking recv has nothing left. The contents are
            // ignored, since observers read the status from the route tables.
            while (recv(sock, buf, sizeof buf, 0) > 0) {
            }
            RunLoop::main().performOnMain([weak] {
                if (auto self = std::static_pointer_cast<Reachability>(weak.lock())) self->postChange();
            });
        }
    }
    if (sock >= 0) close(sock);
}

void Reachability::postChange() {
    NSNotificationCenter::defaultCenter().postNotificationName(kReachabilityChangedNotification, this);
}

void Reachability::setStatusForTesting(std::optional<int> status) {
    registerResetStep();
    // Strong pointers are gathered under the lock and posted to after it. A handler that asks for
    // the current status takes registryMutex too and would otherwise deadlock.
    std::vector<std::shared_ptr<Reachability>> targets;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        testStatus() = status;
        for (const auto& w : running())
            if (auto p = w.lock()) targets.push_back(p);
    }
    if (targets.empty()) {
        // With no monitor running there is no object to name, so this reaches only observers that
        // registered without one.
        NSNotificationCenter::defaultCenter().postNotificationName(kReachabilityChangedNotification, nullptr);
        return;
    }
    for (const auto& t : targets) t->postChange();
}
