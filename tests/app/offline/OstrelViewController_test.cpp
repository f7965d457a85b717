// The offline-space screen over the offline logic and the fake engine, driven
// on the virtual clock: the first appearance with the right refreshes once,
// a busy reply keeps the pull-down running until the running refresh
// answers, the empty-list header comes and goes, the expand rules, and the
// no-right header that a login with the right removes. PNGs of the list with
// an expanded row, of the empty list and of the no-right header
// (NIMBERA_UI_SNAPSHOT_DIR).
#include "offline/OstrelViewController.h"

#include <gtest/gtest.h>

#include <cstring>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicAuthority.h"
#include "app/fakes/fake_ozr.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZModularDownload_test_hooks.h"
#include "core/FZModularManager.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "core/RootViewController.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSString_FZ.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "nimberaSupport/RefreshTablePullView.h"
#include "offline/OstrelNoAuthorityView.h"
#include "offline_test_support.h"
#include "platform/ns_error.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "detect/DetectViewController.h"
#include "ui/UIApplication.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/CALayer.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using offline_test::OfflineTest;
using offline_test::ostrelTask;

// Rights as the test sets them.
class Rights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return ostrel; }
    bool ostrel = true;
};

class OstrelScreenTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        // The framework's message box.
        QEFramework::getObj()->initPropertyOfType(2);
        rights = std::make_shared<Rights>();
        centre->setAuthorityLogic(rights);
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
        OstrelViewController::firstRefreshMade() = false;
        data()->marOstrelList.clear();
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        window.reset();
        nav.reset();
        screen.reset();
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        OfflineTest::TearDown();
    }
    void show() {
        screen = std::make_shared<OstrelViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    // The engine delivers the whole list (kept tasks, then no expired ones).
    void deliver(std::vector<OZR_OSTREL_TASK_INFO> tasks) {
        engine.ostrelTasks = std::move(tasks);
        OZR_OSTREL_LIST_RESULT r{};
        r.action_id = engine.lastActionId;
        r.total_tasks = static_cast<uint32_t>(engine.ostrelTasks.size());
        r.tasks_received = r.total_tasks;
        r.total_space = 1000;
        r.available_space = 400;
        const size_t before = named(kFZNotificationRspRefreshOstrel).size();
        ASSERT_TRUE(engine.fireOstrelList(r));
        ASSERT_TRUE(waitUntil([&] { return engine.callCount("ozr_ostrel_refresh_overdue_task_list") > overdues; }));
        ++overdues;
        OZR_OSTREL_OVERDUE_RESULT overdue{};
        ASSERT_TRUE(engine.fireOstrelOverdue(overdue));
        ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel, before + 2));
        driver.advance(0.5);
    }
    // Requests of the offline space made of the engine so far.
    size_t ostrelCalls() const {
        size_t n = 0;
        for (const auto& c : engine.calls()) n += c.rfind("ozr_ostrel_", 0) == 0 ? 1 : 0;
        return n;
    }
    size_t refreshes() const { return engine.callCount("ozr_ostrel_refresh_task_list"); }
    UITableView* table() const { return screen->tableView.lock().get(); }
    bool headerLoading() const { return screen->refreshHeaderView()->state() == RefreshLoading; }
    OstrelCell* cell(long row) const {
        return dynamic_cast<OstrelCell*>(table()->cellForRowAtIndexPath(NSIndexPath{0, row}).get());
    }
    // Taps the row (once the last message box has gone) and "是" in the box
    // it asks.
    void yesOnRow(long row) {
        QECommonKits::killCurrentMessageBox();
        driver.advance(1);
        ASSERT_TRUE(driver.tap(cell(row)));
        ASSERT_TRUE(driver.tap("是"));
        driver.advance(1);
    }
    // After a re-creation that succeeded: the list refreshes once more,
    // marked as started by a re-creation, and no message shows.
    void expectReCreationRefresh(size_t before) {
        driver.runUntilIdle();
        EXPECT_EQ(refreshes(), before + 1);
        EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 3);
        auto box = QECommonKits::getCurrentMessageBox();
        EXPECT_FALSE(box && box->isVisible()) << box->title();
    }

    FakeOzr engine;
    UIDriver driver;
    std::shared_ptr<Rights> rights;
    std::shared_ptr<OstrelViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UIWindow> window;
    size_t overdues = 0;
};

std::vector<OZR_OSTREL_TASK_INFO> fourTasks() {
    auto bt = ostrelTask(2, 8, "合集", 5);
    bt.days_left = 6;
    auto finished = ostrelTask(1, 8, "电影.mkv");
    finished.days_left = 7;
    finished.size = 734003200;
    auto downloading = ostrelTask(3, 2, "新.mkv");
    downloading.size = 52428800;
    auto failed = ostrelTask(4, 16, "坏.mkv");
    std::strcpy(failed.origin_url, "http://127.0.0.1/bad.mkv");
    failed.origin_url_len = static_cast<uint32_t>(std::strlen(failed.origin_url));
    return {finished, bt, downloading, failed};
}

// The four tasks and an expired one, which the engine lists after the kept.
std::vector<OZR_OSTREL_TASK_INFO> fiveTasks() {
    auto tasks = fourTasks();
    auto expired = ostrelTask(5, 32, "旧.avi");
    expired.size = 20971520;
    tasks.push_back(expired);
    return tasks;
}

TEST_F(OstrelScreenTest, FirstAppearanceRefreshesOnceAndEmptyHeaderComesAndGoes) {
    show();
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);
    EXPECT_TRUE(headerLoading());
    deliver({});
    EXPECT_FALSE(headerLoading());
    ASSERT_TRUE(table()->tableHeaderView());
    EXPECT_TRUE(UIDriver::findText("离线空间还没有任务"));
    driver.snapshot("ostrel_screen_empty");

    // Later appearances do not refresh by themselves.
    screen->viewWillAppear(false);
    screen->viewWillAppear(false);
    EXPECT_EQ(refreshes(), 1u);

    // The next completed refresh with a task removes the empty header.
    screen->forceRefresh();
    driver.runUntilIdle();
    ASSERT_EQ(refreshes(), 2u);
    deliver(fourTasks());
    EXPECT_EQ(table()->tableHeaderView(), nullptr);
    EXPECT_EQ(table()->numberOfRowsInSection(0), 4);
    ASSERT_TRUE(cell(0));
    EXPECT_EQ(cell(0)->detailLb->text(), "保留7天");
}

TEST_F(OstrelScreenTest, BusyReplyKeepsThePullDownUntilTheRunningRefreshAnswers) {
    show();
    ASSERT_TRUE(headerLoading());
    auto busy = NSError::errorWithDomain("ozr", 102403);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspRefreshOstrel, Value(busy), ostrel.get());
    driver.advance(1);
    EXPECT_TRUE(headerLoading()) << "the running refresh ends the pull-down";
    auto other = NSError::errorWithDomain("ozr", 1726);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspRefreshOstrel, Value(other), ostrel.get());
    driver.advance(1);
    EXPECT_FALSE(headerLoading()) << "any other error ends it, silently";
}

TEST_F(OstrelScreenTest, ExpandRules) {
    show();
    deliver(fiveTasks());
    ASSERT_EQ(table()->numberOfRowsInSection(0), 5);
    ASSERT_TRUE(cell(4));
    EXPECT_NE(cell(4)->detailLb->text().find("已过期"), std::string::npos) << cell(4)->detailLb->text();
    auto press = [&](long row) {
        ASSERT_TRUE(cell(row));
        cell(row)->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
        driver.runUntilIdle();
    };
    struct Step {
        long row;
        std::optional<long> expanded;
    };
    // Same row collapses; another row moves the expansion (also to the row
    // directly above the expanded one).
    for (const Step& s : {Step{1, 1}, Step{1, std::nullopt}, Step{0, 0}, Step{2, 2}, Step{1, 1}, Step{0, 0}}) {
        SCOPED_TRACE(s.row);
        press(s.row);
        auto expanded = screen->stretchedIndexPath();
        EXPECT_EQ(expanded ? std::optional<long>(expanded->row) : std::nullopt, s.expanded);
        for (long r = 0; r < 5; ++r)
            EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, r}).size.height, s.expanded == r ? 127 : 70);
    }
    driver.snapshot("ostrel_screen_list_expanded");
    // Leaving the screen collapses everything.
    screen->viewWillDisappear(false);
    EXPECT_FALSE(screen->stretchedIndexPath());
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 0}).size.height, 70);
}

TEST_F(OstrelScreenTest, NoRightHeaderAndALoginWithTheRight) {
    rights->ostrel = false;
    show();
    EXPECT_EQ(refreshes(), 0u);
    auto header = std::dynamic_pointer_cast<OstrelNoAuthorityView>(table()->tableHeaderView());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->frame().size.height, screen->view()->frame().size.height);
    EXPECT_FALSE(table()->isScrollEnabled());
    EXPECT_TRUE(UIDriver::findText("离线空间是会员专享服务"));
    driver.snapshot("ostrel_screen_no_right");

    // A failed login changes nothing; a login with the right removes the
    // header, turns scrolling back on and refreshes.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(NSError::errorWithDomain("login", 2)),
                                                  nullptr);
    EXPECT_TRUE(table()->tableHeaderView());
    rights->ostrel = true;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_FALSE(std::dynamic_pointer_cast<OstrelNoAuthorityView>(table()->tableHeaderView()));
    EXPECT_TRUE(table()->isScrollEnabled());
    EXPECT_EQ(refreshes(), 1u);
    deliver(fourTasks());
    EXPECT_EQ(table()->tableHeaderView(), nullptr);
    EXPECT_EQ(table()->numberOfRowsInSection(0), 4);
}

// Posts a reply of the offline logic: nil, or an error with the code.
void reply(const char* name, std::optional<int64_t> code) {
    Value parameter = code ? Value(NSError::errorWithDomain("ozr", *code)) : Value();
    NSNotificationCenter_FZ::postNotificationName(name, parameter, nullptr);
}

// The message box on screen, "title|message" ("" : none).
std::string currentBox() {
    auto box = QECommonKits::getCurrentMessageBox();
    return box && box->isVisible() ? box->title() + "|" + box->message() : std::string();
}

// The title of the message box on screen: the message table's text.
std::string shownMessage() {
    auto box = QECommonKits::getCurrentMessageBox();
    return box && box->isVisible() ? box->title() : std::string();
}

// Renewal and re-creation without a paid membership: allowed with exactly
// 8 GiB used, refused here one byte beyond, with the box and no request.
TEST_F(OstrelScreenTest, RenewalAndReCreationAtTheSpaceLimit) {
    show();
    deliver(fourTasks());
    qe_globalClassObject<FZUserData>()->bVip = false;
    struct Case {
        bool renewal;
        uint64_t used;
        bool asked;
    };
    const uint64_t limit = 8589934592ull;
    for (const Case& c : {Case{true, limit, true}, Case{true, limit + 1, false}, Case{false, limit, true},
                          Case{false, limit + 1, false}}) {
        SCOPED_TRACE(std::to_string(c.renewal) + " " + std::to_string(c.used));
        QECommonKits::killCurrentMessageBox();
        data()->ullOstrelUsedSpace = c.used;
        const size_t before = engine.calls().size();
        auto button = c.renewal ? cell(0)->renewalBtn : cell(0)->redownloadBtn;
        button->sendActionsForControlEvents(UIControlEventTouchUpInside);
        driver.runUntilIdle();
        EXPECT_EQ(engine.calls().size() > before, c.asked);
        if (c.asked) {
            EXPECT_EQ(engine.calls().back().rfind(c.renewal ? "ozr_ostrel_delay_task" : "ozr_ostrel_", 0), 0u)
                << engine.calls().back();
        } else {
            EXPECT_EQ(currentBox(),
                      std::string(c.renewal ? "续期失败" : "创建失败") + "|您的离线空间已满，请清理后重试。");
        }
        reply(c.renewal ? kFZNotificationRspDelayOstrelTask : kFZNotificationRspReCreateOstrelTask, 1);
        driver.runUntilIdle();
    }
}

// Deleting the last row: sheet 0, the request for the expanded row, then the
// reply takes the row away and the empty header shows.
TEST_F(OstrelScreenTest, DeletingTheLastRowShowsTheEmptyHeader) {
    show();
    deliver({fourTasks()[0]});
    cell(0)->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.runUntilIdle();
    // Cancel asks nothing; "确定" deletes the expanded row's task.
    cell(0)->deleteBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.advance(1);
    EXPECT_TRUE(UIDriver::findText("确定删除此任务吗？"));
    ASSERT_TRUE(driver.tap("取消"));
    driver.advance(1);
    EXPECT_EQ(engine.callCount("ozr_ostrel_delete_tasks"), 0u);
    cell(0)->deleteBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.advance(1);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(1);
    EXPECT_EQ(engine.callCount("ozr_ostrel_delete_tasks"), 1u);
    // A failed deletion keeps the row and its expansion.
    reply(kFZNotificationRspDeleteOstrelTask, 5);
    EXPECT_EQ(table()->numberOfRowsInSection(0), 1);
    EXPECT_TRUE(screen->stretchedIndexPath());
    data()->marOstrelList.clear();
    reply(kFZNotificationRspDeleteOstrelTask, std::nullopt);
    driver.advance(1);
    EXPECT_FALSE(screen->stretchedIndexPath());
    EXPECT_EQ(table()->numberOfRowsInSection(0), 0);
    auto header = table()->tableHeaderView();
    ASSERT_TRUE(header);
    EXPECT_FALSE(std::dynamic_pointer_cast<OstrelNoAuthorityView>(header));
}

// Box 116 "是" deletes the failed task, then creates it again from its link;
// a failed creation clears the pending task, so the next deletion of another
// row creates nothing. The creation's error codes and their messages.
TEST_F(OstrelScreenTest, RedownloadOfAFailedTask) {
    show();
    deliver(fourTasks());
    ASSERT_TRUE(screen->tableView.lock());
    screen->didSelectRowAtIndexPath(table(), NSIndexPath{0, 3});
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->tag(), 116);
    EXPECT_EQ(box->message(), "该文件云端下载失败，是否重新下载？");
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 3}));
    screen->clickedButtonAtIndex(box.get(), 0);
    EXPECT_EQ(engine.callCount("ozr_ostrel_delete_tasks"), 0u) << "否 does nothing";
    screen->clickedButtonAtIndex(box.get(), 1);
    EXPECT_EQ(engine.callCount("ozr_ostrel_delete_tasks"), 1u);
    EXPECT_EQ(screen->redownloadTaskName(), "坏.mkv");
    data()->marOstrelList.pop_back();
    reply(kFZNotificationRspDeleteOstrelTask, std::nullopt);
    EXPECT_EQ(engine.callCount("ozr_ostrel_create_task"), 1u);
    reply(kFZNotificationRspCreatOstrelTask, 7);
    EXPECT_EQ(screen->redownloadTaskName(), "");
    // Another row's deletion creates nothing.
    data()->marOstrelList.pop_back();
    reply(kFZNotificationRspDeleteOstrelTask, std::nullopt);
    EXPECT_EQ(engine.callCount("ozr_ostrel_create_task"), 1u);

    struct Case {
        int64_t code;
        std::string text;  // "" : no message
    };
    const std::vector<Case> cases = {{102409, "离线任务已存在"},
                                     {107538, "您的离线空间已满，请清理后重试"},
                                     {-19, "您的离线空间已满，请清理后重试"},
                                     {11, "获取资源种子失败"},
                                     {-15, "获取资源种子失败"},
                                     {7, "未知错误"},
                                     {-24, ""},
                                     {-1, "创建离线任务失败"},
                                     {42, "创建离线任务失败"}};
    // Each case as the member goes: the failed row, "是", the deletion's
    // reply (on success the logic has taken the row out), then the creation's.
    auto failedRow = [&](std::optional<int64_t> deletionError = std::nullopt) {
        auto task = std::make_shared<FZOstrelCellData>();
        task->strTaskName = "坏.mkv";
        task->strOriginURL = "http://127.0.0.1/bad.mkv";
        task->uTaskState = 16;
        data()->marOstrelList = {task};
        table()->reloadData();
        yesOnRow(0);
        EXPECT_EQ(screen->redownloadTaskName(), "坏.mkv");
        if (!deletionError) data()->marOstrelList.clear();
        reply(kFZNotificationRspDeleteOstrelTask, deletionError);
    };
    size_t creations = engine.callCount("ozr_ostrel_create_task");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        failedRow();
        EXPECT_EQ(engine.callCount("ozr_ostrel_create_task"), ++creations);
        reply(kFZNotificationRspCreatOstrelTask, c.code);
        EXPECT_EQ(shownMessage(), c.text);
        EXPECT_EQ(screen->redownloadTaskName(), "");
    }
    // A deletion that fails drops the pending re-download as well: the next
    // deletion of a row creates nothing.
    failedRow(5);
    EXPECT_EQ(shownMessage(), "删除文件失败，请重试");
    EXPECT_EQ(screen->redownloadTaskName(), "");
    data()->marOstrelList.clear();
    reply(kFZNotificationRspDeleteOstrelTask, std::nullopt);
    EXPECT_EQ(engine.callCount("ozr_ostrel_create_task"), creations);

    // A creation that succeeds refreshes the list.
    failedRow();
    const size_t before = refreshes();
    qe_globalClassObject<FZReportData>()->iActionPromoter = -1;
    reply(kFZNotificationRspCreatOstrelTask, std::nullopt);
    expectReCreationRefresh(before);
    EXPECT_EQ(screen->redownloadTaskName(), "");
}

// An expired task: its row asks (box 115) and "是" creates it again. The
// re-creation's error codes and their messages; a success refreshes the list.
TEST_F(OstrelScreenTest, ReCreationOfAnExpiredTask) {
    show();
    auto expired = ostrelTask(5, 32, "旧.avi");
    expired.size = 20971520;
    deliver({expired});
    ASSERT_EQ(table()->numberOfRowsInSection(0), 1);
    ASSERT_TRUE(driver.tap(cell(0)));
    EXPECT_EQ(currentBox(), "提示|该文件已过期，是否重新下载？");
    ASSERT_TRUE(driver.tap("否"));
    EXPECT_EQ(engine.callCount("ozr_ostrel_restart_task"), 0u) << "否 does nothing";

    struct Case {
        int64_t code;
        std::string text;  // "" : no message
    };
    const std::vector<Case> cases = {{-1, "请求超时"},
                                     {102403, ""},
                                     {102409, "离线任务已存在"},
                                     {107538, "您的离线空间已满，请清理后重试"},
                                     {-19, "您的离线空间已满，请清理后重试"},
                                     {11, "获取资源种子失败"},
                                     {-15, "获取资源种子失败"},
                                     {42, "创建离线任务失败"}};
    size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        yesOnRow(0);
        EXPECT_EQ(engine.callCount("ozr_ostrel_restart_task"), ++asked);
        EXPECT_TRUE(UIDriver::findText("正在重新建立任务..."));
        reply(kFZNotificationRspReCreateOstrelTask, c.code);
        driver.runUntilIdle();
        EXPECT_FALSE(UIDriver::findText("正在重新建立任务..."));
        EXPECT_EQ(shownMessage(), c.text);
    }

    // Success: the engine starts the task again and removes the old one.
    yesOnRow(0);
    const size_t before = refreshes();
    qe_globalClassObject<FZReportData>()->iActionPromoter = -1;
    OZR_OSTREL_CREATE_RESULT restarted{};
    restarted.task_id = 61;
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_restart_task", restarted));
    ASSERT_TRUE(waitUntil([&] { return engine.lastOstrelRequest("ozr_ostrel_delete_overdue_tasks").has_value(); }));
    observe({kFZNotificationRspReCreateOstrelTask});
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delete_overdue_tasks", OZR_OSTREL_ACTION_RESULT{}));
    ASSERT_TRUE(waitFor(kFZNotificationRspReCreateOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspReCreateOstrelTask).back().parameter.isNil());
    expectReCreationRefresh(before);
}

// A login of a member with the right ends an open that it interrupted: the
// open overlay goes and the list is refreshed.
TEST_F(OstrelScreenTest, ALoginEndsAnInterruptedOpen) {
    show();
    auto video = ostrelTask(9, 8, "片.mp4");
    video.size = 1048576;
    deliver({video});
    ASSERT_TRUE(driver.tap(cell(0)));
    ASSERT_TRUE(screen->loadingSuperView);
    EXPECT_TRUE(UIDriver::findText("正在打开..."));
    const size_t before = refreshes();
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_FALSE(screen->loadingSuperView);
    EXPECT_FALSE(UIDriver::findText("正在打开..."));
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);
}

// Retrieval of a video: the definition sheet lists what the task holds, also
// after a failed address reply; on mobile data with the protection on
// nothing is asked.
TEST_F(OstrelScreenTest, RetrievalOfAVideo) {
    show();
    auto video = ostrelTask(9, 8, "片.mp4");
    std::strcpy(video.download_url, "http://127.0.0.1/v.mp4");
    video.size = 1048576;
    deliver({video});
    auto& task = *data()->marOstrelList[0];
    ASSERT_TRUE(task.iFileType == 7 || task.iFileType == 8) << task.iFileType;
    const size_t before = engine.calls().size();
    cell(0)->downloadBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_GT(engine.calls().size(), before) << "the addresses are asked for";
    task.strNormalURLForDownload = "http://127.0.0.1/n.mp4";
    task.ullNormalSize = 524288;
    reply(kFZNotificationRspGetVodUrlForDownload, 5);
    driver.advance(1);
    EXPECT_TRUE(UIDriver::findText("请选择清晰度版本"));
    EXPECT_TRUE(UIDriver::findText("标清 (" + fz_stringWithFileSize(524288) + ")"));
    EXPECT_TRUE(UIDriver::findText("原始文件 (" + fz_stringWithFileSize(1048576) + ")"));
    EXPECT_FALSE(UIDriver::findText("高清 (" + fz_stringWithFileSize(0) + ")"));
    driver.snapshot("ostrel_screen_definitions");
    const size_t asked = engine.calls().size();
    auto stats = qe_globalClassObject<FZReportData>();
    stats->iUrlLevel = -1;
    ASSERT_TRUE(driver.tap("标清 (" + fz_stringWithFileSize(524288) + ")"));
    driver.advance(1);
    EXPECT_GT(engine.calls().size(), asked) << "the chosen version is retrieved";
    EXPECT_EQ(stats->iUrlLevel, 1) << "the standard-definition address";
    // The logic's reply (a refusal here) was shown.
    EXPECT_TRUE(QECommonKits::getCurrentMessageBox());
    QECommonKits::killCurrentMessageBox();

    // A "标清" whose address is gone by the choice retrieves the untranscoded
    // file, not the high-definition one.
    task.strHighURLForDownload = "http://127.0.0.1/h.mp4";
    task.ullHighSize = 2097152;
    cell(0)->downloadBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    reply(kFZNotificationRspGetVodUrlForDownload, std::nullopt);
    driver.advance(1);
    EXPECT_TRUE(UIDriver::findText("高清 (" + fz_stringWithFileSize(2097152) + ")"));
    task.strNormalURLForDownload.clear();
    stats->iUrlLevel = -1;
    ASSERT_TRUE(driver.tap("标清 (" + fz_stringWithFileSize(524288) + ")"));
    driver.advance(1);
    EXPECT_EQ(stats->iUrlLevel, 0) << "the untranscoded address";
    QECommonKits::killCurrentMessageBox();

    // Mobile data with the protection on: nothing is asked.
    Reachability::setStatusForTesting(2);
    FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    const size_t quiet = ostrelCalls();
    cell(0)->downloadBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_EQ(ostrelCalls(), quiet);
    qe_globalClassObject<FZAppData>()->b3GProtected = false;
    FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
    Reachability::setStatusForTesting(std::nullopt);
}

uint64_t plentyOfDisk() { return uint64_t{1} << 40; }

// The screen in the tab view of the application's interface layer, on Wi-Fi,
// with the download bridge that retrieval uses.
class OstrelInTabsTest : public OstrelScreenTest {
  protected:
    void SetUp() override {
        OstrelScreenTest::SetUp();
        delegate = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->objUILayer = std::make_shared<FZUILayer>();
        root = std::make_shared<RootViewController>();
        delegate->objUILayer->rootVC = root;
        FZSupportCore::shareSupportCore()->setModularManager(std::make_shared<FZModularManager>());
        FZModularDownload_setFreeDiskSpaceSource(plentyOfDisk);
        qe_globalClassObject<FZAppData>()->b3GProtected = false;
        network(1);
    }
    void TearDown() override {
        if (root && root->presentedViewController()) root->dismissViewControllerAnimated(false);
        driver.runUntilIdle();
        if (delegate) delegate->objUILayer.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        root.reset();
        FZModularDownload_setFreeDiskSpaceSource(nullptr);
        qe_globalClassObject<FZAppData>()->b3GProtected = false;
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        Reachability::setStatusForTesting(std::nullopt);
        OstrelScreenTest::TearDown();
    }
    // 0 none, 1 Wi-Fi, 2 mobile data.
    void network(int status) {
        Reachability::setStatusForTesting(status);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    }
    void showInTabs() {
        screen = std::make_shared<OstrelViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        root->setViewControllers({nav});
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    UIButton* detectButton() const {
        auto item = screen->navigationItem()->rightBarButtonItem();
        if (!item || !item->customView() || item->customView()->subviews().empty()) return nullptr;
        return dynamic_cast<UIButton*>(item->customView()->subviews().front().get());
    }
    std::shared_ptr<AppDelegate> delegate;
    std::shared_ptr<RootViewController> root;
};

// "找资源" presents the browser over the tab view, which shrinks under a
// half-dark mask; closing it brings both back; the browser's request to open a
// row past the list only dismisses it; a logout drops the browser.
TEST_F(OstrelInTabsTest, BrowserOverTheShrunkenTabsAndBack) {
    showInTabs();
    UIButton* button = detectButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->titleForState(UIControlStateNormal), "找资源");
    EXPECT_EQ(button->frame(), CGRectMake(-5, 1, 52, 31));

    ASSERT_TRUE(driver.tap(button));
    driver.advance(0.5);
    auto presented = std::dynamic_pointer_cast<UINavigationController>(root->presentedViewController());
    ASSERT_NE(presented, nullptr);
    ASSERT_NE(screen->detectVC, nullptr);
    EXPECT_EQ(presented->topViewController(), screen->detectVC);
    EXPECT_EQ(root->view()->transform().a, CGFloat(0.8));
    ASSERT_NE(screen->maskView, nullptr);
    EXPECT_EQ(screen->maskView->alpha(), CGFloat(0.5));
    EXPECT_EQ(screen->maskView->superview(), root->view());
    driver.snapshot("ostrel_browser_entry");
    // What the browser covers: the tab view at 0.8 under the half-dark mask.
    std::shared_ptr<UIView> cover = presented->view()->superview();
    ASSERT_NE(cover, nullptr);
    cover->setHidden(true);
    driver.snapshot("ostrel_browser_entry_behind");
    cover->setHidden(false);

    // Closing: the browser answers through its delegate.
    screen->detectVC->closeAction();
    driver.advance(0.5);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_TRUE(CGAffineTransformIsIdentity(root->view()->transform()));
    EXPECT_EQ(screen->maskView, nullptr);
    auto kept = screen->detectVC;

    // Again: the same browser; a request to open a row past the list only
    // takes the browser and the mask away.
    ASSERT_TRUE(driver.tap(detectButton()));
    driver.advance(0.5);
    EXPECT_EQ(screen->detectVC, kept);
    ASSERT_NE(root->presentedViewController(), nullptr);
    screen->openFileAtIndex(7);
    driver.advance(1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(screen->maskView, nullptr);
    EXPECT_TRUE(CGAffineTransformIsIdentity(root->view()->transform()));

    // A logout drops the browser; the next entry makes a new one.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    EXPECT_EQ(screen->detectVC, nullptr);
}

// Retrieval checks the network first (message 104), then the mobile-data
// protection (its alert), and asks nothing when either stops it; a retrieval
// that succeeds collapses the row and flies its icon to the local tab for
// 1.0 s.
TEST_F(OstrelInTabsTest, RetrievalChecksThenTheIconFliesToTheLocalTab) {
    showInTabs();
    auto file = ostrelTask(1, 8, "资料.zip");
    file.size = 1048576;
    file.cid[0] = 0x33;
    file.days_left = 3;
    deliver({file});
    ASSERT_TRUE(driver.tap(cell(0)->stretchBtn));
    ASSERT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 0}));
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    struct Case {
        int network;
        std::string box;
    };
    for (const Case& c : {Case{0, "无网络连接|"}, Case{2, "|已开启3G流量保护，是否去更改设置？"}}) {
        SCOPED_TRACE(c.network);
        QECommonKits::killCurrentMessageBox();
        driver.advance(1);
        network(c.network);
        ASSERT_TRUE(driver.tap(cell(0)->downloadBtn));
        EXPECT_EQ(currentBox(), c.box);
        EXPECT_TRUE(engine.createdTasks.empty());
        EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 0}));
    }
    QECommonKits::killCurrentMessageBox();
    driver.advance(1);
    network(1);
    ASSERT_TRUE(driver.tap(cell(0)->downloadBtn));
    ASSERT_EQ(engine.createdTasks.size(), 1u);
    EXPECT_EQ(currentBox(), "");
    EXPECT_FALSE(screen->stretchedIndexPath());
    UIView* flying = root->view()->viewWithTag(kFlyingViewTag);
    ASSERT_NE(flying, nullptr);
    EXPECT_TRUE(flying->layer()->animationForKey("position"));
    EXPECT_EQ(flying->bounds().size, (CGSize{44, 44}));
    ASSERT_TRUE(cell(0));
    EXPECT_EQ(dynamic_cast<UIImageView*>(flying)->image(), cell(0)->fileTypeIV->image());
    driver.advance(0.5);
    driver.snapshot("ostrel_screen_icon_flying");
    EXPECT_NE(root->view()->viewWithTag(kFlyingViewTag), nullptr) << "still flying at 0.5 s";
    driver.advance(0.6);
    EXPECT_EQ(root->view()->viewWithTag(kFlyingViewTag), nullptr) << "landed after 1.0 s";
}

// Replies that come after the member left the screen (which collapsed the
// expanded row) find no expanded row: nothing flies or collapses, and a
// deletion deletes no single row but still reloads the table.
TEST_F(OstrelInTabsTest, RepliesAfterTheMemberLeftTheScreen) {
    showInTabs();
    auto film = ostrelTask(1, 8, "片.mp4");
    film.size = 1048576;
    film.cid[0] = 0x33;
    std::strcpy(film.download_url, "http://127.0.0.1/v.mp4");
    auto notes = ostrelTask(2, 8, "资料.zip");
    notes.size = 4096;
    auto old = ostrelTask(3, 8, "旧.zip");
    old.size = 2048;
    deliver({film, notes, old});
    observe({kFZNotificationRspDelayOstrelTask, kFZNotificationRspDeleteOstrelTask});
    auto expand = [&](long row) {
        ASSERT_TRUE(cell(row));
        ASSERT_TRUE(driver.tap(cell(row)->stretchBtn));
        ASSERT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, row}));
    };
    auto leave = [&] {
        nav->pushViewController(std::make_shared<UIViewController>(), false);
        driver.runUntilIdle();
        EXPECT_FALSE(screen->stretchedIndexPath());
    };
    auto comeBack = [&] {
        nav->popViewControllerAnimated(false);
        driver.advance(1);
    };

    // A video's addresses answer after the member left; the version chosen
    // then is retrieved and no icon flies.
    expand(0);
    ASSERT_TRUE(driver.tap(cell(0)->downloadBtn));
    ASSERT_TRUE(engine.lastOstrelRequest("ozr_ostrel_get_play_url"));
    leave();
    auto addresses = std::make_unique<OZR_OSTREL_PLAY_URL_RESULT>();
    std::memset(addresses.get(), 0, sizeof *addresses);
    addresses->quality[0].file_size = 524288;
    std::strcpy(addresses->quality[0].url, "http://127.0.0.1/n.mp4");
    ASSERT_TRUE(engine.fireOstrelPlayUrl(*addresses));
    const std::string normal = "标清 (" + fz_stringWithFileSize(524288) + ")";
    ASSERT_TRUE(waitUntil([&] { return UIDriver::findText(normal) != nullptr; }));
    ASSERT_TRUE(driver.tap(normal));
    ASSERT_EQ(engine.createdTasks.size(), 1u);
    EXPECT_EQ(engine.createdTasks[0].url, "http://127.0.0.1/n.mp4");
    EXPECT_EQ(currentBox(), "");
    EXPECT_EQ(root->view()->viewWithTag(kFlyingViewTag), nullptr);
    comeBack();

    // A renewal's reply.
    expand(1);
    ASSERT_TRUE(driver.tap(cell(1)->renewalBtn));
    ASSERT_TRUE(engine.lastOstrelRequest("ozr_ostrel_delay_task"));
    leave();
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delay_task", OZR_OSTREL_ACTION_RESULT{}));
    ASSERT_TRUE(waitFor(kFZNotificationRspDelayOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspDelayOstrelTask).back().parameter.isNil());
    EXPECT_FALSE(screen->stretchedIndexPath());
    EXPECT_EQ(currentBox(), "");
    comeBack();

    // A deletion's reply: the table follows the list.
    expand(2);
    ASSERT_TRUE(driver.tap(cell(2)->deleteBtn));
    driver.advance(1);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(1);
    ASSERT_TRUE(engine.lastOstrelRequest("ozr_ostrel_delete_tasks"));
    EXPECT_EQ(engine.lastOstrelRequest("ozr_ostrel_delete_tasks")->taskId, 3u);
    leave();
    std::erase_if(engine.ostrelTasks, [](const OZR_OSTREL_TASK_INFO& t) { return t.task_id == 3; });
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delete_tasks", OZR_OSTREL_ACTION_RESULT{}));
    ASSERT_TRUE(waitFor(kFZNotificationRspDeleteOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspDeleteOstrelTask).back().parameter.isNil());
    EXPECT_EQ(table()->numberOfRowsInSection(0), 2);
    comeBack();
    ASSERT_TRUE(cell(1));
    EXPECT_EQ(cell(1)->filenameLb->text(), "资料.zip");
    EXPECT_EQ(table()->tableHeaderView(), nullptr);
}

}  // namespace
