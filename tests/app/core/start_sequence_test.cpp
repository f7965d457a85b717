// Process start: the support core, the logic centre's modules and preset,
// the application delegate's start sequence, launch reasons, the device
// token, pushes while active, background and termination.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/AppDelegate.h"
#include "core/FZAssistLayer.h"
#include "core/FZDataManager.h"
#include "core/FZDeviceData.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUpdateInterface.h"
#include "app/fakes/fake_ozr.h"
#include "platform/app_environment.h"
#include "platform/reachability.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"
#include "statistics/FZReportEventTables.h"
#include "ui/UIAlertView.h"
#include "ui/UIColor.h"
#include "ui/UILocalNotification.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using Log = std::vector<std::string>;

// Records the preset's calls; the engine start fails.
class RecordingAppLogic : public FZLogicApp {
  public:
    explicit RecordingAppLogic(Log* log) : log_(log) {}
    Value getAppInfo() override { return add("getAppInfo"); }
    // Logs its name like the other steps but hands back an NSError instead of an empty Value. The
    // preset test depends on that error to show that a failed engine start does not cut the
    // sequence short.
    Value initializeDownloadEngine() override {
        add("initializeDownloadEngine");
        return Value(std::static_pointer_cast<NSObject>(NSError::errorWithDomain("FZLogicErrorDomain", -2)));
    }
    Value getDeviceInfo() override { return add("getDeviceInfo"); }
    Value getChannelId() override { return add("getChannelId"); }
    Value reqCheckUpdate() override { return add("reqCheckUpdate"); }
    Value reqGetRecommendUrl() override { return add("reqGetRecommendUrl"); }
    Value reqGetBlacklistUrl() override { return add("reqGetBlacklistUrl"); }
    Value reqGetFilterStrings() override { return add("reqGetFilterStrings"); }
    Value getBufferDictionary() override { return add("getBufferDictionary"); }
    Value getThumbnailDictionary() override { return add("getThumbnailDictionary"); }
    Value getUserInfo() override { return add("getUserInfo"); }

  private:
    // Shared by the overrides: it logs the step's name and returns an empty Value. The engine
    // start calls it too, but drops the empty Value and returns its error.
    Value add(const char* what) {
        log_->push_back(what);
        return Value();
    }
    // Not owned. It points at the fixture's log, so a recorder must not be called once the fixture
    // is gone.
    Log* log_;
};

// Takes the place of the statistics module and turns a report into one line. The event number
// comes from the argument, while the promoter and the fresh-launch mark come from the shared
// FZReportData at the moment of the call. Event 2 with promoter -1 and the mark set gives "report
// 2 promoter -1 justStart"; with promoter 2 and no mark it gives "report 2 promoter 2".
class RecordingReport : public FZLogicReport {
  public:
    explicit RecordingReport(Log* log) : log_(log) {}
    void report(int64_t event) override {
        auto data = qe_globalClassObject<FZReportData>();
        log_->push_back("report " + std::to_string(event) + " promoter " + std::to_string(data->iActionPromoter) +
                        (data->bJustStart ? " justStart" : ""));
    }

  private:
    Log* log_;
};

// Logs the token found in the shared FZDeviceData rather than one passed in. A line such as
// "upload a0a3..." therefore also proves that the token was stored before the upload was asked
// for.
class RecordingAPNS : public FZLogicAPNS {
  public:
    explicit RecordingAPNS(Log* log) : log_(log) {}
    Value reqDeviceTokenUpload() override {
        log_->push_back("upload " + qe_globalClassObject<FZDeviceData>()->strDeviceToken);
        return Value();
    }

  private:
    Log* log_;
};

// Logs the background switch as "background YES" or "background NO". The background test puts it
// into the delegate after the launch, so the launch itself still runs with the real UI layer.
class RecordingUILayer : public FZUILayer {
  public:
    explicit RecordingUILayer(Log* log) : log_(log) {}
    void setDownloadInBackgroundEnable(bool on) override {
        log_->push_back(std::string("background ") + (on ? "YES" : "NO"));
    }
    void appUIBegin() override { log_->push_back("appUIBegin"); }

  private:
    Log* log_;
};

// Runs the real start sequence in process against a fake engine. Much of what it touches is
// process-wide (the application, the support core, the report tables, the configuration address),
// so SetUp and TearDown must bring that state back for the next test.
class StartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        Reachability::setStatusForTesting(1);
        // The preset fetches the configuration files: from a loopback port
        // where nothing listens, so each fetch fails at once.
        FZConfigServer::setServerAddress("http://127.0.0.1:1");
    }
    // The event rows have to go before the fixture does: launch() installs a row whose reset
    // function captures this, and a later report through it would write into a dead fixture. The
    // server address is put back because it too outlives the test.
    void TearDown() override {
        UIDriver::reset();
        resetAppEnvironment();
        FZLogicReport::clearEventRows();
        FZConfigServer::setServerAddress("http://config.nimbera.invalid");
    }
    // Launches the shared application with the delegate; afterwards the
    // statistics and the push module record into log.
    std::shared_ptr<AppDelegate> launch(const Value& options = Value()) {
        // The tables must be installed first, since the next line copies the start event's row out
        // of them.
        FZReportEventTables::install();
        FZReportEventRows start = *FZLogicReport::eventRows(FZReportEventStart);
        // Wraps the row's own reset function. The parameters are back at their defaults by the
        // time launch() returns, so the mark and the promoter are copied into the fixture just
        // before the original function runs. The original is moved into the capture as reset and
        // must still be called, or the launch's values would leak into the next report.
        start.resetParameters = [this, reset = start.resetParameters] {
            launchJustStart = qe_globalClassObject<FZReportData>()->bJustStart;
            launchPromoter = qe_globalClassObject<FZReportData>()->iActionPromoter;
            reset();
        };
        FZLogicReport::setEventRows(FZReportEventStart, start);
        auto delegate = std::make_shared<AppDelegate>();
        auto app = UIApplication::sharedApplication();
        app->setDelegate(delegate);
        EXPECT_TRUE(app->launch(options));
        // The recorders go in only after the launch, because the logic centre does not exist
        // before it. The launch's own start record therefore never reaches the log and is seen
        // through launchJustStart and launchPromoter instead.
        auto centre = FZSupportCore::shareSupportCore()->logicLayer;
        centre->setReportLogic(std::make_shared<RecordingReport>(&log));
        centre->setApnsLogic(std::make_shared<RecordingAPNS>(&log));
        driver.runUntilIdle();
        // The failed fetch of the main configuration is reported (event 1)
        // when its reply arrives; the tests below look at what comes after.
        auto checkUpdateReported = [this] {
            // rfind with position 0 is a prefix test. The blank after the 1 matters: without it
            // "report 12 ..." would match as well.
            return std::find_if(log.begin(), log.end(),
                                [](const std::string& line) { return line.rfind("report 1 ", 0) == 0; }) != log.end();
        };
        // The reply comes over a real socket, so the main loop is run until the line is there,
        // with 60 as the limit. EXPECT is used since an ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(RunLoop::main().runUntil(checkUpdateReported, 60));
        // Drops these lines wherever they stand in the log, so that a test can compare the whole
        // log with what it caused itself.
        std::erase_if(log, [](const std::string& line) { return line.rfind("report 1 ", 0) == 0; });
        return delegate;
    }

    AppEnvironment env;
    FakeOzr engine;
    UIDriver driver;
    Log log;
    // What the launch's start record read before its builder put the
    // parameters back.
    bool launchJustStart = false;
    // Starts at -1, which is none of the launch reasons 0 to 3, so a start record that was never
    // built cannot pass for reason 0.
    int launchPromoter = -1;
};

// Asking for the core makes the object but none of its layers. They stay null until the
// application's start sequence fills them, so code that runs earlier must expect null.
TEST_F(StartTest, SupportCoreIsOneObjectEmptyBeforeTheSequence) {
    auto core = FZSupportCore::shareSupportCore();
    EXPECT_EQ(FZSupportCore::shareSupportCore(), core);
    EXPECT_EQ(core->logicLayer, nullptr);
    EXPECT_EQ(core->dataManager, nullptr);
    EXPECT_EQ(core->assistLayer, nullptr);
    EXPECT_EQ(core->modularManager, nullptr);
}

// Making a centre directly, without an application, is enough to create its modules. The test
// fixes both the order of creation, with appLogic first, and the presence of the members.
TEST_F(StartTest, LogicCentreMakesTwentyOneModulesAppLogicFirst) {
    FZLogicCenter centre;
    const Log order = {"appLogic",           "loginLogic",
                       "registerLogic",      "caddraLogic",
                       "localLogic",         "ostrelLogic",
                       "networkLogic",       "reportLogic",
                       "detectLogic",        "vodLogic",
                       "authorityLogic",     "quicklinkLogic",
                       "playerLogic",        "playerVolumeControl",
                       "privPasswordLogic",  "playerStatisticsLogic",
                       "vodReportLogic",     "playerHideBarsTimer",
                       "wirelessShareLogic", "vodSpeedTestLogic",
                       "apnsLogic"};
    // This list holds names alone, so a name could be there while its member is still null. The
    // pointers are therefore checked separately below, in the same order as the names.
    EXPECT_EQ(centre.moduleCreationOrder(), order);
    const std::vector<bool> present = {centre.appLogic != nullptr,           centre.loginLogic != nullptr,
                                       centre.registerLogic != nullptr,      centre.caddraLogic != nullptr,
                                       centre.localLogic != nullptr,         centre.ostrelLogic != nullptr,
                                       centre.networkLogic != nullptr,       centre.reportLogic != nullptr,
                                       centre.detectLogic != nullptr,        centre.vodLogic != nullptr,
                                       centre.authorityLogic != nullptr,     centre.quicklinkLogic != nullptr,
                                       centre.playerLogic != nullptr,        centre.playerVolumeControl != nullptr,
                                       centre.privPasswordLogic != nullptr,  centre.playerStatisticsLogic != nullptr,
                                       centre.vodReportLogic != nullptr,     centre.playerHideBarsTimer != nullptr,
                                       centre.wirelessShareLogic != nullptr, centre.vodSpeedTestLogic != nullptr,
                                       centre.apnsLogic != nullptr};
    EXPECT_EQ(present, std::vector<bool>(21, true));
    // The framework's hooks find no handler in it.
    EXPECT_FALSE(centre.respondsToSelector("qe_willShowAlertView:"));
    // The state must come back unchanged both from the direct call and from the call by selector
    // name, which shows that the selector is bound to the same method.
    Value state(int64_t{3});
    EXPECT_EQ(centre.onAppStateChanged(state), state);
    EXPECT_EQ(centre.performSelector("onAppStateChanged:", state), state);
}

// Drives the preset on a centre of its own, without launching an application. The engine step
// comes second and returns an error; the nine steps after it must still run, and the start report
// must come last.
TEST_F(StartTest, PresetRunsEveryStepInOrderAlthoughTheEngineStartFails) {
    auto centre = std::make_shared<FZLogicCenter>();
    centre->setAppLogic(std::make_shared<RecordingAppLogic>(&log));
    centre->setReportLogic(std::make_shared<RecordingReport>(&log));
    // Cleared beforehand so that " justStart" in the last log line can come only from the preset
    // setting the mark itself.
    qe_globalClassObject<FZReportData>()->bJustStart = false;
    centre->appLogicPreset();
    EXPECT_EQ(log, Log({"getAppInfo", "initializeDownloadEngine", "getDeviceInfo", "getChannelId", "reqCheckUpdate",
                        "reqGetRecommendUrl", "reqGetBlacklistUrl", "reqGetFilterStrings", "getBufferDictionary",
                        "getThumbnailDictionary", "getUserInfo", "report 2 promoter -1 justStart"}));
}

// Checks what one plain launch leaves behind: the layers in the support core, the key window, and
// a framework that is tied to that same window and logic centre.
TEST_F(StartTest, LaunchBuildsTheGraphAndConfiguresTheFramework) {
    auto delegate = launch();
    auto core = FZSupportCore::shareSupportCore();
    ASSERT_NE(core->logicLayer, nullptr);
    EXPECT_NE(core->dataManager, nullptr);
    EXPECT_NE(core->assistLayer, nullptr);
    EXPECT_NE(core->modularManager, nullptr);
    EXPECT_NE(delegate->objUILayer, nullptr);
    EXPECT_EQ(AppDelegate::sharedAppDelegate(), delegate);

    // ASSERT ends the test here on a null window, as the lines below dereference it.
    ASSERT_NE(delegate->window, nullptr);
    EXPECT_TRUE(delegate->window->isKeyWindow());
    EXPECT_EQ(delegate->window->frame(), UIScreen::mainScreen()->bounds());
    EXPECT_EQ(delegate->window->backgroundColor()->red(), 0);
    EXPECT_EQ(delegate->window->backgroundColor()->alpha(), 1);

    auto framework = QEFramework::getObj();
    // Compared by identity: the framework must work on the delegate's own window and the core's
    // own logic centre, not on copies or second instances.
    EXPECT_EQ(framework->window(), delegate->window);
    EXPECT_EQ(framework->protoCenter(), core->logicLayer);
    EXPECT_NE(framework->messageBox(), nullptr);
    EXPECT_NE(framework->modalViewControl(), nullptr);
    EXPECT_NE(framework->reporter(), nullptr);
    EXPECT_EQ(framework->procMsgBox(), nullptr) << "the progress box stays off";
    EXPECT_EQ(framework->objRegister(), nullptr);
    auto config = QEFramework::getConfig();
    EXPECT_EQ(config->imgAlertBK, "no_png");
    EXPECT_EQ(config->imgEGOHeaderDefaultArrow, "egoGrayArrow");
    EXPECT_EQ(config->imgEGOFooterDefaultArrow, "egoGrayArrow");
    // UIEdgeInsets are given as top, left, bottom, right, so alerts get 73 at the top and 30 on
    // the other sides. The height of 44 below shows that setting the insets did not replace the
    // whole record.
    EXPECT_EQ(config->QEVC().sAlertInsets, (UIEdgeInsets{73, 30, 30, 30}));
    EXPECT_EQ(config->QEVC().fQETableCellDefHeight, 44) << "the rest of the record is kept";
    EXPECT_TRUE(launchJustStart) << "the start record of a fresh launch";
    EXPECT_EQ(UIApplication::sharedApplication()->applicationState(), UIApplicationStateActive);
}

// The pairs fix the precedence when several keys are present: remote with URL gives 1, so the
// remote push wins, and URL with local gives 2, so the URL beats the local notification. Unrelated
// keys count as a plain launch, 0.
TEST_F(StartTest, LaunchReasonFromTheLaunchOptions) {
    struct Case {
        const char* what;
        ValueDictionary options;
        int reason;
    };
    const Value some("x");
    const Case cases[] = {
        {"none", {}, 0},
        {"remote and URL",
         {{UIApplicationLaunchOptionsRemoteNotificationKey, some}, {UIApplicationLaunchOptionsURLKey, some}},
         1},
        {"URL and local",
         {{UIApplicationLaunchOptionsURLKey, some}, {UIApplicationLaunchOptionsLocalNotificationKey, some}},
         2},
        {"local alone", {{UIApplicationLaunchOptionsLocalNotificationKey, some}}, 3},
        {"other keys only", {{UIApplicationLaunchOptionsSourceApplicationKey, some}}, 0},
    };
    for (const Case& c : cases) {
        // The static function is tested first by itself, then the same options go through a whole
        // launch to show that the reason reaches the start record.
        EXPECT_EQ(AppDelegate::launchReason(Value(c.options)), c.reason) << c.what;
        // The application and the support core are shared, so they are reset before the next
        // launch of the loop. Neighbouring cases expect different reasons (0, 1, 2, 3, 0), so a
        // launchPromoter left over from the previous round would fail.
        resetAppEnvironment();
        UIDriver::reset();
        launch(Value(c.options));
        EXPECT_EQ(launchPromoter, c.reason) << c.what;
    }
}

// Runs the same kinds of entry twice, first with the application active and then from the
// background. In the first half neither the promoter nor the log may change.
TEST_F(StartTest, OpeningAUrlOrANotificationRecordsOnlyWhenNotActive) {
    auto delegate = launch();
    auto app = UIApplication::sharedApplication();
    auto report = qe_globalClassObject<FZReportData>();
    // Set to 0 because the background entries below write 1, 2 and 3; a value still at 0 proves
    // that the active ones wrote nothing.
    report->iActionPromoter = 0;
    EXPECT_TRUE(app->openURLFromOutside("nimbera://open", "com.example"));
    auto local = std::make_shared<UILocalNotification>();
    app->deliverLocalNotification(local);
    delegate->didReceiveRemoteNotification(app.get(), Value(ValueDictionary{{"x", Value(1)}}));
    EXPECT_EQ(report->iActionPromoter, 0);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(UIAlertView::visibleAlerts().empty()) << "a push without aps shows nothing";

    // Away from the active state an entry stores its reason and sends start event 2. The numbers
    // are those of the launch reasons: URL 2, remote push 1, local notification 3. An empty
    // payload is enough for the push to count.
    app->enterBackground();
    EXPECT_TRUE(app->openURLFromOutside("nimbera://open"));
    EXPECT_EQ(report->iActionPromoter, 2);
    delegate->didReceiveRemoteNotification(app.get(), Value(ValueDictionary{}));
    EXPECT_EQ(report->iActionPromoter, 1);
    delegate->didReceiveLocalNotification(app.get(), local.get());
    EXPECT_EQ(report->iActionPromoter, 3);
    // the launch's start record took the fresh-launch mark
    EXPECT_EQ(log, Log({"report 2 promoter 2", "report 2 promoter 1", "report 2 promoter 3"}));
}

// A token of 32 bytes must be stored as 64 hex digits, two to a byte.
TEST_F(StartTest, DeviceTokenIsStoredAsLowerCaseHexWithoutBlanks) {
    auto delegate = launch();
    std::vector<uint8_t> token(32);
    // The bytes run from 0xA0 in steps of 3 up to 253, so the cast never wraps. The first four are
    // a0, a3, a6 and a9, which is the prefix tested below.
    for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0xA0 + i * 3);
    // The description puts four bytes in a group and wraps the whole in angle brackets, so five
    // bytes give one blank. The stored token may contain neither the brackets nor the blanks.
    EXPECT_EQ(AppDelegate::dataDescription({0x0A, 0x1B, 0x2C, 0x3D, 0xFF}), "<0a1b2c3d ff>");
    delegate->didRegisterForRemoteNotificationsWithDeviceToken(UIApplication::sharedApplication().get(), token);
    const std::string stored = qe_globalClassObject<FZDeviceData>()->strDeviceToken;
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
    EXPECT_EQ(stored.substr(0, 8), "a0a3a6a9");
    EXPECT_EQ(log, Log({"upload " + stored}));
    // An empty token overwrites the stored one instead of leaving the old value in place.
    delegate->didRegisterForRemoteNotificationsWithDeviceToken(UIApplication::sharedApplication().get(), {});
    EXPECT_EQ(qe_globalClassObject<FZDeviceData>()->strDeviceToken, "");
}

// A missing title and an empty title both fall back to the default one. Without an aps dictionary,
// or with an alert that is not a text, nothing is shown.
TEST_F(StartTest, PushWhileActiveShowsItsAlert) {
    auto delegate = launch();
    auto app = UIApplication::sharedApplication();
    struct Case {
        const char* what;
        Value payload;
        const char* title;  // null: no alert
    };
    const Case cases[] = {
        {"no title", Value(ValueDictionary{{"aps", Value(ValueDictionary{{"alert", Value("任务已完成")}})}}),
         "温馨提示"},
        {"empty title",
         Value(ValueDictionary{{"aps", Value(ValueDictionary{{"alert", Value("任务已完成")}, {"title", Value("")}})}}),
         "温馨提示"},
        {"own title",
         Value(ValueDictionary{
             {"aps", Value(ValueDictionary{{"alert", Value("任务已完成")}, {"title", Value("下载")}})}}),
         "下载"},
        {"no aps", Value(ValueDictionary{{"alert", Value("任务已完成")}}), nullptr},
        {"alert not a text",
         Value(ValueDictionary{{"aps", Value(ValueDictionary{{"alert", Value(ValueDictionary{})}})}}), nullptr},
    };
    // The cases share one application, so a shown alert has to be closed before the next round.
    // Otherwise the check for exactly one visible alert, or for none, would count the old one.
    for (const Case& c : cases) {
        delegate->didReceiveRemoteNotification(app.get(), c.payload);
        driver.advance(0.3);
        auto shown = UIAlertView::visibleAlerts();
        if (c.title == nullptr) {
            EXPECT_TRUE(shown.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(shown.size(), 1u) << c.what;
        EXPECT_EQ(shown[0]->title(), c.title) << c.what;
        EXPECT_EQ(shown[0]->message(), "任务已完成") << c.what;
        EXPECT_EQ(shown[0]->numberOfButtons(), 1) << c.what;
        // The tap closes the alert through its single button, and the time advanced afterwards
        // lets it disappear before the next payload arrives.
        EXPECT_TRUE(driver.tap("确定")) << c.what;
        driver.advance(0.3);
    }
    EXPECT_TRUE(log.empty()) << "nothing recorded while active";
}

// The background switch depends on whether a local task is running: the running list is empty on
// the first trip and holds one index on the second. Termination then has to clean up the screens
// and the notifications.
TEST_F(StartTest, BackgroundForegroundAndTermination) {
    auto delegate = launch();
    delegate->objUILayer = std::make_shared<RecordingUILayer>(&log);
    auto app = UIApplication::sharedApplication();
    app->enterBackground();
    EXPECT_TRUE(log.empty()) << "no running local task: no background sound";
    // Coming back switches background downloading off without regard to whether it was on; here
    // the trip to the background had not switched it on.
    app->enterForeground();
    EXPECT_EQ(log, Log({"background NO"}));
    log.clear();
    qe_globalClassObject<FZLocalData>()->marRunningTaskIndexList = {4};
    app->enterBackground();
    EXPECT_EQ(log, Log({"background YES"}));
    log.clear();

    // The test keeps its own reference to this screen, so it can still be inspected after the UI
    // layer has dropped it.
    auto screen = std::make_shared<UIViewController>();
    // Asking for the view loads it. Without this the later isViewLoaded check would hold even if
    // termination unloaded nothing.
    screen->view();
    delegate->objUILayer->vodVC = screen;
    delegate->objUILayer->settingVC = std::make_shared<UIViewController>();
    delegate->window->setRootViewController(std::make_shared<UIViewController>());
    app->scheduleLocalNotification(std::make_shared<UILocalNotification>());
    // The engine start stops an engine that runs before it starts one.
    const size_t uninitBefore = engine.callCount("ozr_uninit");
    // Terminates from the background, with the switch still on from the trip above, so the
    // "background NO" that follows comes from the termination itself.
    app->terminate();
    EXPECT_EQ(log, Log({"background NO"}));
    EXPECT_TRUE(app->scheduledLocalNotifications().empty());
    EXPECT_EQ(delegate->window->rootViewController(), nullptr);
    EXPECT_FALSE(screen->isViewLoaded());
    EXPECT_EQ(delegate->objUILayer->vodVC, nullptr);
    EXPECT_EQ(delegate->objUILayer->settingVC, nullptr);
    EXPECT_EQ(engine.callCount("ozr_uninit"), uninitBefore) << "the engine is not stopped";
}

}  // namespace
