// The file-box list screen over the file-box logic and the loopback platform
// fake, driven on the UI driver: the list and the failed uploads, the empty
// view, expanding rows, the row's cell, deletion through the sheet, opening
// online under the overlay (the size limit, unknown types, the cancel box, a
// row scrolled away), downloading to the phone with its messages and
// uploading a picture of the album stand-in through the picker. PNGs of the
// list with an expanded row and a failed upload, of the empty view, of the
// picker over the shrunk, masked tabs and of the upload indicator
// (NIMBERA_UI_SNAPSHOT_DIR).
#include "cloud/CaddraViewController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "account/FZAccountNotifications.h"
#include "caddra_test_support.h"
#include "cloud/CaddraCell.h"
#include "cloud/CaddraViewController_test_hooks.h"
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
#include "core/QECommonKits_FZ_test_hooks.h"
#include "core/RootViewController.h"
#include "platform/user_defaults.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/ALAssetsLibrary.h"
#include "ui/UIApplication.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UIImagePickerController.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"
#include "ui_testing/UITestDriver.h"

namespace {

using caddra_test::CaddraTest;
using caddra_test::node;
using nlohmann::json;

// A global, so that the plain function handed to the download hook can return a value the tests
// change between two downloads.
uint64_t g_freeBytes = 0;
uint64_t freeBytes() { return g_freeBytes; }

class CaddraScreenTest : public CaddraTest {
  protected:
    // The base fixture goes first, since the logic centre and the file-box data used below come
    // from it. The shared objects keep their contents from one test to the next, so the lists and
    // flags the screen reads are set to a known state before any screen exists.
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
        // A missing key marks the first showing and a stored false a later one:
        // GuideSignInAndSignOut removes the key and finds false stored after the screen has shown.
        // Storing false here keeps the first-use handling out of the other tests.
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowCaddraView");
        caddra()->marCaddraList.clear();
        caddra()->marFailedList.clear();
        qe_globalClassObject<FZAppData>()->b3GProtected = false;
        centre->setLocalLogic(nullptr);
        qe_globalClassObject<FZLocalData>()->marTaskList.clear();
        // 1 TiB, far more than any file in these tests, so a download fails for lack of space only
        // where a test lowers the value.
        g_freeBytes = 1ULL << 40;
        FZModularDownload_setFreeDiskSpaceSource(freeBytes);
        ALAssetsLibrary::reset();
    }
    // The window and the controllers go before the delegate and the base fixture, so no screen is
    // left to answer while the services it works with are taken down.
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        // A test's encoder may capture that test's locals by reference, as the one that counts
        // encodings does, so it must not stay installed once the test body has returned.
        CaddraViewController_setJpegEncoder(nullptr);
        QECommonKits_FZ_setClock(nullptr);
        ALAssetsLibrary::reset();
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
        // The fake has to be listening before the view loads, because loading the view sends the
        // first list request.
        startFake(config);
        screen = std::make_shared<CaddraViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        tabs = std::make_shared<RootViewController>();
        // The screen's navigation is the first of three tabs; plain controllers fill the other two
        // so that the bar has its full set.
        tabs->setViewControllers({nav, std::make_shared<UIViewController>(), std::make_shared<UIViewController>()});
        // The UI layer learns of the tabs and the screen before the window shows them, so code
        // that looks them up during loading finds them.
        app->objUILayer->rootVC = tabs;
        app->objUILayer->caddraVC = screen;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        // The list comes over a real socket, so running the loop until idle is not enough; the
        // reply's notification has to arrive. The virtual second after it lets animations finish
        // before a test looks at the screen.
        ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
        driver.advance(1);
    }
    // The screen holds its table weakly, so the pointer is good only while the screen's view keeps
    // the table alive.
    UITableView* table() const { return screen->tableView.lock().get(); }
    // The table has a cell only for a row that is in view; for a row scrolled away this returns
    // null. Callers scroll to the row first.
    CaddraCell* cell(long row) const {
        return dynamic_cast<CaddraCell*>(table()->cellForRowAtIndexPath(NSIndexPath{0, row}).get());
    }
    void scrollTo(long row) {
        table()->scrollToRowAtIndexPath(NSIndexPath{0, row}, UITableViewScrollPositionNone, false);
        driver.runUntilIdle();
    }
    // Presses the row's arrow, which works as a toggle: on a row that is already expanded this
    // call collapses it. Tests that loop over one row have to keep track of its state.
    void expand(long row) {
        scrollTo(row);
        ASSERT_TRUE(cell(row));
        cell(row)->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
        driver.runUntilIdle();
    }
    // Calls the selection handler directly instead of sending a touch, so the result does not
    // depend on where in the row a finger would land.
    void tapRow(long row) {
        scrollTo(row);
        screen->didSelectRowAtIndexPath(table(), NSIndexPath{0, row});
        driver.runUntilIdle();
    }
    // "(none)" means that no box is up. An empty string means a box without a title, which is what
    // the mobile-data question uses.
    static std::string boxTitle() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box ? box->title() : std::string("(none)");
    }
    // Asks the screen for each cell, not the table, so rows out of view are included too. With
    // cell() the rows below the visible part would come back null.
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
        // Sizes and ages both follow i: file0.txt has 1000 bytes and is an hour old, file9.pdf has
        // 7300 bytes and is ten hours old. The endings repeat after five, so file5 is a .txt
        // again.
        for (int i = 0; i < 10; ++i)
            nodes.push_back(node("file" + std::to_string(i) + kinds[i % 5], 1000 + 700 * i, now - 3600 * (i + 1)));
        // The fourth argument, 4, is what makes the entry a failed upload; the screen lists it
        // after the finished files.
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
    // Ten files and the one failed upload share a single section.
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
    // An expanded row is 127 points high and a collapsed one 70, so the height shows whether the
    // table has really taken the change over.
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 4}).size.height, 127);
    // The log of reloads grows through the whole test, so its size is noted before a press and the
    // new entries are read from there.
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
    // Within the joint reload the row being expanded comes first and the row being collapsed
    // second.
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
    // The failed entry was put into the list by hand without any reply to announce it, so the
    // screen has to be told to look again.
    screen->updateNoFileState();
    EXPECT_FALSE(table()->tableHeaderView());
}

TEST_F(CaddraScreenTest, CellOfAListEntryAndOfAFailedUpload) {
    const std::string longName(60, 'x');
    // Later times come first, so 100 and 50 give rows 0 and 1, and the failed upload follows as
    // row 2. The long name has 64 characters with its ending, too many for one line, hence a label
    // height of 35 instead of 16.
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
    // With both buttons shown, download starts at 52 and delete at 212, which leaves 320 - 212 -
    // 56 = 52 points on the right as well. A failed upload has nothing to download, so its delete
    // button stands alone in the middle, at (320 - 56) / 2 = 132.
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
        // The arrow carries its row number as its tag, so a cell that is used again for another
        // row must get a new one.
        EXPECT_EQ(c->stretchBtn->tag(), r.row);
        // The cell's built-in label stays hidden but holds the same name as the visible label.
        EXPECT_TRUE(c->textLabel()->isHidden());
        EXPECT_EQ(c->textLabel()->text(), c->filenameLb->text());
        const std::string detail = c->detailLb->text();
        if (!r.detailEnd.empty())
            EXPECT_EQ(detail.substr(detail.size() - r.detailEnd.size()), r.detailEnd);
        else
            EXPECT_NE(detail.find("  |  "), std::string::npos) << detail;
        // Checks both directions: the failure text is there for the failed upload and absent for
        // the two finished files.
        EXPECT_EQ(c->detailLb->text().find("上传失败") != std::string::npos, !r.download);
        // The type's icon (or its kind in words when the skin has none).
        EXPECT_TRUE(c->fileTypeIV->image() || c->typeMark->text() == r.kind) << c->typeMark->text();
    }
}

TEST_F(CaddraScreenTest, DeletingTheExpandedRowThroughTheSheet) {
    show({{"nodes", {node("a.txt", 10, 300), node("b.txt", 20, 200), node("c.txt", 30, 100)}}});
    // Deletes the expanded row on purpose, since that is the case in which the remembered expanded
    // row would point at another file afterwards.
    expand(1);
    ASSERT_TRUE(driver.tap(cell(1)->deleteBtn));
    driver.advance(1);
    EXPECT_TRUE(UIDriver::findText("确定删除此文件吗？"));
    ASSERT_TRUE(driver.tap("取消"));
    driver.advance(1);
    // Cancelling the sheet must leave the service unasked, not just the row in place.
    EXPECT_TRUE(requests("rm").empty());

    ASSERT_TRUE(driver.tap(cell(1)->deleteBtn));
    driver.advance(1);
    ASSERT_TRUE(driver.tap("确定"));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile));
    driver.advance(1);
    ASSERT_EQ(requests("rm").size(), 1u);
    // The fake logs a request's body as a string inside its own JSON, so the body needs a second
    // parse. The path is the file name after a slash.
    EXPECT_EQ(json::parse(requests("rm")[0]["body"].get<std::string>())["actions"][0]["path"], "/b.txt");
    EXPECT_EQ(rowNames(), (std::vector<std::string>{"a.txt", "c.txt"}));
    // Once b.txt is gone, c.txt moves up to row 1. An expanded row still remembered as 1 would
    // open c.txt without a press.
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_FALSE(UIDriver::findText("正在删除..."));

    // The last two go: the empty view.
    for (size_t n = 2; n <= 3; ++n) {
        // The remaining files are taken from the top each time, so row 0 is first a.txt and then
        // c.txt. The wait counts replies since the start of the test, and the first deletion was
        // number 1, so n starts at 2.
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
    // 20 x 1024 x 1024 = 20971520, so the first file sits exactly on the limit and the second is
    // one byte over it. The times put them in rows 0, 1 and 2. The delay holds the download back
    // long enough for the overlay to be checked.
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
    // The fields are copied at the moment the notification comes, so what the opener holds later
    // doesn't matter. The address of token only identifies this observer for its removal.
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
    // While a file is being opened the tab bar takes no touches, so the user can't leave the
    // screen halfway; it has to come back when the reply is in.
    EXPECT_FALSE(tabs->tabBar()->isUserInteractionEnabled());
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    driver.advance(1);
    EXPECT_TRUE(screen->loadingSuperView()->isHidden());
    EXPECT_TRUE(tabs->tabBar()->isUserInteractionEnabled());
    EXPECT_EQ(requests("download").size(), 1u);
    ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    auto buffer = qe_globalClassObject<FZBufferData>();
    // The preview reports back on its own, after the reply that ended the overlay, so it needs a
    // wait of its own.
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }, 30));
    // The observer writes into a local of this test and has to be gone before the test ends.
    NSNotificationCenter::defaultCenter().removeObserver(&token);
    EXPECT_EQ(opened[0].name, "exact.txt");
    EXPECT_EQ(opened[0].size, 20971520u);
    EXPECT_EQ(opened[0].type, buffer->uFileType);
    auto play = qe_globalClassObject<FZPlayData>();
    EXPECT_EQ(play->iPlayType, 1);
    EXPECT_EQ(play->strVideoName, "exact.txt");
    // The play data must point to the very file the download put into the cache, not to a second
    // copy or to the address of the online one.
    EXPECT_EQ(play->strLocalUrl, buffer->strBufferFilePath);
    EXPECT_EQ(play->strCid, caddra()->marCaddraList[0]->strCid);

    // One byte more: 413, nothing fetched, nothing recorded.
    QECommonKits::killCurrentMessageBox();
    report->events.clear();
    // From here the open is asked for directly with the entry, so each refusal is tested without
    // the row handling around it.
    screen->openFileWithData(caddra()->marCaddraList[1], NSIndexPath{0, 1});
    EXPECT_EQ(boxTitle(), "文件太大，建议取回本地后查看");
    // The size is checked before the event is recorded. The unknown type below is refused later,
    // after event 6 has been recorded, so the order of the two checks shows in the report.
    EXPECT_TRUE(report->events.empty());
    QECommonKits::killCurrentMessageBox();
    // Type 0: event 6 is recorded, 414, nothing asked of the logic.
    caddra()->marCaddraList[2]->iType = 0;
    report->events.clear();
    // Forgets the successful open above, so that the count of one below belongs to the refused
    // open alone.
    seen.clear();
    screen->openFileWithData(caddra()->marCaddraList[2], NSIndexPath{0, 2});
    driver.runUntilIdle();
    EXPECT_EQ(report->events, (std::vector<int64_t>{6}));
    EXPECT_EQ(boxTitle(), "未知类型，无法打开");
    ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    // The refusal also goes out as a notification with an error, so listeners other than the
    // message box learn of it.
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error()->code(), -21);
    QECommonKits::killCurrentMessageBox();
    // Still the one request of the first file: neither refusal reached the service.
    EXPECT_EQ(requests("download").size(), 1u);
}

TEST_F(CaddraScreenTest, CancellingAnOpenThroughTheBoxShowsNothing) {
    // The delay keeps the download running while the overlay is tapped and the question answered;
    // a quick reply would end the overlay first.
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
    // A cancelled open still sends its reply, with the error -11. The screen has to tell this code
    // from a real failure and show no message for it.
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error()->code(), -11);
    EXPECT_EQ(boxTitle(), "(none)");
    EXPECT_TRUE(screen->loadingSuperView()->isHidden());
    EXPECT_TRUE(tabs->tabBar()->isUserInteractionEnabled());
    // The opener would hold the file's type if one had been handed over, as in the successful
    // case; 999 shows that none was.
    EXPECT_EQ(opener->enumFileType, 999);
}

TEST_F(CaddraScreenTest, AnOpenFinishingOffScreenOpensNothing) {
    json config = tenAndAFailure();
    // Gives the test time to scroll the row away before the reply arrives.
    config["replies"] = {{"download", {{"delay", 2}}}};
    show(config);
    int token = 0;
    size_t previews = 0;
    NSNotificationCenter::defaultCenter().addObserver(
        &token, [&](const NSNotification&) { ++previews; }, kFZNotificationOpenFileFinished);
    tapRow(0);
    // Eleven rows of 70 points make 770, much more than the table can show, so moving to the end
    // takes row 0 out of view.
    table()->setContentOffset(CGPointMake(0, table()->contentSize().height - table()->bounds().size.height));
    driver.runUntilIdle();
    // Makes sure that the row has really lost its cell; otherwise the rest would only test an
    // ordinary open.
    ASSERT_FALSE(table()->cellForRowAtIndexPath(NSIndexPath{0, 0}));
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    driver.advance(1);
    // The download itself succeeds. It is the screen that drops the result because the row is no
    // longer in view.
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
    // The number given to the next task and the key of the prepared task info must be the same, or
    // the engine would have no name and size for the task it creates.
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
    // The flying icon exists only while its animation runs, so it is looked for before the clock
    // is moved on; two virtual seconds further down it has landed.
    EXPECT_NE(tabs->view()->viewWithTag(kFlyingViewTag), nullptr) << "the icon flies to the local tab";
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_EQ(boxTitle(), "(none)");
    driver.advance(2);

    struct Case {
        const char* what;
        std::function<void()> set;
        const char* message;
    };
    // Two different engine codes lead to the same text, because for the user both mean that the
    // file is already there. Any other code falls to the general message. In the last case 5 free
    // bytes are fewer than the 20 of b.txt.
    const Case cases[] = {
        {"task exists", [&] { engine.setStatus("ozr_create_task", 102409); }, "该文件已经下载到本地"},
        {"file exists", [&] { engine.setStatus("ozr_create_task", 102416); }, "该文件已经下载到本地"},
        {"other", [&] { engine.setStatus("ozr_create_task", 102401); }, "下载失败，请重试"},
        {"disk full", [&] { g_freeBytes = 5; }, "本地空间不足，请清理后重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a working engine and ample space. Without this the code 102401
        // would still be set in the disk-full case and the wrong cause would be tested.
        engine.setStatus("ozr_create_task", 0);
        g_freeBytes = 1ULL << 40;
        c.set();
        expand(1);
        ASSERT_TRUE(driver.tap(cell(1)->downloadBtn));
        driver.runUntilIdle();
        EXPECT_EQ(boxTitle(), c.message);
        QECommonKits::killCurrentMessageBox();
        // A start that fails leaves the row expanded, unlike a successful one. This press
        // collapses it, so that the expand at the top of the next round opens the row instead of
        // closing it.
        expand(1);
    }
    // Only the first start added a row to the local list.
    EXPECT_EQ(qe_globalClassObject<FZLocalData>()->marTaskList.size(), 1u);
}

TEST_F(CaddraScreenTest, MobileDataProtectionStopsOpeningAndDownloading) {
    show({{"nodes", {node("a.txt", 10, 300)}}});
    // The protection and the network are set after the list has loaded, so only the opening and
    // the download meet them.
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    network(2);
    seen.clear();
    tapRow(0);
    // The box is up but has no title, as its question is in the message text; without a box this
    // would be "(none)".
    EXPECT_EQ(boxTitle(), "");
    EXPECT_TRUE(UIDriver::findText("已开启3G流量保护，是否去更改设置？"));
    QECommonKits::killCurrentMessageBox();
    expand(0);
    ASSERT_TRUE(driver.tap(cell(0)->downloadBtn));
    driver.runUntilIdle();
    EXPECT_TRUE(UIDriver::findText("已开启3G流量保护，是否去更改设置？"));
    QECommonKits::killCurrentMessageBox();
    // Asking the question is not enough: neither the engine, nor the open logic, nor the service
    // may have been asked for the file.
    EXPECT_TRUE(engine.createdTasks.empty());
    EXPECT_TRUE(named(kFZNotificationRspOpenCaddraFile).empty());
    EXPECT_TRUE(requests("download").empty());
}

TEST_F(CaddraScreenTest, GuideSignInAndSignOut) {
    // Takes back the value SetUp stored, so this test alone sees a first showing.
    NSUserDefaults::standardUserDefaults()->removeObjectForKey("FirstShowCaddraView");
    show({{"nodes", {node("a.txt", 10, 300)}}});
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("FirstShowCaddraView"));
    // boolForKey also gives false for a key that is missing, so only this second check proves that
    // the screen has stored a value.
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->objectForKey("FirstShowCaddraView").isNil());
    // A failed sign-in changes nothing; a good one refreshes with promoter 1.
    NSNotificationCenter_FZ::postNotificationName(
        kFZNotificationRspLogin, Value(NSError_FZ::errorWithDomain("FZLogicErrorDomain", -1, "x")), nullptr);
    driver.runUntilIdle();
    // Still the one request of the first load.
    EXPECT_EQ(requests("list").size(), 1u);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
    // Read without running the loop first, so the promoter has to be set while the notification is
    // being delivered, before the list request's reply can come.
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);
    ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList, 2));
    EXPECT_EQ(requests("list").size(), 2u);
    // The test empties the list itself, so what is checked is that signing out makes the table
    // read it again.
    caddra()->marCaddraList.clear();
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(table()->numberOfRowsInSection(0), 0);
}

// ---- uploading a picture of the album ----

// A picture of the album: a colour wash with a darker band, w x h pixels.
std::shared_ptr<UIImage> albumPicture(int w, int h, int hue) {
    // The cast comes before the multiplication, so the size is worked out as size_t and can't
    // overflow an int.
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            // For a height of 480 the band covers the rows 161 to 239, as both bounds are
            // exclusive.
            const bool band = y > h / 3 && y < h / 2;
            // The hue shifts the red channel and wraps at 256, so pictures made with different
            // hues differ. In the blue channel it takes away at most 99, which keeps the value at
            // 101 or more.
            p[0] = static_cast<uint8_t>((x * 255 / w + hue) % 256);
            p[1] = static_cast<uint8_t>((y * 255 / h) / (band ? 2 : 1));
            p[2] = static_cast<uint8_t>(band ? 60 : 200 - hue % 100);
            // With full alpha, premultiplied and plain colour values are the same, so the bytes
            // need no further scaling.
            p[3] = 255;
        }
    return UIImage::imageWithPremultipliedRGBA(rgba.data(), w, h, w * 4);
}

class CaddraUploadTest : public CaddraScreenTest {
  protected:
    // The list with one entry, the album with the named pictures.
    void showWithAlbum(json config, const std::vector<std::string>& pictureNames) {
        // The configuration is a copy, so setting its nodes does not touch the caller's. Any nodes
        // the caller gave are replaced.
        config["nodes"] = {node("a.txt", 10, 300)};
        int hue = 0;
        // The pictures get the hues 70, 140 and so on. They are added in order, so the nth name is
        // the nth picture pick() chooses.
        for (const std::string& name : pictureNames) ALAssetsLibrary::addPhoto(albumPicture(640, 480, hue += 70), name);
        show(config);
    }
    void openPicker() {
        ASSERT_TRUE(driver.tap("上传"));
        driver.advance(0.5);
        ASSERT_TRUE(screen->imgPickerVC());
        ASSERT_EQ(nav->presentedViewController(), screen->imgPickerVC());
    }
    // The album's pictures; then picture n (from 1).
    void pick(int n) {
        // The picker stays open after an upload and still shows the album's pictures. Two
        // controllers on its stack mean that the album is already open, so a later pick goes
        // straight to the picture.
        if (screen->imgPickerVC()->viewControllers().size() < 2) {
            ASSERT_TRUE(driver.tap("相机胶卷"));
            driver.advance(0.5);
        }
        ASSERT_TRUE(driver.tap("照片 " + std::to_string(n)));
    }
    // Runs the loop, a second of the virtual clock at a time, until done.
    bool settleUntil(const std::function<bool()>& done, int seconds = 30) {
        // Two clocks have to move: the loop waits for replies from the fake, and the virtual clock
        // lets timers such as the next status query come due. Waiting on only one of them would
        // leave an upload stuck. The last check after the loop catches what the final step brought
        // about.
        for (int i = 0; i < seconds; ++i) {
            if (waitUntil(done, 0.5)) return true;
            driver.advance(1);
        }
        return done();
    }
    bool uploadIndicatorShown() const { return UIDriver::findText("正在上传...") != nullptr; }
    std::string addfilePath(size_t i = 0) const {
        // at() throws when there is no such request, so a missing commit fails the test instead of
        // reading past the end.
        return json::parse(requests("addfile").at(i)["body"].get<std::string>())["actions"][0]["path"];
    }
};

TEST_F(CaddraUploadTest, PickingAPictureUploadsItAsJpegAndRefreshesWhenDone) {
    // The three states are the answers to three status queries in turn: the first two leave the
    // upload running and the third ends it.
    showWithAlbum({{"expect_jpeg", true}, {"query_states", {0, 2, 4}}}, {"IMG_0007.PNG", "IMG_0008.JPG"});
    // Noted before the picker shrinks the tabs, to compare with once they are back.
    const CGRect tabsFrame = tabs->view()->frame();
    openPicker();
    // The tabs shrink under the half-dark mask; the picker's album list has
    // the skinned back button and no cancel button of its own.
    ASSERT_TRUE(screen->maskView());
    EXPECT_EQ(screen->maskView()->superviewPtr(), tabs->view().get());
    EXPECT_FLOAT_EQ(screen->maskView()->alpha(), 0.5);
    EXPECT_EQ(tabs->view()->transform(), CGAffineTransformMakeScale(0.8, 0.8));
    EXPECT_EQ(UIApplication::sharedApplication()->statusBarStyle(), UIStatusBarStyleBlackOpaque);
    auto albums = screen->imgPickerVC()->topViewController();
    ASSERT_TRUE(albums->navigationItem()->leftBarButtonItem());
    // The upload indicator has a cancel button with the same text. Its absence now is what lets
    // the later check for that text prove that the indicator has brought it.
    EXPECT_FALSE(UIDriver::findText("取消"));
    EXPECT_TRUE(UIDriver::findText("相机胶卷"));
    driver.snapshot("caddra_screen_picker");
    // What lies under the picker: the shrunk tabs under the mask.
    UIView* pickerHolder = screen->imgPickerVC()->view()->superviewPtr();
    ASSERT_TRUE(pickerHolder);
    pickerHolder->setHidden(true);
    driver.runUntilIdle();
    driver.snapshot("caddra_screen_picker_masked_tabs");
    pickerHolder->setHidden(false);
    driver.runUntilIdle();

    // The album's pictures: a back button to the album list, no cancel.
    ASSERT_TRUE(driver.tap("相机胶卷"));
    driver.advance(0.5);
    ASSERT_EQ(screen->imgPickerVC()->viewControllers().size(), 2u);
    EXPECT_TRUE(screen->imgPickerVC()->topViewController()->navigationItem()->leftBarButtonItem());
    EXPECT_FALSE(UIDriver::findText("取消"));
    pick(1);
    // JPEG bytes under the picked name with the extension of those bytes.
    ASSERT_TRUE(settleUntil([&] { return !requests("upload").empty(); }));
    // The picture was picked as a PNG, but the bytes sent are JPEG, so the name's ending changes
    // with them.
    EXPECT_EQ(addfilePath(), "/IMG_0007.JPG");
    EXPECT_EQ(requests("upload")[0]["problems"], json::array());
    // A JPEG begins with the bytes FF D8 FF, which are the first six hex digits of the logged
    // magic.
    EXPECT_EQ(requests("upload")[0]["magic"].get<std::string>().substr(0, 6), "ffd8ff");
    EXPECT_TRUE(uploadIndicatorShown());
    EXPECT_TRUE(UIDriver::findText("取消")) << "the indicator's cancel";
    driver.advance(0.3);
    driver.snapshot("caddra_screen_uploading");

    // States 0 and 2 keep the indicator; 4 ends it and refreshes the list.
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryUploadStatus, 1));
    EXPECT_EQ(upload()->iStatus, 0);
    EXPECT_TRUE(uploadIndicatorShown());
    // The next status query is due only after time has passed on the virtual clock, so each
    // further reply needs such a step before it can be waited for.
    driver.advance(1);
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryUploadStatus, 2));
    EXPECT_EQ(upload()->iStatus, 2);
    EXPECT_TRUE(uploadIndicatorShown());
    EXPECT_TRUE(screen->bUploading());
    // Counted before the final state arrives, because the refresh follows on its own and could be
    // logged before a later count.
    const size_t lists = requests("list").size();
    driver.advance(1);
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryUploadStatus, 3));
    EXPECT_EQ(upload()->iStatus, 4);
    EXPECT_FALSE(screen->bUploading());
    // The upload's flag drops with the reply itself; the indicator is given another second to
    // leave the screen.
    driver.advance(1);
    EXPECT_FALSE(uploadIndicatorShown());
    EXPECT_FALSE(screen->bUploading());
    EXPECT_FALSE(UIDriver::findText("取消"));
    // The refresh after an upload is recorded with promoter 3, while the one after signing in uses
    // 1.
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 3);
    ASSERT_TRUE(settleUntil([&] { return requests("list").size() > lists; }));
    // The fake logs the list request before the screen has handled the reply, so the new row needs
    // a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return rowNames().size() == 2; }, 10));
    EXPECT_EQ(rowNames(), (std::vector<std::string>{"IMG_0007.JPG", "a.txt"})) << "newest first";
    // The picker stays open for the next picture.
    EXPECT_EQ(nav->presentedViewController(), screen->imgPickerVC());
    EXPECT_EQ(boxTitle(), "(none)");
    // The fake notes what it finds wrong with a request in that request's problems; the list must
    // be empty for every request of the whole upload.
    for (const json& r : requests()) EXPECT_EQ(r["problems"], json::array()) << r.dump();

    // Leaving the picker by its back button: the tabs come back to their
    // size; the mask goes when the 0.3 s have passed.
    ASSERT_TRUE(
        driver.tap(screen->imgPickerVC()->topViewController()->navigationItem()->leftBarButtonItem()->customView()));
    // The first tap leads from the pictures back to the album list, and only the second one leaves
    // the picker. In between the new top screen needs time to slide in, as its own back button is
    // the one to be tapped next.
    driver.advance(0.5);
    ASSERT_TRUE(
        driver.tap(screen->imgPickerVC()->topViewController()->navigationItem()->leftBarButtonItem()->customView()));
    EXPECT_EQ(tabs->view()->transform(), CGAffineTransformIdentity);
    // Just past the 0.3 seconds, so a mask that stays any longer is noticed.
    driver.advance(0.31);
    EXPECT_FALSE(screen->maskView());
    EXPECT_EQ(tabs->view()->frame(), tabsFrame);
    driver.advance(0.5);
    EXPECT_FALSE(nav->presentedViewController());
}

TEST(CaddraUploadNames, TheNameFollowsTheBytesAndKeepsOnlyTheLastComponent) {
    // Only the leading bytes tell the two formats apart; the byte after them is there as mere
    // content.
    const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 1};
    const std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 1};
    struct Case {
        std::string picked;
        bool isJpeg;
        std::string name;
    };
    // Only what follows the last slash counts, and only its last ending is replaced:
    // "my.holiday.jpg" keeps "my.holiday". The dot at the start of ".hidden" begins a name and not
    // an ending. Where no usable name is left, as for "", ".", ".." or "folder/", the name is
    // built from the seconds, here FZ_1700000000.
    const Case cases[] = {
        {"IMG_0001.JPG", true, "IMG_0001.JPG"},
        {"IMG_0002.PNG", true, "IMG_0002.JPG"},
        {"IMG_0003.jpeg", false, "IMG_0003.PNG"},
        {"photo", true, "photo.JPG"},
        {"my.holiday.jpg", true, "my.holiday.JPG"},
        {".hidden", true, ".hidden.JPG"},
        {"", true, "FZ_1700000000.JPG"},
        {"", false, "FZ_1700000000.PNG"},
        {"../../etc/passwd.png", true, "passwd.JPG"},
        {"/var/mobile/DCIM/IMG_9.JPG", true, "IMG_9.JPG"},
        {"albums/..", true, "FZ_1700000000.JPG"},
        {".", true, "FZ_1700000000.JPG"},
        {"..", true, "FZ_1700000000.JPG"},
        {"folder/", true, "FZ_1700000000.JPG"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaddraViewController::uploadFileName(c.picked, "1700000000", c.isJpeg ? jpeg : png), c.name)
            << "\"" << c.picked << "\"";
}

TEST_F(CaddraUploadTest, APictureWithoutANameAndThePngFallback) {
    // A fixed clock makes the name built from the time predictable.
    QECommonKits_FZ_setClock([] { return int64_t{1700000123}; });
    showWithAlbum({}, {"", "sunset.jpg"});
    openPicker();
    // No name: "FZ_<seconds>.JPG" with JPEG bytes.
    pick(1);
    // It waits for the upload to end as well, because a second pick during an upload is ignored.
    ASSERT_TRUE(settleUntil([&] { return !requests("upload").empty() && !screen->bUploading(); }));
    EXPECT_EQ(addfilePath(0), "/FZ_1700000123.JPG");
    EXPECT_EQ(requests("upload")[0]["magic"].get<std::string>().substr(0, 6), "ffd8ff");
    // JPEG encoding fails: the PNG bytes go under ".PNG".
    CaddraViewController_setJpegEncoder([](const UIImage*, CGFloat) { return std::vector<uint8_t>(); });
    pick(2);
    ASSERT_TRUE(settleUntil([&] { return requests("upload").size() == 2 && !screen->bUploading(); }));
    EXPECT_EQ(addfilePath(1), "/sunset.PNG");
    // The four bytes 89 50 4E 47 open every PNG file, so the content matches the .PNG name of the
    // fallback.
    EXPECT_EQ(requests("upload")[1]["magic"], "89504e47");
    for (const json& r : requests()) EXPECT_EQ(r["problems"], json::array()) << r.dump();
    EXPECT_EQ(boxTitle(), "(none)");
}

TEST_F(CaddraUploadTest, CancellingTheTransferShowsNothingAndCancelsItsTransaction) {
    // The only query state is 2, which never ends an upload, and the transfer is delayed, so it is
    // certain to be still running when it is cancelled.
    showWithAlbum({{"query_states", {2}}, {"replies", {{"upload", {{"delay", 3}}}}}}, {"IMG_1.JPG"});
    openPicker();
    pick(1);
    // The cancel request has to name the transaction, so the tap waits until the service has given
    // one out.
    ASSERT_TRUE(settleUntil([&] { return upload()->strTransactionId == "tx1"; }));
    ASSERT_TRUE(uploadIndicatorShown());
    ASSERT_TRUE(driver.tap("取消"));
    ASSERT_TRUE(waitRequests("cancel", 1));
    EXPECT_EQ(json::parse(requests("cancel")[0]["body"].get<std::string>())["transaction_id"], "tx1");
    ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile, 2));
    // The last add reply carries -11, the same code as a cancelled open, and again it leads to no
    // message.
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile).back().error()->code(), -11);
    driver.advance(1);
    EXPECT_FALSE(uploadIndicatorShown());
    EXPECT_FALSE(screen->bUploading());
    EXPECT_EQ(boxTitle(), "(none)");
}

TEST_F(CaddraUploadTest, ASecondPickWhileEncodingOrUploadingIsIgnored) {
    // Atomics, because the encoder runs on another thread while the test's thread goes on to pick
    // the second picture.
    std::atomic<bool> release{false};
    std::atomic<int> encodings{0};
    CaddraViewController_setJpegEncoder([&](const UIImage* image, CGFloat quality) {
        ++encodings;
        // Holds the encoder until the test lets it go, but for no more than 2000 x 5 ms = 10
        // seconds, so a failed test can't hang.
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return UIImageJPEGRepresentation(image, quality);
    });
    showWithAlbum({{"query_states", {2}}}, {"first.jpg", "second.jpg"});
    openPicker();
    pick(1);
    // The second pick has to fall into the encoding, so the test first makes sure that it has
    // begun.
    ASSERT_TRUE(waitUntil([&] { return screen->bImageToData_ing(); }, 10));
    pick(2);
    release = true;
    ASSERT_TRUE(settleUntil([&] { return !requests("upload").empty(); }));
    // The second pick was dropped before it reached the encoder, not merely before its upload.
    EXPECT_EQ(encodings, 1);
    ASSERT_TRUE(screen->bUploading());
    // The indicator holds the pictures still; the picker hands one in anyway.
    const auto second = ALAssetsLibrary::photos()[1];
    // Hands the picture straight to the picker's handler, past the indicator that covers the
    // screen, so the screen's own check is what has to refuse it.
    screen->imgPickerVC()->pickForTest(
        Value(ValueDictionary{{UIImagePickerControllerOriginalImage, Value(second->image())},
                              {UIImagePickerControllerReferenceURL, Value(second->url())}}));
    driver.advance(2);
    // The result is not used: this only gives a wrong second upload time to show up before the
    // count is checked.
    waitUntil([&] { return requests("addfile").size() > 1; }, 1);
    ASSERT_EQ(requests("addfile").size(), 1u);
    EXPECT_EQ(addfilePath(), "/first.JPG");
    EXPECT_EQ(encodings, 1);
    // With state 2 as the only answer the upload would never end by itself, so it is cancelled
    // before the test finishes.
    ASSERT_TRUE(driver.tap("取消"));
    ASSERT_TRUE(waitRequests("cancel", 1));
}

TEST_F(CaddraUploadTest, UploadFailuresShowTheirMessages) {
    showWithAlbum({}, {"IMG_1.JPG"});
    struct Case {
        const char* what;
        json config;
        std::function<void()> before, after;
        const char* message;  // "" for none
        bool committed;
    };
    // committed tells whether the commit request is expected to reach the service, which is also
    // true when the service refuses it with a 500. In the third case only 1000 bytes are left
    // below 5 GiB, too few for the picture. A failed status query shows no message, since the file
    // has been handed over by then.
    const Case cases[] = {
        {"the album may not be read", json::object(), [] { ALAssetsLibrary::setAccessAllowed(false); },
         [] { ALAssetsLibrary::setAccessAllowed(true); }, "无法获取相册，需要用户开启授权", false},
        {"no network", json::object(), [&] { network(0); }, [&] { network(1); }, "无网络连接", false},
        {"no room left", {{"used", 5368709120ULL - 1000}}, nullptr, nullptr, "网盘空间已满，请清理后重试", false},
        {"the commit refused",
         {{"replies", {{"addfile", {{"status", 500}, {"body", "x"}}}}}},
         nullptr,
         nullptr,
         "上传失败，请重试",
         true},
        {"the status query fails",
         {{"replies", {{"query", {{"status", 500}, {"body", "x"}}}}}},
         nullptr,
         nullptr,
         "",
         true},
    };
    // Opened once for all the cases, since the picker stays up after a failure just as after a
    // success.
    openPicker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = c.config;
        // The new configuration replaces the whole old one, so the list entry has to be put in
        // again for every case.
        config["nodes"] = {node("a.txt", 10, 300)};
        setConfig(config);
        if (c.before) c.before();
        // Requests and notifications add up over the cases, so each case is measured from the
        // counts at its start.
        const size_t commits = requests("addfile").size();
        const size_t replies = seen.size();
        pick(1);
        // Something answered (a message, a reply) and the screen is idle again.
        ASSERT_TRUE(settleUntil([&] {
            // A message box is a sign of an answer, but the failed status query shows none. For
            // that case more than one new notification has to arrive, so that the reply to the
            // commit alone does not end the wait.
            return (QECommonKits::getCurrentMessageBox() || seen.size() > replies + 1) && !screen->bImageToData_ing() &&
                   !screen->bUploading();
        }));
        driver.advance(1);
        EXPECT_EQ(boxTitle(), *c.message ? std::string(c.message) : std::string("(none)"));
        EXPECT_FALSE(uploadIndicatorShown());
        EXPECT_EQ(requests("addfile").size(), commits + (c.committed ? 1 : 0));
        QECommonKits::killCurrentMessageBox();
        // Album access and the network are put back, or the cases that follow would fail for the
        // wrong reason.
        if (c.after) c.after();
    }
    // A picked item without its reference URL or picture: 404.
    for (const Value& info :
         {Value(ValueDictionary{{UIImagePickerControllerOriginalImage, Value(albumPicture(8, 8, 0))}}),
          Value(ValueDictionary{{UIImagePickerControllerReferenceURL, Value(ALAssetsLibrary::photos()[0]->url())}})}) {
        // The first item has a picture but no URL, the second a URL but no picture. Each gap alone
        // must be enough for the message, and nothing has to be fetched to find it, so running the
        // loop until idle will do.
        screen->imgPickerVC()->pickForTest(info);
        driver.runUntilIdle();
        EXPECT_EQ(boxTitle(), "获取图片失败");
        QECommonKits::killCurrentMessageBox();
    }
}

}  // namespace
