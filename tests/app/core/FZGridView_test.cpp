// The application's grid: the framework grid's rows and taps, and content
// views that keep their cell views' frames when the rows are resized.
#include "nimberaSupport/FZGridView.h"

#include <gtest/gtest.h>

#include "list_widgets_support.h"
#include "ui/UITableViewCell.h"

namespace {

// Feeds a grid seven cells of 90 by 60 in three columns and records the taps it reports. The test
// lays the grid out, enlarges one row's content view to see that the cell view inside stays put,
// then taps a cell and looks at the partly filled last row.
class Links : public QEGridViewDataSource, public QEGridViewDelegate {
  public:
    long numberCellsInGridView(UITableView*) override { return 7; }
    long numberColumnsOfRowInGridView(UITableView*) override { return 3; }
    CGSize cellSizeInGridView(UITableView*) override { return CGSizeMake(90, 60); }
    CGFloat gapBetweenRowsInGridView(UITableView*) override { return 12; }
    std::shared_ptr<UIView> gridView(UITableView*, long, long, const std::shared_ptr<UIView>& reused) override {
        if (reused) return reused;
        // The starting size of 1 by 1 is a throwaway: the test expects 90 by 60, so that frame has
        // to come from the grid.
        auto v = std::make_shared<UIView>(CGRectMake(0, 0, 1, 1));
        v->setBackgroundColor(UIColor::grayColor());
        // The flexible mask gives the resize check its force; a view without it would keep its
        // size even if the content view did resize its subviews.
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        return v;
    }
    void gridView(UITableView*, long row, long column) override { taps.push_back({row, column}); }
    std::vector<std::pair<long, long>> taps;
};

using FZGridViewTest = ListWidgetTest;

TEST_F(FZGridViewTest, ContentViewsKeepTheirCellFramesOnResize) {
    auto links = std::make_shared<Links>();
    auto grid = FZGridView::make(CGRectMake(0, 0, 320, 400));
    grid->setGridDataSource(links);
    grid->setGridDelegate(links);
    window->addSubview(grid);
    grid->reloadData();
    driver.runUntilIdle();
    // Seven cells in rows of three need 3 + 3 + 1, so three rows.
    EXPECT_EQ(grid->numberOfRowsInSection(0), 3);
    auto cell = grid->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0));
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->contentView()->autoresizesSubviews());
    auto first = grid->cellForRow(0, 0);
    ASSERT_TRUE(first);
    const CGRect before = first->frame();
    EXPECT_EQ(before, CGRectMake(12, 0, 90, 60));  // gap (320 - 270) / 4 = 12.5, cut to 12
    CGRect content = cell->contentView()->frame();
    content.size.width += 40;
    content.size.height += 20;
    cell->contentView()->setFrame(content);
    EXPECT_EQ(first->frame(), before) << "the flexible cell view kept its frame";

    driver.tap(first);
    ASSERT_EQ(links->taps.size(), 1u);
    EXPECT_EQ(links->taps[0], std::make_pair(0L, 0L));
    // Row 2 holds only the last cell, index 2 * 3 + 0 = 6; column 1 would be index 7, past the
    // end, and yields null.
    EXPECT_EQ(grid->cellForRow(2, 0) != nullptr, true);
    EXPECT_FALSE(grid->cellForRow(2, 1));
}

}  // namespace
