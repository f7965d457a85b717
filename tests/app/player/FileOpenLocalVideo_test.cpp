// A finished local video opened from the local downloads screen through the
// file-open screen: the player screen is presented, and a double of the
// player logic plays what the shared play data names through the player
// library (a 2-second H.264 clip made by ffmpeg, opened to QIV_STATE_OPENED).
// Closed at 12.7 s, the position kept for the task is 12, and the next open
// of the same row starts there. PNG: the player screen as it opens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bridge_test_support.h"
#include "core/AppDelegate.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "core/NSNotificationCenter_FZ.h"
#include "offline/LocalViewController.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "player/PlayerViewController.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"
#include "qiv_api.h"
#include "statistics/FZLogicReport.h"
#include "support/qiv_player_lib/qiv_test_bridge.h"
#include "ui/UIApplication.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UITestDriver.h"

namespace {

namespace fs = std::filesystem;

class EventReport : public FZLogicReport {
  public:
    void report(int64_t event) override { events.push_back(event); }
    std::vector<int64_t> events;
};

// Stands in for the player logic: opens the file that the play data names
// (play type 1, a local file) through the player library, and on close
// leaves the stop position in the play data and posts the close signal.
class PlayDataPlayer {
  public:
    ~PlayDataPlayer() { close(); }

    // The state reached within the deadline (QIV_STATE_OPENED on success).
    int32_t open() {
        std::shared_ptr<FZPlayData> play = qe_globalClassObject<FZPlayData>();
        path = play->strLocalUrl;
        startTime = play->iVideoStartTime;
        if (play->iPlayType != 1 || path.empty()) return -1;
        handle = qiv_test::create_instance();
        if (handle == 0 || qiv_open(handle, path.c_str()) != QIV_OK) return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int32_t state = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            qiv_get_play_state(handle, &state);
            if (state == QIV_STATE_OPENED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return state;
    }
    void closeAt(float seconds) {
        close();
        qe_globalClassObject<FZPlayData>()->fVideoCurrentTime = seconds;
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerClose, Value(), nullptr);
    }

    std::string path;
    int startTime = -1;

  private:
    void close() {
        if (handle != 0) qiv_test::close_and_wait(handle);
        handle = 0;
    }
    int32_t handle = 0;
};

class FileOpenLocalVideoE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        qiv_set_option(0);
        qiv_init_video_rendering(1);
        ASSERT_EQ(qiv_init(env.root().c_str()), QIV_OK);
        core = FZSupportCore::shareSupportCore();
        core->setModularManager(std::make_shared<FZModularManager>());
        centre = std::make_shared<FZLogicCenter>();
        centre->setReportLogic(report);
        centre->setPlayerLogic(nullptr);  // the double plays
        centre->setLocalLogic(nullptr);   // the test lists the finished task itself
        core->setLogicLayer(centre);
        QEFramework::getObj()->initPropertyOfType(2);
        UIApplication::sharedApplication()->becomeActive();

        app = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(app);
        app->objUILayer = std::make_shared<FZUILayer>();
        app->objUILayer->fileOpenVC = std::make_shared<FileOpenViewController>();
        screen = std::make_shared<LocalViewController>();
        nav = UINavigationController::make(screen);
        app->objUILayer->rootVC = nav;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        QEFramework::getObj()->setWindow(window);
        driver.runUntilIdle();
    }
    void TearDown() override {
        qiv_test::close_all_instances();
        qiv_uninit();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        screen.reset();
        nav.reset();
        window.reset();
        app.reset();
        UIDriver::reset();
        core->setLogicLayer(nullptr);
        resetAppEnvironment();
    }
    // Runs the main loop and the virtual clock until done() or the deadline.
    bool waitFor(const std::function<bool()>& done, double seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            RunLoop::main().runUntil(done, 0.02);
            driver.advance(0.05);
        }
        return true;
    }
    std::shared_ptr<PlayerViewController> player() const {
        return std::dynamic_pointer_cast<PlayerViewController>(nav->presentedViewController());
    }

    AppEnvironment env;
    UITestDriver driver;
    std::shared_ptr<FZSupportCore> core;
    std::shared_ptr<EventReport> report = std::make_shared<EventReport>();
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<LocalViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UIWindow> window;
};

TEST_F(FileOpenLocalVideoE2E, PositionIsKeptAtCloseAndTheNextOpenStartsThere) {
    const std::string clip =
        bridge_test::clip("local-2s.mp4", std::string(bridge_test::kPicture) + "-t 2 " + bridge_test::kX264);
    ASSERT_FALSE(clip.empty()) << "ffmpeg made no clip";
    auto record = std::make_shared<FZLocalCellData>();
    record->uTaskID = 41;
    record->strTaskName = "旅行记录.mp4";
    record->strTaskPath = clip;
    record->uTaskType = 7;
    record->uTaskState = 3;
    record->ullTaskFileSize = fs::file_size(clip);
    qe_globalClassObject<FZLocalData>()->marTaskList = {record};
    screen->viewWillAppear(false);  // the rows, without the empty-list view
    auto defaults = NSUserDefaults::standardUserDefaults();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(driver.choose(0));
        ASSERT_TRUE(waitFor([&] { return player() && nav->presentedViewController()->isViewLoaded(); }));
        driver.advance(0.5);  // the presentation's animation
        EXPECT_EQ(screen->openningTaskId, 41u);
        if (round == 0) driver.snapshot("local-video-player.png");
        PlayDataPlayer double_;
        EXPECT_EQ(double_.open(), QIV_STATE_OPENED);
        EXPECT_EQ(double_.path, clip);
        EXPECT_EQ(double_.startTime, round == 0 ? 0 : 12);
        double_.closeAt(12.7f);
        ASSERT_TRUE(waitFor([&] { return !nav->presentedViewController(); })) << "the player screen goes";
        EXPECT_EQ(screen->openningTaskId, 0u);
        const ValueDictionary kept = defaults->dictionaryForKey(LocalViewController::kLocalVideoRecordeKey);
        ASSERT_EQ(kept.count("41"), 1u);
        EXPECT_EQ(kept.at("41").integerValue(), 12);
    }
    EXPECT_EQ(report->events, (std::vector<int64_t>{10, FZReportEventLocalPlay, 10, FZReportEventLocalPlay}));
}

}  // namespace
