// The cloud-play list screen over the cloud-play module and the loopback
// cloud-play fake, driven on the virtual clock: pages through the pull-up
// footer, date sections, the empty list, stretching rows, deletion (also
// when the list changes under the sheet), the load-failed view, and opening
// videos (the player double) with the mobile-data protection, the
// transcoding wait and a cancel. PNGs of the list with sections, a
// stretched row and screenshots, of the empty list and of the load-failed
// view (NIMBERA_UI_SNAPSHOT_DIR).
#include <gtest/gtest.h>

#include <cstring>

#include "account/FZAccountNotifications.h"
#include "app/fakes/fake_ozr.h"
#include "core/MaskGuideViewController.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "nimberaSupport/RefreshTableFooterView.h"
#include "platform/ns_error.h"
#include "ui/UIActionSheet.h"
#include "ui/UIButton.h"
#include "ui/UITabBar.h"
#include "vod_screen_test_support.h"

namespace {

using vod_test::historyRecord;
using vod_test::localTime;
using vod_test::playTimeText;
using vod_test::VodScreenTest;

// Now, on the injected clock: 20 June 2013, 15:00 in Shanghai.
double now() { return localTime(2013, 6, 20, 15); }
constexpr double kDay = 86400;

// n records: 5 today, 5 yesterday, 10 three days ago, 20 ten days ago, the
// rest forty days ago.
nlohmann::json records(int n) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
        const double days = i < 5 ? 0 : i < 10 ? 1 : i < 20 ? 3 : i < 40 ? 10 : 40;
        list.push_back(historyRecord(i, playTimeText(now() - days * kDay - i * 60)));
    }
    return list;
}

class VodListScreenTest : public VodScreenTest {
  protected:
    void SetUp() override {
        VodScreenTest::SetUp();
        FZLogicVod_setClock([] { return now(); });
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (long s = 0; s < table()->numberOfSections(); ++s)
            out.push_back(screen->titleForHeaderInSection(table(), s).value_or("(none)"));
        return out;
    }
    // Scrolls to the end of the list and pulls it up past the footer.
    void pullUp() {
        const CGFloat bottom = table()->contentSize().height - table()->bounds().size.height;
        table()->setContentOffset(CGPointMake(0, bottom));
        driver.runUntilIdle();
        ASSERT_TRUE(driver.drag(CGPointMake(160, 400), CGPointMake(160, 160), 12, 0.4));
        EXPECT_EQ(screen->refreshFooterView()->state(), RefreshLoading);
        driver.advance(1);
    }
    // Stretches the row through its button.
    void stretch(long section, long row) {
        table()->scrollToRowAtIndexPath(NSIndexPath{section, row}, UITableViewScrollPositionNone, false);
        driver.runUntilIdle();
        ASSERT_TRUE(cell(section, row));
        cell(section, row)->stretchBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
        driver.runUntilIdle();
    }
};

TEST_F(VodListScreenTest, PagesThroughTheFooterWithDateSections) {
    // Further pages come 3 seconds late: the table has settled by then.
    startFake({{"records", records(100)},
               {"replies", {{"/req_history_play_list", nlohmann::json::parse(R"([{}, {"delay": 3}])")}}}});
    show();
    waitForList(1);
    ASSERT_EQ(data()->marVodList.size(), 30u);
    EXPECT_TRUE(screen->bRrefreshFooterEnable());
    ASSERT_EQ(offsetsAtReply.size(), 1u);
    // The first page does not scroll the table: the list rests at its top
    // once the pull-down closes.
    EXPECT_EQ(table()->contentOffset().y, 0);
    // Today, yesterday, a day of this week, a week ago: titles and the
    // 29-point headers.
    char day[32];
    const time_t threeDaysAgo = static_cast<time_t>(now() - 3 * kDay);
    struct tm parts {};
    localtime_r(&threeDaysAgo, &parts);
    std::snprintf(day, sizeof day, "%d月%d日", parts.tm_mon + 1, parts.tm_mday);
    EXPECT_EQ(titles(), (std::vector<std::string>{"今天", "昨天", day, "一周前"}));
    for (long s = 0; s < 4; ++s) EXPECT_EQ(table()->rectForHeaderInSection(s).size.height, 29);
    EXPECT_EQ(table()->numberOfRowsInSection(2), 10);
    EXPECT_TRUE(UIDriver::findText("今天"));
    // Where "today" ends and "yesterday" begins.
    table()->setContentOffset(CGPointMake(0, 29 + 5 * 77 - 200));
    driver.runUntilIdle();
    EXPECT_TRUE(UIDriver::findText("昨天"));
    driver.snapshot("vod_screen_sections");

    // Each further page: pulled up by a drag, 70 points further down.
    for (size_t page = 2; page <= 3; ++page) {
        SCOPED_TRACE(page);
        pullUp();
        waitForList(page);
        ASSERT_EQ(data()->marVodList.size(), 30 * page);
        EXPECT_TRUE(screen->bRrefreshFooterEnable());
        ASSERT_EQ(offsetsAtReply.size(), page);
        EXPECT_NEAR(table()->contentOffset().y, offsetsAtReply.back() + 70, 0.5);
    }
    EXPECT_EQ(titles().back(), "一个月前");
    pullUp();
    waitForList(4);
    ASSERT_EQ(data()->marVodList.size(), 100u);
    EXPECT_FALSE(screen->bRrefreshFooterEnable()) << "no more records";
    EXPECT_EQ(screen->refreshFooterView(), nullptr);
    EXPECT_NEAR(table()->contentOffset().y, offsetsAtReply.back(), 0.5) << "the last page does not scroll";
    EXPECT_EQ(routeCount("/req_history_play_list"), 4u);

    // Signed out: no titles and no header views, the height stays.
    qe_globalClassObject<FZUserData>()->enumLoginState = 0;
    table()->reloadData();
    EXPECT_EQ(screen->titleForHeaderInSection(table(), 0), std::nullopt);
    EXPECT_EQ(screen->viewForHeaderInSection(table(), 0).value_or(nullptr), nullptr);
    EXPECT_EQ(table()->rectForHeaderInSection(0).size.height, 29);
}

TEST_F(VodListScreenTest, EmptyListShowsTheNoFileView) {
    startFake();
    show();
    waitForList(1);
    ASSERT_TRUE(table()->tableHeaderView());
    EXPECT_TRUE(UIDriver::findText("云播放列表还没有视频"));
    EXPECT_FALSE(screen->bRrefreshFooterEnable());
    EXPECT_EQ(table()->numberOfSections(), 0);
    driver.snapshot("vod_screen_empty");
}

TEST_F(VodListScreenTest, StretchingRows) {
    auto list = records(10);
    // Screenshots of two rows served by the fake, one that is no image.
    const std::string picture = std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources/guide_vod.png";
    const std::string notImage = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/vod_fake.py";
    startFake({{"records", list}, {"files", {{"a.png", picture}, {"b.png", notImage}}}});
    data()->marVodList.clear();
    show();
    waitForList(1);
    auto& rows = data()->marVodList;
    ASSERT_EQ(rows.size(), 10u);
    rows[0]->setStrSmallShotUrl(base + "/files/a.png");
    rows[1]->setStrSmallShotUrl(base + "/files/a.png");
    rows[2]->setStrSmallShotUrl(base + "/files/b.png");
    rows[3]->setStrSmallShotUrl("file:///etc/passwd");
    table()->reloadData();
    driver.runUntilIdle();
    ASSERT_TRUE(VodScreenshotLoader::waitUntilIdle(60));
    driver.runUntilIdle();
    EXPECT_TRUE(cell(0, 0)->thumbnailImgV->image());
    EXPECT_TRUE(cell(0, 1)->thumbnailImgV->image());
    EXPECT_FALSE(cell(0, 2)->thumbnailImgV->image()) << "not an image";
    EXPECT_FALSE(cell(0, 3)->thumbnailImgV->image()) << "not fetched";
    size_t fetched = 0;
    for (const auto& r : requests()) fetched += r["path"] == "/files/a.png" ? 1 : 0;
    EXPECT_EQ(fetched, 1u) << "one transfer per address";

    // Section 0 (today) has rows 0..4.
    ASSERT_EQ(table()->numberOfRowsInSection(0), 5);
    stretch(0, 4);
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 4}));
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 4}).size.height, 133);
    const size_t before = screen->rowReloads().size();
    // Row 3 while row 4 of the same section is stretched: two reloads, 4 then 3.
    stretch(0, 3);
    ASSERT_EQ(screen->rowReloads().size(), before + 2);
    EXPECT_EQ(screen->rowReloads()[before], (std::vector<NSIndexPath>{{0, 4}}));
    EXPECT_EQ(screen->rowReloads()[before + 1], (std::vector<NSIndexPath>{{0, 3}}));
    // Row 1 while row 3 is stretched: one reload of both.
    stretch(0, 1);
    ASSERT_EQ(screen->rowReloads().size(), before + 3);
    EXPECT_EQ(screen->rowReloads()[before + 2], (std::vector<NSIndexPath>{{0, 1}, {0, 3}}));
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 3}).size.height, 77);
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 1}).size.height, 133);
    EXPECT_FALSE(cell(0, 1)->deleteBtn->isHidden());
    table()->setContentOffset(CGPointMake(0, 0));
    driver.runUntilIdle();
    driver.snapshot("vod_screen_list_stretched");
    // Its own button closes it.
    stretch(0, 1);
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_EQ(table()->rectForRowAtIndexPath(NSIndexPath{0, 1}).size.height, 77);
}

TEST_F(VodListScreenTest, DeletingTheStretchedRecord) {
    startFake({{"records", records(10)}});
    show();
    waitForList(1);
    // Row 1 of section 0 is the second record.
    stretch(0, 1);
    auto press = [&] {
        ASSERT_TRUE(driver.tap(cell(0, 1)->deleteBtn));
        driver.advance(1);
        EXPECT_TRUE(UIDriver::findText("确定删除此任务吗？"));
    };
    press();
    ASSERT_TRUE(driver.tap("取消"));
    driver.advance(1);
    EXPECT_EQ(routeCount("/req_del_list"), 0u);
    EXPECT_EQ(data()->marVodList.size(), 10u);

    // Without a network: message 104, the row stays stretched.
    press();
    network(0);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(1);
    EXPECT_EQ(boxTitle(), "无网络连接");
    QECommonKits::killCurrentMessageBox();
    EXPECT_EQ(screen->stretchedIndexPath(), (NSIndexPath{0, 1}));
    EXPECT_EQ(routeCount("/req_del_list"), 0u);

    // With a network; the list changed under the sheet (a record came in
    // front): the record the row showed goes, by its hash.
    network(1);
    const std::string shown = std::to_string(data()->marVodList[1]->ullUrlHash);
    press();
    auto newcomer = std::make_shared<FZVodCellData>();
    newcomer->ullUrlHash = 9999;
    data()->marVodList.insert(data()->marVodList.begin(), newcomer);
    ASSERT_TRUE(driver.tap("确定"));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodDeleteTask));
    driver.advance(1);
    ASSERT_EQ(routeCount("/req_del_list"), 1u);
    nlohmann::json deletion;
    for (const auto& r : requests())
        if (r["route"] == "/req_del_list") deletion = r;
    EXPECT_NE(deletion.dump().find(shown), std::string::npos) << deletion.dump();
    EXPECT_EQ(named(kFZNotificationRspVodDeleteTask)[0].error(), nullptr);
    EXPECT_EQ(data()->marVodList.size(), 10u);
    for (const auto& r : data()->marVodList) EXPECT_NE(std::to_string(r->ullUrlHash), shown);
    EXPECT_EQ(screen->stretchedIndexPath(), std::nullopt);
    EXPECT_TRUE(screen->loadingView()->isHidden());

    // The record left the list under the sheet: nothing is deleted. (The
    // newcomer without a play time is a section of its own now.)
    ASSERT_EQ(table()->numberOfRowsInSection(0), 1);
    stretch(1, 1);
    ASSERT_TRUE(driver.tap(cell(1, 1)->deleteBtn));
    driver.advance(1);
    auto& list = data()->marVodList;
    list.erase(list.begin() + static_cast<long>(*FZLogicVod::vodListIndexForIndexPath(1, 1)));
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(1);
    EXPECT_EQ(routeCount("/req_del_list"), 1u);
    EXPECT_TRUE(screen->loadingView()->isHidden());
}

TEST_F(VodListScreenTest, ListFailureShowsTheLoadFailedView) {
    startFake({{"records", records(3)},
               {"replies",
                {{"/req_history_play_list",
                  nlohmann::json::array({{{"status", 500}, {"body", "x"}}, nlohmann::json::object()})}}}});
    show();
    waitForList(1);
    auto failed = screen->failedView();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(UIDriver::findText("重新加载"));
    driver.snapshot("vod_screen_load_failed");
    // A second failure does not add another view.
    screen->showLoadFailedView();
    EXPECT_EQ(screen->failedView(), failed);

    ASSERT_TRUE(driver.tap("重新加载"));
    EXPECT_FALSE(screen->failedView());
    EXPECT_EQ(failed->superview(), nullptr);
    waitForList(2);
    EXPECT_EQ(data()->marVodList.size(), 3u);
    EXPECT_FALSE(screen->failedView());

    // A view whose delegate has gone does nothing.
    auto orphan = LoadFailedView::viewFromNib();
    ASSERT_TRUE(orphan);
    {
        auto gone = std::make_shared<VodViewController>();
        orphan->delegate = gone;
    }
    orphan->reloadButton->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.runUntilIdle();
    EXPECT_EQ(routeCount("/req_history_play_list"), 2u);
}

TEST_F(VodListScreenTest, GuideSignInAndSignOut) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->removeObjectForKey("FirstShowVodView");
    startFake({{"records", records(3)}});
    show();
    waitForList(1);
    // The cloud-play guide, once.
    auto guide = app->objUILayer->maskGuideVC;
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->enumCurrentGuideView, 2);
    EXPECT_FALSE(defaults->objectForKey("FirstShowVodView").isNil());
    EXPECT_FALSE(defaults->boolForKey("FirstShowVodView"));

    // A sign-out removes the load-failed view; a sign-in hides the overlay
    // and pulls the list again.
    screen->showLoadFailedView();
    ASSERT_TRUE(screen->failedView());
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_FALSE(screen->failedView());
    screen->showLoadingView(VodViewController::kTagOpenBt);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_TRUE(screen->loadingView()->isHidden());
    waitForList(2);
    EXPECT_EQ(routeCount("/req_history_play_list"), 2u);
}

TEST_F(VodListScreenTest, FeedbackOfFailedReplies) {
    startFake({{"records", records(3)}});
    show();
    waitForList(1);
    qe_globalClassObject<FZPlayData>()->bTransWaitOver24Hours = true;
    struct Case {
        const char* reply;  // "" the open of a video
        int64_t code;
        std::string title;
        long tag;
    } cases[] = {
        {"", -1, "请求超时", 0},
        {"", -1001, "请求超时", 0},
        {"", 1, "云端转码中，暂时无法打开。", 505},
        {"", 2, "云端转码中，暂时无法打开。", 505},
        {"", 3, "很抱歉，您还不是QuiloeSorvane，无法使用Orbicast服务", 0},
        {"", 4, "ip地址受限", 0},
        {"", 33, "云端转码未完成，请稍后再试", 0},
        {"", 7, "视频点播失败", 0},
        {kFZNotificationRspVodOpenBT, -1001, "请求超时", 0},
        {kFZNotificationRspVodOpenBT, 2, "云端转码中，暂时无法打开。", 505},
        {kFZNotificationRspVodOpenBT, 5, "打开bt失败", 0},
        {kFZNotificationRspVodDeleteTask, -1, "请求超时", 0},
        {kFZNotificationRspVodDeleteTask, 9, "文件删除失败", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " " + std::to_string(c.code));
        QECommonKits::killCurrentMessageBox();
        auto error = NSError::errorWithDomain("test", c.code);
        if (*c.reply)
            NSNotificationCenter_FZ::postNotificationName(c.reply, Value(error), vod.get());
        else
            VodViewController::showOpenVideoFailure(c.code, screen);
        driver.runUntilIdle();
        auto box = QECommonKits::getCurrentMessageBox();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->title(), c.title);
        EXPECT_EQ(box->tag(), c.tag);
        EXPECT_TRUE(screen->loadingView()->isHidden());
    }
    // The wait as the service gave it.
    qe_globalClassObject<FZPlayData>()->bTransWaitOver24Hours = false;
    qe_globalClassObject<FZPlayData>()->iTransWaitTime = 3700;
    VodViewController::showTransWaitNotice(screen);
    EXPECT_EQ(boxTitle(), "转码完成还需要" + QECommonKits_FZ::getTimeStringFromSeconds(3700) + "。");
    EXPECT_TRUE(screen->failedView() == nullptr);
}

// ---- opening videos ----

constexpr const char* kCookie = "Cookie: userid=42";

OZR_OSTREL_PLAY_URL_RESULT playResult(int32_t code, const char* normal, const char* high) {
    OZR_OSTREL_PLAY_URL_RESULT r{};
    r.result = code;
    std::strncpy(r.quality[0].url, normal, sizeof r.quality[0].url - 1);
    std::strncpy(r.quality[1].url, high, sizeof r.quality[1].url - 1);
    return r;
}

class VodOpenScreenTest : public VodListScreenTest {
  protected:
    void SetUp() override {
        VodListScreenTest::SetUp();
        engine = std::make_unique<FakeOzr>();
        engine->ostrelCookie = kCookie;
        observe({kFZNotificationRspVodOpenVideo});
    }
    void TearDown() override {
        RunLoop::main().cancelPerforms(vod.get());
        VodListScreenTest::TearDown();
        engine.reset();
    }
    // Taps the row and, 0.4 seconds later, sees the engine's request.
    void openAndWaitForEngine(long section, long row) {
        const size_t before = engine->callCount("ozr_ostrel_get_play_url");
        ASSERT_TRUE(driver.choose(row, section));
        driver.advance(0.5);
        ASSERT_TRUE(waitUntil([&] { return engine->callCount("ozr_ostrel_get_play_url") > before; }));
    }
    std::unique_ptr<FakeOzr> engine;
};

TEST_F(VodOpenScreenTest, OpeningVideos) {
    startFake(
        {{"records", records(3)},
         {"replies", {{"/req_try_vod", {{"body", {{"resp", {{"ret", 0}, {"status", 1}, {"trans_wait", 3700}}}}}}}}}});
    show();
    waitForList(1);
    auto tabBar = tabs->tabBar();

    // Mobile data with the protection on: the alert, no overlay, yet the row
    // is reloaded and remembered.
    qe_globalClassObject<FZAppData>()->b3GProtected = true;
    network(2);
    const size_t reloads = screen->rowReloads().size();
    ASSERT_TRUE(driver.choose(1, 0));
    ASSERT_TRUE(QECommonKits::getCurrentMessageBox());
    EXPECT_EQ(QECommonKits::getCurrentMessageBox()->message(), "已开启3G流量保护，是否去更改设置？");
    QECommonKits::killCurrentMessageBox();
    EXPECT_TRUE(screen->loadingView()->isHidden());
    EXPECT_EQ(screen->rowReloads().size(), reloads + 1);
    EXPECT_EQ(screen->selectedIndexPath(), (NSIndexPath{0, 1}));
    EXPECT_FALSE(screen->observesOpenVideo());
    network(1);

    // The overlay while the open waits; the player double gets the addresses.
    openAndWaitForEngine(0, 0);
    EXPECT_FALSE(screen->loadingView()->isHidden());
    EXPECT_EQ(screen->loadingView()->tag(), 213);
    EXPECT_FALSE(tabBar->isUserInteractionEnabled());
    ASSERT_TRUE(engine->fireOstrelPlayUrl(playResult(0, "http://127.0.0.1/n.mp4", "http://127.0.0.1/h.mp4")));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, 1));
    driver.advance(0.5);
    EXPECT_TRUE(screen->loadingView()->isHidden());
    EXPECT_TRUE(tabBar->isUserInteractionEnabled());
    ASSERT_EQ(player->plays.size(), 1u);
    EXPECT_EQ(player->plays[0].normal, "http://127.0.0.1/n.mp4");
    EXPECT_EQ(player->plays[0].high, "http://127.0.0.1/h.mp4");
    EXPECT_EQ(player->plays[0].name, "video 0.mp4");
    EXPECT_EQ(player->plays[0].cookie, kCookie);
    EXPECT_TRUE(screen->observesPlayerClose());
    // The player closes at 42.9 seconds: 42 is recorded on the service.
    qe_globalClassObject<FZPlayData>()->fVideoCurrentTime = 42.9f;
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerClose, Value(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return routeCount("/req_report_play_pos") == 1; }));
    EXPECT_EQ(qe_globalClassObject<FZPlayData>()->iVideoEndTime, 42);
    EXPECT_FALSE(screen->observesPlayerClose());

    // No addresses yet: the service's transcoding wait.
    openAndWaitForEngine(0, 1);
    ASSERT_TRUE(engine->fireOstrelPlayUrl(playResult(0, "", "")));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, 2));
    driver.advance(0.5);
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->tag(), 505);
    EXPECT_EQ(box->title().rfind("转码完成还需要", 0), 0u) << box->title();
    QECommonKits::killCurrentMessageBox();
    EXPECT_EQ(player->plays.size(), 1u);
}

TEST_F(VodOpenScreenTest, CancelledOpenLeavesOneRegistration) {
    startFake({{"records", records(3)}});
    show();
    waitForList(1);
    auto& centre = NSNotificationCenter::defaultCenter();
    const size_t idle = centre.observerCount();
    openAndWaitForEngine(0, 0);
    EXPECT_EQ(centre.observerCount(), idle + 1);
    // The overlay's box: "是" cancels, hides the overlay, gives the tab bar back.
    ASSERT_TRUE(driver.tap(screen->loadingView()));
    driver.advance(0.5);
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->tag(), 213);
    ASSERT_TRUE(driver.tap("是"));
    driver.advance(0.5);
    EXPECT_TRUE(screen->loadingView()->isHidden());
    EXPECT_TRUE(tabs->tabBar()->isUserInteractionEnabled());
    EXPECT_TRUE(vod->bUICanceled);
    // The registration stays, and the next open reuses it.
    EXPECT_EQ(centre.observerCount(), idle + 1);
    openAndWaitForEngine(0, 1);
    EXPECT_EQ(centre.observerCount(), idle + 1);
    ASSERT_TRUE(engine->fireOstrelPlayUrl(playResult(0, "http://127.0.0.1/n.mp4", "")));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, 1));
    driver.advance(0.5);
    ASSERT_EQ(player->plays.size(), 1u);
    EXPECT_EQ(player->plays[0].name, "video 1.mp4");
    // Only the player's close is observed beside the lifelong ones.
    EXPECT_EQ(centre.observerCount(), idle + 1);
    EXPECT_FALSE(screen->observesOpenVideo());
}

}  // namespace
