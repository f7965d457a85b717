// The scroll view: offsets within the content and inset, the drag and
// deceleration delegate calls on the virtual clock, paging, animated
// scrolling and key-value observation of the offset and size.
#include "platform/kvo.h"
#include "ui/UIScrollView.h"
#include "views_test_support.h"

namespace {

// Drives one scroll view with fingers, animations and direct sets, and checks both where the
// offset rests and which delegate calls came on the way. The logging delegate folds a run of
// scroll calls into one line, so the expected lists do not depend on how many steps a movement
// takes. The fixture puts a 320 by 480 view over content 2000 high into the window. After a drag
// or an animated set, the virtual clock must be advanced before the final position and the closing
// delegate call can be checked.
class ScrollLog : public UIScrollViewDelegate {
  public:
    explicit ScrollLog(std::vector<std::string>* log) : log_(log) {}
    void scrollViewDidScroll(UIScrollView*) override {
        if (log_->empty() || log_->back() != "scroll") log_->push_back("scroll");  // runs of scrolls as one
    }
    void scrollViewWillBeginDragging(UIScrollView*) override { log_->push_back("willBeginDragging"); }
    // The flag tells whether movement goes on after the finger lifts; the log keeps it as a word
    // so that the two endings can be told apart.
    void scrollViewDidEndDragging(UIScrollView*, bool decelerate) override {
        log_->push_back(std::string("didEndDragging ") + (decelerate ? "decelerate" : "stop"));
    }
    void scrollViewWillBeginDecelerating(UIScrollView*) override { log_->push_back("willBeginDecelerating"); }
    void scrollViewDidEndDecelerating(UIScrollView*) override { log_->push_back("didEndDecelerating"); }
    void scrollViewDidEndScrollingAnimation(UIScrollView*) override { log_->push_back("didEndScrollingAnimation"); }

  private:
    std::vector<std::string>* log_;
};

class ScrollViewTest : public ViewsTest {
  protected:
    // The base set-up comes first, because the window, the driver and the log used here belong to
    // the base class.
    void SetUp() override {
        ViewsTest::SetUp();
        scroll = std::make_shared<UIScrollView>(CGRectMake(0, 0, 320, 480));
        scroll->setContentSize(CGSizeMake(320, 2000));
        delegate = std::make_shared<ScrollLog>(&log);
        scroll->setDelegate(delegate);
        window->addSubview(scroll);
        driver.runUntilIdle();
    }
    std::shared_ptr<UIScrollView> scroll;
    std::shared_ptr<ScrollLog> delegate;
};

TEST_F(ScrollViewTest, TheOffsetIsTheBoundsOriginAndRestsWithinContentAndInset) {
    scroll->setContentOffset(CGPointMake(0, 300));
    EXPECT_EQ(scroll->bounds().origin, CGPointMake(0, 300));
    EXPECT_EQ(log, Log("scroll"));
    // Content height less view height: 2000 - 480 = 1520.
    EXPECT_EQ(scroll->maximumContentOffset(), CGPointMake(0, 1520));
    // The inset widens the range at both ends: the top goes to 0 - 60 = -60 and the bottom to 1520
    // + 40 = 1560.
    scroll->setContentInset(UIEdgeInsetsMake(60, 0, 40, 0));
    EXPECT_EQ(scroll->minimumContentOffset(), CGPointMake(0, -60));
    EXPECT_EQ(scroll->maximumContentOffset(), CGPointMake(0, 1560));
    // Scrolls just far enough to show the lower edge of the rectangle: 1000 + 100 - 480 = 620. The
    // bottom inset of 40 does not enter into it.
    scroll->scrollRectToVisible(CGRectMake(0, 1000, 320, 100), false);
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 620));
    scroll->scrollRectToVisible(CGRectMake(0, 700, 320, 10), false);  // already visible: stays
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 620));
    // The rectangle lies above the visible part, so its upper edge becomes the new offset.
    scroll->scrollRectToVisible(CGRectMake(0, 100, 320, 10), false);
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 100));
}

TEST_F(ScrollViewTest, DragsReportInThePlatformsOrderAndComeToRestOnTheRunLoop) {
    struct Case {
        const char* what;
        CGPoint from, to;
        double duration;
        CGFloat restY;  // where it must end (-1: anywhere inside the content)
        std::vector<std::string> log;
    };
    // Speed and position at lifting decide the outcome. 200 points in 4 seconds stops dead, 300
    // points in 0.1 seconds runs on, and a slow pull past the top still decelerates, because it
    // has to come back. A move of 5 points never becomes a drag and logs nothing.
    const Case cases[] = {
        {"slow drag stops where the finger lifts",
         {160, 400},
         {160, 200},
         4.0,
         200,
         Log("willBeginDragging", "scroll", "didEndDragging stop")},
        {"flick decelerates",
         {160, 400},
         {160, 100},
         0.1,
         -1,
         Log("willBeginDragging", "scroll", "didEndDragging decelerate", "willBeginDecelerating", "scroll",
             "didEndDecelerating")},
        {"pull past the top springs back",
         {160, 100},
         {160, 300},
         4.0,
         0,
         Log("willBeginDragging", "scroll", "didEndDragging decelerate", "willBeginDecelerating", "scroll",
             "didEndDecelerating")},
        {"a short move is a tap, not a drag", {160, 200}, {160, 205}, 0.2, 0, Log()},
    };
    for (const Case& c : cases) {
        scroll->setContentOffset(CGPointZero);
        // Cleared after the reset, since setting the offset logs a scroll itself.
        log.clear();
        driver.drag(c.from, c.to, 10, c.duration);
        // Checked before the clock moves: the content has followed the finger all the way, 400 -
        // 200 = 200.
        if (c.restY == 200) EXPECT_EQ(scroll->contentOffset().y, 200) << c.what;
        // Picks out the pull past the top, which must still be beyond the edge when the finger
        // lifts. The short move also goes downwards with a rest of 0, so its empty log is what
        // excludes it.
        if (c.from.y < c.to.y && c.restY == 0 && !c.log.empty()) EXPECT_LT(scroll->contentOffset().y, 0) << c.what;
        driver.advance(3);
        EXPECT_FALSE(scroll->isDecelerating()) << c.what;
        EXPECT_EQ(log, c.log) << c.what;
        if (c.restY >= 0) EXPECT_EQ(scroll->contentOffset().y, c.restY) << c.what;
        EXPECT_GE(scroll->contentOffset().y, scroll->minimumContentOffset().y) << c.what;
        EXPECT_LE(scroll->contentOffset().y, scroll->maximumContentOffset().y) << c.what;
        // The finger alone accounts for 300 points; anything more comes from the deceleration.
        if (std::string(c.what) == "flick decelerates") EXPECT_GT(scroll->contentOffset().y, 300) << c.what;
    }
}

TEST_F(ScrollViewTest, PagingStopsAtTheNextPageInTheDragsDirection) {
    scroll->setPagingEnabled(true);
    // 150 points is less than half a page of 480, yet the quick drag goes on to the next page, so
    // distance alone does not decide.
    driver.drag(CGPointMake(160, 400), CGPointMake(160, 250), 10, 0.3);
    driver.advance(1);
    EXPECT_EQ(scroll->contentOffset().y, 480);
    driver.drag(CGPointMake(160, 400), CGPointMake(160, 380), 10, 2.0);  // slow and short: back to the page
    driver.advance(1);
    EXPECT_EQ(scroll->contentOffset().y, 480);
    // The same rule backwards: 200 points down, also less than half a page, returns to the first
    // page.
    driver.drag(CGPointMake(160, 100), CGPointMake(160, 300), 10, 0.3);
    driver.advance(1);
    EXPECT_EQ(scroll->contentOffset().y, 0);
}

TEST_F(ScrollViewTest, AnimatedOffsetsMoveInStepsAndEndWithTheAnimationCall) {
    scroll->setContentOffset(CGPointMake(0, 600), true);
    // The animated set only starts the movement; the offset changes once the clock runs.
    EXPECT_EQ(scroll->contentOffset().y, 0);
    driver.advance(0.15);
    EXPECT_GT(scroll->contentOffset().y, 0);
    EXPECT_LT(scroll->contentOffset().y, 600);
    driver.advance(0.2);
    EXPECT_EQ(scroll->contentOffset().y, 600);
    EXPECT_EQ(log.back(), "didEndScrollingAnimation");
}

TEST_F(ScrollViewTest, OffsetAndSizeAreObservableOnEverySet) {
    // Declared before the subscriptions, so it is destroyed after them and outlives the callbacks
    // that write to it.
    std::vector<std::string> seen;
    KVOSubscription offset = KVO::observe(scroll.get(), "contentOffset", [&](const Value& o, const Value& n) {
        seen.push_back("offset " + o.objectForKey("y").stringValue() + "->" + n.objectForKey("y").stringValue());
    });
    KVOSubscription size = KVO::observe(scroll.get(), "contentSize", [&](const Value& o, const Value& n) {
        seen.push_back("size " + o.objectForKey("height").stringValue() + "->" +
                       n.objectForKey("height").stringValue());
    });
    scroll->setContentOffset(CGPointMake(0, 10));
    // Setting an equal value still notifies, so observers must not take a call as proof of a
    // change. The size below repeats the set-up's value for the same reason.
    scroll->setContentOffset(CGPointMake(0, 10));
    scroll->setContentSize(CGSizeMake(320, 2000));
    EXPECT_EQ(seen, Log("offset 0->10", "offset 10->10", "size 2000->2000"));
}

}  // namespace

namespace {

TEST_F(ScrollViewTest, DefaultModeTimersWaitWhileAFingerDragsAndTheContentDecelerates) {
    // Negative means not fired yet; the callback replaces it with the run loop's time.
    double fired = -1;
    // Due after 0.1 seconds, well inside the drag of 0.5 seconds, so a timer that did not wait
    // would have fired by the first check.
    NSTimer::scheduledTimerWithTimeInterval(0.1, false, [&](NSTimer&) { fired = RunLoop::main().now(); });
    driver.drag(CGPointMake(160, 400), CGPointMake(160, 100), 10, 0.5);  // a flick: it decelerates after
    EXPECT_LT(fired, 0) << "the timer waits during the drag";
    EXPECT_TRUE(scroll->isDecelerating());
    driver.advance(3);
    EXPECT_FALSE(scroll->isDecelerating());
    // Waiting must not lose the timer: if it had never fired, the value would still be -1 and fail
    // here.
    EXPECT_GE(fired, 0.5);
    // The run loop must be back in its default mode, or later timers of that mode would go on
    // waiting.
    EXPECT_EQ(RunLoop::main().currentMode(), RunLoopMode::Default);
}

}  // namespace
