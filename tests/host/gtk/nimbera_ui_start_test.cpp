// nimbera-ui's start for real: in a home folder of its own it starts the
// download engine there and fetches the configuration files from the
// loopback configuration fake named on its command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/test_util.h"
#include "host/gtk/display_test_util.h"

namespace {

// A file that is missing or can't be opened gives an empty string, so a log can be polled before
// it exists.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(NimberaUiDisplayE2E, StartsTheEngineAndFetchesTheConfigurationFromTheServerGiven) {
    NIMBERA_NEED_DISPLAY();
    test_util::TempDir dir{"nimbera_ui_start"};
    const std::string replies = dir.path() + "/config.json", log = dir.path() + "/config.log";
    // The temporary stream closes at the end of this statement, so the replies are on disk before
    // the fake is started with their path.
    std::ofstream(replies) << R"({"replies": {"/nimbera_main_config.xml": {"status": 200, "body": "<config/>"}}})";
    test_util::ChildProcess fake(
        {"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/config_fake.py", replies, log}, true);
    // The fake's first line is its port; atoi turns an empty or non-numeric line into 0, which the
    // assertion rejects.
    const int port = std::atoi(fake.line().c_str());
    ASSERT_GT(port, 0);

    // The program's home: $XDG_DATA_HOME/nimbera.
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer getenv returned; oldHome is later only
    // compared with null, to tell an unset variable from an empty one.
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    test_util::ChildProcess program({NIMBERA_UI_PROGRAM, "--config-server", "http://127.0.0.1:" + std::to_string(port)},
                                    true);
    if (oldHome != nullptr) {
        ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(program.line(), "nimbera-ui: started");

    const std::string engineFolder = dir.path() + "/nimbera/Documents/nimberaHD/ozr";
    // Reads the whole log again on each call, as it grows while spin_until polls.
    auto fetched = [&](const char* path) { return readText(log).find(path) != std::string::npos; };
    const bool done = hosttest::spin_until(
        [&] {
            // The replies name only the first path; for the other two, a request in the log is
            // enough, whatever the answer.
            return fetched("/nimbera_main_config.xml") && fetched("/nimbera_recommended_url.xml") &&
                   fetched("/forbidden_url.xml") && std::filesystem::exists(engineFolder + "/ozr.cfg");
        },
        60000);
    EXPECT_TRUE(done) << "log: " << readText(log);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/nimbera/Documents/nimberaHD/DIviduvezi"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/nimbera/Documents/nimberaHD/vodCache"));
}

}  // namespace
