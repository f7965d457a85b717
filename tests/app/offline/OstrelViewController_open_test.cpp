// The offline-space screen opening its tasks, over the offline logic and the
// fake engine, driven on the virtual clock with the logic's replies posted:
// a BitTorrent task pushes its sub-file screen (also on mobile data with the
// protection on), a finished video plays through the file-open screen's
// player and records its position at the close, another finished file opens
// through the cache within 20 MiB, the refusals and error messages, the
// overlay with its cancel box, and the transcoding prompt. PNGs of the
// sub-file list, of the overlay with the cancel box and of the prompt
// (NIMBERA_UI_SNAPSHOT_DIR).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicAuthority.h"
#include "app/fakes/fake_ozr.h"
#include "cloud/FZLogicVod.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "core/FileOpenViewController.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/RootViewController.h"
#include "offline/OstrelBTViewController.h"
#include "offline/OstrelViewController.h"
#include "offline_test_support.h"
#include "platform/ns_error.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UITabBar.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using offline_test::OfflineTest;
using offline_test::ostrelTask;

// The port of a loopback listener that takes connections and never answers:
// a cache download from it stays pending until cancelled.
int silentPort = 0;

class Rights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return true; }
};

// The file-open screen with the player left out: what it was asked to play.
class PlayerDouble : public FileOpenViewController {
  public:
    struct Play {
        std::string normal, high, name, cookie;
        int64_t start = 0;
        uint64_t size = 0;
    };
    void vodPlayWithStrURL(const std::string& normalUrl, const std::string& highUrl, int64_t startTime,
                           const std::shared_ptr<UIViewController>&) override {
        plays.push_back({normalUrl, highUrl, strFileName, strCookies, startTime, ullFileSize});
    }
    std::vector<Play> plays;
};

// Records every position sent to the cloud-play service.
class PositionRecorder : public FZLogicVod {
  public:
    void reqRecordePlayPos() override { positions.push_back(qe_globalClassObject<FZPlayData>()->iVideoEndTime); }
    std::vector<int> positions;
};

class OstrelOpenTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getObj()->initPropertyOfType(2);
        centre->setAuthorityLogic(std::make_shared<Rights>());
        vod = std::make_shared<PositionRecorder>();
        centre->setVodLogic(vod);
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowFolderView");
        OstrelViewController::firstRefreshMade() = true;
        data()->marOstrelList.clear();
        data()->marSubFileList.clear();
        delegate = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->objUILayer = std::make_shared<FZUILayer>();
        player = std::make_shared<PlayerDouble>();
        delegate->objUILayer->fileOpenVC = player;
        root = std::make_shared<RootViewController>();
        delegate->objUILayer->rootVC = root;
        qe_globalClassObject<FZUserData>()->enumLoginState = 1;
        // The buffer bridge of the cache opens.
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        const std::string dir = ::testing::TempDir();
        qe_globalClassObject<FZAppData>()->strBufferPath = dir.substr(0, dir.size() - 1);
        network(1);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        silentPort = ntohs(address.sin_port);
        auto app = qe_globalClassObject<FZAppData>();
        app->b3GProtected = false;
        app->bWebStringFilterEnable = false;
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        driver.runUntilIdle();
        window.reset();
        nav.reset();
        screen.reset();
        if (delegate) delegate->objUILayer.reset();
        FZSupportCore::shareSupportCore()->setModularManager(nullptr);
        manager.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        root.reset();
        player.reset();
        qe_globalClassObject<FZUserData>()->enumLoginState = 0;
        auto app = qe_globalClassObject<FZAppData>();
        app->b3GProtected = false;
        app->bWebStringFilterEnable = false;
        app->marWebStringToFilter.clear();
        app->strBufferPath.clear();
        qe_globalClassObject<FZBufferData>()->dicBufferFilePath.clear();
        data()->marOstrelList.clear();
        data()->marSubFileList.clear();
        if (listener >= 0) ::close(listener);
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        OfflineTest::TearDown();
    }
    void network(int status) {
        Reachability::setStatusForTesting(status);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    }
    // The screen in the offline tab of the root tab bar, with the tasks.
    void show(const std::vector<std::shared_ptr<FZOstrelCellData>>& tasks) {
        data()->marOstrelList = tasks;
        screen = std::make_shared<OstrelViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        root->setViewControllers({nav});
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        table()->reloadData();
        driver.runUntilIdle();
    }
    UITableView* table() const { return screen->tableView.lock().get(); }
    void tapRow(long row) {
        screen->didSelectRowAtIndexPath(table(), NSIndexPath{0, row});
        driver.runUntilIdle();
    }
    bool tabBarUsable() const { return root->tabBar() && root->tabBar()->isUserInteractionEnabled(); }
    long overlayTag() const { return screen->loadingSuperView ? screen->loadingSuperView->tag() : 0; }
    size_t calls() const { return engine.calls().size(); }
    static void reply(const char* name, std::optional<int64_t> code, const char* domain = "ozr") {
        Value parameter = code ? Value(NSError::errorWithDomain(domain, *code)) : Value();
        NSNotificationCenter_FZ::postNotificationName(name, parameter, nullptr);
    }
    static std::string boxTitle() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box ? box->title() : std::string();
    }
    static long boxTag() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box ? box->tag() : -1;
    }

    FakeOzr engine;
    UIDriver driver;
    std::shared_ptr<PositionRecorder> vod;
    std::shared_ptr<FZModularManager> manager;
    int listener = -1;
    std::shared_ptr<AppDelegate> delegate;
    std::shared_ptr<PlayerDouble> player;
    std::shared_ptr<RootViewController> root;
    std::shared_ptr<OstrelViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UIWindow> window;
};

std::shared_ptr<FZOstrelCellData> row(const std::string& name, int state, int fileType, uint64_t size = 1024,
                                      int taskType = 1) {
    auto t = std::make_shared<FZOstrelCellData>();
    t->strTaskName = name;
    t->uTaskState = state;
    t->iFileType = fileType;
    t->ullTaskSize = size;
    t->uTaskType = taskType;
    t->uLeftDays = 5;
    t->strCidHex = std::string(40, 'A');
    t->strCidHex.back() = static_cast<char>('0' + fileType % 10);
    t->strURL = "http://127.0.0.1:" + std::to_string(silentPort) + "/" + name;
    t->strCookie = "Cookie: userid=42";
    return t;
}

std::vector<std::shared_ptr<FZOstrelCellData>> tasks() {
    return {row("合集", 8, 999, 1 << 30, 5),
            row("电影.mkv", 8, 7, 734003200),
            row("说明.txt", 8, 3, 20971520),
            row("大.txt", 8, 3, 20971521),
            row("无", 8, 999),
            row("新.mkv", 2, 7),
            row("坏.mkv", 16, 7)};
}

TEST_F(OstrelOpenTest, BitTorrentTaskPushesItsSubFilesWithTheFilteredTitle) {
    show(tasks());
    // On mobile data with the protection on the sub-files still list.
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    network(2);
    auto app = qe_globalClassObject<FZAppData>();
    app->bWebStringFilterEnable = true;
    app->marWebStringToFilter = {"合"};
    const size_t before = calls();
    tapRow(0);
    EXPECT_EQ(overlayTag(), 112);
    EXPECT_FALSE(tabBarUsable());
    EXPECT_GT(calls(), before);
    EXPECT_TRUE(UIDriver::findText("正在打开..."));
    data()->marSubFileList = {row("a.mkv", 8, 7), row("b.txt", 2, 3), row("c.txt", 16, 3)};
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.advance(1);
    EXPECT_EQ(overlayTag(), 0);
    EXPECT_TRUE(tabBarUsable());
    auto bt = std::dynamic_pointer_cast<OstrelBTViewController>(nav->topViewController());
    ASSERT_TRUE(bt);
    EXPECT_EQ(bt->title(), "集");
    EXPECT_EQ(bt->uBtFolderIndex, 0);
    auto t = bt->tableView.lock();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->numberOfRowsInSection(0), 3);
    auto cell = std::dynamic_pointer_cast<OstrelCell>(t->cellForRowAtIndexPath(NSIndexPath{0, 0}));
    ASSERT_TRUE(cell);
    cell->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.runUntilIdle();
    EXPECT_EQ(bt->stretchedIndexPath(), (NSIndexPath{0, 0}));
    EXPECT_EQ(t->rectForRowAtIndexPath(NSIndexPath{0, 0}).size.height, 128);
    driver.snapshot("ostrel_bt_subfiles_stretched");
    // A logout pops the sub-file screen.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);

    // A reply after the list shrank below the row pushes nothing.
    network(1);
    tapRow(0);
    data()->marOstrelList.clear();
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);
    EXPECT_TRUE(tabBarUsable());
}

TEST_F(OstrelOpenTest, SubFileListErrors) {
    show(tasks());
    for (auto [code, title] : {std::pair<int64_t, const char*>{-1, "请求超时"}, {7, "获取BT子文件列表失败，请重试"}}) {
        SCOPED_TRACE(code);
        QECommonKits::killCurrentMessageBox();
        tapRow(0);
        reply(kFZNotificationRspOpenBt, code);
        driver.runUntilIdle();
        EXPECT_EQ(boxTitle(), title);
        EXPECT_EQ(overlayTag(), 0);
        EXPECT_EQ(nav->topViewController(), screen);
    }
    // A reply nobody here asked for (another screen's list) opens nothing.
    QECommonKits::killCurrentMessageBox();
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(nav->topViewController(), screen);
}

TEST_F(OstrelOpenTest, FinishedVideoPlaysAndRecordsThePositionAtTheClose) {
    show(tasks());
    tapRow(1);
    EXPECT_EQ(overlayTag(), 113);
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 1}));
    auto play = qe_globalClassObject<FZPlayData>();
    play->strVideoName = "电影.mkv";
    play->ullFileSize = 734003200;
    play->strCookie = "Cookie: userid=42";
    play->strNormalUrl = "http://127.0.0.1:1/n.flv";
    play->strHighUrl = "http://127.0.0.1:1/h.flv";
    play->iVideoStartTime = 12;
    reply(kFZNotificationRspVodOpenVideo, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(overlayTag(), 0);
    ASSERT_EQ(player->plays.size(), 1u);
    EXPECT_EQ(player->plays[0].normal, "http://127.0.0.1:1/n.flv");
    EXPECT_EQ(player->plays[0].high, "http://127.0.0.1:1/h.flv");
    EXPECT_EQ(player->plays[0].cookie, "Cookie: userid=42");
    EXPECT_EQ(player->plays[0].name, "电影.mkv");
    EXPECT_EQ(player->plays[0].start, 12);
    play->fVideoCurrentTime = 95.6f;
    reply(kFZNotificationPlayerClose, std::nullopt);
    reply(kFZNotificationPlayerClose, std::nullopt);
    EXPECT_EQ(vod->positions, std::vector<int>{95}) << "each close records once";

    // The error table of the cloud play.
    struct Case {
        int64_t code;
        const char* title;
    } cases[] = {{-1, "请求超时"},
                 {3, "权限不足，请联系客服"},
                 {4, "ip地址受限"},
                 {33, "云端转码未完成，请稍后再试"},
                 {9, "文件打开失败"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        QECommonKits::killCurrentMessageBox();
        tapRow(1);
        reply(kFZNotificationRspVodOpenVideo, c.code);
        driver.runUntilIdle();
        EXPECT_EQ(boxTitle(), c.title);
        EXPECT_EQ(overlayTag(), 0);
    }
    EXPECT_EQ(player->plays.size(), 1u);
}

TEST_F(OstrelOpenTest, CacheOpenAndItsRefusals) {
    show(tasks());
    // Exactly 20 MiB opens: the file is in the cache already.
    auto buffer = qe_globalClassObject<FZBufferData>();
    const std::string dir = ::testing::TempDir();
    qe_globalClassObject<FZAppData>()->strBufferPath = dir.substr(0, dir.size() - 1);
    const std::string path = dir + "说明.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("说明", f);
    std::fclose(f);
    buffer->dicBufferFilePath[data()->marOstrelList[2]->strCidHex] = Value(std::string("说明.txt"));
    tapRow(2);
    EXPECT_EQ(overlayTag(), 0);
    EXPECT_EQ(buffer->strBufferFilePath, path);
    ASSERT_TRUE(player->quickLook);
    EXPECT_EQ(player->quickLook->fileName, "说明.txt");
    std::remove(path.c_str());
    QECommonKits::killCurrentMessageBox();
    buffer->dicBufferFilePath.clear();
    // An error but a cancellation shows 709.
    tapRow(2);
    EXPECT_EQ(overlayTag(), 114);
    reply(kFZNotificationRspOpenOstrelTask, 5);
    driver.runUntilIdle();
    EXPECT_EQ(boxTitle(), "文件打开失败");

    // Refusals send nothing.
    struct Case {
        long row;
        const char* title;
    } cases[] = {{3, "文件太大，建议取回本地后查看"}, {4, "未知类型，无法打开"}, {5, "云端未下载完成，请稍后再试"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        QECommonKits::killCurrentMessageBox();
        const size_t events = report->events.size();
        tapRow(c.row);
        EXPECT_EQ(boxTitle(), c.title);
        EXPECT_EQ(report->events.size(), events) << "nothing asked";
        EXPECT_EQ(overlayTag(), 0);
    }
    // A failed row goes to the re-download question.
    QECommonKits::killCurrentMessageBox();
    tapRow(6);
    EXPECT_EQ(boxTag(), 116);
    // On mobile data with the protection on an unfinished row shows the
    // protection alert instead, and nothing is asked.
    QECommonKits::killCurrentMessageBox();
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    network(2);
    const size_t events = report->events.size();
    tapRow(5);
    EXPECT_NE(boxTitle(), "云端未下载完成，请稍后再试");
    EXPECT_EQ(report->events.size(), events);
    EXPECT_EQ(overlayTag(), 0);
}

// A cache open whose row scrolled away or vanished opens nothing.
TEST_F(OstrelOpenTest, CacheReplyAfterTheRowVanishedOpensNothing) {
    show(tasks());
    tapRow(2);
    data()->marOstrelList.resize(2);
    table()->reloadData();
    reply(kFZNotificationRspOpenOstrelTask, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(overlayTag(), 0);
    EXPECT_TRUE(player->strFileName.empty());
}

TEST_F(OstrelOpenTest, CancelBoxOfEachOpen) {
    show(tasks());
    for (long r : {0L, 1L, 2L}) {
        const long tag = 112 + r;
        SCOPED_TRACE(tag);
        const char* name = r == 0   ? kFZNotificationRspOpenBt
                           : r == 1 ? kFZNotificationRspVodOpenVideo
                                    : kFZNotificationRspOpenOstrelTask;
        // "是": the overlay goes, the tab bar is usable, the open's own
        // observation ends (the sub-file list's reply is observed for good)
        // and a late reply shows nothing.
        QECommonKits::killCurrentMessageBox();
        tapRow(r);
        ASSERT_EQ(overlayTag(), tag);
        const size_t observers = NSNotificationCenter::defaultCenter().observerCount() - (r == 0 ? 0 : 1);
        EXPECT_FALSE(tabBarUsable());
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        EXPECT_EQ(boxTag(), tag);
        EXPECT_EQ(boxTitle(), "提示");
        if (r == 1) driver.snapshot("ostrel_open_overlay_cancel_box");
        ASSERT_TRUE(driver.tap("是"));
        driver.advance(1);
        EXPECT_EQ(overlayTag(), 0);
        EXPECT_TRUE(tabBarUsable());
        EXPECT_EQ(NSNotificationCenter::defaultCenter().observerCount(), observers) << "no observation left behind";
        QECommonKits::killCurrentMessageBox();
        reply(name, r == 2 ? -11 : 9, r == 2 ? FZLogicErrorDomain : "ozr");
        driver.runUntilIdle();
        EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
        EXPECT_EQ(nav->topViewController(), screen);

        // "否": the open goes on; its reply hides the overlay and the box.
        tapRow(r);
        ASSERT_EQ(overlayTag(), tag);
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        ASSERT_TRUE(driver.tap("否"));
        driver.advance(1);
        EXPECT_EQ(overlayTag(), tag);
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        ASSERT_EQ(boxTag(), tag);
        reply(name, 9);
        driver.runUntilIdle();
        EXPECT_EQ(overlayTag(), 0);
        EXPECT_NE(boxTag(), tag);
        EXPECT_TRUE(tabBarUsable());
    }
    EXPECT_TRUE(player->plays.empty());
}

TEST_F(OstrelOpenTest, TranscodingPromptRetrievesTheUntranscodedFile) {
    show(tasks());
    auto play = qe_globalClassObject<FZPlayData>();
    tapRow(1);
    play->bTransWaitOver24Hours = false;
    play->iTransWaitTime = 3700;
    reply(kFZNotificationRspVodOpenVideo, 1);
    driver.runUntilIdle();
    EXPECT_EQ(boxTag(), 705);
    EXPECT_EQ(boxTitle(), "转码完成还需要" + QECommonKits_FZ::getTimeStringFromSeconds(3700) + "，是否取回本地？");
    driver.snapshot("ostrel_open_transcoding_prompt");
    // "是的" retrieves the opened row's untranscoded file; its reply
    // collapses the row and ends the observation.
    size_t replies = 0;
    NSNotificationCenter::defaultCenter().addObserver(
        &replies, [&replies](const NSNotification&) { ++replies; }, kFZNotificationRspDownloadTask);
    const size_t observers = NSNotificationCenter::defaultCenter().observerCount();
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 1}));
    ASSERT_TRUE(driver.tap("是的"));
    driver.advance(1);
    EXPECT_EQ(replies, 1u);
    NSNotificationCenter::defaultCenter().removeObserver(&replies);
    EXPECT_EQ(NSNotificationCenter::defaultCenter().observerCount(), observers - 1);
    EXPECT_FALSE(screen->stretchedIndexPath()) << "the opened row collapses";

    // Code 2 and the over-24-hours text.
    QECommonKits::killCurrentMessageBox();
    tapRow(1);
    play->bTransWaitOver24Hours = true;
    reply(kFZNotificationRspVodOpenVideo, 2);
    driver.runUntilIdle();
    EXPECT_EQ(boxTitle(), "云端转码中，暂时无法打开，是否取回本地？");
    // Signed out: no prompt.
    QECommonKits::killCurrentMessageBox();
    qe_globalClassObject<FZUserData>()->enumLoginState = 0;
    tapRow(1);
    reply(kFZNotificationRspVodOpenVideo, 1);
    driver.runUntilIdle();
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
}

}  // namespace
