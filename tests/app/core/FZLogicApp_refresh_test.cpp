// The application logic's refresh cycles of the configuration files, with
// the real configuration clients against the loopback configuration fake and
// the virtual clock for the waits between fetches.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config_fake_support.h"
#include "core/FZAppData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicApp.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/FZUpdateInterface.h"
#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"

namespace {

constexpr const char* kMain = "/nimbera_main_config.xml";
constexpr const char* kSites = "/nimbera_recommended_url.xml";
constexpr const char* kForbidden = "/forbidden_url.xml";

// The real logic, counting the fetches it starts and the replies it handles
// (each then runs the logic's own handler).
class CountingLogicApp : public FZLogicApp {
  public:
    std::map<std::string, int> count;
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table =
            SelectorTable(&FZLogicApp::selectorTable())
                .method("reqCheckUpdate", &CountingLogicApp::checkUpdate)
                .method("reqGetRecommendUrl", &CountingLogicApp::recommendUrl)
                .method("reqGetBlacklistUrl", &CountingLogicApp::blacklistUrl)
                .method("responseCheckUpdate:", &CountingLogicApp::onCheckUpdate)
                .method("responseGetRecommendedUrl:", &CountingLogicApp::onRecommendedUrl)
                .method("responseGetBlacklistUrl:", &CountingLogicApp::onBlacklistUrl);
        return table;
    }

  private:
    Value checkUpdate() { return ++count["reqCheckUpdate"], reqCheckUpdate(); }
    Value recommendUrl() { return ++count["reqGetRecommendUrl"], reqGetRecommendUrl(); }
    Value blacklistUrl() { return ++count["reqGetBlacklistUrl"], reqGetBlacklistUrl(); }
    void onCheckUpdate(const Value& e) { ++count["responseCheckUpdate:"], responseCheckUpdate(e); }
    void onRecommendedUrl(const Value& e) { ++count["responseGetRecommendedUrl:"], responseGetRecommendedUrl(e); }
    void onBlacklistUrl(const Value& e) { ++count["responseGetBlacklistUrl:"], responseGetBlacklistUrl(e); }
};

class LogicAppRefreshTest : public config_test::ConfigFakeTest {
  protected:
    void SetUp() override {
        centre = std::make_shared<FZLogicCenter>();
        centre->setAppLogic(logic);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        qe_globalClassObject<FZAppData>()->strAppVersion = "1.2.0";
        NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources");
        observe({kFZNotificationRspCheckUpdate, kFZNotificationRspGetRecommendUrl});
    }
    void TearDown() override {
        ConfigFakeTest::TearDown();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        FZConfigServer::setServerAddress("http://config.nimbera.invalid");
        FZConfigServer::setTimeoutInterval(0);
        NSBundle::setMainBundlePath("");
    }
    // Runs the main loop (real time) until the logic handled n replies.
    bool waitForReplies(const std::string& reply, int n) {
        return RunLoop::main().runUntil([&] { return logic->count[reply] >= n; }, 60);
    }
    // Moves the virtual clock by the span: the next fetch starts at its end
    // and not a second before; then waits for its reply.
    void expectNextFetchAfter(const std::string& request, const std::string& reply, double seconds) {
        const int fetches = logic->count[request], replies = logic->count[reply];
        env.runLoop().advance(seconds - 1);
        EXPECT_EQ(logic->count[request], fetches) << "too early";
        env.runLoop().advance(1);
        EXPECT_EQ(logic->count[request], fetches + 1) << "not at " << seconds << " s";
        EXPECT_TRUE(waitForReplies(reply, replies + 1));
    }

    std::shared_ptr<CountingLogicApp> logic = std::make_shared<CountingLogicApp>();
    std::shared_ptr<FZLogicCenter> centre;
};

std::string latest(int verNum) {
    return "<config><lastest_version ver_num=\"" + std::to_string(verNum) +
           "\" ver_str=\"9\" release_time=\"t\" app_store_url=\"https://s/a\" what_is_new=\"n\""
           " mandatory_update=\"false\"/></config>";
}

TEST_F(LogicAppRefreshTest, MainConfigurationRetriesAfterTenMinutesOrADay) {
    const int mine = QECommonKits_FZ::versionNumberWithString("1.2.0");
    FZConfigServer::setServerAddress(startFake({{kMain, {{"status", 200}, {"body", "<config><other/></config>"}}}}));
    EXPECT_TRUE(logic->reqCheckUpdate().isNil());
    ASSERT_TRUE(waitForReplies("responseCheckUpdate:", 1));
    // No "lastest_version": an error, and the next try after 600 s.
    expectNextFetchAfter("reqCheckUpdate", "responseCheckUpdate:", 600);
    EXPECT_TRUE(named(kFZNotificationRspCheckUpdate).empty());

    // A newer release: the prompt is asked for; the next fetch is a day later.
    setReplies({{kMain, {{"status", 200}, {"body", latest(mine + 1)}}}});
    expectNextFetchAfter("reqCheckUpdate", "responseCheckUpdate:", 600);
    EXPECT_EQ(named(kFZNotificationRspCheckUpdate).size(), 1u);
    EXPECT_TRUE(qe_globalClassObject<FZAppData>()->bAppUpdate);
    expectNextFetchAfter("reqCheckUpdate", "responseCheckUpdate:", 86400);
    EXPECT_EQ(requests().size(), 4u);
}

TEST_F(LogicAppRefreshTest, ListFetchesPostAndRetryAfterFiveMinutesOrTwoDays) {
    // A malformed sites file: posted with the error, retried in 300 s.
    FZConfigServer::setServerAddress(
        startFake({{kSites, {{"status", 200}, {"body", "<NimberaRecommendedUrlConfig version=\"1.0\"><site"}}}}));
    EXPECT_TRUE(logic->reqGetRecommendUrl().isNil());
    ASSERT_TRUE(waitForReplies("responseGetRecommendedUrl:", 1));
    ASSERT_EQ(named(kFZNotificationRspGetRecommendUrl).size(), 1u);
    EXPECT_NE(named(kFZNotificationRspGetRecommendUrl)[0].error(), nullptr);
    setReplies({{kSites, {{"status", 200}, {"body", "<NimberaRecommendedUrlConfig version=\"1.0\"/>"}}}});
    expectNextFetchAfter("reqGetRecommendUrl", "responseGetRecommendedUrl:", 300);
    ASSERT_EQ(named(kFZNotificationRspGetRecommendUrl).size(), 2u);
    EXPECT_EQ(named(kFZNotificationRspGetRecommendUrl)[1].error(), nullptr);
    expectNextFetchAfter("reqGetRecommendUrl", "responseGetRecommendedUrl:", 172800);

    // The forbidden list is not served: the resource copy, an error, 300 s.
    EXPECT_TRUE(logic->reqGetBlacklistUrl().isNil());
    ASSERT_TRUE(waitForReplies("responseGetBlacklistUrl:", 1));
    expectNextFetchAfter("reqGetBlacklistUrl", "responseGetBlacklistUrl:", 300);
}

}  // namespace
