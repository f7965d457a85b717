// The settings tab as a person meets it after signing in, through the driver
// on the virtual clock: the labels (nickname, the two spaces, the version and
// the engine's number of downloads), mobile-data protection with its
// confirmation, the per-member speed-up, the file-name filter, logout, and
// the rows that open the task number and feedback screens. PNG: the tab.
#include "account/SettingViewController.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "account/FZLogicAuthority.h"
#include "account/FeedbackViewController.h"
#include "account/SettingTaskNumViewController.h"
#include "core/FZAppData.h"
#include "core/FZCaddraData.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularManager.h"
#include "core/FZSupportCore.h"
#include "ui/UIButton.h"
#include "core/FZOstrelData.h"
#include "core/NSString_FZ.h"
#include "platform/user_defaults.h"
#include "screen_test_support.h"
#include "ui/UILabel.h"
#include "ui/UISwitch.h"

namespace {

using account_test::ScreenTest;

// Signs in, opens the settings tab and checks that each control changes the right places: the
// labels, the shared data objects, the user defaults and the list of reported events. The shared
// objects are filled before the tab is shown or refreshed, because the labels and switches take
// their values from them at that moment. Choices that need a confirmation change the stored value
// only after the box is answered, so the tests look at both sides of that answer.
class SettingsTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        start();
        driver.advance(0.3);
    }
    // The event numbers in the order they were reported, so a comparison also catches an extra or
    // missing event.
    std::vector<int64_t> events() const { return report->numbers(); }
};

TEST_F(SettingsTest, LabelsShowTheMemberTheSpacesAndTheEngine) {
    engine.maxRunningTasks = 0;
    auto app = qe_globalClassObject<FZAppData>();
    app->strAppVersion = "3.2.1";
    auto screen = showSettings();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->title(), "更多");
    EXPECT_EQ(screen->nameL->text(), "昵称为空");
    // The file box's first list reply after signing in set its quota.
    EXPECT_EQ(screen->caddraSizeL->text(), fz_stringWithFileSize(0) + " / " + fz_stringWithFileSize(5368709120ull));
    // A total of 0 stands for an unknown size, so the label says so instead of showing a pair of
    // sizes.
    qe_globalClassObject<FZCaddraData>()->ullCloudTotalSpace = 0;
    // This reply alone refreshes the file box's label while the tab stays open.
    NSNotificationCenter::defaultCenter().postNotificationName("rspGetCaddraFileList:", nullptr);
    EXPECT_EQ(screen->caddraSizeL->text(), "没有获取到空间大小");
    EXPECT_EQ(screen->ostrelSpaceL->text(), "0B/0B");
    EXPECT_EQ(screen->taskNumL->text(), "3") << "an engine answering 0 shows 3";
    EXPECT_EQ(screen->versionL->text(), "3.2.1");

    qe_globalClassObject<FZUserData>()->strNickname = "小明";
    auto caddra = qe_globalClassObject<FZCaddraData>();
    caddra->ullCloudUsedSpace = 1536;
    // 2 GiB is 2^31 and still fits an unsigned 32-bit value; a shift giving 4 GiB would wrap to 0
    // before it is widened.
    caddra->ullCloudTotalSpace = 2u << 30;
    auto ostrel = qe_globalClassObject<FZOstrelData>();
    ostrel->ullOstrelUsedSpace = 0;
    ostrel->ullOstrelTotalSpace = 5u << 20;
    engine.maxRunningTasks = 2;
    NSNotificationCenter::defaultCenter().postNotificationName("rspGetCaddraFileList:", nullptr);
    // Called by hand because the tab is already showing and would not appear again by itself.
    screen->viewWillAppear(false);
    EXPECT_EQ(screen->nameL->text(), "小明");
    EXPECT_EQ(screen->caddraSizeL->text(), fz_stringWithFileSize(1536) + " / " + fz_stringWithFileSize(2u << 30));
    EXPECT_EQ(screen->ostrelSpaceL->text(), fz_stringWithFileSize(0) + " / " + fz_stringWithFileSize(5u << 20));
    EXPECT_EQ(screen->taskNumL->text(), "2");
    driver.snapshot("settings");

    // Logging out empties the labels, so the next member does not see the last one's name or
    // space.
    NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationLogoutSuccess, nullptr);
    EXPECT_EQ(screen->nameL->text(), "");
    EXPECT_EQ(screen->caddraSizeL->text(), "");
}

TEST_F(SettingsTest, MobileDataProtectionAsksBeforeItGoesOff) {
    // Set before the tab opens, so the switch starts on.
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    auto screen = showSettings();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(screen->threeGProtectionSwitch->isOn());
    ASSERT_TRUE(driver.tap(screen->threeGProtectionSwitch));
    // The switch moves with the tap, ahead of the answer; the flag behind it is still on.
    EXPECT_FALSE(screen->threeGProtectionSwitch->isOn());
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->tag(), SettingViewController::k3GProtectionTag);
    ASSERT_TRUE(driver.tap("取消"));
    // Cancelling puts the switch back and leaves the flag as it was, without reporting anything.
    driver.advance(0.5);
    EXPECT_TRUE(screen->threeGProtectionSwitch->isOn());
    EXPECT_TRUE(qe_globalClassObject<FZAppData>()->b3GProtected);
    EXPECT_TRUE(events().empty());

    ASSERT_TRUE(driver.tap(screen->threeGProtectionSwitch));
    ASSERT_TRUE(driver.tap("是"));
    driver.advance(0.5);
    EXPECT_FALSE(qe_globalClassObject<FZAppData>()->b3GProtected);
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey(FZ3GProtectKey));
    // One event for two attempts: the cancelled one did not count. Promoter 1 means switched off,
    // 0 switched on.
    ASSERT_EQ(events(), (std::vector<int64_t>{38}));
    EXPECT_EQ(report->events[0].promoter, 1);

    // Only switching off is questioned; this direction takes effect without a box.
    ASSERT_TRUE(driver.tap(screen->threeGProtectionSwitch));  // on again: saved at once
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->boolForKey(FZ3GProtectKey));
    EXPECT_EQ(report->events.back().promoter, 0);
}

TEST_F(SettingsTest, SpeedUpIsKeptPerMemberAndTheFilterReports) {
    auto screen = showSettings();
    ASSERT_NE(screen, nullptr);
    auto user = qe_globalClassObject<FZUserData>();
    user->ullUserId = 7;
    // Setting the switch from code does not run its action, so the action is called directly. The
    // two 37 events below, one for each call, bear this out.
    screen->ostrelSwitch->setOn(true);
    screen->ostrelSpeedUpSwitch(screen->ostrelSwitch.get());
    user->ullUserId = 8;
    screen->ostrelSwitch->setOn(false);
    screen->ostrelSpeedUpSwitch(screen->ostrelSwitch.get());
    // The dictionary is keyed by the member's number as text. Member 8's choice is added beside
    // member 7's and does not replace it.
    const ValueDictionary choices = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZOstrelSpeedUpKey);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_TRUE(choices.at("7").boolValue());
    EXPECT_FALSE(choices.at("8").boolValue());
    // The flag in memory holds one value only, that of the latest choice.
    EXPECT_FALSE(qe_globalClassObject<FZAppData>()->bOstrelSpeedUp);

    ASSERT_TRUE(driver.tap(screen->optimizeSwitch));
    // Compared with the switch and not with a fixed value, because the test does not set the
    // filter's starting state.
    EXPECT_EQ(qe_globalClassObject<FZAppData>()->bWebStringFilterEnable, screen->optimizeSwitch->isOn());
    ASSERT_EQ(events(), (std::vector<int64_t>{37, 37, 45}));
    EXPECT_EQ(report->events[0].promoter, 0);
    EXPECT_EQ(report->events[1].promoter, 1);
    EXPECT_EQ(report->events[2].param1, 1);
}

TEST_F(SettingsTest, RowsOpenTheirScreensAndLogoutReturnsToTheLogin) {
    auto screen = showSettings();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(driver.tap("同时下载任务数"));
    driver.advance(0.5);
    EXPECT_NE(std::dynamic_pointer_cast<SettingTaskNumViewController>(settingsNav()->topViewController()), nullptr);
    // Back to the settings without animation, since the next row can only be tapped there.
    settingsNav()->popViewControllerAnimated(false);
    driver.advance(0.5);
    // This row lies further down, so the view is scrolled before the tap.
    scrollSettingsDown();
    ASSERT_TRUE(driver.tap("意见反馈"));
    driver.advance(0.5);
    EXPECT_NE(std::dynamic_pointer_cast<FeedbackViewController>(settingsNav()->topViewController()), nullptr);
    settingsNav()->popViewControllerAnimated(false);
    driver.advance(0.5);

    scrollSettingsDown();
    ASSERT_TRUE(driver.tap("给我们评分"));
    EXPECT_EQ(UIApplication::sharedApplication()->openedURLs().back(), SettingViewController::reviewAddress());

    const size_t registrations = UIApplication::sharedApplication()->remoteNotificationRegistrations().size();
    // The logout button is near the top, and the view was scrolled down for the rows before it.
    screen->scrollView->setContentOffset(CGPointMake(0, 0));
    driver.runUntilIdle();
    ASSERT_TRUE(driver.tap("退出登录"));
    ASSERT_NE(QECommonKits::getCurrentMessageBox(), nullptr);
    EXPECT_EQ(QECommonKits::getCurrentMessageBox()->tag(), SettingViewController::kLogoutTag);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.5);
    // Confirming the logout is enough to bring the login screen back; the test does not start the
    // app again.
    EXPECT_NE(loginScreen(), nullptr) << "the login screen shows again";
    const auto& r = UIApplication::sharedApplication()->remoteNotificationRegistrations();
    ASSERT_EQ(r.size(), registrations + 1);
    EXPECT_EQ(r.back(), 0) << "unregistered from remote notifications";
}

}  // namespace

namespace {

// Continues the fixture above: unnamed namespaces in one source file are the same namespace.
// Clearing runs through a manager held by the shared core, and the end of the work is known only
// from its notification, so the test waits for that before it reads the message and the new size.
TEST_F(SettingsTest, CacheClearingShowsTheSizeAndEmptiesTheFolder) {
    const std::string folder = dir.file("buffer");
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test_util::write_file(folder + "/a.mp4", std::string(2048, 'x')));
    // The folder with its one file of 2048 bytes is in place before the tab opens, because the
    // button's title already shows the size.
    qe_globalClassObject<FZAppData>()->strBufferPath = folder;
    auto manager = std::make_shared<FZModularManager>();
    FZSupportCore::shareSupportCore()->setModularManager(manager);
    observe({kFZNotificationRspClearBuffer});
    auto screen = showSettings();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->clearCachesBtn->titleForState(UIControlStateNormal),
              "清除缓存（" + fz_stringWithFileSize(2048) + "）");
    scrollSettingsDown();
    ASSERT_TRUE(driver.tap(screen->clearCachesBtn));
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "确定清除缓存?");
    // The tap on the button only opened the question; this answer starts the clearing.
    ASSERT_TRUE(driver.tap("确定"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !named(kFZNotificationRspClearBuffer).empty(); }, 60));
    driver.advance(0.5);
    EXPECT_EQ(message(), text(601));
    // The title is measured again after the clearing and now shows 0.
    EXPECT_EQ(screen->clearCachesBtn->titleForState(UIControlStateNormal),
              "清除缓存（" + fz_stringWithFileSize(0) + "）");
    closeMessage();
    // The shared core outlives the test, so the manager is taken out again and later tests do not
    // meet it.
    FZSupportCore::shareSupportCore()->setModularManager(nullptr);
}

}  // namespace
