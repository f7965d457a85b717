// What the bridge and configuration tests share: a fresh application
// environment, the loopback configuration/file fake (tests/fakes/
// config_fake.py), and a log of the notifications posted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/notification_recorder.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/NSNotification_FZ.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"

namespace config_test {

using apptest::Seen;

class ConfigFakeTest : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void TearDown() override { stopObserving(); }

    // Runs the main loop until n notifications of the name were seen.
    bool waitFor(const std::string& name, size_t n = 1, double seconds = 60) {
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, seconds);
    }

    // Runs the main loop until done() holds for something no run-loop work
    // announces (a file the fake writes): checks in short real slices.
    static bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
        for (int slice = 0; slice < static_cast<int>(seconds * 20); ++slice)
            if (RunLoop::main().runUntil(done, 0.05)) return true;
        return done();
    }

    // Starts the fake with the replies ({path: {status, body, delay}});
    // answers its base address.
    // script: the fake's file name in tests/fakes.
    std::string startFake(const nlohmann::json& replies, const std::string& script = "config_fake.py") {
        setReplies(replies);
        fake = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/" + script,
                                     dir.file("config.json"), dir.file("config.log")},
            true);
        const int port = std::atoi(fake->line().c_str());
        EXPECT_GT(port, 0);
        return "http://127.0.0.1:" + std::to_string(port);
    }
    void setReplies(const nlohmann::json& replies) {
        ASSERT_TRUE(test_util::write_file(dir.file("config.json"), nlohmann::json{{"replies", replies}}.dump()));
    }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        const std::string text = test_util::read_text(dir.file("config.log"));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }

    AppEnvironment env;
    test_util::TempDir dir{"config_test"};
    std::unique_ptr<test_util::ChildProcess> fake;
};

}  // namespace config_test
