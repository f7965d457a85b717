/*
 * Checks how the block of connection settings gets its values from the key-value store, the
 * built-in defaults and the current network type. A test writes the keys it needs, then calls
 * load(), which picks the network and fills the block, and reads the result through the returned
 * reference or the accessor functions. That order matters, because the block is filled at the load
 * and a later change of network does not alter it. Store, block and network type live outside the
 * fixture, so TearDown resets all three.
 */
#include "engine/kernel/connect_manager_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

// The settings store with the test's own values, loaded on a network type.
class ConnectManagerSettings : public ::testing::Test {
  protected:
    // A failed init is fatal here, so gtest skips the test body instead of running it on a store
    // that did not come up.
    void SetUp() override { ASSERT_EQ(0, settings_init()); }
    void TearDown() override {
        connect_manager_settings_clear();
        // The network type is set through a free function and outlives the fixture; without this
        // it would carry over to whichever test runs next.
        pw_set_network_type(PW_NET_TYPE_NONE);
        settings_uninit();
    }
    const CONNECT_MANAGER_SETTINGS& load(uint32_t network_type) {
        // The network has to be chosen first, since the load picks the values that depend on it.
        // The load is checked with EXPECT because ASSERT needs a function returning void.
        pw_set_network_type(network_type);
        EXPECT_EQ(0, connect_manager_settings_load());
        return *connect_manager_settings_get();
    }
};

TEST_F(ConnectManagerSettings, ForcedValuesHoldWhateverTheStoreSays) {
    // The stored values lie on both sides of the forced ones, 30 above 6 and 1 below it, which
    // tells a forced value from a mere upper or lower bound.
    settings_set_int("connect_manager.max_pipe_num", 30);
    settings_set_int("connect_manager.max_connecting_peer_pipe_num", 1);
    settings_set_int("connect_manager.status_idle_ticks", 9);
    settings_set_bool("connect_manager.is_use_global_strategy", 1);
    settings_set_int("connect_manager.global_max_pipe_num", 99);
    settings_set_int("connect_manager.global_test_speed_pipe_num", 7);
    settings_set_int("connect_manager.max_res_retry_times", 7);  // not forced
    const CONNECT_MANAGER_SETTINGS& s = load(PW_NET_TYPE_WIFI);
    // Four of these six fields have keys that this test leaves unset; they come out as 6 all the
    // same.
    for (uint32_t v : {s.max_pipe_num, s.max_server_pipe_num, s.max_peer_pipe_num, s.max_connecting_num,
                       s.max_connecting_server_pipe_num, s.max_connecting_peer_pipe_num})
        EXPECT_EQ(6u, v);
    EXPECT_EQ(150u, s.status_idle_ticks);
    EXPECT_EQ(0u, s.is_use_global_strategy);
    EXPECT_EQ(20u, s.global_max_pipe_num);
    EXPECT_EQ(1u, s.global_test_speed_pipe_num);
    EXPECT_EQ(6u, s.global_max_filter_pipe_num);
    EXPECT_EQ(7u, s.max_res_retry_times);
    EXPECT_EQ(6u, connect_manager_settings_max_pipe_num());
    // The store keeps what it held: only the block is forced.
    int32_t stored = 0;
    settings_get_int("connect_manager.max_pipe_num", &stored);
    EXPECT_EQ(30, stored);
}

TEST_F(ConnectManagerSettings, DefaultsByNetworkType) {
    struct Case {
        uint32_t type;
        uint32_t refuse, filt_speed, filt_max, test_time, task_test, excellent, global_max, filter_max, brokers;
    };
    // A WAP proxy bit next to cellular changes nothing, while on its own it gives the same values
    // as no network. In each row the filter pipe number is the whole-number third of the global
    // maximum: 20 / 3 = 6 and 10 / 3 = 3.
    const Case cases[] = {
        {PW_NET_TYPE_WIFI, 2097152, 40960, 10240, 20000, 60000, 30720, 20, 6, 1},
        {PW_NET_TYPE_CELLULAR, 2097152, 40960, 10240, 20000, 60000, 30720, 20, 6, 1},
        {PW_NET_TYPE_CELLULAR | PW_NET_TYPE_WAP_PROXY, 2097152, 40960, 10240, 20000, 60000, 30720, 20, 6, 1},
        {PW_NET_TYPE_NONE, 15360, 2048, 10240, 200000, 600000, 6144, 10, 3, 0},
        {PW_NET_TYPE_WAP_PROXY, 15360, 2048, 10240, 200000, 600000, 6144, 10, 3, 0},
    };
    // The rows share one store, and a load writes missing keys back, so later rows start from a
    // store the Wi-Fi row has already filled. The values for no network must still come out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const CONNECT_MANAGER_SETTINGS& s = load(c.type);
        EXPECT_EQ(c.refuse, s.refuse_more_res_speed_limit);
        EXPECT_EQ(c.filt_speed, s.filt_speed);
        EXPECT_EQ(c.filt_max, s.filt_max_speed);
        EXPECT_EQ(c.test_time, s.pipe_speed_test_time);
        EXPECT_EQ(c.task_test, s.global_task_test_time);
        EXPECT_EQ(c.excellent, s.excellent_choke_res_speed);
        EXPECT_EQ(c.global_max, s.global_max_pipe_num);
        EXPECT_EQ(c.filter_max, s.global_max_filter_pipe_num);
        for (uint32_t v : {s.enable_p2p_tcp_broker, s.enable_p2p_udp_broker, s.enable_p2p_udt, s.enable_p2p_punch_hole})
            EXPECT_EQ(c.brokers, v);
        EXPECT_EQ(1u, s.enable_p2p_tcp);
        EXPECT_EQ(5u, s.max_pipe_num_each_server);
        EXPECT_EQ(3u, s.max_res_retry_times);
        EXPECT_EQ(2000u, s.retry_res_init_score);
        EXPECT_EQ(2048u, s.retry_res_score_ratio);
        EXPECT_EQ(10u, s.max_orgin_res_retry_times);
        EXPECT_EQ(400u, s.max_res_num);
        EXPECT_EQ(20u, s.min_res_num);
        EXPECT_EQ(3u, s.magnet_max_pipe_num);
        EXPECT_EQ(180u, s.max_idle_core_ticks);
        EXPECT_EQ(2u, s.pipes_num_low_limit);
    }
}

TEST_F(ConnectManagerSettings, ReadOnceTheBlockKeepsTheNetworkOfItsLoad) {
    load(PW_NET_TYPE_NONE);
    pw_set_network_type(PW_NET_TYPE_WIFI);  // the network comes up afterwards
    // A load on Wi-Fi would give 2097152 for the speed limit and 1 for these four switches, so
    // 15360 and 0 show that the block was not filled again.
    EXPECT_EQ(150u, connect_manager_settings_status_idle_ticks());
    EXPECT_EQ(15360u, connect_manager_settings_refuse_more_res_speed_limit());
    EXPECT_EQ(0u, connect_manager_settings_enable_p2p_udt());
    EXPECT_EQ(0u, connect_manager_settings_enable_p2p_udp_broker());
    EXPECT_EQ(0u, connect_manager_settings_enable_p2p_tcp_broker());
    EXPECT_EQ(0u, connect_manager_settings_enable_p2p_punch_hole());
}

TEST_F(ConnectManagerSettings, LowLimitCapsAndTheFilterPipeCap) {
    struct Case {
        int32_t low, max_pipe, max_connecting, global_max;
        uint32_t want_low, want_filter_none;
    };
    // The low limit is capped at a third of the pipe numbers as read, then
    // at 2; the filter pipe number at a third of the global maximum as read
    // (before the network forces its own).
    const Case cases[] = {
        {5, 15, 15, 20, 2, 3}, {1, 15, 15, 20, 1, 3}, {5, 3, 15, 20, 1, 3}, {5, 15, 2, 20, 0, 3}, {0, 15, 15, 20, 0, 3},
    };
    // Row by row: 15 / 3 = 5 is cut to 2; a wish of 1 stays 1; a pipe number of 3 gives 3 / 3 = 1;
    // a connecting number of 2 gives 2 / 3 = 0; 0 stays 0. The smaller third wins. Each round
    // writes all four keys, because the store still holds those of the round before.
    for (const Case& c : cases) {
        settings_set_int("connect_manager.pipes_num_low_limit", c.low);
        settings_set_int("connect_manager.max_pipe_num", c.max_pipe);
        settings_set_int("connect_manager.max_connecting_num", c.max_connecting);
        settings_set_int("connect_manager.global_max_pipe_num", c.global_max);
        const CONNECT_MANAGER_SETTINGS& s = load(PW_NET_TYPE_NONE);
        EXPECT_EQ(c.want_low, s.pipes_num_low_limit) << c.low << " " << c.max_pipe << " " << c.max_connecting;
        EXPECT_LE(s.pipes_num_low_limit, 2u);
        EXPECT_EQ(c.want_filter_none, s.global_max_filter_pipe_num);
    }
}

TEST_F(ConnectManagerSettings, PeerToPeerModeSwitchesPeerDownloadOff) {
    struct Case {
        int32_t mode;
        uint32_t type;
        uint32_t want;
    };
    // Mode 0 leaves peer download on over cellular, mode 1 keeps it on Wi-Fi only, and mode 2
    // turns it off on Wi-Fi as well.
    const Case cases[] = {
        {0, PW_NET_TYPE_CELLULAR, 1}, {1, PW_NET_TYPE_WIFI, 1}, {1, PW_NET_TYPE_CELLULAR, 0},
        {1, PW_NET_TYPE_NONE, 0},     {2, PW_NET_TYPE_WIFI, 0},
    };
    for (const Case& c : cases) {
        settings_set_int("system.p2p_mode", c.mode);
        EXPECT_EQ(c.want, load(c.type).enable_p2p_download) << c.mode << " " << c.type;
    }
    // The last row left mode 2 in the store, which gives 0 by itself. With mode 0 back, the 0
    // below comes from the key's own switch.
    settings_set_int("system.p2p_mode", 0);
    settings_set_bool("connect_manager.enable_p2p_download", 0);
    EXPECT_EQ(0u, load(PW_NET_TYPE_WIFI).enable_p2p_download);
}

TEST_F(ConnectManagerSettings, SettingThePipeNumberWritesTheStoreAndLowersTheLowLimit) {
    load(PW_NET_TYPE_WIFI);
    // This call may go past the 6 that a load forces, and it changes block and store alike. The
    // low limit is worked out again: 12 / 3 = 4, cut to 2.
    EXPECT_EQ(0, connect_manager_settings_set_pipe_num(12));
    EXPECT_EQ(12u, connect_manager_settings_max_pipe_num());
    EXPECT_EQ(12u, connect_manager_settings_max_server_pipe_num());
    EXPECT_EQ(12u, connect_manager_settings_max_peer_pipe_num());
    EXPECT_EQ(2u, connect_manager_settings_pipes_num_low_limit());
    for (const char* key :
         {"connect_manager.max_pipe_num", "connect_manager.max_server_pipe_num", "connect_manager.max_peer_pipe_num"}) {
        int32_t v = 0;
        settings_get_int(key, &v);
        EXPECT_EQ(12, v) << key;
    }
    // Now 3 / 3 = 1 is below the cap of 2, so the low limit drops to 1.
    EXPECT_EQ(0, connect_manager_settings_set_pipe_num(3));
    EXPECT_EQ(1u, connect_manager_settings_pipes_num_low_limit());
    EXPECT_EQ(0, connect_manager_settings_clear());
    // A cleared block reads as zeros, not as defaults, until the next load.
    EXPECT_EQ(0u, connect_manager_settings_max_pipe_num());
    EXPECT_EQ(0u, connect_manager_settings_max_res_num());
}

TEST_F(ConnectManagerSettings, MissingKeysAreStoredWithTheirDefaults) {
    load(PW_NET_TYPE_WIFI);
    // These are the defaults before any forcing: the store gets 15 for the pipe number although
    // the block of the same load holds 6.
    const std::vector<std::pair<std::string, int32_t>> keys = {
        {"connect_manager.max_pipe_num", 15},
        {"connect_manager.max_orgin_res_retry_times", 10},
        {"connect_manager.enable_bt_download", 1},
        {"connect_manager.pipe_low_speed_filter", 4096},
        {"connect_manager.max_idle_core_ticks", 180},
        {"connect_manager.is_slow_speed_core", 0},
        {"system.p2p_mode", 0},
    };
    for (const auto& [key, want] : keys) {
        // No expected value is -7, so a read that leaves the variable untouched shows up as a
        // failure.
        int32_t v = -7;
        EXPECT_EQ(0, settings_get_int(key.c_str(), &v));
        EXPECT_EQ(want, v) << key;
    }
}

}  // namespace
