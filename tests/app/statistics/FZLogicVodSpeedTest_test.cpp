// The CDN speed test against the loopback receiver fake standing for the
// cloud-play web server and the CDNs: the cycle after a login, the reply
// rules, the timed test downloads (counted, never kept), cancelling on a
// failure, and the table kept across cycles.
#include "statistics/FZLogicVodSpeedTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZErrorDomains.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZVodSpeedTestInterface.h"

namespace {

// A log that does not exist yet gives an empty list, because getline fails at once on an unopened
// stream. Callers can therefore poll before the first request arrives.
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The two parsers treat a missing ret differently: parseCdnInfo gives no value, while
// parseTestHosts goes on as if it were 0. Unreadable JSON gives no value in both.
TEST(FZVodSpeedTestInterfaceTest, ReplyRules) {
    using I = FZVodSpeedTestInterface;
    EXPECT_EQ(I::parseCdnInfo(R"({"resp":{"ret":2}})"), 2);
    EXPECT_EQ(I::parseCdnInfo(R"({"resp":{"ret":1}})"), 1);
    EXPECT_EQ(I::parseCdnInfo(R"({"resp":{}})"), std::nullopt);
    EXPECT_EQ(I::parseCdnInfo("not json"), std::nullopt);
    // The pairs arrive as b, then a, and must equal a table written as a, then b.
    const auto two = I::parseTestHosts(R"({"resp":{"ret":0,"test_hosts":[["b","http://x/2"],["a","http://x/1"]]}})");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(*two, (FZCdnTable{{"a", "http://x/1"}, {"b", "http://x/2"}}));
    // An empty list is still a valid table, unlike a reply without test_hosts, which is refused
    // below.
    EXPECT_TRUE(I::parseTestHosts(R"({"resp":{"test_hosts":[]}})").has_value());  // no ret counts as 0
    // One entry of three elements refuses the whole reply, including the well-formed pair before
    // it.
    EXPECT_EQ(I::parseTestHosts(R"({"resp":{"ret":0,"test_hosts":[["a","u"],["b","u","x"]]}})"), std::nullopt);
    EXPECT_EQ(I::parseTestHosts(R"({"resp":{"ret":1,"test_hosts":[["a","u"]]}})"), std::nullopt);
    EXPECT_EQ(I::parseTestHosts(R"({"resp":{"ret":0}})"), std::nullopt);
    EXPECT_EQ(I::parseTestHosts("[1,"), std::nullopt);
}

// Each test talks to a separate Python process over loopback. script() writes the replies into the
// directory given to that process, login() starts a cycle, and waitFor() and matching() judge the
// outcome from the request log.
class FZLogicVodSpeedTestE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        log = dir.path() + "/requests.log";
        receiver = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/stats_receiver_fake.py", log,
                                     dir.path()},
            true);
        // The receiver reports its port as text. atoi gives 0 for text that is not a number, so
        // the check below stops SetUp before a useless address is built.
        port = std::atoi(receiver->line().c_str());
        ASSERT_GT(port, 0);
        base = "http://127.0.0.1:" + std::to_string(port) + "/";
        FZVodSpeedTestInterface::setServerAddress(base);
        qe_globalClassObject<FZUserData>()->ullUserId = 42;
        logic = std::make_shared<FZLogicVodSpeedTest>();
        logic->start();
        // The cap is 65536 bytes. The cycle test asks for sizes of 300000 and 100, so it covers a
        // file above the cap and one below it.
        logic->setDownloadCap(64 * 1024);
    }
    void TearDown() override { FZVodSpeedTestInterface::setServerAddress("http://vod.nimbera.invalid/"); }

    // Writing the same file again replaces the reply, which is how a test gives its second cycle a
    // different answer.
    void script(const std::string& file, const std::string& text) {
        ASSERT_TRUE(test_util::write_file(dir.path() + "/" + file, text));
    }
    std::vector<std::string> matching(const std::string& part) {
        std::vector<std::string> out;
        for (const std::string& l : lines(log))
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    // Runs the loop (virtual clock) until the receiver logged n lines with part.
    bool waitFor(const std::string& part, size_t n) {
        // The count covers the whole log, not just new lines, so waiting for a second cycle's
        // report needs n = 2. The log is read again at each check, and a false result means the
        // limit of 60 ran out.
        return RunLoop::main().runUntil([&] { return matching(part).size() >= n; }, 60);
    }
    // An empty parameter stands for a successful login; a test passes an NSError_FZ value for a
    // failed one.
    static void login(const Value& parameter = Value()) {
        NSNotificationCenter_FZ::postNotificationName("rspLogin:", parameter, nullptr);
    }

    // Members are destroyed in reverse order: the fixture lets go of logic first, then the
    // receiver, then the directory the receiver works in, and the environment last.
    AppEnvironment env;
    test_util::TempDir dir{"speed_test"};
    std::string log, base;
    std::unique_ptr<test_util::ChildProcess> receiver;
    int port = 0;
    std::shared_ptr<FZLogicVodSpeedTest> logic;
};

// The reply lists cdnB first, but the report must name cdnA first, with the speeds in the same
// order as the names and an underscore after each item.
TEST_F(FZLogicVodSpeedTestE2E, CycleTimesTwoCdnsAndKeepsTheTable) {
    script("cdn_info", R"({"resp":{"ret":2}})");
    script("test_hosts", R"({"resp":{"ret":0,"test_hosts":[["cdnB",")" + base +
                             R"(file?delay=1200&size=300000"],["cdnA",")" + base + R"(file?delay=350&size=100"]]}})");
    login(Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, 3, "")));  // a failed login schedules nothing
    login();
    // 9.9 and then 0.2 seconds straddle the ten-second wait after a login: no query may be logged
    // at 9.9, and one must follow once 10.1 is reached. Draining the loop in between lets work
    // that is already due show itself.
    RunLoop::main().advance(9.9);
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(matching("req_query_cdn_info").empty());
    RunLoop::main().advance(0.2);
    ASSERT_TRUE(waitFor("req_report_cdn_info", 1));
    // Equality with a one-element list also proves that the failed login did not lead to a query
    // of its own.
    EXPECT_EQ(matching("req_query_cdn_info"), std::vector<std::string>{"GET /cdn/req_query_cdn_info?userid=42"});
    const std::string report = matching("req_report_cdn_info")[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        report, m, std::regex("GET /cdn/req_report_cdn_info\\?userid=42&scns=cdnA_cdnB_&speeds=([0-9]+)_([0-9]+)_")))
        << report;
    const long a = std::stol(m[1]), b = std::stol(m[2]);
    // Each time must reach its own host's delay. Keeping a under 1200 shows that cdnA was timed by
    // itself, as cdnB's time or the sum of both would be at least 1200. No upper limit is set for
    // b, so a slow machine does not fail the test.
    EXPECT_GE(a, 350);
    EXPECT_LT(a, 1200);
    EXPECT_GE(b, 1200);
    EXPECT_EQ(logic->hostSpeeds().size(), 2u);

    // a second login: only cdnC is measured, the report still holds A and B
    script("test_hosts", R"({"resp":{"test_hosts":[["cdnC",")" + base + R"(file?delay=50"]]}})");
    login();
    RunLoop::main().advance(10);
    // The first cycle's report is still in the log, so the new one is the second match, at index
    // 1.
    ASSERT_TRUE(waitFor("req_report_cdn_info", 2));
    // The exact earlier numbers for A and B are required, which shows they were carried over; cdnC
    // may have any number.
    EXPECT_TRUE(std::regex_match(matching("req_report_cdn_info")[1],
                                 std::regex("GET /cdn/req_report_cdn_info\\?userid=42&scns=cdnA_cdnB_cdnC_&speeds=" +
                                            std::to_string(a) + "_" + std::to_string(b) + "_[0-9]+_")));
}

TEST_F(FZLogicVodSpeedTestE2E, RetOneEndsAndBadHostsAreDropped) {
    script("cdn_info", R"({"resp":{"ret":1}})");
    login();
    RunLoop::main().advance(10);
    // Waiting for this query before the reply files are rewritten makes sure the first cycle has
    // already asked. Otherwise it could read the second cycle's answer.
    ASSERT_TRUE(waitFor("req_query_cdn_info", 1));
    // a three-element entry drops the reply: no download, no report
    script("cdn_info", R"({"resp":{"ret":2}})");
    script("test_hosts", R"({"resp":{"ret":0,"test_hosts":[["a",")" + base + R"(file","x"]]}})");
    login();
    RunLoop::main().advance(10);
    ASSERT_TRUE(waitFor("req_cdn_test_hosts", 1));
    logic->reqVodSpeedTestRegist();
    ASSERT_TRUE(waitFor("req_regist", 1));
    // The condition never holds, so the loop runs for its full half second. This gives an unwanted
    // request time to reach the log before the checks for absence.
    RunLoop::main().runUntil([] { return false; }, 0.5);
    // Two cycles ran and one hosts request is logged.
    EXPECT_EQ(matching("req_cdn_test_hosts").size(), 1u);  // ret 1 did not ask for hosts
    EXPECT_TRUE(matching("GET /file").empty());
    EXPECT_TRUE(matching("req_report").empty());
    EXPECT_EQ(matching("req_regist"), std::vector<std::string>{"GET /cdn/req_regist?userid=42"});
}

// Nine hosts are offered, one of which fails. The report must still go out, with the hosts that
// did finish.
TEST_F(FZLogicVodSpeedTestE2E, FailedDownloadCancelsTheRest) {
    std::string hosts;
    // The name "a" puts the failing host first both in the reply and in alphabetical order, so it
    // is among the first to start.
    hosts += R"(["a",")" + base + R"(fail"])";
    // The delays climb from 300 to 1000, so these downloads are still under way or queued when the
    // undelayed failure comes back.
    for (int i = 0; i < 8; ++i)
        hosts +=
            R"(,["s)" + std::to_string(i) + R"(",")" + base + "file?delay=" + std::to_string(300 + 100 * i) + R"("])";
    script("cdn_info", R"({"resp":{"ret":2}})");
    script("test_hosts", R"({"resp":{"ret":0,"test_hosts":[)" + hosts + "]}}");
    login();
    RunLoop::main().advance(10);
    ASSERT_TRUE(waitFor("req_report_cdn_info", 1));
    // at most 5 ran: the failure cancelled those still queued
    EXPECT_LE(matching("GET /file").size(), 4u);
    // A failed host gets no entry at all, rather than a zero. The successes are bounded by the
    // four /file requests that may have run beside the failing one.
    EXPECT_EQ(logic->hostSpeeds().count("a"), 0u);
    EXPECT_LE(logic->hostSpeeds().size(), 4u);
}

}  // namespace
