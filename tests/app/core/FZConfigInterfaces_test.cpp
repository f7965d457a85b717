// The three configuration-file clients against the loopback configuration
// server: what each stores and the one answer each gives the application
// logic per fetch.
#include <gtest/gtest.h>

#include "config_fake_support.h"
#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZForbiddenUrlInterface.h"
#include "core/FZLogicApp.h"
#include "core/FZLogicCenter.h"
#include "core/FZRecomendedUrlInterface.h"
#include "core/FZSupportCore.h"
#include "core/FZUpdateInterface.h"
#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"

namespace {

using config_test::ConfigFakeTest;

// Records the answers the clients give the application logic.
class RecordingAppLogic : public FZLogicApp {
  public:
    struct Answer {
        std::string selector;
        // Null when the client answered with something other than an NSError, which the tests read
        // as success.
        std::shared_ptr<NSError> error;
    };
    std::vector<Answer> answers;

    // Each of these four methods stores its own selector text beside the error, so the single list
    // keeps the order of answers across the different kinds.
    void responseCheckUpdate(const Value& v) { answers.push_back({"responseCheckUpdate:", v.objectAs<NSError>()}); }
    void responseGetDisableDolby(const Value& v) {
        answers.push_back({"responseGetDisableDolby:", v.objectAs<NSError>()});
    }
    void responseGetRecommendedUrl(const Value& v) {
        answers.push_back({"responseGetRecommendedUrl:", v.objectAs<NSError>()});
    }
    void responseGetBlacklistUrl(const Value& v) {
        answers.push_back({"responseGetBlacklistUrl:", v.objectAs<NSError>()});
    }
    // Clients reach the methods above by selector name, so an answer without a row here is not
    // recorded. The table is built once and starts from NSObject's entries, not from those of
    // FZLogicApp.
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table =
            SelectorTable(&NSObject::selectorTable())
                .method("responseCheckUpdate:", &RecordingAppLogic::responseCheckUpdate)
                .method("responseGetDisableDolby:", &RecordingAppLogic::responseGetDisableDolby)
                .method("responseGetRecommendedUrl:", &RecordingAppLogic::responseGetRecommendedUrl)
                .method("responseGetBlacklistUrl:", &RecordingAppLogic::responseGetBlacklistUrl);
        return table;
    }
    // Returns copies in arrival order, so index i is the answer to fetch i when each fetch gives
    // one.
    std::vector<Answer> of(const std::string& selector) const {
        std::vector<Answer> out;
        for (const Answer& a : answers)
            if (a.selector == selector) out.push_back(a);
        return out;
    }
};

class FZConfigInterfacesTest : public ConfigFakeTest {
  protected:
    void SetUp() override {
        centre = std::make_shared<FZLogicCenter>();
        centre->setAppLogic(appLogic);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        // Two tests depend on this version: the update check compares ver_num with its number, and
        // the recommended sites pick the group marked 1.2.0.
        qe_globalClassObject<FZAppData>()->strAppVersion = "1.2.0";
        // The client's bundled forbidden list is found through this path when the server gives
        // none.
        NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources");
    }
    void TearDown() override {
        ConfigFakeTest::TearDown();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        FZConfigServer::setServerAddress("http://config.nimbera.invalid");
        // Zero brings back the default, which the slow-server test reads as 10 seconds.
        FZConfigServer::setTimeoutInterval(0);
        NSBundle::setMainBundlePath("");
    }
    // Counts the answers since the test began, so a loop has to ask for i + 1. With a fixed 1 the
    // second round would return at once and check stale data.
    bool waitForAnswer(const std::string& selector, size_t n = 1) {
        return RunLoop::main().runUntil([&] { return appLogic->of(selector).size() >= n; }, 60);
    }
    void serve(const std::string& path, int status, const std::string& body, double delay = 0) {
        const nlohmann::json replies = {{path, {{"status", status}, {"body", body}, {"delay", delay}}}};
        // The first call starts the server and points the clients at it. Later calls swap the
        // replies and keep the address; the new set holds just this one path.
        if (!fake)
            FZConfigServer::setServerAddress(startFake(replies));
        else
            setReplies(replies);
    }
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& site : qe_globalClassObject<FZDetectData>()->marDetectRecommendedUrlList)
            out.push_back(site->strWebsiteName);
        return out;
    }
    // Name and address go into the XML as they are, so callers must escape them: "B&amp;C" is read
    // back as "B&C".
    static std::string site(const std::string& name, const std::string& url) {
        return "<site type=\"3\" selected=\"YES\"><name>" + name + "</name><url>" + url +
               "</url><small_icon>s</small_icon><big_icon>b</big_icon></site>";
    }

    std::shared_ptr<RecordingAppLogic> appLogic = std::make_shared<RecordingAppLogic>();
    std::shared_ptr<FZLogicCenter> centre;
};

// nil for no expected description, else an error with that description.
void expectAnswer(const std::shared_ptr<NSError>& err, const char* description) {
    // With no expected text, an error of whatever kind fails the check.
    if (description == nullptr) {
        EXPECT_EQ(err, nullptr);
        return;
    }
    // ASSERT leaves this helper before the null pointer is used, but the calling test goes on.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->domain(), FZInterfaceErrorDomain);
    EXPECT_EQ(err->code(), -1);
    EXPECT_EQ(err->localizedDescription(), description);
}

std::string latest(const std::string& attributes) {
    // The element name must keep this spelling, since it is the one the client accepts in the
    // successful cases.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><lastest_version " + attributes + "/></config>";
}

TEST_F(FZConfigInterfacesTest, MainConfigurationStoresTheLatestRelease) {
    // The release number is derived from the version set in SetUp, so the cases stay on either
    // side of it: equal means no update, one more means an update.
    const int mine = QECommonKits_FZ::versionNumberWithString("1.2.0");
    // Leaves out official_url and disable_dolby, and the fetch still succeeds: both are optional
    // and come out as an empty text and false.
    const std::string common =
        " ver_str=\"1.3\" release_time=\"2026-12-01\" app_store_url=\"https://store.example/app\""
        " what_is_new=\"fixes\" mandatory_update=\"true\"";
    struct Case {
        std::string what;
        int status;
        std::string body;
        const char* error;  // the answer's description, nullptr for nil
        bool update;
    };
    // The order matters, because the stored facts carry over from one case to the next. The second
    // and third cases set the update flag, and the three failures after them are expected to leave
    // it set. The incomplete case offers version "9", yet the stored one must stay "1.3", so
    // nothing is stored until the attributes are complete.
    const std::vector<Case> cases = {
        {"same version", 200, latest("ver_num=\"" + std::to_string(mine) + "\"" + common), nullptr, false},
        {"one more", 200, latest("ver_num=\"" + std::to_string(mine + 1) + "\"" + common), nullptr, true},
        {"status is not looked at", 404, latest("ver_num=\"" + std::to_string(mine + 1) + "\"" + common), nullptr,
         true},
        {"a required attribute missing", 200, latest("ver_num=\"99999999\" ver_str=\"9\""), "获取到的数据有误！", true},
        {"no version element", 200, "<config><other/></config>", "获取到的数据有误！", true},
        {"malformed", 200, "<config><lastest_ver", "XML解析出现错误！", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        serve("/nimbera_main_config.xml", cases[i].status, cases[i].body);
        // Zero means the request was started; the outcome comes later, through the run loop.
        EXPECT_EQ(FZUpdateInterface::defaultUpdateInterface()->requestUpdateInfo(), 0);
        ASSERT_TRUE(waitForAnswer("responseCheckUpdate:", i + 1));
        auto answer = appLogic->of("responseCheckUpdate:")[i];
        if (cases[i].error == nullptr) {
            EXPECT_EQ(answer.error, nullptr);
            // the dolby answer comes first, right after the facts were stored
            ASSERT_GE(appLogic->answers.size(), 2u);
            // A successful fetch gives two answers of different kinds. The last one recorded is
            // the update answer, so the one before it must be the dolby answer; the size check
            // above keeps the index in range.
            EXPECT_EQ(appLogic->answers[appLogic->answers.size() - 2].selector, "responseGetDisableDolby:");
        } else {
            ASSERT_NE(answer.error, nullptr);
            EXPECT_EQ(answer.error->domain(), FZInterfaceErrorDomain);
            EXPECT_EQ(answer.error->code(), -1);
            EXPECT_EQ(answer.error->localizedDescription(), cases[i].error);
        }
        auto app = qe_globalClassObject<FZAppData>();
        EXPECT_EQ(app->bAppUpdate, cases[i].update);  // failures keep what was stored before
        // Holds after the failures too, since the first case already stored it.
        EXPECT_EQ(app->strUpdateVersion, "1.3");
        EXPECT_EQ(app->strOfficialURL, "");
        EXPECT_FALSE(app->bDisableDolby);
        EXPECT_TRUE(app->bMandatoryUpdate);
        EXPECT_EQ(app->strAppstoreURL, "https://store.example/app");
    }
    // One answer per fetch in total: a client that answered twice would make this larger than the
    // number of cases.
    EXPECT_EQ(appLogic->of("responseCheckUpdate:").size(), cases.size());
}

TEST_F(FZConfigInterfacesTest, MainConfigurationTakesOnlyASecureStoreAddress) {
    // The two addresses are treated differently: the store address is refused without an error,
    // while the plain http official one is stored. NO and YES serve as flag values here, where the
    // test above uses "true".
    serve("/nimbera_main_config.xml", 200,
          latest("ver_num=\"1\" ver_str=\"1.0\" release_time=\"t\" app_store_url=\"javascript:alert(1)\""
                 " what_is_new=\"w\" mandatory_update=\"NO\" official_url=\"http://o\" disable_dolby=\"YES\""));
    // A recognisable old value shows that a refused address leaves the stored one alone and does
    // not clear it.
    qe_globalClassObject<FZAppData>()->strAppstoreURL = "https://before";
    FZUpdateInterface::defaultUpdateInterface()->requestUpdateInfo();
    ASSERT_TRUE(waitForAnswer("responseCheckUpdate:"));
    EXPECT_EQ(appLogic->of("responseCheckUpdate:")[0].error, nullptr);
    auto app = qe_globalClassObject<FZAppData>();
    EXPECT_EQ(app->strAppstoreURL, "https://before");
    EXPECT_EQ(app->strOfficialURL, "http://o");
    EXPECT_TRUE(app->bDisableDolby);
    EXPECT_FALSE(app->bMandatoryUpdate);
}

TEST_F(FZConfigInterfacesTest, SlowOrMissingServerAnswersTheFetchFailure) {
    EXPECT_DOUBLE_EQ(FZConfigServer::timeoutInterval(), 10.0);
    // The reply is held for 20 seconds against a limit of 1, so the client gives up first. If it
    // did wait, the empty element would give a different error text, so the check below tells the
    // two apart.
    serve("/nimbera_main_config.xml", 200, latest(""), 20);
    FZConfigServer::setTimeoutInterval(1.0);
    FZUpdateInterface::defaultUpdateInterface()->requestUpdateInfo();
    ASSERT_TRUE(waitForAnswer("responseCheckUpdate:"));
    auto err = appLogic->of("responseCheckUpdate:")[0].error;
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->localizedDescription(), "网络拉取XML失败！");
}

TEST_F(FZConfigInterfacesTest, RecommendedSitesByVersion) {
    struct Case {
        std::string what, body;
        // The complete list expected after the fetch, so sites left over from an earlier case fail
        // the comparison.
        std::vector<std::string> names;
        const char* error;
    };
    const std::string head = "<?xml version=\"1.0\"?>";
    // Version 1.0 lists its sites directly under the root. Version 1.1 groups them: the group for
    // 1.0 is skipped, the one for the running 1.2.0 is taken, and the two built-in sites stand in
    // front. Version 2.0 leaves an empty list without an error. When parsing breaks, the sites
    // already read stay; if there are none, the built-ins are used, even though the case before
    // had left "A" in the list.
    const std::vector<Case> cases = {
        {"1.0",
         head + "<NimberaRecommendedUrlConfig version=\"1.0\">" + site("A", "http://a") + site("B&amp;C", "u") +
             "</NimberaRecommendedUrlConfig>",
         {"A", "B&C"},
         nullptr},
        {"2.0 reads nothing",
         head + "<NimberaRecommendedUrlConfig version=\"2.0\">" + site("A", "http://a") +
             "</NimberaRecommendedUrlConfig>",
         {},
         nullptr},
        {"1.1 with an older and a current group",
         head + "<NimberaRecommendedUrlConfig version=\"1.1\"><recommended_websites available_version=\"1.0\">" +
             site("Old", "o") + "</recommended_websites><recommended_websites available_version=\"1.2.0\">" +
             site("New1", "n1") + site("New2", "n2") + "</recommended_websites></NimberaRecommendedUrlConfig>",
         {"百度", "必应", "New1", "New2"},
         nullptr},
        {"broken after one site",
         head + "<NimberaRecommendedUrlConfig version=\"1.0\">" + site("A", "a") + "<site>",
         {"A"},
         "XML解析出现错误！"},
        {"broken at once", "<Nimbera", {"百度", "必应"}, "XML解析出现错误！"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        serve("/nimbera_recommended_url.xml", 200, cases[i].body);
        EXPECT_EQ(FZRecomendedUrlInterface::defaultRecomendedUrlInterface()->requestRecomendedUrl(), 0);
        ASSERT_TRUE(waitForAnswer("responseGetRecommendedUrl:", i + 1));
        EXPECT_EQ(names(), cases[i].names);
        auto err = appLogic->of("responseGetRecommendedUrl:")[i].error;
        expectAnswer(err, cases[i].error);
    }
    // the first case's records carry every field
    serve("/nimbera_recommended_url.xml", 200, cases[0].body);
    FZRecomendedUrlInterface::defaultRecomendedUrlInterface()->requestRecomendedUrl();
    ASSERT_TRUE(waitForAnswer("responseGetRecommendedUrl:", cases.size() + 1));
    auto first = qe_globalClassObject<FZDetectData>()->marDetectRecommendedUrlList.at(0);
    EXPECT_EQ(first->iWebsiteType, 3);
    EXPECT_TRUE(first->bSelected);
    EXPECT_EQ(first->strWebsiteUrl, "http://a");
    EXPECT_EQ(first->strSmallIconUrl, "s");
    EXPECT_EQ(first->strBigIconUrl, "b");
}

TEST_F(FZConfigInterfacesTest, RecommendedSitesFetchFailureKeepsTheListOrTheBuiltIns) {
    // Nothing is expected to listen on port 1, so the connection fails at once and no timeout has
    // to pass.
    FZConfigServer::setServerAddress("http://127.0.0.1:1");
    FZRecomendedUrlInterface::defaultRecomendedUrlInterface()->requestRecomendedUrl();
    ASSERT_TRUE(waitForAnswer("responseGetRecommendedUrl:", 1));
    EXPECT_EQ(names(), (std::vector<std::string>{"百度", "必应"}));
    EXPECT_EQ(appLogic->of("responseGetRecommendedUrl:")[0].error->localizedDescription(), "网络拉取XML失败！");

    // A reference to the shared list, so the changes below are what the client finds at its next
    // fetch.
    auto& list = qe_globalClassObject<FZDetectData>()->marDetectRecommendedUrlList;
    list.resize(1);
    // A name that neither the server nor the built-ins use, so its survival proves the second
    // failure left the list alone. Unlike a parse that breaks before its first site, a failed
    // transfer does not replace sites already stored.
    list[0]->strWebsiteName = "kept";
    FZRecomendedUrlInterface::defaultRecomendedUrlInterface()->requestRecomendedUrl();
    ASSERT_TRUE(waitForAnswer("responseGetRecommendedUrl:", 2));
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

TEST_F(FZConfigInterfacesTest, ForbiddenListFromServerOrResource) {
    // Reads the shared list anew at each call and returns a copy, so the result is not a leftover
    // from the case before.
    auto forbidden = [] { return qe_globalClassObject<FZDetectData>()->marDetectForbidenUrlList; };
    // Must match the bundled list in content and order; a change to that resource has to be
    // repeated here.
    const std::vector<std::string> resource = {"v.youku.com", "www.iqiyi.com", "v.qq.com", "tv.sohu.com", "www.le.com"};
    struct Case {
        std::string what;
        int status;
        std::string body;
        std::vector<std::string> list;
        const char* error;
    };
    // The root's name does not matter. Empty entries and other elements are dropped, entities are
    // decoded, and spaces around an address are kept. Unlike the main configuration, this client
    // does look at the status: a well-formed body sent with 404 is not used. The malformed body
    // breaks inside its first entry, and the bundled list replaces whatever was stored.
    const std::vector<Case> cases = {
        {"200",
         200,
         "<any><forbidden_url>a.example</forbidden_url><forbidden_url></forbidden_url><other>x</other>"
         "<forbidden_url> b&amp;c </forbidden_url></any>",
         {"a.example", " b&c "},
         nullptr},
        {"404", 404, "<any><forbidden_url>a.example</forbidden_url></any>", resource, "未得到最新的黑名单！"},
        {"malformed", 200, "<any><forbidden_url>a", resource, "未得到最新的黑名单！"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        serve("/forbidden_url.xml", cases[i].status, cases[i].body);
        EXPECT_EQ(FZForbiddenUrlInterface::defaultForbiddenUrlInterface()->requestForbiddenUrl(), 0);
        ASSERT_TRUE(waitForAnswer("responseGetBlacklistUrl:", i + 1));
        EXPECT_EQ(forbidden(), cases[i].list);
        auto err = appLogic->of("responseGetBlacklistUrl:")[i].error;
        expectAnswer(err, cases[i].error);
    }

    // no server: the resource copy and the transfer's own error
    FZConfigServer::setServerAddress("http://127.0.0.1:1");
    // The fifth way out of this client differs in its error: the list still falls back to the
    // resource, but the transfer's own error is passed on.
    FZForbiddenUrlInterface::defaultForbiddenUrlInterface()->requestForbiddenUrl();
    ASSERT_TRUE(waitForAnswer("responseGetBlacklistUrl:", cases.size() + 1));
    EXPECT_EQ(forbidden(), resource);
    auto err = appLogic->of("responseGetBlacklistUrl:").back().error;
    ASSERT_NE(err, nullptr);
    // The domain tells the two failures apart: a bad reply is reported in the interface's domain,
    // a failed connection in another.
    EXPECT_NE(err->domain(), FZInterfaceErrorDomain);
}

}  // namespace
