// The progress ring of the list cells: the radius clamps at the first build,
// setters before the build that move nothing, and the drawn sector at
// progress 0, 0.5 and 1 read back from the rendered pixels (PNGs of each);
// the two-level bar: piece placement, the zero width rule and the hidden
// right cap while the second level runs ahead.
#include "nimberaSupport/FZProgressView.h"

#include <gtest/gtest.h>

#include "core/OTProgressView.h"
#include "list_widgets_support.h"

namespace {

using FZProgressViewTest = ListWidgetTest;

// Checks two progress widgets by their geometry: a ring, also by its rendered pixels, and a bar
// put together from image pieces. The ring builds its track on the first setProgress. Setters
// called before that only store their values, and the build then clamps the radii, so each ring
// test sets up first, calls setProgress and only then looks at the track. The bar has three levels
// of left, middle and right pieces and lays them out again as either progress value changes.
TEST_F(FZProgressViewTest, RadiiAreClampedAtTheFirstBuild) {
    struct Case {
        const char* what;
        float outer, inner;
        float drawnOuter, drawnInner;
    };
    // The view is 60 by 40, so no ring may exceed half of 40, which is 20: an outer radius of 22
    // becomes 20. An inner radius that is unset, negative or above the outer one is replaced by
    // 0.8 of the drawn outer radius, 16 for 20 and 12 for 15.
    const Case cases[] = {
        {"outer above half the shorter side", 22, 17, 20, 17},
        {"inner above the outer", 22, 25, 20, 16},
        {"nothing set", 0, 0, 20, 16},
        {"both fit", 15, 10, 15, 10},
        {"negative inner", 15, -1, 15, 12},
    };
    for (const Case& c : cases) {
        auto ring = std::make_shared<FZProgressView>(CGRectMake(0, 0, 60, 40));
        ring->setExcircleRadius(c.outer);
        ring->setInnercircleRadius(c.inner);
        EXPECT_FALSE(ring->trackView()) << c.what << ": setters before the build build nothing";
        // The first progress value triggers the build, which is why the track exists from here on.
        ring->setProgress(0.25f);
        ASSERT_TRUE(ring->trackLayer()) << c.what;
        EXPECT_FLOAT_EQ(ring->maxRadius(), 20) << c.what;
        EXPECT_FLOAT_EQ(ring->trackLayer()->excircleRadius(), c.drawnOuter) << c.what;
        EXPECT_FLOAT_EQ(ring->trackLayer()->innercircleRadius(), c.drawnInner) << c.what;
        EXPECT_FLOAT_EQ(ring->trackLayer()->progress(), 0.25f) << c.what;
        const CGRect track = ring->trackView()->frame();
        // The track is a square around the outer circle: radius 15 gives 30 by 30, centred at (30,
        // 20).
        EXPECT_EQ(track.size, CGSizeMake(2 * c.drawnOuter, 2 * c.drawnOuter)) << c.what;
        EXPECT_EQ(ring->trackView()->center(), CGPointMake(30, 20)) << c.what << ": centred on the backdrop";
        EXPECT_EQ(ring->trackViewOrigin(), track.origin) << c.what;
        EXPECT_EQ(ring->backgroundView()->frame(), CGRectMake(0, 0, 60, 40)) << c.what;
    }
}

TEST_F(FZProgressViewTest, DefaultsAndOffsetAfterTheBuild) {
    auto ring = std::make_shared<FZProgressView>(CGRectMake(0, 0, 60, 40));
    // Progress 0 builds the ring as well. The unset alphas then read as their replacements, not as
    // 0.
    ring->setProgress(0);
    EXPECT_FLOAT_EQ(ring->backgroundView()->alpha(), 0.5f) << "alpha 0 means 0.5";
    EXPECT_TRUE(ring->backgroundView()->backgroundColor()->isEqual(*UIColor::blackColor()));
    EXPECT_FLOAT_EQ(ring->trackView()->alpha(), 1.0f) << "track alpha 0 means 1";
    EXPECT_TRUE(ring->trackTintColor()->isEqual(*UIColor::blueColor()));
    ring->setCircleOffSet(CGPointMake(5, -3));
    // A ring of radius 20 starts at (10, 0) in this view, and the offset is added to that.
    EXPECT_EQ(ring->trackView()->frame(), CGRectMake(10 + 5, 0 - 3, 40, 40));
    // After the build a new radius resizes the track from its top left corner. The centre thus
    // moves from (35, 17) to (25, 7), unlike at the first build, which centres it.
    ring->setExcircleRadius(10);
    EXPECT_EQ(ring->trackView()->frame(), CGRectMake(15, -3, 20, 20)) << "resized keeping its origin";
}

TEST_F(FZProgressViewTest, SectorPixelsAtZeroHalfAndFull) {
    struct Case {
        const char* what;
        float progress;
        bool right, left;  // at 3 o'clock (in the first half), at 9 o'clock (in the second half)
    };
    const Case cases[] = {
        {"0", 0, false, false},
        {"0.5", 0.5f, true, false},
        {"1", 1, true, true},
    };
    const std::string red = "ffff0000";
    for (const Case& c : cases) {
        auto ring = std::make_shared<FZProgressView>(CGRectMake(130, 200, 60, 40));
        // A clear backdrop keeps its own colour out of the pixels that are compared with pure red.
        ring->setBackgroundViewColor(UIColor::clearColor());  // as the local list
        ring->setTrackTintColor(UIColor::redColor());
        ring->setExcircleRadius(22);
        ring->setInnercircleRadius(17);
        window->addSubview(ring);
        ring->setProgress(c.progress);
        driver.runUntilIdle();
        // Scale 1 makes one pixel one point. Both x = 48 and x = 11 then lie 18 to 19 points from
        // the centre at 30, inside the band from 17 to 20.
        auto shot = UIImage::imageFromView(*ring, ring->bounds(), 1);
        ASSERT_EQ(shot->pixelWidth(), 60);
        // Centre (30, 20); the ring spans radii 17 to 20.
        EXPECT_EQ(hex(shot->pixelARGB(48, 20)) == red, c.right) << c.what << " at 3 o'clock";
        EXPECT_EQ(hex(shot->pixelARGB(11, 20)) == red, c.left) << c.what << " at 9 o'clock";
        EXPECT_NE(hex(shot->pixelARGB(30, 20)), red) << c.what << ": the hole stays empty";
        EXPECT_NE(hex(shot->pixelARGB(2, 2)), red) << c.what << ": outside the ring";
        driver.snapshot(std::string("progress-ring-") + c.what);
        // The next case draws at the same place, so a ring left behind would show up in its
        // snapshot.
        ring->removeFromSuperview();
    }
}

// Carries no image: only the size matters for the layout, and the grey makes the piece visible.
std::shared_ptr<UIImageView> piece(CGFloat w, CGFloat h) {
    auto v = std::make_shared<UIImageView>(CGRectMake(0, 0, w, h));
    v->setBackgroundColor(UIColor::grayColor());
    return v;
}

TEST_F(FZProgressViewTest, TwoLevelBarPlacesAndSizesItsPieces) {
    OTProgressView::Pieces pieces;
    // Each level is 4 + 100 + 6 = 110 points wide and 10 high, which is also the frame expected of
    // the bar.
    for (int level = 0; level < 3; ++level) {
        pieces.push_back(piece(4, 10));
        pieces.push_back(piece(100, 10));
        pieces.push_back(piece(6, 10));
    }
    auto bar = OTProgressView::initWithImages(pieces);
    EXPECT_EQ(bar->frame(), CGRectMake(0, 0, 110, 10));
    ASSERT_EQ(bar->subviews().size(), 9u);
    EXPECT_EQ(bar->subviews()[0], bar->backgroundLeftImage) << "background lowest";
    EXPECT_EQ(bar->subviews()[8], bar->progressRightImage) << "first level on top";
    EXPECT_EQ(bar->backgroundMiddleImage->frame().origin.x, 4);
    EXPECT_EQ(bar->backgroundRightImage->frame().origin.x, 104);

    bar->setProgress(0.5f);  // 55 points: 4 + 45 + 6
    EXPECT_EQ(bar->progressMiddleImage->frame(), CGRectMake(4, 0, 45, 10));
    EXPECT_EQ(bar->progressRightImage->frame().origin.x, 49);
    EXPECT_FALSE(bar->progressRightImage->isHidden());
    bar->setSecondProgress(0.8f);
    EXPECT_TRUE(bar->progressRightImage->isHidden()) << "the second level ahead hides the first level's cap";
    // 0.9 passes the second level's 0.8, so the first level's cap must come back.
    bar->setProgress(0.9f);
    EXPECT_FALSE(bar->progressRightImage->isHidden());

    bar->setSecondProgress(0);
    EXPECT_EQ(bar->secondProgressLeftImage->frame().size.width, 0);
    EXPECT_EQ(bar->secondProgressMiddleImage->frame().size.width, 0);
    EXPECT_EQ(bar->secondProgressRightImage->frame().size.width, 0);
    // The two ends need 4 + 6 = 10 points, more than the 5.5 available, so the middle starts at 0
    // and fills the whole length.
    bar->setSecondProgress(0.05f);  // 5.5 points: end pieces keep width 0, the middle takes it all
    EXPECT_EQ(bar->secondProgressLeftImage->frame().size.width, 0);
    EXPECT_EQ(bar->secondProgressMiddleImage->frame().origin.x, 0);
    EXPECT_NEAR(bar->secondProgressMiddleImage->frame().size.width, 5.5, 1e-5);

    // Fewer than nine pieces: the missing ones are skipped, nothing crashes.
    auto partial = OTProgressView::initWithImages({piece(4, 10)});
    partial->setProgress(0.5f);
    partial->setSecondProgress(0.7f);
    // With a single piece given, the bar gets no size of its own, yet both setters must still run
    // through.
    EXPECT_EQ(partial->frame(), CGRectMake(0, 0, 0, 0));
    auto empty = std::make_shared<OTProgressView>();
    EXPECT_FLOAT_EQ(empty->progress(), 0);
}

}  // namespace
