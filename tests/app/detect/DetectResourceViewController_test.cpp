// The detected-resource list, its cell and the count badge: badge values,
// the cell's icon, name filter and size text, a row tapped twice (created,
// then opened), the creation reply table with the existing-task mark, a
// finished video played through the cloud player with its play position
// recorded, and the offline-space list for everything else. PNGs go to
// $NIMBERA_UI_SNAPSHOT_DIR.
#include "app/detect/detect_browser_fixture.h"
#include "cloud/FZLogicVod.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZPlayData.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "ui/UIButton.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITableView.h"

namespace detect_test {
namespace {

// A fresh badge per case keeps the rows independent. "0", "05", an empty string and no value hide
// the badge, yet value() still returns exactly what was set, so the stored value and the text on
// screen are separate things: "100" is stored as it is and shown as "99" in a badge 32 wide.
TEST(GKPBadge, ValuesSizeAndHideTheBadge) {
    struct Case {
        std::optional<std::string> value;
        bool hidden;
        CGFloat width;
        std::string shown;
    } cases[] = {
        {"0", true, 25, ""},     {"", true, 25, ""},       {std::nullopt, true, 25, ""}, {"7", false, 25, "7"},
        {"42", false, 25, "42"}, {"100", false, 32, "99"}, {"05", true, 25, ""},
    };
    for (const auto& c : cases) {
        // The frame asks for 80 by 80, but the constructor keeps its own width of 25 and starts
        // hidden; the origin of 30 survives, as the check after setValue shows. withPlacedFrame at
        // the end of the test is the way to keep the caller's width, 40 there.
        auto badge = std::make_shared<GKPBadgeView>(CGRectMake(30, 2, 80, 80));
        EXPECT_EQ(badge->frame().size.width, 25);
        EXPECT_TRUE(badge->isHidden());
        EXPECT_FALSE(badge->isUserInteractionEnabled());
        badge->setValue(c.value);
        const std::string name = c.value.value_or("nil");
        EXPECT_EQ(badge->isHidden(), c.hidden) << name;
        EXPECT_EQ(badge->value(), c.value) << name;
        // The width and text columns of a hidden row are placeholders: the loop leaves before
        // comparing them.
        if (c.hidden) continue;
        EXPECT_EQ(badge->badgeLabel->text(), c.shown) << name;
        EXPECT_EQ(badge->frame().origin.x, 30);
        EXPECT_EQ(badge->frame().size.width, c.width) << name;
        EXPECT_EQ(badge->badgeLabel->frame().size.width, c.width) << name;
        EXPECT_EQ(badge->badgeImageView->frame().size.width, c.width) << name;
    }
    // From 100 back to 7: the badge narrows again.
    auto badge = std::make_shared<GKPBadgeView>(CGRectMake(0, 0, 25, 25));
    badge->setValue(std::string("100"));
    badge->setValue(std::string("7"));
    EXPECT_EQ(badge->frame().size.width, 25);
    EXPECT_EQ(GKPBadgeView::withPlacedFrame(CGRectMake(1, 2, 40, 30))->frame().size.width, 40);
}

// Puts resources straight into the global FZDetectData list and pushes the list screen on its own,
// so no page has to be loaded or detected. The tests here call add() before show(), and changes
// made to the data afterwards need a reload or another viewWillAppear to reach the cells.
class ResourceList : public BrowserBench {
  protected:
    // The returned record is the very object held in the global list, so a test can still set its
    // downloaded mark or task id after adding it. In these tests kind selects the icon and the
    // kind of link, while type describes the resource itself.
    std::shared_ptr<FZDetectResourceData> add(const std::string& name, const std::string& url, uint64_t size,
                                              int kind = 0, int type = 0) {
        auto r = std::make_shared<FZDetectResourceData>();
        r->strResourceName = name;
        r->strResourceURL = url;
        r->ullResourceSize = size;
        r->enumFZURLType = kind;
        r->enumResourceType = type;
        qe_globalClassObject<FZDetectData>()->marDetectResourceList.push_back(r);
        return r;
    }
    // The bare controller at the bottom makes the list a pushed screen and not the root, as it is
    // when the browser opens it.
    void show() {
        nav = std::make_shared<UINavigationController>();
        nav->pushViewController(std::make_shared<UIViewController>(), false);
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        screen = std::make_shared<DetectResourceViewController>();
        nav->pushViewController(screen, false);
        driver.runUntilIdle();
    }
    // The cell is looked up again on each call, so a check made after a reload sees the row as it
    // is now. A row without a DetectResourceCell gives null.
    std::shared_ptr<DetectResourceCell> cell(long row) {
        return std::dynamic_pointer_cast<DetectResourceCell>(
            screen->tableView.lock()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)));
    }
    // The tap lands on the file name, clear of the download and open buttons, so it counts as
    // choosing the row. A failed ASSERT in here returns from this helper alone; the calling test
    // goes on.
    void tapRow(long row) {
        ASSERT_NE(cell(row), nullptr);
        ASSERT_TRUE(driver.tap(cell(row)->filenameLb));
        settle(0.4);
    }
    // Type and state together decide how a task opens in the tests below: type 7 with state 8 is
    // played from the cloud, while type 7 with state 1, or type 1 with state 8, goes to the
    // offline-space list.
    std::shared_ptr<FZOstrelCellData> task(uint64_t id, int type, int state) {
        auto t = std::make_shared<FZOstrelCellData>();
        t->ullTaskId = id;
        t->iFileType = type;
        t->uTaskState = state;
        return t;
    }
    // The fixture's own reference goes first, so that it does not keep the screen alive past the
    // base class's clean-up.
    void TearDown() override {
        screen.reset();
        BrowserBench::TearDown();
    }
    std::shared_ptr<DetectResourceViewController> screen;
};

TEST_F(ResourceList, CellsShowIconNameSizeAndButton) {
    add("[site.invalid]film.mp4", "http://h.invalid/film.mp4", 3 << 20, 0, 7);
    // A size of 0 means that the size is not known, and the cell says so in words; the first row,
    // with 3 << 20 = 3145728 bytes, must show something else.
    add("song.mp3", "ed2k://|file|song.mp3|0|0123456789ABCDEF0123456789ABCDEF|/", 0, 3);
    add("a.torrent", "http://h.invalid/a.torrent", 10, 5)->bResourceDownloaded = true;
    add("magnet", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", 0, 4);
    auto appData = qe_globalClassObject<FZAppData>();
    // The filter list is filled while its switch is off, which shows that the switch decides and
    // not the presence of entries: the name first appears in full.
    appData->marWebStringToFilter = {"[site.invalid]"};
    appData->bWebStringFilterEnable = false;
    show();
    EXPECT_EQ(screen->title(), "发现资源");
    EXPECT_EQ(screen->numberOfRowsInSection(nullptr, 0), 4);
    EXPECT_EQ(cell(0)->filenameLb->text(), "[site.invalid]film.mp4") << "filter off";
    EXPECT_EQ(cell(1)->fileSizeLb->text(), "未知大小");
    EXPECT_NE(cell(0)->fileSizeLb->text(), "未知大小");
    EXPECT_FALSE(cell(0)->downloadBtn->isHidden());
    EXPECT_TRUE(cell(0)->openBtn->isHidden());
    EXPECT_TRUE(cell(2)->downloadBtn->isHidden());
    EXPECT_FALSE(cell(2)->openBtn->isHidden());
    EXPECT_EQ(DetectResourceCell::imageNameForUrlType(3), "fileicon_emule.png");
    EXPECT_EQ(DetectResourceCell::imageNameForUrlType(4), "fileicon_link.png");
    EXPECT_EQ(DetectResourceCell::imageNameForUrlType(5), "fileicon_bt.png");
    EXPECT_EQ(DetectResourceCell::imageNameForUrlType(2), "");
    EXPECT_EQ(cell(0)->textLabel()->text(), cell(0)->filenameLb->text()) << "the long-press text";
    appData->bWebStringFilterEnable = true;
    // Turning the switch on does not by itself redraw rows that are already visible. The test
    // calls viewWillAppear to bring the new setting into the cell, where the prefix is cut and
    // "film.mp4" remains.
    screen->viewWillAppear(false);
    EXPECT_EQ(cell(0)->filenameLb->text(), "film.mp4");
    driver.snapshot("resource-list");
}

TEST_F(ResourceList, ARowTappedTwiceCreatesThenOpens) {
    add("film.mp4", "http://h.invalid/film.mp4", 1 << 20, 0, 7);
    // Gives the scripted engine the task id for this address. The second tap needs an id to look
    // for in the offline list, and that list is still without task 77 at that point, so the tap
    // ends quietly.
    ozr.ostrelTaskIds["http://h.invalid/film.mp4"] = 77;
    show();
    tapRow(0);
    ASSERT_EQ(creator->created.size(), 1u);
    EXPECT_EQ(creator->created[0], (std::vector<std::string>{"film.mp4", "http://h.invalid/film.mp4"}));
    EXPECT_TRUE(qe_globalClassObject<FZDetectData>()->marDetectResourceList[0]->bResourceDownloaded);
    EXPECT_FALSE(cell(0)->openBtn->isHidden());
    EXPECT_EQ(box(), "");
    // The task is not in the offline list yet: nothing happens.
    tapRow(0);
    EXPECT_TRUE(opener->log.empty());
    EXPECT_EQ(creator->created.size(), 1u);
    // An unfinished video opens in the offline-space list.
    qe_globalClassObject<FZOstrelData>()->marOstrelList = {task(5, 1, 8), task(77, 7, 1)};
    // With the id back at 0 the row has to find its task id afresh. Task 77 stands second in the
    // offline list, behind task 5, so the expected entry is "open 1"; "open 0" would mean that the
    // resource's own row had been used instead.
    qe_globalClassObject<FZDetectData>()->marDetectResourceList[0]->ullOstrelTaskId = 0;
    tapRow(0);
    EXPECT_EQ(opener->log, (std::vector<std::string>{"open 1"}));
    // The row's own open button opens it too, without cloud play.
    ASSERT_TRUE(driver.tap(cell(0)->openBtn));
    EXPECT_EQ(opener->log, (std::vector<std::string>{"open 1", "open 1"}));
}

// No row is selected before the button is pressed, so the button has to make its own row the
// current one. The address sent, uSelectedIndex and the swapped button must all agree on row 1,
// and row 0 must keep its download button.
TEST_F(ResourceList, TheDownloadButtonCreatesItsRowsTask) {
    add("a.mp4", "http://h.invalid/a.mp4", 1);
    add("b.mp4", "http://h.invalid/b.mp4", 2);
    show();
    ASSERT_TRUE(driver.tap(cell(1)->downloadBtn));
    settle(0.4);
    ASSERT_EQ(creator->created.size(), 1u);
    EXPECT_EQ(creator->created[0][1], "http://h.invalid/b.mp4");
    EXPECT_EQ(screen->uSelectedIndex, 1u);
    EXPECT_FALSE(cell(1)->openBtn->isHidden());
    EXPECT_FALSE(cell(0)->downloadBtn->isHidden());
}

TEST_F(ResourceList, CreationRepliesShowTheirMessagesAndMarkOnlyWhenTheTaskExists) {
    add("film.mp4", "http://h.invalid/film.mp4", 1 << 20);
    show();
    struct Case {
        int64_t code;
        std::string shown;
        bool marked;
    } cases[] = {
        {102409, "离线任务已存在", true},
        {107538, "您的离线空间已满，请清理后重试", false},
        {-19, "您的离线空间已满，请清理后重试", false},
        {11, "获取资源种子失败", false},
        {-15, "获取资源种子失败", false},
        {7, "未知错误", false},
        {-24, "", false},
        {3, "创建离线任务失败", false},
    };
    for (const auto& c : cases) {
        // The 102409 case marks the resource, and a marked row opens its task when tapped.
        // Clearing the mark and reloading the table makes the next tap a creation again, so the
        // order of the cases does not matter.
        qe_globalClassObject<FZDetectData>()->marDetectResourceList[0]->bResourceDownloaded = false;
        screen->tableView.lock()->reloadData();
        creator->replyCode = c.code;
        tapRow(0);
        const std::string shown = box();
        // An empty expectation needs its own branch: searching for an empty string succeeds in any
        // text, so find() could not tell that a box was shown for -24.
        if (c.shown.empty())
            EXPECT_EQ(shown, "") << c.code;
        else
            EXPECT_NE(shown.find(c.shown), std::string::npos) << c.code << " " << shown;
        if (c.code == 102409) driver.snapshot("resource-list-task-exists");
        closeBox();
        EXPECT_EQ(qe_globalClassObject<FZDetectData>()->marDetectResourceList[0]->bResourceDownloaded, c.marked)
            << c.code;
        // The visible button must follow the mark: the row offers to open after 102409 and goes on
        // offering the download after the other replies.
        EXPECT_EQ(cell(0)->openBtn->isHidden(), !c.marked) << c.code;
    }
}

TEST_F(ResourceList, AFinishedVideoPlaysAndItsPositionIsRecorded) {
    auto r = add("film.mp4", "http://h.invalid/film.mp4", 1 << 20, 0, 7);
    // The mark and the task id are set beforehand, so the first tap goes straight to opening. Task
    // 77 is the sole entry of the offline list, hence "vod 0".
    r->bResourceDownloaded = true;
    r->ullOstrelTaskId = 77;
    qe_globalClassObject<FZOstrelData>()->marOstrelList = {task(77, 7, 8)};
    // Counts the requests to record the play position and sends nothing.
    struct VodDouble : FZLogicVod {
        void reqRecordePlayPos() override { ++recorded; }
        int recorded = 0;
    };
    auto vod = std::make_shared<VodDouble>();
    centre->setVodLogic(vod);
    show();
    tapRow(0);
    EXPECT_EQ(opener->log, (std::vector<std::string>{"vod 0"}));
    // The cloud-play reply: failures show their messages.
    struct Case {
        int64_t code;
        std::string shown;
    } cases[] = {{-1, "请求超时"},
                 {1, "云端转码未完成"},
                 {3, "权限不足，请联系客服"},
                 {4, "ip地址受限"},
                 {33, "云端转码未完成，请稍后再试"},
                 {9, "文件打开失败"}};
    // The reply to a cloud-play request arrives as a notification, which the test posts itself: an
    // error object stands for failure, an empty Value for success. The tap at the end of each
    // round makes a new request, so the next reply, including the successful one after the loop,
    // has one to answer.
    for (const auto& c : cases) {
        NSNotificationCenter_FZ::postNotificationName(
            "rspVodOpenVideo:",
            Value(NSError_FZ::errorWithDomain("FZLogicErrorDomain", static_cast<int32_t>(c.code), "")), nullptr);
        const std::string shown = box();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.code << " " << shown;
        closeBox();
        tapRow(0);
    }
    auto play = qe_globalClassObject<FZPlayData>();
    // The addresses and the start second must be in FZPlayData before the success reply is posted,
    // because the reply carries no data and the player is opened with what is found there.
    play->strNormalUrl = "http://127.0.0.1:1/n.mp4";
    play->strHighUrl = "http://127.0.0.1:1/h.mp4";
    play->iVideoStartTime = 12;
    NSNotificationCenter_FZ::postNotificationName("rspVodOpenVideo:", Value(), nullptr);
    EXPECT_EQ(opener->log.back(), "play http://127.0.0.1:1/n.mp4 http://127.0.0.1:1/h.mp4 12");
    play->fVideoCurrentTime = 41.7f;
    NSNotificationCenter_FZ::postNotificationName("rspPlayerClose:", Value(), nullptr);
    // The position is cut to whole seconds, not rounded: 41.7 becomes 41.
    EXPECT_EQ(play->iVideoEndTime, 41);
    EXPECT_EQ(vod->recorded, 1);
    // Observed only while the player is open.
    NSNotificationCenter_FZ::postNotificationName("rspPlayerClose:", Value(), nullptr);
    EXPECT_EQ(vod->recorded, 1);
}

TEST_F(ResourceList, MobileDataProtectionStopsTheOpen) {
    auto r = add("doc.pdf", "http://h.invalid/doc.pdf", 100, 0, 1);
    r->bResourceDownloaded = true;
    r->ullOstrelTaskId = 77;
    qe_globalClassObject<FZOstrelData>()->marOstrelList = {task(77, 1, 8)};
    auto assist = std::make_shared<FZAssistLayer>();
    Reachability::setStatusForTesting(2);
    // The assist layer belongs to the shared support core and the network status is a global
    // override. Both are put back at the end so that later tests do not inherit them.
    auto previous = FZSupportCore::shareSupportCore()->assistLayer;
    FZSupportCore::shareSupportCore()->assistLayer = assist;
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    show();
    tapRow(0);
    EXPECT_TRUE(opener->log.empty());
    closeBox();
    // The forced network status stays as it was; clearing the flag is enough to let the same tap
    // through. The box is closed first so that nothing covers the row.
    qe_globalClassObject<FZAppData>()->b3GProtected = false;
    tapRow(0);
    EXPECT_EQ(opener->log, (std::vector<std::string>{"open 0"}));
    FZSupportCore::shareSupportCore()->assistLayer = previous;
    Reachability::setStatusForTesting(std::nullopt);
}

TEST_F(ResourceList, TheBrowsersResourceButtonPushesTheList) {
    const std::string page = "http://site.invalid/page.html";
    ozr.detectPages[page] = {resourceRecord(1, 0, "a.mp4", "http://h.invalid/a.mp4", 1 << 20),
                             resourceRecord(2, 0, "b.zip", "http://h.invalid/b.zip")};
    // A stored false counts as "the guide was already shown"; with the key absent, the guide would
    // appear over the browser and take the tap meant for the resource button.
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstDetectFound");
    open();
    browser->loadUlr(page);
    settle();
    ASSERT_TRUE(driver.tap(browser->resourceButton));
    settle(0.5);
    auto list = std::dynamic_pointer_cast<DetectResourceViewController>(nav->topViewController());
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(nav->isNavigationBarHidden());
    EXPECT_EQ(list->numberOfRowsInSection(nullptr, 0), 2);
    driver.snapshot("browser-resource-list");
    // Going back must return to the same browser object, not to a new one.
    list->backAction();
    settle(0.5);
    EXPECT_EQ(nav->topViewController(), browser);
}

}  // namespace
}  // namespace detect_test
