// Member login exchanges against the fake member servers on 127.0.0.1: the
// login with its commands checked by the fake (digest by hashlib, RSA blocks
// deciphered with the test's key), failover over the main and VIP lists,
// the service's verdicts, the retry window, the session-id login, ping,
// logout and the portrait.
#include "engine/services/member_proto.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/kernel/http_errcode.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/member_exchange_test_util.h"

namespace {

using namespace membertest;

using MemberExchange = MemberExchangeTest;

TEST_F(MemberExchange, LoginByNameFillsTheReplyFromEveryServerKind) {
    LogCapture log;
    ASSERT_EQ(0, login());
    const ClientEvent done = login_result();
    ASSERT_EQ(0, done.code);
    ASSERT_TRUE(done.has_reply);
    const MEMBER_REPLY& r = done.reply;
    EXPECT_EQ(kUserId, r.user_id);
    EXPECT_EQ("alice", std::string(r.user_name));
    EXPECT_EQ(777u, r.account_number);
    EXPECT_EQ(1, r.account_kind);
    EXPECT_EQ("SESSION-0123456789", std::string(r.session_id));
    EXPECT_EQ(300u, r.jump_key_len);
    EXPECT_EQ("http://127.0.0.1:" + port_text("pic") + "/face/100x100/alice.jpg", std::string(r.portrait_url));
    EXPECT_EQ(1, r.is_vip);
    EXPECT_EQ(1u, r.is_platinum);
    EXPECT_EQ(3, r.vip_level);
    EXPECT_EQ("20351231", std::string(r.expire));
    EXPECT_EQ("Gold", std::string(r.pay_name));
    // The session was handed over before the VIP stage; the user information
    // and the portrait follow.
    ASSERT_TRUE(rec_.wait_for("user_info"));
    ASSERT_TRUE(rec_.wait_for("picture"));
    const auto all = rec_.events();
    EXPECT_EQ("take_session", all.front().kind);
    EXPECT_EQ("Ally", std::string(rec_.last("user_info").reply.nickname));
    EXPECT_EQ(7, rec_.last("user_info").reply.level);
    const ClientEvent pic = rec_.last("picture");
    EXPECT_EQ(dir_.path() + "/", pic.folder);
    EXPECT_EQ(std::to_string(kUserId) + ".jpg", pic.file);
    EXPECT_EQ("JPEG-BYTES-OF-ALICE", test_util::read_text(dir_.file(pic.file)));
    EXPECT_FALSE(test_util::file_exists(dir_.file(pic.file + ".tmp")));

    // What the servers saw, read by the fake's own decoder.
    const auto logins = fake_.requests("main", 1);
    ASSERT_EQ(1u, logins.size());
    const Json& c = logins[0];
    EXPECT_EQ("POST", c["method"]);
    EXPECT_EQ("/", c["path"]);
    EXPECT_EQ(100, c["magic"]);
    EXPECT_TRUE(c["length_ok"].get<bool>());
    EXPECT_EQ(0, c["left"]);
    EXPECT_EQ("alice", c["user_name"]);
    EXPECT_EQ(0, c["flag"]);
    EXPECT_EQ(0, c["zero"]);
    EXPECT_EQ(42, c["business_type"]);
    EXPECT_EQ("1.8.0.0", c["version"]);
    EXPECT_EQ(kPeer, c["peer_id"]);
    EXPECT_EQ(md5_hex(kPassword), c["digest"]);
    EXPECT_TRUE(c["digest_ok"].get<bool>());
    EXPECT_TRUE(c["rsa_ok"].get<bool>()) << c.dump();
    // Both list queries went out with the login, each to its portal (the
    // exchange does not wait for them).
    ASSERT_TRUE(eventually(
        [&] { return fake_.requests("portal", 23).size() == 1 && fake_.requests("vip_portal", 23).size() == 1; }));
    const auto lists = fake_.requests("portal", 23);
    const auto vip_lists = fake_.requests("vip_portal", 23);
    ASSERT_EQ(1u, lists.size());
    ASSERT_EQ(1u, vip_lists.size());
    EXPECT_EQ(3, lists[0]["kind"]);
    EXPECT_EQ("127.0.0.1", lists[0]["host"]);
    EXPECT_EQ("0.0.0.0", lists[0]["address"]);
    EXPECT_EQ(4, vip_lists[0]["kind"]);
    EXPECT_EQ("localhost", vip_lists[0]["host"]);
    EXPECT_EQ(c["seq"].get<uint32_t>() + 1, lists[0]["seq"].get<uint32_t>());
    EXPECT_EQ(c["seq"].get<uint32_t>() + 2, vip_lists[0]["seq"].get<uint32_t>());
    // The VIP information by GET, and the user information to the server that answered.
    const auto vips = fake_.requests("vip");
    ASSERT_EQ(1u, vips.size());
    EXPECT_EQ("GET", vips[0]["method"]);
    EXPECT_EQ("/cache", vips[0]["path"]);
    EXPECT_EQ(std::to_string(kUserId), vips[0]["query"]["userid"]);
    EXPECT_EQ("false", vips[0]["query"]["secure"]);
    EXPECT_EQ("SESSION-0123456789", vips[0]["query"]["sessionid"]);
    const auto infos = fake_.requests("main", 3);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ(kUserId, infos[0]["user_id"].get<uint64_t>());
    EXPECT_EQ("SESSION-0123456789", infos[0]["session_id"]);
    EXPECT_GT(infos[0]["seq"].get<uint32_t>(), vip_lists[0]["seq"].get<uint32_t>());
    const auto pics = fake_.requests("pic");
    ASSERT_EQ(1u, pics.size());
    EXPECT_EQ("/face/100x100/alice.jpg", pics[0]["path"]);

    // Nothing secret reached the log.
    const std::string text = log.text();
    for (const std::string& secret : {kPassword, md5_hex(kPassword), std::string("SESSION-0123456789"),
                                      std::string(300, 'J'), c["enciphered"].get<std::string>()}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
    // The password text is not kept once the exchange is over.
    const MEMBER_PROTOCOL ctx = context();
    EXPECT_EQ(0u, ctx.login_param.password_len);
    EXPECT_EQ(std::string(sizeof ctx.login_param.password, '\0'),
              std::string(ctx.login_param.password, sizeof ctx.login_param.password));
}

TEST_F(MemberExchange, FailoverWalksTheMainListAndLaterExchangesStartWithTheListKnown) {
    script("main", Json::array(), Json{{"action", "close"}});  // the configured server never answers
    config_["lists"]["3"] = Json::array(
        {Json::array({"127.0.0.1", socktest::closed_port()}), Json::array({"127.0.0.1", fake_.port("main2")})});
    configure();
    ASSERT_EQ(0, login());
    ASSERT_EQ(0, login_result().code);
    EXPECT_EQ(1u, fake_.requests("main", 1).size());
    const auto at2 = fake_.requests("main2", 1);
    ASSERT_EQ(1u, at2.size());
    EXPECT_TRUE(at2[0]["digest_ok"].get<bool>());
    EXPECT_GT(at2[0]["seq"].get<uint32_t>(), fake_.requests("main", 1)[0]["seq"].get<uint32_t>());
    MEMBER_PROTOCOL c = context();
    EXPECT_EQ(3u, c.main_count);
    EXPECT_EQ(2u, c.main_index);  // the server that answered stays in use
    // The user information and the ping go there too.
    ASSERT_TRUE(rec_.wait_for("user_info"));
    EXPECT_EQ(1u, fake_.requests("main2", 3).size());
    const MEMBER_SESSION s = session_of(login_result().reply);
    int32_t ret = -100;
    on_tm([&] { ret = member_proto_ping(&s); });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(rec_.wait_for("ping"));
    EXPECT_EQ(1u, fake_.requests("main2", 17).size());
    // The logout's reply brings the index back to the configured server.
    on_tm([&] { ret = member_proto_logout(&s); });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(eventually([&] { return context().main_index == 0; }));
    EXPECT_EQ(1u, fake_.requests("main2", 9).size());
    EXPECT_EQ(0u, context().reply.session_id_len);  // the logout cleared the reply
    // A second login: the configured server fails, the known list is walked
    // without a new list query.
    rec_.clear();
    const size_t queries = fake_.requests("portal", 23).size();
    ASSERT_EQ(0, login());
    ASSERT_EQ(0, login_result().code);
    EXPECT_EQ(queries, fake_.requests("portal", 23).size());
    EXPECT_EQ(2u, fake_.requests("main2", 1).size());
}

TEST_F(MemberExchange, MaintenanceResultWaitsForTheListThenResendsToSlotOne) {
    script("main", Json::array({Json{{"action", "reply"}, {"result", 6}}}));
    script("portal", Json::array({Json{{"action", "reply"}, {"delay_ms", 1500}}}));
    ASSERT_EQ(0, login());
    // While the list is awaited the exchange waits; the retry sent no second query.
    ASSERT_TRUE(eventually([&] {
        const MEMBER_PROTO_TEST_STATE st = proto_state();
        return st.login_status == MEMBER_LOGIN_WAITING && st.main_list_pending == 1;
    }));
    ASSERT_EQ(0, login_result().code);
    EXPECT_EQ(1u, fake_.requests("portal", 23).size());  // never two list queries of a kind
    EXPECT_EQ(1u, fake_.requests("main2", 1).size());
    EXPECT_EQ(1u, context().main_index);
}

TEST_F(MemberExchange, AListQueryStillUnderWayAnswersTheNextExchangeToo) {
    // The first exchange ends at once with a verdict while the list query is
    // under way; the next one, whose server fails, takes that query's reply
    // instead of asking again.
    script("main", Json::array({Json{{"action", "reply"}, {"result", 3}}}), Json{{"action", "close"}});
    script("portal", Json::array(), Json{{"action", "reply"}, {"delay_ms", 500}});
    ASSERT_EQ(0, login());
    EXPECT_EQ(3, login_result().code);
    rec_.clear();
    ASSERT_EQ(0, login());
    ASSERT_EQ(0, login_result().code);
    EXPECT_EQ(1u, fake_.requests("portal", 23).size());
    EXPECT_EQ(1u, fake_.requests("main2", 1).size());
    EXPECT_EQ(2u, context().main_count);
}

TEST_F(MemberExchange, EveryMainServerFailingEndsWith110AndForgetsTheList) {
    script("main", Json::array(), Json{{"action", "reply"}, {"result", 8}});
    script("main2", Json::array(), Json{{"action", "reply"}, {"result", 8}});
    config_["lists"]["3"] =
        Json::array({Json::array({"127.0.0.1", fake_.port("main2")}), Json::array({"127.0.0.1", fake_.port("main3")})});
    script("main3", Json::array(), Json{{"action", "close"}});
    ASSERT_EQ(0, login());
    const ClientEvent done = login_result();
    EXPECT_EQ(-110, done.code);
    EXPECT_FALSE(done.has_reply);
    EXPECT_EQ(1u, fake_.requests("main2", 1).size());
    EXPECT_EQ(1u, fake_.requests("main3", 1).size());
    const MEMBER_PROTOCOL c = context();
    EXPECT_EQ(1u, c.main_count);
    EXPECT_EQ(0u, c.main_index);
    EXPECT_EQ(MEMBER_LOGIN_FAILED, proto_state().login_status);
    // The list is asked for again by the next login.
    rec_.clear();
    ASSERT_EQ(0, login());
    login_result();
    EXPECT_EQ(2u, fake_.requests("portal", 23).size());
}

TEST_F(MemberExchange, ServiceVerdictsEndTheExchangeAtOnce) {
    for (int result : {2, 3, 7, 9}) {
        rec_.clear();
        config_["servers"]["main"] = Json{{"default", {{"action", "reply"}, {"result", result}}}};
        configure();
        ASSERT_EQ(0, login());
        EXPECT_EQ(result, login_result().code) << result;
        EXPECT_EQ(0u, rec_.count("take_session"));
    }
    EXPECT_EQ(0u, fake_.requests("main2").size());  // nothing was retried
}

TEST_F(MemberExchange, EmptyOrBrokenListsEndTheExchange) {
    script("main", Json::array(), Json{{"action", "close"}});
    config_["lists"]["3"] = Json::array();
    configure();
    ASSERT_EQ(0, login());
    EXPECT_EQ(-113, login_result().code);

    // A list that does not read: its code.
    rec_.clear();
    script("portal", Json::array(), Json{{"action", "lying"}, {"by", 100}});
    ASSERT_EQ(0, login());
    EXPECT_EQ(ERR_CURSOR_SHORT, login_result().code);

    // A portal that refuses the query: the job's failure (the engine's code
    // of a busy server).
    rec_.clear();
    script("portal", Json::array(), Json{{"action", "status"}, {"status", 503}});
    ASSERT_EQ(0, login());
    EXPECT_EQ(HTTP_ERR_SERVER_BUSY, login_result().code);
}

TEST_F(MemberExchange, WithoutNetworkTheOutcomeArrivesWithinTheCall) {
    close_network();
    ASSERT_EQ(0, login());
    ASSERT_EQ(1u, rec_.count("login"));
    const ClientEvent done = rec_.last("login");
    EXPECT_EQ(1726, done.code);
    EXPECT_TRUE(done.in_call);
    EXPECT_TRUE(fake_.log().empty());
    // the login asked the download manager to open its network again
    ASSERT_TRUE(eventually([] { return ozr_get_network_state() == 2; }));
    ASSERT_EQ(0, ozr_set_net_type(PW_NET_TYPE_NONE));  // open, but no network type
    ASSERT_TRUE(eventually([] { return pw_get_network_type() == PW_NET_TYPE_NONE; }));
    rec_.clear();
    ASSERT_EQ(0, login());
    EXPECT_EQ(1726, rec_.last("login").code);
    EXPECT_TRUE(fake_.log().empty());
}

class MemberShortWindow : public MemberExchangeTest {
  protected:
    void SetUp() override {
        timeout_s_ = 1;
        short_window_ms_ = 300;
        long_window_ms_ = 300;
        MemberExchangeTest::SetUp();
    }
};

TEST_F(MemberShortWindow, SilentServersPastTheRetryWindowEndWithMinusOne) {
    script("main", Json::array(), Json{{"action", "silence"}});
    config_["lists"]["3"] = Json::array({Json::array({"127.0.0.1", fake_.port("main2")})});
    script("main2", Json::array(), Json{{"action", "silence"}});
    configure();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, login(true));
    const ClientEvent done = login_result();
    EXPECT_EQ(-1, done.code);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);  // one time-out of the request
    EXPECT_LT(took, 5000ms);
    EXPECT_EQ(0u, fake_.requests("main2").size());  // the window ran out before the next server
}

TEST_F(MemberExchange, VipInformationFailsOverToTheVipList) {
    script("vip", Json::array(), Json{{"action", "status"}, {"status", 503}});
    ASSERT_EQ(0, login());
    const ClientEvent done = login_result();
    ASSERT_EQ(0, done.code);
    EXPECT_EQ(1, done.reply.is_vip);
    EXPECT_EQ(1u, fake_.requests("vip").size());
    EXPECT_EQ(1u, fake_.requests("vip2").size());
    EXPECT_EQ(1u, context().vip_index);
    EXPECT_EQ(MEMBER_VIP_ANSWERED, proto_state().vip_status);
}

TEST_F(MemberExchange, VipFailuresEndTheExchangeWithTheirCodes) {
    struct Case {
        const char* what;
        Json vip;
        Json vip2;
        Json list;
        std::string text;
        int32_t want;
    };
    const Json fail = Json{{"action", "status"}, {"status", 500}};
    const Json ok = Json{{"action", "reply"}};
    const Json list = Json::array({Json::array({"127.0.0.1", fake_.port("vip2")})});
    const std::vector<Case> cases = {
        {"every VIP server tried", fail, fail, list, "isvip=1", -114},
        {"empty VIP list", fail, ok, Json::array(), "isvip=1", -116},
        {"ret", ok, ok, list, "ret=5&isvip=1", 5},
        {"value longer than its place", ok, ok, list, "isvip=1&payname=" + std::string(80, 'p'), -1},
    };
    for (const Case& c : cases) {
        rec_.clear();
        config_["servers"]["vip"] = Json{{"default", c.vip}};
        config_["servers"]["vip2"] = Json{{"default", c.vip2}};
        config_["lists"]["4"] = c.list;
        config_["vip"] = c.text;
        configure();
        on_tm([] {  // the VIP list of an earlier case is forgotten
            member_proto_context()->vip_count = 1;
            member_proto_context()->vip_index = 0;
        });
        ASSERT_EQ(0, login()) << c.what;
        EXPECT_EQ(c.want, login_result().code) << c.what;
        EXPECT_EQ(1u, rec_.count("take_session")) << c.what;
        EXPECT_EQ(MEMBER_VIP_FAILED, proto_state().vip_status) << c.what;
    }
}

TEST_F(MemberExchange, SessionLoginSendsCommand49) {
    ASSERT_EQ(0, session_login("SAVED-SESSION", 99));
    const ClientEvent done = login_result("session_login");
    ASSERT_EQ(0, done.code);
    EXPECT_EQ(kUserId, done.reply.user_id);
    EXPECT_EQ(0u, rec_.count("login"));
    const auto cmds = fake_.requests("main", 49);
    ASSERT_EQ(1u, cmds.size());
    EXPECT_TRUE(cmds[0]["length_ok"].get<bool>());
    EXPECT_EQ("SAVED-SESSION", cmds[0]["session_id"]);
    EXPECT_EQ(0, cmds[0]["zero16"]);
    EXPECT_EQ(43, cmds[0]["business_type"]);
    EXPECT_EQ("1.8.0.0", cmds[0]["version"]);
    EXPECT_EQ(kPeer, cmds[0]["peer_id"]);
    EXPECT_EQ(99u, cmds[0]["user_id"].get<uint64_t>());
    EXPECT_EQ(0, cmds[0]["zero"]);
    EXPECT_EQ(0, cmds[0]["left"]);
    // The list queries carry the session login's business type.
    ASSERT_TRUE(eventually([&] { return fake_.requests("portal", 23).size() == 1; }));
    EXPECT_EQ(43, fake_.requests("portal", 23).at(0)["business_type"]);
}

TEST_F(MemberExchange, SessionLoginAfterALoginByNameResendsCommand49AfterTheList) {
    ASSERT_EQ(0, login());
    ASSERT_EQ(0, login_result().code);
    on_tm([] { member_proto_context()->main_count = 1; });  // no list known
    script("main", Json::array(), Json{{"action", "close"}});
    ASSERT_EQ(0, session_login("SAVED-SESSION", 99));
    ASSERT_EQ(0, login_result("session_login").code);
    EXPECT_EQ(1u, fake_.requests("main2", 49).size());
    EXPECT_EQ(0u, fake_.requests("main2", 1).size());
}

TEST_F(MemberExchange, PingHandsOverTheVerdictOrTheFailure) {
    MEMBER_SESSION s{};
    s.user_id = 5;
    std::snprintf(s.session_id, sizeof s.session_id, "PING-SESSION");
    s.session_id_len = 12;
    struct Case {
        Json behaviour;
        int verdict;
        int32_t code;
        uint8_t want_verdict;
    };
    const std::vector<Case> cases = {
        {Json{{"action", "reply"}}, 2, 0, 2},
        {Json{{"action", "reply"}}, 1, 0, 1},
        {Json{{"action", "reply"}, {"result", 4}}, 2, 4, 0},
        {Json{{"action", "lying"}, {"by", 1}}, 2, ERR_CURSOR_SHORT, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        config_["servers"]["main"] = Json{{"default", cases[i].behaviour}};
        config_["ping"]["verdict"] = cases[i].verdict;
        configure();
        int32_t ret = -100;
        on_tm([&] { ret = member_proto_ping(&s); });
        ASSERT_EQ(0, ret);
        ASSERT_TRUE(rec_.wait_for("ping", i + 1)) << i;
        const ClientEvent e = rec_.events("ping").at(i);
        EXPECT_EQ(cases[i].code, e.code) << i;
        EXPECT_EQ(cases[i].want_verdict, e.verdict) << i;
    }
    const auto pings = fake_.requests("main", 17);
    ASSERT_EQ(cases.size(), pings.size());
    EXPECT_EQ(5u, pings[0]["user_id"].get<uint64_t>());
    EXPECT_EQ("PING-SESSION", pings[0]["session_id"]);
    // A failing exchange is a code too; an index beyond the list refuses at once.
    config_["servers"]["main"] = Json{{"default", {{"action", "close"}}}};
    configure();
    int32_t ret = -100;
    on_tm([&] { ret = member_proto_ping(&s); });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(rec_.wait_for("ping", cases.size() + 1));
    EXPECT_NE(0, rec_.events("ping").back().code);
    on_tm([&] {
        member_proto_context()->main_index = 1;  // beyond a list of one
        ret = member_proto_ping(&s);
        member_proto_context()->main_index = 0;
    });
    EXPECT_EQ(-103, ret);
}

TEST_F(MemberExchange, RepliesThatLieOrOverflowAreFailuresThatMoveOn) {
    // The configured server's reply points past its end: the code ends the exchange.
    script("main", Json::array({Json{{"action", "lying"}, {"by", 40}}}));
    ASSERT_EQ(0, login());
    EXPECT_EQ(ERR_CURSOR_SHORT, login_result().code);
    // A reply larger than the reply buffer, and one with an empty body: the
    // server failed, the next one is tried.
    for (const Json& bad :
         {Json{{"action", "http"},
               {"text", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x')}},
          Json{{"action", "http"}, {"text", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
          Json{{"action", "http"}, {"text", "garbage\r\n\r\n"}}}) {
        rec_.clear();
        on_tm([] {
            member_proto_context()->main_count = 1;
            member_proto_context()->main_index = 0;
        });
        const size_t before = fake_.requests("main2", 1).size();
        script("main", Json::array({bad}));
        ASSERT_EQ(0, login());
        EXPECT_EQ(0, login_result().code) << bad.dump().substr(0, 80);
        EXPECT_EQ(before + 1, fake_.requests("main2", 1).size());
    }
    // A reply in chunks reads as any other.
    rec_.clear();
    script("main", Json::array({Json{{"action", "chunked"}, {"chunk", 7}}}));
    ASSERT_EQ(0, login());
    const ClientEvent done = login_result();
    EXPECT_EQ(0, done.code);
    EXPECT_EQ("SESSION-0123456789", std::string(done.reply.session_id));
}

TEST_F(MemberExchange, ExistingPortraitIsReplacedAndAFailedDownloadLeavesNothing) {
    const std::string final_name = std::to_string(kUserId) + ".jpg";
    test_util::write_file(dir_.file(final_name), std::string("OLD"));
    ASSERT_EQ(0, login());
    ASSERT_TRUE(rec_.wait_for("picture"));
    EXPECT_EQ("JPEG-BYTES-OF-ALICE", test_util::read_text(dir_.file(final_name)));
    EXPECT_EQ(std::string(final_name), std::string(context().reply.picture_file));
    EXPECT_EQ(19u, context().reply.picture_size);
    // A portrait server that fails: no event, no temporary file left behind.
    rec_.clear();
    std::remove(dir_.file(final_name).c_str());
    script("pic", Json::array(), Json{{"action", "status"}, {"status", 404}});
    ASSERT_EQ(0, login());
    ASSERT_EQ(0, login_result().code);
    ASSERT_TRUE(eventually([&] { return fake_.requests("pic").size() == 2; }));
    ASSERT_TRUE(eventually([] { return member_http_test_jobs() == 0; }));
    EXPECT_EQ(0u, rec_.count("picture"));
    EXPECT_FALSE(test_util::file_exists(dir_.file(final_name + ".tmp")));
    EXPECT_FALSE(test_util::file_exists(dir_.file(final_name)));
}

// The old portrait goes only when a new one takes its place: an empty reply
// (a bad file) keeps it whole, and a portrait that replaces it leaves no
// temporary file behind.
TEST_F(MemberExchange, OldPortraitStaysUntilANewOneReplacesIt) {
    const std::string final_name = std::to_string(kUserId) + ".jpg";
    test_util::write_file(dir_.file(final_name), std::string("OLD"));
    script("pic", Json::array(),
           Json{{"action", "http"}, {"text", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}});
    ASSERT_EQ(0, login());
    ASSERT_EQ(0, login_result().code);
    ASSERT_TRUE(eventually([&] { return fake_.requests("pic").size() == 1; }));
    ASSERT_TRUE(eventually([] { return member_http_test_jobs() == 0; }));
    EXPECT_EQ(0u, rec_.count("picture"));
    EXPECT_EQ("OLD", test_util::read_text(dir_.file(final_name)));
    EXPECT_FALSE(test_util::file_exists(dir_.file(final_name + ".tmp")));
    // A portrait that arrives replaces it.
    rec_.clear();
    script("pic", Json::array(), Json{{"action", "reply"}});
    ASSERT_EQ(0, login());
    ASSERT_TRUE(rec_.wait_for("picture"));
    EXPECT_EQ("JPEG-BYTES-OF-ALICE", test_util::read_text(dir_.file(final_name)));
    EXPECT_FALSE(test_util::file_exists(dir_.file(final_name + ".tmp")));
}

TEST_F(MemberExchange, PortraitTemporaryFileIsNotFollowedThroughALink) {
    const std::string final_name = std::to_string(kUserId) + ".jpg";
    const std::string target = dir_.file("elsewhere");
    test_util::write_file(target, std::string("KEEP"));
    ASSERT_EQ(0, ::symlink(target.c_str(), dir_.file(final_name + ".tmp").c_str()));
    ASSERT_EQ(0, login());
    ASSERT_TRUE(rec_.wait_for("picture"));
    EXPECT_EQ("KEEP", test_util::read_text(target));  // the link was replaced, not written through
    EXPECT_EQ("JPEG-BYTES-OF-ALICE", test_util::read_text(dir_.file(final_name)));
}

class MemberNoFolder : public MemberExchangeTest {
  protected:
    void SetUp() override {
        init_with_folder_ = false;
        MemberExchangeTest::SetUp();
    }
};

TEST_F(MemberNoFolder, PortraitGoesToTheDownloadManagersFolderOrNowhere) {
    EXPECT_EQ(std::string(), std::string(context().picture_folder));
    ASSERT_EQ(0, login());
    ASSERT_TRUE(rec_.wait_for("picture"));
    EXPECT_EQ(dir_.path() + "/", rec_.last("picture").folder);
    EXPECT_EQ(dir_.path() + "/", std::string(context().reply.picture_folder));
    // Without a folder at all the download does not start.
    int32_t ret = 0;
    on_tm([&] {
        member_proto_context()->picture_folder[0] = '\0';
        member_proto_set_path_source(nullptr);
        ret = member_proto_download_picture();
    });
    EXPECT_EQ(-109, ret);
}

TEST_F(MemberExchange, UninitDuringAnExchangeEndsItQuietly) {
    script("main", Json::array(), Json{{"action", "silence"}});
    ASSERT_EQ(0, login());
    ASSERT_TRUE(eventually([&] { return fake_.requests("main", 1).size() == 1; }));
    stop_proto();
    EXPECT_EQ(0u, proto_state().has_send_buffers);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(0u, rec_.count("login"));
    // A new start works as before.
    ASSERT_EQ(0, start_proto());
    script("main", Json::array(), Json{{"action", "reply"}});
    ASSERT_EQ(0, login());
    EXPECT_EQ(0, login_result().code);
}

TEST_F(MemberExchange, SettingsOfTheHostsAndTheKeyAreWrittenWithTheirDefaults) {
    stop_proto();
    for (const char* key : {"member.main_server_host", "member.main_server_port", "member.portal_server_host",
                            "member.vip_main_server_host", "member.vip_portal_server_host", "member.rsa_modulus",
                            "member.rsa_exponent"}) {
        char value[256] = "";
        on_tm([&] { ozr_settings_get_str(key, value); });
        EXPECT_NE("", std::string(value)) << key;
    }
    // A fresh file: the defaults are placeholders and the built-in key.
    on_tm([&] {
        ozr_settings_uninit();
        std::remove(dir_.file("ozr.cfg").c_str());
        ASSERT_EQ(0, ozr_settings_init());
    });
    ASSERT_EQ(0, start_proto());
    const MEMBER_PROTOCOL c = context();
    for (const char* host : {c.main_host, c.portal_host, c.vip_main_host, c.vip_portal_host}) {
        const std::string h(host);
        EXPECT_EQ(".invalid", h.substr(h.size() - 8)) << h;
    }
    EXPECT_EQ(std::string(c.portal_host), std::string(c.vip_portal_host));
    EXPECT_EQ(80, c.main_port);
    EXPECT_EQ(8001, c.vip_main_port);
    EXPECT_EQ(32u, c.rsa_block_digits);
    const std::string cfg = test_util::read_text(dir_.file("ozr.cfg"));
    EXPECT_NE(std::string::npos, cfg.find("member.rsa_modulus=6E0C93F1D2A85B4C07E1F96D3A2C5E08"));
    EXPECT_NE(std::string::npos, cfg.find("member.rsa_exponent=10001"));
    // A key setting that is no usable key falls back to the built-in one.
    stop_proto();
    ozr_settings_set_str("member.rsa_modulus", "12345");
    ASSERT_EQ(0, start_proto());
    EXPECT_EQ(32u, context().rsa_block_digits);
}

}  // namespace
