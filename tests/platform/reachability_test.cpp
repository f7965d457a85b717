// The reachability stand-in: the status from the routing tables, the test
// hook's change notification, the notifier's start and stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app_environment.h"
#include "platform/device_facts.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "platform/run_loop.h"

namespace {

// Tests reachability in three steps: the status computed from route table texts, the live status
// with the test hook laid over it, and the watcher against real route changes. v4() and v6() build
// single rows in the layout of the kernel's two route files. Changes arrive through the default
// notification centre, which outlives a test, so observers that refer to locals are removed before
// the test returns.
const char* const kV4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Destination, flags and mask are the hexadecimal texts of /proc/net/route. A default route has
// destination and mask all zero.
std::string v4(const std::string& iface, const std::string& dest, const std::string& flags, int metric,
               const std::string& mask) {
    return iface + "\t" + dest + "\t0101A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask +
           "\t0\t0\t0\n";
}

// A default route here is 32 zeros for dest with a prefix length of "00".
std::string v6(const std::string& dest, const std::string& len, const std::string& flags, const std::string& iface) {
    return dest + " " + len + " 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 " +
           "00000001 00000000 " + flags + " " + iface + "\n";
}

TEST(ReachabilityTest, StatusFromTheDefaultRoute) {
    const std::string zero(32, '0');
    struct Case {
        const char* what;
        std::string v4;
        std::string v6;
        NetworkStatus status;
    };
    // The name of the cellular interface is an argument, so "pdp_ip0" counts as cellular and wlan0
    // as Wi-Fi. Between two default routes the lower metric decides: 100 on wlan0 beats 700 on
    // pdp_ip0. Flags "0003" include the bit for a route that is up, "0002" do not.
    const Case cases[] = {
        {"no routes at all", kV4Header, "", NotReachable},
        {"only a local network", std::string(kV4Header) + v4("eth0", "0000A8C0", "0001", 0, "00FFFFFF"), "",
         NotReachable},
        {"default over Wi-Fi", std::string(kV4Header) + v4("wlan0", "00000000", "0003", 600, "00000000"), "",
         ReachableViaWiFi},
        {"default over the cellular link", std::string(kV4Header) + v4("pdp_ip0", "00000000", "0003", 0, "00000000"),
         "", ReachableViaWWAN},
        {"the lower metric wins",
         std::string(kV4Header) + v4("pdp_ip0", "00000000", "0003", 700, "00000000") +
             v4("wlan0", "00000000", "0003", 100, "00000000"),
         "", ReachableViaWiFi},
        {"a default route that is down", std::string(kV4Header) + v4("wlan0", "00000000", "0002", 0, "00000000"), "",
         NotReachable},
        {"IPv6 only, cellular", kV4Header, v6(zero, "00", "00000003", "pdp_ip0"), ReachableViaWWAN},
        {"IPv6 unreachable route of lo", kV4Header, v6(zero, "00", "00200200", "lo"), NotReachable},
        {"garbage", "x\ny z\n\t\n", "not a route\n" + v6("zz", "00", "flags!", "eth0"), NotReachable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Reachability::statusFromRouteTables(c.v4, c.v6, "pdp_ip0"), c.status) << c.what;
}

TEST(ReachabilityTest, ReadsTheMachineFreshAndTheHookOverridesUntilReset) {
    AppEnvironment env;
    auto r = Reachability::reachabilityForInternetConnection();
    auto read = [](const char* p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The test can't know how this machine is connected, so it works out the expected status from
    // the same route files.
    EXPECT_EQ(r->currentReachabilityStatus(),
              Reachability::statusFromRouteTables(read("/proc/net/route"), read("/proc/net/ipv6_route"),
                                                  device_facts_cellular_ifname()));

    std::vector<const NSObject*> posts;
    int token = 0;
    NSNotificationCenter::defaultCenter().addObserver(
        &token, [&](const NSNotification& n) { posts.push_back(n.object()); }, kReachabilityChangedNotification);
    // The hook posts even when no notifier runs, and the notification then carries no object. Once
    // a monitor is started, the post names that monitor.
    Reachability::setStatusForTesting(2);
    EXPECT_EQ(r->currentReachabilityStatus(), ReachableViaWWAN);
    ASSERT_EQ(posts.size(), 1u) << "posted once, without a running notifier";
    EXPECT_EQ(posts[0], nullptr);

    ASSERT_TRUE(r->startNotifier());
    EXPECT_TRUE(r->startNotifier()) << "a second start keeps the one watcher";
    Reachability::setStatusForTesting(0);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1], r.get()) << "the running monitor posts";
    EXPECT_EQ(r->currentReachabilityStatus(), NotReachable);
    r->stopNotifier();
    EXPECT_FALSE(r->notifierRunning());
    // The handler refers to the local posts, so it must be gone before this test returns.
    NSNotificationCenter::defaultCenter().removeObserver(&token);

    resetAppEnvironment();
    // An empty value lifts the override, and the status comes from the machine again.
    Reachability::setStatusForTesting(std::nullopt);
    EXPECT_EQ(r->currentReachabilityStatus(),
              Reachability::statusFromRouteTables(read("/proc/net/route"), read("/proc/net/ipv6_route"),
                                                  device_facts_cellular_ifname()));
}

TEST(ReachabilityTest, AMonitorDroppedWithItsNotifierRunningStopsIt) {
    AppEnvironment env;
    // Each turn drops its monitor while the notifier still runs, so later turns also show that a
    // new one can start afterwards.
    for (int i = 0; i < 3; ++i) {
        auto r = Reachability::reachabilityForInternetConnection();
        ASSERT_TRUE(r->startNotifier());
    }
    env.runUntilIdle();
}

// Moves this test process into a network namespace of its own (through a
// user namespace where this process is root, so no privilege is needed);
// false when the machine does not allow it.
bool enterOwnNetworkNamespace() {
    // Read before unshare(): in a new user namespace the ids show as the overflow id until the
    // maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Where no user namespace can be made, a network namespace alone is tried, which needs
    // privilege. The ids are then unchanged and no maps are written.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return unshare(CLONE_NEWNET) == 0;
    auto write = [](const char* path, const std::string& text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The kernel wants an id map in a single write, so a short write counts as a failure.
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    };
    // Has to come before gid_map: without privilege the kernel refuses that map until setgroups is
    // denied.
    write("/proc/self/setgroups", "deny");
    // Maps id 0 inside to the former id outside, for a range of one: uid 1000 gives "0 1000 1".
    return write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// The watcher against the kernel: routes added and removed in the process's
// own network namespace each come as a change notification on the main
// thread, and the status follows them.
TEST(ReachabilityE2E, TheWatcherHearsTheKernelsRouteChanges) {
    // The second condition checks that the ip tool can be run, since the steps below depend on it.
    if (!enterOwnNetworkNamespace() || std::system("ip link show lo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace of our own here";
    AppEnvironment::Options options;
    // The kernel's messages arrive in real time, so the waits below need the real clock.
    options.virtualClock = false;
    AppEnvironment env(options);
    device_facts_set_cellular_ifname("pdp_ip0");
    auto r = Reachability::reachabilityForInternetConnection();
    EXPECT_EQ(r->currentReachabilityStatus(), NotReachable) << "a new namespace has no routes";

    int posts = 0;
    int token = 0;
    NSNotificationCenter::defaultCenter().addObserver(
        &token,
        [&](const NSNotification& n) {
            EXPECT_TRUE(RunLoop::main().isMainThread());
            EXPECT_EQ(n.object(), r.get());
            ++posts;
        },
        kReachabilityChangedNotification);
    ASSERT_TRUE(r->startNotifier());
    struct Step {
        const char* command;
        NetworkStatus status;
    };
    // The steps build on each other. The default route over lo counts as Wi-Fi because lo is not
    // the cellular name. It then moves to a virtual link called pdp_ip0, and at last it is
    // deleted.
    const Step steps[] = {
        {"ip link set lo up && ip route add default dev lo", ReachableViaWiFi},
        {"ip link add v0 type veth peer name pdp_ip0 && ip link set pdp_ip0 up && ip route replace default dev pdp_ip0",
         ReachableViaWWAN},
        {"ip route del default", NotReachable},
    };
    for (const Step& step : steps) {
        // Taken before the command, so a notification can't be missed. One command may cause
        // several, hence the wait for more than before and not for an exact count.
        const int before = posts;
        ASSERT_EQ(std::system(step.command), 0) << step.command;
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return posts > before; }, 20))
            << "no change heard: " << step.command;
        EXPECT_EQ(r->currentReachabilityStatus(), step.status) << step.command;
    }
    r->stopNotifier();
    NSNotificationCenter::defaultCenter().removeObserver(&token);
    device_facts_reset();
}

}  // namespace
