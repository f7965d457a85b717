// A session through the offline list screen, driven with UIDriver over the
// fake engine, whose statistics posts go to the real engine and the loopback
// receiver: the first appearance refreshes the list, a pull-down refreshes it
// again, and a task is removed. The receiver shows the list records (15) and
// the removal record (17) with their fields. The open record (16) and its
// completions are shown by the offline events' table test.
#include <cstring>

#include "account/FZLogicAuthority.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZOstrelData.h"
#include "core/FZOzr_test_hooks.h"
#include "core/QECommonKits_FZ.h"
#include "nimberaSupport/RefreshTablePullView.h"
#include "offline/FZLogicOstrel.h"
#include "offline/OstrelCell.h"
#include "offline/OstrelViewController.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "statistics_table_support.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using stattest::kCommon;
using stattest::kCommon5;

// Answers yes to the offline permission query without looking at an account, so the session does
// not need a user who holds that right. Other queries keep the base class's answers.
class Rights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return true; }
};

// Builds one engine task record. The struct is zeroed first, so fields not given here read as zero
// and the expected records can be fixed strings.
OZR_OSTREL_TASK_INFO ostrelTask(uint64_t id, uint32_t state, const std::string& name, uint32_t type, uint64_t size) {
    OZR_OSTREL_TASK_INFO t;
    std::memset(&t, 0, sizeof t);
    t.task_id = id;
    t.state = state;
    t.type = type;
    t.size = size;
    t.days_left = 7;
    // At most sizeof t.name - 1 bytes are copied, so the last byte keeps its zero from the memset
    // and the name stays terminated. The limit counts bytes, not characters, which matters for the
    // Chinese names.
    std::memcpy(t.name, name.data(), std::min(name.size(), sizeof t.name - 1));
    return t;
}

// Drives the real screen against a scripted engine. show() puts the screen in a window, which
// triggers the first request; deliver() then plays the engine's two answers, and runTable()
// compares the records that reached the receiver. Requests are counted on the fake, while the
// statistics post takes the real path.
class OstrelFlowE2E : public stattest::StatisticsTableTest {
  protected:
    void SetUp() override {
        StatisticsTableTest::SetUp();
        // the fake engine answers the offline space; the statistics go to the real one
        patched = FZOzr();
        // The copy keeps the other entries of the table installed at this point. Its address is
        // handed over on the next line, so patched is a fixture member and lives as long as the
        // test.
        patched.ozr_report_post = &::ozr_report_post;
        FZOzr_installTable(&patched);
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getObj()->initPropertyOfType(2);
        centre->setAuthorityLogic(std::make_shared<Rights>());
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
        // This flag is static and outlives a screen, as does the global task list cleared below.
        // Without the reset, the first-appearance step would depend on what ran earlier in the
        // process.
        OstrelViewController::firstRefreshMade() = false;
        qe_globalClassObject<FZOstrelData>()->marOstrelList.clear();
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        // Released from the outside in, since the window holds nav and nav holds the screen. The
        // fixture's references are gone before the base class tears down.
        window.reset();
        nav.reset();
        screen.reset();
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        StatisticsTableTest::TearDown();
    }
    // Returns once the driver is idle, so the caller can check at once that the first refresh was
    // requested.
    void show() {
        screen = std::make_shared<OstrelViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    // Steps the driver's clock, at most 600 × 0.1 = 60 seconds. The condition is tested before
    // each step and once more at the end, so it must be harmless to repeat.
    bool advanceUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 600 && !done(); ++i) driver.advance(0.1);
        return done();
    }
    // The engine delivers the whole list (the kept tasks, no expired ones).
    void deliver(std::vector<OZR_OSTREL_TASK_INFO> tasks) {
        engine.ostrelTasks = std::move(tasks);
        OZR_OSTREL_LIST_RESULT r{};
        // The answer carries the id of the latest request, so a refresh must have been requested
        // before deliver() is called.
        r.action_id = engine.lastActionId;
        r.total_tasks = static_cast<uint32_t>(engine.ostrelTasks.size());
        r.tasks_received = r.total_tasks;
        // These two figures show up in the records: the list record expects u13=1000 and u14=600,
        // which is 1000 - 400, while the removal record carries 400 itself.
        r.total_space = 1000;
        r.available_space = 400;
        // Read before the list is fired, so a call made while it is handled still counts as new. A
        // fixed number would not do, because the second refresh starts with earlier calls already
        // counted.
        const size_t overdues = engine.callCount("ozr_ostrel_refresh_overdue_task_list");
        // A failed ASSERT leaves this helper only; the calling step carries on after it.
        ASSERT_TRUE(engine.fireOstrelList(r));
        ASSERT_TRUE(advanceUntil([&] { return engine.callCount("ozr_ostrel_refresh_overdue_task_list") > overdues; }));
        OZR_OSTREL_OVERDUE_RESULT overdue{};
        ASSERT_TRUE(engine.fireOstrelOverdue(overdue));
        // The pending list report is emptied after the overdue answer, so its absence marks the
        // end of the refresh.
        ASSERT_TRUE(advanceUntil([&] { return !logic->mdicOstrelGetListReport().has_value(); }));
        driver.advance(0.5);
    }
    // tableView is a weak pointer and the lock ends with this expression, so the raw pointer is
    // good only while the view hierarchy keeps the table.
    UITableView* table() const { return screen->tableView.lock().get(); }
    // Null when the row has no cell or the cell is of another type. Fetch it again after each
    // action instead of keeping it.
    OstrelCell* cell(long row) const {
        return dynamic_cast<OstrelCell*>(table()->cellForRowAtIndexPath(NSIndexPath{0, row}).get());
    }

    FakeOzr engine;
    FZOzrTable patched{};
    UIDriver driver;
    std::shared_ptr<OstrelViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UIWindow> window;
};

// The three tables form one continuous session: the pull-down needs the screen from the first
// step, and the removal needs the delivered list.
TEST_F(OstrelFlowE2E, RefreshPullDownAndRemove) {
    const std::vector<OZR_OSTREL_TASK_INFO> tasks = {ostrelTask(1, 8, "电影.mkv", 1, 734003200),
                                                     ostrelTask(2, 8, "合集", 5, 100)};
    // Both refreshes expect the same text except for u7, which is 1 for the first appearance and 0
    // for the pull-down.
    const std::string list = "u=fz_iphone_ostrel_get_list" + kCommon5 + "&u6=1700000000";
    const std::string figures = "&u8=0&u9=2&u10=1&u11=0&u12=0&u13=1000&u14=600&u15=0&u16=0.0000&u17=0.0000";
    runTable({{"the first appearance refreshes the list",
               [&] {
                   show();
                   ASSERT_EQ(engine.callCount("ozr_ostrel_refresh_task_list"), 1u);
                   deliver(tasks);
                   ASSERT_EQ(table()->numberOfRowsInSection(0), 2);
               },
               {list + "&u7=1" + figures}}});
    runTable({{"a pull-down refreshes it again",
               [&] {
                   // The finger moves straight down by 240 points, from y 120 to y 360, starting
                   // inside the list.
                   ASSERT_TRUE(driver.drag(CGPoint{160, 120}, CGPoint{160, 360}, 20, 0.6));
                   // The first appearance made request one, so a count of 2 proves the pull-down
                   // made its own. It must exist before deliver() can answer it.
                   ASSERT_TRUE(advanceUntil([&] { return engine.callCount("ozr_ostrel_refresh_task_list") == 2; }));
                   deliver(tasks);
               },
               {list + "&u7=0" + figures}}});
    // The expected record repeats the first task's data: size 734003200 (700 × 1024 × 1024) in
    // u10, state 8 in u15 and the extension mkv in u16.
    runTable({{"a task removed",
               [&] {
                   ASSERT_TRUE(cell(0));
                   // The row is stretched before its delete button is pressed, and the engine call
                   // is checked after the confirmation is tapped.
                   cell(0)->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
                   driver.runUntilIdle();
                   cell(0)->deleteBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
                   driver.advance(1);
                   ASSERT_TRUE(driver.tap("确定"));
                   driver.advance(1);
                   ASSERT_EQ(engine.callCount("ozr_ostrel_delete_tasks"), 1u);
                   // The report is still pending here, as the engine has not yet answered the
                   // delete call.
                   ASSERT_TRUE(logic->mdicOstrelRemoveReport().has_value());
                   // the engine's answer
                   reply("rspDeleteOstrelTask:");
                   driver.advance(1);
               },
               {"u=fz_iphone_ostrel_remove" + kCommon + "&u7=1&u8=0&u9=" + std::string(40, '0') +
                "&u10=734003200&u11=" + std::to_string(QECommonKits_FZ::getFileTypeFromName("电影.mkv")) +
                "&u12=0&u13=1000&u14=400&u15=8&u16=mkv&u17=0&u18=0.0000"}}});
}

}  // namespace
