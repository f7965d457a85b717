// The share hosts' SSDP search thread: one discovery datagram to the search
// target (the local multicast group, port 1900), then answers are read until
// none came for the answer wait (5 s and 10 us), the wait starting again after
// each answer and its handling. A share host's answer hands its location to
// the host-found callback, on the search thread (each host once, at most 256
// hosts a search); the end goes to the finished
// callback (0: the wait ran out; else the failing call's result). The thread
// ends by its stop flag and a wake-up: stopping joins it and no callback
// follows. Plain functions over a handle; any thread but the search's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct FZWirelessShareSearchTarget {
    std::string group = "239.255.255.250";
    uint16_t port = 1900;
    double answerWait = 5.00001;
};

struct FZWirelessShareSearchCallbacks {
    // The answer's location (the host's address and port); the second
    // argument tells whether the search is being stopped. 0 when delivered.
    std::function<int32_t(const std::string& location, const std::function<bool()>& stopping)> hostFound;
    std::function<void(int32_t status)> finished;
};

// One running search: made by wireless_share_search_start; stopped (and
// joined) when it goes away.
struct FZWirelessShareSearch {
    FZWirelessShareSearch() = default;
    FZWirelessShareSearch(const FZWirelessShareSearch&) = delete;
    FZWirelessShareSearch& operator=(const FZWirelessShareSearch&) = delete;
    ~FZWirelessShareSearch();

    FZWirelessShareSearchTarget target;
    FZWirelessShareSearchCallbacks callbacks;
    std::atomic<bool> stop{false};
    int wakeFd = -1;
    std::thread thread;
};

// The discovery datagram: five lines, an empty line and one zero byte (127 bytes).
std::string wireless_share_discovery_request();

// The location of a share host's answer (text after "LOCATION:" up to the next
// carriage return, at most 1,023 bytes), or nothing when the text is not a
// share host's answer or has no location.
std::optional<std::string> wireless_share_answer_location(std::string_view answer);

// The host and port of a location ("host[:port]" or "http://host[:port][/...]")
// as an address authority when its host is the dotted address the answer came
// from; nothing otherwise (a responder cannot steer the host-info request
// elsewhere).
std::optional<std::string> wireless_share_location_authority(std::string_view location, std::string_view source);

// Starts the search thread; null when the thread could not be made.
std::unique_ptr<FZWirelessShareSearch> wireless_share_search_start(const FZWirelessShareSearchTarget& target,
                                                                   FZWirelessShareSearchCallbacks callbacks);
// Sets the stop flag, wakes the thread and joins it. Null is ignored.
void wireless_share_search_stop(FZWirelessShareSearch* search);
