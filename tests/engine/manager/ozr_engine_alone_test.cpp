// The public calls that use the engine without the download manager: the
// engine settings store, the ed2k link reader, the engine started alone and
// the magnet fetch's argument and lookup checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/manager/oz_api.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"

namespace {

// Fixture for calls made with no download manager. Cleanup sits in the teardown, not in the tests,
// so an ASSERT that leaves a test early still gives the next one a stopped engine and an empty
// settings store.
class OzrEngineAlone : public ::testing::Test {
  protected:
    // The engine goes down before the settings store, and only when it runs, since two of the
    // three tests do not start it.
    void TearDown() override {
        if (oz_is_running() == 1) oz_uninit();
        settings_uninit();
    }
};

TEST_F(OzrEngineAlone, SettingsOfTheLimitsAreKeptAndOthersRefused) {
    // The size counts the terminating zero, so SIZE - 1 characters is the longest text accepted
    // and SIZE characters is the first one refused, for keys and values alike.
    const std::string longest(OZR_ENGINE_SETTING_TEXT_SIZE - 1, 'k');
    const std::string over(OZR_ENGINE_SETTING_TEXT_SIZE, 'k');
    struct Case {
        const char* key;
        const char* value;
        int32_t want;
    } cases[] = {
        {nullptr, "v", ERR_INVALID_ARGUMENT},
        {"", "v", ERR_INVALID_ARGUMENT},
        {"alone.key", nullptr, ERR_INVALID_ARGUMENT},
        {over.c_str(), "v", ERR_INVALID_ARGUMENT},
        {"alone.key", over.c_str(), ERR_INVALID_ARGUMENT},
        {"alone.key", "", 0},
        {"alone.key", "value", 0},
        {longest.c_str(), longest.c_str(), 0},
    };
    for (const Case& c : cases) {
        // A std::string cannot be built from a null key, hence the substitute text; the cut to 20
        // characters keeps the over-long keys out of the trace.
        SCOPED_TRACE(c.key != nullptr ? std::string(c.key).substr(0, 20) : "(null)");
        EXPECT_EQ(c.want, ozr_set_engine_setting(c.key, c.value));
    }
    // "alone.key" was stored twice, first empty and then as "value", so this read also shows that
    // a later set replaces the earlier one.
    char value[SETTINGS_TEXT_SIZE] = {};
    ASSERT_EQ(0, settings_get_str("alone.key", value));
    EXPECT_STREQ("value", value);
    ASSERT_EQ(0, settings_get_str(longest.c_str(), value));
    EXPECT_EQ(longest, value);
}

TEST_F(OzrEngineAlone, Ed2kLinksAreReadWithoutTheDownloadManager) {
    OZR_ED2K_LINK_INFO info{};
    ASSERT_EQ(0, ozr_check_ed2k_link("ed2k://|file|name.avi|12345|0123456789ABCDEF0123456789ABCDEF|/", &info));
    EXPECT_STREQ("name.avi", info.name);
    EXPECT_EQ(12345u, info.file_size);
    // The hash text is read as pairs of hex digits in order: the first pair "01" becomes byte 0
    // and the last pair "EF" becomes byte 15.
    EXPECT_EQ(0x01, info.file_hash[0]);
    EXPECT_EQ(0xEF, info.file_hash[15]);
    // In turn: a link cut off after the name, a size with a letter in it, a hash of four digits,
    // another scheme and an empty text.
    for (const char* bad : {"ed2k://|file|name.avi", "ed2k://|file|name.avi|12x|0123456789ABCDEF0123456789ABCDEF|/",
                            "ed2k://|file|name.avi|1|0123|/", "http://127.0.0.1/a.bin", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(0, ozr_check_ed2k_link(bad, &info));
    }
    EXPECT_NE(0, ozr_check_ed2k_link(nullptr, &info));
}

TEST_F(OzrEngineAlone, TheEngineStartedAloneSaysWhetherThisCallStartedIt) {
    enginetest::loopback_settings();
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_start_engine_alone(nullptr));
    // Starts at -1, so that both answers, 1 and 0, are values the call has written.
    int32_t started = -1;
    ASSERT_EQ(0, ozr_start_engine_alone(&started));
    EXPECT_EQ(1, started);
    EXPECT_EQ(1, oz_is_running());
    // running already: nothing to start, and the caller leaves it running
    ASSERT_EQ(0, ozr_start_engine_alone(&started));
    EXPECT_EQ(0, started);
    // no task of these ids, and fetches without their arguments are refused
    int32_t failure = -1;
    EXPECT_NE(0, ozr_get_magnet_fetch_state(12345, &failure));
    // The same unknown id as above, but the missing output pointer decides the status.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_get_magnet_fetch_state(12345, nullptr));
    uint32_t id = 0;
    // Each of the two calls lacks one argument: first the link, then the directory.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_create_magnet_fetch(nullptr, 0, "/tmp/", 5, &id));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_create_magnet_fetch("magnet:?xt=urn:btih:", 20, nullptr, 0, &id));
    EXPECT_NE(0, ozr_delete_magnet_fetch(12345));
    EXPECT_EQ(0, ozr_stop_engine_alone());
    EXPECT_NE(1, oz_is_running());
}

}  // namespace
