// The list-screen base and its pull views, driven by a finger on the virtual
// clock: header states and triggers at the exact trigger line, the footer's
// pulling offset (also for short content), a second pull while loading, the
// return to normal after refreshCompleted, editing tables, forceRefresh, and
// the long-press full-name pop-up with its gesture catcher. PNGs: a list with
// the header pulling and loading, the pop-up.
#include "nimberaSupport/FZTableViewController.h"

#include <gtest/gtest.h>

#include "nimberaSupport/FZPopTipView.h"
#include "nimberaSupport/RefreshTableViewController.h"
#include "platform/app_environment.h"
#include "qe_framework/QEFramework.h"
#include "platform/user_defaults.h"
#include "ui/UILabel.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UITableViewCell.h"
#include "ui/UITouchInput.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// A list of n rows of 44 points whose refreshes are counted.
class ListScreen : public FZTableViewController {
  public:
    ListScreen(long rows, bool header, bool footer, bool longPress)
        : rows_(rows), header_(header), footer_(footer), longPress_(longPress) {}
    void loadView() override {
        auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
        table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 480));
        table->setRowHeight(44);
        v->addSubview(table);
        tableView = table;
        setView(v);
    }
    bool useRefreshHeader() override { return header_; }
    bool useRefreshFooter() override { return footer_; }
    bool useLongPressToShowFullName() override { return longPress_; }
    void refreshTriggered() override { ++headerTriggers; }
    void refreshFooterTriggered() override { ++footerTriggers; }
    long numberOfRowsInSection(UITableView*, long) override { return rows_; }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* t, const NSIndexPath& ip) override {
        auto cell = t->dequeueReusableCellWithIdentifier("row");
        if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "row");
        cell->textLabel()->setText("第" + std::to_string(ip.row) + "个文件的很长很长的名字.mkv");
        return cell;
    }

    std::shared_ptr<UITableView> table;
    int headerTriggers = 0, footerTriggers = 0;

  private:
    long rows_;
    bool header_, footer_, longPress_;
};

class TableScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getConfig()->imgEGOHeaderDefaultArrow = "egoGrayArrow";
        QEFramework::getConfig()->imgEGOFooterDefaultArrow = "egoGrayArrow";
    }
    void TearDown() override {
        UIDriver::reset();
        UIImage::setImageSearchPath({});
    }
    std::shared_ptr<ListScreen> show(long rows, bool header = true, bool footer = false, bool longPress = false) {
        auto screen = std::make_shared<ListScreen>(rows, header, footer, longPress);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(screen);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        return screen;
    }
    // A finger that goes down at y0 and follows to each y in turn, left down.
    std::shared_ptr<UITouch> fingerDown(CGFloat y0) {
        auto t = UITouchInput::begin(CGPointMake(160, y0));
        driver.runUntilIdle();
        return t;
    }
    void moveTo(const std::shared_ptr<UITouch>& t, CGFloat y) {
        UITouchInput::move(t, CGPointMake(160, y));
        driver.runUntilIdle();
    }
    void lift(const std::shared_ptr<UITouch>& t, CGFloat y) {
        UITouchInput::end(t, CGPointMake(160, y));
        driver.runUntilIdle();
    }

    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
};

TEST_F(TableScreenTest, HeaderStatesAndTriggerLine) {
    auto screen = show(20);
    auto header = screen->refreshHeaderView();
    ASSERT_NE(header, nullptr);
    header->fTriggerHeight = 60;
    EXPECT_EQ(header->frame(), CGRectMake(0, -480, 320, 480));
    EXPECT_EQ(header->state(), RefreshNormal);
    EXPECT_EQ(header->statusLabel->text(), "下拉可以刷新...");
    ASSERT_NE(header->imgArrow(), nullptr);

    // Pulled down: -30 normal, -59 normal, -60 normal (strictly beyond is
    // needed), -61 pulling with the arrow turned; back to -30 normal again.
    struct Step {
        CGFloat offset;
        int state;
    } steps[] = {{-30, RefreshNormal},  {-59, RefreshNormal}, {-60, RefreshNormal},
                 {-61, RefreshPulling}, {-30, RefreshNormal}, {-70, RefreshPulling}};
    auto finger = fingerDown(100);
    for (const Step& s : steps) {
        moveTo(finger, 100 - s.offset);
        ASSERT_EQ(screen->table->contentOffset().y, s.offset);
        EXPECT_EQ(header->state(), s.state) << s.offset;
        EXPECT_EQ(CGAffineTransformIsIdentity(header->arrowImage->transform()), s.state != RefreshPulling) << s.offset;
    }
    EXPECT_EQ(header->statusLabel->text(), "松开即可刷新...");
    driver.snapshot("table-header-pulling");
    // Released at -59: nothing.
    moveTo(finger, 159);
    lift(finger, 159);
    EXPECT_EQ(screen->headerTriggers, 0);
    EXPECT_EQ(header->state(), RefreshNormal);
    driver.advance(1);

    // Released exactly at -60: loading, inset T - 5, one trigger.
    finger = fingerDown(100);
    moveTo(finger, 130);
    moveTo(finger, 160);
    lift(finger, 160);
    EXPECT_EQ(screen->headerTriggers, 1);
    EXPECT_EQ(header->state(), RefreshLoading);
    EXPECT_EQ(header->statusLabel->text(), "正在刷新...");
    EXPECT_TRUE(header->arrowImage->isHidden());
    EXPECT_EQ(screen->table->contentInset().top, 55);
    driver.advance(0.5);
    driver.snapshot("table-header-loading");

    // The base answers "not loading": a second pull triggers again.
    finger = fingerDown(100);
    moveTo(finger, 140);
    moveTo(finger, 190);
    lift(finger, 190);
    EXPECT_EQ(screen->headerTriggers, 2);
    driver.advance(2);  // the content settles first (timers wait while it moves)

    // Completed: still loading just before 0.1 s, normal after, inset closed.
    screen->refreshCompleted();
    driver.advance(0.09);
    EXPECT_EQ(header->state(), RefreshLoading);
    driver.advance(0.02);
    EXPECT_EQ(header->state(), RefreshNormal);
    EXPECT_TRUE(CGAffineTransformIsIdentity(header->arrowImage->transform()));
    EXPECT_FALSE(header->arrowImage->isHidden());
    EXPECT_EQ(screen->table->contentInset().top, 0);
    driver.advance(1);
    EXPECT_EQ(screen->table->contentOffset().y, 0);
    // The last-update line and its stored copy.
    EXPECT_EQ(header->lastUpdatedLabel->text().rfind("上次刷新: ", 0), 0u) << header->lastUpdatedLabel->text();
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->objectForKey(kRefreshLastRefreshKey).stringValue(),
              header->lastUpdatedLabel->text());
}

TEST_F(TableScreenTest, FooterTriggersAtThePullingOffset) {
    struct Case {
        const char* what;
        long rows;         // 44 points each, table 480 high
        CGFloat P;         // content - bounds + T (T = 60)
        CGFloat pullMiss;  // released one point short
    } cases[] = {
        {"long content", 20, 880 - 480 + 60, 459},
        {"short content", 10, 440 - 480 + 60, 19},
        {"content shorter by more than T", 2, 88 - 480 + 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto screen = show(c.rows, false, true);
        auto footer = screen->refreshFooterView();
        ASSERT_NE(footer, nullptr);
        footer->fTriggerHeight = 60;
        EXPECT_EQ(footer->pullingOffset(screen->table.get()), c.P);
        EXPECT_EQ(footer->frame().origin.y, std::max<CGFloat>(c.rows * 44, 480));
        EXPECT_EQ(footer->statusLabel->text(), "上拉可以加载...");
        if (c.P > 0) {
            // Dragged to P - 1 and released: nothing.
            screen->table->setContentOffset(CGPointMake(0, 0));
            auto finger = fingerDown(400);
            moveTo(finger, 380);
            moveTo(finger, 400 - (c.P - 1));
            EXPECT_EQ(footer->state(), RefreshNormal);
            lift(finger, 400 - (c.P - 1));
            EXPECT_EQ(screen->footerTriggers, 0);
            driver.advance(2);
        }
        // Released exactly at P: loading with the bottom inset T - 5.
        screen->table->setContentOffset(CGPointMake(0, 0));
        auto finger = fingerDown(400);
        moveTo(finger, 380);
        moveTo(finger, 400 - c.P);
        // With P below 0 every place pulls; else P itself does not yet.
        EXPECT_EQ(footer->state(), c.P > 0 ? RefreshNormal : RefreshPulling);
        lift(finger, 400 - c.P);
        EXPECT_EQ(screen->footerTriggers, 1);
        EXPECT_EQ(footer->state(), RefreshLoading);
        EXPECT_EQ(footer->statusLabel->text(), "正在加载...");
        EXPECT_EQ(screen->table->contentInset().bottom, 55);
        driver.advance(2);  // the content settles first (timers wait while it moves)
        screen->refreshFooterCompleted();
        driver.advance(0.5);
        EXPECT_EQ(footer->state(), RefreshNormal);
        EXPECT_EQ(screen->table->contentInset().bottom, 0);
        window.reset();
        driver.runUntilIdle();
    }
}

TEST_F(TableScreenTest, FooterSwitchedOnLaterFollowsTheContentSize) {
    auto screen = show(0);
    EXPECT_EQ(screen->refreshFooterView(), nullptr);
    screen->setBRrefreshFooterEnable(true);
    ASSERT_NE(screen->refreshFooterView(), nullptr);
    EXPECT_TRUE(screen->bRrefreshFooterEnable());
    EXPECT_EQ(screen->refreshFooterView()->frame().origin.y, 0);  // the content height
    screen->table->setContentSize(CGSizeMake(320, 100));
    EXPECT_EQ(screen->refreshFooterView()->frame().origin.y, 480);  // the bounds height
    screen->table->setContentSize(CGSizeMake(320, 900));
    EXPECT_EQ(screen->refreshFooterView()->frame().origin.y, 900);
    auto footer = screen->refreshFooterView();
    screen->setBRrefreshFooterEnable(false);
    EXPECT_EQ(screen->refreshFooterView(), nullptr);
    EXPECT_EQ(footer->superview(), nullptr);
    EXPECT_EQ(KVO::observerCount(screen->table.get(), "contentSize"), 0u);
}

TEST_F(TableScreenTest, EditingTablesIgnorePulls) {
    auto screen = show(20, true, true);
    screen->table->setEditing(true);
    auto finger = fingerDown(100);
    moveTo(finger, 140);
    moveTo(finger, 200);
    EXPECT_TRUE(screen->refreshHeaderView()->isHidden());
    EXPECT_TRUE(screen->refreshFooterView()->isHidden());
    EXPECT_EQ(screen->refreshHeaderView()->state(), RefreshNormal);
    lift(finger, 200);
    EXPECT_EQ(screen->headerTriggers, 0);
    driver.advance(1);
    screen->table->setEditing(false);
    finger = fingerDown(100);
    moveTo(finger, 140);
    moveTo(finger, 200);
    EXPECT_FALSE(screen->refreshHeaderView()->isHidden());
    lift(finger, 200);
    EXPECT_EQ(screen->headerTriggers, 1);
}

TEST_F(TableScreenTest, ForceRefresh) {
    auto with = show(20);
    with->forceRefresh();
    EXPECT_EQ(with->table->contentOffset().y, -66);
    EXPECT_EQ(with->headerTriggers, 1);
    EXPECT_EQ(with->refreshHeaderView()->state(), RefreshLoading);
    // Completed: the content goes back to the top with the closing inset, the pull text out of sight.
    with->refreshCompleted();
    driver.advance(1);
    EXPECT_EQ(with->refreshHeaderView()->state(), RefreshNormal);
    EXPECT_EQ(with->table->contentInset().top, 0);
    EXPECT_EQ(with->table->contentOffset().y, 0);
    auto without = show(20, false);
    without->forceRefresh();
    EXPECT_EQ(without->table->contentOffset().y, -1);
    EXPECT_EQ(without->headerTriggers, 0);
}

TEST_F(TableScreenTest, ATableLeftUnconnectedLeavesABareScreen) {
    class Unconnected : public FZTableViewController {};
    auto screen = std::make_shared<Unconnected>();
    ASSERT_NE(screen->view(), nullptr);
    EXPECT_EQ(screen->refreshHeaderView(), nullptr);
    EXPECT_NE(FZTableViewController::missingTableText().find("tableView"), std::string::npos);
}

TEST_F(TableScreenTest, LongPressShowsTheFullNameAndTheCatcherTakesItDown) {
    auto screen = show(3, true, false, true);
    EXPECT_EQ(screen->uPopViewMaxlength, 295u);
    auto row = [&](long r) { return screen->table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(r, 0)); };
    // Held on row 1, then moved to row 2 without lifting.
    auto finger = UITouchInput::begin(CGPointMake(160, 66));
    driver.advance(0.6);
    ASSERT_NE(screen->popTipView(), nullptr);
    EXPECT_EQ(screen->popTipView()->message, row(1)->textLabel()->text());
    EXPECT_TRUE(row(1)->isSelected());
    auto first = screen->popTipView();
    UITouchInput::move(finger, CGPointMake(160, 70));
    driver.runUntilIdle();
    EXPECT_EQ(screen->popTipView(), first);  // the same row shows nothing new
    UITouchInput::move(finger, CGPointMake(160, 110));
    driver.runUntilIdle();
    ASSERT_NE(screen->popTipView(), first);
    EXPECT_EQ(screen->popTipView()->message, row(2)->textLabel()->text());
    EXPECT_TRUE(row(2)->isSelected());
    EXPECT_FALSE(row(1)->isSelected());
    driver.advance(0.3);
    driver.snapshot("table-full-name");
    // The end of the press puts up the catcher and deselects.
    UITouchInput::end(finger, CGPointMake(160, 110));
    driver.runUntilIdle();
    ASSERT_NE(screen->gestureView(), nullptr);
    EXPECT_EQ(screen->gestureView()->superview(), screen->view());
    EXPECT_FALSE(row(2)->isSelected());
    // The next tap anywhere only takes it down.
    ASSERT_TRUE(driver.tapAt(CGPointMake(100, 300)));
    driver.advance(0.3);
    EXPECT_EQ(screen->gestureView(), nullptr);
    EXPECT_EQ(screen->popTipView(), nullptr);
    EXPECT_EQ(screen->lastCell(), nullptr);
    // A press on the empty area below the rows installs the catcher at once.
    auto below = UITouchInput::begin(CGPointMake(160, 400));
    driver.advance(0.6);
    EXPECT_NE(screen->gestureView(), nullptr);
    EXPECT_EQ(screen->popTipView(), nullptr);
    UITouchInput::end(below, CGPointMake(160, 400));
    driver.runUntilIdle();
    // A screen about to go takes it down.
    screen->viewWillDisappear(false);
    EXPECT_EQ(screen->gestureView(), nullptr);
}

TEST_F(TableScreenTest, SecondHostSkipsEventsWhileRefreshing) {
    auto host = std::make_shared<RefreshTableViewController>();
    window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    window->setRootViewController(host);
    window->makeKeyAndVisible();
    driver.runUntilIdle();
    host->setRefreshHeaderEnabled(true);
    ASSERT_NE(host->updateHeaderView(), nullptr);
    EXPECT_EQ(host->updateHeaderView()->frame().origin.y, -host->tableView()->bounds().size.height);
    auto finger = fingerDown(100);
    moveTo(finger, 140);
    moveTo(finger, 200);
    lift(finger, 200);
    EXPECT_TRUE(host->isRefreshing());
    EXPECT_EQ(host->updateHeaderView()->state(), RefreshLoading);
    host->notifyRefreshFinished();
    EXPECT_FALSE(host->isRefreshing());
    EXPECT_EQ(host->updateHeaderView()->state(), RefreshNormal);
    host->setRefreshHeaderEnabled(false);
    EXPECT_EQ(host->updateHeaderView(), nullptr);
    EXPECT_EQ(host->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft), false);
}

// A delegate that answers "busy" as told and does not answer the date.
class QuietOwner : public RefreshTableHeaderDelegate, public RefreshTableFooterDelegate {
  public:
    void egoRefreshTableHeaderDidTriggerRefresh(RefreshTableHeaderView*) override { ++triggers; }
    bool egoRefreshTableHeaderDataSourceIsLoading(RefreshTableHeaderView*) override { return busy; }
    void egoRefreshTableFooterDidTriggerRefresh(RefreshTableFooterView*) override { ++triggers; }
    bool egoRefreshTableFooterDataSourceIsLoading(RefreshTableFooterView*) override { return busy; }
    int triggers = 0;
    bool busy = false;
};

TEST_F(TableScreenTest, PullViewTipsDatesAndTheProgrammaticTrigger) {
    auto screen = show(20, false);
    UITableView* table = screen->table.get();
    auto owner = std::make_shared<QuietOwner>();
    auto header = RefreshTableHeaderView::createForTableViewCtrl(owner, table);
    EXPECT_EQ(header->frame(), CGRectMake(0, -480, 320, 480));
    EXPECT_EQ(header->superview().get(), table);
    EXPECT_EQ(header->lastUpdatedLabel->text(), "") << "no date from the owner: an empty line";
    // The status line moves up when the date line goes.
    EXPECT_EQ(header->statusLabel->frame().origin.y, 480 - 48);
    header->setDateEnabled(false);
    EXPECT_TRUE(header->lastUpdatedLabel->isHidden());
    EXPECT_EQ(header->statusLabel->frame().origin.y, 480 - 43);
    // Tips: shown at once while normal, kept for later while loading.
    header->setStrTipBeforeRefresh("拉一下");
    EXPECT_EQ(header->statusLabel->text(), "拉一下");
    header->customTriggerLoading(table);
    EXPECT_EQ(owner->triggers, 1);
    EXPECT_EQ(header->state(), RefreshLoading);
    EXPECT_EQ(table->contentInset().top, 65) << "the programmatic trigger opens T";
    header->setStrTipBeforeRefresh("再拉一下");
    EXPECT_EQ(header->statusLabel->text(), "正在刷新...");
    header->egoRefreshScrollViewDataSourceDidFinishedLoading(table);
    EXPECT_EQ(header->statusLabel->text(), "再拉一下");
    // A busy owner blocks the programmatic trigger.
    owner->busy = true;
    header->customTriggerLoading(table);
    EXPECT_EQ(owner->triggers, 1);
    EXPECT_EQ(header->state(), RefreshNormal);
    // The space line shows its text on pulling when it is shown.
    header->spaceSizeLabel->setHidden(false);
    header->setStrCurrentSpaceSize("已用 1.2G");
    header->setState(RefreshPulling);
    EXPECT_EQ(header->spaceSizeLabel->text(), "已用 1.2G");
    header->setState(7);
    EXPECT_EQ(header->state(), 7) << "stored, nothing else";
    EXPECT_EQ(header->statusLabel->text(), "松开即可刷新...");
    // The footer's tips and its date line.
    RefreshTableFooterView footer(CGRectMake(0, 880, 320, 480));
    EXPECT_EQ(footer.strTipCanRefresh, "松开即可加载...");
    EXPECT_EQ(footer.strTipUpdateHead, "上次加载: ");
    EXPECT_EQ(footer.statusLabel->frame().origin.y, 28);
    footer.setDateEnabled(false);
    EXPECT_EQ(footer.statusLabel->frame().origin.y, 23);
    header->removeFromSuperview();
}

TEST(RefreshPullView, UpdateLineUsesTwelveHourClockWithMorningAndAfternoon) {
    std::tm tm{};
    tm.tm_year = 113, tm.tm_mon = 4, tm.tm_mday = 1, tm.tm_hour = 15, tm.tm_min = 20, tm.tm_isdst = -1;
    EXPECT_EQ(RefreshTablePullView::formatUpdateTime(std::mktime(&tm)), "2013-05-01 下午 03:20");
    tm.tm_hour = 0, tm.tm_min = 5;
    EXPECT_EQ(RefreshTablePullView::formatUpdateTime(std::mktime(&tm)), "2013-05-01 上午 12:05");
}

}  // namespace
