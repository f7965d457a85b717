// Reachability: the platform's network reachability service for the general
// internet connection. The status is read fresh from the machine's routing
// tables on every call: no default route gives 0 (not reachable), a default
// route over the cellular interface of the device facts 2 (mobile data), any
// other default route 1 (Wi-Fi). A started notifier watches the kernel's
// route and link changes (netlink) on a thread of its own and posts
// kReachabilityChangedNotification, with the monitor as object, on the main
// thread.
//
// Tests set the status with setStatusForTesting, which also posts the change
// notification at once for every monitor whose notifier runs (or once with
// no object when none runs). A fresh application environment clears it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/ns_object.h"

extern const char* const kReachabilityChangedNotification;

enum NetworkStatus { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

class Reachability : public NSObject {
    struct Token {};

  public:
    // The monitor of the general internet connection (the all-zero address).
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    explicit Reachability(Token) {}
    ~Reachability() override;

    // Any thread.
    NetworkStatus currentReachabilityStatus() const;

    // Starts the route watcher; YES when it runs (also when it ran already).
    bool startNotifier();
    void stopNotifier();
    bool notifierRunning() const { return thread_.joinable(); }

    // The status of the route tables' texts (the formats of /proc/net/route
    // and /proc/net/ipv6_route) with the cellular interface's name.
    static NetworkStatus statusFromRouteTables(const std::string& ipv4Routes, const std::string& ipv6Routes,
                                               const std::string& cellularInterface);

    // Main thread. A status every monitor answers from now on (nullopt: the
    // machine's again); then the change notification is posted.
    static void setStatusForTesting(std::optional<int> status);

  private:
    void watch();
    void postChange();

    std::thread thread_;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
};
