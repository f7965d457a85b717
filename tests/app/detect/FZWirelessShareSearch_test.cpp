// The share hosts' search: the discovery datagram, how answers are read, and
// the search against the share fake's SSDP responder and hosts on 127.0.0.x
// (the engine's scan through the fake engine).
#include "detect/FZWirelessShareSearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "app/detect/share_host_fake.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZErrorDomains.h"
#include "core/FZReportData.h"
#include "core/FZWirelessShareData.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"

namespace {

using sharetest::Recorder;
using sharetest::ShareHosts;

// The exact bytes matter here: five header lines of 21, 28, 22, 7 and 46 bytes including their
// line ends, then a 2-byte empty line, make 126. The zero byte is sent as part of the datagram, so
// the size is 127.
TEST(WirelessShareDiscovery, TheDatagramIsTheFiveLinesAnEmptyLineAndAZeroByte) {
    const std::string d = wireless_share_discovery_request();
    // Fatal on purpose, since the checks below cut out 126 bytes and read the last one, which
    // needs a string of the full length.
    ASSERT_EQ(127u, d.size());
    EXPECT_EQ(std::string("M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 5\r\n"
                          "ST: urn:schemas-upnp-org:service:mobileshare\r\n\r\n",
                          126),
              d.substr(0, 126));
    EXPECT_EQ('\0', d.back());
}

TEST(WirelessShareDiscovery, AnAnswerGivesItsLocationOnlyWhenItIsAShareHostsAnswer) {
    // The answer's ST has no blank after its colon, unlike the one in the request; the case that
    // adds the blank is refused. The text also stops before any empty line, so each case decides
    // what follows it.
    const std::string ok = "HTTP/1.1 200 OK\r\nST:urn:schemas-upnp-org:service:mobileshare\r\n";
    struct Case {
        std::string text;
        std::optional<std::string> location;
    } cases[] = {
        {ok + "LOCATION:10.0.0.7:5162\r\n\r\n", "10.0.0.7:5162"},
        {ok + "LOCATION: 10.0.0.7\r\n", " 10.0.0.7"},   // unchanged
        {ok + "LOCATION:10.0.0.7:5162", std::nullopt},  // no carriage return after it
        {ok + "\r\n", std::nullopt},                    // no LOCATION
        {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:mobileshare\r\nLOCATION:1.2.3.4\r\n", std::nullopt},
        {"HTTP/1.1 404 Not Found\r\nST:urn:schemas-upnp-org:service:mobileshare\r\nLOCATION:1.2.3.4\r\n", std::nullopt},
        {std::string("HTTP/1.1 200 OK\0ST:urn:schemas-upnp-org:service:mobileshare\r\nLOCATION:1.2.3.4\r\n", 74),
         std::nullopt},                                                      // a zero byte ends the text
        {ok + "LOCATION:" + std::string(2000, 'a') + "\r\n", std::nullopt},  // past the 1,023 bytes read
    };
    // The overlong case works out as 62 bytes of status and ST lines, 9 of "LOCATION:" and 2,000
    // letters, so its carriage return stands at offset 2,071. That is beyond the bytes read, and
    // the value counts as unterminated.
    for (const Case& c : cases) EXPECT_EQ(c.location, wireless_share_answer_location(c.text)) << c.text;
}

// This is the second step after reading an answer: the raw LOCATION is reduced to "address" or
// "address:port" and compared with the sender. A host can therefore only announce itself. An http
// scheme in either letter case is dropped together with its path, while a path behind a bare
// address refuses the whole value. A missing port stays missing; no default is added.
TEST(WirelessShareDiscovery, ALocationCountsOnlyWhenItNamesTheAddressTheAnswerCameFrom) {
    struct Case {
        const char* location;
        const char* source;
        std::optional<std::string> authority;
    } cases[] = {
        {"127.0.0.2:5162", "127.0.0.2", "127.0.0.2:5162"},
        {"127.0.0.2", "127.0.0.2", "127.0.0.2"},
        {"http://127.0.0.2:8080/desc.xml", "127.0.0.2", "127.0.0.2:8080"},
        {"HTTP://127.0.0.2:8080", "127.0.0.2", "127.0.0.2:8080"},
        {"127.0.0.9:5162", "127.0.0.2", std::nullopt},           // another host
        {"http://evil.example:80/", "127.0.0.2", std::nullopt},  // a name
        {"ftp://127.0.0.2:21/", "127.0.0.2", std::nullopt},      // another scheme
        {"127.0.0.2:5162/../x", "127.0.0.2", std::nullopt},      // a path in the authority
        {"user@127.0.0.2:5162", "127.0.0.2", std::nullopt},      // user information
        {"127.0.0.2:99999", "127.0.0.2", std::nullopt},          // no port
        {"127.000.0.2:5162", "127.0.0.2", std::nullopt},         // not the dotted form
        {"", "127.0.0.2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.authority, wireless_share_location_authority(c.location, c.source)) << c.location;
}

// Fields are found by their names, and a missing one leaves its default instead of failing the
// record. The two numbers end differently: the count needs its ";" to be taken, the password digit
// does not, and any digit but 0 tested here means a password is set.
TEST(WirelessShareDescription, TheDescriptionGivesNameFileCountAndPasswordFlag) {
    struct Case {
        std::string text;
        bool record;
        std::string name;
        uint32_t files;
        bool password;
    } cases[] = {
        {"version=1.0&Alpha;file_num=12;password=0;", true, "Alpha", 12, false},
        {"version=1.0&Alpha;file_num=12;password=1", true, "Alpha", 12, true},  // no ";" after the digit
        {"file_num=3;password=0;", true, "", 3, false},                         // no name
        {"version=1.0&Beta;file_num= -2x;password=7;", true, "Beta", uint32_t(-2), true},
        {"version=1.0&Gamma;file_num=5", true, "Gamma", 0, false},           // no ";": the count stays 0
        {"file_num=" + std::string(62, ' ') + "12;", true, "", 1, false},    // 63 characters are read
        {"version=1.0;file_num=x;", true, "", 0, false},                     // no "&": no name
        {std::string("version=1.0&N\xff;file_num=4;"), true, "", 0, false},  // 0xFF ends the text
        {"", false, "", 0, false},
    };
    for (const Case& c : cases) {
        // The count is read like a C number: blanks are skipped, a sign is taken and reading stops
        // at the first other character, so " -2x" becomes -2 and wraps to 4294967294 in the
        // unsigned field. With 62 blanks before "12;" the 63-character limit leaves only the "1".
        auto host = FZLogicWirelessShare::hostInfoByDescription(c.text);
        // Among these cases only the empty text yields no record; text without a usable name still
        // yields one with an empty name.
        ASSERT_EQ(c.record, host != nullptr) << c.text;
        if (!host) continue;
        EXPECT_EQ(c.name, host->strHostName) << c.text;
        EXPECT_EQ(c.files, host->uFileNum) << c.text;
        EXPECT_EQ(c.password, host->bHasPassword) << c.text;
    }
}

// The search against the share fake: real sockets and time.
class WirelessShareSearchE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value -1 differs from the 0 that a started search writes, so the first test can tell
        // that the search set the field itself.
        qe_globalClassObject<FZReportData>()->iActionPromoter = -1;
        module = std::make_shared<FZLogicWirelessShare>();
        report = std::make_shared<sharetest::RecordingReport>();
        module->setReportLogic(report);
    }
    // The module goes first so that a search still running ends before its settings change;
    // settling then drains what it had queued. Target and range are static, so without the reset
    // they would carry over into the next test.
    void TearDown() override {
        module.reset();
        sharetest::settle();
        FZLogicWirelessShare::setSearchTarget({});
        FZLogicWirelessShare::setScanRange({});
    }
    // Sends the discovery to the fake's responder on the loopback address instead of the multicast
    // group. It has to be called before the search starts, and the fake must already run because
    // its port is read here.
    void target(const ShareHosts& hosts, double wait) {
        FZWirelessShareSearchTarget t;
        t.group = "127.0.0.1";
        t.port = static_cast<uint16_t>(hosts.ssdpPort);
        t.answerWait = wait;
        FZLogicWirelessShare::setSearchTarget(t);
    }
    // Returns the shared list itself and not a copy, so an entry pushed by a test and the entries
    // written by the search meet in the same vector.
    std::vector<std::shared_ptr<FZWirelessShareHostCellData>>& hostList() {
        return qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList;
    }

    // Members are built from top to bottom and destroyed in reverse, so the environment exists
    // before the fakes and outlives them.
    AppEnvironment env;
    test_util::TempDir dir;
    FakeOzr ozr;
    Recorder seen;
    std::shared_ptr<FZLogicWirelessShare> module;
    std::shared_ptr<sharetest::RecordingReport> report;
};

// Builds one host entry of the fake's configuration. The ssdp word selects how the host answers
// the discovery, or that it stays silent with "none"; repeat is the number of answers sent. The
// root may be a missing folder because these tests never fetch a file.
nlohmann::json host(const std::string& address, const std::string& description, const std::string& ssdp,
                    int repeat = 1) {
    return {{"address", address},
            {"description", description},
            {"ssdp", ssdp},
            {"root", "/nonexistent"},
            {"repeat", repeat}};
}

// Two hosts answer and each is asked in turn, once although one answers three
// times; answers with a blank after "ST:", without LOCATION, or naming another
// host are not hosts.
TEST_F(WirelessShareSearchE2E, EachAnsweringHostIsAskedAndListedAndTheEndIsPosted) {
    ShareHosts hosts(dir.path(), {{"hosts",
                                   {host("127.0.0.2", "version=1.0&Alpha;file_num=12;password=1", "normal"),
                                    host("127.0.0.3", "file_num=3;password=0;", "normal", 3),
                                    host("127.0.0.4", "version=1&Blank;", "blank"),
                                    host("127.0.0.5", "version=1&NoLoc;", "nolocation"),
                                    host("127.0.0.6", "version=1&Steer;", "foreign:127.0.0.2")}}});
    ASSERT_TRUE(hosts.ready());
    target(hosts, 2.0);
    // A leftover entry from an earlier search, put there so that the emptying can be observed.
    hostList().push_back(std::make_shared<FZWirelessShareHostCellData>());  // emptied by the search
    module->reqSearchWirelessShareHost();
    // The run loop has not turned since the request, so the emptied list, the promoter value and
    // the reported event must all come from the request call itself and not from a later callback.
    EXPECT_TRUE(hostList().empty());
    EXPECT_EQ(0, qe_globalClassObject<FZReportData>()->iActionPromoter);
    EXPECT_EQ(std::vector<int64_t>{FZReportEventWirelessSearchHost}, report->events);
    ASSERT_TRUE(sharetest::runUntil([&] { return seen.count(kFZNotificationRefreshWirelessShareHostFinish) > 0; }));
    // Settling after the end gives late or doubled notifications time to arrive; without it the
    // exact counts below could pass too early.
    sharetest::settle();

    ASSERT_EQ(2u, hostList().size());
    // Keyed by address because the order in which two hosts answer is not fixed.
    std::map<std::string, std::shared_ptr<FZWirelessShareHostCellData>> byAddress;
    for (const auto& h : hostList()) byAddress[h->strIpAddr] = h;
    const auto& alpha = byAddress["127.0.0.2"];
    const auto& unknown = byAddress["127.0.0.3"];
    // Looking up an absent address in the map inserts a null pointer, so this check has to come
    // before the fields are read. The first reference stays valid when the second lookup inserts,
    // as map elements do not move.
    ASSERT_TRUE(alpha && unknown);
    EXPECT_EQ("Alpha", alpha->strHostName);
    EXPECT_EQ(12u, alpha->uFileNum);
    EXPECT_TRUE(alpha->bHasPassword);
    EXPECT_EQ(static_cast<uint32_t>(hosts.port("127.0.0.2")), alpha->uPort);
    // Hosts found by discovery carry type 0, whereas those from the engine's scan keep the kind
    // the engine reports, 4 in the next test.
    EXPECT_EQ(0, alpha->serverType);
    // The description of this host has no "&" and so no name; the search replaces the empty name
    // by the placeholder before listing the host.
    EXPECT_EQ(FZWirelessShareUnknownHostName, unknown->strHostName);
    EXPECT_EQ(3u, unknown->uFileNum);
    EXPECT_FALSE(unknown->bHasPassword);

    // Two host notifications, then one end with nil; no engine scan.
    ASSERT_EQ(3u, seen.seen.size());
    EXPECT_EQ(kFZNotificationRefreshWirelessShareHost, seen.seen[0].name);
    EXPECT_EQ(kFZNotificationRefreshWirelessShareHost, seen.seen[1].name);
    EXPECT_EQ(kFZNotificationRefreshWirelessShareHostFinish, seen.seen[2].name);
    EXPECT_EQ(nullptr, seen.seen[2].error);
    EXPECT_EQ(0u, ozr.callCount("ozr_start_lan_server_scan"));

    // One discovery datagram; one host-info request per listed host, none elsewhere.
    size_t datagrams = 0;
    // The fake logs datagrams and HTTP requests together; only entries with an "ssdp" key are
    // datagrams, and that key holds the payload in hex. The comparison covers all 127 bytes, the
    // closing zero byte included.
    for (const auto& j : hosts.log())
        if (j.contains("ssdp")) {
            ++datagrams;
            EXPECT_EQ(test_util::hex(reinterpret_cast<const uint8_t*>(wireless_share_discovery_request().data()), 127),
                      j["ssdp"].get<std::string>());
        }
    EXPECT_EQ(1u, datagrams);
    EXPECT_EQ(1u, hosts.requests("127.0.0.2", "/qe_server_info").size());
    EXPECT_EQ(1u, hosts.requests("127.0.0.3", "/qe_server_info").size());
    for (const char* other : {"127.0.0.4", "127.0.0.5", "127.0.0.6"})
        EXPECT_TRUE(hosts.requests(other, "/qe_server_info").empty()) << other;
}

// No host answers: the engine's scan follows, with the request filled by
// field names; its hosts are listed and its end is the search's end.
TEST_F(WirelessShareSearchE2E, WithoutAnswersTheEnginesScanRunsAndEndsTheSearch) {
    ShareHosts hosts(dir.path(), {{"hosts", {host("127.0.0.2", "version=1&Silent;", "none")}}});
    ASSERT_TRUE(hosts.ready());
    // A short wait, since the engine's scan begins only after the discovery has run out of time.
    target(hosts, 0.5);
    module->reqSearchWirelessShareHost();
    ASSERT_TRUE(sharetest::runUntil([&] { return ozr.callCount("ozr_start_lan_server_scan") > 0; }));
    // The discovery ending without hosts is not the end of the search, so nothing may have been
    // posted when the engine takes over.
    EXPECT_EQ(0u, seen.seen.size());
    const LAN_SCAN_REQUEST r = ozr.lanScanRequest;
    EXPECT_NE(nullptr, r.server_handler);
    EXPECT_NE(nullptr, r.done_handler);
    // No scan range was set, so both addresses stay 0 and only the share port is filled in. The
    // handlers checked above are what the fake calls below to deliver hosts and the end.
    EXPECT_EQ(0u, r.first_ip);
    EXPECT_EQ(0u, r.last_ip);
    EXPECT_EQ(5162u, r.first_port);
    EXPECT_EQ(5162u, r.last_port);

    LAN_SERVER server{};
    server.kind = 4;
    server.port = 5162;
    server.file_num = 9;
    server.has_password = 1;
    std::strcpy(server.ip_text, "127.0.0.7");
    std::strcpy(server.version, "qe&2.7.0");
    std::strcpy(server.cookie, "Cookie: version=qe&2.7.0;file_num=9;password=1;");
    ASSERT_TRUE(ozr.fireLanServer(&server));
    // A copy with the version text cut to nothing. The host name is taken from that field, so this
    // host must get the placeholder although its cookie still holds a name.
    LAN_SERVER nameless = server;
    nameless.version[0] = '\0';
    std::strcpy(nameless.ip_text, "127.0.0.8");
    ASSERT_TRUE(ozr.fireLanServer(&nameless));
    ASSERT_TRUE(ozr.fireLanScanDone(0));
    ASSERT_TRUE(sharetest::runUntil([&] { return seen.count(kFZNotificationRefreshWirelessShareHostFinish) > 0; }));
    RunLoop::main().runUntilIdle();

    // Here the order is known, as the fake delivers the hosts one after the other, so the entries
    // can be checked by index.
    ASSERT_EQ(2u, hostList().size());
    EXPECT_EQ(4, hostList()[0]->serverType);
    EXPECT_EQ("127.0.0.7", hostList()[0]->strIpAddr);
    EXPECT_EQ(5162u, hostList()[0]->uPort);
    EXPECT_EQ(9u, hostList()[0]->uFileNum);
    EXPECT_TRUE(hostList()[0]->bHasPassword);
    EXPECT_EQ("qe&2.7.0", hostList()[0]->strHostName);
    EXPECT_EQ("Cookie: version=qe&2.7.0;file_num=9;password=1;", hostList()[0]->strDescription);
    EXPECT_EQ(FZWirelessShareUnknownHostName, hostList()[1]->strHostName);
    ASSERT_EQ(3u, seen.seen.size());
    EXPECT_EQ(kFZNotificationRefreshWirelessShareHostFinish, seen.seen[2].name);
    EXPECT_EQ(nullptr, seen.seen[2].error);
}

// Stopping joins the thread at once, posts -11 once and stops the engine's
// scan; nothing of the stopped search follows.
TEST_F(WirelessShareSearchE2E, StoppingPostsTheCancellationOnceAndEndsTheThread) {
    ShareHosts hosts(dir.path(), {{"hosts", {host("127.0.0.2", "version=1&Silent;", "none")}}});
    ASSERT_TRUE(hosts.ready());
    // The wait is far longer than the test may take, so the search is certain to be still waiting
    // for answers when it is stopped.
    target(hosts, 300.0);
    module->reqSearchWirelessShareHost();
    ASSERT_TRUE(sharetest::runUntil([&] { return !hosts.log().empty(); }));  // the datagram went out
    const auto before = std::chrono::steady_clock::now();
    module->stopSearchWirelessShareHost();
    // A bound well below the wait proves that stopping interrupts it instead of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    // Anything the stopped search had queued gets its chance to run, which gives the count of
    // exactly one notification its meaning.
    RunLoop::main().runUntilIdle();
    ASSERT_EQ(1u, seen.seen.size());
    EXPECT_EQ(kFZNotificationRefreshWirelessShareHostFinish, seen.seen[0].name);
    ASSERT_NE(nullptr, seen.seen[0].error);
    EXPECT_EQ(FZOzrErrorDomain, seen.seen[0].error->domain());
    EXPECT_EQ(-11, seen.seen[0].error->code());
    EXPECT_EQ("获取主机列表失败", seen.seen[0].error->localizedDescription());
    // The engine is told to stop even though its scan never began, and the cancelled discovery
    // does not fall through to starting one.
    EXPECT_EQ(1u, ozr.callCount("ozr_stop_lan_server_scan"));
    EXPECT_EQ(0u, ozr.callCount("ozr_start_lan_server_scan"));
}

// The finish handlers read a 4-byte status; missing or failing statuses are errors.
TEST_F(WirelessShareSearchE2E, TheFinishHandlersTellStatusesApart) {
    // The handlers are called directly with no search running, and each call posts at once. The
    // five calls are in the order of the expected pairs below.
    module->responseRefreshWirelessShareHostFinishSSDP(FZLogicWirelessShare::statusValue(-5));
    module->responseRefreshWirelessShareHostFinishSSDP(Value());
    module->responseRefreshWirelessShareHostFinish(FZLogicWirelessShare::statusValue(25610));
    // Two bytes are too short for a status and count as a missing one: the code becomes -1 with
    // the "failed" text, while a readable failing status keeps its own code and gets the
    // "completed" text.
    module->responseRefreshWirelessShareHostFinish(Value(std::vector<uint8_t>{1, 2}));
    module->responseRefreshWirelessShareHost(nullptr);
    ASSERT_EQ(5u, seen.seen.size());
    const std::pair<int64_t, std::string> want[] = {{-5, "获取主机列表完成"},
                                                    {-1, "获取主机列表失败"},
                                                    {25610, "获取主机列表完成"},
                                                    {-1, "获取主机列表失败"},
                                                    {-1, "获取主机列表失败"}};
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_NE(nullptr, seen.seen[i].error) << i;
        EXPECT_EQ(want[i].first, seen.seen[i].error->code()) << i;
        EXPECT_EQ(want[i].second, seen.seen[i].error->localizedDescription()) << i;
    }
    // A null host is posted under the name used for single hosts, not as an end of the search.
    EXPECT_EQ(kFZNotificationRefreshWirelessShareHost, seen.seen[4].name);
    // The engine refusing the scan ends the search with its status.
    ozr.setStatus("ozr_start_lan_server_scan", 25608);
    // Status 0 with no host listed moves on to the engine's scan. The refusal is returned by the
    // start call itself, so the end is posted before this call returns and no run loop is needed.
    module->responseRefreshWirelessShareHostFinishSSDP(FZLogicWirelessShare::statusValue(0));
    ASSERT_EQ(6u, seen.seen.size());
    ASSERT_NE(nullptr, seen.seen[5].error);
    EXPECT_EQ(25608, seen.seen[5].error->code());
}

}  // namespace
