// The member API over a running download manager: its argument checks, the
// answers without a member, and a login by name through it against the fake
// member servers (the password reaches the service only as its digest).
#include "ozr_api.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/pw_network.h"
#include "engine/services/member.h"
#include "engine/services/member_exchange_test_util.h"

namespace {

using namespace membertest;

// The callback has no context argument, so the test and the callback meet in globals. This mutex
// guards g_events, which may grow while the test thread waits or reads.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::pair<int32_t, int32_t>> g_events;

void on_member_event(int32_t event, int32_t code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.emplace_back(event, code);
    g_cv.notify_all();
}

// Waits for at least n events since the last clear. Events that came before the call count too,
// because the condition is tested first. It gives false after 20 seconds.
bool wait_events(size_t n) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, 20s, [&] { return g_events.size() >= n; });
}

// Returns a copy made under the lock, so a test can index it while further events arrive.
std::vector<std::pair<int32_t, int32_t>> events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

class MemberApi : public ::testing::Test {
  protected:
    test_util::TempDir tmp_{"nimbera_member_api"};
    MemberFake fake_{{"main", "portal", "vip", "vip_portal", "pic"}};
    RsaKey key_{512};
    std::string data_;

    void SetUp() override {
        ASSERT_TRUE(fake_.ready());
        ASSERT_TRUE(key_.ok());
        data_ = tmp_.path() + "/data";
        ::mkdir(data_.c_str(), 0755);
        // The fake servers' ports are known only at run time, so they are looked up by server name
        // and turned into text for the configuration file.
        auto port = [&](const std::string& s) { return std::to_string(fake_.port(s)); };
        // the member servers and key, read by the download manager's start
        test_util::write_file(data_ + "/ozr.cfg",
                              "member.main_server_host=127.0.0.1\n"
                              "member.main_server_port=" +
                                  port("main") +
                                  "\n"
                                  "member.portal_server_host=127.0.0.1\n"
                                  "member.portal_server_port=" +
                                  port("portal") +
                                  "\n"
                                  "member.vip_main_server_host=127.0.0.1\n"
                                  "member.vip_main_server_port=" +
                                  port("vip") +
                                  "\n"
                                  "member.vip_portal_server_host=127.0.0.1\n"
                                  "member.vip_portal_server_port=" +
                                  port("vip_portal") +
                                  "\n"
                                  "member.rsa_modulus=" +
                                  key_.modulus() +
                                  "\n"
                                  "member.rsa_exponent=" +
                                  key_.exponent() +
                                  "\n"
                                  "ptl_setting.tcp_port=0\n"
                                  "ptl_setting.udp_port=0\n"
                                  "ptl_setting.bind_addr=127.0.0.1\n");
        // The fake gets the private exponent that belongs to the modulus written to ozr.cfg, which
        // lets it check what the client encrypted. It knows the password only as an MD5 digest.
        fake_.set_config(Json{
            {"password", md5_hex("secret pass")},
            {"rsa", {{"n", key_.modulus()}, {"d", key_.private_exponent()}}},
            {"login",
             {{"user_id", 4200000001ull},
              {"user_name", "alice"},
              {"account_number", 777},
              {"account_kind", 1},
              {"session_id", "SESSION-API"},
              {"jump_key", "JUMP"},
              {"portrait_url", "http://127.0.0.1:" + port("pic") + "/face/50x50/alice.jpg"}}},
            {"lists", {{"3", Json::array()}, {"4", Json::array()}}},
            {"user_info", {{"nickname", "Ally"}, {"growth", 1500}, {"level", 7}, {"order", 3}}},
            {"ping", {{"verdict", 0}}},
            {"vip", "ret=0&isvip=0"},
            {"portrait", "JPEG"},
            {"servers", Json::object()},
        });
        {
            // The event list is global and outlives a test, so events of an earlier one would
            // satisfy wait_events too soon.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_events.clear();
        }
        // Has to come last: the start reads ozr.cfg, and the fake must have its answers before the
        // manager can send anything.
        ASSERT_EQ(0, ozr_init(data_.c_str(), static_cast<uint32_t>(data_.size())));
    }
    // Runs before the fixture's fields are destroyed, so the manager is stopped while the fake
    // servers and the data folder still exist.
    void TearDown() override { ozr_uninit(); }
};

// No network is opened here, so the answers come from the argument checks and from the state
// without a member. A session of 129 characters and a user number of 0 are refused, while a logout
// with nobody logged in succeeds.
TEST_F(MemberApi, ArgumentsAndAnswersWithoutAMember) {
    OZR_MEMBER_INFO m{};
    EXPECT_EQ(1624, ozr_member_set_callback(nullptr));
    EXPECT_EQ(0, ozr_member_set_callback(on_member_event));
    EXPECT_EQ(1624, ozr_member_login(nullptr, "pw"));
    EXPECT_EQ(1624, ozr_member_login("alice", nullptr));
    EXPECT_EQ(1624, ozr_member_login("", "pw"));  // no command without a name
    EXPECT_EQ(1624, ozr_member_session_login(nullptr, 5));
    EXPECT_EQ(1624, ozr_member_session_login("S", 0));
    EXPECT_EQ(1624, ozr_member_session_login(std::string(129, 's').c_str(), 5));
    EXPECT_EQ(1624, ozr_member_get_info(nullptr));
    EXPECT_EQ(-106, ozr_member_get_info(&m));
    EXPECT_EQ(nullptr, ozr_member_get_picture_path());
    EXPECT_EQ(-102, ozr_member_refresh_user_info());
    EXPECT_EQ(0, ozr_member_logout());
}

TEST_F(MemberApi, LoginByNameThroughTheApi) {
    ASSERT_EQ(0, ozr_member_set_callback(on_member_event));
    // Both 0 and -1 are accepted as the start of opening the network. The state polled below
    // decides whether it is up.
    const int32_t opened = ozr_open_network(-1);
    ASSERT_TRUE(opened == 0 || opened == -1) << opened;
    ASSERT_TRUE(eventually([] { return ozr_get_network_state() == 2; }, 10s));
    // The type takes effect some time after the call returns, so the test waits until the engine
    // reports it before logging in.
    ASSERT_EQ(0, ozr_set_net_type(PW_NET_TYPE_WIFI));
    ASSERT_TRUE(eventually([] { return pw_get_network_type() == PW_NET_TYPE_WIFI; }, 10s));
    // The start value is none of the codes checked here. The loop below tries again only while the
    // login gives -1; a different code ends it and is judged by the next check.
    int32_t rc = -100;
    // the member exchanges run over the engine, which starts with the network
    ASSERT_TRUE(eventually([&] { return (rc = ozr_member_login("alice", "secret pass")) != -1; }, 10s)) << rc;
    ASSERT_EQ(0, rc);
    // A second login is refused while the first is in hand or done. The same code, -106, also
    // answers ozr_member_get_info without a member.
    EXPECT_EQ(-106, ozr_member_login("alice", "secret pass"));
    // The member's data and picture path are read only after both events, (0, 0) and then (2, 0),
    // have come in.
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(std::make_pair(0, 0), events()[0]);
    EXPECT_EQ(std::make_pair(2, 0), events()[1]);
    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, ozr_member_get_info(&m));
    EXPECT_STREQ("alice", m._username);
    EXPECT_STREQ("SESSION-API", m._session_id);
    const char* path = ozr_member_get_picture_path();
    ASSERT_NE(nullptr, path);
    // The file is named after the user number, which is above the signed 32-bit range. Printed as
    // signed it would be -94967295.
    EXPECT_EQ(data_ + "/4200000001.jpg", path);
    const auto logins = fake_.requests("main", 1);
    ASSERT_EQ(1u, logins.size());
    EXPECT_TRUE(logins[0].value("digest_ok", false));  // the digest of the password's digest
    EXPECT_TRUE(logins[0].value("rsa_ok", false));
    EXPECT_EQ(0, ozr_member_refresh_user_info());
    // The refresh returns before its exchange is done, so the requests are polled. Two are needed
    // because one of this kind is expected from the login itself.
    ASSERT_TRUE(eventually([&] { return fake_.requests("main", 17).size() >= 2; }));
    EXPECT_EQ(0, ozr_member_logout());
    // The logout request reaches the server after the call has returned, so it is polled too. Only
    // then is the member checked to be gone.
    ASSERT_TRUE(eventually([&] { return fake_.requests("main", 9).size() == 1; }));
    EXPECT_EQ(-106, ozr_member_get_info(&m));
}

}  // namespace
