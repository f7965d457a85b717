// Cloud play of offline tasks over the real engine, signed in to the
// loopback offline-space fakes (tests/fakes/ostrel_fake.py for the binary
// commands, tests/fakes/ostrel_xml_fake.py answering "getplayurl_req" with
// each row's fixture) and the loopback cloud-play fake (position and
// transcoding wait): the play addresses that reach FZPlayData, with the
// engine's own offline cookie, for every shape of the engine's answer; and
// the offline-space screen playing a task through the player (a double)
// from addresses that nginx serves only with that cookie, the position at
// the player's close reaching the cloud-play fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "account/FZLogicAuthority.h"
#include "app/fakes/player_double.h"
#include "cloud/FZLogicVod.h"
#include "cloud/FZVodInterface.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZErrorDomains.h"
#include "core/FZModularManager.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/AppDelegate.h"
#include "core/FZAssistLayer.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/RootViewController.h"
#include "core/QECommonKits_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/ostrel_xml_fake.h"
#include "offline/OstrelViewController.h"
#include "offline_test_support.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/QECommonKits.h"
#include "ui/UIApplication.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"
#include "ui_testing/UITestDriver.h"

namespace {

using json = nlohmann::json;
using offline_test::OfflineTest;

constexpr uint64_t kUser = 4343;
// The key ends in two control bytes, so the login passes it as pointer and length, nine bytes, and
// the JSON dump in start() writes them as escapes for the fake.
const std::string kJump = "JUMPKEY\x01\x03";
// Both ids are forty hex digits and differ in the first digit alone.
constexpr const char* kGcid = "00112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kCid = "C0112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kPrefix = "http://pubnet.nimbera.invalid:8080";

// Atomic because the engine may call back on another thread while start() polls. It is not reset
// between tests; start() compares it with a value taken just before its own login.
std::atomic<int> g_logins{0};
void onLogin(const OZR_OSTREL_LOGIN_RESULT*) { ++g_logins; }

// The play server's answer: the command's result and the play_url attributes.
std::string playReply(int result, const std::string& attributes) {
    // The attributes go in as they stand, so the caller supplies them already quoted and fit for
    // XML. playReply(7, "") gives a command with result 7 whose play_url holds nothing but
    // video_time.
    return "<OstrelProtocol><Command id=\"getplayurl_resp\" result=\"" + std::to_string(result) + "\"><play_url " +
           attributes + " video_time=\"9\"/></Command></OstrelProtocol>";
}

// SetUp prepares the process-wide objects and an empty engine directory. The fakes and the engine
// come up in start(), which each test calls itself, so a test can first bring up a server of its
// own.
class OstrelVodEngineTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        observe({kFZNotificationRspVodOpenVideo});
        std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
        // The same id keys the fake's user table and goes into the login parameters in start(), so
        // the three must stay equal.
        user->ullUserId = kUser;
        user->strSessionid = "SESSION";
        user->strJunmkey = "JUMP";
        FZVodInterface::setVizzelUrlPrefix(kPrefix);
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        engineDir = dir.path() + "/engine";
        ASSERT_EQ(0, ::mkdir(engineDir.c_str(), 0755));
        // The baseline is taken before the engine starts, so a later equal count means that the
        // handles opened since have been closed.
        handlesBefore = FZOzrHandleCount();
    }
    void TearDown() override {
        // reqOpenVodVideo puts its request off by 0.4 seconds. A call still queued on the main
        // loop must not run once the engine and the fakes are gone.
        if (centre->vodLogic) RunLoop::main().cancelPerforms(centre->vodLogic.get());
        // The engine goes down before the fakes that it is connected to.
        ozr_uninit();
        server.reset();
        xml.reset();
        vodFake.reset();
        // The address and the prefix are static and outlive the fixture. start() pointed the
        // address at a loopback port that is now closed, so the next test must not inherit it.
        FZVodInterface::setServiceAddress("http://vod.nimbera.invalid");
        FZVodInterface::setVizzelUrlPrefix("http://pubnet.nimbera.invalid:8080");
        OfflineTest::TearDown();
    }
    // The fakes and the engine, signed in, with the task list fetched.
    void start() {
        // The brace depth matters: nlohmann reads a list of pairs that each begin with a string as
        // an object. This is therefore an object "users" holding an object "4343" with the four
        // settings, among them a single task.
        const json config = {
            {"users",
             {{std::to_string(kUser),
               {{"jump_key", kJump}, {"tasks", 1}, {"total_space", 5000000}, {"available_space", 3000000}}}}}};
        test_util::write_file(dir.file("fake.json"), config.dump());
        server = std::make_unique<test_util::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_fake.py", dir.file("fake.json"),
            dir.file("fake.log"), dir.file("fake.port")});
        // The fake picks its port and writes it to a file, so a non-empty file is the sign that
        // the number can be read.
        ASSERT_TRUE(waitUntil([&] { return !test_util::read_text(dir.file("fake.port")).empty(); }, 20));
        const int servicePort = std::stoi(test_util::read_text(dir.file("fake.port")));
        xml = std::make_unique<ostreltest::FakeHttp>(dir.path(), "xml");
        ASSERT_NE(0, xml->port());

        // The trans_wait of 100 comes back as iTransWaitTime in the rows of PlayAddressTable that
        // fall through to the transcoding request.
        const json vodConfig = {
            {"replies", {{"/req_try_vod", {{"body", {{"resp", {{"ret", 0}, {"status", 1}, {"trans_wait", 100}}}}}}}}}};
        test_util::write_file(dir.file("vod.json"), vodConfig.dump());
        vodFake = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/vod_fake.py",
                                     dir.file("vod.json"), dir.file("vod.log")},
            true);
        // This fake prints its port as its first line of output. atoi turns an empty or garbled
        // line into 0, which the next check rejects.
        const int vodPort = std::atoi(vodFake->line().c_str());
        ASSERT_GT(vodPort, 0);
        FZVodInterface::setServiceAddress("http://127.0.0.1:" + std::to_string(vodPort));

        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(engineDir.c_str(), static_cast<uint32_t>(engineDir.size())));
        const int xmlPort = xml->port();
        // The settings go in between the engine's start and the opening of the network, so the
        // first connections already go to the loopback ports. The lambda returns the result of its
        // last setter, and that is the value compared with 0.
        ASSERT_EQ(0, ozr_run_sync([servicePort, xmlPort] {
                      ozr_settings_set_str("ostrel.service_host", "127.0.0.1");
                      ozr_settings_set_str("ostrel.cdn_host", "127.0.0.1");
                      ozr_settings_set_int("ostrel.cdn_port", servicePort);
                      ozr_settings_set_str("ostrel.play_host", "127.0.0.1");
                      ozr_settings_set_int("ostrel.play_port", xmlPort);
                      return ozr_settings_set_int("ostrel.service_port", servicePort);
                  }));
        // Opening the network and setting its type both return before they have taken effect, so
        // each is followed by a wait on the state it changes; the login comes after both.
        ASSERT_EQ(0, ozr_open_network(0));
        ASSERT_TRUE(waitUntil([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(waitUntil([] { return pw_get_network_type() != 0; }));
        OZR_OSTREL_LOGIN_PARAM p{};
        p.user_id = kUser;
        p.user_name = "bob";
        p.vip_level = 3;
        p.session_id = "SESSION";
        // kJump has static storage, so the pointer stays valid however long the engine holds it.
        p.jump_key = reinterpret_cast<const uint8_t*>(kJump.data());
        p.jump_key_len = static_cast<uint32_t>(kJump.size());
        p.callback = onLogin;
        // Taken before the login call, so a callback that arrives before the wait begins is still
        // counted.
        const int before = g_logins;
        uint32_t action = 0;
        ASSERT_EQ(0, ozr_ostrel_login(&p, &action));
        ASSERT_TRUE(waitUntil([&] { return g_logins > before; }));
        // The refresh is asynchronous and has ended when isRefreshing drops. The tests then take
        // the front of the list, hence the check that it is not empty.
        ostrel->reqRefreshOstrelTask();
        ASSERT_TRUE(waitUntil([&] { return !ostrel->isRefreshing; }));
        ASSERT_FALSE(data()->marOstrelList.empty());
        // Forget the notifications of the sign-in, so that a test's first open is number 1 for
        // waitFor.
        seen.clear();
    }
    // The log is read afresh at each call and grows through the test, so callers compare two
    // counts instead of expecting an absolute one.
    size_t vodRoute(const std::string& route) const {
        size_t n = 0;
        for (const json& r : ostreltest::json_lines(dir.file("vod.log")))
            if (r["route"] == route) ++n;
        return n;
    }
    static std::shared_ptr<FZPlayData> play() { return qe_globalClassObject<FZPlayData>(); }

    // Declared first and so destroyed last of these members, after the child processes that keep
    // their files in it.
    test_util::TempDir dir{"ostrel_vod_engine"};
    std::string engineDir;
    std::unique_ptr<test_util::ChildProcess> server;
    std::unique_ptr<test_util::ChildProcess> vodFake;
    std::unique_ptr<ostreltest::FakeHttp> xml;
    std::shared_ptr<FZModularManager> manager;
    size_t handlesBefore = 0;
};

TEST_F(OstrelVodEngineTest, PlayAddressTable) {
    start();
    struct Row {
        const char* what;
        std::string reply;
        std::string name, link;
        // nullopt: the transcoding request follows (its wait, 100, ends the open).
        std::optional<int64_t> error;
        std::string normal, high;
        // Whether strCookie must be the engine's cookie; when false on a row that succeeds, it
        // must be empty.
        bool engineCookie;
    };
    // Nothing here fetches these addresses; they are compared as strings.
    const std::string n = "http://127.0.0.1:1/n.mp4", h = "http://127.0.0.1:1/h.mp4";
    const std::string m1 = "http://127.0.0.1:1/m1.mp4", m2 = "http://127.0.0.1:1/m2.mp4";
    // The space is deliberate in the expectation: the link must reach strHighUrl and strOrignUrl
    // unescaped.
    const std::string qm = std::string(kPrefix) + "/dir/A b.QM";
    // middle_url fills the high address and normal_url the normal one, even when one of them is
    // empty. Mobile 1 stands in as the normal address when both are missing, and mobile 2 when
    // mobile 1 is missing too. Result 1 plays the link itself, without a cookie, if it is a .QM
    // under the prefix. Result 0 without an address, or result 1 on another link, goes on to
    // transcoding; result 7 ends as error 7.
    const std::vector<Row> rows = {
        {"normal and high",
         playReply(0, "normal_url=\"" + n + "\" middle_url=\"" + h + "\" mobile1_url=\"" + m1 + "\""), "a.mp4",
         "http://example.invalid/a.mp4", 0, n, h, true},
        {"normal empty beside high",
         playReply(0, "normal_url=\"\" middle_url=\"" + h + "\" mobile1_url=\"" + m1 + "\""), "a.mp4",
         "http://example.invalid/a.mp4", 0, "", h, true},
        {"both empty, mobile 1", playReply(0, "mobile1_url=\"" + m1 + "\" mobile2_url=\"" + m2 + "\""), "a.mp4",
         "http://example.invalid/a.mp4", 0, m1, "", true},
        {"only mobile 2", playReply(0, "mobile2_url=\"" + m2 + "\""), "a.mp4", "http://example.invalid/a.mp4", 0, m2,
         "", true},
        {"no address", playReply(0, ""), "a.mp4", "http://example.invalid/a.mp4", std::nullopt, "", "", false},
        {".QM on the public prefix", playReply(1, ""), "Movie.QM", qm, 0, "", qm, false},
        {".qm elsewhere", playReply(1, ""), "Movie.qm", "http://else.invalid/a.qm", std::nullopt, "", "", false},
        {"another code", playReply(7, ""), "a.mp4", "http://example.invalid/a.mp4", 7, "", "", false},
    };
    // One task serves all the rows; the loop changes just its name and link, and the ids stay.
    std::shared_ptr<FZOstrelCellData> task = data()->marOstrelList.front();
    task->strGcidHex = kGcid;
    task->strCidHex = kCid;
    const std::string engineCookie = QECommonKits_FZ::stringByCString_FZ(ozr_ostrel_get_cookie());
    ASSERT_FALSE(engineCookie.empty());
    // A running total over the rows, since the recorded notifications are not cleared between
    // them: the third row waits for the third notification.
    size_t count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The reply must be in place before the open, as the fake answers from this file.
        xml->put("getplayurl_req.xml", row.reply);
        task->strTaskName = row.name;
        task->strOriginURL = row.link;
        // Both logs carry the requests of earlier rows, so this row is judged by the growth from
        // here.
        const size_t tryVods = vodRoute("/req_try_vod");
        const size_t asked = xml->requests().size();
        ostrel->reqOpenVodVideo(0, false, 0);
        EXPECT_EQ(xml->requests().size(), asked) << "not before 0.4 seconds";
        env.advance(0.4);
        ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, ++count, 60));
        const std::shared_ptr<NSError> error = named(kFZNotificationRspVodOpenVideo).back().error();
        ASSERT_GT(xml->requests().size(), asked);
        EXPECT_EQ(xml->requests().back()["request"]["command"], "getplayurl_req");
        std::shared_ptr<FZPlayData> p = play();
        // The open ends in error code 2 although the fake answered: the video is still being
        // transcoded, and the wait it gave is left in FZPlayData. Exactly one transcoding request
        // may have been added.
        if (!row.error) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain(), FZOzrErrorDomain);
            EXPECT_EQ(error->code(), 2);
            EXPECT_EQ(p->iTransWaitTime, 100);
            EXPECT_EQ(vodRoute("/req_try_vod"), tryVods + 1);
            continue;
        }
        // An address or a refusal settles the open without asking the cloud-play service.
        EXPECT_EQ(vodRoute("/req_try_vod"), tryVods);
        if (*row.error != 0) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain(), FZOzrErrorDomain);
            EXPECT_EQ(error->code(), *row.error);
            EXPECT_EQ(error->localizedDescription(), "获取点播地址失败");
            continue;
        }
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(p->strNormalUrl, row.normal);
        EXPECT_EQ(p->strHighUrl, row.high);
        EXPECT_EQ(p->strCookie, row.engineCookie ? engineCookie : std::string());
        EXPECT_EQ(p->strOrignUrl, row.link);
        EXPECT_EQ(p->ullUrlHash, static_cast<uint64_t>(QECommonKits_FZ::urlHashFromString(row.link)));
    }
    // Handles are closed asynchronously, so the count is polled until it is back at the baseline.
    env.runUntilIdle();
    EXPECT_TRUE(waitUntil([&] { return FZOzrHandleCount() == handlesBefore; }));
}

// The offline-space screen in the tab bar of a root screen, with the player
// left out; everything it set is undone on the way out.
class ScreenOverEngine {
  public:
    // The members are already built when this body runs. The delegate, the player double and the
    // controllers are joined up first, and the window is shown last, so the screen finds them in
    // place when it appears.
    ScreenOverEngine() {
        UIDriver::reset();
        Reachability::setStatusForTesting(1);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
        OstrelViewController::firstRefreshMade() = true;
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->objUILayer = std::make_shared<FZUILayer>();
        // The double takes the player's place here, and its plays list records what the screen
        // asked it to play.
        delegate->objUILayer->fileOpenVC = player;
        delegate->objUILayer->rootVC = root;
        nav->setViewControllers({screen});
        root->setViewControllers({nav});
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // The window goes first, while the delegate is still set. The delegate and the assist layer
    // hang on process-wide objects, so they are cleared for the next test.
    ~ScreenOverEngine() {
        QECommonKits::killCurrentMessageBox();
        window.reset();
        delegate->objUILayer.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        UIDriver::reset();
    }
    std::shared_ptr<AppDelegate> delegate = std::make_shared<AppDelegate>();
    std::shared_ptr<PlayerDouble> player = std::make_shared<PlayerDouble>();
    std::shared_ptr<RootViewController> root = std::make_shared<RootViewController>();
    std::shared_ptr<OstrelViewController> screen = std::make_shared<OstrelViewController>();
    std::shared_ptr<UINavigationController> nav = std::make_shared<UINavigationController>();
    std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
};

// Grants the right whatever the account, so the playing does not depend on the member's level.
class OstrelRights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return true; }
};

// One GET of the path at 127.0.0.1:port with the header lines given; the
// reply's status line and body.
std::pair<std::string, std::string> fetch(uint16_t port, const std::string& path, const std::string& headers) {
    // A failed connection gives two empty strings, which match neither the 200 nor the 403 that
    // the caller looks for.
    const int fd = httptest::Nginx::connect_to(port);
    if (fd < 0) return {};
    // Each header line passed in must end with its own CRLF; the one added here is the blank line
    // that closes the header. HTTP/1.0 has the server close the connection after the reply.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    std::string reply;
    if (httptest::send_all(fd, request.data(), request.size())) reply = httptest::read_reply(fd);
    ::close(fd);
    // The status line ends at the first CRLF and the body starts four characters after the start
    // of the blank-line mark. A reply without that mark comes back whole as the status, with an
    // empty body.
    const size_t line = reply.find("\r\n"), body = reply.find("\r\n\r\n");
    if (line == std::string::npos || body == std::string::npos) return {reply, ""};
    return {reply.substr(0, line), reply.substr(body + 4)};
}

TEST_F(OstrelVodEngineTest, ScreenPlaysWithTheCookieAndRecordsThePositionAtTheClose) {
    // nginx serves the transcodes only to a request with the offline-space
    // cookie of the member.
    const std::string site = dir.path() + "/site";
    ASSERT_EQ(0, ::mkdir(site.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((site + "/www").c_str(), 0755));
    ASSERT_TRUE(test_util::write_file(site + "/www/n.mp4", "normal definition"));
    ASSERT_TRUE(test_util::write_file(site + "/www/h.mp4", "high definition"));
    // The condition is a match anywhere in the Cookie header, here for "userid=4343"; a request
    // without the header gets 403.
    httptest::Nginx nginx(
        site, "    location / { if ($http_cookie !~ \"userid=" + std::to_string(kUser) + "\") { return 403; } }");
    ASSERT_TRUE(nginx.ready());
    start();
    const std::string web = "http://127.0.0.1:" + std::to_string(nginx.port());
    xml->put("getplayurl_req.xml", playReply(0, "normal_url=\"" + web + "/n.mp4\" middle_url=\"" + web + "/h.mp4\""));
    std::shared_ptr<FZOstrelCellData> task = data()->marOstrelList.front();
    task->strGcidHex = kGcid;
    task->strCidHex = kCid;
    task->strTaskName = "film.mp4";
    task->strOriginURL = "http://example.invalid/film.mp4";
    // These are written into the fetched entry before the screen is built, so the screen sees them
    // from the start.
    task->uTaskType = 1;
    task->uTaskState = 8;
    task->iFileType = 7;
    centre->setAuthorityLogic(std::make_shared<OstrelRights>());

    // Declared after start() and destroyed when the test body ends, so the screen is gone before
    // TearDown stops the engine.
    ScreenOverEngine app;
    UITestDriver driver;
    driver.runUntilIdle();
    // The first row on the screen is the task set up above, the front of the list.
    ASSERT_TRUE(driver.choose(0));
    ASSERT_TRUE(app.screen->loadingSuperView);
    EXPECT_EQ(app.screen->loadingSuperView->tag(), 113);
    // The same delay as in PlayAddressTable; the loading view stays up until the answer has come.
    env.advance(0.4);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, 1, 60));
    driver.runUntilIdle();
    EXPECT_FALSE(app.screen->loadingSuperView);
    ASSERT_EQ(app.player->plays.size(), 1u);
    const PlayerDouble::Play& played = app.player->plays[0];
    EXPECT_EQ(played.normal, web + "/n.mp4");
    EXPECT_EQ(played.high, web + "/h.mp4");
    EXPECT_EQ(played.name, "film.mp4");
    const std::string cookie = played.cookie;
    EXPECT_EQ(cookie, QECommonKits_FZ::stringByCString_FZ(ozr_ostrel_get_cookie()));
    // The player's fetch: with the cookie it is served, without refused.
    for (const std::string& address : {played.normal, played.high}) {
        SCOPED_TRACE(address);
        // Cutting off the scheme, host and port leaves "/n.mp4" or "/h.mp4".
        const std::string path = address.substr(web.size());
        // The cookie is sent as a whole header line, name included, so only the line end is added.
        const auto [status, body] = fetch(nginx.port(), path, cookie + "\r\n");
        EXPECT_NE(status.find(" 200 "), std::string::npos) << status;
        EXPECT_EQ(body, path == "/n.mp4" ? "normal definition" : "high definition");
        // The same path without the cookie is refused, which shows that the cookie is what opened
        // it.
        EXPECT_NE(fetch(nginx.port(), path, "").first.find(" 403 "), std::string::npos);
    }

    // The player closes at 95.6 s: the cloud-play service hears 95.
    const size_t reports = vodRoute("/req_report_play_pos");
    // The fraction is dropped, not rounded: 95.6 must be reported as 95, where rounding would give
    // 96.
    play()->fVideoCurrentTime = 95.6f;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerClose, Value(), nullptr);
    // The report leaves after the notification has returned, so the fake's log is polled.
    ASSERT_TRUE(waitUntil([&] { return vodRoute("/req_report_play_pos") > reports; }, 30));
    std::string reported;
    // The log is in order of arrival, so the loop ends with the latest report.
    for (const json& r : ostreltest::json_lines(dir.file("vod.log")))
        if (r["route"] == "/req_report_play_pos") reported = r["params"]["report_data"].get<std::string>();
    // The report starts with the hash of the task's link, then the position.
    EXPECT_EQ(reported, std::to_string(play()->ullUrlHash) + "_95_0_0");
    EXPECT_EQ(play()->iVideoEndTime, 95);
}

}  // namespace
