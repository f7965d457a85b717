// Share hosts for the Wi-Fi share tests: tests/fakes/lan_server_fake.py in its
// share mode (an SSDP responder on 127.0.0.1 and one HTTP server per host on
// 127.0.0.x, ports it picks), the notifications a test saw, and a recording
// statistics module.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/test_util.h"
#include "core/NSNotification_FZ.h"
#include "detect/FZLogicWirelessShare.h"
#include "detect/FZWirelessShareHttpRequest.h"
#include "detect/FZWirelessShareInterface.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "statistics/FZLogicReport.h"

namespace sharetest {

// The share fake, started with a configuration (see share_main in the fake).
class ShareHosts {
  public:
    ShareHosts(const std::string& dir, const nlohmann::json& config) : log_(dir + "/share.log") {
        const std::string path = dir + "/share.json";
        std::ofstream(path) << config.dump();
        child_ = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/lan_server_fake.py", "--share",
                                     path, "--log", log_},
            true);
        const nlohmann::json ready = nlohmann::json::parse(child_->line(), nullptr, false);
        if (ready.is_object()) {
            ssdpPort = ready.value("ssdp_port", 0);
            for (auto& [host, port] : ready["ports"].items()) ports[host] = port.get<int>();
        }
    }
    bool ready() const { return ssdpPort > 0; }
    int port(const std::string& host) const {
        auto it = ports.find(host);
        return it == ports.end() ? 0 : it->second;
    }
    // The requests (and discovery datagrams) logged so far.
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);) {
            nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }
    // The HTTP requests of a host to a path (without the query).
    std::vector<nlohmann::json> requests(const std::string& host, const std::string& path) const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& j : log()) {
            if (!j.contains("host") || j["host"] != host) continue;
            std::string p = j["path"].get<std::string>();
            p = p.substr(0, p.find('?'));
            if (p == path) out.push_back(j);
        }
        return out;
    }

    int ssdpPort = 0;
    std::map<std::string, int> ports;

  private:
    std::string log_;
    std::unique_ptr<test_util::ChildProcess> child_;
};

// One notification as a test saw it.
struct Seen {
    std::string name;
    std::shared_ptr<NSError> error;  // null: nil parameter
};

// Records the reply notifications of the Wi-Fi share module.
class Recorder {
  public:
    Recorder() {
        for (const char* name : {kFZNotificationRefreshWirelessShareHost, kFZNotificationRefreshWirelessShareHostFinish,
                                 kFZNotificationRefreshWirelessShareTask, kFZNotificationCreateWirelessShareTask,
                                 kFZNotificationOpenWirelessShareTask, kFZNotificationVodGetSubTitle}) {
            NSNotificationCenter::defaultCenter().addObserver(
                this,
                [this](const NSNotification& n) {
                    seen.push_back({n.name(), NSNotification_FZ::parameter(n).objectAs<NSError>()});
                },
                name);
        }
    }
    ~Recorder() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const Seen& s : seen) n += s.name == name;
        return n;
    }
    const Seen* last(const std::string& name) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->name == name) return &*it;
        return nullptr;
    }
    std::vector<Seen> seen;
};

// Runs the main run loop until the condition holds (generous for a loaded machine).
// The loop's own wait sleeps until work is queued: the condition may depend
// on another process, so it is checked every few milliseconds.
inline bool runUntil(const std::function<bool()>& done, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        RunLoop::main().runUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits until no request or list reading of the share client is under way
// and their hand-overs have run.
inline bool settle(double seconds = 60) {
    const bool idle = runUntil(
        [] { return FZWirelessShareHttpRequest::runningCount() == 0 && FZWirelessShareInterface::parsingCount() == 0; },
        seconds);
    RunLoop::main().runUntilIdle();
    return idle;
}

class RecordingReport : public FZLogicReport {
  public:
    void report(int64_t event) override { events.push_back(event); }
    std::vector<int64_t> events;
};

}  // namespace sharetest
