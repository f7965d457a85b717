// The offline task cell: per task state its detail line, its buttons and
// their places, the icon, the filtered name, the expand arrow and a reused
// cell that keeps nothing of its previous task; the sub-file variant; and
// PNGs of a list and of the no-right header for a person to look at
// (NIMBERA_UI_SNAPSHOT_DIR).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FZAppData.h"
#include "core/FZOstrelData.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "offline/OstrelCell.h"
#include "offline/OstrelNoAuthorityView.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/UIView_x.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

namespace fs = std::filesystem;

// Keys for the map that buttons() returns. As a plain enum they print as numbers in failure
// messages, so \"button 0\" is the renewal button.
enum Btn { kRenewal, kDownload, kRedownload, kDelete, kStretch };

// A screen that owns a table of offline tasks, as the cells see it.
class Owner : public NSObject, public UITableViewDataSource, public UITableViewDelegate {
  public:
    long numberOfRowsInSection(UITableView*, long) override { return static_cast<long>(rows.size()); }
    // The table may hand back a cell that showed another row, and it is configured in full either
    // way. This is the path by which leftovers of a previous task could show up on screen.
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView, const NSIndexPath& path) override {
        auto cell = std::dynamic_pointer_cast<OstrelCell>(
            tableView->dequeueReusableCellWithIdentifier(OstrelCell::kInterfaceFile));
        if (!cell) cell = OstrelCell::cellFromNib();
        cell->configureForTableView(tableView, rows[static_cast<size_t>(path.row)], path);
        return cell;
    }
    // The expanded row is 127 points high and the others 70. An empty position equals no path, so
    // with nothing expanded the rows all get 70.
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath& path) override {
        return stretched == path ? 127 : 70;
    }
    std::vector<std::shared_ptr<FZOstrelCellData>> rows;
    std::optional<NSIndexPath> stretched;
    // Button calls in the order they arrive, each with the button's tag. The cell sets the tag to
    // the row, so an entry such as {\"delete\", 2} names both the action and the row it was meant
    // for.
    std::vector<std::pair<std::string, long>> actions;
};

// The cell chooses its variant by asking which of the two owner interfaces the table's data source
// implements. This class makes it fill the full list row, and SubFileOwner below makes it fill the
// sub-file row. The plain Owner implements neither interface and gets neither variant.
class ListOwner : public Owner, public OstrelListCellOwner {
  public:
    std::optional<NSIndexPath> stretchedIndexPath() const override { return stretched; }
    void cellStretchAction(UIButton* b) override { actions.push_back({"stretch", b->tag()}); }
    void cellRenewalAction(UIButton* b) override { actions.push_back({"renewal", b->tag()}); }
    void cellDownloadAction(UIButton* b) override { actions.push_back({"download", b->tag()}); }
    void cellDeleteAction(UIButton* b) override { actions.push_back({"delete", b->tag()}); }
    void cellRedownloadAction(UIButton* b) override { actions.push_back({"redownload", b->tag()}); }
};

class SubFileOwner : public Owner, public OstrelSubFileCellOwner {
  public:
    std::optional<NSIndexPath> stretchedIndexPath() const override { return stretched; }
    void cellStretchAction(UIButton* b) override { actions.push_back({"stretch", b->tag()}); }
    void cellDownloadAction(UIButton* b) override { actions.push_back({"download", b->tag()}); }
};

// The cases below use these states: 1 waiting, 2 downloading, 4 paused, 8 finished, 16 failed, 32
// expired and 64 deleted. Type 5 is a BitTorrent task and 1 an ordinary file. The file type is
// worked out from the name's extension, so the name also decides the icon, except for BitTorrent.
std::shared_ptr<FZOstrelCellData> task(const std::string& name, int state, int type, uint64_t size, uint32_t days) {
    auto t = std::make_shared<FZOstrelCellData>();
    t->strTaskName = name;
    t->uTaskState = state;
    t->uTaskType = type;
    t->iFileType = QECommonKits_FZ::getFileTypeFromName(name);
    t->ullTaskSize = size;
    t->uLeftDays = days;
    return t;
}

class OstrelCellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        savedPath = UIImage::imageSearchPath();
        // Pictures of distinct colours under the names the cell asks for, so
        // that an image view's picture tells which name it was given.
        dir = fs::path(::testing::TempDir()) / "ostrel_cell_images";
        fs::create_directories(dir);
        const std::vector<std::string> names = {
            "fileicon_bt",
            QECommonKits_FZ::imageNameForFileType(QECommonKits_FZ::getFileTypeFromName("a.mkv")),
            QECommonKits_FZ::imageNameForFileType(QECommonKits_FZ::getFileTypeFromName("a.txt")),
            "common_stretch_arrow_upward",
            "common_stretch_arrow_upward_down",
            "common_stretch_arrow_downward",
            "common_stretch_arrow_downward_down"};
        for (size_t i = 0; i < names.size(); ++i) {
            // Each step adds 0.1 of red and takes away 0.1 of blue, so the first picture is (0,
            // 0.5, 1) and the seventh (0.6, 0.5, 0.4), and no two are alike.
            auto img = UIImage::imageWithColor(0.1 * i, 0.5, 1 - 0.1 * i, 1, CGSize{40, 40});
            auto bytes = UIImagePNGRepresentation(img);
            std::ofstream(dir / (names[i] + ".png"), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        UIImage::setImageSearchPath({dir.string()});
        // A picture loaded earlier under one of these names could still be in the cache and would
        // be returned in place of the new file. TearDown clears the cache again for the same
        // reason.
        UIImage::clearImageCache();
        app = qe_globalClassObject<FZAppData>();
        // The filter settings live in a shared object, so both are saved here and put back in
        // TearDown. The filter starts switched off, and names then show exactly as the tests wrote
        // them.
        savedFilter = app->bWebStringFilterEnable;
        savedTags = app->marWebStringToFilter;
        app->bWebStringFilterEnable = false;

        window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window->makeKeyAndVisible();
        // The fixture holds the owner itself, so it stays alive as long as the table asks it for
        // rows and the cells call its actions.
        owner = std::make_shared<ListOwner>();
        table = std::make_shared<UITableView>(window->bounds());
        table->setDataSource(owner);
        table->setDelegate(owner);
        window->addSubview(table);
    }
    void TearDown() override {
        app->bWebStringFilterEnable = savedFilter;
        app->marWebStringToFilter = savedTags;
        UIImage::setImageSearchPath(savedPath);
        UIImage::clearImageCache();
        window.reset();
        UIDriver::reset();
    }

    static std::map<Btn, std::shared_ptr<UIButton>> buttons(const OstrelCell& c) {
        return {{kRenewal, c.renewalBtn},
                {kDownload, c.downloadBtn},
                {kRedownload, c.redownloadBtn},
                {kDelete, c.deleteBtn},
                {kStretch, c.stretchBtn}};
    }

    UIDriver driver;
    fs::path dir;
    std::vector<std::string> savedPath;
    std::shared_ptr<FZAppData> app;
    bool savedFilter = false;
    std::vector<std::string> savedTags;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<ListOwner> owner;
    std::shared_ptr<UITableView> table;
};

// One cell configured for every case in turn (so each case is also a reuse of
// the previous one's cell): the detail line, the visible buttons with their
// left edges, the icon and the name label's height.
TEST_F(OstrelCellTest, ListVariantTableOfStates) {
    const uint64_t size = 734003200;
    const std::string sizeText = fz_stringWithFileSize(size);
    struct Case {
        const char* what;
        std::shared_ptr<FZOstrelCellData> data;
        std::string detail;
        // A button that is absent from this map must be hidden, so each case also checks what the
        // row must not offer.
        std::map<Btn, float> shown;  // visible buttons (not the expand one) and their x
        bool btIcon;
    };
    const std::string longName = "一个很长很长很长很长很长很长很长很长很长的文件名字.mkv";
    // The places depend on how many buttons are visible: one at 132, two at 52 and 212, three at
    // 24, 132 and 240. A finished BitTorrent task has no download button and so uses the
    // two-button places. State 0 shows the remaining days like a finished task but offers deletion
    // alone. The last case goes from two buttons back to three, so stale places or hidden flags
    // would show there.
    const std::vector<Case> cases = {
        {"finished file",
         task("电影.mkv", 8, 1, size, 7),
         "保留7天",
         {{kRenewal, 24}, {kDownload, 132}, {kDelete, 240}},
         false},
        {"finished BitTorrent", task("合集", 8, 5, size, 6), "保留6天", {{kRenewal, 52}, {kDelete, 212}}, true},
        {"expired",
         task("旧.mkv", 32, 1, size, 0),
         sizeText + "  |  已过期",
         {{kRedownload, 52}, {kDelete, 212}},
         false},
        {"waiting", task("a.mkv", 1, 1, size, 7), sizeText + "  |  云端等待下载", {{kDelete, 132}}, false},
        {"downloading", task("a.mkv", 2, 1, size, 7), sizeText + "  |  云端下载中", {{kDelete, 132}}, false},
        {"paused", task("a.mkv", 4, 1, size, 7), sizeText + "  |  云端暂停中", {{kDelete, 132}}, false},
        {"failed", task("a.mkv", 16, 1, size, 7), sizeText + "  |  云端下载失败", {{kDelete, 132}}, false},
        {"deleted", task("a.mkv", 64, 1, size, 7), sizeText + "  |  云端已删除", {{kDelete, 132}}, false},
        {"state 0", task("a.txt", 0, 1, size, 3), "保留3天", {{kDelete, 132}}, false},
        {"expired BitTorrent",
         task("合集", 32, 5, size, 0),
         sizeText + "  |  已过期",
         {{kRedownload, 52}, {kDelete, 212}},
         true},
        {"finished file again",
         task(longName, 8, 1, size, 1),
         "保留1天",
         {{kRenewal, 24}, {kDownload, 132}, {kDelete, 240}},
         false},
    };
    auto cell = OstrelCell::cellFromNib();
    ASSERT_TRUE(cell);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // The row changes with each case, so a tag left over from the previous configuration can't
        // match below.
        const NSIndexPath path{0, static_cast<long>(i)};
        cell->configureForTableView(table.get(), c.data, path);
        EXPECT_EQ(cell->detailLb->text(), c.detail);
        EXPECT_EQ(cell->filenameLb->text(), c.data->strTaskName);
        EXPECT_EQ(cell->textLabel()->text(), c.data->strTaskName);
        EXPECT_TRUE(cell->textLabel()->isHidden());
        for (const auto& [which, button] : buttons(*cell)) {
            if (which == kStretch) {
                EXPECT_FALSE(button->isHidden()) << "every list row can be expanded";
                continue;
            }
            auto it = c.shown.find(which);
            EXPECT_EQ(button->isHidden(), it == c.shown.end()) << "button " << which;
            if (it != c.shown.end()) EXPECT_EQ(UIView_x::left(*button), it->second) << "button " << which;
            EXPECT_EQ(button->tag(), path.row);
        }
        // The expected picture goes through the same lookup as the cell's own. A BitTorrent task
        // gets its fixed icon whatever its name says.
        auto icon = UIImage::imageNamed(c.btIcon ? std::string("fileicon_bt.png")
                                                 : QECommonKits_FZ::imageNameForFileType(c.data->iFileType));
        ASSERT_TRUE(icon);
        EXPECT_EQ(cell->fileTypeIV->image(), icon);
        // The long name needs the taller label of 35, while the others fit in 16.
        EXPECT_EQ(UIView_x::height(*cell->filenameLb), c.data->strTaskName == longName ? 35 : 16);
        EXPECT_EQ(UIView_x::bottom(*cell->seperator), UIView_x::height(*cell));
    }
}

// Each button calls its action on the owning screen with the row; a cell
// configured for another row calls once, with the new row.
TEST_F(OstrelCellTest, ButtonsCallTheScreenWithTheRow) {
    auto cell = OstrelCell::cellFromNib();
    cell->configureForTableView(table.get(), task("a.mkv", 8, 1, 10, 1), NSIndexPath{0, 4});
    // The second configuration reuses the cell. If the first one's targets stayed attached, each
    // button would record its action twice, and a stale tag would record row 4 instead of 2.
    cell->configureForTableView(table.get(), task("b.mkv", 8, 1, 10, 1), NSIndexPath{0, 2});
    // A finished task hides this button, but sending the event directly skips the touch handling.
    // The check therefore covers the wiring of all five buttons, visible or not.
    cell->redownloadBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    for (const auto& b : {cell->stretchBtn, cell->renewalBtn, cell->downloadBtn, cell->deleteBtn})
        b->sendActionsForControlEvents(UIControlEventTouchUpInside);
    const std::vector<std::pair<std::string, long>> expected = {
        {"redownload", 2}, {"stretch", 2}, {"renewal", 2}, {"download", 2}, {"delete", 2}};
    EXPECT_EQ(owner->actions, expected);
}

// The expand arrow points up on the screen's expanded row only.
TEST_F(OstrelCellTest, ArrowFollowsTheExpandedRow) {
    auto cell = OstrelCell::cellFromNib();
    // The cell reads the expanded position from the table's data source while it is being
    // configured, so it has to be set first. Row 0 comes second on the same cell, which shows that
    // the upward pictures are replaced in both button states.
    owner->stretched = NSIndexPath{0, 1};
    cell->configureForTableView(table.get(), task("a.mkv", 8, 1, 10, 1), NSIndexPath{0, 1});
    EXPECT_EQ(cell->stretchBtn->backgroundImageForState(UIControlStateNormal),
              UIImage::imageNamed("common_stretch_arrow_upward.png"));
    EXPECT_EQ(cell->stretchBtn->backgroundImageForState(UIControlStateHighlighted),
              UIImage::imageNamed("common_stretch_arrow_upward_down.png"));
    cell->configureForTableView(table.get(), task("a.mkv", 8, 1, 10, 1), NSIndexPath{0, 0});
    EXPECT_EQ(cell->stretchBtn->backgroundImageForState(UIControlStateNormal),
              UIImage::imageNamed("common_stretch_arrow_downward.png"));
    EXPECT_EQ(cell->stretchBtn->backgroundImageForState(UIControlStateHighlighted),
              UIImage::imageNamed("common_stretch_arrow_downward_down.png"));
}

// With the filter on every listed site tag leaves the shown name; the task's
// stored name does not change; with it off the raw name shows.
TEST_F(OstrelCellTest, NameFilter) {
    auto cell = OstrelCell::cellFromNib();
    auto t = task("[www.site.com]电影[bbs.x.org].mkv", 8, 1, 10, 1);
    app->marWebStringToFilter = {"[www.site.com]", "[bbs.x.org]"};
    struct Case {
        bool on;
        std::string shown;
    };
    // The filter is on first and off second with the same cell and task. Removing both tags leaves
    // \"电影.mkv\", and the full name can come back afterwards only because the stored name was left
    // alone.
    for (const Case& c : {Case{true, "电影.mkv"}, Case{false, "[www.site.com]电影[bbs.x.org].mkv"}}) {
        app->bWebStringFilterEnable = c.on;
        cell->configureForTableView(table.get(), t, NSIndexPath{0, 0});
        EXPECT_EQ(cell->filenameLb->text(), c.shown);
        EXPECT_EQ(cell->textLabel()->text(), c.shown);
        EXPECT_EQ(t->strTaskName, "[www.site.com]电影[bbs.x.org].mkv");
    }
}

// The sub-file list offers the retrieval of a finished sub-file only; an
// unfinished one cannot be expanded; nothing of a previous list row stays.
TEST_F(OstrelCellTest, SubFileVariant) {
    auto sub = std::make_shared<SubFileOwner>();
    auto subTable = std::make_shared<UITableView>(window->bounds());
    // The data source alone decides the variant, so this table needs no delegate.
    subTable->setDataSource(sub);
    auto cell = OstrelCell::cellFromNib();
    // An expired list row comes first because it shows the redownload and delete buttons and
    // attaches the list screen's targets. Both must be gone once the cell serves a sub-file.
    cell->configureForTableView(table.get(), task("a.mkv", 32, 1, 10, 1), NSIndexPath{0, 0});
    struct Case {
        int state;
        bool download;
        bool stretch;
    };
    // The finished state stands at both ends: the first visit follows a list row, and the last one
    // shows that the two buttons come back after being hidden. It also leaves the download button
    // visible for the event sent after the loop.
    for (const Case& c : {Case{8, true, true}, Case{2, false, false}, Case{16, false, false}, Case{8, true, true}}) {
        SCOPED_TRACE(c.state);
        cell->configureForTableView(subTable.get(), task("s.mkv", c.state, 1, 10, 2), NSIndexPath{0, 3});
        EXPECT_EQ(cell->downloadBtn->isHidden(), !c.download);
        EXPECT_EQ(cell->stretchBtn->isHidden(), !c.stretch);
        EXPECT_TRUE(cell->renewalBtn->isHidden());
        EXPECT_TRUE(cell->redownloadBtn->isHidden());
        EXPECT_TRUE(cell->deleteBtn->isHidden());
        if (c.download) EXPECT_EQ(UIView_x::left(*cell->downloadBtn), 132);
    }
    cell->downloadBtn->sendActionsForControlEvents(UIControlEventTouchUpInside);
    // A single entry with row 3 shows that four configurations in a row didn't attach the action
    // four times.
    const std::vector<std::pair<std::string, long>> expected = {{"download", 3}};
    EXPECT_EQ(sub->actions, expected);
    EXPECT_TRUE(owner->actions.empty()) << "the list screen's targets went with the list row";
}

// A table whose data source is neither screen gets neither variant, but the
// name label and the separator are still placed.
TEST_F(OstrelCellTest, OtherDataSourceFillsNothing) {
    auto other = std::make_shared<Owner>();
    auto otherTable = std::make_shared<UITableView>(window->bounds());
    otherTable->setDataSource(other);
    auto cell = OstrelCell::cellFromNib();
    cell->configureForTableView(otherTable.get(), task("a.mkv", 8, 1, 10, 1), NSIndexPath{0, 0});
    EXPECT_EQ(cell->filenameLb->text(), "");
    EXPECT_EQ(UIView_x::height(*cell->filenameLb), 16);
    // The cell has its collapsed height of 70 here, since no table has resized it.
    EXPECT_EQ(UIView_x::bottom(*cell->seperator), 70);
    // A null table and null task must be accepted without a crash, so the cell may not read the
    // task before it knows which variant to fill.
    cell->configureForTableView(nullptr, nullptr, NSIndexPath{0, 0});
}

// A list in a window with a finished file, a BitTorrent task (expanded), an
// expired and a downloading task; then the no-right header.
TEST_F(OstrelCellTest, Snapshots) {
    owner->rows = {task("电影.mkv", 8, 1, 734003200, 7), task("合集", 8, 5, 2147483648ULL, 6),
                   task("旧.mkv", 32, 1, 1048576, 0), task("新.mkv", 2, 1, 52428800, 7)};
    // Row 0, the finished \"电影.mkv\", is the one expanded. Rows and position are both set before
    // the reload, because the table asks for the heights again at that point.
    owner->stretched = NSIndexPath{0, 0};
    table->reloadData();
    driver.runUntilIdle();
    auto first = std::dynamic_pointer_cast<OstrelCell>(table->cellForRowAtIndexPath(NSIndexPath{0, 0}));
    ASSERT_TRUE(first);
    EXPECT_EQ(UIView_x::height(*first), 127);
    // The cell was resized by the table from 70 to 127, and the separator has to move with it or
    // it would cut through the buttons.
    EXPECT_EQ(UIView_x::bottom(*first->seperator), 127) << "the separator follows the expanded row";
    EXPECT_TRUE(UIDriver::findText("保留7天"));
    EXPECT_TRUE(UIDriver::findText("续期"));
    driver.snapshot("ostrel_cells_list");

    auto header = OstrelNoAuthorityView::viewFromNib();
    ASSERT_TRUE(header);
    header->setFrame(window->bounds());
    // The table leaves the window first, so the second picture contains the header alone and the
    // text search can't find anything from the list.
    table->removeFromSuperview();
    window->addSubview(header);
    driver.runUntilIdle();
    EXPECT_TRUE(UIDriver::findText("离线空间是会员专享服务"));
    driver.snapshot("ostrel_no_authority");
}

}  // namespace
