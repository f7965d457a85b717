// The UI coordinator as a person meets it, through the driver on the virtual
// clock: the start with and without a privacy lock, the tab screen and the
// cloud tab's service menu, the first-use guides, the update and login-state
// alerts, the mobile-data prompt, the badge, the sounds and the background
// record. PNGs: the tabs on each tab, the service menu, a guide, the lock
// window over the tabs.
#include "core/FZUILayer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicLogin.h"
#include "account/FZLogicPrivPassword.h"
#include "account/LoginViewController.h"
#include "account/PrivPasswordViewController.h"
#include "app/account/account_test_support.h"
#include "cloud/CaddraViewController.h"
#include "cloud/VodViewController.h"
#include "core/AppDelegate.h"
#include "core/CloudNavigationController.h"
#include "core/FZAppData.h"
#include "core/FZLocalData.h"
#include "core/FZAssistLayer.h"
#include "core/FZLogicApp.h"
#include "core/FZUserData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/FZNavigationBar.h"
#include "core/FZPlaceholderViewController.h"
#include "core/FZSoundPlayer.h"
#include "core/MaskGuideViewController.h"
#include "core/RootViewController.h"
#include "offline/OstrelViewController.h"
#include "platform/reachability.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "ui/NSBundle.h"
#include "ui/UIAlertView.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UINavigationController.h"
#include "ui/UIScreen.h"
#include "ui/UITabBar.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using account_test::AccountTest;

// Stands in for the real player so the tests make no sound. Each request is kept as one
// "name.type" string and answered with true, as a successful play would be. start() puts it in the
// layer before the first screen is made.
class RecordingSoundPlayer : public FZSoundPlayer {
  public:
    bool playSystemSound(const std::string& name, const std::string& type) override {
        plays.push_back(name + "." + type);
        return true;
    }
    std::vector<std::string> plays;
};

// Notes sign-out requests in a vector the fixture owns. The pointer is borrowed, so the vector
// must outlive any call to reqLogout().
class RecordingLogin : public FZLogicLogin {
  public:
    explicit RecordingLogin(std::vector<std::string>* log) : log_(log) {}
    std::shared_ptr<NSError> reqLogout() override {
        log_->push_back("logout");
        // Signing out forgets the privacy password.
        if (auto c = FZSupportCore::shareSupportCore()->logicLayer; c && c->privPasswordLogic)
            c->privPasswordLogic->clearPassWord();
        // A null error tells the caller that the request raised no failure.
        return nullptr;
    }

  private:
    std::vector<std::string>* log_;
};

// Prepares the application, window and centre but leaves the coordinator unmade. A test first sets
// its user defaults, password or service number, then calls start(), because appUIBegin() acts on
// what it finds there.
class UILayerTest : public AccountTest {
  protected:
    // The base set-up comes first because the login logic is put into its centre. The delegate
    // must have its window before configQEFramework() receives that window together with the
    // centre.
    void SetUp() override {
        AccountTest::SetUp();
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources");
        centre->setLoginLogic(std::make_shared<RecordingLogin>(&log));
        // With status 1 checkNetworkEnable() answers true, with 0 false, so the tests start with a
        // working network.
        Reachability::setStatusForTesting(1);
        delegate = std::make_shared<AppDelegate>();
        delegate->window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        delegate->window->makeKeyAndVisible();
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->configQEFramework(delegate->window, centre);
    }
    void TearDown() override {
        // The guide test ends with guide 5 still showing, which taps do not close, so the
        // dismissal is called by hand here. The layer is null when a test stopped before start().
        if (layer) layer->guideViewDidDismiss(-1);
        // The application lets go of the delegate before the fixture drops it, so it is not left
        // with the delegate of a finished test.
        UIApplication::sharedApplication()->setDelegate(nullptr);
        delegate.reset();
        layer.reset();
        UIDriver::reset();
        // The image path and the bundle path are static settings, so they go back to empty rather
        // than reach the next test.
        UIImage::setImageSearchPath({});
        NSBundle::setMainBundlePath("");
        AccountTest::TearDown();
    }
    // The coordinator made as the start makes it, then its first screen.
    void start() {
        // The recorder and the delegate's reference to the layer are in place before appUIBegin(),
        // so the first screen already finds both. Running until idle finishes the work this call
        // queued.
        layer = std::make_shared<FZUILayer>();
        sound = std::make_shared<RecordingSoundPlayer>();
        layer->soundPlayer = sound;
        delegate->objUILayer = layer;
        layer->appUIBegin();
        driver.runUntilIdle();
    }
    // Takes decimal digits only: "1234" becomes 1, 2, 3, 4 by subtracting '0'. The digits are
    // saved in the text form that FZLogicPrivPassword itself makes, through the same logic object
    // the centre holds.
    void setPassword(const std::string& digits) {
        std::vector<int> d;
        for (char c : digits) d.push_back(c - '0');
        centre->privPasswordLogic->savePassWord(FZLogicPrivPassword::textFormOfDigits(d));
    }
    // Taps the key labelled with each digit, then gives the lock half a second to act on the last
    // one. A failed ASSERT leaves only this helper, so the calling test goes on to its own checks.
    void typeDigits(const std::string& digits) {
        for (char d : digits) ASSERT_TRUE(driver.tap(std::string(1, d))) << d;
        driver.advance(0.5);
    }
    // True only when the window's root is a navigation controller with the login screen on top.
    // With the tab screen as root the first cast gives null and the answer is false.
    bool showsLogin() const {
        auto nav = std::dynamic_pointer_cast<UINavigationController>(delegate->window->rootViewController());
        return nav && std::dynamic_pointer_cast<LoginViewController>(nav->topViewController()) != nullptr;
    }
    // Posts the notification straight away instead of filling in the login form, so start() must
    // have run and the layer must be listening. The half second covers the change of root
    // controller.
    void enterTabs() {
        // A successful sign-in, as the login logic answers it.
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
        driver.advance(0.5);
        ASSERT_EQ(delegate->window->rootViewController(), layer->rootVC);
    }
    // Valid only once the layer has its tab screen, so the tests call it after enterTabs().
    RootViewController& root() { return *layer->rootViewController(); }
    // Takes the last visible alert as the front one. Null means that no alert shows, which the
    // tests use to prove that a notification was ignored.
    std::shared_ptr<UIAlertView> frontAlert() {
        auto alerts = UIAlertView::visibleAlerts();
        return alerts.empty() ? nullptr : alerts.back();
    }

    UIDriver driver;
    std::shared_ptr<AppDelegate> delegate;
    std::shared_ptr<FZUILayer> layer;
    std::shared_ptr<RecordingSoundPlayer> sound;
    // Filled by RecordingLogin through its pointer. Tests clear it before a step to see only the
    // sign-outs of that step.
    std::vector<std::string> log;
};

TEST_F(UILayerTest, StartWithoutLockShowsLoginThenTheTabs) {
    // False marks a guide as already seen. Without these two flags the guide window would open
    // over the tabs and be in the way of the taps below.
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowRootView");
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
    // Set before start() because the setup event, number 0, is reported while the first screen is
    // made.
    qe_globalClassObject<FZAppData>()->bFirstUsed = true;
    start();
    EXPECT_EQ(report->numbers(), std::vector<int64_t>({0})) << "the setup event of a first use";
    EXPECT_FALSE(layer->isDisplayingPrivatePasswordWindow());
    EXPECT_TRUE(showsLogin());
    EXPECT_TRUE(UIApplication::sharedApplication()->isStatusBarHidden());
    // Every navigation controller draws the bar picture.
    auto nav = std::dynamic_pointer_cast<UINavigationController>(delegate->window->rootViewController());
    EXPECT_NE(dynamic_cast<FZNavigationBar*>(nav->navigationBar().get()), nullptr);
    enterTabs();
    // The status bar is hidden for the login screen and must come back with the tabs.
    EXPECT_FALSE(UIApplication::sharedApplication()->isStatusBarHidden());
    ASSERT_EQ(root().viewControllers().size(), 3u);
    EXPECT_EQ(root().viewControllers()[0], layer->cloudNavC);
    EXPECT_EQ(layer->guideWindow, nullptr) << "the guide was seen before";
    const char* names[] = {"tabs-cloud", "tabs-local", "tabs-settings"};
    for (unsigned long i = 0; i < 3; ++i) {
        // A tap on the tab's third of the bar.
        CGRect bar = root().tabBar()->convertRectToView(root().tabBar()->bounds(), nullptr);
        // Adding 0.5 aims at the middle of a third. On a bar 320 wide starting at x 0, the taps
        // land at about 53, 160 and 267, each 25 points below the bar's top.
        ASSERT_TRUE(driver.tapAt(CGPointMake(bar.origin.x + (i + 0.5) * bar.size.width / 3, bar.origin.y + 25)));
        driver.advance(0.5);
        EXPECT_EQ(root().selectedIndex(), long(i));
        EXPECT_EQ(root().tabBarImageView->image(), UIImage::imageNamed(RootViewController::tabImageName(i)));
        driver.snapshot(names[i]);
    }
    // An index without a tab keeps the picture.
    root().setRootVCSelectedIndex(3);
    // The loop ended on index 2, so its picture must still be there after the request for index 3.
    EXPECT_EQ(root().tabBarImageView->image(), UIImage::imageNamed("tabbar_setting.png"));
    EXPECT_EQ(root().shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft), false);
}

TEST_F(UILayerTest, LockAtStartQueuesTheLoginBehindTheRightDigits) {
    // The password must exist before start(), since that is when the layer decides between the
    // lock and the login screen.
    setPassword("1234");
    start();
    ASSERT_TRUE(layer->isDisplayingPrivatePasswordWindow());
    EXPECT_TRUE(layer->privatePasswordWindow->isKeyWindow());
    // One level above alerts, so the lock also covers an alert that is already open.
    EXPECT_EQ(layer->privatePasswordWindow->windowLevel(), UIWindowLevelAlert + 1);
    EXPECT_FALSE(showsLogin());
    // Queued blocks run once each, in order.
    std::vector<int> ran;
    // The blocks capture the local vector by reference, so the unlocking that runs them has to
    // happen inside this test.
    layer->privatePasswordWindowRemoveBlock([&] { ran.push_back(1); });
    layer->privatePasswordWindowRemoveBlock([&] { ran.push_back(2); });
    // A foreign window made key while the lock shows loses the key at once.
    auto other = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    other->makeKeyAndVisible();
    EXPECT_TRUE(layer->privatePasswordWindow->isKeyWindow());
    EXPECT_FALSE(other->isKeyWindow());
    other->setHidden(true);
    typeDigits("1111");
    EXPECT_TRUE(layer->isDisplayingPrivatePasswordWindow()) << "a wrong password keeps the lock";
    EXPECT_TRUE(ran.empty());
    driver.advance(1);
    typeDigits("1234");
    EXPECT_FALSE(layer->isDisplayingPrivatePasswordWindow());
    EXPECT_EQ(layer->privPasswordVC, nullptr);
    EXPECT_TRUE(showsLogin());
    EXPECT_EQ(ran, std::vector<int>({1, 2}));
    // The queue must be empty after unlocking. If blocks 1 and 2 stayed in it, the second
    // unlocking below would give 1, 2, 1, 2, 3 instead of 1, 2, 3.
    EXPECT_TRUE(layer->arRemovedBlocks.empty());
    // A later lock starts a new queue.
    enterTabs();
    // Going to the background with a saved password brings up the lock, this time over the tabs
    // instead of before the login screen.
    UIApplication::sharedApplication()->enterBackground();
    driver.runUntilIdle();
    ASSERT_TRUE(layer->isDisplayingPrivatePasswordWindow());
    driver.snapshot("lock-over-tabs");
    layer->privatePasswordWindowRemoveBlock([&] { ran.push_back(3); });
    typeDigits("1234");
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(delegate->window->rootViewController(), layer->rootVC) << "the tabs stay";
}

TEST_F(UILayerTest, LoginStateAlertsSignOutOnlyBehindTheLock) {
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowRootView");
    start();
    enterTabs();
    // Each code has its own title and tag: 2 is a login in another place with tag 13, 3 is an
    // expired login with tag 14. No password is saved in these rounds, so confirming signs out at
    // once.
    struct Case {
        int64_t code;
        const char* title;
        long tag;
    } cases[] = {{2, "您的帐号在其他地方登录", 13}, {3, "您的登录已超时，请重新登录！", 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        log.clear();
        NSNotificationCenter_FZ::postNotificationName(
            kFZNotificationLoginStateChange, Value(NSError::errorWithDomain("FZOzrErrorDomain", c.code)), nullptr);
        driver.runUntilIdle();
        auto alert = frontAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), c.title);
        EXPECT_EQ(alert->tag(), c.tag);
        ASSERT_TRUE(driver.tap("确认"));
        driver.advance(0.5);
        EXPECT_EQ(log, std::vector<std::string>({"logout"}));
        EXPECT_TRUE(showsLogin());
        // The sign-out left the login screen showing, so signing in again gives the next round,
        // and the checks after the loop, the tabs to start from.
        enterTabs();
    }
    // Other codes show nothing.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLoginStateChange,
                                                  Value(NSError::errorWithDomain("FZOzrErrorDomain", 5)), nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(frontAlert(), nullptr);

    // With the lock up, "确认" leaves the lock: the sign-out waits for the digits.
    setPassword("2468");
    log.clear();
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLoginStateChange,
                                                  Value(NSError::errorWithDomain("FZOzrErrorDomain", 2)), nullptr);
    driver.runUntilIdle();
    auto alert = frontAlert();
    ASSERT_NE(alert, nullptr);
    UIApplication::sharedApplication()->enterBackground();
    driver.runUntilIdle();
    ASSERT_TRUE(layer->isDisplayingPrivatePasswordWindow());
    // The alert's "确认" arrives while the lock covers everything.
    layer->clickedButtonAtIndex(alert.get(), 0);
    alert->dismissWithClickedButtonIndex(0, false);
    driver.advance(0.5);
    EXPECT_TRUE(layer->isDisplayingPrivatePasswordWindow());
    // Nothing is logged and the tabs remain, so the sign-out is waiting in the lock's queue and
    // has not been dropped: the right digits below release it exactly once.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(delegate->window->rootViewController(), layer->rootVC);
    typeDigits("2468");
    EXPECT_EQ(log, std::vector<std::string>({"logout"}));
    EXPECT_TRUE(showsLogin());
    EXPECT_FALSE(centre->privPasswordLogic->existPassWord());
    UIApplication::sharedApplication()->enterBackground();
    driver.runUntilIdle();
    EXPECT_FALSE(layer->isDisplayingPrivatePasswordWindow()) << "the sign-out forgot the password";
}

TEST_F(UILayerTest, CloudTabBuildsServiceScreensWhenChosen) {
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowRootView");
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowVodView");
    // Service 1 is chosen before start(), so the offline space screen is built and put on the
    // cloud tab, while the cloud-play screen is not made yet.
    qe_globalClassObject<FZAppData>()->setEnumAppServeSelect(1);
    start();
    EXPECT_NE(layer->caddraVC, nullptr);
    EXPECT_NE(layer->ostrelVC, nullptr);
    EXPECT_EQ(layer->vodVC, nullptr);
    enterTabs();
    auto nav = layer->cloudNavC;
    ASSERT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(nav->topViewController(), layer->ostrelVC);
    // The title opens the menu; a second open leaves one menu.
    auto ostrel = std::static_pointer_cast<OstrelViewController>(layer->ostrelVC);
    ASSERT_TRUE(driver.tap(ostrel->titleButton));
    // The navigation controller refers to the menu only weakly. Holding it here keeps the old menu
    // alive, so its missing superview can be checked after the second open has replaced it.
    auto first = nav->pulldownMenuForNav.lock();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->selectedIndex(), 1);
    EXPECT_TRUE(first->ostrelBtn->isSelected());
    nav->showSwitchPage(nullptr);
    driver.advance(0.3);
    auto menu = nav->pulldownMenuForNav.lock();
    EXPECT_NE(menu, first);
    EXPECT_EQ(first->superview(), nullptr);
    // Counts the menus directly under the navigation view, since a replaced menu left there would
    // be hidden behind the new one.
    long menus = 0;
    for (const auto& v : nav->view()->subviews()) menus += dynamic_cast<FZPulldownMenu*>(v.get()) ? 1 : 0;
    EXPECT_EQ(menus, 1);
    // While the menu is open the arrow is turned, so its transform is not the identity.
    EXPECT_FALSE(CGAffineTransformIsIdentity(ostrel->titleArrow->transform()));
    driver.snapshot("service-menu");
    // Cloud play is made when chosen.
    ASSERT_TRUE(driver.tap("云播放"));
    driver.advance(0.5);
    ASSERT_NE(layer->vodVC, nullptr);
    EXPECT_EQ(nav->topViewController(), layer->vodVC);
    EXPECT_EQ(qe_globalClassObject<FZAppData>()->enumAppServeSelect(), 2);
    // The cloud-play screen's title view hands in its own arrow, which the
    // closing menu turns back.
    ASSERT_NE(nav->arrowImageView, nullptr);
    EXPECT_NE(nav->arrowImageView, ostrel->titleArrow);
    EXPECT_TRUE(CGAffineTransformIsIdentity(nav->arrowImageView->transform())) << "the arrow turned back";
    // Choosing the showing service rebuilds the stack.
    nav->pushViewController(std::make_shared<UIViewController>(), false);
    driver.runUntilIdle();
    ASSERT_EQ(nav->viewControllers().size(), 2u);
    nav->showSwitchPage(nullptr);
    driver.runUntilIdle();
    ASSERT_TRUE(driver.tap("云播放"));
    driver.advance(0.5);
    ASSERT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(nav->topViewController(), layer->vodVC);
    // Leaving the tab removes the menu.
    nav->showSwitchPage(nullptr);
    driver.runUntilIdle();
    // This strong reference outlives the removal. The null result of lock() below therefore shows
    // that the controller cleared its weak pointer, not that the menu merely expired.
    menu = nav->pulldownMenuForNav.lock();
    ASSERT_NE(menu, nullptr);
    root().setRootVCSelectedIndex(1);
    driver.advance(0.5);
    EXPECT_EQ(menu->superview(), nullptr);
    EXPECT_EQ(nav->pulldownMenuForNav.lock(), nullptr);
}

TEST_F(UILayerTest, ADamagedServiceNumberShowsTheOfflineSpace) {
    // Written straight to the user defaults, past the setter in FZAppData. A stored number such as
    // 7, which matches no service, must end on the same screen as service 1 without building cloud
    // play.
    NSUserDefaults::standardUserDefaults()->setInteger(7, "FZServeSelectKey");
    start();
    EXPECT_EQ(layer->cloudNavC->topViewController(), layer->ostrelVC);
    EXPECT_NE(layer->ostrelVC, nullptr);
    EXPECT_EQ(layer->vodVC, nullptr);
}

TEST_F(UILayerTest, GuidesShowOneAtATimeWithOneWaiting) {
    // The tab screen's first appearance asks for guide 0.
    start();
    enterTabs();
    ASSERT_NE(layer->maskGuideVC, nullptr);
    ASSERT_NE(layer->guideWindow, nullptr);
    // Above the status bar but, as UIKit orders its levels, below the lock at alert level plus
    // one, so the lock can still cover a guide.
    EXPECT_EQ(layer->guideWindow->windowLevel(), UIWindowLevelStatusBar + 1);
    EXPECT_EQ(layer->maskGuideVC->enumCurrentGuideView, 0);
    // Showing the guide turns its flag off, which is why the other tests set the flag to false to
    // skip it.
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("FirstShowRootView"));
    driver.snapshot("guide-space-switch");
    // There is one waiting place, and the last request takes it. In the second row guide 1 waits
    // and is replaced by 2, so the first tap shows 2 and the second closes the guide. In this
    // table -1 stands for closed.
    struct Case {
        const char* what;
        std::vector<long> asked;  // while guide 0 shows
        std::vector<long> shown;  // after each tap
    } cases[] = {
        {"0 then 3", {3}, {3, -1}},
        {"1 then 2: only 2 follows", {1, 2}, {2, -1}},
        {"7 shows nothing", {7}, {-1}},
        {"a waiting one is cleared by 7", {3, 7}, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first row uses the guide that is still showing. Each row ends with the guide
        // controller gone, so the later rows need a new one.
        if (!layer->maskGuideVC) layer->createGuideWindow();
        layer->maskGuideVC->maskGuide(0);
        for (long g : c.asked) layer->maskGuideVC->maskGuide(g);
        for (long expected : c.shown) {
            ASSERT_NE(layer->maskGuideVC, nullptr);
            ASSERT_TRUE(driver.tap(layer->maskGuideVC->userGuideImageView));
            driver.runUntilIdle();
            if (expected == -1) {
                EXPECT_EQ(layer->maskGuideVC, nullptr);
                // Closing drops the controller, but the window object stays and is only hidden.
                EXPECT_TRUE(layer->guideWindow->isHidden());
            } else {
                ASSERT_NE(layer->maskGuideVC, nullptr);
                EXPECT_EQ(layer->maskGuideVC->enumCurrentGuideView, expected);
            }
        }
    }
    // Taps are ignored while the player guide shows.
    layer->createGuideWindow();
    // The tap below is delivered to the picture and yet guide 5 remains. TearDown() then ends it.
    layer->maskGuideVC->maskGuide(5);
    ASSERT_TRUE(driver.tap(layer->maskGuideVC->userGuideImageView));
    ASSERT_NE(layer->maskGuideVC, nullptr);
    EXPECT_EQ(layer->maskGuideVC->enumCurrentGuideView, 5);
}

TEST_F(UILayerTest, UpdatePromptsReportAndOpenOnlySecureAddresses) {
    start();
    auto data = qe_globalClassObject<FZAppData>();
    data->strUpdateVersion = "2.1";
    data->strWhatIsNew = "更快";
    // The three middle rows press the same button with different addresses, and only https may
    // open. The mandatory form has tag 12 and the button "确定", but reports choice 1 just like
    // "立即更新".
    struct Case {
        const char* what;
        bool mandatory;
        std::string url;
        const char* button;
        int choice;
        bool opened;
    } cases[] = {
        {"later", false, "https://store.nimbera.invalid/app", "以后再说", 0, false},
        {"now", false, "https://store.nimbera.invalid/app", "立即更新", 1, true},
        {"now, not https", false, "http://store.nimbera.invalid/app", "立即更新", 1, false},
        {"now, a file", false, "file:///etc/passwd", "立即更新", 1, false},
        {"mandatory", true, "https://store.nimbera.invalid/app", "确定", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data->bMandatoryUpdate = c.mandatory;
        data->strAppstoreURL = c.url;
        // The list of opened addresses grows over the rows, so each row compares with the length
        // it found. Starting from an empty list, the lengths after the five rows are 0, 1, 1, 1
        // and 2.
        const size_t opened = UIApplication::sharedApplication()->openedURLs().size();
        // Drops the events of the start and of earlier rows, so that exactly one report must come
        // from this prompt.
        report->events.clear();
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspCheckUpdate, Value(), nullptr);
        driver.advance(0.5);
        auto box = QECommonKits::getCurrentMessageBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title(), "更新提示");
        EXPECT_EQ(box->tag(), c.mandatory ? 12 : 11);
        EXPECT_NE(box->message().find("Quiloe云已经更新为2.1"), std::string::npos);
        ASSERT_TRUE(driver.tap(c.button));
        driver.advance(0.5);
        ASSERT_EQ(report->events.size(), 1u);
        EXPECT_EQ(report->events[0].event, 1);
        // The report carries the user's choice, not whether an address opened: the http and file
        // rows also report choice 1 with result 0.
        EXPECT_EQ(report->events[0].choice, c.choice);
        EXPECT_EQ(report->events[0].result, 0);
        const auto& urls = UIApplication::sharedApplication()->openedURLs();
        EXPECT_EQ(urls.size(), opened + (c.opened ? 1 : 0));
        if (c.opened) EXPECT_EQ(urls.back(), c.url);
    }
    // A parameter means no newer version: nothing shows.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspCheckUpdate, Value(int64_t(1)), nullptr);
    driver.advance(0.5);
    EXPECT_EQ(frontAlert(), nullptr);
}

TEST_F(UILayerTest, MobileDataPromptNetworkCheckBadgeSoundsAndBackground) {
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowRootView");
    start();
    enterTabs();
    layer->show3GProtectedAlert();
    driver.advance(0.5);
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->tag(), 15);
    // Agreeing to the prompt leads to the settings tab, index 2.
    ASSERT_TRUE(driver.tap("是"));
    driver.advance(0.5);
    EXPECT_EQ(root().selectedIndex(), 2);

    // The network check runs with an assist layer in the support core. The core is shared, so the
    // layer is taken out again once the check is done.
    FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    EXPECT_TRUE(layer->checkNetworkEnable());
    Reachability::setStatusForTesting(0);
    // Without a network the call does two things: it answers false and puts up the message box
    // checked below. The box is then removed so that it does not cover the later steps.
    EXPECT_FALSE(layer->checkNetworkEnable());
    driver.advance(0.5);
    ASSERT_NE(QECommonKits::getCurrentMessageBox(), nullptr);
    EXPECT_EQ(QECommonKits::getCurrentMessageBox()->title(), "无网络连接");
    QECommonKits::killCurrentMessageBox();
    FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);

    // Of the two states tried here, 1 counts as online and 2 does not.
    qe_globalClassObject<FZUserData>()->enumLoginState = 1;
    EXPECT_TRUE(layer->checkLoginStateOnline());
    qe_globalClassObject<FZUserData>()->enumLoginState = 2;
    EXPECT_FALSE(layer->checkLoginStateOnline());

    auto local = qe_globalClassObject<FZLocalData>();
    // Setting the count is enough to change the badge, with no call on the layer. The values fall
    // to 0 to show that the last finished task also clears the badge.
    for (int count : {3, 1, 0}) {
        local->setIDownloadUnfinishedTaskCount(count);
        EXPECT_EQ(UIApplication::sharedApplication()->applicationIconBadgeNumber(), count);
    }

    // Kinds 1 and 2 must stay silent. The recorder has been in place since start(), so its being
    // empty also shows that nothing played earlier in this test.
    layer->fz_playSounds(1);
    layer->fz_playSounds(2);
    EXPECT_TRUE(sound->plays.empty());
    layer->fz_playSounds(0);
    EXPECT_EQ(sound->plays, std::vector<std::string>({"found_complete.wav"}));

    // Enabling background downloads keeps a player that loops without end, which is what -1 means,
    // at volume 0. Disabling must release it, not just pause it.
    layer->setDownloadInBackgroundEnable(true);
    ASSERT_NE(layer->player, nullptr);
    EXPECT_EQ(layer->player->name, "download_slience");
    EXPECT_EQ(layer->player->numberOfLoops, -1);
    EXPECT_EQ(layer->player->volume, 0);
    layer->setDownloadInBackgroundEnable(false);
    EXPECT_EQ(layer->player, nullptr);

    // The fly-to-tab animation ends with the view gone.
    auto flying = std::make_shared<UIView>(CGRectMake(100, 100, 30, 30));
    root().flyAnimationForDownloadActionWithView(flying);
    EXPECT_EQ(flying->superview(), root().view());
    EXPECT_EQ(flying->tag(), kFlyingViewTag);
    driver.advance(1.1);
    EXPECT_EQ(flying->superview(), nullptr);
}

TEST(SoundFile, ReadsPcmWavAndRefusesTheRest) {
    std::ifstream in(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources/found_complete.wav", std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being read as a function
    // declaration.
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FZSoundPlayer::Pcm pcm;
    ASSERT_TRUE(FZSoundPlayer::readWav(good, &pcm));
    EXPECT_EQ(pcm.channels, 1);
    EXPECT_EQ(pcm.bitsPerSample, 16);
    EXPECT_EQ(pcm.sampleRate, 22050);
    // The 44 bytes are the RIFF header of 12, the format chunk of 8 + 16 and the data chunk's own
    // header of 8. The samples must be all that follows.
    EXPECT_EQ(pcm.data.size(), good.size() - 44);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"cut in the data chunk", std::vector<uint8_t>(good.begin(), good.begin() + 100)},
        {"not RIFF",
         [&] {
             // Each lambda changes one byte of a copy, so the good bytes stay intact for the rows
             // after it.
             auto b = good;
             b[0] = 'X';
             return b;
         }()},
        {"not PCM",
         [&] {
             auto b = good;
             // The format tag sits at byte 20, after the 12-byte RIFF header and the 8-byte chunk
             // header. PCM is 1.
             b[20] = 3;  // IEEE float
             return b;
         }()},
        {"no data chunk", std::vector<uint8_t>(good.begin(), good.begin() + 36)},
    };
    for (const Case& c : cases) EXPECT_FALSE(FZSoundPlayer::readWav(c.bytes, &pcm)) << c.what;
}

}  // namespace

namespace {

// The real player on OpenAL Soft's silent output device.
TEST(SoundPlayer, PlaysTheBundleSoundAndRefusesMissingOrDamagedFiles) {
    AppEnvironment env;
    ::setenv("ALSOFT_DRIVERS", "null", 1);
    test_util::TempDir dir{"sound_player"};
    std::ifstream in(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources/found_complete.wav", std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(test_util::write_file(dir.file("found_complete.wav"), good));
    // 30 bytes stop inside the format chunk, which runs from byte 20 to byte 35.
    ASSERT_TRUE(test_util::write_file(dir.file("broken.wav"), good.substr(0, 30)));
    NSBundle::setMainBundlePath(dir.path());
    {
        // The player is made after the silent driver and the bundle path are set, and the inner
        // block destroys it before either is taken back.
        FZSoundPlayer player;
        EXPECT_TRUE(player.playSystemSound("found_complete", "wav"));
        EXPECT_TRUE(player.playSystemSound("found_complete", "wav")) << "a second play while the first sounds";
        EXPECT_FALSE(player.playSystemSound("missing", "wav"));
        EXPECT_FALSE(player.playSystemSound("broken", "wav"));
    }
    NSBundle::setMainBundlePath("");
    ::unsetenv("ALSOFT_DRIVERS");
}

}  // namespace
