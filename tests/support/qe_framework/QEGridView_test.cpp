// The framework's grids and label strips: rows from the cell count, reuse
// that leaves no leftover views, taps with the 20-point tolerance, gaps and
// missing delegates, the column by position (QEGridView) and by order
// (QEGridView2), off-screen rows, a data source with fewer cells than a row
// has columns, scroll forwarding; label group and bar widths. PNG: a
// 3-column grid.
#include "qe_framework/QEGridView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qe_framework/QEFramework.h"
#include "qe_framework/QEGridView2.h"
#include "qe_framework/QELabelBar.h"
#include "qe_framework/QELabelGroup.h"
#include "ui/CGContext.h"
#include "ui/UILabel.h"
#include "ui/UITableViewCell.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Cells of 80 x 60 in 3 columns with a row gap of 10: in a 320-wide grid the
// horizontal gap is 20 and the columns start at 20, 120 and 220.
class Cells : public QEGridViewDataSource, public QEGridViewDelegate, public UIScrollViewDelegate {
  public:
    // Tests change the total between reloads; the grid takes up the new count with the next
    // reloadData().
    long total = 7, cols = 3;
    std::vector<std::string> asked;  // "r,c" for every question
    // Counts labels created, not labels handed out, so an unchanged value across a reload proves
    // that reuse supplied every view.
    long made = 0;
    std::vector<std::string> log;

    long numberCellsInGridView(UITableView*) override { return total; }
    long numberColumnsOfRowInGridView(UITableView*) override { return cols; }
    // Three cells of 80 leave 320 - 240 = 80 points, shared by four gaps of 20. The row height is
    // 60 + 10 = 70.
    CGSize cellSizeInGridView(UITableView*) override { return CGSizeMake(80, 60); }
    CGFloat gapBetweenRowsInGridView(UITableView*) override { return 10; }
    std::shared_ptr<UIView> gridView(UITableView*, long row, long column,
                                     const std::shared_ptr<UIView>& reused) override {
        asked.push_back(std::to_string(row) + "," + std::to_string(column));
        // The flat index must stay below the total: with 7 cells, row 2 column 0 is index 6 and
        // passes, while row 2 column 1 is 7 and fails.
        EXPECT_LT(row * cols + column, total) << "asked past the list";
        // The cast gives null both for no reused view and for one of another class, so either case
        // leads to a new label.
        std::shared_ptr<UILabel> label = std::dynamic_pointer_cast<UILabel>(reused);
        if (!label) {
            // The 10 x 10 frame is a placeholder; the tests expect the grid to place the view at
            // 80 x 60.
            label = std::make_shared<UILabel>(CGRectMake(0, 0, 10, 10));
            label->setBackgroundColor(UIColor::colorWithRGB(0x3a7bd5));
            label->setTextColor(UIColor::whiteColor());
            label->setTextAlignment(NSTextAlignmentCenter);
            ++made;
        }
        // Set on reused labels too, or they would show their former cell's text. Numbers count
        // from 1: row 2 column 0 gives 2 * 3 + 0 + 1 = 7.
        label->setText("链接" + std::to_string(row * cols + column + 1));
        return label;
    }
    // Shares its name with the view-supplying method and differs by lacking the reused view; this
    // overload receives taps.
    void gridView(UITableView*, long row, long column) override {
        log.push_back("tap " + std::to_string(row) + "," + std::to_string(column));
    }
    void gridViewDidScroll(UITableView*) override { ++scrolls; }
    // This and the next method log different words, so a test can tell through which of the two
    // interfaces a grid reported.
    void gridViewDidEndDragging(UITableView*, bool) override { log.push_back("end drag"); }
    void scrollViewDidEndDragging(UIScrollView*, bool) override { log.push_back("scroll view end drag"); }
    int scrolls = 0;
};

class GridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        cells = std::make_shared<Cells>();
    }
    void TearDown() override {
        // The window goes before the driver is reset for the next test.
        window.reset();
        UIDriver::reset();
    }
    template <class G>
    std::shared_ptr<G> show(std::shared_ptr<G> grid) {
        // Data source and delegate are set before the reload, which asks them for counts and
        // views. Grids shown earlier stay in the window, so a later one with the same frame lies
        // on top and takes the touches.
        grid->setGridDataSource(cells);
        grid->setGridDelegate(cells);
        window->addSubview(grid);
        grid->reloadData();
        driver.runUntilIdle();
        return grid;
    }
    static std::vector<std::string> texts(UITableViewCell& cell) {
        std::vector<std::string> out;
        // Texts come in subview order, and an unexpected leftover view would add an entry and fail
        // the comparison.
        for (const auto& v : cell.contentView()->subviews()) out.push_back(v->accessibilityLabel());
        return out;
    }

    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<Cells> cells;
};

TEST_F(GridTest, SevenCellsInThreeColumnsMakeThreeRowsAndReuseLeavesNothingBehind) {
    auto grid = show(QEGridView::make(CGRectMake(0, 0, 320, 480)));
    // Seven cells fill two rows of three and leave one over, which needs a third row.
    EXPECT_EQ(grid->numberOfRowsInSection(0), 3);
    EXPECT_EQ(grid->rectForRowAtIndexPath(NSIndexPath::indexPathForRow(1, 0)).size.height, 70);
    EXPECT_EQ(grid->separatorStyle(), UITableViewCellSeparatorStyleNone);
    EXPECT_TRUE(grid->clipsToBounds());
    auto row2 = grid->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(2, 0));
    ASSERT_TRUE(row2);
    // The third row spans y 140 to 210, inside the frame, so its table cell exists and holds a
    // single view.
    EXPECT_EQ(texts(*row2), (std::vector<std::string>{"链接7"}));
    EXPECT_EQ(row2->reuseIdentifier(), "grid_cell");
    auto row0 = grid->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0));
    ASSERT_EQ(row0->contentView()->subviews().size(), 3u);
    // Column 1 starts at 20 + 80 + 20 = 120. The y of 0 shows that this grid keeps the row gap
    // below its cells.
    EXPECT_EQ(row0->contentView()->subviews()[1]->frame(), CGRectMake(120, 0, 80, 60));
    EXPECT_EQ(grid->cellForRow(0, 2), row0->contentView()->subviews()[2]);
    driver.snapshot("grid-3-columns");

    // Two more cells, then back to seven: every row is rebuilt from reused
    // table cells; the last row keeps one view and drops the others.
    cells->total = 9;
    grid->reloadData();
    driver.runUntilIdle();
    EXPECT_EQ(texts(*grid->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(2, 0))),
              (std::vector<std::string>{"链接7", "链接8", "链接9"}));
    // Read after the nine-cell reload, so that labels made for the two extra cells don't count
    // against the next one.
    const long madeBefore = cells->made;
    cells->total = 7;
    grid->reloadData();
    driver.runUntilIdle();
    EXPECT_EQ(cells->made, madeBefore) << "every view came back through reuse";
    auto last = grid->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(2, 0));
    EXPECT_EQ(texts(*last), (std::vector<std::string>{"链接7"}));
    // The remaining view must stand in column 0 whichever column it filled before.
    EXPECT_EQ(last->contentView()->subviews()[0]->frame(), CGRectMake(20, 0, 80, 60));
    EXPECT_FALSE(grid->cellForRow(2, 1)) << "no view at the empty column";
}

TEST_F(GridTest, AnOffScreenRowHasNoCellInBothGrids) {
    // Thirty cells make ten rows, so row 5 exists in the list and is missing below merely for
    // being off screen.
    cells->total = 30;
    // A height of 140 shows exactly rows 0 and 1; row 5 would start at 5 * 70 = 350.
    auto grid = show(QEGridView::make(CGRectMake(0, 0, 320, 140)));
    auto grid2 = show(QEGridView2::make(CGRectMake(0, 200, 320, 140)));
    EXPECT_TRUE(grid->cellForRow(1, 0));
    EXPECT_FALSE(grid->cellForRow(5, 0)) << "row 5 lies below the frame";
    EXPECT_TRUE(grid2->cellForRow(1, 2));
    EXPECT_FALSE(grid2->cellForRow(5, 0));
    // Column 3 is one past the last of the three views and must give an empty result rather than
    // an out-of-range access.
    EXPECT_FALSE(grid2->cellForRow(0, 3)) << "past the row's views";
}

TEST_F(GridTest, FewerCellsThanColumnsLeavesTheSlotsEmpty) {
    cells->total = 2;
    auto grid = show(QEGridView::make(CGRectMake(0, 0, 320, 480)));
    auto grid2 = show(QEGridView2::make(CGRectMake(0, 0, 320, 480)));
    EXPECT_EQ(grid->numberOfRowsInSection(0), 1);
    EXPECT_EQ(grid->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0))->contentView()->subviews().size(), 2u);
    EXPECT_EQ(grid2->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0))->contentView()->subviews().size(), 2u);
    // Cells would also report such a question itself, since index 0 * 3 + 2 isn't below the total
    // of 2.
    for (const std::string& a : cells->asked) EXPECT_NE(a, "0,2") << "never asked for the third slot";
    cells->total = 0;
    // Zero cells must give zero rows, not one empty row.
    grid->reloadData();
    EXPECT_EQ(grid->numberOfRowsInSection(0), 0);
}

TEST_F(GridTest, TapsWithinTheToleranceSelectTheCellUnderTheFinger) {
    auto grid = show(QEGridView::make(CGRectMake(0, 0, 320, 480)));
    struct Case {
        const char* what;
        CGPoint from, to;
        std::vector<std::string> log;
    };
    // Row 1 spans y 70..140, its cells y 70..130.
    const Case cases[] = {
        {"plain tap, column 1", {160, 100}, {160, 100}, {"tap 1,1"}},
        {"moved 19.9 points", {40, 100}, {59.9, 100}, {"tap 1,0"}},
        {"moved 20 points", {40, 100}, {60, 100}, {}},
        {"on the gap between columns", {110, 100}, {110, 100}, {}},
        {"on the row gap", {160, 135}, {160, 135}, {}},
        {"last row, only cell", {60, 170}, {60, 170}, {"tap 2,0"}},
        {"last row, empty column", {260, 170}, {260, 170}, {}},
    };
    // All moves are horizontal, so the rows keep their y positions and the coordinates of later
    // cases stay valid.
    for (const Case& c : cases) {
        cells->log.clear();
        driver.drag(c.from, c.to, 4, 0.1);
        driver.advance(1);
        // The log may hold drag-end entries as well; they are left out so that the comparison is
        // about taps alone.
        std::vector<std::string> taps;
        for (const auto& e : cells->log)
            if (e.rfind("tap", 0) == 0) taps.push_back(e);
        EXPECT_EQ(taps, c.log) << c.what;
    }
    grid->setGridDelegate(nullptr);
    cells->log.clear();
    // The same point gave "tap 1,1" in the first case, so the silence here comes from the missing
    // delegate and not from the place.
    grid->handleCellTapEvent(CGPointMake(160, 100));
    EXPECT_TRUE(cells->log.empty()) << "no delegate, no report";
}

TEST_F(GridTest, ColumnByPositionInTheFirstGridByOrderInTheSecond) {
    auto grid = show(QEGridView::make(CGRectMake(0, 0, 320, 480)));
    auto grid2 = show(QEGridView2::make(CGRectMake(0, 0, 320, 480)));
    // Both grids have the same frame and the one added last lies on top, so taking this one out
    // and adding it again brings it forward.
    grid->removeFromSuperview();
    window->addSubview(grid);  // on top for the first round
    struct Case {
        std::shared_ptr<UITableView> table;
        const char* expected;
    };
    // The first view of row 0 is moved to the third column's place: the first
    // grid reports column 2 there, the second the view's order, 0.
    auto moveFirstToThird = [](UITableView& table, CGFloat y) {
        auto row0 = table.cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0));
        auto& views = row0->contentView()->subviews();
        // The third view is moved away first. Otherwise two views would cover the tapped point and
        // the result would depend on which is found first.
        views[2]->setFrame(CGRectMake(0, 300, 1, 1));
        // 220 is the left edge of the third column. The y differs by grid: 0 where the row gap
        // lies below the cells, 10 where it lies above.
        views[0]->setFrame(CGRectMake(220, y, 80, 60));
    };
    moveFirstToThird(*grid, 0);
    cells->log.clear();
    // The point lies inside the moved view, which spans x 220 to 300 and y 0 to 60.
    grid->handleCellTapEvent(CGPointMake(260, 30));
    EXPECT_EQ(cells->log, (std::vector<std::string>{"tap 0,2"}));
    moveFirstToThird(*grid2, 10);
    cells->log.clear();
    // Ten points lower than in the first round, to hit the view that now spans y 10 to 70.
    grid2->handleCellTapEvent(CGPointMake(260, 40));
    EXPECT_EQ(cells->log, (std::vector<std::string>{"tap 0,0"}));

    // The second grid places by order with the row gap above the cells.
    auto fresh = show(QEGridView2::make(CGRectMake(0, 0, 320, 480)));
    auto row0 = fresh->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0));
    // The x is the same as in the first grid; only the y moves down, by the gap of 10.
    EXPECT_EQ(row0->contentView()->subviews()[1]->frame(), CGRectMake(120, 10, 80, 60));
    // Refreshing with the same view moves nothing.
    auto before = fresh->cellForRow(0, 1);
    // Shifted by one point each way from 120, 10, so a refresh that placed the view again would be
    // noticed.
    before->setFrame(CGRectMake(121, 11, 80, 60));
    fresh->reloadCellForRow(0, 1);
    // Cells hands back the reused label it is given, so the same object must still sit in the
    // slot.
    EXPECT_EQ(fresh->cellForRow(0, 1), before);
    EXPECT_EQ(before->frame(), CGRectMake(121, 11, 80, 60));
    // Every ended touch of the second grid is a tap: a 30-point move too.
    cells->log.clear();
    // The newest grid is on top and gets the touch. It starts at x 140 and ends at 170, both
    // within column 1; the first grid would ignore a move of this length.
    driver.drag(CGPointMake(140, 40), CGPointMake(170, 40), 4, 0.1);
    driver.advance(1);
    ASSERT_FALSE(cells->log.empty());
    // Only the last entry counts, because the same touch may have logged the end of a drag before
    // the tap.
    EXPECT_EQ(cells->log.back(), "tap 0,1");
}

TEST_F(GridTest, ScrollEventsReachTheDelegate) {
    // Sixty cells make 20 rows of 70, so 1400 points of content in a frame of 300 leave room to
    // scroll.
    cells->total = 60;
    auto grid = show(QEGridView::make(CGRectMake(0, 0, 320, 300)));
    driver.drag(CGPointMake(160, 250), CGPointMake(160, 50), 10, 0.3);
    driver.advance(3);
    EXPECT_GT(cells->scrolls, 0);
    EXPECT_NE(std::find(cells->log.begin(), cells->log.end(), "end drag"), cells->log.end());
    // The first grid is taken out and the log cleared, so that entries found afterwards come from
    // the second grid.
    grid->removeFromSuperview();
    cells->log.clear();
    auto grid2 = show(QEGridView2::make(CGRectMake(0, 0, 320, 300)));
    driver.drag(CGPointMake(160, 250), CGPointMake(160, 50), 10, 0.3);
    driver.advance(3);
    EXPECT_NE(std::find(cells->log.begin(), cells->log.end(), "scroll view end drag"), cells->log.end());
    EXPECT_EQ(std::find(cells->log.begin(), cells->log.end(), "end drag"), cells->log.end())
        << "the second grid speaks the scroll view's names only";
}

TEST_F(GridTest, LabelGroupAndBarGrowWithTheirTexts) {
    // The group starts with no width and grows with each label; its height of 20 is passed on to
    // them.
    auto group = std::make_shared<QELabelGroup>(CGRectMake(0, 0, 0, 20));
    auto a = group->addText("下载", UIFont::systemFontOfSize(14), UIColor::blackColor());
    auto b = group->addText("完成了", UIFont::systemFontOfSize(14), UIColor::blackColor());
    EXPECT_GT(a->frame().size.width, 0);
    EXPECT_GT(b->frame().size.width, a->frame().size.width);
    // The second label starts exactly where the first ends, with no gap between them.
    EXPECT_EQ(b->frame().origin.x, a->frame().size.width);
    EXPECT_EQ(b->frame().size.height, 20);
    EXPECT_DOUBLE_EQ(group->frame().size.width, a->frame().size.width + b->frame().size.width);
    auto wide = std::make_shared<UILabel>(CGRectMake(0, 0, 0, 20));
    wide->setText("一段很长很长很长的说明文字");
    const CGFloat before = group->frame().size.width;
    // The 50 is an upper limit for the label's width. The group grows by the width the label
    // really got, which may be less.
    group->addLabel(wide, 50);
    EXPECT_LE(wide->frame().size.width, 50);
    EXPECT_DOUBLE_EQ(group->frame().size.width, before + wide->frame().size.width);

    // The configuration is shared by the process, so it is copied here and put back at the end of
    // the test.
    const tagSQEValueConfig saved = QEFramework::getConfig()->QEVC();
    tagSQEValueConfig vc = saved;
    vc.fLabelBtnHeight = 20;
    // The order is top, left, bottom, right; the left inset of 8 is the whole width expected of a
    // button without text.
    vc.sLabelBtnInsets = UIEdgeInsetsMake(4, 8, 4, 8);
    QEFramework::getConfig()->setQEVC(vc);
    auto bar = std::make_shared<QELabelBar>(CGRectMake(0, 0, 100, 40));
    bar->clearLabels();  // nothing to clear
    EXPECT_EQ(QELabelBar::createLabelBtn("")->frame().size.width, 8) << "an empty text: the left inset";
    bar->addLabel("高清");
    bar->addLabel("国语版本");
    bar->addLabel("完结");
    ASSERT_EQ(bar->labelArray.size(), 3u);
    const auto& btns = bar->labelArray;
    EXPECT_GT(btns[1]->frame().size.width, btns[0]->frame().size.width);
    // The buttons serve as plain labels and don't react to taps.
    EXPECT_FALSE(btns[0]->isEnabled());
    EXPECT_EQ(btns[1]->frame().origin.x, btns[0]->frame().size.width + 4);
    // Two widths and two gaps of 4 lie before the third button, hence the 8.
    EXPECT_EQ(btns[2]->frame().origin.x, btns[0]->frame().size.width + btns[1]->frame().size.width + 8);
    // The content ends at the right edge of the last button, with no trailing gap.
    EXPECT_EQ(bar->contentSize().width, btns[2]->frame().origin.x + btns[2]->frame().size.width);
    EXPECT_GT(bar->contentSize().width, bar->frame().size.width) << "wider than its frame: it scrolls";
    window->addSubview(bar);
    // The labels are 20 high in a bar of 40, so y 30 touches the bar itself.
    driver.drag(CGPointMake(90, 30), CGPointMake(10, 30), 10, 0.3);  // below the labels
    driver.advance(3);
    EXPECT_GT(bar->contentOffset().x, 0) << "the strip scrolled";
    // Taken before clearing, to show that removing the labels leaves the scrollable size alone.
    const CGSize content = bar->contentSize();
    bar->clearLabels();
    EXPECT_TRUE(bar->labelArray.empty());
    EXPECT_TRUE(bar->subviews().empty() || bar->subviews().size() <= 2u);
    EXPECT_EQ(bar->contentSize(), content) << "the content size stays";
    QEFramework::getConfig()->setQEVC(saved);
}

}  // namespace
