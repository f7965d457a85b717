// The local downloads screen and its rows over the fake engine, driven by a
// finger on the virtual clock: the fill rules of a row (progress, size line,
// state words, the finished row's buttons, the tall name, icons), tapping
// rows to pause and resume (the overlay until the engine confirms; the
// mobile-data protection), expanding and deleting, a missing finished file,
// the file-type code 0, the finished-download notification, and the switch
// to mobile data. PNGs: the list with every state and one row expanded, the
// empty list.
#include "offline/LocalViewController.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/fakes/fake_ozr.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "core/FZAssistLayer.h"
#include "core/FZLocalData.h"
#include "core/FZPlayData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSString_FZ.h"
#include "nimberaSupport/FZProgressView.h"
#include "offline/LocalTableViewCell.h"
#include "offline_test_support.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UILocalNotification.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UITestDriver.h"

namespace {

using offline_test::OfflineTest;

// Each test puts tasks into the fake engine with task(), then calls show(), which builds the
// screen from what the engine holds at that moment. A task added later appears after the test
// calls viewWillAppear itself. Tests play the engine's asynchronous answers by hand, for example
// through local->pauseFinished, so they decide how long the overlay stays up.
class LocalScreenTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        // The driver, the image search path and the assist layer are process-wide, so TearDown has
        // to put each of them back or the next test would start with this one's state.
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        assist = std::make_shared<FZAssistLayer>();
        FZSupportCore::shareSupportCore()->assistLayer = assist;
        QEFramework::getObj()->initPropertyOfType(2);
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files. Tests within one process share the name, so TearDown deletes the
        // directory and each test starts with no downloaded files.
        dir = std::filesystem::temp_directory_path() / ("local-screen-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // A message box belongs to the shared kit rather than to this screen, so it has to be
        // closed here or it could cover the next test's window. The same goes for the reachability
        // override on the next line.
        QECommonKits::killCurrentMessageBox();
        Reachability::setStatusForTesting(std::nullopt);
        // The screen and its window go before the assist layer is cleared and before the base
        // class tears down, so the screen is released while the shared objects it was built with
        // are still in place.
        screen.reset();
        nav.reset();
        window.reset();
        FZSupportCore::shareSupportCore()->assistLayer = nullptr;
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        // With an error code passed in, a directory that can't be removed doesn't throw out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        OfflineTest::TearDown();
    }
    // A task of the engine, listed first when added last.
    void task(uint32_t id, uint32_t state, const std::string& name, uint64_t size = 1000, uint64_t done = 0) {
        OZR_TASK_INFO info;
        // Zeroing the whole record matters for the two strings below: strncpy copies at most size
        // - 1 bytes and writes no terminator when it fills that space, so the last byte must
        // already be zero.
        std::memset(&info, 0, sizeof info);
        info.task_id = id;
        info.state = state;
        std::strncpy(info.file_name, name.c_str(), sizeof info.file_name - 1);
        std::strncpy(info.directory, dir.c_str(), sizeof info.directory - 1);
        info.file_size = size;
        info.downloaded_size = done;
        // Both containers are needed: allTaskIds gives the order of the list and taskInfo the
        // details of each id. A test that removes a task by hand has to take it out of both.
        // Calling this twice with one id replaces the details but lists the id twice.
        engine.taskInfo[id] = info;
        engine.allTaskIds.push_back(id);
    }
    // Tasks and files on disk that the first load should see must exist before this call. The
    // fixture members keep the screen, its navigation controller and the window alive, and the run
    // to idle lets the table lay out its rows before cellAt() is used.
    void show() {
        screen = std::make_shared<LocalViewController>();
        nav = UINavigationController::make(screen);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    // The result is null if the table has no cell for the row or it is of another type. Most
    // callers dereference it at once, so the row must be on display. Tests ask again after each
    // change instead of keeping the pointer, since a reload may put another cell in the row.
    std::shared_ptr<LocalTableViewCell> cellAt(long row) {
        return std::dynamic_pointer_cast<LocalTableViewCell>(
            screen->table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)));
    }
    static std::shared_ptr<FZLocalData> data() { return qe_globalClassObject<FZLocalData>(); }
    // A missing box and a hidden one both give the empty string, so comparing the result with a
    // text also checks that the box is visible.
    static std::string boxTitle() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box && box->bIsVisible ? box->title() : std::string();
    }
    // The search is by text alone, so it stands for the overlay as long as no row or button shows
    // the same words.
    bool overlayShows(const std::string& text) {
        UIView* v = UIDriver::findText(text);
        return v != nullptr;
    }

    FakeOzr engine;
    UITestDriver driver;
    std::shared_ptr<FZAssistLayer> assist;
    std::filesystem::path dir;
    std::shared_ptr<LocalViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UIWindow> window;
};

// The hand-made list goes in after show(), and modifyCell is then called directly, so the values
// come from this one record and not from the engine. The record is rewritten for each case while
// the list keeps pointing to it.
TEST_F(LocalScreenTest, RowsAreFilledByTheirRecord) {
    show();
    auto record = std::make_shared<FZLocalCellData>();
    data()->marTaskList = {record};
    struct Case {
        const char* what;
        int state;
        uint64_t size, done;
        uint32_t speed, ostrelSpeed;
        bool ostrel;
        // A negative value means that the bar's value is not checked. The finished row uses it,
        // because its whole progress area is hidden.
        float progress;
        std::string sizeLine;
        bool stateShown, percentShown, barShown, openWith;
        // The delete button sits at 132 when it is the row's sole button and moves to 212 when the
        // open-with button is shown beside it, which happens for the finished state.
        CGFloat deleteX;
    };
    // The expected texts use the app's own size formatter, so the cases check how the line is put
    // together (done/size, then speed or state word) and not how a number of bytes is written.
    const std::string k1000 = fz_stringWithFileSize(1000), k999 = fz_stringWithFileSize(999);
    const std::string k0 = fz_stringWithFileSize(0), sp = fz_stringWithFileSize(2048), os = fz_stringWithFileSize(1024);
    // Progress is cut down to whole percents, not rounded: 999 of 1000 is 0.999 and must give
    // 0.99, so an unfinished task doesn't look complete. 10 of 1000 gives 0.01. A size of 0 must
    // give 0 instead of dividing by zero.
    const Case cases[] = {
        {"running, 999 of 1000", 1, 1000, 999, 2048, 0, false, 0.99f, k999 + "/" + k1000 + " | " + sp + "/s", false,
         true, true, false, 132},
        {"running, accelerated", 1, 1000, 999, 2048, 1024, true, 0.99f,
         k999 + "/" + k1000 + " | " + sp + "/s(+" + os + "/s)", false, true, true, false, 132},
        {"size 0", 1, 0, 0, 0, 0, false, 0.0f, k0 + "/" + k0 + " | " + k0 + "/s", false, true, true, false, 132},
        {"waiting", 0, 1000, 500, 0, 0, false, 0.5f, fz_stringWithFileSize(500) + "/" + k1000 + " | 等待", true, false,
         true, false, 132},
        {"paused", 2, 1000, 10, 0, 0, false, 0.01f, fz_stringWithFileSize(10) + "/" + k1000 + " | 暂停", true, false,
         true, false, 132},
        {"failed", 4, 1000, 0, 0, 0, false, 0.0f, k0 + "/" + k1000 + " | 失败", true, false, true, false, 132},
        {"finished", 3, 1000, 1000, 0, 0, false, -1, k1000, false, false, false, true, 212},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record->strTaskName = "a.mp4";
        record->uTaskState = c.state;
        record->ullTaskFileSize = c.size;
        record->ullTaskDownloadedSize = c.done;
        record->uTaskDownloadSpeed = c.speed;
        record->uOstrelDownloadSpeed = c.ostrelSpeed;
        record->bIsOstrelTask = c.ostrel;
        // A new cell per case means that a value seen below was set for this case or comes from
        // the layout, and can't be left over from the case before.
        auto cell = LocalTableViewCell::makeFromLayout();
        screen->modifyCell(*cell, NSIndexPath::indexPathForRow(0, 0));
        EXPECT_EQ(cell->sizeL->text(), c.sizeLine);
        if (c.progress >= 0) EXPECT_FLOAT_EQ(cell->localProgressView->progress(), c.progress);
        EXPECT_EQ(!cell->downloadStateL->isHidden(), c.stateShown);
        EXPECT_EQ(!cell->percentL->isHidden(), c.percentShown);
        EXPECT_EQ(!cell->percentSympolL->isHidden(), c.percentShown);
        EXPECT_EQ(!cell->localProgressView->isHidden(), c.barShown);
        EXPECT_EQ(!cell->openWithButton.lock()->isHidden(), c.openWith);
        EXPECT_EQ(cell->deleteBtn->frame().origin.x, c.deleteX);
        EXPECT_EQ(cell->progressV->isHidden(), c.state == 3);
        EXPECT_EQ(cell->nameL->frame().size.height, 16);
        // The separator's lower edge must meet the bottom of the cell, whatever height the cell
        // has.
        EXPECT_EQ(cell->separateLineImgV->frame().origin.y + cell->separateLineImgV->frame().size.height,
                  cell->frame().size.height);
    }
    // a name too wide for its label: taller only when finished
    record->strTaskName = "一个非常非常非常非常非常非常非常非常非常非常长的文件名字.mkv";
    // State 1 is running and 3 is finished. The running row keeps the one-line height of 16 even
    // for this name, while the finished row grows the label to 35. The full name also goes into
    // the cell's built-in text label, which stays hidden.
    for (int state : {1, 3}) {
        record->uTaskState = state;
        auto cell = LocalTableViewCell::makeFromLayout();
        screen->modifyCell(*cell, NSIndexPath::indexPathForRow(0, 0));
        EXPECT_EQ(cell->nameL->frame().size.height, state == 3 ? 35 : 16) << state;
        EXPECT_EQ(cell->textLabel()->text(), record->strTaskName);
        EXPECT_TRUE(cell->textLabel()->isHidden());
    }
    // a row past the end is not touched
    auto untouched = LocalTableViewCell::makeFromLayout();
    untouched->sizeL->setText("x");
    // The list holds one record, so index 5 is out of range. The \"x\" surviving shows that the
    // method leaves before it writes to the cell.
    screen->modifyCell(*untouched, NSIndexPath::indexPathForRow(5, 0));
    EXPECT_EQ(untouched->sizeL->text(), "x");
    // The list belongs to a shared object that outlives this test, so the hand-made record is
    // taken out again.
    data()->marTaskList.clear();
}

TEST_F(LocalScreenTest, IconsByFileType) {
    struct Case {
        int code;
        const char* name;
    };
    // Codes without a picture of their own share the unknown icon: zero, a negative code, 21 just
    // past the last known one, and a large number. Different codes may also share a picture, as 1
    // and 2 do.
    for (const Case& c : {Case{999, "fileicon_unknow"}, Case{0, "fileicon_unknow"}, Case{21, "fileicon_unknow"},
                          Case{1, "fileicon_txt"}, Case{2, "fileicon_txt"}, Case{7, "fileicon_mov"},
                          Case{10, "fileicon_pdf"}, Case{20, "fileicon_app"}, Case{-3, "fileicon_unknow"}})
        EXPECT_EQ(LocalViewController::imageNameForFileType(c.code), c.name) << c.code;
}

TEST_F(LocalScreenTest, ProgressBarTracksItsValue) {
    FZLocalProgressView bar(CGRectMake(0, 0, 200, 4));
    // awakeFromNib is what creates the two track images, and the test has to call it because this
    // bar doesn't come from a layout file. The filled image's width then follows the value: 0.25
    // of 200 points is 50.
    bar.awakeFromNib();
    ASSERT_TRUE(bar.trackImagV && bar.maxTrackImagV);
    bar.setProgress(0.25f);
    EXPECT_FLOAT_EQ(bar.progress(), 0.25f);
    EXPECT_EQ(bar.trackImagV->frame().size.width, 50);
    FZLocalProgressView plain(CGRectMake(0, 0, 100, 4));
    plain.setProgress(0.5f);  // made in code: no images, the value alone
    EXPECT_FALSE(plain.trackImagV);
    EXPECT_FLOAT_EQ(plain.progress(), 0.5f);
}

TEST_F(LocalScreenTest, TappingRowsPausesAndResumesThroughTheEngine) {
    task(1, OZR_TASK_STATE_PAUSED, "paused.mp4", 1000, 300);
    task(2, OZR_TASK_STATE_RUNNING, "running.mp4", 1000, 600);
    show();
    ASSERT_EQ(screen->table->numberOfRowsInSection(0), 2);
    EXPECT_EQ(screen->title(), "本地空间");
    EXPECT_EQ(screen->diskSpaceView->diskSpaceL->text().rfind("剩余 ", 0), 0u);
    EXPECT_NE(screen->diskSpaceView->diskSpaceL->text().find(" / 总空间 "), std::string::npos);

    // row 0 is the running task (the engine's order reversed)
    ASSERT_TRUE(driver.choose(0));
    // The call may reach the engine after choose() has returned, so the test waits for it before
    // it looks at the overlay. At this point the engine has accepted the request but has not yet
    // reported the pause.
    ASSERT_TRUE(waitUntil([&] { return engine.callCount("ozr_pause_task") == 1; }));
    EXPECT_TRUE(overlayShows("操作中"));
    // whyNotTappable gives an empty text for a view that a finger can reach, so any reason at all
    // means that the other row is blocked while the pause is pending.
    EXPECT_NE(UIDriver::whyNotTappable(cellAt(1).get(), nullptr), "") << "the overlay takes the touches";
    // This plays the engine's report, an array of the task ids that were paused. It takes the
    // overlay down and turns row 0, which is task 2, to the paused wording.
    local->pauseFinished(Value(ValueArray{Value(2)}));
    driver.runUntilIdle();
    EXPECT_FALSE(overlayShows("操作中"));
    EXPECT_EQ(cellAt(0)->downloadStateL->text(), "暂停");

    // a paused row on mobile data: with the protection on nothing resumes
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    // Status 2 stands for mobile data. The protection flag is set before the tap because the tap
    // is where the screen decides whether to ask the engine for a resume.
    Reachability::setStatusForTesting(2);
    ASSERT_TRUE(driver.choose(1));
    driver.runUntilIdle();
    EXPECT_EQ(engine.callCount("ozr_start_task"), 0u);
    EXPECT_FALSE(overlayShows("操作中"));
    // with it off the row resumes
    qe_globalClassObject<FZAppData>()->b3GProtected = false;
    ASSERT_TRUE(driver.choose(1));
    ASSERT_TRUE(waitUntil([&] { return engine.callCount("ozr_start_task") == 1; }));
    local->resumeFinished(Value(ValueArray{Value(1)}));  // the engine's report
    driver.runUntilIdle();
    EXPECT_FALSE(overlayShows("操作中"));

    // a refused pause hides the overlay and says so
    engine.setStatus("ozr_pause_task", 4110);
    // Row 0 was paused earlier in this test, and tapping it would ask for a resume. The record is
    // set back to running by hand so that the tap takes the pause path.
    data()->marTaskList[0]->uTaskState = 1;
    screen->table->reloadData();
    ASSERT_TRUE(driver.choose(0));
    ASSERT_TRUE(waitUntil([&] { return boxTitle() == "暂停下载失败，请重试"; }));
    EXPECT_FALSE(overlayShows("操作中"));
}

TEST_F(LocalScreenTest, ExpandDeleteAndFinishedFiles) {
    task(1, OZR_TASK_STATE_SUCCESS, "gone.mp4", 1000, 1000);  // no file on the disk
    task(2, OZR_TASK_STATE_SUCCESS, "data.xyz", 1000, 1000);  // file-type code 0
    task(3, OZR_TASK_STATE_PAUSED, "keep.mp4", 1000, 200);
    // Task 2 gets a real file, so its failure to open below can be due to its type alone. Task 1
    // gets none, which is the missing-file case.
    std::ofstream(dir / "data.xyz") << "x";
    show();
    ASSERT_EQ(screen->table->numberOfRowsInSection(0), 3);

    // delete with no row expanded removes nothing
    screen->cellDeleteAction(cellAt(0)->deleteBtn.get());
    driver.advance(0.3);
    ASSERT_TRUE(screen->deleteSheet() && screen->deleteSheet()->isVisible());
    EXPECT_EQ(screen->deleteSheet()->title(), "确定删除此任务吗？");
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.5);
    EXPECT_EQ(engine.callCount("ozr_delete_task"), 0u);

    // expand row 0: 128 points, its delete button reachable
    ASSERT_TRUE(driver.tap(cellAt(0)->stretchBtn));
    driver.runUntilIdle();
    ASSERT_TRUE(screen->stretchedIndexPath.has_value());
    EXPECT_EQ(cellAt(0)->frame().size.height, 128);
    driver.snapshot("local-list-expanded.png");
    ASSERT_TRUE(driver.tap(cellAt(0)->deleteBtn));
    driver.advance(0.3);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.3);
    // Deletion has two stages: the call to the engine, then the notification that the file is
    // gone. The overlay and the expanded state are checked after the second one.
    ASSERT_TRUE(waitUntil([&] { return engine.callCount("ozr_delete_task") == 1; }));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveLocalFile));
    driver.runUntilIdle();
    // The stored position must be cleared along with the row, otherwise it would point at
    // whichever row moves up into its place.
    EXPECT_FALSE(screen->stretchedIndexPath.has_value());
    EXPECT_FALSE(overlayShows("删除中"));

    // the finished rows: code 0 says so; a missing file gives the alert
    engine.taskInfo.erase(3);
    // The list shows ids in reverse, so {1, 2} puts data.xyz in row 0 and gone.mp4 in row 1.
    engine.allTaskIds = {1, 2};
    screen->viewWillAppear(false);
    driver.runUntilIdle();
    ASSERT_EQ(screen->table->numberOfRowsInSection(0), 2);
    ASSERT_TRUE(driver.choose(0));  // "data.xyz"
    driver.advance(0.3);
    EXPECT_EQ(boxTitle(), "未知类型，无法打开");
    // The box has to go before the next tap, or the finger would land on it and not on the table.
    QECommonKits::killCurrentMessageBox();
    driver.advance(0.3);
    ASSERT_TRUE(driver.choose(1));  // "gone.mp4"
    driver.advance(0.3);
    // A missing file is reported through an alert that the screen holds, unlike the unknown type
    // above, which uses the shared message box. That is why this check doesn't go through
    // boxTitle().
    ASSERT_TRUE(screen->lastAlert());
    EXPECT_EQ(screen->lastAlert()->title(), "提示");
    EXPECT_EQ(screen->lastAlert()->message(), "该文件已不存在");
    EXPECT_TRUE(driver.tap("确定"));
    driver.advance(0.3);
}

// A finished download reloads its own row while the table shows the list as
// it stands; a list that changed meanwhile reloads the whole table.
TEST_F(LocalScreenTest, FinishedDownloadReloadsItsRowOrTheWholeTable) {
    task(1, OZR_TASK_STATE_RUNNING, "movie.mkv", 1000, 500);
    show();
    ASSERT_EQ(screen->table->numberOfRowsInSection(0), 1);
    ASSERT_EQ(data()->marTaskList.size(), 1u);
    // The record is changed behind the table's back, so the new name can appear on screen only if
    // the notification makes the row draw again. The notification's parameter is the row number.
    data()->marTaskList[0]->strTaskName = "renamed.mkv";
    NSNotificationCenter_FZ::postNotificationName("downloadFinishedNotification:", Value(0), nullptr);
    driver.runUntilIdle();
    EXPECT_NE(UIDriver::findText("renamed.mkv"), nullptr) << "the row is drawn again";

    auto added = std::make_shared<FZLocalCellData>();
    added->strTaskName = "second.mp4";
    // Now the list has two records while the table still counts one row. Reloading a single row
    // would leave those counts in disagreement, so both names showing proves that the whole table
    // was read again.
    data()->marTaskList.insert(data()->marTaskList.begin(), added);
    NSNotificationCenter_FZ::postNotificationName("downloadFinishedNotification:", Value(1), nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(screen->table->numberOfRowsInSection(0), 2);
    EXPECT_NE(UIDriver::findText("second.mp4"), nullptr);
    EXPECT_NE(UIDriver::findText("renamed.mkv"), nullptr);
}

TEST_F(LocalScreenTest, FinishedDownloadNotifiesOnlyInTheBackground) {
    task(1, OZR_TASK_STATE_SUCCESS, "movie.mkv", 1000, 1000);
    show();
    auto app = UIApplication::sharedApplication();
    app->launch();
    app->becomeActive();
    // The application object is shared and may already hold notifications from other tests, so the
    // checks compare with this count and not with zero.
    const size_t before = app->presentedLocalNotifications().size();
    NSNotificationCenter_FZ::postNotificationName("downloadFinishedNotification:", Value(0), nullptr);
    EXPECT_EQ(app->presentedLocalNotifications().size(), before);
    // The application passes through the inactive state before the background, as on a device. The
    // notification is raised while the post is being delivered, so no run of the driver is needed
    // before counting.
    app->resignActive();
    app->enterBackground();
    NSNotificationCenter_FZ::postNotificationName("downloadFinishedNotification:", Value(0), nullptr);
    ASSERT_EQ(app->presentedLocalNotifications().size(), before + 1);
    EXPECT_EQ(app->presentedLocalNotifications().back()->alertBody, "movie.mkv 已下载完成，点击查看");
    EXPECT_EQ(app->presentedLocalNotifications().back()->alertAction, "查看");
    // a row past the end raises nothing
    NSNotificationCenter_FZ::postNotificationName("downloadFinishedNotification:", Value(9), nullptr);
    EXPECT_EQ(app->presentedLocalNotifications().size(), before + 1);
    // The shared application is brought back to the active state, so that later tests don't run in
    // the background.
    app->enterForeground();
    app->becomeActive();
}

TEST_F(LocalScreenTest, MobileDataPausesOnlyWithTheProtectionOn) {
    struct Case {
        const char* what;
        bool protection;
        std::vector<uint32_t> running, waiting;
        // Here paused means that the screen asked the engine for tasks to pause, not that it found
        // some. The last case shows the difference: with the protection on and no tasks the
        // question is asked, but no box appears.
        bool paused, box;
    };
    const Case cases[] = {
        {"protection on, a task running", true, {1}, {}, true, true},
        {"protection on, only waiting", true, {}, {2}, true, true},
        {"protection off", false, {1}, {2}, false, false},
        {"protection on, nothing to pause", true, {}, {}, true, false},
    };
    // One screen serves all the cases, so calls are counted as differences from the start of each
    // case. The table stays empty: the ids to pause come from the engine's answer by state, not
    // from the rows.
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.taskIdsByState.clear();
        engine.taskIdsByState[OZR_TASK_STATE_RUNNING] = c.running;
        engine.taskIdsByState[OZR_TASK_STATE_WAITING] = c.waiting;
        const size_t pausesBefore = engine.callCount("ozr_pause_task");
        const size_t queriesBefore = engine.callCount("ozr_get_task_id_by_state");
        qe_globalClassObject<FZAppData>()->b3GProtected = c.protection;
        Reachability::setStatusForTesting(2);
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationNetworkStatusChanged, Value(2), nullptr);
        driver.advance(0.3);
        EXPECT_EQ(engine.callCount("ozr_get_task_id_by_state") > queriesBefore, c.paused);
        // One pause call is expected per task, running and waiting alike. With the protection off
        // both lists hold a task and still nothing may be paused.
        EXPECT_EQ(engine.callCount("ozr_pause_task") - pausesBefore,
                  c.paused ? c.running.size() + c.waiting.size() : 0);
        auto box = QECommonKits::getCurrentMessageBox();
        // The tag tells this question apart from any other message box that could be open.
        const bool shown = box && box->bIsVisible && box->tag() == LocalViewController::k3GNetworkTag;
        ASSERT_EQ(shown, c.box);
        if (shown) {
            EXPECT_EQ(box->title(), "当前为3G网络，是否继续下载?");
            driver.snapshot(std::string("local-mobile-data-") + (c.running.empty() ? "waiting" : "running") + ".png");
            const size_t startsBefore = engine.callCount("ozr_start_task");
            ASSERT_TRUE(driver.tap("继续"));
            driver.advance(0.3);
            // Continuing starts as many tasks as were paused, which is one in both cases that show
            // the box. The tap also closes the box, so the next case begins without it.
            EXPECT_EQ(engine.callCount("ozr_start_task") - startsBefore, c.running.size() + c.waiting.size());
        }
    }
}

TEST_F(LocalScreenTest, ListWithEveryStateAndTheEmptyList) {
    show();
    EXPECT_TRUE(screen->nofileView && screen->nofileView->superview());
    driver.snapshot("local-list-empty.png");
    // The sizes put the bars at different places for the picture: a fifth for the failed task,
    // half for the paused one and about three tenths for the running one.
    task(1, OZR_TASK_STATE_SUCCESS, "旅行记录.mp4", 734003200, 734003200);
    task(2, OZR_TASK_STATE_FAILED, "课程讲义.pdf", 5242880, 1048576);
    task(3, OZR_TASK_STATE_PAUSED, "音乐合集.zip", 104857600, 52428800);
    task(4, OZR_TASK_STATE_RUNNING, "纪录片第一集.mkv", 1073741824, 322122547);
    // The screen is already up, so its appearing is repeated by hand to make it read the new
    // tasks. The view for the empty list must then be released, not merely covered.
    screen->viewWillAppear(false);
    driver.runUntilIdle();
    EXPECT_FALSE(screen->nofileView);
    ASSERT_EQ(screen->table->numberOfRowsInSection(0), 4);
    // Row 3 is the first task added, the finished one, so the picture shows an expanded row with
    // its open-with button.
    ASSERT_TRUE(driver.tap(cellAt(3)->stretchBtn));
    driver.runUntilIdle();
    driver.snapshot("local-list.png");
    // collapsing the same row again
    ASSERT_TRUE(driver.tap(cellAt(3)->stretchBtn));
    driver.runUntilIdle();
    EXPECT_FALSE(screen->stretchedIndexPath.has_value());
}

}  // namespace

namespace {

TEST_F(LocalScreenTest, VideoPositionsAreKeptPerTaskAndPruned) {
    task(5, OZR_TASK_STATE_SUCCESS, "film.mp4", 1000, 1000);
    task(6, OZR_TASK_STATE_SUCCESS, "song.mp3", 1000, 1000);
    std::ofstream(dir / "film.mp4") << "x";
    std::ofstream(dir / "song.mp3") << "x";
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Positions are stored in a dictionary from the task id, written as text, to whole seconds.
    // This entry for the unlisted task 77 has to be there before show(), because loading the list
    // is what drops it.
    defaults->setObject(Value(ValueDictionary{{"77", Value(30)}}), LocalViewController::kLocalVideoRecordeKey);
    show();
    EXPECT_TRUE(defaults->dictionaryForKey(LocalViewController::kLocalVideoRecordeKey).empty())
        << "the entry of a task no longer listed is dropped";
    auto play = qe_globalClassObject<FZPlayData>();
    ASSERT_TRUE(driver.choose(1));  // film.mp4
    EXPECT_EQ(screen->openningTaskId, 5u);
    EXPECT_EQ(play->strVideoName, "film.mp4");
    EXPECT_EQ(play->iVideoStartTime, 0);
    EXPECT_EQ(play->iPlayType, 1);
    EXPECT_EQ(play->movieType, 1);
    EXPECT_EQ(play->strLocalUrl, (dir / "film.mp4").string());
    // The close notification reads the player's current time, so this is set before posting it.
    // The fraction is cut off: 12.7 is stored as 12, and the next opening starts there.
    play->fVideoCurrentTime = 12.7f;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerClose, Value(), nullptr);
    EXPECT_EQ(screen->openningTaskId, 0u);
    EXPECT_EQ(defaults->dictionaryForKey(LocalViewController::kLocalVideoRecordeKey).at("5").integerValue(), 12);
    ASSERT_TRUE(driver.choose(1));
    EXPECT_EQ(play->iVideoStartTime, 12);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerClose, Value(), nullptr);

    // audio: the name alone; a later close stores nothing
    ASSERT_TRUE(driver.choose(0));  // song.mp3
    EXPECT_EQ(play->strVideoName, "song.mp3");
    // The video before it started at 12, so the zero shows that opening audio resets the shared
    // start time and doesn't inherit it.
    EXPECT_EQ(play->iVideoStartTime, 0);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerClose, Value(), nullptr);
    EXPECT_EQ(defaults->dictionaryForKey(LocalViewController::kLocalVideoRecordeKey).size(), 1u);

    // removing the video drops its entry
    ASSERT_TRUE(driver.tap(cellAt(1)->stretchBtn));
    driver.runUntilIdle();
    ASSERT_TRUE(driver.tap(cellAt(1)->deleteBtn));
    driver.advance(0.3);
    // The task leaves the fake engine while the sheet is still open. The list read after the
    // removal then no longer contains it, and its stored position can be dropped.
    engine.allTaskIds = {6};
    engine.taskInfo.erase(5);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.3);  // the sheet's dismissal
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveLocalFile));
    driver.runUntilIdle();
    EXPECT_TRUE(defaults->dictionaryForKey(LocalViewController::kLocalVideoRecordeKey).empty());
}

}  // namespace

namespace {

TEST_F(LocalScreenTest, FinishedFilesOpenThroughTheFileOpenScreen) {
    task(8, OZR_TASK_STATE_SUCCESS, "report.pdf", 1000, 1000);
    std::ofstream(dir / "report.pdf") << "x";
    auto app = std::make_shared<AppDelegate>();
    // The screen reaches the file opener through the application delegate and its UI layer, so
    // this chain must be in place before a row is tapped. The delegate is taken off again at the
    // end, before the local object goes away.
    UIApplication::sharedApplication()->setDelegate(app);
    app->objUILayer = std::make_shared<FZUILayer>();
    auto opener = std::make_shared<FileOpenViewController>();
    app->objUILayer->fileOpenVC = opener;
    show();
    // The navigation controller doesn't exist until show() has run, so the root can be set no
    // earlier than here. The preview is presented from it.
    app->objUILayer->rootVC = nav;
    // Watching starts before the tap, or the notification could be missed.
    observe({kFZNotificationOpenFileFinished});
    ASSERT_TRUE(driver.choose(0));
    driver.advance(0.5);
    ASSERT_EQ(named(kFZNotificationOpenFileFinished).size(), 1u);
    EXPECT_EQ(named(kFZNotificationOpenFileFinished)[0].parameter, Value()) << "previewed";
    EXPECT_TRUE(nav->presentedViewController());
    EXPECT_EQ(opener->quickLook->fileUrl, "file://" + (dir / "report.pdf").string());
    EXPECT_EQ(report->events.back().event, 10);
    // The preview covers the list and must be dismissed before the row's buttons can be tapped.
    nav->dismissViewControllerAnimated(false);
    driver.advance(0.5);

    // open-with: the menu when some application takes the file
    UIDocumentInteractionController::setOpenInApplications({"Reader"});
    ASSERT_TRUE(driver.tap(cellAt(0)->stretchBtn));
    driver.runUntilIdle();
    ASSERT_TRUE(driver.tap(cellAt(0)->openWithButton.lock()));
    ASSERT_TRUE(screen->quickLookVC && screen->quickLookVC->documentController);
    EXPECT_TRUE(screen->quickLookVC->documentController->isMenuShown());
    EXPECT_EQ(report->events.back().event, 47);
    EXPECT_EQ(report->events.back().result, 1);
    UIDocumentInteractionController::setOpenInApplications({});
    UIApplication::sharedApplication()->setDelegate(nullptr);
}

}  // namespace
