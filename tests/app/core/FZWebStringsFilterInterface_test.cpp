// The file-name filter list against nginx on 127.0.0.1: nested "string"
// elements, 404 and a refused connection with and without the resources'
// copy, a malformed or oversized body (the list in force stays), and the
// application logic's schedule of the next fetch on the virtual clock.
#include "detect/FZWebStringsFilterInterface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZLogicApp.h"
#include "core/NSError_FZ.h"
#include "core/NSString_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"

namespace {

// Takes the place of the application logic that the filter reports to. It notes each outcome as
// text and still runs the real handling, so the fetch tests can wait on the outcomes and the
// schedule test can measure the base class's timing.
class RecordingApp : public FZLogicApp {
  public:
    void responseGetFilterStrings(const std::shared_ptr<NSError>& error) override {
        // An error becomes domain, code and description joined by spaces, such as
        // "FZInterfaceErrorDomain 404 服务器响应错误". Without a description the text ends in a space
        // after the code.
        outcomes.push_back(error ? error->domain() + " " + std::to_string(error->code()) + " " +
                                       fzDescription(error).value_or("")
                                 : "nil");
        // The base class schedules the next fetch here; without this call the schedule test would
        // not see a request.
        FZLogicApp::responseGetFilterStrings(error);
    }
    // Only counts, so moving the clock forward starts no network traffic and produces no new
    // outcome.
    Value reqGetFilterStrings() override {
        ++requests;
        return Value(int64_t{0});
    }
    std::vector<std::string> outcomes;
    int requests = 0;
};

class FilterListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir + "/www");
        std::filesystem::create_directories(dir + "/bundle");
        nginx = std::make_unique<httptest::Nginx>(dir);
        ASSERT_TRUE(nginx->ready());
        FZWebStringsFilterInterface::setConfigServerAddress("http://127.0.0.1:" + std::to_string(nginx->port()));
        NSBundle::setMainBundlePath(dir + "/bundle");
        filter = FZWebStringsFilterInterface::defaultWebStringsFilterInterface();
        // Has to come before the first fetch, since the tests learn of its end only through the
        // outcomes this object records.
        filter->setAppLogic(app);
    }
    void TearDown() override {
        // The bundle path and the server address are static settings that outlive the fixture, so
        // both are cleared. The server is stopped before the directory it works in is removed.
        NSBundle::setMainBundlePath("");
        FZWebStringsFilterInterface::setConfigServerAddress("");
        nginx.reset();
        test_util::remove_dir(dir);
    }
    void serve(const std::string& body) {
        ASSERT_TRUE(test_util::write_file(dir + "/www/web_strings_to_filter.xml", body));
    }
    void bundle(const std::string& body) {
        ASSERT_TRUE(test_util::write_file(dir + "/bundle/web_strings_to_filter.xml", body));
    }
    // Fetches and waits for the outcome.
    std::string fetch() {
        // Waits for the count to grow rather than for a first outcome, so a test may fetch several
        // times without being satisfied by an older result.
        const size_t before = app->outcomes.size();
        filter->requestFilterStrings();
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return app->outcomes.size() > before; }, 60));
        // After a wait that ran out there may be no outcome, and back() on an empty vector is
        // undefined.
        return app->outcomes.empty() ? "" : app->outcomes.back();
    }
    // Hands out a reference to the global list itself, so a test can plant a list as well as read
    // what a fetch left there.
    std::vector<std::string>& list() { return qe_globalClassObject<FZAppData>()->marWebStringToFilter; }

    // Members are built in this order and destroyed in reverse, so the environment is there before
    // the application object and outlives it.
    AppEnvironment env;
    std::string dir = test_util::make_temp_dir("nimbera_filter");
    std::unique_ptr<httptest::Nginx> nginx;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<FZWebStringsFilterInterface> filter;
};

TEST_F(FilterListTest, StringElementsAtAnyDepthReplaceTheBuiltInList) {
    serve(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><string>[站A]</string>\n"
        "<group><sub><string> 空格 </string></sub><other>x</other></group>"
        "<string>a<b>inner</b>tail</string><string></string><string>&amp;&lt;</string></root>");
    EXPECT_TRUE(list().empty());
    filter->requestFilterStrings();
    // The empty list is filled at once, before the run loop has turned. A list that already has
    // entries is not overwritten at this point, as the failure tests show by finding their planted
    // entry again.
    EXPECT_EQ(list(), FZWebStringsFilterInterface::builtInStrings()) << "the built-in list while the fetch runs";
    EXPECT_EQ(list().size(), 12u);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !app->outcomes.empty(); }, 60));
    EXPECT_EQ(app->outcomes.back(), "nil");
    // Spaces and decoded entities are kept, and the empty element adds no entry. In
    // a<b>inner</b>tail the text before the child is lost, while the child's text and what follows
    // it are joined to "innertail".
    EXPECT_EQ(list(), (std::vector<std::string>{"[站A]", " 空格 ", "innertail", "&<"}));

    ValueArray tags;
    for (const auto& t : list()) tags.push_back(Value(t));
    // Removing "[站A]" leaves "电影 空格 .mkv"; removing " 空格 " with its own spaces then gives
    // "电影.mkv". Trimming the tags while parsing would leave the spaces in the name.
    EXPECT_EQ(NSString_FZ::filterWebString("[站A]电影 空格 .mkv", tags), "电影.mkv");

    serve("<root><note>nothing</note></root>");
    EXPECT_EQ(fetch(), "nil");
    EXPECT_TRUE(list().empty()) << "a document without string elements gives an empty list";
}

TEST_F(FilterListTest, FailedFetchFallsBackOnTheResourcesCopyOrKeepsTheListInForce) {
    const std::string refusedServer = "http://127.0.0.1:" + std::to_string(test_util::free_port());
    const struct {
        std::string what;
        bool serveMissing;  // 404 (else a refused connection)
        bool copy;
        std::string outcome;
    } cases[] = {
        {"404 with copy", true, true, "nil"},
        {"404 without copy", true, false, "FZInterfaceErrorDomain 404 服务器响应错误"},
        {"refused with copy", false, true, "nil"},
        {"refused without copy", false, false, "NSURLErrorDomain -1004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted anew for each case, because a case with a copy ends with the list replaced by
        // "copy".
        list() = {"in force"};
        std::filesystem::remove(dir + "/bundle/web_strings_to_filter.xml");
        if (c.copy) bundle("<r><string>copy</string></r>");
        // This test puts no list in the served directory, so the running server answers 404; the
        // other address is a port on which nothing is expected to listen.
        FZWebStringsFilterInterface::setConfigServerAddress(
            c.serveMissing ? "http://127.0.0.1:" + std::to_string(nginx->port()) : refusedServer);
        const std::string outcome = fetch();
        // Compares only as many characters as the case gives, because the refused connection's
        // description follows the code and is not fixed here. With a copy the outcome is "nil": a
        // successful fallback is reported as a success.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        EXPECT_EQ(list(), c.copy ? std::vector<std::string>{"copy"} : std::vector<std::string>{"in force"});
    }
}

TEST_F(FilterListTest, MalformedOrOversizedBodyKeepsTheListInForce) {
    // The third body is well-formed, but its padding alone fills kMaxBytes and the tags come on
    // top. It is turned down for its size, and the error carries 200, the status of the reply.
    const struct {
        std::string what, body, outcome;
    } cases[] = {
        {"malformed", "<root><string>half</string><string>cut", "FZInterfaceErrorDomain -1 XML解析出现错误！"},
        {"not xml", "plain text", "FZInterfaceErrorDomain -1 XML解析出现错误！"},
        {"oversized", "<r>" + std::string(FZWebStringsFilterInterface::kMaxBytes, ' ') + "<string>x</string></r>",
         "FZInterfaceErrorDomain 200 服务器响应错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        list() = {"good one"};
        // The malformed body holds a complete "half" element before the break. The list staying as
        // it was shows that entries read before an error are not put in force.
        serve(c.body);
        EXPECT_EQ(fetch(), c.outcome);
        EXPECT_EQ(list(), (std::vector<std::string>{"good one"}));
    }
    // A malformed resources' copy behaves the same.
    bundle("<r><string>x</string>");
    // Reads the resources' copy directly, without a fetch. The return value is 0 even though the
    // parse fails; the error arrives as an outcome, already recorded when the call returns.
    EXPECT_EQ(filter->userDefaultXmlParse(), 0);
    EXPECT_EQ(app->outcomes.back(), "FZInterfaceErrorDomain -1 XML解析出现错误！");
    EXPECT_EQ(list(), (std::vector<std::string>{"good one"}));
}

TEST_F(FilterListTest, TwoRequestsBeforeAnyReplyBothReplaceTheList) {
    serve("<r><string>one</string></r>");
    filter->requestFilterStrings();
    filter->requestFilterStrings();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return app->outcomes.size() >= 2; }, 60));
    EXPECT_EQ(app->outcomes, (std::vector<std::string>{"nil", "nil"}));
    // Two replies with one entry each still give a single "one", so a reply replaces the list and
    // does not append to it.
    EXPECT_EQ(list(), (std::vector<std::string>{"one"}));
}

TEST(FilterListSchedule, NextFetchFiveMinutesAfterAnErrorAndTwoDaysAfterASuccess) {
    AppEnvironment env;
    auto app = std::make_shared<RecordingApp>();
    app->responseGetFilterStrings(NSError_FZ::errorWithDomain("FZInterfaceErrorDomain", -1, ""));
    // 299.9 and 0.1 add up to 300 seconds, which pins the fetch to five minutes from both sides.
    // The pair further down does the same for 172800 seconds, or 2 * 24 * 3600.
    env.advance(299.9);
    EXPECT_EQ(app->requests, 0);
    env.advance(0.1);
    EXPECT_EQ(app->requests, 1);
    env.advance(1000);
    EXPECT_EQ(app->requests, 1) << "once";

    app->responseGetFilterStrings(nullptr);
    env.advance(172799.9);
    EXPECT_EQ(app->requests, 1);
    env.advance(0.1);
    EXPECT_EQ(app->requests, 2);

    // A newer outcome replaces the fetch scheduled before.
    app->responseGetFilterStrings(nullptr);
    // Scheduled after a success, the fetch would be due at 172800 seconds; the error moves it to
    // 300. The count reaches 3 there and stays at 3 once the older time has passed, so the first
    // schedule was cancelled.
    app->responseGetFilterStrings(NSError_FZ::errorWithDomain("NSURLErrorDomain", -1004, ""));
    env.advance(300);
    EXPECT_EQ(app->requests, 3);
    env.advance(172800);
    EXPECT_EQ(app->requests, 3);
}

}  // namespace
