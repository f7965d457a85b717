// The offline-space screen opening its tasks, over the offline logic and the
// fake engine, driven on the virtual clock with the logic's replies posted:
// a BitTorrent task pushes its sub-file screen (also on mobile data with the
// protection on), a finished video plays through the file-open screen's
// player and records its position at the close, another finished file opens
// through the cache within 20 MiB, the refusals and error messages, the
// overlay with its cancel box, and the transcoding prompt. Then the sub-file
// screen: its guide, its one stretched row, the same opens of a sub-file, the
// definition sheet and the retrieval's messages, and the expired sub-file's
// task made again. PNGs of the sub-file list, of the overlay with the cancel
// box, of the prompt and of the sheet (NIMBERA_UI_SNAPSHOT_DIR).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicAuthority.h"
#include "app/fakes/fake_ozr.h"
#include "app/fakes/player_double.h"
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
#include "core/FZReportData.h"
#include "core/FZUserData.h"
#include "core/NSString_FZ.h"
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
#include "ui_testing/UITestDriver.h"

namespace {

using offline_test::OfflineTest;
using offline_test::ostrelTask;

// The port of a loopback listener that takes connections and never answers:
// a cache download from it stays pending until cancelled.
int silentPort = 0;

// Grants the user the offline space. Set as the centre's authority in SetUp, and the base of the
// narrower Limited in the last test, which overrides one more question.
class Rights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return true; }
};

// Records every position sent to the cloud-play service.
class PositionRecorder : public FZLogicVod {
  public:
    // Reads the end time from the shared FZPlayData at the moment of the call, so the screen has
    // to store the position there before it makes the request. One entry in positions stands for
    // one request.
    void reqRecordePlayPos() override { positions.push_back(qe_globalClassObject<FZPlayData>()->iVideoEndTime); }
    std::vector<int> positions;
};

// Fixture for both screens: it builds the chain from application delegate to UI layer to root
// screen and player, with PlayerDouble in the player's place. Tests stage an answer by writing the
// shared data objects first and then posting the reply's notification, because the screens read
// those objects when the notification arrives. Much of that state is process-wide, so TearDown
// puts it back by hand.
class OstrelOpenTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        UIDriver::reset();
        // The images come from the source tree, which the snapshots need; TearDown empties the
        // path again.
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getObj()->initPropertyOfType(2);
        centre->setAuthorityLogic(std::make_shared<Rights>());
        vod = std::make_shared<PositionRecorder>();
        centre->setVodLogic(vod);
        // A stored false means that the guide was already shown. An absent key would bring the
        // guide up, which GuideOnTheFirstAppearanceOnly uses by removing the folder key.
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowOstrelView");
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowFolderView");
        OstrelViewController::firstRefreshMade() = true;
        // The lists are shared by the whole process, so they start empty here and are emptied
        // again in TearDown.
        data()->marOstrelList.clear();
        data()->marSubFileList.clear();
        delegate = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->objUILayer = std::make_shared<FZUILayer>();
        player = std::make_shared<PlayerDouble>();
        // The player and the root screen hang on the delegate's UI layer. Through these two
        // assignments a play ends in PlayerDouble, where plays and quickLook can be inspected.
        delegate->objUILayer->fileOpenVC = player;
        root = std::make_shared<RootViewController>();
        delegate->objUILayer->rootVC = root;
        // 1 stands for signed in and 0 for signed out; the transcoding tests switch to 0 to see
        // the prompt withheld.
        qe_globalClassObject<FZUserData>()->enumLoginState = 1;
        // The buffer bridge of the cache opens.
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        const std::string dir = ::testing::TempDir();
        // TempDir ends with a separator and the buffer path is kept without one, so the last
        // character is cut: "/tmp/" becomes "/tmp".
        qe_globalClassObject<FZAppData>()->strBufferPath = dir.substr(0, dir.size() - 1);
        network(1);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Value-initialised, so the port is 0 and the system picks a free one at the bind.
        // Parallel runs therefore don't collide on a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With listen but no accept, the system still completes the connection from its backlog. A
        // client connects, sends its request and waits, which is what keeps a cache open pending.
        ASSERT_EQ(::listen(listener, 16), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // Has to be set before the first call of row, which writes the port into the address of
        // the task it makes.
        silentPort = ntohs(address.sin_port);
        auto app = qe_globalClassObject<FZAppData>();
        app->b3GProtected = false;
        app->bWebStringFilterEnable = false;
    }
    void TearDown() override {
        // The box and pending work are finished while the window and screens still exist; after
        // that the objects are released from the window inwards.
        QECommonKits::killCurrentMessageBox();
        driver.runUntilIdle();
        window.reset();
        nav.reset();
        screen.reset();
        // The layer was given the player and the root screen, so it goes before the fixture's own
        // pointers to them. The check covers a SetUp that stopped before the delegate was made.
        if (delegate) delegate->objUILayer.reset();
        FZSupportCore::shareSupportCore()->setModularManager(nullptr);
        manager.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        root.reset();
        player.reset();
        // From here on the singletons go back to neutral values, since they outlive this fixture
        // and the next test in the process would see what is left in them.
        qe_globalClassObject<FZUserData>()->enumLoginState = 0;
        auto app = qe_globalClassObject<FZAppData>();
        app->b3GProtected = false;
        app->bWebStringFilterEnable = false;
        app->marWebStringToFilter.clear();
        app->strBufferPath.clear();
        qe_globalClassObject<FZBufferData>()->dicBufferFilePath.clear();
        data()->marOstrelList.clear();
        data()->marSubFileList.clear();
        // The descriptor is -1 until the socket exists, and also if its creation failed, so
        // neither case closes a wrong descriptor.
        if (listener >= 0) ::close(listener);
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        OfflineTest::TearDown();
    }
    void network(int status) {
        // The status is set before the new assist layer is made, so the layer starts out under the
        // new network. The tests use 2 for mobile data and 1 for the normal case.
        Reachability::setStatusForTesting(status);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    }
    // The screen in the offline tab of the root tab bar, with the tasks.
    void show(const std::vector<std::shared_ptr<FZOstrelCellData>>& tasks) {
        // The tasks go into the shared list before the screen is made. Tests may change that list
        // later, and the objects in it are the caller's own, not copies.
        data()->marOstrelList = tasks;
        screen = std::make_shared<OstrelViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        root->setViewControllers({nav});
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        // A second load after the window's first layout, so the rows match the shared list
        // whatever the screen did on appearing.
        table()->reloadData();
        driver.runUntilIdle();
    }
    // The pointer is taken from a temporary lock, so it is valid only as long as the screen's view
    // keeps the table. Use it at once and don't hold it across a change of screens.
    UITableView* table() const { return screen->tableView.lock().get(); }
    void tapRow(long row) {
        // Calls the table's delegate method directly instead of sending a touch, so the row needs
        // no visible position and an overlay in front doesn't block it. The sub-file tests go
        // through the driver instead.
        screen->didSelectRowAtIndexPath(table(), NSIndexPath{0, row});
        driver.runUntilIdle();
    }
    bool tabBarUsable() const { return root->tabBar() && root->tabBar()->isUserInteractionEnabled(); }
    // 0 means that no overlay is up. 112 is the wait for a sub-file list, 113 a cloud play and 114
    // a cache open; the cancel box of an open carries the same number as its overlay.
    long overlayTag() const { return screen->loadingSuperView ? screen->loadingSuperView->tag() : 0; }
    size_t calls() const { return engine.calls().size(); }
    static void reply(const char* name, std::optional<int64_t> code, const char* domain = "ozr") {
        // Without a code the parameter is an empty Value, which the screens take as success; with
        // one it carries an NSError. The domain matters for cancellations, which come in
        // FZLogicErrorDomain.
        Value parameter = code ? Value(NSError::errorWithDomain(domain, *code)) : Value();
        NSNotificationCenter_FZ::postNotificationName(name, parameter, nullptr);
    }
    // Gives an empty string when no box is up. A test that has to prove the absence of a box
    // compares getCurrentMessageBox with nullptr instead.
    static std::string boxTitle() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box ? box->title() : std::string();
    }
    static long boxTag() {
        auto box = QECommonKits::getCurrentMessageBox();
        // -1 keeps "no box" apart from a box whose tag was left at 0.
        return box ? box->tag() : -1;
    }

    // Declared first, so it is destroyed last, after the delegate, player and screens declared
    // below it.
    FakeOzr engine;
    UITestDriver driver;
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

// Makes one task or sub-file. By the tests' use of the states, 8 is finished, 1 and 2 are
// unfinished, 16 is failed and 32 is expired. Task type 5 marks a BitTorrent task.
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
    // The last digit comes from the file type: type 7 ends in '7', type 3 in '3' and 999 in '9'.
    // Two rows of one type therefore share a content id, and an entry in dicBufferFilePath for one
    // of them matches the other too.
    t->strCidHex.back() = static_cast<char>('0' + fileType % 10);
    t->strURL = "http://127.0.0.1:" + std::to_string(silentPort) + "/" + name;
    t->strCookie = "Cookie: userid=42";
    return t;
}

// The tests address these rows by index, so the order is fixed: BitTorrent task, video, text of
// exactly 20 MiB (20 * 1048576 = 20971520), text one byte larger, unknown type, unfinished,
// failed. New objects are made on each call, so a test may change them freely.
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
    // Filtering "合" out of the task name "合集" leaves "集", the title expected of the pushed screen
    // below.
    app->marWebStringToFilter = {"合"};
    const size_t before = calls();
    tapRow(0);
    // The request is out but unanswered: the overlay is up, the tab bar is blocked and nothing is
    // pushed until the reply.
    EXPECT_EQ(overlayTag(), 112);
    EXPECT_FALSE(tabBarUsable());
    EXPECT_GT(calls(), before);
    EXPECT_TRUE(UIDriver::findText("正在打开..."));
    // The sub-files are put in place between the request and its reply, because the pushed screen
    // takes its rows from this shared list.
    data()->marSubFileList = {row("a.mkv", 8, 7), row("b.txt", 2, 3), row("c.txt", 16, 3)};
    reply(kFZNotificationRspOpenBt, std::nullopt);
    // The clock moves on so that the push can finish before the top screen is looked at.
    driver.advance(1);
    EXPECT_EQ(overlayTag(), 0);
    EXPECT_TRUE(tabBarUsable());
    auto bt = std::dynamic_pointer_cast<OstrelBTViewController>(nav->topViewController());
    ASSERT_TRUE(bt);
    EXPECT_EQ(bt->title(), "集");
    // The row of the parent task in the offline list, which is how the sub-file screen knows what
    // it belongs to.
    EXPECT_EQ(bt->uBtFolderIndex, 0);
    auto t = bt->tableView.lock();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->numberOfRowsInSection(0), 3);
    auto cell = std::dynamic_pointer_cast<OstrelCell>(t->cellForRowAtIndexPath(NSIndexPath{0, 0}));
    ASSERT_TRUE(cell);
    cell->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.runUntilIdle();
    EXPECT_EQ(bt->stretchedIndexPath(), (NSIndexPath{0, 0}));
    // A stretched row is 128 high and a collapsed one 70, as OneStretchedRowAtATime checks for
    // both.
    EXPECT_EQ(t->rectForRowAtIndexPath(NSIndexPath{0, 0}).size.height, 128);
    driver.snapshot("ostrel_bt_subfiles_stretched");
    // A logout pops the sub-file screen.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);

    // A reply after the list shrank below the row pushes nothing.
    network(1);
    tapRow(0);
    // The open remembers row 0, but the list is now empty, so that row has to be checked again at
    // the reply before it is used as an index.
    data()->marOstrelList.clear();
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);
    EXPECT_TRUE(tabBarUsable());
}

TEST_F(OstrelOpenTest, SubFileListErrors) {
    show(tasks());
    // -1 is the timeout and has its own text; 7 has none and gets the general message for the
    // list. The screen can be tapped again after either, which the second round relies on.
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
    // The screen observes this notification for its whole life, not for one open. It therefore has
    // to tell from its own state whether it is waiting for a list.
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(nav->topViewController(), screen);
}

TEST_F(OstrelOpenTest, FinishedVideoPlaysAndRecordsThePositionAtTheClose) {
    show(tasks());
    tapRow(1);
    EXPECT_EQ(overlayTag(), 113);
    // Opening a row also stretches it, so the row stays marked while its open is pending.
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 1}));
    auto play = qe_globalClassObject<FZPlayData>();
    // What the cloud-play service would have stored before its reply. The notification itself
    // carries no addresses, so on success the screen hands these fields to the player.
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
    // The position is cut to whole seconds, not rounded: 95.6 is recorded as 95, not 96.
    play->fVideoCurrentTime = 95.6f;
    reply(kFZNotificationPlayerClose, std::nullopt);
    // The second close must find no observation left. If it did, the same position would be sent
    // twice and the vector below would hold two entries.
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
    // Each round makes a new open and answers it with one code. 9 has no text of its own and falls
    // through to the general message; 1 and 2 are left out because they lead to the transcoding
    // prompt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        QECommonKits::killCurrentMessageBox();
        tapRow(1);
        reply(kFZNotificationRspVodOpenVideo, c.code);
        driver.runUntilIdle();
        EXPECT_EQ(boxTitle(), c.title);
        EXPECT_EQ(overlayTag(), 0);
    }
    // Still the one play from the successful reply; none of the failures reached the player.
    EXPECT_EQ(player->plays.size(), 1u);
}

TEST_F(OstrelOpenTest, CacheOpenAndItsRefusals) {
    show(tasks());
    // Exactly 20 MiB opens: the file is in the cache already.
    auto buffer = qe_globalClassObject<FZBufferData>();
    const std::string dir = ::testing::TempDir();
    qe_globalClassObject<FZAppData>()->strBufferPath = dir.substr(0, dir.size() - 1);
    // dir still has its separator here, so this is the same place the screen reaches by joining
    // strBufferPath and the stored name.
    const std::string path = dir + "说明.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("说明", f);
    std::fclose(f);
    // The cache map goes from content id to a file name relative to strBufferPath. With this entry
    // and the file on disk, the open needs no download.
    buffer->dicBufferFilePath[data()->marOstrelList[2]->strCidHex] = Value(std::string("说明.txt"));
    tapRow(2);
    // The hit is served within the tap: no reply is posted, and the overlay is already gone.
    EXPECT_EQ(overlayTag(), 0);
    EXPECT_EQ(buffer->strBufferFilePath, path);
    ASSERT_TRUE(player->quickLook);
    EXPECT_EQ(player->quickLook->fileName, "说明.txt");
    std::remove(path.c_str());
    QECommonKits::killCurrentMessageBox();
    // Without the entry the next tap has to download. The address leads to the silent listener, so
    // the open stays pending at 114 until the test posts its reply.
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
    // The rows are finished but one byte over 20 MiB, finished but of unknown type, and not
    // finished. Each is refused before an overlay appears, and the unchanged count of report
    // events shows that no request was made.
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
    // The protection is tested before the state of the row. The same row 5 gave the "not finished"
    // text in the loop above and must not give it now.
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
    // Keeps rows 0 and 1 and drops row 2, the one being opened, so the remembered row now lies
    // beyond the end of the list.
    data()->marOstrelList.resize(2);
    table()->reloadData();
    reply(kFZNotificationRspOpenOstrelTask, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(overlayTag(), 0);
    EXPECT_TRUE(player->strFileName.empty());
}

TEST_F(OstrelOpenTest, CancelBoxOfEachOpen) {
    show(tasks());
    // Rows 0, 1 and 2 lead to the three kinds of open, so the tag is 112 plus the row: sub-file
    // list, cloud play, cache open.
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
        // Counted while the open is pending. A cloud play or a cache open has added one
        // observation of its own, hence the 1 taken off: with n before the tap this reads n + 1,
        // and n must remain after the cancel. The sub-file list adds none.
        const size_t observers = NSNotificationCenter::defaultCenter().observerCount() - (r == 0 ? 0 : 1);
        EXPECT_FALSE(tabBarUsable());
        // A touch in the middle of the 320 by 480 window lands on the overlay, which answers with
        // the cancel box.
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
        // The late reply is an error that would show a message if an open were still waiting. For
        // the cache open it is -11 in FZLogicErrorDomain, the cancellation, which is not reported
        // to the user.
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
        // The cancel box is put up once more so that the reply meets both the overlay and the box;
        // the reply has to take down the two together.
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        ASSERT_EQ(boxTag(), tag);
        reply(name, 9);
        driver.runUntilIdle();
        EXPECT_EQ(overlayTag(), 0);
        // A failure message may be up by now, so only the cancel box's tag is ruled out, not every
        // box.
        EXPECT_NE(boxTag(), tag);
        EXPECT_TRUE(tabBarUsable());
    }
    EXPECT_TRUE(player->plays.empty());
}

TEST_F(OstrelOpenTest, TranscodingPromptRetrievesTheUntranscodedFile) {
    show(tasks());
    auto play = qe_globalClassObject<FZPlayData>();
    tapRow(1);
    // The waiting time is read when the reply comes, so it is set after the tap and before the
    // reply.
    play->bTransWaitOver24Hours = false;
    play->iTransWaitTime = 3700;
    reply(kFZNotificationRspVodOpenVideo, 1);
    driver.runUntilIdle();
    EXPECT_EQ(boxTag(), 705);
    // The expected text is built with the same helper the app uses for durations, so the test
    // doesn't fix how 3700 seconds is worded.
    EXPECT_EQ(boxTitle(), "转码完成还需要" + QECommonKits_FZ::getTimeStringFromSeconds(3700) + "，是否取回本地？");
    driver.snapshot("ostrel_open_transcoding_prompt");
    // "是的" retrieves the opened row's untranscoded file; its reply
    // collapses the row and ends the observation.
    size_t replies = 0;
    // The address of the local counter serves as the observer's key. It has to be removed before
    // the counter goes out of scope, since the closure refers to it.
    NSNotificationCenter::defaultCenter().addObserver(
        &replies, [&replies](const NSNotification&) { ++replies; }, kFZNotificationRspDownloadTask);
    // Includes the test's own observer: with n others this reads n + 1. After the retrieval and
    // the removal below, n must remain, so whatever the retrieval observed is gone again.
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
    // The flag wins over the time: iTransWaitTime still holds 3700, yet the text names no
    // duration.
    play->bTransWaitOver24Hours = true;
    reply(kFZNotificationRspVodOpenVideo, 2);
    driver.runUntilIdle();
    EXPECT_EQ(boxTitle(), "云端转码中，暂时无法打开，是否取回本地？");
    // Signed out: no prompt.
    QECommonKits::killCurrentMessageBox();
    // The sign-in state is looked at when the reply arrives. Code 1 brought up the prompt above;
    // here the same code shows no box at all.
    qe_globalClassObject<FZUserData>()->enumLoginState = 0;
    tapRow(1);
    reply(kFZNotificationRspVodOpenVideo, 1);
    driver.runUntilIdle();
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
}

// ---- the sub-file screen ----

class OstrelSubFileTest : public OstrelOpenTest {
  protected:
    // The sub-files of the BitTorrent task of row 0, opened as a member does:
    // a tap on the row and the list's reply.
    void openSubFiles(const std::vector<std::shared_ptr<FZOstrelCellData>>& subFiles) {
        auto list = tasks();
        // A recognisable id for the parent task; the re-creation test looks for it in the engine's
        // call as ozr_ostrel_restart_task(77).
        list[0]->ullTaskId = 77;
        show(list);
        tapRow(0);
        data()->marSubFileList = subFiles;
        reply(kFZNotificationRspOpenBt, std::nullopt);
        driver.advance(1);
        bt = std::dynamic_pointer_cast<OstrelBTViewController>(nav->topViewController());
        ASSERT_TRUE(bt);
        driver.runUntilIdle();
    }
    UITableView* btTable() const { return bt->tableView.lock().get(); }
    std::shared_ptr<OstrelCell> btCell(long r) const {
        // The cell is asked for anew on each use, because a reload may replace the cell that shows
        // a row.
        return std::dynamic_pointer_cast<OstrelCell>(btTable()->cellForRowAtIndexPath(NSIndexPath{0, r}));
    }
    long btOverlayTag() const { return bt->loadingSuperView ? bt->loadingSuperView->tag() : 0; }
    // A tap on a sub-file's row.
    void choose(long r) {
        // Goes through the driver as a user's touch would, unlike tapRow of the base class. The
        // clock then moves on so that a box or an overlay can settle.
        ASSERT_TRUE(driver.choose(r));
        driver.advance(1);
    }
    // The row's stretch button, then its download button.
    void retrieve(long r) {
        // The stretch button toggles, so pressing it on a row that is already stretched would
        // collapse it and hide the download button. It is pressed only when another row or none is
        // stretched.
        if (bt->stretchedIndexPath() != NSIndexPath{0, r}) {
            ASSERT_TRUE(driver.tap(btCell(r)->stretchBtn));
            driver.advance(1);
        }
        ASSERT_TRUE(driver.tap(btCell(r)->downloadBtn));
        driver.advance(1);
    }
    void TearDown() override {
        // Released first, so that the base class takes down the window and navigation without this
        // extra owner of the pushed screen.
        bt.reset();
        OstrelOpenTest::TearDown();
    }
    std::shared_ptr<OstrelBTViewController> bt;
};

std::vector<std::shared_ptr<FZOstrelCellData>> subFiles() {
    // Again addressed by index: finished video, text of exactly 20 MiB, text one byte larger,
    // failed, unfinished, expired.
    std::vector<std::shared_ptr<FZOstrelCellData>> files = {
        row("a.mkv", 8, 7, 734003200), row("b.txt", 8, 3, 20971520), row("c.txt", 8, 3, 20971521),
        row("d.mkv", 16, 7),           row("e.mkv", 1, 7),           row("f.mkv", 32, 7)};
    // The content ids as the engine lists them.
    for (const auto& f : files) {
        // Twenty bytes for each id, equal for the whole list. The cache map in these tests is
        // keyed by strCidHex from row, not by these bytes.
        f->dCid.assign(20, 0xA0);
        f->dGcid.assign(20, 0xB0);
    }
    return files;
}

TEST_F(OstrelSubFileTest, GuideOnTheFirstAppearanceOnly) {
    // Undoes the value from SetUp: with the key absent, the screen takes this as its first
    // appearance.
    NSUserDefaults::standardUserDefaults()->removeObjectForKey("FirstShowFolderView");
    openSubFiles(subFiles());
    auto guide = delegate->objUILayer->maskGuideVC;
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->enumCurrentGuideView, 6);
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("FirstShowFolderView"));
    // -1 serves as a mark. If the guide came up a second time the field would be 6 again, so
    // finding -1 at the end proves that it didn't.
    guide->enumCurrentGuideView = -1;
    // Back to the list and in again: no guide.
    bt->backAction(nullptr);
    driver.advance(1);
    tapRow(0);
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.advance(1);
    ASSERT_TRUE(std::dynamic_pointer_cast<OstrelBTViewController>(nav->topViewController()));
    EXPECT_EQ(guide->enumCurrentGuideView, -1);
}

TEST_F(OstrelSubFileTest, OneStretchedRowAtATime) {
    openSubFiles(subFiles());
    struct Step {
        long press;
        std::optional<long> stretched;
    } steps[] = {{0, 0}, {1, 1}, {1, std::nullopt}, {2, 2}, {0, 0}, {0, std::nullopt}};
    // Traced: 0 stretches row 0, 1 moves the stretch to row 1, and 1 again collapses it. Row 2
    // then stretches, 0 takes over, and 0 again leaves none. A press on another row thus needs no
    // collapse in between.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.press);
        ASSERT_TRUE(driver.tap(btCell(step.press)->stretchBtn));
        driver.advance(1);
        EXPECT_EQ(bt->stretchedIndexPath(),
                  step.stretched ? std::optional<NSIndexPath>(NSIndexPath{0, *step.stretched}) : std::nullopt);
        // The row heights must follow the stretched path. With none stretched, the comparison of
        // an empty optional with r is false for each r, so all three rows are expected to be 70
        // high.
        for (long r = 0; r < 3; ++r)
            EXPECT_EQ(btTable()->rectForRowAtIndexPath(NSIndexPath{0, r}).size.height, step.stretched == r ? 128 : 70)
                << r;
    }
    // Unfinished sub-files have nothing to stretch to.
    EXPECT_TRUE(btCell(4)->stretchBtn->isHidden());
    ASSERT_TRUE(driver.tap(btCell(1)->stretchBtn));
    driver.advance(1);
    EXPECT_FALSE(btCell(1)->downloadBtn->isHidden());
    driver.snapshot("ostrel_bt_subfiles_stretched_row");
    // Leaving the screen collapses the row.
    bt->viewWillDisappear(false);
    EXPECT_FALSE(bt->stretchedIndexPath());
}

TEST_F(OstrelSubFileTest, TapsOnSubFilesThatDoNotOpen) {
    openSubFiles(subFiles());
    struct Case {
        long row;
        const char* title;  // nullptr: nothing shown
    } cases[] = {{3, nullptr}, {4, "云端未下载完成，请稍后再试"}, {2, "文件太大，建议取回本地后查看"}};
    // Row 3 has failed and stays silent here, whereas a failed row in the offline list asks about
    // a new download. The refusals of rows 4 and 2 use the same texts as the list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        QECommonKits::killCurrentMessageBox();
        const size_t before = report->events.size();
        choose(c.row);
        if (c.title)
            EXPECT_EQ(boxTitle(), c.title);
        else
            EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
        EXPECT_EQ(report->events.size(), before) << "nothing asked";
        EXPECT_EQ(btOverlayTag(), 0);
        EXPECT_TRUE(tabBarUsable());
    }
    // On mobile data with the protection on, the protection alert instead.
    QECommonKits::killCurrentMessageBox();
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    network(2);
    choose(4);
    EXPECT_NE(boxTitle(), "云端未下载完成，请稍后再试");
    // This line makes sure that some alert is up; the comparison above would also pass with no
    // box, since boxTitle is empty then.
    EXPECT_NE(QECommonKits::getCurrentMessageBox(), nullptr);
    EXPECT_EQ(btOverlayTag(), 0);
}

TEST_F(OstrelSubFileTest, CloudPlayAndCacheOpenWithCancel) {
    openSubFiles(subFiles());
    // A video plays from the cloud.
    choose(0);
    EXPECT_EQ(btOverlayTag(), 113);
    EXPECT_FALSE(tabBarUsable());
    EXPECT_EQ(bt->stretchedIndexPath(), (NSIndexPath{0, 0}));
    auto play = qe_globalClassObject<FZPlayData>();
    play->strVideoName = "a.mkv";
    play->strCookie = "Cookie: userid=42";
    play->strNormalUrl = "http://127.0.0.1:1/a.flv";
    play->strHighUrl = "";
    play->iVideoStartTime = 3;
    reply(kFZNotificationRspVodOpenVideo, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(btOverlayTag(), 0);
    EXPECT_TRUE(tabBarUsable());
    ASSERT_EQ(player->plays.size(), 1u);
    EXPECT_EQ(player->plays[0].normal, "http://127.0.0.1:1/a.flv");
    EXPECT_EQ(player->plays[0].cookie, "Cookie: userid=42");
    EXPECT_EQ(player->plays[0].start, 3);
    // 41.9 is cut to 41 for the record, as in the offline list.
    play->fVideoCurrentTime = 41.9f;
    reply(kFZNotificationPlayerClose, std::nullopt);
    reply(kFZNotificationPlayerClose, std::nullopt);
    EXPECT_EQ(vod->positions, std::vector<int>{41});

    // The cancel box of each open: "是" ends it with no observation left and
    // no message for the late reply; "否" lets it go on.
    for (long r : {0L, 1L}) {
        const long tag = 113 + r;
        SCOPED_TRACE(tag);
        const char* name = r == 0 ? kFZNotificationRspVodOpenVideo : kFZNotificationRspOpenOstrelTask;
        choose(r);
        ASSERT_EQ(btOverlayTag(), tag);
        // The open's own observation of its reply ends with the cancel.
        const size_t observers = NSNotificationCenter::defaultCenter().observerCount() - 1;
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        EXPECT_EQ(boxTag(), tag);
        EXPECT_EQ(boxTitle(), "提示");
        if (r == 1) driver.snapshot("ostrel_bt_open_overlay_cancel_box");
        ASSERT_TRUE(driver.tap("是"));
        driver.advance(1);
        EXPECT_EQ(btOverlayTag(), 0);
        EXPECT_TRUE(tabBarUsable());
        EXPECT_EQ(NSNotificationCenter::defaultCenter().observerCount(), observers);
        QECommonKits::killCurrentMessageBox();
        // The cloud play gets an ordinary error, which would show a message if the screen were
        // still observing. The cache open gets the cancellation code, as its stopped download
        // would report.
        reply(name, r == 1 ? -11 : 9, r == 1 ? FZLogicErrorDomain : "ozr");
        driver.runUntilIdle();
        EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);

        choose(r);
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        ASSERT_TRUE(driver.tap("否"));
        driver.advance(1);
        EXPECT_EQ(btOverlayTag(), tag);
        ASSERT_TRUE(driver.tapAt(CGPoint{160, 300}));
        driver.advance(1);
        // Posted with the cancel box open. Both the overlay and that box give way to the general
        // failure message.
        reply(name, 9);
        driver.runUntilIdle();
        EXPECT_EQ(btOverlayTag(), 0);
        EXPECT_EQ(boxTitle(), "文件打开失败");
        EXPECT_TRUE(tabBarUsable());
        QECommonKits::killCurrentMessageBox();
    }
    EXPECT_EQ(player->plays.size(), 1u);
}

TEST_F(OstrelSubFileTest, CacheOpenOfTwentyMebibytes) {
    openSubFiles(subFiles());
    // A reply after the row vanished opens nothing.
    choose(1);
    ASSERT_EQ(btOverlayTag(), 114);
    // Leaves row 0 alone, so row 1, which is being opened, no longer exists when its reply
    // arrives.
    data()->marSubFileList.resize(1);
    btTable()->reloadData();
    reply(kFZNotificationRspOpenOstrelTask, std::nullopt);
    driver.runUntilIdle();
    EXPECT_EQ(btOverlayTag(), 0);
    EXPECT_TRUE(player->quickLook->fileName.empty());
    // New objects, but with the same content ids, because row derives them from the file type. The
    // cache entry below therefore matches.
    data()->marSubFileList = subFiles();
    btTable()->reloadData();
    driver.runUntilIdle();

    // Exactly 20 MiB opens through the cache: the file is there already.
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "b.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("b", f);
    std::fclose(f);
    auto buffer = qe_globalClassObject<FZBufferData>();
    buffer->dicBufferFilePath[data()->marSubFileList[1]->strCidHex] = Value(std::string("b.txt"));
    // No reply is posted: the file is found in the cache and shown within the tap, so the overlay
    // is gone at the next line.
    choose(1);
    EXPECT_EQ(btOverlayTag(), 0);
    ASSERT_TRUE(player->quickLook);
    EXPECT_EQ(player->quickLook->fileName, "b.txt");
    std::remove(path.c_str());
    buffer->dicBufferFilePath.clear();
}

TEST_F(OstrelSubFileTest, SignOutDuringAnOpenEndsItAndPopsTheScreen) {
    openSubFiles(subFiles());
    // A sign-out during an open ends it and pops the screen.
    choose(0);
    ASSERT_EQ(btOverlayTag(), 113);
    // The notification comes while the cloud play is still unanswered, so the screen has to end
    // its own open before it leaves.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);
    // bt still owns the popped screen, which is why its overlay can be looked at after the pop.
    EXPECT_EQ(btOverlayTag(), 0);
    EXPECT_TRUE(tabBarUsable());
}

TEST_F(OstrelSubFileTest, TranscodingPromptRetrievesTheUntranscodedFile) {
    openSubFiles(subFiles());
    auto play = qe_globalClassObject<FZPlayData>();
    choose(0);
    play->bTransWaitOver24Hours = false;
    play->iTransWaitTime = 600;
    // Code 2 with a known waiting time gives the text with the duration, while the offline list's
    // test got the other text from the same code. The wording depends on the 24-hour flag, not on
    // the code.
    reply(kFZNotificationRspVodOpenVideo, 2);
    driver.runUntilIdle();
    EXPECT_EQ(boxTag(), 705);
    EXPECT_EQ(boxTitle(), "转码完成还需要" + QECommonKits_FZ::getTimeStringFromSeconds(600) + "，是否取回本地？");
    driver.snapshot("ostrel_bt_transcoding_prompt");
    const size_t events = report->events.size();
    // Counted just before the tap, so that the one extra view found afterwards is the flying icon.
    const size_t rootViews = root->view()->subviews().size();
    ASSERT_TRUE(driver.tap("是的"));
    // The untranscoded file of the opened sub-file is retrieved, its row
    // collapses and its icon flies over the root view.
    ASSERT_GT(report->events.size(), events);
    // Checked straight after the tap, without moving the clock: the icon is on the root view only
    // for its flight, and the clock is advanced once the checks are done.
    EXPECT_EQ(report->events.back().event, 18);
    auto stats = qe_globalClassObject<FZReportData>();
    EXPECT_EQ(stats->bInBT, 1);
    // The index is the sub-file's row, here 0. Together with bInBT it tells the report that the
    // action took place inside a BitTorrent task.
    EXPECT_EQ(stats->iActionFileIndex, 0);
    EXPECT_EQ(stats->iUrlLevel, 0);
    EXPECT_FALSE(bt->stretchedIndexPath());
    EXPECT_EQ(root->view()->subviews().size(), rootViews + 1);
    driver.advance(2);
    // Signed out: no prompt.
    QECommonKits::killCurrentMessageBox();
    qe_globalClassObject<FZUserData>()->enumLoginState = 0;
    choose(0);
    reply(kFZNotificationRspVodOpenVideo, 1);
    driver.runUntilIdle();
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
}

TEST_F(OstrelSubFileTest, DefinitionSheetAndRetrievalMessages) {
    auto files = subFiles();
    const std::string high = "http://127.0.0.1:" + std::to_string(silentPort) + "/a-high.flv";
    // Only the high definition gets both an address and a size, so the sheet should offer it and
    // the original file and nothing for the normal definition.
    files[0]->strHighURLForDownload = high;
    files[0]->ullHighSize = 4000000;
    // A size without an address is no definition to offer.
    files[0]->strNormalURLForDownload = "";
    files[0]->ullNormalSize = 2000000;
    openSubFiles(files);
    retrieve(0);
    EXPECT_TRUE(UIDriver::findText("准备下载..."));
    EXPECT_TRUE(tabBarUsable()) << "the retrieval's loading view leaves the tab bar usable";
    // The address reply, here a failure: the sheet offers what the sub-file
    // holds.
    reply(kFZNotificationRspGetVodUrlForDownload, 7);
    // The failed address request doesn't stop the retrieval: the loading text goes and the sheet
    // opens with what is already known.
    driver.advance(1);
    EXPECT_FALSE(UIDriver::findText("准备下载..."));
    const std::string highTitle = "高清 (" + fz_stringWithFileSize(4000000) + ")";
    // The original file's size is the sub-file's own task size, 734003200 bytes, not one of the
    // definition sizes.
    const std::string originalTitle = "原始文件 (" + fz_stringWithFileSize(734003200) + ")";
    EXPECT_TRUE(UIDriver::findText("请选择清晰度版本"));
    EXPECT_TRUE(UIDriver::findText(highTitle));
    EXPECT_TRUE(UIDriver::findText(originalTitle));
    EXPECT_FALSE(UIDriver::findText("标清 (" + fz_stringWithFileSize(2000000) + ")"));
    driver.snapshot("ostrel_bt_definition_sheet");
    // "高清" retrieves the high-definition address for the sub-file.
    size_t replies = 0;
    // Observes the reply next to the screen, so the test can tell that one retrieval gave exactly
    // one reply. The counter's address is the key for the removal below.
    NSNotificationCenter::defaultCenter().addObserver(
        &replies, [&replies](const NSNotification&) { ++replies; }, kFZNotificationRspDownloadTask);
    ASSERT_TRUE(driver.tap(highTitle));
    driver.advance(1);
    EXPECT_EQ(replies, 1u);
    EXPECT_FALSE(bt->stretchedIndexPath()) << "the reply collapses the row";
    NSNotificationCenter::defaultCenter().removeObserver(&replies);

    // The messages of the retrieval's reply, by the code the engine answers
    // the download's creation with.
    struct Case {
        int32_t code;
        const char* title;
    } cases[] = {{3173, "本地空间不足，请清理后重试"}, {102409, "该文件已经下载到本地"},
                 {102416, "该文件已经下载到本地"},     {-1, "请求超时"},
                 {2, "云端转码未完成，请稍后再试"},    {123, "下载失败，请重试"}};
    // Row 1 is a text file, so its retrieval goes straight to the engine without a definition
    // sheet. The two 1024xx codes share one text, and 123 has none of its own and gets the general
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        QECommonKits::killCurrentMessageBox();
        // Fixes the answer of the next creation before the retrieval starts, since the whole
        // exchange runs within retrieve.
        engine.setStatus("ozr_create_task", c.code);
        retrieve(1);
        EXPECT_EQ(boxTitle(), c.title);
        EXPECT_FALSE(UIDriver::findText("准备下载..."));
        // The row collapses after a failure too, so retrieve has to stretch it again in the next
        // round.
        EXPECT_FALSE(bt->stretchedIndexPath());
    }
    // Lets creations succeed again; otherwise the last retrieval would end in an error and prove
    // nothing about the missing flight.
    engine.setStatus("ozr_create_task", 0);
    // A reply after the screen collapsed its row (it went away and came
    // back) reloads no row and flies nothing.
    QECommonKits::killCurrentMessageBox();
    retrieve(0);
    reply(kFZNotificationRspGetVodUrlForDownload, std::nullopt);
    driver.advance(1);
    // Disappearing collapses the row while the sheet is still open, so the retrieval chosen next
    // has no stretched row to start its icon from.
    bt->viewWillDisappear(false);
    bt->viewWillAppear(false);
    const size_t rootViews = root->view()->subviews().size();
    ASSERT_TRUE(driver.tap(originalTitle));
    // Looked at before the clock moves, when a flying icon would be on the root view, as it is in
    // the transcoding test.
    EXPECT_EQ(root->view()->subviews().size(), rootViews);
    EXPECT_FALSE(bt->stretchedIndexPath());
    driver.advance(1);
}

TEST_F(OstrelSubFileTest, ExpiredSubFileReCreatesItsTaskAndGoesBack) {
    openSubFiles(subFiles());
    // "否" does nothing.
    choose(5);
    // 115 is the question about an expired sub-file; a failed row in the offline list asks with
    // 116.
    EXPECT_EQ(boxTag(), 115);
    EXPECT_EQ(boxTitle(), "提示");
    ASSERT_TRUE(driver.tap("否"));
    driver.advance(1);
    EXPECT_EQ(engine.callCount("ozr_ostrel_restart_task"), 0u);
    // "是" makes the BitTorrent task again and, on success, goes back to
    // the list.
    choose(5);
    ASSERT_TRUE(driver.tap("是"));
    driver.advance(1);
    ASSERT_FALSE(engine.calls().empty());
    EXPECT_EQ(engine.callCount("ozr_ostrel_restart_task"), 1u);
    // The id is that of the parent task from openSubFiles: a sub-file can't be made again alone,
    // so the whole BitTorrent task is restarted.
    EXPECT_NE(std::find(engine.calls().begin(), engine.calls().end(), "ozr_ostrel_restart_task(77)"),
              engine.calls().end());
    EXPECT_TRUE(UIDriver::findText("正在重新建立任务..."));
    // A failure is told by the list below and keeps the screen.
    reply(kFZNotificationRspReCreateOstrelTask, -1);
    driver.advance(1);
    EXPECT_EQ(boxTitle(), "请求超时");
    // The screen stays after a failure, so the user can try again from the same row, as the next
    // lines do.
    EXPECT_EQ(nav->topViewController(), bt);
    EXPECT_FALSE(UIDriver::findText("正在重新建立任务..."));
    QECommonKits::killCurrentMessageBox();
    choose(5);
    ASSERT_TRUE(driver.tap("是"));
    driver.advance(1);
    // The second attempt succeeds, and the pop to the offline list follows from this reply, not
    // from the tap on "是".
    reply(kFZNotificationRspReCreateOstrelTask, std::nullopt);
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);

    // Beyond the free space a member without membership is told so and
    // nothing is asked.
    class Limited : public Rights {
      public:
        // Keeps the offline space itself, inherited from Rights, and refuses just the renewal and
        // creation.
        bool ostrelRenewalAndCreatLimit() override { return false; }
    };
    // Swapped while the list screen is alive; the refusal below shows that the permission is
    // looked up when needed and not kept from the screen's creation.
    centre->setAuthorityLogic(std::make_shared<Limited>());
    QECommonKits::killCurrentMessageBox();
    tapRow(0);
    reply(kFZNotificationRspOpenBt, std::nullopt);
    driver.advance(1);
    // The earlier sub-file screen was popped, so the pointer is renewed before choose and the
    // checks use it.
    bt = std::dynamic_pointer_cast<OstrelBTViewController>(nav->topViewController());
    ASSERT_TRUE(bt);
    choose(5);
    ASSERT_TRUE(driver.tap("是"));
    driver.advance(1);
    EXPECT_EQ(boxTitle(), "创建失败");
    // Still the two calls from the earlier answers of "是": the refusal comes before the engine is
    // reached.
    EXPECT_EQ(engine.callCount("ozr_ostrel_restart_task"), 2u);
}

}  // namespace
