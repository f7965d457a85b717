// The segmented control: widths of title-sized segments, the width and
// arrow rules, arrows only while segments lie outside, the sliding image,
// control events once per change, divisions, lookups and clear. PNG: a
// five-segment bar with arrows and the slider.
#include "qe_framework/QESegmentedControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// SetUp ties changed() to the value event and again() to the touch event, so the list tells which
// of the two was sent, and in which order.
class Events : public NSObject {
  public:
    void changed() { log.push_back("changed"); }
    void again() { log.push_back("again"); }
    std::vector<std::string> log;
};

std::shared_ptr<UIImage> solid(double r, double g, double b, CGSize size) {
    return UIImage::imageWithColor(r, g, b, 1, size);
}

class SegmentedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        control = std::make_shared<QESegmentedControl>(CGRectMake(10, 100, 300, 40));
        window->addSubview(control);
        control->addTarget(events, &Events::changed, UIControlEventValueChanged);
        control->addTarget(events, &Events::again, UIControlEventTouchUpInside);
    }
    void TearDown() override {
        control.reset();
        window.reset();
        UIDriver::reset();
    }
    // Five segments of 50 with a margin of 10.
    void five(int maxVisible, bool showMore) {
        // These sizes give a content width of 5 * 50 + 4 * 10 = 290, the figure the width and
        // scroll tests build on.
        control->setSegmentWidth(50);
        control->setSegmentMargin(10);
        control->setArrowGap(20);
        control->setMaxVisibleSegmnetNumber(maxVisible);
        control->setShowMoreArrow(showMore);
        control->setLeftArrow(solid(0.5, 0.5, 0.5, CGSizeMake(20, 40)));
        control->setRightArrow(solid(0.5, 0.5, 0.5, CGSizeMake(20, 40)));
        // The number comes before the titles, which are written by index from 0 to 4.
        control->setNumberOfSegments(5);
        const char* titles[] = {"热门", "电影", "剧集", "动漫", "综艺"};
        for (unsigned i = 0; i < 5; ++i) control->setImage(nullptr, nullptr, titles[i], i);
        // Lays the control out now, so the tests can read frames as soon as this returns.
        control->requestLayout();
    }
    // An arrow may exist and be placed in the control yet be hidden. Tests about placing look at
    // the superview alone; this one asks whether it can be seen.
    bool arrowShown(const std::shared_ptr<UIImageView>& arrow) {
        return arrow && arrow->superview().get() == control.get() && !arrow->isHidden();
    }

    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QESegmentedControl> control;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    UIDriver driver;
};

TEST_F(SegmentedTest, TitleSizedSegments) {
    control->setSegmentSizeIsEqual(false);
    control->setNumberOfSegments(2);
    control->setImage(nullptr, nullptr, "abcd", 0);
    control->setImage(nullptr, nullptr, "", 1);
    control->requestLayout();
    TextStyle style;
    // The measured font has to match the one the control uses for its titles, or the widths below
    // would not agree.
    style.font = UIFont::systemFontOfSize(15);
    const CGFloat t = UITextMeasure("abcd", 0, style).width;
    // The segment is 6 points wider than its title, and an empty title leaves just those 6.
    EXPECT_DOUBLE_EQ(control->segmentAtIndex(0)->frame().size.width, t + 6);
    EXPECT_DOUBLE_EQ(control->segmentAtIndex(1)->frame().size.width, 6) << "no title";
    // When sizes follow the titles, the set width acts as a lower bound: t + 20 is more than t + 6
    // and wins.
    control->setSegmentWidth(static_cast<float>(t + 20));
    control->requestLayout();
    EXPECT_DOUBLE_EQ(control->segmentAtIndex(0)->frame().size.width, t + 20) << "the least width";
}

TEST_F(SegmentedTest, WidthAndArrowRules) {
    // Three visible segments take 3 * 50 + 2 * 10 = 170, and an arrow gap of 20 on each side makes
    // 210. Five visible give 290 with no arrows, as nothing lies outside. With 0 or 6 the control
    // keeps its 300, and asking for the arrows places them even then.
    const struct {
        int maxVisible;
        bool showMore;
        CGFloat width;  // control width afterwards
        bool arrowsPlaced;
    } rows[] = {
        {3, false, 210, true}, {5, false, 290, false}, {0, false, 300, false}, {3, true, 210, true},
        {0, true, 300, true},  {6, false, 300, false},  // the margin after the last segment counts too
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.maxVisible) + (r.showMore ? " more" : ""));
        // The control narrows itself, so without this the 210 of one row would be the starting
        // width of the next.
        control->setFrame(CGRectMake(10, 100, 300, 40));
        five(r.maxVisible, r.showMore);
        EXPECT_EQ(control->scrollView()->contentSize().width, 290);
        EXPECT_EQ(control->frame().size.width, r.width);
        EXPECT_EQ(control->leftArrowView()->superview() != nullptr, r.arrowsPlaced);
        // The scroll view gives up 20 on each side for the arrows: at 210 it is 170 wide and
        // starts at 20. Without arrows it fills the control.
        if (r.arrowsPlaced)
            EXPECT_EQ(control->scrollView()->frame(), CGRectMake(20, 0, r.width - 40, 40));
        else
            EXPECT_EQ(control->scrollView()->frame(), CGRectMake(0, 0, r.width, 40));
    }
}

TEST_F(SegmentedTest, ArrowsShowOnlyWhileSegmentsLieOutside) {
    five(3, false);
    EXPECT_FALSE(arrowShown(control->leftArrowView())) << "at the start";
    EXPECT_TRUE(arrowShown(control->rightArrowView()));
    EXPECT_EQ(control->rightArrowView()->center(), CGPointMake(205, 20));
    // The furthest offset is 290 - 170 = 120, so 60 leaves something outside on both sides.
    control->scrollView()->setContentOffset(CGPointMake(60, 0));
    EXPECT_TRUE(arrowShown(control->leftArrowView()));
    EXPECT_TRUE(arrowShown(control->rightArrowView()));
    control->scrollToSegmentIndex(4, false);
    // The last segment runs from 240 to 290, and its right edge meets the end of the view at
    // offset 120.
    EXPECT_EQ(control->scrollView()->contentOffset().x, 120);
    EXPECT_TRUE(arrowShown(control->leftArrowView()));
    EXPECT_FALSE(arrowShown(control->rightArrowView())) << "at the end";

    // All segments fit: placed but both hidden.
    control->setNumberOfSegments(3);
    // Three segments with three allowed would not bring the arrows in by themselves, so they are
    // asked for here. Asking places them but does not make them visible, since nothing lies
    // outside.
    control->setShowMoreArrow(true);
    control->requestLayout();
    EXPECT_EQ(control->leftArrowView()->superview().get(), control.get());
    EXPECT_FALSE(arrowShown(control->leftArrowView()));
    EXPECT_FALSE(arrowShown(control->rightArrowView()));
}

TEST_F(SegmentedTest, SelectionMovesTheSliderAndFiresOncePerChange) {
    control->setAnimatedSlided(true);
    control->setSlidedImage(solid(0.2, 0.5, 0.9, CGSizeMake(20, 20)));
    control->setTitleColor(UIColor::blackColor());
    control->setSelectedTitleColor(UIColor::whiteColor());
    five(3, false);
    ASSERT_NE(control->slidedImageView(), nullptr);
    EXPECT_TRUE(control->slidedImageView()->isHidden()) << "no selection";
    // Subviews are drawn in order, so the slider has to come first or it would cover the titles.
    EXPECT_EQ(control->scrollView()->subviews().front(), control->slidedImageView()) << "behind the segments";

    ASSERT_TRUE(driver.tap(control->segmentAtIndex(1)));
    EXPECT_EQ(control->selectedSegmentIndex(), 1);
    EXPECT_FALSE(control->slidedImageView()->isHidden());
    // The first selection has no earlier place to slide from, and the slider is expected in
    // position without any time passing.
    EXPECT_EQ(control->slidedImageView()->frame(), control->segmentAtIndex(1)->frame());
    EXPECT_TRUE(control->segmentAtIndex(1)->isSelected());
    driver.snapshot("qe-segmented-control");

    ASSERT_TRUE(driver.tap(control->segmentAtIndex(2)));
    // Moving between two segments takes time, so the clock runs on before the frame is compared.
    driver.advance(0.4);
    EXPECT_EQ(control->slidedImageView()->frame(), control->segmentAtIndex(2)->frame());
    EXPECT_FALSE(control->segmentAtIndex(1)->isSelected());
    // Tapping the segment already selected changes nothing, so it sends the touch event ("again")
    // and no third "changed".
    ASSERT_TRUE(driver.tap(control->segmentAtIndex(2)));
    EXPECT_EQ(events->log, (std::vector<std::string>{"changed", "changed", "again"}));

    // Index 9 has no segment, so the slider hides. The index itself did change from 2, and since
    // the last entry before was "again", a "changed" at the end proves that setting it in code
    // sends the event too.
    control->setSelectedSegmentIndex(9);
    EXPECT_TRUE(control->slidedImageView()->isHidden());
    EXPECT_EQ(events->log.back(), "changed");
}

TEST_F(SegmentedTest, DivisionsLookupsAndClear) {
    control->setDivisionImage(solid(0.8, 0.8, 0.8, CGSizeMake(2, 40)));
    control->setSegmentMargin(10);
    control->setSegmentWidth(50);
    control->setNumberOfSegments(4);
    // Divisions stand between segments, so four segments have three. Together they make the seven
    // subviews counted below.
    EXPECT_EQ(control->divisionCount(), 3u);
    for (unsigned i = 0; i < 4; ++i) control->setImage(nullptr, nullptr, "s" + std::to_string(i), i);
    control->requestLayout();
    EXPECT_EQ(control->scrollView()->subviews().size(), 7u);
    EXPECT_EQ(control->indexOfSegmentForTitle("s2"), 2);
    // A title that is not found gives -1, and segmentAtIndex answers -1 with null, so the two can
    // be chained as long as the result is checked.
    EXPECT_EQ(control->indexOfSegmentForTitle("none"), -1);
    EXPECT_EQ(control->segmentAtIndex(-1), nullptr);
    EXPECT_EQ(control->segmentAtIndex(4), nullptr);

    control->setDivisionImage(nullptr);
    // The number is set again, though unchanged, before the divisions are counted; the test does
    // not expect the image setter alone to remove them.
    control->setNumberOfSegments(4);
    EXPECT_EQ(control->divisionCount(), 0u);

    control->setSelectedSegmentIndex(1);
    control->clear();
    // Clearing removes the views and the selection but keeps the number, so a number of 4 does not
    // promise that segmentAtIndex finds anything.
    EXPECT_EQ(control->numberOfSegments(), 4);
    EXPECT_EQ(control->selectedSegmentIndex(), -1);
    EXPECT_TRUE(control->scrollView()->subviews().empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(control->segmentAtIndex(i), nullptr);
}

TEST(SegmentedButtonTest, NeverHighlightedAndBackgroundStretch) {
    // Highlighting is refused by the button itself, so setting it has no effect and needs no
    // control around it.
    SegmentedButton button(CGRectMake(0, 0, 60, 30));
    button.setHighlighted(true);
    EXPECT_FALSE(button.isHighlighted());
    button.setBackgroundImage(UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(40, 40)), UIControlStateNormal);
    button.setBackgroundImage(UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(200, 40)), UIControlStateSelected);
    UIButton_Segmented::adjustBGImageToFitSize(button);
    // The image 40 wide is brought to 120 by 60, twice the button's 60 by 30. The one 200 wide
    // keeps its size, so each state's image is judged on its own.
    EXPECT_EQ(button.backgroundImageForState(UIControlStateNormal)->size(), CGSizeMake(120, 60));
    EXPECT_EQ(button.backgroundImageForState(UIControlStateSelected)->size(), CGSizeMake(200, 40)) << "wide enough";
}

}  // namespace
