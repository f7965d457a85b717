// The record cell (name filter, long names, duration, BitTorrent icon), the
// screenshot fetch rules, and the BitTorrent sub-file screen pushed by the
// list over the loopback cloud-play fake: its rows, a tap without a network,
// the open of a sub-file with the player double, and the sign-out that pops
// it. PNG of the sub-file screen (NIMBERA_UI_SNAPSHOT_DIR).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "account/FZAccountNotifications.h"
#include "app/fakes/fake_ozr.h"
#include "cloud/VodBTViewController.h"
#include "core/MaskGuideViewController.h"
#include "core/NSNotificationCenter_FZ.h"
#include "ui/UIButton.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIImageView.h"
#include "ui/UINavigationItem.h"
#include "ui/UILabel.h"
#include "vod_screen_test_support.h"

namespace {

using vod_test::historyRecord;
using vod_test::VodScreenTest;

// Exercises cloud record cells directly, then the screenshot loader against a loopback server,
// then a sub-file screen reached by tapping through the real list. The screen tests share
// openRecord, which serves a BitTorrent record, opens it and keeps the pushed controller in bt_;
// each test then continues from there. Replies arrive asynchronously, so each tap is followed by a
// wait for a notification or an engine call and then by driver time for animations. This hash ties
// the record's address to its sub-file list in the fake's configuration.
constexpr const char* kHash = "00112233445566778899aabbccddeeff00112233";

// ---- the cell ----

class VodCellTest : public VodScreenTest {};

// Leaves the screenshot address unset, so a cell filled from this record has nothing to fetch
// unless the caller adds one.
std::shared_ptr<FZVodCellData> record(const std::string& name, int seconds, bool bt = false) {
    auto r = std::make_shared<FZVodCellData>();
    r->strFileName = name;
    r->iVideoTime = seconds;
    r->bIsBt = bt;
    r->strPlayTime = "2013-06-20 14:00:00";
    return r;
}

// One cell is filled for all the cases in turn, as a table reuses its cells, so each fill must
// also undo the previous one. The order matters: the record without a duration follows one that
// showed 00:00:59, and the short BitTorrent name must bring the label back from height 35 to 16.
TEST_F(VodCellTest, FillsFromARecord) {
    auto cell = VodTableViewCell::cellFromNib();
    ASSERT_TRUE(cell);
    auto app = qe_globalClassObject<FZAppData>();
    app->marWebStringToFilter = {"[site.example]"};
    // Durations are whole seconds: 3725 is 1 * 3600 + 2 * 60 + 5, shown as 01:02:05. A value of 0
    // hides both the label and its background instead of showing 00:00:00.
    struct Case {
        const char* what;
        std::string name;
        bool filter;
        int seconds;
        bool bt;
        std::string shown;
        std::string duration;  // "" hidden
        float nameHeight;
    } cases[] = {
        {"filtered", "[site.example]电影.mp4", true, 3725, false, "电影.mp4", "01:02:05", 16},
        {"filter off", "[site.example]电影.mp4", false, 59, false, "[site.example]电影.mp4", "00:00:59", 16},
        {"no duration", "短片.mp4", true, 0, false, "短片.mp4", "", 16},
        {"long name", std::string(60, 'x') + ".mkv", false, 10, false, std::string(60, 'x') + ".mkv", "00:00:10", 35},
        {"BitTorrent", "合集", false, 0, true, "合集", "", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app->bWebStringFilterEnable = c.filter;
        auto r = record(c.name, c.seconds, c.bt);
        // Screenshot addresses do not matter for a BitTorrent record.
        if (c.bt) r->setStrSmallShotUrl("http://127.0.0.1:1/x.png");
        cell->modifyContentWithData(r);
        EXPECT_EQ(cell->fileNameL->text(), c.shown);
        EXPECT_EQ(cell->textLabel()->text(), c.shown);
        EXPECT_TRUE(cell->textLabel()->isHidden());
        EXPECT_EQ(cell->fileNameL->frame().size.height, c.nameHeight);
        EXPECT_EQ(cell->fileDateL->text(), "2013-06-20 14:00:00");
        EXPECT_EQ(cell->fileDurationL->isHidden(), c.duration.empty());
        EXPECT_EQ(cell->fileDurationBackgroundV->isHidden(), c.duration.empty());
        if (!c.duration.empty()) EXPECT_EQ(cell->fileDurationL->text(), c.duration);
        EXPECT_EQ(cell->thumbnailImgV->isHidden(), true) << "no screenshot, or a BitTorrent record";
        EXPECT_FALSE(cell->thumbnailBackImgV->isHidden());
        // The BitTorrent case does carry an http address, so an empty value here shows that the
        // cell declined to fetch it, not that a fetch failed.
        EXPECT_EQ(cell->screenshotAddress(), "");
    }
    // The filter settings live in the shared app data and would otherwise carry over into later
    // tests.
    app->bWebStringFilterEnable = false;
    app->marWebStringToFilter.clear();
}

TEST_F(VodCellTest, ScreenshotsAreFetchedOnlyOverHttpWithinTheCap) {
    for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "http://", "javascript:x", "",
                            "http://127.0.0.1/a b.png", "gopher://127.0.0.1/"})
        EXPECT_FALSE(VodScreenshotLoader::fetchable(bad)) << bad;
    // The upper-case scheme shows that the scheme is compared without regard to case.
    for (const char* good : {"http://127.0.0.1:8080/a.png", "HTTPS://example.invalid/shot?id=1"})
        EXPECT_TRUE(VodScreenshotLoader::fetchable(good)) << good;

    // A picture, a body over 2 MiB, a text body, a missing file.
    const std::string picture = std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources/guide_vod.png";
    const std::string big = dir.file("big.png");
    {
        std::ifstream in(picture, std::ios::binary);
        std::ofstream out(big, std::ios::binary);
        out << in.rdbuf();
        // The padding alone equals the cap, so the file exceeds it by the size of the picture. It
        // still begins with real PNG data, which leaves the length as the reason for refusing it.
        out << std::string(VodScreenshotLoader::kMaxBytes, '\0');
    }
    // A PNG that declares 100000 by 100000 pixels (never decoded), a JPEG
    // made by ffmpeg, a GIF.
    const std::string huge = dir.file("huge.png");
    {
        std::ifstream in(picture, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The bytes are 0x000186A0, which is 100000 in the big-endian order PNG uses. Width sits
        // at offset 16 and height at 20, after the 8-byte signature and the header chunk's length
        // and type.
        const char side[] = {0, 1, static_cast<char>(0x86), static_cast<char>(0xa0)};
        bytes.replace(16, 4, side, 4);
        bytes.replace(20, 4, side, 4);
        std::ofstream(huge, std::ios::binary) << bytes;
    }
    const std::string jpeg = dir.file("shot.jpg");
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=64x48 -frames:v 1 " + jpeg).c_str()),
              0);
    const std::string gif = std::string(NIMBERA_SOURCE_DIR) + "/support/qe_framework/resources/qe_loading_gray.gif";
    // text.png is served from a JSON file, so a picture-like name is not enough to be drawn.
    // missing.png is left out of the map on purpose.
    startFake({{"files",
                {{"a.png", picture},
                 {"big.png", big},
                 {"text.png", dir.file("config.json")},
                 {"huge.png", huge},
                 {"shot.jpg", jpeg},
                 {"b.gif", gif}}}});
    struct Case {
        const char* name;
        bool drawn;
    } cases[] = {{"a.png", true},     {"big.png", false}, {"text.png", false}, {"missing.png", false},
                 {"huge.png", false}, {"shot.jpg", true}, {"b.gif", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The optional tells a callback that never ran from one that ran with a null image. The
        // callback writes to this local by reference, so the wait below must finish before the
        // iteration ends.
        std::optional<bool> got;
        VodScreenshotLoader::load(base + "/files/" + c.name,
                                  [&](const std::shared_ptr<UIImage>& image) { got = image != nullptr; });
        ASSERT_TRUE(VodScreenshotLoader::waitUntilIdle(60));
        driver.runUntilIdle();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.drawn);
    }
    // The cell check below relies on this: with the picture cached, modifyContentWithData can show
    // it at once, with no wait in between.
    EXPECT_TRUE(VodScreenshotLoader::cached(base + "/files/a.png"));

    // A cell shows the fetched picture.
    auto cell = VodTableViewCell::cellFromNib();
    auto r = record("a.mp4", 10);
    r->setStrSmallShotUrl(base + "/files/a.png");
    cell->modifyContentWithData(r);
    EXPECT_FALSE(cell->thumbnailImgV->isHidden());
    EXPECT_TRUE(cell->thumbnailImgV->image());
}

// ---- the sub-file screen ----

OZR_OSTREL_PLAY_URL_RESULT playResult(const char* normal) {
    // The result starts zeroed and at most size - 1 bytes are copied, so the address stays
    // terminated and the other qualities stay empty.
    OZR_OSTREL_PLAY_URL_RESULT r{};
    std::strncpy(r.quality[0].url, normal, sizeof r.quality[0].url - 1);
    return r;
}

class VodBTScreenTest : public VodScreenTest {
  protected:
    void SetUp() override {
        VodScreenTest::SetUp();
        engine = std::make_unique<FakeOzr>();
        engine->ostrelCookie = "Cookie: userid=42";
        observe({kFZNotificationRspVodOpenVideo});
    }
    void TearDown() override {
        // Delayed calls aimed at vod are dropped before the base fixture is torn down. The engine
        // is released last, so it is still there during that teardown.
        RunLoop::main().cancelPerforms(vod.get());
        VodScreenTest::TearDown();
        engine.reset();
    }
    // One BitTorrent record on the fake with three sub-files (the last one
    // without a duration), the list shown and the record opened.
    void openRecord() {
        nlohmann::json bt = historyRecord(0, "2013-06-01 09:00:00");
        // The bt scheme makes this a BitTorrent record, and the hash after it must match the key
        // under "bt" for the sub-files to be found.
        bt["src_url"] = std::string("bt://") + kHash;
        bt["file_name"] = "合集";
        nlohmann::json subfiles = nlohmann::json::array();
        for (int i = 0; i < 3; ++i) {
            char gcid[41];
            // Pads to 40 hex digits, giving each sub-file its own id: 100, 101 and 102 end in 64,
            // 65 and 66. The 41st byte holds the terminator.
            std::snprintf(gcid, sizeof gcid, "%040X", 100 + i);
            // Durations here are in milliseconds: 1500000 is 1500 seconds, which the cell shows as
            // 00:25:00.
            subfiles.push_back({{"name", "第" + std::to_string(i + 1) + "集.mkv"},
                                {"index", i},
                                {"gcid", gcid},
                                {"cid", gcid},
                                {"file_size", 1000},
                                {"duration", i == 2 ? 0 : 1500000}});
        }
        nlohmann::json config;
        // The BitTorrent record comes first and has the later play time, so it is row 0, which the
        // check and the tap below depend on.
        config["records"] = nlohmann::json::array({bt, historyRecord(1, "2013-06-01 08:00:00")});
        config["bt"][kHash] = {{"main_task_url_hash", "77"}, {"subfile_list", subfiles}};
        startFake(config);
        show();
        waitForList(1);
        ASSERT_TRUE(data()->marVodList[0]->bIsBt);
        driver.advance(1);  // the list settles at its top as the pull-down closes
        ASSERT_TRUE(driver.choose(0, 0));
        EXPECT_FALSE(screen->loadingView()->isHidden());
        EXPECT_EQ(screen->loadingView()->tag(), 212);
        ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenBT));
        driver.advance(1);
        EXPECT_TRUE(screen->loadingView()->isHidden());
        // The cast gives null if the open did not push the sub-file screen, so the tests never go
        // on with some other controller.
        bt_ = std::dynamic_pointer_cast<VodBTViewController>(nav->topViewController());
        ASSERT_TRUE(bt_);
    }
    // The screen holds its table weakly, and the raw pointer returned is valid only while the view
    // hierarchy keeps the table alive.
    UITableView* btTable() const { return bt_->tableView.lock().get(); }
    VodTableViewCell* btCell(long row) const {
        return dynamic_cast<VodTableViewCell*>(btTable()->cellForRowAtIndexPath(NSIndexPath{0, row}).get());
    }
    std::unique_ptr<FakeOzr> engine;
    std::shared_ptr<VodBTViewController> bt_;
};

TEST_F(VodBTScreenTest, SubFilesArePushedAndPlayed) {
    openRecord();
    EXPECT_EQ(bt_->title(), "合集");
    EXPECT_EQ(bt_->uBtFolderIndex(), 0);
    ASSERT_EQ(btTable()->numberOfRowsInSection(0), 3);
    EXPECT_EQ(btTable()->numberOfSections(), 1);
    EXPECT_TRUE(UIDriver::findText("第1集.mkv"));
    ASSERT_TRUE(btCell(0) && btCell(2));
    EXPECT_TRUE(btCell(0)->stretchBtn->isHidden());
    EXPECT_FALSE(btCell(0)->fileDurationL->isHidden());
    EXPECT_EQ(btCell(0)->fileDurationL->text(), "00:25:00");
    EXPECT_TRUE(btCell(2)->fileDurationL->isHidden()) << "no duration";
    EXPECT_TRUE(btCell(2)->fileDurationBackgroundV->isHidden());
    driver.snapshot("vod_bt_screen");

    // Without a network: message 104 and no selection.
    network(0);
    ASSERT_TRUE(driver.choose(1));
    EXPECT_EQ(boxTitle(), "无网络连接");
    // Closes the message so that it is not still up when the same row is tapped again.
    QECommonKits::killCurrentMessageBox();
    EXPECT_EQ(bt_->selectedIndexPath(), std::nullopt);
    network(1);

    // With one: the overlay (213), then the player double plays it.
    const size_t before = engine->callCount("ozr_ostrel_get_play_url");
    // The call count was read just before this tap, so the wait below reacts to this row's request
    // and not to an earlier one.
    ASSERT_TRUE(driver.choose(1));
    EXPECT_EQ(bt_->selectedIndexPath(), (NSIndexPath{0, 1}));
    EXPECT_FALSE(bt_->loadingView()->isHidden());
    EXPECT_EQ(bt_->loadingView()->tag(), 213);
    // The tab bar is locked for as long as the overlay is up, and must be usable again once the
    // video opens.
    EXPECT_FALSE(tabs->tabBar()->isUserInteractionEnabled());
    driver.advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return engine->callCount("ozr_ostrel_get_play_url") > before; }));
    // The fake engine answers only when told to, so the request has to have been made before the
    // reply is fired.
    ASSERT_TRUE(engine->fireOstrelPlayUrl(playResult("http://127.0.0.1/2.mkv")));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, 1));
    driver.advance(0.5);
    EXPECT_TRUE(bt_->loadingView()->isHidden());
    EXPECT_TRUE(tabs->tabBar()->isUserInteractionEnabled());
    ASSERT_EQ(player->plays.size(), 1u);
    EXPECT_EQ(player->plays[0].normal, "http://127.0.0.1/2.mkv");
    // Row 1 is the sub-file built with i = 1, whose name carries i + 1, hence the 2.
    EXPECT_EQ(player->plays[0].name, "第2集.mkv");
    EXPECT_FALSE(bt_->observesOpenVideo());
}

TEST_F(VodBTScreenTest, SignOutPopsTheScreen) {
    // Clearing the flag restores the first-run state. It must happen before the record is opened,
    // because the guide is decided when the screen appears.
    NSUserDefaults::standardUserDefaults()->removeObjectForKey("FirstShowFolderView");
    openRecord();
    // The right-swipe guide on the first appearance.
    ASSERT_TRUE(app->objUILayer->maskGuideVC);
    EXPECT_EQ(app->objUILayer->maskGuideVC->enumCurrentGuideView, 6);
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("FirstShowFolderView"));
    // The notification is posted directly, without going through a real sign-out, so the pop comes
    // from observers of this notification.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(nav->topViewController(), screen);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(VodBTScreenTest, BackButtonPops) {
    openRecord();
    auto item = bt_->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->customView());
    // The tap goes to the custom view because a bar button item is not itself a view; the second
    // that follows lets the pop finish.
    ASSERT_TRUE(driver.tap(item->customView()));
    driver.advance(1);
    EXPECT_EQ(nav->topViewController(), screen);
}

}  // namespace
