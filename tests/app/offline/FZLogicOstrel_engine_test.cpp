// The offline-space list logic over the real engine, signed in to the
// loopback fake of the offline-space server (tests/fakes/ostrel_fake.py):
// lists of 0 and 250 tasks with the expired list, a second request while a
// refresh runs, a dropped page with and without a cached list, no network,
// and an expired list that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZErrorDomains.h"
#include "core/FZUserData.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "offline_test_support.h"

namespace {

using json = nlohmann::json;
using offline_test::OfflineTest;
using offline_test::Seen;

// One id for the server's user table, the signed-in user data and the engine's sign-in; the
// engine's cached list is also looked for under this number.
constexpr uint64_t kUser = 4242;
// Holds two control bytes after the letters, so it goes to the engine as bytes with a length, here
// 9. The bytes stay below 0x80, which keeps the string valid UTF-8 for the JSON configuration.
const std::string kJump = "JUMPKEY\x01\x02";

// Server configuration for one user with the given number of tasks. The space figures give 5000000
// - 3000000 = 2000000 used, the number checked later.
json users(int tasks) {
    return {{"users",
             {{std::to_string(kUser),
               {{"jump_key", kJump}, {"tasks", tasks}, {"total_space", 5000000}, {"available_space", 3000000}}}}}};
}

// The ids the server is expected to list: range(1001, 3) gives 1001, 1002, 1003, and a count of 0
// gives an empty list.
std::vector<uint64_t> range(uint64_t first, int n) {
    std::vector<uint64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(first + static_cast<uint64_t>(i));
    return out;
}

void onLogin(const OZR_OSTREL_LOGIN_RESULT* r);
// The callback gets the result and nothing else, so it reports through globals. They are atomic
// because the test polls them while the engine may be answering.
std::atomic<int> g_logins{0};
std::atomic<int> g_loginResult{-1};
void onLogin(const OZR_OSTREL_LOGIN_RESULT* r) {
    // The result is stored before the count is raised. The test waits for the count and then reads
    // the result, so the other order could let it read the result of an earlier sign-in.
    g_loginResult = r->result;
    ++g_logins;
}

// Runs the list logic over a real engine and a server process. startServer comes before
// startEngine, which needs the port, and the engine is stopped before the server goes away. The
// observer set up here records what the shared lists held at the moment of each reply, which
// cannot be seen afterwards.
class OstrelEngineTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        qe_globalClassObject<FZUserData>()->ullUserId = kUser;
        engineDir = dir.path() + "/engine";
        ASSERT_EQ(0, ::mkdir(engineDir.c_str(), 0755));
        // What each reply of the list posted saw: the rows shown and how
        // many expired-list requests the server had by then.
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [this](const NSNotification& n) {
                if (n.name() != kFZNotificationRspRefreshOstrel) return;
                // Keeps the ids, not the rows, because the list goes on changing while the refresh
                // runs.
                shown.push_back(ids(data()->marOstrelList));
                // Command 17 asks for the expired list. The count is read from the server's log at
                // the moment of the reply, which shows whether the expired list was asked before
                // or after it.
                expiredAsked.push_back(commandCount(17));
            },
            kFZNotificationRspRefreshOstrel);
    }
    void TearDown() override {
        // The observer holds this fixture, so it goes first. The engine is stopped next, while its
        // server still answers, and the base class comes last. Tests that stop the engine
        // themselves reach this a second time.
        NSNotificationCenter::defaultCenter().removeObserver(this);
        ozr_uninit();
        server.reset();
        OfflineTest::TearDown();
    }
    // Writes the configuration before the process starts, then waits until the server has told its
    // port through a file.
    void startServer(const json& config) {
        setConfig(config);
        server = std::make_unique<test_util::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_fake.py", dir.file("fake.json"),
            dir.file("fake.log"), dir.file("fake.port")});
        // An empty or absent file means the server is not ready. A port file left by an earlier
        // server would end this wait at once with the old number, so tests that start several
        // servers delete it in between.
        ASSERT_TRUE(waitUntil([&] { return !test_util::read_text(dir.file("fake.port")).empty(); }, 20));
        port = std::stoi(test_util::read_text(dir.file("fake.port")));
    }
    // Can also be called while the server runs: the dropped-page test changes the configuration
    // between two refreshes.
    void setConfig(const json& config) { test_util::write_file(dir.file("fake.json"), config.dump()); }
    // Reads the server's log anew at each call, one JSON object to a line, in the order the
    // requests came.
    std::vector<json> requests() const {
        std::vector<json> out;
        const std::string text = test_util::read_text(dir.file("fake.log"));
        size_t start = 0;
        // Takes only lines that end in a line break, so a last line still being written is left
        // for the next call. Parsing is told not to throw; a broken line gives a discarded value
        // instead.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(json::parse(text.substr(start, end - start), nullptr, false));
        return out;
    }
    int commandCount(int cmd) const {
        int n = 0;
        // A discarded line is no object and is passed over; an object without a command reads as
        // -1 and matches no command asked for here.
        for (const json& q : requests()) n += q.is_object() && q.value("cmd", -1) == cmd ? 1 : 0;
        return n;
    }
    // Initialises the engine in engineDir, points it at the local server, opens the network unless
    // told not to, and signs in. It returns once the sign-in has been answered.
    void startEngine(bool network = true) {
        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(engineDir.c_str(), static_cast<uint32_t>(engineDir.size())));
        // Copied to a local so that the function handed to the engine carries the number and not
        // the fixture.
        const int servicePort = port;
        // The addresses are set through the engine's own run call, after init and before the
        // network is opened or the sign-in is sent, so that the first request already goes to the
        // loopback server.
        ASSERT_EQ(0, ozr_run_sync([servicePort] {
                      ozr_settings_set_str("ostrel.service_host", "127.0.0.1");
                      ozr_settings_set_str("ostrel.cdn_host", "127.0.0.1");
                      ozr_settings_set_int("ostrel.cdn_port", servicePort);
                      return ozr_settings_set_int("ostrel.service_port", servicePort);
                  }));
        if (network) {
            ASSERT_EQ(0, ozr_open_network(0));
            // Opening the network and setting its type both take effect some time after the call
            // returns, so each is waited for before the next step relies on it.
            ASSERT_TRUE(waitUntil([] { return ozr_get_network_state() == 2; }));
            ASSERT_EQ(0, ozr_set_net_type(0x80000));
            ASSERT_TRUE(waitUntil([] { return pw_get_network_type() != 0; }));
        }
        OZR_OSTREL_LOGIN_PARAM p{};
        p.user_id = kUser;
        p.user_name = "alice";
        p.vip_level = 3;
        p.session_id = "SESSION";
        p.jump_key = reinterpret_cast<const uint8_t*>(kJump.data());
        p.jump_key_len = static_cast<uint32_t>(kJump.size());
        p.callback = onLogin;
        // Taken before the call, since the answer may arrive before ozr_ostrel_login returns.
        // Comparing with the earlier count also lets a test sign in more than once.
        const int before = g_logins;
        uint32_t action = 0;
        ASSERT_EQ(0, ozr_ostrel_login(&p, &action));
        ASSERT_TRUE(waitUntil([&] { return g_logins > before; }));
        // without a network the sign-in is answered at once from the cache
        if (network) ASSERT_EQ(0, g_loginResult.load());
    }
    // Refreshes and runs the main loop until the refresh ended and n
    // replies were posted.
    bool refresh(size_t replies) {
        // Counts from the replies already recorded: with 2 there, refresh(3) waits for 5. Extra
        // replies do not make it fail, so a test that needs an exact number calls settle() and
        // counts again.
        const size_t before = named(kFZNotificationRspRefreshOstrel).size();
        ostrel->reqRefreshOstrelTask();
        return waitUntil(
            [&] { return !ostrel->isRefreshing && named(kFZNotificationRspRefreshOstrel).size() >= before + replies; });
    }
    // Nothing more is posted: the engine asked nothing further of the server
    // and the main loop has nothing left.
    void settle() {
        // Real time, to let the engine and the server finish work of their own; what they handed
        // to the main loop then runs in the next line. Without the pause, a check that nothing
        // came could pass too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        env.runUntilIdle();
    }

    // Declared before the server, so it is destroyed after it: the process has its configuration,
    // log and port files in this directory.
    test_util::TempDir dir{"ostrel_logic_test"};
    std::string engineDir;
    std::unique_ptr<test_util::ChildProcess> server;
    int port = 0;
    std::vector<std::vector<uint64_t>> shown;
    std::vector<int> expiredAsked;
};

TEST_F(OstrelEngineTest, ListsWithTheExpiredListLast) {
    struct Case {
        int tasks;
        std::vector<size_t> rows;       // rows shown at each reply
        std::vector<int> expiredAsked;  // expired-list requests by each reply
    };
    // With 250 tasks the server hands out 100, 100 and 50. Three pages give two replies, one at
    // 100 rows and one at 250, and the expired list adds a third at 252. With no tasks there is
    // one list reply, then the two expired rows.
    const std::vector<Case> cases = {
        {0, {0, 2}, {0, 1}},
        {250, {100, 250, 252}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tasks);
        json config = users(c.tasks);
        // Holds back the page at offset 100 so that the first reply is posted while just 100 rows
        // are there.
        config["page_delay_ms"] = {{"100", 300}};
        startServer(config);
        startEngine();
        // The shared data outlives the engine, so the expired rows of the case before have to go.
        // The records are cleared after the sign-in so that they hold this refresh alone.
        data()->marOverdueOstrelList.clear();
        seen.clear();
        shown.clear();
        expiredAsked.clear();
        ASSERT_TRUE(refresh(c.rows.size()));
        settle();
        ASSERT_EQ(named(kFZNotificationRspRefreshOstrel).size(), c.rows.size());
        for (const Seen& s : named(kFZNotificationRspRefreshOstrel)) {
            EXPECT_EQ(s.parameter, Value());
        }
        ASSERT_EQ(shown.size(), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(shown[i].size(), c.rows[i]) << i;
        EXPECT_EQ(expiredAsked, c.expiredAsked);
        // The tasks run from 1001, at most to 1250 here, and the expired 1900 and 1901 follow them
        // in the shown list.
        std::vector<uint64_t> expected = range(1001, c.tasks);
        for (uint64_t id : {1900, 1901}) expected.push_back(id);
        EXPECT_EQ(ids(data()->marOstrelList), expected);
        EXPECT_EQ(ids(data()->marOverdueOstrelList), (std::vector<uint64_t>{1900, 1901}));
        EXPECT_TRUE(data()->bOstrelListComplete);
        EXPECT_EQ(data()->ullOstrelTotalSpace, 5000000u);
        EXPECT_EQ(data()->ullOstrelUsedSpace, 2000000u);
        // Each list reply brings a space change and the expired reply does not: 1 for no tasks, 2
        // for 250.
        EXPECT_EQ(named(kFZNotificationOstrelSpaceChanged).size(), c.rows.size() - 1);
        ASSERT_FALSE(report->events.empty());
        EXPECT_EQ(report->events[0].event, 15);
        EXPECT_EQ(qe_globalClassObject<FZReportData>()->lResult, 0);
        // Engine, then server, then the files. A kept log would add this case's expired request to
        // the counts of the next one, and a kept port file would send the next engine to a port no
        // longer served.
        ozr_uninit();
        server.reset();
        ::unlink(dir.file("fake.log").c_str());
        ::unlink(dir.file("fake.port").c_str());
    }
}

TEST_F(OstrelEngineTest, ASecondRequestDuringARefreshDoesNothing) {
    json config = users(250);
    // Delays the first page, so the refresh is surely still running when the second request is
    // made.
    config["page_delay_ms"] = {{"0", 300}};
    startServer(config);
    startEngine();
    ostrel->reqRefreshOstrelTask();
    ASSERT_TRUE(ostrel->isRefreshing);
    ostrel->reqRefreshOstrelTask();
    EXPECT_TRUE(seen.empty()) << "nothing posted";
    ASSERT_TRUE(waitUntil([&] { return !ostrel->isRefreshing; }));
    settle();
    // The three replies of a single refresh of 250 tasks: first page, full list, expired list.
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel).size(), 3u);
    int firstPages = 0;
    // Each refresh begins with a list request, command 35, at offset 0, so one such request means
    // one refresh.
    for (const json& q : requests()) firstPages += q.value("cmd", -1) == 35 && q.value("offset", -1) == 0 ? 1 : 0;
    EXPECT_EQ(firstPages, 1);
}

TEST_F(OstrelEngineTest, ADroppedPage) {
    struct Case {
        const char* name;
        bool cachedList;
    };
    for (const Case& c : {Case{"with a cached list", true}, Case{"without one", false}}) {
        SCOPED_TRACE(c.name);
        // A directory for each case: the list cached by the first case would otherwise be found by
        // the second, which is meant to have none.
        test_util::TempDir caseDir{"ostrel_logic_case"};
        engineDir = caseDir.path() + "/engine";
        ASSERT_EQ(0, ::mkdir(engineDir.c_str(), 0755));
        startServer(users(250));
        startEngine();
        if (c.cachedList) {
            // A complete refresh first, because that is what leaves the cached list on disk. The
            // file is named after the user id.
            ASSERT_TRUE(refresh(3));
            ASSERT_TRUE(test_util::file_exists(engineDir + "/" + std::to_string(kUser) + ".ott"));
        }
        json config = users(250);
        // Drops the third page. The first page still arrives and is posted, so the failure comes
        // after a good reply.
        config["drop_offsets"] = {200};
        setConfig(config);
        seen.clear();
        // The case with a cached list has already asked for the expired list once, so the count is
        // compared with this one and not with 0.
        const int expiredBefore = commandCount(17);
        ostrel->reqRefreshOstrelTask();
        ASSERT_TRUE(waitUntil([&] { return !ostrel->isRefreshing; }));
        settle();
        EXPECT_TRUE(data()->bOstrelListComplete);
        EXPECT_EQ(commandCount(17), expiredBefore) << "no expired list asked";
        const std::vector<Seen> replies = named(kFZNotificationRspRefreshOstrel);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].parameter, Value()) << "the first page";
        if (c.cachedList) {
            // The failure is not posted when there is a cached list to show. The reply is an
            // ordinary one, and the rows are the kept ones with no expired rows behind them.
            EXPECT_EQ(replies[1].parameter, Value());
            EXPECT_FALSE(data()->marOstrelList.empty());
            EXPECT_EQ(ids(data()->marOstrelList), ids(data()->marNormalOstrelList)) << "kept rows only";
        } else {
            ASSERT_TRUE(replies[1].error());
            EXPECT_EQ(replies[1].error()->domain(), FZOzrErrorDomain);
            EXPECT_NE(replies[1].error()->code(), 0);
            // The code of a dropped page is not fixed here; it has to be non-zero and the same in
            // the reply and in the statistics.
            EXPECT_EQ(replies[1].error()->code(), qe_globalClassObject<FZReportData>()->lResult);
        }
        ozr_uninit();
        server.reset();
        ::unlink(dir.file("fake.log").c_str());
        ::unlink(dir.file("fake.port").c_str());
    }
}

TEST_F(OstrelEngineTest, NoNetworkFailsAtOnceWith1726OrShowsTheCachedList) {
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached list" : "no cached list");
        test_util::TempDir caseDir{"ostrel_logic_case"};
        engineDir = caseDir.path() + "/engine";
        ASSERT_EQ(0, ::mkdir(engineDir.c_str(), 0755));
        startServer(users(3));
        if (cached) {
            startEngine();
            // Three tasks fit on one page, so two replies are enough: the list and the expired
            // list.
            ASSERT_TRUE(refresh(2));
            // Stops the engine so that the next start has nothing in memory and must take the list
            // from disk.
            ASSERT_EQ(0, ozr_uninit());
        }
        // Counted before the offline start, so that the comparison below covers the sign-in as
        // well as the refresh.
        const size_t asked = requests().size();
        startEngine(false);
        // Removes the rows left by the online refresh; what is shown at the end then comes from
        // the cache.
        data()->marOstrelList.clear();
        seen.clear();
        ostrel->reqRefreshOstrelTask();
        ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel));
        settle();
        ASSERT_EQ(named(kFZNotificationRspRefreshOstrel).size(), 1u);
        const Value reply = named(kFZNotificationRspRefreshOstrel)[0].parameter;
        if (cached) {
            EXPECT_EQ(reply, Value());
            EXPECT_EQ(ids(data()->marOstrelList), (std::vector<uint64_t>{1001, 1002, 1003})) << "kept rows only";
        } else {
            std::shared_ptr<NSError> error = reply.objectAs<NSError>();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), 1726);
            EXPECT_EQ(error->localizedDescription(), "获取离线任务失败");
        }
        // The statistics get 1726 in both cases, even where the reply shows the cached list and
        // carries no error.
        EXPECT_EQ(qe_globalClassObject<FZReportData>()->lResult, 1726);
        EXPECT_FALSE(ostrel->isRefreshing);
        EXPECT_TRUE(data()->bOstrelListComplete);
        EXPECT_EQ(requests().size(), asked) << "nothing reached the server";
        ozr_uninit();
        server.reset();
        ::unlink(dir.file("fake.log").c_str());
        ::unlink(dir.file("fake.port").c_str());
    }
}

TEST_F(OstrelEngineTest, AFailingExpiredListPostsNothing) {
    json config = users(2);
    // The server answers the expired-list request with result 5 and serves the task list as usual.
    config["commands"] = {{"17", {{"action", "result"}, {"result", 5}}}};
    startServer(config);
    startEngine();
    ostrel->reqRefreshOstrelTask();
    // Waits for the end of the refresh and not for a number of replies, since that number is what
    // is being tested.
    ASSERT_TRUE(waitUntil([&] { return !ostrel->isRefreshing; }));
    settle();
    ASSERT_EQ(named(kFZNotificationRspRefreshOstrel).size(), 1u) << "the list only";
    EXPECT_EQ(ids(data()->marOstrelList), (std::vector<uint64_t>{1001, 1002}));
    EXPECT_TRUE(data()->bOstrelListComplete);
    // Asked once and not tried again. The failure shows just in the statistics, whose result is no
    // longer 0.
    EXPECT_EQ(commandCount(17), 1);
    EXPECT_NE(qe_globalClassObject<FZReportData>()->lResult, 0);
}

}  // namespace
