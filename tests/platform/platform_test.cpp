// The machine seam: folders and the logging module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/device_facts.h"
#include "platform/log.h"

namespace {

// Tests the log module and the device folders. LogTest installs capture() as the sink, which
// writes a message as "level module text" into the Captured passed as its user pointer. Level,
// sink and folder settings are process-wide, so the tests put them back when they end.
struct Captured {
    std::vector<std::string> lines;
};

void capture(int32_t level, const char* module, const char* message, void* user) {
    static_cast<Captured*>(user)->lines.push_back(std::to_string(level) + " " + module + " " + message);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { log_set_sink(capture, &captured_); }
    void TearDown() override {
        // The sink holds the address of captured_, so it has to go before the fixture does.
        log_set_sink(nullptr, nullptr);
        log_set_level(LOG_LEVEL_OFF);
    }
    Captured captured_;
};

TEST_F(LogTest, SilentByDefaultAndFiltersByLevel) {
    log_set_level(LOG_LEVEL_OFF);
    LOG_ERROR("m", "never %d", 1);
    EXPECT_TRUE(captured_.lines.empty());
    log_set_level(LOG_LEVEL_WARN);
    LOG_ERROR("reactor", "error %d", 2);
    LOG_WARN("reactor", "warn");
    LOG_INFO("reactor", "info");
    LOG_DEBUG("reactor", "debug");
    ASSERT_EQ(captured_.lines.size(), 2u);
    EXPECT_EQ(captured_.lines[0], "1 reactor error 2");
    EXPECT_EQ(captured_.lines[1], "2 reactor warn");
}

TEST_F(LogTest, LongMessagesAreCutAndLevelsClamped) {
    log_set_level(99);
    EXPECT_EQ(log_get_level(), LOG_LEVEL_DEBUG);
    log_write(LOG_LEVEL_DEBUG, "m", "%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(captured_.lines.size(), 1u);
    // The 5000 characters are cut to 1023, and the prefix "4 m " adds four, which makes 1027.
    EXPECT_EQ(captured_.lines[0].size(), std::string("4 m ").size() + 1023);
    log_set_level(-3);
    EXPECT_EQ(log_get_level(), LOG_LEVEL_OFF);
}

TEST(DeviceFactsFolders, DefaultsFollowXdgAndSettersMoveTheInnerFolders) {
    device_facts_reset();
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because setenv() may invalidate the text getenv() points to. The pointer old
    // still tells an unset variable from an empty one.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/data/x/", 1);
    EXPECT_EQ(device_facts_home_path(), "/data/x/nimbera");
    EXPECT_EQ(device_facts_documents_path(), "/data/x/nimbera/Documents");
    EXPECT_EQ(device_facts_caches_path(), "/data/x/nimbera/Library/Caches");
    // Trailing slashes are dropped, and folders without a path of their own follow the new home.
    device_facts_set_home_path("/r//");
    EXPECT_EQ(device_facts_home_path(), "/r");
    EXPECT_EQ(device_facts_documents_path(), "/r/Documents");
    device_facts_set_documents_path("/docs");
    EXPECT_EQ(device_facts_documents_path(), "/docs");
    // Null takes the separate documents path back, so the folder is derived from home again.
    device_facts_set_documents_path(nullptr);
    EXPECT_EQ(device_facts_documents_path(), "/r/Documents");
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    device_facts_reset();
}

}  // namespace
