// The file-box list screen over the file-box logic and the loopback platform
// fake, driven on the UI driver: the list and the failed uploads, the empty
// view, expanding rows, the row's cell, deletion through the sheet, opening
// online under the overlay (the size limit, unknown types, the cancel box, a
// row scrolled away) and downloading to the phone with its messages. PNGs of
// the list with an expanded row and a failed upload and of the empty view
// (NIMBERA_UI_SNAPSHOT_DIR).
#include "cloud/CaddraViewController.h"

#include <gtest/gtest.h>

#include <ctime>

#include "account/FZAccountNotifications.h"
#include "caddra_test_support.h"
#include "cloud/CaddraCell.h"
#include "core/AppDelegate.h"
#include "core/FZBufferData.h"
#include "core/FZLocalData.h"
#include "core/FZModularDownload_test_hooks.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/RootViewController.h"
#include "platform/user_defaults.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"
#include "ui_testing/UITestDriver.h"

namespace {

using caddra_test::CaddraTest;
using caddra_test::node;
using nlohmann::json;

uint64_t g_freeBytes = 0;
uint64_t freeBytes() { return g_freeBytes; }

class CaddraScreenTest : public CaddraTest {
  protected:
    void SetUp() override {
        CaddraTest::SetUp();
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getObj()->initPropertyOfType(2);
        app = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(app);
        app->objUILayer = std::make_shared<FZUILayer>();
        opener = std::make_shared<FileOpenViewController>();
        app->objUILayer->fileOpenVC = opener;
        qe_globalClassObject<FZUserData>()->enumLoginState = 1;
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowCaddraView");
        caddra()->marCaddraList.clear();
        caddra()->marFailedList.clear();
        qe_globalClassObject<FZAppData>()->b3GProtected = false;
        centre->setLocalLogic(nullptr);
        qe_globalClassObject<FZLocalData>()->marTaskList.clear();
        g_freeBytes = 1ULL << 40;
        FZModularDownload_setFreeDiskSpaceSource(freeBytes);
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        window.reset();
        tabs.reset();
        nav.reset();
        screen.reset();
        if (app) app->objUILayer.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        app.reset();
        opener.reset();
        qe_globalClassObject<FZUserData>()->enumLoginState = 0;
        qe_globalClassObject<FZAppData>()->b3GProtected = false;
        FZModularDownload_setFreeDiskSpaceSource(nullptr);
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        CaddraTest::TearDown();
    }
    // The screen as the cloud tab's root, in the application's tab bar, in a
    // window; its first pull-down goes out as its view loads.
    void show(const json& config) {
        startFake(config);
        screen = std::make_shared<CaddraViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        tabs = std::make_shared<RootViewController>();
        tabs->setViewControllers({nav, std::make_shared<UIViewController>(), std::make_shared<UIViewController>()});
        app->objUILayer->rootVC = tabs;
        app->objUILayer->caddraVC = screen;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
        driver.advance(1);
    }
    UITableView* table() const { return screen->tableView.lock().get(); }
    CaddraCell* cell(long row) const {
        return dynamic_cast<CaddraCell*>(table()->cellForRowAtIndexPath(NSIndexPath{0, row}).get());
    }
    void scrollTo(long row) {
        table()->scrollToRowAtIndexPath(NSIndexPath{0, row}, UITableViewScrollPositionNone, false);
        driver.runUntilIdle();
    }
    void expand(long row) {
        scrollTo(row);
        ASSERT_TRUE(cell(row));
        cell(row)->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
        driver.runUntilIdle();
    }
    void tapRow(long row) {
        scrollTo(row);
        screen->didSelectRowAtIndexPath(table(), NSIndexPath{0, row});
        driver.runUntilIdle();
    }
    static std::string boxTitle() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box ? box->title() : std::string("(none)");
    }
    std::vector<std::string> rowNames() const {
        std::vector<std::string> out;
        for (long r = 0; r < table()->numberOfRowsInSection(0); ++r) {
            auto c = std::dynamic_pointer_cast<CaddraCell>(screen->cellForRowAtIndexPath(table(), NSIndexPath{0, r}));
            out.push_back(c ? c->filenameLb->text() : "(none)");
        }
        return out;
    }
    // Ten list entries (the newest first) and one failed upload.
    static json tenAndAFailure() {
        json nodes = json::array();
        const uint64_t now = static_cast<uint64_t>(time(nullptr));
        const char* const kinds[] = {".txt", ".jpg", ".mp3", ".mp4", ".pdf"};
        for (int i = 0; i < 10; ++i)
            nodes.push_back(node("file" + std::to_string(i) + kinds[i % 5], 1000 + 700 * i, now - 3600 * (i + 1)));
        nodes.push_back(node("broken.jpg", 2048, now - 86400 * 3, 4));
        return {{"nodes", nodes}};
    }

    UITestDriver driver;
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<FileOpenViewController> opener;
    std::shared_ptr<CaddraViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<RootViewController> tabs;
    std::shared_ptr<UIWindow> window;
};

TEST_F(CaddraScreenTest, ListThenFailedUploadsAndExpandingRows) {
    show(tenAndAFailure());
    EXPECT_EQ(requests("list").size(), 1u) << "the first load refreshes";
    ASSERT_EQ(table()->numberOfRowsInSection(0), 11);
    std::vector<std::string> expected;
    const char* const kinds[] = {".txt", ".jpg", ".mp3", ".mp4", ".pdf"};
    for (int i = 0; i < 10; ++i) expected.push_back("file" + std::to_string(i) + kinds[i % 5]);
    expected.push_back("broken.jpg");
    EXPECT_EQ(rowNames(), expected);
    EXPECT_FALSE(table()->tableHeaderView()) << "no empty view";

    // Row 4 expanded; row 3 while row 4 is expanded: 4 then 3 in two reloads.
    expand(4);
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 4}));
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 4}).size.height, 127);
    size_t before = screen->rowReloads().size();
    expand(3);
    ASSERT_EQ(screen->rowReloads().size(), before + 2);
    EXPECT_EQ(screen->rowReloads()[before], (std::vector<NSIndexPath>{{0, 4}}));
    EXPECT_EQ(screen->rowReloads()[before + 1], (std::vector<NSIndexPath>{{0, 3}}));
    // Its own arrow collapses it.
    expand(3);
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 3}).size.height, 70);
    // Row 5 while row 2 is expanded: one reload of both.
    expand(2);
    before = screen->rowReloads().size();
    expand(5);
    ASSERT_EQ(screen->rowReloads().size(), before + 1);
    EXPECT_EQ(screen->rowReloads()[before], (std::vector<NSIndexPath>{{0, 5}, {0, 2}}));
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 2}).size.height, 70);

    // The picture: the failed upload's row expanded at the end of the list.
    expand(10);
    driver.runUntilIdle();
    EXPECT_TRUE(UIDriver::findText("broken.jpg"));
    driver.snapshot("caddra_screen_list_expanded_failed");

    // Leaving the screen collapses the row.
    screen->viewWillDisappear(false);
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
}

TEST_F(CaddraScreenTest, EmptyBoxShowsTheEmptyView) {
    show({{"nodes", json::array()}});
    ASSERT_TRUE(table()->tableHeaderView());
    EXPECT_TRUE(UIDriver::findText("网盘里还没有文件"));
    driver.snapshot("caddra_screen_empty");
    // Only a failed upload: no empty view.
    auto failed = std::make_shared<FZCaddraCellData>();
    failed->strFileName = "f.jpg";
    caddra()->marFailedList.push_back(failed);
    screen->updateNoFileState();
    EXPECT_FALSE(table()->tableHeaderView());
}

TEST_F(CaddraScreenTest, CellOfAListEntryAndOfAFailedUpload) {
    const std::string longName(60, 'x');
    show({{"nodes", {node("a.txt", 1536, 100), node(longName + ".mp4", 10, 50), node("bad.png", 2048, 5, 4)}}});
    ASSERT_EQ(table()->numberOfRowsInSection(0), 3);
    struct Row {
        long row;
        bool download;
        float deleteX;
        float nameHeight;
        std::string detailEnd;
        std::string kind;
    };
    const Row rows[] = {
        {0, true, 212, 16, "", "txt"},
        {1, true, 212, 35, "", "mov"},
        {2, false, (320 - 56) / 2.0f, 16, "  |  上传失败", "pic"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.row);
        auto c = std::dynamic_pointer_cast<CaddraCell>(screen->cellForRowAtIndexPath(table(), NSIndexPath{0, r.row}));
        ASSERT_TRUE(c);
        EXPECT_EQ(!c->downloadBtn->isHidden(), r.download);
        if (r.download) EXPECT_EQ(c->downloadBtn->frame().origin.x, 52);
        EXPECT_EQ(c->deleteBtn->frame().origin.x, r.deleteX);
        EXPECT_EQ(c->filenameLb->frame().size.height, r.nameHeight);
        EXPECT_EQ(c->stretchBtn->tag(), r.row);
        EXPECT_TRUE(c->textLabel()->isHidden());
        EXPECT_EQ(c->textLabel()->text(), c->filenameLb->text());
        const std::string detail = c->detailLb->text();
        if (!r.detailEnd.empty())
            EXPECT_EQ(detail.substr(detail.size() - r.detailEnd.size()), r.detailEnd);
        else
            EXPECT_NE(detail.find("  |  "), std::string::npos) << detail;
        EXPECT_EQ(c->detailLb->text().find("上传失败") != std::string::npos, !r.download);
        // The type's icon (or its kind in words when the skin has none).
        EXPECT_TRUE(c->fileTypeIV->image() || c->typeMark->text() == r.kind) << c->typeMark->text();
    }
}

TEST_F(CaddraScreenTest, DeletingTheExpandedRowThroughTheSheet) {
    show({{"nodes", {node("a.txt", 10, 300), node("b.txt", 20, 200), node("c.txt", 30, 100)}}});
    expand(1);
    ASSERT_TRUE(driver.tap(cell(1)->deleteBtn));
    driver.advance(1);
    EXPECT_TRUE(UIDriver::findText("确定删除此文件吗？"));
    ASSERT_TRUE(driver.tap("取消"));
    driver.advance(1);
    EXPECT_TRUE(requests("rm").empty());

    ASSERT_TRUE(driver.tap(cell(1)->deleteBtn));
    driver.advance(1);
    ASSERT_TRUE(driver.tap("确定"));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile));
    driver.advance(1);
    ASSERT_EQ(requests("rm").size(), 1u);
    EXPECT_EQ(json::parse(requests("rm")[0]["body"].get<std::string>())["actions"][0]["path"], "/b.txt");
    EXPECT_EQ(rowNames(), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_FALSE(UIDriver::findText("正在删除..."));

    // The last two go: the empty view.
    for (size_t n = 2; n <= 3; ++n) {
        expand(0);
        ASSERT_TRUE(driver.tap(cell(0)->deleteBtn));
        driver.advance(1);
        ASSERT_TRUE(driver.tap("确定"));
        ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile, n));
        driver.advance(1);
    }
    EXPECT_EQ(table()->numberOfRowsInSection(0), 0);
    EXPECT_TRUE(table()->tableHeaderView());
}

TEST_F(CaddraScreenTest, OpeningOnlineUnderTheOverlay) {
    show({{"nodes", {node("exact.txt", 20971520, 500), node("over.txt", 20971521, 400), node("odd.txt", 10, 300)}},
          {"replies", {{"download", {{"delay", 1}}}}}});
    // What the file-open screen was given when its preview reports back.
    struct Opened {
        std::string name;
        uint64_t size = 0;
        int type = 0;
    };
    std::vector<Opened> opened;
    int token = 0;
    NSNotificationCenter::defaultCenter().addObserver(
        &token,
        [&](const NSNotification&) {
            opened.push_back({opener->strFileName, opener->ullFileSize, opener->enumFileType});
        },
        kFZNotificationOpenFileFinished);

    // Exactly 20 MiB: fetched into the cache and handed to the file-open
    // screen's preview.
    tapRow(0);
    EXPECT_TRUE(screen->loadingSuperView() && !screen->loadingSuperView()->isHidden());
    EXPECT_TRUE(UIDriver::findText("正在打开..."));
    EXPECT_FALSE(tabs->tabBar()->isUserInteractionEnabled());
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    driver.advance(1);
    EXPECT_TRUE(screen->loadingSuperView()->isHidden());
    EXPECT_TRUE(tabs->tabBar()->isUserInteractionEnabled());
    EXPECT_EQ(requests("download").size(), 1u);
    ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    auto buffer = qe_globalClassObject<FZBufferData>();
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }, 30));
    NSNotificationCenter::defaultCenter().removeObserver(&token);
    EXPECT_EQ(opened[0].name, "exact.txt");
    EXPECT_EQ(opened[0].size, 20971520u);
    EXPECT_EQ(opened[0].type, buffer->uFileType);
    auto play = qe_globalClassObject<FZPlayData>();
    EXPECT_EQ(play->iPlayType, 1);
    EXPECT_EQ(play->strVideoName, "exact.txt");
    EXPECT_EQ(play->strLocalUrl, buffer->strBufferFilePath);
    EXPECT_EQ(play->strCid, caddra()->marCaddraList[0]->strCid);

    // One byte more: 413, nothing fetched.
    QECommonKits::killCurrentMessageBox();
    screen->openFileWithData(caddra()->marCaddraList[1], NSIndexPath{0, 1});
    EXPECT_EQ(boxTitle(), "文件太大，建议取回本地后查看");
    QECommonKits::killCurrentMessageBox();
    // Type 0: event 6 is recorded, 414, nothing asked of the logic.
    caddra()->marCaddraList[2]->iType = 0;
    report->events.clear();
    seen.clear();
    screen->openFileWithData(caddra()->marCaddraList[2], NSIndexPath{0, 2});
    driver.runUntilIdle();
    EXPECT_EQ(report->events, (std::vector<int64_t>{6}));
    EXPECT_EQ(boxTitle(), "未知类型，无法打开");
    ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error()->code(), -21);
    QECommonKits::killCurrentMessageBox();
    EXPECT_EQ(requests("download").size(), 1u);
}

TEST_F(CaddraScreenTest, CancellingAnOpenThroughTheBoxShowsNothing) {
    show({{"nodes", {node("slow.txt", 10, 200)}}, {"replies", {{"download", {{"delay", 3}}}}}});
    tapRow(0);
    ASSERT_TRUE(driver.tap(screen->loadingSuperView()));
    driver.advance(1);
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->tag(), 112);
    EXPECT_EQ(box->title(), "提示");
    ASSERT_TRUE(driver.tap("是"));
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    driver.advance(1);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error()->code(), -11);
    EXPECT_EQ(boxTitle(), "(none)");
    EXPECT_TRUE(screen->loadingSuperView()->isHidden());
    EXPECT_TRUE(tabs->tabBar()->isUserInteractionEnabled());
    EXPECT_EQ(opener->enumFileType, 999);
}

TEST_F(CaddraScreenTest, AnOpenFinishingOffScreenOpensNothing) {
    json config = tenAndAFailure();
    config["replies"] = {{"download", {{"delay", 2}}}};
    show(config);
    int token = 0;
    size_t previews = 0;
    NSNotificationCenter::defaultCenter().addObserver(
        &token, [&](const NSNotification&) { ++previews; }, kFZNotificationOpenFileFinished);
    tapRow(0);
    table()->setContentOffset(CGPointMake(0, table()->contentSize().height - table()->bounds().size.height));
    driver.runUntilIdle();
    ASSERT_FALSE(table()->cellForRowAtIndexPath(NSIndexPath{0, 0}));
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    driver.advance(1);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    // A preview would report back within this time (the visible case above).
    waitUntil([&] { return previews > 0; }, 2);
    NSNotificationCenter::defaultCenter().removeObserver(&token);
    EXPECT_EQ(previews, 0u);
    EXPECT_EQ(opener->enumFileType, 999);
    EXPECT_EQ(boxTitle(), "(none)");
}

TEST_F(CaddraScreenTest, DownloadingToThePhone) {
    show({{"nodes", {node("a.txt", 10, 300), node("b.txt", 20, 200)}}});
    engine.nextTaskId = 41;
    OZR_TASK_INFO info{};
    std::snprintf(info.file_name, sizeof info.file_name, "%s", "a.txt");
    info.file_size = 10;
    engine.taskInfo[41] = info;
    expand(0);
    ASSERT_TRUE(driver.tap(cell(0)->downloadBtn));
    driver.runUntilIdle();
    ASSERT_EQ(engine.createdTasks.size(), 1u);
    EXPECT_EQ(engine.createdTasks[0].fileName, "a.txt");
    EXPECT_NE(tabs->view()->viewWithTag(kFlyingViewTag), nullptr) << "the icon flies to the local tab";
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_EQ(boxTitle(), "(none)");
    driver.advance(2);

    struct Case {
        const char* what;
        std::function<void()> set;
        const char* message;
    };
    const Case cases[] = {
        {"task exists", [&] { engine.setStatus("ozr_create_task", 102409); }, "该文件已经下载到本地"},
        {"file exists", [&] { engine.setStatus("ozr_create_task", 102416); }, "该文件已经下载到本地"},
        {"other", [&] { engine.setStatus("ozr_create_task", 102401); }, "下载失败，请重试"},
        {"disk full", [&] { g_freeBytes = 5; }, "本地空间不足，请清理后重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.setStatus("ozr_create_task", 0);
        g_freeBytes = 1ULL << 40;
        c.set();
        expand(1);
        ASSERT_TRUE(driver.tap(cell(1)->downloadBtn));
        driver.runUntilIdle();
        EXPECT_EQ(boxTitle(), c.message);
        QECommonKits::killCurrentMessageBox();
        expand(1);
    }
    // Only the first start added a row to the local list.
    EXPECT_EQ(qe_globalClassObject<FZLocalData>()->marTaskList.size(), 1u);
}

TEST_F(CaddraScreenTest, MobileDataProtectionStopsOpeningAndDownloading) {
    show({{"nodes", {node("a.txt", 10, 300)}}});
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    network(2);
    seen.clear();
    tapRow(0);
    EXPECT_EQ(boxTitle(), "");
    EXPECT_TRUE(UIDriver::findText("已开启3G流量保护，是否去更改设置？"));
    QECommonKits::killCurrentMessageBox();
    expand(0);
    ASSERT_TRUE(driver.tap(cell(0)->downloadBtn));
    driver.runUntilIdle();
    EXPECT_TRUE(UIDriver::findText("已开启3G流量保护，是否去更改设置？"));
    QECommonKits::killCurrentMessageBox();
    EXPECT_TRUE(engine.createdTasks.empty());
    EXPECT_TRUE(named(kFZNotificationRspOpenCaddraFile).empty());
    EXPECT_TRUE(requests("download").empty());
}

TEST_F(CaddraScreenTest, GuideSignInAndSignOut) {
    NSUserDefaults::standardUserDefaults()->removeObjectForKey("FirstShowCaddraView");
    show({{"nodes", {node("a.txt", 10, 300)}}});
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("FirstShowCaddraView"));
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->objectForKey("FirstShowCaddraView").isNil());
    // A failed sign-in changes nothing; a good one refreshes with promoter 1.
    NSNotificationCenter_FZ::postNotificationName(
        kFZNotificationRspLogin, Value(NSError_FZ::errorWithDomain("FZLogicErrorDomain", -1, "x")), nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(requests("list").size(), 1u);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);
    ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList, 2));
    EXPECT_EQ(requests("list").size(), 2u);
    caddra()->marCaddraList.clear();
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(table()->numberOfRowsInSection(0), 0);
}

}  // namespace
