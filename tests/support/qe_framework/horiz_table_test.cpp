// The horizontal table: visible index ranges at cell boundaries, reuse of a
// cell leaving the view, a data source that ignores the offer, taps mapped
// to indexes and a drag that selects nothing.
#include "qe_framework/QEHorizTableView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Serves as data source and delegate at once and logs what the table asks and reports, so that the
// tests can check the calls as well as the resulting views.
class Cells : public QEHorizTableViewDataSource, public QEHorizTableViewDelegate {
  public:
    int count = 10;
    // When false, the source ignores the offered cell and returns a new one, which the table must
    // also cope with.
    bool reuse = true;
    // The raw pointers serve only to compare identity; they do not keep a cell alive.
    std::vector<std::pair<int, UIView*>> asked;  // index, offered cell
    std::vector<int> taps;
    int numberOfCellsInTableView(QEHorizTableView*) override { return count; }
    // With 100 points per cell, cell i covers x from 100 * i up to 100 * (i + 1). The index
    // numbers in the tests follow from this and the table's width of 320.
    float cellWidthInTableView(QEHorizTableView*) override { return 100; }
    std::shared_ptr<UIView> tableView(QEHorizTableView*, int index, const std::shared_ptr<UIView>& reused) override {
        asked.emplace_back(index, reused.get());
        // The cast gives null when nothing was offered or when the offer is no label; both cases
        // fall through to a new label.
        std::shared_ptr<UILabel> label = reuse ? std::dynamic_pointer_cast<UILabel>(reused) : nullptr;
        if (!label) label = std::make_shared<UILabel>();
        label->setText("cell " + std::to_string(index));
        return label;
    }
    void tableViewDidSelectCellAtIndex(QEHorizTableView*, int index) override { taps.push_back(index); }
};

class HorizTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
        // The table covers window y 100 to 180, so the driver's touches at y 140 land in it.
        table = QEHorizTableView::make(CGRectMake(0, 100, 320, 80));
        table->setDataSource(cells);
        table->setTableDelegate(cells);
        window->addSubview(table);
    }
    void TearDown() override {
        table.reset();
        window.reset();
        UIDriver::reset();
    }
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QEHorizTableView> table;
    std::shared_ptr<Cells> cells = std::make_shared<Cells>();
    UIDriver driver;
};

// The view shows offset to offset + 320. At 100 that is 100 to 420: cell 0 ends exactly at the
// edge and is left out, while cell 4 shows 20 points. At 81 the view reaches 401, so one point of
// cell 4 makes it five cells. At -50 it ends at 270, which gives cells 0 to 2.
TEST_F(HorizTableTest, VisibleRangeForOffsets) {
    const struct {
        int count;
        float x;
        std::vector<int> shown;
    } rows[] = {
        {10, 0, {0, 1, 2, 3}},     {10, 150, {1, 2, 3, 4}}, {10, 680, {6, 7, 8, 9}}, {10, 100, {1, 2, 3, 4}},
        {10, 81, {0, 1, 2, 3, 4}}, {3, 0, {0, 1, 2}},       {10, -50, {0, 1, 2}},    {0, 0, {}},
    };
    for (const auto& r : rows) {
        // The count changes without a reload, and the computed range has to follow it.
        cells->count = r.count;
        EXPECT_EQ(table->visibleIndexsForOffset(r.x), r.shown) << r.count << " cells at " << r.x;
    }
    // Both helpers keep the order of the first list and do not sort.
    EXPECT_EQ(QEHorizTableView::insectionIndexsBetween({4, 1, 2}, {2, 4, 9}), (std::vector<int>{4, 2}));
    EXPECT_EQ(QEHorizTableView::diffIndexsBetween({4, 1, 2}, {2, 9}), (std::vector<int>{4, 1}));
}

TEST_F(HorizTableTest, ACellLeavingTheViewIsOfferedForReuse) {
    table->reloadData();
    EXPECT_EQ(table->contentSize(), CGSizeMake(1000, 80));
    EXPECT_EQ(table->indexsForVisibleCells(), (std::vector<int>{0, 1, 2, 3}));
    const std::vector<std::shared_ptr<UIView>> before = table->visibleCells();
    // Remembered before scrolling, since index 0 has no cell afterwards.
    UIView* first = table->visibleCellForIndex(0).get();
    // Drops the requests made by the reload, so that only those caused by the scroll are counted.
    cells->asked.clear();
    table->setContentOffset(CGPointMake(150, 0));
    ASSERT_EQ(cells->asked.size(), 1u);
    EXPECT_EQ(cells->asked[0], std::make_pair(4, first));
    // The view now spans 150 to 470: index 0 is out and index 4 is in. The reused cell keeps its
    // slot in the list, so 4 stands first and the list is not in index order.
    EXPECT_EQ(table->indexsForVisibleCells(), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(table->visibleCells(), before) << "the same four cells";
    EXPECT_EQ(table->visibleCellForIndex(4)->frame(), CGRectMake(400, 0, 100, 80));
    EXPECT_EQ(table->visibleCellForIndex(0), nullptr);
}

TEST_F(HorizTableTest, AFreshCellInsteadOfTheOfferedOneTakesItsPlace) {
    cells->reuse = false;
    table->reloadData();
    // A shared pointer, so that the view survives its removal and can still be asked for its
    // superview.
    std::shared_ptr<UIView> offered = table->visibleCellForIndex(0);
    table->setContentOffset(CGPointMake(150, 0));
    EXPECT_EQ(offered->superview(), nullptr);
    // Here 4 is at the end, unlike in the reuse case: the unused cell left the list and the new
    // one was appended.
    EXPECT_EQ(table->indexsForVisibleCells(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(table->visibleCells().size(), 4u);

    // Reloading one held cell puts the new view in its place.
    std::shared_ptr<UIView> old = table->visibleCellForIndex(2);
    table->reloadCellAtIndex(2);
    EXPECT_NE(table->visibleCellForIndex(2), old);
    EXPECT_EQ(table->visibleCellForIndex(2)->frame(), CGRectMake(200, 0, 100, 80));
    EXPECT_EQ(old->superview(), nullptr);
    table->reloadCellAtIndex(8);  // not held: nothing
    EXPECT_EQ(table->visibleCells().size(), 4u);
}

TEST_F(HorizTableTest, TapsMapToIndexesAndADragSelectsNothing) {
    table->reloadData();
    table->tapToSelectTableCell(CGPointMake(250, 10));
    // Cell 9 ends at 1000, so this point would map to index 10, which does not exist, and the
    // delegate is not called.
    table->tapToSelectTableCell(CGPointMake(1000, 10));  // beyond the last cell
    EXPECT_EQ(cells->taps, (std::vector<int>{2}));
    // The driver takes window coordinates. With the content still at offset 0, x 150 falls in cell
    // 1.
    ASSERT_TRUE(driver.tapAt(CGPointMake(150, 140)));
    EXPECT_EQ(cells->taps, (std::vector<int>{2, 1}));
    ASSERT_TRUE(driver.drag(CGPointMake(300, 140), CGPointMake(100, 140)));
    driver.advance(10);  // deceleration runs out
    EXPECT_EQ(cells->taps.size(), 2u);
    EXPECT_FALSE(table->isDecelerating());
    EXPECT_GT(table->contentOffset().x, 100);
    ASSERT_TRUE(driver.tapAt(CGPointMake(10, 140)));
    ASSERT_EQ(cells->taps.size(), 3u);
    // Where the table comes to rest depends on the deceleration, so the expected index is computed
    // from the offset. The cast comes before the division: an offset of 195.5 gives 205, and 205 /
    // 100 is 2.
    EXPECT_EQ(cells->taps.back(), static_cast<int>(table->contentOffset().x + 10) / 100);
}

}  // namespace
