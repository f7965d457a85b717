// The player screen's tests: a logic centre of their own (statistics
// recorded by a report module that keeps the events and results), a window
// with a root screen that presents the player, the framework's message
// boxes switched on, the application active, the first-use guide already
// seen, and helpers that post the player logic's replies as it does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/FZAccountNotifications.h"
#include "core/FZAppData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/app_environment.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "player/FZModularPlayer.h"
#include "player/PlayerScreenSupport.h"
#include "player/PlayerViewController.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits_MessageBox.h"
#include "qe_framework/QEFramework.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "ui/UIAlertView.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIPanGestureRecognizer.h"
#include "ui/UIColor.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace screen_test {

// Keeps each event with the report data's lResult at the time.
class ResultReport : public FZLogicReport {
  public:
    void report(int64_t event) override {
        events.push_back(event);
        results.push_back(qe_globalClassObject<FZReportData>()->lResult);
    }
    std::vector<std::pair<int64_t, int64_t>> of(int64_t event) const {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i] == event) out.emplace_back(events[i], results[i]);
        }
        return out;
    }
    std::vector<int64_t> events, results;
};

class PlayerScreenTest : public ::testing::Test {
  protected:
    // withLogic: the centre's real player logic; without, the screen runs
    // with no player logic and the test posts the logic's replies.
    explicit PlayerScreenTest(bool withLogic = false) : withLogic_(withLogic) {}

    void SetUp() override {
        UIDriver::reset();
        core = FZSupportCore::shareSupportCore();
        core->setModularManager(std::make_shared<FZModularManager>());
        centre = std::make_shared<FZLogicCenter>();
        centre->setVodSpeedTestLogic(std::make_shared<FZLogicVodSpeedTest>());
        centre->setReportLogic(report);
        if (!withLogic_) centre->setPlayerLogic(nullptr);
        core->setLogicLayer(centre);
        qe_globalClassObject<FZAppData>()->strBufferPath = env.root();
        qe_globalClassObject<FZAppData>()->setBPlayerFirstStart(false);
        play = qe_globalClassObject<FZPlayData>();
        play->resetProperties();
        play->iPlayType = 1;
        play->strVideoName = "测试视频.mp4";
        play->fVideoTotalTime = 300;
        play->fVideoCurrentTime = 60;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::blackColor());
        root = std::make_shared<UIViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        QEFramework::getObj()->setWindow(window);
        QEFramework::getObj()->initPropertyOfType(2);
        UIApplication::sharedApplication()->becomeActive();
        driver.runUntilIdle();
    }

    void TearDown() override {
        player_screen::setPrivacyLock({});
        player_screen::setImageLoader(nullptr);
        screen.reset();
        root.reset();
        window.reset();
        UIDriver::reset();
        core->setLogicLayer(nullptr);
        core->modularManager->setPlayerModular(nullptr);
        resetAppEnvironment();
    }

    // The file-open screen's part: a new player screen presented modally.
    std::shared_ptr<PlayerViewController> present() {
        screen = PlayerViewController::make();
        root->presentViewController(screen, true);
        driver.advance(0.5);
        return screen;
    }

    static void post(const char* name, std::shared_ptr<NSError> error = nullptr) {
        NSNotificationCenter_FZ::postNotificationName(name, error ? Value(error) : Value(), nullptr);
    }
    void opened() {
        post(kFZNotificationPlayerLoad);
        driver.runUntilIdle();
    }
    void closed() {
        post(kFZNotificationPlayerClose);
        driver.runUntilIdle();
    }
    static std::shared_ptr<NSError> error(int64_t code) { return NSError::errorWithDomain("test", code); }

    // Runs the main loop, moving the virtual clock on by small steps, until
    // the condition holds (work of other threads included) or the real-time
    // deadline passes.
    bool waitFor(const std::function<bool()>& done, double seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            RunLoop::main().runUntil(done, 0.02);
            driver.advance(0.05);
        }
        return true;
    }
    static std::shared_ptr<QEAlertView> box() { return QECommonKits_MessageBox::getCurrentMessageBox(); }
    bool presented() const { return root->presentedViewController() == screen && screen; }
    bool paused() const { return screen->playerControlBarVC->pauseBtn->isHidden(); }
    // The centre of a view in window points.
    static CGPoint centreOf(const UIView& v) {
        const CGRect b = v.bounds();
        return v.convertPointToView(CGPoint{b.size.width / 2, b.size.height / 2}, nullptr);
    }

    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<FZSupportCore> core;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<ResultReport> report = std::make_shared<ResultReport>();
    std::shared_ptr<FZPlayData> play;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIViewController> root;
    std::shared_ptr<PlayerViewController> screen;

  private:
    bool withLogic_;
};

}  // namespace screen_test
