// The engine's settings for a test start that stays on this machine.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace enginetest {

// The engine's settings store made (or kept) before an engine starts, for a
// start that stays on this machine: loopback only, ports the system picks,
// every hub of the reporter and of the resource queries on a closed port of
// this machine, and no retries of the resource queries. A download manager
// started by ozr_init starts its engine later (with the network or the first
// task) and takes this store as it finds it.
inline void loopback_store() {
    ASSERT_EQ(0, settings_init());
    ASSERT_EQ(0, settings_set_int("ptl_setting.tcp_port", 0));
    ASSERT_EQ(0, settings_set_int("ptl_setting.udp_port", 0));
    ASSERT_EQ(0, settings_set_str("ptl_setting.bind_addr", "127.0.0.1"));
    static const int closed = test_util::free_port();
    for (const char* name : {"shub", "stat_hub", "bt_hub", "emule_hub"}) {
        settings_set_str((std::string("reporter_setting.") + name + "_addr").c_str(), "127.0.0.1");
        settings_set_int((std::string("reporter_setting.") + name + "_port").c_str(), closed);
    }
    settings_set_str("reporter_setting.emb_hub_report_host", "127.0.0.1");
    settings_set_int("reporter_setting.emb_hub_report_port", closed);
    for (const char* name : {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"}) {
        settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
        settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), closed);
    }
    settings_set_int("res_query_setting.cmd_retry_times", 0);
    // No DHT router beyond this machine; the DHT's port is the system's pick.
    settings_set_str("dk_setting._dht_root_nodes", "");
    settings_set_int("dk_setting._dht_udp_port", 0);
}

// The same, for a bare engine start: no network type either (so no
// rendezvous login and no carrier proxy).
inline void loopback_settings() {
    pw_set_network_type(PW_NET_TYPE_NONE);
    loopback_store();
}

}  // namespace enginetest
