// The page view and its indicator: dots filling the width, circling from
// the last page to the first and back, the page index before and after
// loading, the timed advance and its pause while a finger is down, and page
// changes reported only at rest.
#include "qe_framework/QEPageView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/UILabel.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Runs the page view in a window of 320 points, so page offsets are multiples of 320, against a
// delegate that labels a view with its page number and records reported changes. Moving the offset
// or letting time pass makes the view settle on a cell, map it to a page and tell the delegate.
// With circling on, copies of the end pages surround the real ones, and resting on a copy jumps to
// its original. The view needs its delegate and page count before reloadData.
class Pages : public QEPageViewDelegate {
  public:
    std::vector<long> changes;
    // Takes the old view back if it is a label and makes one otherwise; a null pointer also fails
    // the cast. Returning the same object is what the reload test relies on.
    std::shared_ptr<UIView> pageView(QEPageView*, long index, const std::shared_ptr<UIView>& reused) override {
        auto label = std::dynamic_pointer_cast<UILabel>(reused);
        if (!label) label = std::make_shared<UILabel>();
        label->setText("page " + std::to_string(index));
        return label;
    }
    void pageViewPageDidChanged(QEPageView*, long index) override { changes.push_back(index); }
};

TEST(PageIndicatorTest, DotsFillTheWidth) {
    QEPageIndicator indicator(CGRectMake(0, 0, 70, 30));
    indicator.setGap(5);
    indicator.setPageNumber(3);
    // Three dots share 70 minus two gaps of 5, so they are 20 wide and start 25 apart. In a height
    // of 30 they are centred at y 5.
    const CGFloat xs[] = {0, 25, 50};
    for (long i = 0; i < 3; ++i) EXPECT_EQ(indicator.dotRectAtIndex(i), CGRectMake(xs[i], 5, 20, 20)) << i;
    indicator.setPageIndex(1);
    EXPECT_EQ(indicator.pageIndex(), 1);
    // With no pages there is no width to divide, and the answer is an empty rectangle.
    indicator.setPageNumber(0);
    EXPECT_EQ(indicator.dotRectAtIndex(0), CGRectZero) << "nothing drawn";
    EXPECT_NE(indicator.color(), nullptr);
    EXPECT_NE(indicator.selectedColor(), nullptr);
}

class PageViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
        view = QEPageView::make(CGRectMake(0, 100, 320, 160));
        // Delegate and count are set before the view joins the window, but nothing is loaded yet;
        // tests call reloadData themselves, as one of them needs the time before it.
        view->setPageDelegate(pages);
        view->setPageNumber(3);
        window->addSubview(view);
    }
    void TearDown() override {
        view.reset();
        window.reset();
        UIDriver::reset();
    }
    // Reads the page on display through its label; a missing page or another kind of view gives an
    // empty text.
    std::string shown() {
        auto label = std::dynamic_pointer_cast<UILabel>(view->page());
        return label ? label->text() : "";
    }
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QEPageView> view;
    std::shared_ptr<Pages> pages = std::make_shared<Pages>();
    UIDriver driver;
};

TEST_F(PageViewTest, CirclingShowsTheRealPagesAtBothEnds) {
    view->setPageCircled(true);
    view->reloadData();
    // Three pages and two copies: cell 0 repeats page 2, cells 1 to 3 are the real pages, cell 4
    // repeats page 0.
    EXPECT_EQ(view->numberOfCellsInTableView(view.get()), 5);
    EXPECT_EQ(view->contentOffset().x, 320) << "the first real page";
    EXPECT_EQ(view->pageIndex(), 0);
    EXPECT_EQ(shown(), "page 0");

    // Forgets whatever loading reported, so that only the moves below count.
    pages->changes.clear();
    view->setContentOffset(CGPointMake(0, 0));  // at rest on the copy of the last page
    EXPECT_EQ(view->contentOffset().x, 960);
    // The jump from 0 to 960 is a second change of offset but yields a single report, with the
    // page index and not the cell index.
    EXPECT_EQ(pages->changes, (std::vector<long>{2}));
    EXPECT_EQ(shown(), "page 2");
    view->setContentOffset(CGPointMake(1280, 0));  // the copy of the first page
    EXPECT_EQ(view->contentOffset().x, 320);
    EXPECT_EQ(pages->changes, (std::vector<long>{2, 0}));

    // Page 2 sits in cell 3 because of the copy in front, and 3 × 320 is 960.
    view->setPageIndex(2);
    EXPECT_EQ(view->contentOffset().x, 960) << "cell 3";
    EXPECT_EQ(shown(), "page 2");
}

TEST_F(PageViewTest, IndexSetBeforeLoadingIsStored) {
    view->setPageCircled(true);
    view->setPageIndex(1, false);
    EXPECT_EQ(view->pageIndex(), 1);
    EXPECT_TRUE(pages->changes.empty());
    // The index kept from before loading decides where the first load lands, instead of falling
    // back to page 0.
    view->reloadData();
    EXPECT_EQ(view->pageIndex(), 1);
    EXPECT_EQ(shown(), "page 1");
}

TEST_F(PageViewTest, ChangesAreReportedOnlyAtRest) {
    view->reloadData();
    EXPECT_EQ(view->numberOfCellsInTableView(view.get()), 3);
    view->setContentOffset(CGPointMake(100, 0));
    // 250 is already nearer to the second page than to the first, yet it is no multiple of 320, so
    // the view is not at rest and stays silent.
    view->setContentOffset(CGPointMake(250, 0));
    EXPECT_TRUE(pages->changes.empty());
    view->setContentOffset(CGPointMake(320, 0));
    EXPECT_EQ(pages->changes, (std::vector<long>{1}));
    EXPECT_EQ(view->pageIndex(), 1);
}

TEST_F(PageViewTest, TimedAdvanceCirclesAndPausesWhileTouched) {
    view->setPageCircled(true);
    view->reloadData();
    view->setAutoScrollInterval(2);
    EXPECT_TRUE(view->autoScrollRunning());
    // The half second beyond the interval leaves time for the scroll to settle. Later steps of 2
    // keep that distance, so each covers one advance.
    driver.advance(2.5);
    EXPECT_EQ(view->pageIndex(), 1);
    driver.advance(2);
    EXPECT_EQ(view->pageIndex(), 2);
    driver.advance(2);
    EXPECT_EQ(view->pageIndex(), 0) << "after the last page comes the first";
    // The advance runs on to the copy in cell 4 and then jumps to cell 1, so the motion always
    // goes forward.
    EXPECT_EQ(view->contentOffset().x, 320);

    // A finger held for 5 s: no advance meanwhile; the full interval after.
    ASSERT_TRUE(driver.press(view.get(), 5));
    EXPECT_EQ(view->pageIndex(), 0);
    EXPECT_TRUE(view->autoScrollRunning());
    // Only 1.5 of the 2 seconds since the release have passed. The next second makes it 2.5, which
    // shows the interval starts afresh when the finger lifts.
    driver.advance(1.5);
    EXPECT_EQ(view->pageIndex(), 0);
    driver.advance(1);
    EXPECT_EQ(view->pageIndex(), 1);

    // An interval of zero stops the timer; ten more seconds would otherwise bring several
    // advances.
    view->setAutoScrollInterval(0);
    EXPECT_FALSE(view->autoScrollRunning());
    driver.advance(10);
    EXPECT_EQ(view->pageIndex(), 1);
}

TEST_F(PageViewTest, ReloadingAPageReloadsEveryCellShowingIt) {
    view->setPageCircled(true);
    view->reloadData();
    std::shared_ptr<UIView> before = view->page();
    // With circling, page 0 is shown by cells 1 and 4, and both have to be renewed or the copy
    // would look stale at the jump.
    view->reloadPageAtIndex(0);
    EXPECT_EQ(view->page(), before) << "the delegate reused the view";
    view->setPageDelegate(nullptr);
    view->reloadPageAtIndex(0);
    // Without a delegate to ask, the cell still has a view to show.
    EXPECT_NE(view->page(), nullptr);
}

}  // namespace
