// The settings-style table: building sections and items with their index
// checks, header heights for "" and nil titles, skinned header views, cells
// with the tagged arrow kept on reuse and cleared without one, portrait only.
// PNG: a settings-style table.
#include "qe_framework/QETableViewController.h"

#include <gtest/gtest.h>

#include "qe_framework/QEFramework.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UITableViewCell.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Sets up the shared configuration with a table skin and puts it back afterwards. The window stays
// null until show is called, so a test can also work on a controller that has no view.
class SettingsTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        auto config = QEFramework::getConfig();
        // Kept for TearDown; the copy below starts from it, so values not set here carry over.
        saved = config->QEVC();
        tagSQEValueConfig vc = saved;
        // The second test expects these two numbers as header and row height.
        vc.fQETableHeaderDefHeight = 30;
        vc.fQETableCellDefHeight = 44;
        config->setQEVC(vc);
        // The arrow has to be an image that the search path can find, because a test derives the
        // expected arrow size from it.
        config->imgTableAccessArrow = "pulldown_checkmark";
        config->clrQETableBK = UIColor::colorWithRGB(0xeeeeee);
        config->clrQETableSep = UIColor::colorWithRGB(0xcccccc);
        config->clrQETableSecText = UIColor::colorWithRGB(0x666666);
        config->clrQETableText = UIColor::colorWithRGB(0x222222);
    }
    // The window is released before the skin is cleared, so the table does not outlive the
    // settings it was drawn with through the window. Resetting a window that was never made does
    // nothing.
    void TearDown() override {
        window.reset();
        auto config = QEFramework::getConfig();
        config->setQEVC(saved);
        config->imgTableAccessArrow = "";
        config->clrQETableBK = config->clrQETableSep = config->clrQETableSecText = config->clrQETableText = nullptr;
        UIImage::setImageSearchPath({});
        UIDriver::reset();
    }
    // Running until idle lets the table lay out its rows, which the tests then fetch as live
    // cells.
    std::shared_ptr<QETableViewController> show(const std::shared_ptr<QETableViewController>& table) {
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(table);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        return table;
    }

    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    tagSQEValueConfig saved;
};

TEST_F(SettingsTableTest, SectionsAndItemsCheckTheirIndexes) {
    auto t = std::make_shared<QETableViewController>();
    EXPECT_EQ(t->addSection("常规"), 0);
    EXPECT_EQ(t->addSection(std::nullopt), 1);
    // Inserting at 0 moves "常规" to index 1, which the later item calls rely on.
    EXPECT_EQ(t->inserSection("最前", 0), 0);
    // With three sections, 4 is past the end and -1 before the start. Both give -1 and leave the
    // count at 3.
    EXPECT_EQ(t->inserSection("越界", 4), -1);
    EXPECT_EQ(t->inserSection("越界", -1), -1);
    EXPECT_EQ(t->arSections.size(), 3u);
    EXPECT_EQ(t->getSectionInfoAtIndex(1)->strTitle, "常规");
    EXPECT_FALSE(t->getSectionInfoAtIndex(3));
    EXPECT_FALSE(t->getSectionInfoAtIndex(-1));

    EXPECT_EQ(t->addItemOnSec(1, "下载设置", true), 0);
    EXPECT_EQ(t->addItemOnSec(1, "清除缓存", false), 1);
    // The new item goes in front, so the section reads "账号", "下载设置", "清除缓存" and "下载设置" is now row
    // 1. Deleting row 0 further down brings it back to row 0.
    EXPECT_EQ(t->insertItemOnSec(1, 0, "账号", true), 0);
    EXPECT_EQ(t->insertItemOnSec(1, 9, "越界", true), -1);
    EXPECT_EQ(t->addItemOnSec(7, "无此组", false), -1) << "a missing section";
    EXPECT_EQ(t->getCellInfoAtSection(1, 1)->strText, "下载设置");
    EXPECT_FALSE(t->getCellInfoAtSection(1, 3));
    EXPECT_FALSE(t->getCellInfoAtSection(5, 0));
    EXPECT_TRUE(t->deleteItemOnSec(1, 0));
    EXPECT_FALSE(t->deleteItemOnSec(1, 5));
    EXPECT_EQ(t->getCellInfoAtSection(1, 0)->strText, "下载设置");

    struct Case {
        long index;
        bool result;
    };
    // The order matters: -1 and 3 are refused while there are three sections, and the successful 0
    // comes last because it leaves two.
    for (const Case c : {Case{-1, false}, Case{3, false}, Case{0, true}}) {
        const size_t before = t->arSections.size();
        EXPECT_EQ(t->deleteSection(c.index), c.result) << c.index;
        EXPECT_EQ(t->arSections.size(), before - (c.result ? 1 : 0)) << c.index;
    }
    // Index 0 is now "常规", which still has two items. Clearing empties it but keeps the section
    // itself.
    EXPECT_TRUE(t->clearItemsOnSec(0));
    EXPECT_FALSE(t->clearItemsOnSec(4));
    EXPECT_TRUE(t->getSectionInfoAtIndex(0)->arSectionCells.empty());
    t->clearAllSections();
    EXPECT_TRUE(t->arSections.empty());
    t->refreshView();  // no view yet: nothing happens
    // Asking isViewLoaded does not load the view, whereas calling view() here would defeat the
    // check.
    EXPECT_FALSE(t->isViewLoaded());
}

TEST_F(SettingsTableTest, SkinnedTableWithHeadersCellsAndArrows) {
    auto t = std::make_shared<QETableViewController>();
    // The three sections cover the three kinds of title: empty, filled and nil.
    t->addSection("");
    t->addItemOnSec(0, "登录账号", true);
    t->addSection("下载");
    t->addItemOnSec(1, "同时下载任务数", true);
    t->addItemOnSec(1, "仅在WiFi下下载", false);
    t->addSection(std::nullopt);
    t->addItemOnSec(2, "关于我们", true);
    show(t);
    t->refreshView();
    driver.runUntilIdle();
    UITableView* table = t->tableView.get();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->numberOfSections(), 3);
    EXPECT_EQ(*t->heightForHeaderInSection(table, 0), 0) << "a \"\" title hides the header";
    EXPECT_EQ(*t->heightForHeaderInSection(table, 1), 30);
    EXPECT_EQ(*t->heightForHeaderInSection(table, 2), 30) << "a nil title keeps the full height";
    EXPECT_EQ(table->rectForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 1)).size.height, 44);
    EXPECT_EQ(table->separatorStyle(), UITableViewCellSeparatorStyleSingleLine);
    auto header = *t->viewForHeaderInSection(table, 1);
    ASSERT_EQ(header->subviews().size(), 1u);
    auto* label = dynamic_cast<UILabel*>(header->subviews()[0].get());
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "下载");
    // The label is inset by 10 on the left and by 4 above and below: 320 - 10 = 310 wide and 30 -
    // 4 - 4 = 22 high.
    EXPECT_EQ(label->frame(), CGRectMake(10, 4, 310, 22));
    EXPECT_EQ(label->font()->pointSize(), 17);

    // A table returns cells just for visible rows. Headers of 0, 30 and 30 and four rows of 44
    // make 236, well inside the 480 window, so each row has a cell.
    auto withArrow = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 1));
    ASSERT_TRUE(withArrow);
    EXPECT_EQ(withArrow->selectionStyle(), UITableViewCellSelectionStyleGray);
    ASSERT_TRUE(withArrow->accessoryView());
    // The tag is how an arrow view can be recognised when its cell is used again.
    EXPECT_EQ(withArrow->accessoryView()->tag(), QETableViewController::kArrowTag);
    auto arrow = UIImage::imageNamed("pulldown_checkmark");
    // The arrow is drawn at half the image's reported size in both directions.
    EXPECT_EQ(withArrow->accessoryView()->frame().size, CGSizeMake(arrow->size().width / 2, arrow->size().height / 2));
    auto without = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(1, 1));
    EXPECT_FALSE(without->accessoryView());
    EXPECT_EQ(without->accessoryType(), UITableViewCellAccessoryNone);
    driver.snapshot("settings-table");

    // Reuse: the arrow view stays on a cell that keeps an arrow, and goes
    // from one that no longer has it.
    auto kept = withArrow->accessoryView();
    // The two rows swap arrows, so the refresh has to add one and remove one while the total stays
    // at three.
    t->getCellInfoAtSection(1, 1)->bHasArrow = true;
    t->getCellInfoAtSection(1, 0)->bHasArrow = false;
    t->refreshView();
    driver.runUntilIdle();
    std::vector<std::shared_ptr<UIView>> arrows;
    // Which reused cell lands on which row is not fixed, so the arrows of all rows are gathered
    // and the old view is looked for among them.
    for (long s = 0; s < 3; ++s)
        for (long r = 0; r < table->numberOfRowsInSection(s); ++r) {
            auto cell = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(r, s));
            const bool hasArrow = t->getCellInfoAtSection(s, r)->bHasArrow;
            EXPECT_EQ(cell->accessoryView() != nullptr, hasArrow) << s << "," << r;
            if (cell->accessoryView()) arrows.push_back(cell->accessoryView());
        }
    EXPECT_NE(std::find(arrows.begin(), arrows.end(), kept), arrows.end()) << "a reused arrow view is kept";

    EXPECT_EQ(t->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationPortrait), true);
    EXPECT_EQ(t->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft), false);
    // Upside down is refused too, so the rule is the single upright orientation and not both
    // portrait ones.
    EXPECT_EQ(t->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationPortraitUpsideDown), false);
}

}  // namespace
