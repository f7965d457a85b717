// Settings of the eMule module: defaults, the single server, the user hash
// kept as base64.
#include "engine/p2p/emule_setting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/runtime/settings.h"

namespace {

// Exercises the accessors of the eMule settings against the engine's key-value store: a test
// writes raw keys with the settings_set functions and reads them back through the typed accessor.
// SetUp creates the store and TearDown drops it, so a test sees no value left by the one before.
// The user hash goes both ways, from 16 bytes to text and back, and malformed texts must be
// refused. The random-bytes test stands apart from the fixture because it reads no setting.
class EmuleSetting : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, settings_init()); }
    void TearDown() override { settings_uninit(); }
};

TEST_F(EmuleSetting, DefaultsAndOverrides) {
    EXPECT_EQ(1, emule_setting_enable_p2sp());
    EXPECT_EQ(1, emule_setting_enable_server());
    EXPECT_EQ(0, emule_setting_enable_obfuscation());
    EXPECT_EQ(1, emule_setting_enable_source_exchange());
    EXPECT_EQ(1, emule_setting_enable_kad());
    EXPECT_EQ(0, emule_setting_enable_kelvash_tag());
    EXPECT_EQ(4661, emule_setting_udp_port());
    char nick[SETTINGS_TEXT_SIZE];
    ASSERT_EQ(0, emule_setting_nickname(nick));
    EXPECT_EQ(0, std::strncmp(nick, "[CHN]", 5));

    settings_set_bool("emule.enable_obfuscation", 1);
    settings_set_bool("emule.enable_kad", 0);
    settings_set_int("emule.udp_socket_port", 5000);
    settings_set_str("emule.nickname", "someone");
    EXPECT_EQ(1, emule_setting_enable_obfuscation());
    EXPECT_EQ(0, emule_setting_enable_kad());
    EXPECT_EQ(5000, emule_setting_udp_port());
    ASSERT_EQ(0, emule_setting_nickname(nick));
    EXPECT_STREQ("someone", nick);
    // 70000 does not fit a 16-bit port. The accessor must fall back to the default 4661, not cut
    // the value to 70000 - 65536 = 4464.
    settings_set_int("emule.udp_socket_port", 70000);
    EXPECT_EQ(4661, emule_setting_udp_port());
}

TEST_F(EmuleSetting, SingleServerNeedsAddressAndPort) {
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(0, emule_server_settings_server(&ip, &port));
    settings_set_str("emule.server_ip", "127.0.0.1");
    EXPECT_EQ(0, emule_server_settings_server(&ip, &port));
    settings_set_int("emule.server_port", 4242);
    ASSERT_EQ(1, emule_server_settings_server(&ip, &port));
    // The address is in network byte order, so its bytes in memory read 127, 0, 0, 1 whatever the
    // host's byte order.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
    EXPECT_EQ(127, b[0]);
    EXPECT_EQ(1, b[3]);
    EXPECT_EQ(4242, port);
    settings_set_str("emule.server_ip", "not an address");
    EXPECT_EQ(0, emule_server_settings_server(&ip, &port));
}

TEST_F(EmuleSetting, UserHashIsKeptAsBase64) {
    uint8_t hash[16];
    EXPECT_EQ(-1, emule_load_user_hash(hash));
    uint8_t made[16];
    for (int i = 0; i < 16; ++i) made[i] = static_cast<uint8_t>(i * 17);
    ASSERT_EQ(0, emule_store_user_hash(made));
    char text[SETTINGS_TEXT_SIZE] = {0};
    settings_get_str("emule.userid", text);
    EXPECT_STREQ("ABEiM0RVZneImaq7zN3u/w==", text);  // python3 base64.b64encode(bytes(range(0, 256, 17)))
    ASSERT_EQ(0, emule_load_user_hash(hash));
    EXPECT_EQ(0, std::memcmp(made, hash, 16));
    // In turn: only 3 bytes once decoded; no padding; a last digit x whose four spare low bits are
    // not zero, where w has them zero; characters outside the base64 alphabet.
    for (const char* bad : {"AAAA", "ABEiM0RVZneImaq7zN3u/w", "ABEiM0RVZneImaq7zN3u/x==", "!!!!!!!!!!!!!!!!!!!!!!=="}) {
        settings_set_str("emule.userid", bad);
        EXPECT_EQ(-1, emule_load_user_hash(hash)) << bad;
    }
}

TEST(EmuleSecureRandom, FillsTheBuffer) {
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    ASSERT_EQ(0, emule_secure_random(a, sizeof(a)));
    ASSERT_EQ(0, emule_secure_random(b, sizeof(b)));
    // Both buffers start as zeros, so a call that returned 0 without writing would leave them
    // equal and fail here.
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
}

}  // namespace
