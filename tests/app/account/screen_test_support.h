// What the account screens' tests share: the application started as the
// start makes it (delegate, window, UI coordinator showing the login screen)
// over a login logic that records what the screens ask, the scripted web
// engine, and the driver on the virtual clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account/FZLogicLogin.h"
#include "account/LoginViewController.h"
#include "account/SettingViewController.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/RootViewController.h"
#include "ui/UIScrollView.h"
#include "account/FZAccountNotifications.h"
#include "account_test_support.h"
#include "core/AppDelegate.h"
#include "core/FZAssistLayer.h"
#include "core/FZMessageDescription.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "fake_web_backend.h"
#include "platform/reachability.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "ui/NSBundle.h"
#include "ui/UIApplication.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"
#include "ui_testing/UITestDriver.h"

namespace account_test {

// Records the logins the screens start instead of asking the engine.
class ScreenLogin : public FZLogicLogin {
  public:
    void reqLogin(const Value& args) override {
        std::vector<std::string> pair;
        if (const ValueArray* a = args.array())
            for (const Value& v : *a) pair.push_back(v.stringValue());
        logins.push_back(pair);
    }
    void requestSessionLogin(const std::string& address) override {
        sessions.push_back(address);
        typeAtSession.push_back(iLoginType);
    }
    std::vector<std::vector<std::string>> logins;
    std::vector<std::string> sessions;
    std::vector<int32_t> typeAtSession;
};

class ScreenTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        UIDriver::reset();
        FakeWebBackend::install();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources");
        login = std::make_shared<ScreenLogin>();
        centre->setLoginLogic(login);
        Reachability::setStatusForTesting(1);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
        delegate = std::make_shared<AppDelegate>();
        delegate->window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        delegate->window->makeKeyAndVisible();
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->configQEFramework(delegate->window, centre);
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        if (layer) layer->guideViewDidDismiss(-1);
        UIApplication::sharedApplication()->setDelegate(nullptr);
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        delegate.reset();
        layer.reset();
        UIDriver::reset();
        FakeWebBackend::uninstall();
        UIImage::setImageSearchPath({});
        NSBundle::setMainBundlePath("");
        AccountTest::TearDown();
    }
    // The coordinator made as the start makes it; it shows the login screen.
    void start() {
        layer = std::make_shared<FZUILayer>();
        delegate->objUILayer = layer;
        layer->switchToLoginViewController();
        driver.runUntilIdle();
    }
    // Signs in (as the login logic answers) and shows the settings tab.
    std::shared_ptr<SettingViewController> showSettings() {
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
        driver.advance(0.5);
        layer->guideViewDidDismiss(-1);  // the first-use guide, tapped away
        layer->rootViewController()->setSelectedIndex(2);
        driver.advance(0.5);
        layer->guideViewDidDismiss(-1);
        // What signing in records (the file box's first list) is not the
        // settings' own doing.
        if (report) report->events.clear();
        return std::dynamic_pointer_cast<SettingViewController>(layer->settingVC);
    }
    // Scrolls the settings to their end, as a person drags them up.
    void scrollSettingsDown() {
        auto settings = std::dynamic_pointer_cast<SettingViewController>(layer->settingVC);
        const CGRect frame = settings->scrollView->frame();
        settings->scrollView->setContentOffset(
            CGPointMake(0, settings->scrollView->contentSize().height - frame.size.height));
        driver.runUntilIdle();
    }
    std::shared_ptr<UINavigationController> settingsNav() const {
        return layer && layer->settingVC ? layer->settingVC->navigationController() : nullptr;
    }
    std::shared_ptr<UINavigationController> loginNav() const {
        return std::dynamic_pointer_cast<UINavigationController>(delegate->window->rootViewController());
    }
    std::shared_ptr<LoginViewController> loginScreen() const {
        auto nav = loginNav();
        if (!nav || nav->viewControllers().empty()) return nullptr;
        return std::dynamic_pointer_cast<LoginViewController>(nav->viewControllers().front());
    }
    template <class T>
    std::shared_ptr<T> top() const {
        auto nav = loginNav();
        return nav ? std::dynamic_pointer_cast<T>(nav->topViewController()) : nullptr;
    }
    // The title of the message box showing ("" when none).
    static std::string message() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box && box->isVisible() ? box->title() : std::string();
    }
    static std::string text(int32_t code) { return FZMessageDescription::descriptionByCode(code); }
    static void closeMessage() { QECommonKits::killCurrentMessageBox(); }

    UITestDriver driver;
    std::shared_ptr<AppDelegate> delegate;
    std::shared_ptr<FZUILayer> layer;
    std::shared_ptr<ScreenLogin> login;
};

}  // namespace account_test
