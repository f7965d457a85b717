// The pull-to-refresh table and grid: the state sequence on a scripted pull
// (idle, pulled, refreshing, idle), release exactly at the trigger line, the
// inset while refreshing, footer geometry, frozen touches, the defaults for a
// delegate without answers, and a real drag through the driver.
#include "qe_framework/QERefreshTableView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UITableViewCell.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

class Rows : public UITableViewDataSource {
  public:
    // Tests may change this, but the table has to be reloaded afterwards to take the new number
    // in.
    long rows = 20;
    long numberOfRowsInSection(UITableView*, long) override { return rows; }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* table, const NSIndexPath& ip) override {
        // A reused cell still shows its former row, so the text is set on both paths, not just for
        // a new cell.
        auto cell = table->dequeueReusableCellWithIdentifier("r");
        if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "r");
        cell->textLabel()->setText("row " + std::to_string(ip.row));
        return cell;
    }
};

// Records the state messages; answers nothing else.
class Watcher : public QERefreshTableViewDelegate {
  public:
    // State changes and drag ends share one list, so a test can check their order as well as their
    // number.
    std::vector<std::string> log;
    void tableViewRefreshStateDidChangedOnHeader(QERefreshTableView*, int state) override {
        log.push_back("h" + std::to_string(state));
    }
    void tableViewRefreshStateDidChangedOnFooter(QERefreshTableView*, int state) override {
        log.push_back("f" + std::to_string(state));
    }
    // The table handles the end of a drag itself and then passes it on, which is why "h2" comes
    // before "release" in the lists below.
    void scrollViewDidEndDragging(UIScrollView*, bool) override { log.push_back("release"); }
};

// Overrides the row height alone, so five rows make 300 points, less than the table's 480.
class SixtyRows : public Watcher {
  public:
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath&) override { return 60; }
};

// Only the height matters to the caller: the width of 10 is replaced when the table lays the part
// out, as the header's expected width of 320 shows.
std::shared_ptr<UIView> part(CGFloat height, const char* text) {
    auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 10, height));
    label->setText(text);
    label->setTextAlignment(NSTextAlignmentCenter);
    label->setBackgroundColor(UIColor::colorWithRGB(0xdde6f0));
    return label;
}

class RefreshTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
        table = std::make_shared<QERefreshTableView>(CGRectMake(0, 0, 320, 480));
        table->setDataSource(rows);
        table->setDelegate(watcher);
        table->setRefreshHeader(part(60, "pull to refresh"));
        // The footer is set but not enabled, so tests that need it must turn it on themselves.
        table->setRefreshFooter(part(50, "more"));
        table->setRefreshHeaderEnabled(true);
        window->addSubview(table);
        table->reloadData();
        driver.runUntilIdle();
    }
    void TearDown() override {
        table.reset();
        window.reset();
        UIDriver::reset();
    }
    // Pull to the offset, as the finger's scroll messages report it.
    void pullTo(CGFloat y) { table->setContentOffset(CGPointMake(0, y)); }
    // Calls the handler directly, with no touch involved; false says that the scroll does not
    // coast on. Whether a refresh starts depends on the offset set before by pullTo.
    void release() { table->scrollViewDidEndDragging(table.get(), false); }

    std::shared_ptr<UIWindow> window;
    std::shared_ptr<Rows> rows = std::make_shared<Rows>();
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
    std::shared_ptr<QERefreshTableView> table;
    UIDriver driver;
};

TEST_F(RefreshTableTest, HeaderStatesFollowThePullAndTheReleaseAtTheLine) {
    EXPECT_EQ(table->refreshHeader()->frame(), CGRectMake(0, -60, 320, 60));
    EXPECT_EQ(table->viewWithTag(QERefreshHeaderTag), table->refreshHeader().get());
    // The line is the header's height, 60, and belongs to the pulled state: -59 stays 0, -60 gives
    // 1. Moving on to -80 changes nothing, -30 goes back to 0 and -60 pulls again. Five moves thus
    // give three messages, since only a change is reported.
    const struct {
        CGFloat y;
        int state;
    } pulls[] = {{-59, 0}, {-60, 1}, {-80, 1}, {-30, 0}, {-60, 1}};
    for (const auto& p : pulls) {
        pullTo(p.y);
        EXPECT_EQ(table->headerState(), p.state) << p.y;
    }
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"h1", "h0", "h1"}));

    release();  // exactly at the line
    EXPECT_TRUE(table->refreshOnHeader());
    EXPECT_EQ(table->headerState(), 2);
    // The inset equals the header's height, which keeps the header open while the refresh lasts.
    EXPECT_EQ(table->contentInset().top, 60);
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"h1", "h0", "h1", "h2", "release"}));
    pullTo(0);  // scrolling never leaves state 2
    EXPECT_EQ(table->headerState(), 2);
    // Starting a refresh that already runs must send no second "h2", so the list stays at five
    // entries.
    table->setRefreshOnHeader(true);
    EXPECT_EQ(watcher->log.size(), 5u);

    table->setRefreshOnHeader(false);
    // The header closes over time, so the clock is moved on before the inset is expected to be
    // zero.
    driver.advance(0.4);
    EXPECT_EQ(table->headerState(), 0);
    EXPECT_EQ(table->contentInset(), UIEdgeInsetsZero);
    EXPECT_EQ(watcher->log.back(), "h0");
}

TEST_F(RefreshTableTest, ReleaseShortOfTheLineDoesNotRefresh) {
    pullTo(-59);
    release();
    EXPECT_FALSE(table->refreshOnHeader());
    EXPECT_EQ(table->headerState(), 0);
    EXPECT_EQ(table->contentInset(), UIEdgeInsetsZero);
}

TEST_F(RefreshTableTest, FooterBelowShortContentAndItsTriggerLine) {
    // The local pointer keeps this delegate alive for the whole test; from here the fixture's
    // watcher hears nothing.
    auto sixty = std::make_shared<SixtyRows>();
    table->setDelegate(sixty);
    rows->rows = 5;  // 300 high in a 480-high table
    table->setRefreshFooterEnabled(true);
    table->reloadData();
    driver.runUntilIdle();
    // Five rows of 60 make 300, but the content is raised to the table's 480, so the footer lies
    // just below the visible part instead of under the last row.
    EXPECT_EQ(table->contentSize().height, 480);
    EXPECT_EQ(table->refreshFooter()->frame(), CGRectMake(0, 480, 320, 50));
    // The footer's line is content height minus table height plus footer height: 480 - 480 + 50 =
    // 50. So 49 is one point short.
    pullTo(49);
    EXPECT_EQ(table->footerState(), 0);
    pullTo(50);
    EXPECT_EQ(table->footerState(), 1);
    release();
    EXPECT_TRUE(table->refreshOnFooter());
    EXPECT_EQ(table->contentInset(), UIEdgeInsetsMake(0, 0, 50, 0));
    table->setRefreshOnFooter(false);
    // No time is advanced before this check: unlike the header, the footer reports its end at
    // once.
    EXPECT_EQ(sixty->log, (std::vector<std::string>{"f1", "f2", "release", "f0"}));
}

TEST_F(RefreshTableTest, DelegateWithoutAnswersGetsTheDefaults) {
    NSIndexPath ip = NSIndexPath::indexPathForRow(1, 0);
    // Row 0 takes the default 44 and there is no section header, so row 1 starts at exactly 44.
    EXPECT_EQ(table->rectForRowAtIndexPath(ip).origin.y, 44);
    EXPECT_EQ(table->rectForRowAtIndexPath(ip).size.height, 44);
    // The table is asked directly, as these are its own delegate methods, which fill in a default
    // where the outer delegate has no answer.
    EXPECT_EQ(table->heightForHeaderInSection(table.get(), 0), 0);
    EXPECT_EQ(table->viewForHeaderInSection(table.get(), 0), std::shared_ptr<UIView>());
    EXPECT_EQ(table->editingStyleForRowAtIndexPath(table.get(), ip), UITableViewCellEditingStyleNone);
    EXPECT_EQ(table->titleForDeleteConfirmationButtonForRowAtIndexPath(table.get(), ip), std::nullopt);
    watcher.reset();  // gone: the defaults still hold
    EXPECT_EQ(table->heightForRowAtIndexPath(table.get(), ip), 44);
}

TEST_F(RefreshTableTest, FrozenTableIgnoresTouchesWhileRefreshing) {
    table->setFrozenWhenRefreshing(true);
    table->setRefreshOnHeader(true);
    // Turning freezing on does not block touches by itself; that starts with the refresh and ends
    // with it, in both cases without waiting for the clock.
    EXPECT_FALSE(table->isUserInteractionEnabled());
    table->setRefreshOnHeader(false);
    EXPECT_TRUE(table->isUserInteractionEnabled());
}

TEST_F(RefreshTableTest, NothingReactsWhileBothAreDisabled) {
    // SetUp enabled the header alone, so this leaves both parts off.
    table->setRefreshHeaderEnabled(false);
    pullTo(-200);
    release();
    // Far beyond the footer's line, which for 20 rows of 44 would be 880 - 480 + 50 = 450. The two
    // "release" entries show that drag ends are still passed on.
    pullTo(5000);
    release();
    EXPECT_EQ(table->headerState(), 0);
    EXPECT_EQ(table->footerState(), 0);
    EXPECT_FALSE(table->refreshOnHeader());
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"release", "release"}));
}

TEST_F(RefreshTableTest, AFingerPullingDownFarStartsARefresh) {
    // Real touches replace the scripted offsets here: the finger moves down 400 points against a
    // header of 60. How many scroll messages that makes is left open, so the list is checked for
    // its first entry and a least length.
    ASSERT_TRUE(driver.drag(CGPointMake(160, 60), CGPointMake(160, 460), 20, 0.5));
    EXPECT_TRUE(table->refreshOnHeader());
    ASSERT_GE(watcher->log.size(), 2u);
    EXPECT_EQ(watcher->log[0], "h1");
    EXPECT_EQ(table->headerState(), 2);
    // Time for the table to settle. It comes to rest at -60, not 0, because the top inset stays
    // while the refresh runs.
    driver.advance(1);
    EXPECT_EQ(table->contentOffset().y, -60) << "rests with the header open";
}

// The grid: the grid delegate hears the states only when it is a refresh
// grid delegate.
class GridCells : public QEGridViewDataSource, public QERefreshGridViewDelegate {
  public:
    long numberCellsInGridView(UITableView*) override { return 30; }
    long numberColumnsOfRowInGridView(UITableView*) override { return 3; }
    CGSize cellSizeInGridView(UITableView*) override { return CGSizeMake(80, 60); }
    CGFloat gapBetweenRowsInGridView(UITableView*) override { return 10; }
    std::shared_ptr<UIView> gridView(UITableView*, long, long, const std::shared_ptr<UIView>& reused) override {
        return reused ? reused : std::make_shared<UIView>(CGRectMake(0, 0, 80, 60));
    }
    // Counted to show that the refresh handling does not swallow the grid's ordinary scroll
    // messages.
    void gridViewDidScroll(UITableView*) override { ++scrolls; }
    void gridViewRefreshStateDidChangedOnHeader(QERefreshGridView*, int s) override {
        log.push_back("h" + std::to_string(s));
    }
    void gridViewRefreshStateDidChangedOnFooter(QERefreshGridView*, int s) override {
        log.push_back("f" + std::to_string(s));
    }
    std::vector<std::string> log;
    int scrolls = 0;
};

TEST(RefreshGridTest, StatesInsetAndPlainPartSetters) {
    UIDriver::reset();
    UIDriver driver;
    auto window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    window->makeKeyAndVisible();
    auto cells = std::make_shared<GridCells>();
    auto grid = QERefreshGridView::make(CGRectMake(0, 0, 320, 480));
    grid->setGridDataSource(cells);
    grid->setGridDelegate(cells);
    window->addSubview(grid);
    grid->setRefreshHeader(part(60, "pull"));
    EXPECT_EQ(grid->viewWithTag(QERefreshHeaderTag), nullptr) << "laid out at the next reload";
    grid->setRefreshFooter(part(40, "more"));
    grid->setRefreshHeaderEnabled(true);
    grid->setRefreshFooterEnabled(true);
    grid->reloadData();
    driver.runUntilIdle();
    EXPECT_EQ(grid->viewWithTag(QERefreshHeaderTag), grid->refreshHeader().get());
    EXPECT_EQ(grid->refreshHeader()->frame(), CGRectMake(0, -60, 320, 60));

    grid->setContentOffset(CGPointMake(0, -60));
    EXPECT_GT(cells->scrolls, 0) << "the grid's own handling still runs";
    grid->scrollViewDidEndDragging(grid.get(), false);
    EXPECT_EQ(grid->contentInset().top, 60);
    grid->setRefreshOnHeader(false);
    driver.advance(0.4);
    EXPECT_EQ(grid->contentInset(), UIEdgeInsetsZero);

    // Worked out from the real content height, so the test need not know how the grid stacks its
    // rows. With content 700 high, for example, it would be 700 - 480 + 40 = 260.
    const CGFloat trigger = grid->contentSize().height - 480 + 40;
    grid->setContentOffset(CGPointMake(0, trigger));
    grid->scrollViewDidEndDragging(grid.get(), false);
    EXPECT_EQ(grid->footerState(), 2);
    grid->setRefreshOnFooter(false);
    EXPECT_EQ(grid->contentInset(), UIEdgeInsetsZero) << "at once";
    EXPECT_EQ(cells->log, (std::vector<std::string>{"h1", "h2", "h0", "f1", "f2", "f0"}));

    // A plain grid delegate is not told.
    auto plain = std::make_shared<QEGridViewDelegate>();
    // This delegate lacks the refresh methods. The grid must still enter state 2, while cells,
    // kept alive here but no longer the delegate, stays at six entries.
    grid->setGridDelegate(plain);
    grid->setRefreshOnHeader(true);
    EXPECT_EQ(grid->headerState(), 2);
    EXPECT_EQ(cells->log.size(), 6u);
    // There is no fixture here, so the views are let go by hand before the shared driver state is
    // reset.
    grid.reset();
    window.reset();
    UIDriver::reset();
}

}  // namespace
