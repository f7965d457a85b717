// The task number screen over the fake engine: the tick of what the engine
// answers when the screen appears (0 or 4 show 3), a choice applied on a
// background thread with the overlay for about a second, the notification,
// the statistics record with the previous number from the engine, and the
// settings label. PNG: the screen.
#include "account/SettingTaskNumViewController.h"

#include <gtest/gtest.h>

#include "screen_test_support.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

namespace {

using account_test::ScreenTest;

class TaskNumTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        start();
        driver.advance(0.3);
        NSNotificationCenter::defaultCenter().addObserver(
            &changes, [this](const NSNotification&) { ++changes; }, kFZNotificationTaskMaxNumChanged);
    }
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(&changes);
        ScreenTest::TearDown();
    }
    std::shared_ptr<SettingTaskNumViewController> open() {
        auto settings = showSettings();
        EXPECT_NE(settings, nullptr);
        EXPECT_TRUE(driver.tap("同时下载任务数"));
        driver.advance(0.5);
        return std::dynamic_pointer_cast<SettingTaskNumViewController>(settingsNav()->topViewController());
    }
    static int tick(const SettingTaskNumViewController& s) {
        const bool shown[] = {!s.selectOneIV->isHidden(), !s.selectTwoIV->isHidden(), !s.selectThreeIV->isHidden()};
        int which = 0, count = 0;
        for (int i = 0; i < 3; ++i)
            if (shown[i]) which = i + 1, ++count;
        return count == 1 ? which : -count;
    }
    int changes = 0;
};

TEST_F(TaskNumTest, TickFollowsTheEngine) {
    for (uint32_t answer : {0u, 4u, 1u, 2u, 3u}) {
        engine.maxRunningTasks = answer;
        auto screen = open();
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->title(), "同时下载任务数");
        EXPECT_EQ(tick(*screen), static_cast<int>(SettingTaskNumViewController::shownNumber(answer))) << answer;
        settingsNav()->popViewControllerAnimated(false);
        driver.advance(0.5);
    }
}

TEST_F(TaskNumTest, AChoiceGoesToTheEngineAndIsReported) {
    engine.maxRunningTasks = 0;
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    driver.snapshot("task-number");
    ASSERT_TRUE(driver.tap("1个"));
    EXPECT_EQ(tick(*screen), 1);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return changes == 1; }, 60));
    EXPECT_EQ(engine.maxRunningTasks, 1u);
    EXPECT_NE(UIDriver::findText("操作中..."), nullptr);
    driver.advance(1.1);
    EXPECT_EQ(UIDriver::findText("操作中..."), nullptr);
    ASSERT_EQ(report->numbers(), (std::vector<int64_t>{46}));
    auto data = qe_globalClassObject<FZReportData>();
    EXPECT_EQ(data->iActionParam1, 1);
    EXPECT_EQ(data->iActionParam2, 3) << "the engine's 0 counts as 3";
    EXPECT_EQ(data->iActionParam3, 1);
    EXPECT_EQ(std::dynamic_pointer_cast<SettingViewController>(layer->settingVC)->taskNumL->text(), "1");

    // The same number again: still reported (previous = new) and announced.
    ASSERT_TRUE(driver.tap("1个"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return changes == 2; }, 60));
    EXPECT_EQ(data->iActionParam2, 1);
    EXPECT_EQ(data->iActionParam3, 1);
    EXPECT_EQ(engine.callCount("ozr_set_max_running_tasks"), 1u) << "the engine is asked only for a change";
    driver.advance(1.1);
}

}  // namespace
