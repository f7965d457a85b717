// The table view: cells only on screen and reused, ordered visible cells,
// rows at points, sections with headers and footers, selection by a tap
// (the highlight never comes back with a reused cell), editing and reloads.
#include <set>

#include "ui/UITableView.h"
#include "views_test_support.h"

namespace {

// Rows "s.r" in sections of the given sizes.
class Rows : public UITableViewDataSource, public UITableViewDelegate {
  public:
    Rows(std::vector<long> sizes, std::vector<std::string>* log) : sizes(std::move(sizes)), log_(log) {}

    long numberOfRowsInSection(UITableView*, long section) override { return sizes[static_cast<size_t>(section)]; }
    std::optional<long> numberOfSectionsInTableView(UITableView*) override { return static_cast<long>(sizes.size()); }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* table, const NSIndexPath& p) override {
        auto cell = table->dequeueReusableCellWithIdentifier("row");
        if (!cell) {
            cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "row");
            // Counts cells created, not cells handed out, so a test can tell reuse from creation.
            ++made;
        }
        // Tag and label are set on reused cells too, or a cell would keep its former row's values.
        // Section 1, row 2 gets tag 10002; in section 0 the tag is simply the row, which the
        // scrolling test relies on.
        cell->setTag(p.section * 10000 + p.row);
        cell->setAccessibilityLabel(std::to_string(p.section) + "." + std::to_string(p.row));
        return cell;
    }
    std::optional<std::string> titleForHeaderInSection(UITableView*, long section) override {
        if (!headers) return std::nullopt;
        return "Section " + std::to_string(section);
    }
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath& p) override {
        // No value leaves the height to the table, which the tests expect to be 44.
        if (!tallFirst || p.row != 0) return std::nullopt;
        return 100.0;
    }
    // Looks at the row alone, so row 1 of every section refuses editing.
    std::optional<bool> canEditRowAtIndexPath(UITableView*, const NSIndexPath& p) override { return p.row != 1; }
    void commitEditingStyle(UITableView* table, UITableViewCellEditingStyle style, const NSIndexPath& p) override {
        log_->push_back("commit " + std::to_string(style) + " " + std::to_string(p.row));
        // The model shrinks before the table is told, because the table reads the row counts from
        // this object again.
        --sizes[static_cast<size_t>(p.section)];
        table->deleteRowsAtIndexPaths({p}, UITableViewRowAnimationFade);
    }
    void didSelectRowAtIndexPath(UITableView*, const NSIndexPath& p) override {
        log_->push_back("select " + std::to_string(p.row));
    }
    void didDeselectRowAtIndexPath(UITableView*, const NSIndexPath& p) override {
        log_->push_back("deselect " + std::to_string(p.row));
    }

    std::vector<long> sizes;
    bool headers = false;
    bool tallFirst = false;
    int made = 0;

  private:
    std::vector<std::string>* log_;
};

class TableViewTest : public ViewsTest {
  protected:
    // Only builds the objects. A test sets flags such as headers between this call and show(),
    // before the table asks its data source anything.
    void make(std::vector<long> sizes, UITableViewStyle style = UITableViewStylePlain) {
        rows = std::make_shared<Rows>(std::move(sizes), &log);
        table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 480), style);
    }
    void show() {
        table->setDataSource(rows);
        table->setDelegate(rows);
        window->addSubview(table);
        driver.runUntilIdle();
    }
    // Drops the section, so the result is unambiguous only for tables with one section.
    std::vector<long> visibleRows() const {
        std::vector<long> out;
        for (const auto& p : table->indexPathsForVisibleRows()) out.push_back(p.row);
        return out;
    }
    std::shared_ptr<Rows> rows;
    std::shared_ptr<UITableView> table;
};

TEST_F(TableViewTest, ScrollingAThousandRowsMakesAScreenfulPlusOneCells) {
    make({1000});
    show();
    // 480 / 44 is about 10.9, so row 10 is partly visible and counts.
    EXPECT_EQ(visibleRows(), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(table->contentSize().height, 44000);
    // A step of 37 is shorter than a row, so no row is jumped over. The last offset reached is 37
    // * 1176 = 43512, from which the 480 points still reach into row 999.
    for (CGFloat y = 0; y <= table->maximumContentOffset().y; y += 37) table->setContentOffset(CGPointMake(0, y));
    driver.runUntilIdle();
    // Away from a row's top the screen can touch 12 rows at once: from 5 points into a row, 485 /
    // 44 is just over 11. One more cell is allowed as a spare.
    EXPECT_LE(rows->made, 12 + 1);
    EXPECT_EQ(table->cellsSeen(), static_cast<size_t>(rows->made));
    EXPECT_EQ(table->indexPathsForVisibleRows().back().row, 999);
    // Cells answer only on screen, in order, with their rows.
    EXPECT_EQ(table->cellForRowAtIndexPath(NSIndexPath{0, 0}), nullptr);
    auto cells = table->visibleCells();
    ASSERT_FALSE(cells.empty());
    for (size_t i = 1; i < cells.size(); ++i) EXPECT_LT(cells[i - 1]->frame().origin.y, cells[i]->frame().origin.y);
    for (const auto& cell : cells) {
        auto p = table->indexPathForCell(cell.get());
        ASSERT_TRUE(p);
        EXPECT_EQ(cell->tag(), p->row);
        EXPECT_EQ(cell->frame(), table->rectForRowAtIndexPath(*p));
    }
}

TEST_F(TableViewTest, RowsAtPointsFollowSectionsHeadersAndHeights) {
    make({2, 3});
    rows->headers = true;
    rows->tallFirst = true;
    show();
    struct Case {
        CGPoint point;
        std::optional<NSIndexPath> row;
    };
    // Section 0: header 0-22, row 0 22-122, row 1 122-166; section 1: header 166-188, rows from 188.
    const Case cases[] = {
        {{10, 5}, std::nullopt},        {{10, 22}, NSIndexPath{0, 0}}, {{10, 121.9}, NSIndexPath{0, 0}},
        {{10, 122}, NSIndexPath{0, 1}}, {{10, 170}, std::nullopt},     {{10, 188}, NSIndexPath{1, 0}},
        {{10, 300}, NSIndexPath{1, 1}}, {{10, 420}, std::nullopt},     {{-1, 30}, std::nullopt},
    };
    // Section 1 goes on with row 0 at 188-288, row 1 at 288-332 and row 2 at 332-376, so y 300 is
    // row 1 and y 420 lies below the last row. A boundary belongs to what starts there: 122 is
    // already row 1 of section 0. A point left of the table has no row, whatever its y.
    for (const Case& c : cases) {
        auto got = table->indexPathForRowAtPoint(c.point);
        EXPECT_EQ(got.has_value(), c.row.has_value()) << c.point.y;
        // Compared only when both hold a value, since the check above has already reported a
        // mismatch.
        if (got && c.row) EXPECT_EQ(*got, *c.row) << c.point.y;
    }
    // 22 for the first header, 100 for the tall row and 44 for the next make 166.
    EXPECT_EQ(table->rectForHeaderInSection(1), CGRectMake(0, 166, 320, 22));
    ASSERT_TRUE(table->headerViewForSection(1));
    EXPECT_EQ(table->headerViewForSection(1)->frame(), CGRectMake(0, 166, 320, 22));
    EXPECT_EQ(table->numberOfRowsInSection(1), 3);
}

TEST_F(TableViewTest, ATapSelectsAndAReusedCellNeverBringsTheHighlightBack) {
    make({100});
    show();
    ASSERT_TRUE(driver.choose(2));
    EXPECT_EQ(log, Log("select 2"));
    ASSERT_TRUE(table->indexPathForSelectedRow());
    EXPECT_EQ(table->indexPathForSelectedRow()->row, 2);
    auto selectedCell = table->cellForRowAtIndexPath(NSIndexPath{0, 2});
    EXPECT_TRUE(selectedCell->isSelected());
    EXPECT_FALSE(selectedCell->isHighlighted());
    // Scroll the selected cell away: its cell comes back for another row, clean.
    table->setContentOffset(CGPointMake(0, 44 * 20));
    driver.runUntilIdle();
    // At offset 880 rows 20 to 30 are on screen, so none of these cells may show the selection of
    // row 2.
    for (const auto& cell : table->visibleCells()) {
        EXPECT_FALSE(cell->isSelected()) << cell->tag();
        EXPECT_FALSE(cell->isHighlighted()) << cell->tag();
    }
    // And back: the selected row shows selected again.
    table->setContentOffset(CGPointZero);
    driver.runUntilIdle();
    EXPECT_TRUE(table->cellForRowAtIndexPath(NSIndexPath{0, 2})->isSelected());
    EXPECT_FALSE(table->cellForRowAtIndexPath(NSIndexPath{0, 3})->isSelected());
    // Choosing a row off screen scrolls to it first.
    ASSERT_TRUE(driver.choose(60));
    // The log was not cleared, so it holds the whole story: the old row is deselected before the
    // new one is selected.
    EXPECT_EQ(log, Log("select 2", "deselect 2", "select 60"));
    table->deselectRowAtIndexPath(NSIndexPath{0, 60}, true);
    EXPECT_FALSE(table->indexPathForSelectedRow());
    driver.snapshot("table-selection");
}

TEST_F(TableViewTest, ADragOverRowsSelectsNothing) {
    make({100});
    show();
    // The finger moves up by 200 points, which scrolls the content forward.
    driver.drag(CGPointMake(160, 300), CGPointMake(160, 100), 10, 0.5);
    // Virtual time passes before the checks, so a late selection would show in the log too.
    driver.advance(2);
    EXPECT_EQ(log, Log());
    for (const auto& cell : table->visibleCells()) EXPECT_FALSE(cell->isHighlighted());
    // A bound rather than an exact offset: it asks for most of the finger's 200 points.
    EXPECT_GT(table->contentOffset().y, 150);
}

TEST_F(TableViewTest, EditingDeletesThroughTheDataSource) {
    make({5});
    show();
    table->setEditing(true, false);
    EXPECT_EQ(table->cellForRowAtIndexPath(NSIndexPath{0, 0})->editingStyle(), UITableViewCellEditingStyleDelete);
    // Row 1 is the one that canEditRowAtIndexPath refuses.
    EXPECT_EQ(table->cellForRowAtIndexPath(NSIndexPath{0, 1})->editingStyle(), UITableViewCellEditingStyleNone);
    // The red control of row 3, then its confirmation button.
    auto cell = table->cellForRowAtIndexPath(NSIndexPath{0, 3});
    CGRect control = cell->deleteControlFrame();
    // The control's frame is in the cell's coordinates. Converting to a null view gives window
    // coordinates, which match the screen because the window fills it.
    driver.tapAt(cell->convertPointToView(CGPointMake(CGRectGetMidX(control), CGRectGetMidY(control)), nullptr));
    EXPECT_TRUE(cell->showingDeleteConfirmation());
    driver.snapshot("table-delete-confirmation");
    CGRect confirm = cell->deleteConfirmationFrame();
    driver.tapAt(cell->convertPointToView(CGPointMake(CGRectGetMidX(confirm), CGRectGetMidY(confirm)), nullptr));
    // A single commit entry shows that the first tap only opened the confirmation. The 1 is the
    // delete style's number.
    EXPECT_EQ(log, Log("commit 1 3"));
    EXPECT_EQ(table->numberOfRowsInSection(0), 4);
    EXPECT_EQ(table->visibleCells().size(), 4u);
    EXPECT_EQ(table->lastRowAnimation(), UITableViewRowAnimationFade);
}

TEST_F(TableViewTest, ReloadsReadTheModelAtOnceForEveryAnimation) {
    make({3});
    show();
    for (UITableViewRowAnimation animation :
         {UITableViewRowAnimationNone, UITableViewRowAnimationAutomatic, UITableViewRowAnimationFade}) {
        // The data source must have the new count before the insertion is announced. The count
        // goes 4, 5, 6 over the three rounds, few enough that every row is on screen and
        // visibleCells can be compared with the total.
        rows->sizes[0] += 1;
        table->insertRowsAtIndexPaths({NSIndexPath{0, 0}}, animation);
        // Checked without running the loop in between, so the new count must be there as soon as
        // the call returns, even for an animated insertion.
        EXPECT_EQ(table->numberOfRowsInSection(0), rows->sizes[0]) << animation;
        EXPECT_EQ(table->visibleCells().size(), static_cast<size_t>(rows->sizes[0])) << animation;
        table->reloadSections({0}, animation);
        EXPECT_EQ(table->lastRowAnimation(), animation);
    }
    // One section with no rows, not a table without sections.
    rows->sizes = {0};
    table->reloadData();
    EXPECT_TRUE(table->visibleCells().empty());
    EXPECT_EQ(table->contentSize().height, 0);
}

TEST_F(TableViewTest, ScrollToRowPlacesItAtTheAskedPosition) {
    make({100});
    show();
    struct Case {
        UITableViewScrollPosition position;
        long row;
        CGFloat offset;
    };
    // The order matters, as each case starts from the offset the last one left. Row 50 spans
    // 2200-2244, and centring it leaves (480 - 44) / 2 = 218 above. Row 52 at 2288-2332 is then
    // inside 1982-2462, so nothing moves. Row 70 ends at 3124, below the view, and is brought just
    // to the bottom edge.
    const Case cases[] = {
        {UITableViewScrollPositionTop, 50, 2200},
        {UITableViewScrollPositionBottom, 50, 2244 - 480},
        {UITableViewScrollPositionMiddle, 50, 2200 - 218},
        {UITableViewScrollPositionNone, 52, 2200 - 218},  // on screen: stays
        {UITableViewScrollPositionNone, 70, 3124 - 480},
        {UITableViewScrollPositionTop, 99, 4400 - 480},  // clamped at the end
    };
    for (const Case& c : cases) {
        table->scrollToRowAtIndexPath(NSIndexPath{0, c.row}, c.position, false);
        EXPECT_EQ(table->contentOffset().y, c.offset) << c.position << " " << c.row;
        // The row's cell must exist right after the call, with no run of the loop.
        EXPECT_TRUE(table->cellForRowAtIndexPath(NSIndexPath{0, c.row})) << c.position;
    }
}

}  // namespace
