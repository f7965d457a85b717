// Small controls: the check button's layout, toggling by tap and images
// shown at the next change; the two-level progress view's piece widths.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qe_framework/QECheckButton.h"
#include "qe_framework/QEProgressView.h"
#include "qe_framework/QETwoProgressView.h"
#include "ui/UIImage.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Drives four small controls through their public calls and compares frames, images and drawn
// pixels with fixed numbers. The controls that take touches sit in a key window and are tapped or
// dragged by UIDriver; the progress views need no window. Window tests reset the driver at both
// ends, and the first reset also covers an earlier test whose ASSERT returned before its cleanup.
// Checks build on the state left by earlier steps in the same test, so their order matters.
TEST(CheckButtonTest, LayoutTapsAndImages) {
    UIDriver::reset();
    UIDriver driver;
    auto window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    window->makeKeyAndVisible();
    auto button = QECheckButton::make(CGRectMake(0, 0, 120, 24));
    auto on = UIImage::imageWithColor(0, 0.6, 0, 1, {24, 24});
    auto off = UIImage::imageWithColor(0.8, 0.8, 0.8, 1, {24, 24});
    button->setImgChecked(on);
    button->setImgUnchecked(off);
    EXPECT_EQ(button->checkboxImageView()->frame(), CGRectMake(2, 0, 24, 24));
    // A 2 inset, the 24 wide box and another 2 put the title at 28, which leaves 120 - 28 = 92.
    EXPECT_EQ(button->titleLabel()->frame(), CGRectMake(28, 0, 92, 24));
    EXPECT_FALSE(button->checked());
    button->setChecked(false);
    EXPECT_EQ(button->checkboxImageView()->image(), off);

    button->setFrame(CGRectMake(20, 100, 120, 24));
    window->addSubview(button);
    ASSERT_TRUE(driver.tap(button));
    EXPECT_TRUE(button->checked());
    EXPECT_EQ(button->checkboxImageView()->image(), on);
    auto other = UIImage::imageWithColor(0, 0, 1, 1, {24, 24});
    button->setImgChecked(other);
    EXPECT_EQ(button->checkboxImageView()->image(), on) << "shown at the next change";
    ASSERT_TRUE(driver.tap(button));
    EXPECT_FALSE(button->checked()) << "two taps: back to the start";
    button->setChecked(true);
    EXPECT_EQ(button->checkboxImageView()->image(), other);
    button.reset();
    window.reset();
    UIDriver::reset();
}

// Builds nine pieces, 30 tall: two bars of 14, 20, 14 and then the track of 20, trackMiddle, 20.
// The view takes them at half size, so a bar end becomes 7 wide, a track end 10, and a track
// middle of 100 gives 10 + 50 + 10 = 70 in all.
std::vector<std::shared_ptr<UIImageView>> pieces(CGFloat trackMiddle) {
    std::vector<std::shared_ptr<UIImageView>> out;
    const CGFloat widths[] = {14, 20, 14, 14, 20, 14, 20, trackMiddle, 20};
    for (CGFloat w : widths) out.push_back(std::make_shared<UIImageView>(CGRectMake(0, 0, w, 30)));
    return out;
}

TEST(TwoProgressViewTest, PieceWidths) {
    QETwoProgressView view(pieces(100));
    EXPECT_EQ(view.frame().size, CGSizeMake(70, 15));
    ASSERT_EQ(view.subviews().size(), 9u);
    EXPECT_EQ(view.subviews()[0], view.backgroundLeftImage) << "track at the back";
    EXPECT_EQ(view.subviews()[8], view.progressRightImage) << "front bar on top";

    view.setFrame(CGRectMake(0, 0, 200, 15));
    // Widths expected on a 200 wide track. The front middle is the filled length less two 7 wide
    // ends: 0.5 gives 100 - 14 = 86 and 0.99 gives 198 - 14 = 184. The right end is 7 wide at 0.99
    // but 0 at 0.5, although its room is taken off in both rows.
    const struct {
        float progress, second;
        CGFloat frontMiddle, frontRight, rearMiddle, rearRight;
    } rows[] = {
        {0.5f, 0, 86, 0, 0, 0},
        {0.99f, 0, 184, 7, 0, 0},
        {0.3f, 0.6f, 46, 0, 107, 7},
        {0.5f, 0.5f, 86, 0, 86, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.progress);
        // One view serves the whole table, so a row must also undo the previous one: the front
        // end's 7 at 0.99 has to return to 0 at 0.3.
        view.setProgress(r.progress, r.second);
        // The tolerance takes up float rounding: 0.99f times 200 is not exactly 198.
        EXPECT_NEAR(view.progressMiddleImage->frame().size.width, r.frontMiddle, 1e-4);
        EXPECT_EQ(view.progressMiddleImage->frame().origin.x, view.progressLeftImage->frame().size.width);
        EXPECT_EQ(view.progressRightImage->frame().size.width, r.frontRight);
        EXPECT_NEAR(view.secondProgressMiddleImage->frame().size.width, r.rearMiddle, 1e-4);
        EXPECT_EQ(view.secondProgressRightImage->frame().size.width, r.rearRight);
    }
    view.setSecondProgress(0.2f);  // the rear bar behind a longer front bar
    EXPECT_FALSE(view.isEqual());
    // Zero collapses the left piece, and the next progress does not widen it again. This has to
    // come after the table, whose widths count on a 7 wide left piece.
    view.setProgress(0);
    EXPECT_EQ(view.progressLeftImage->frame().size.width, 0);
    view.setProgress(0.5f);
    EXPECT_EQ(view.progressMiddleImage->frame().origin.x, 0) << "the left piece stays 0 wide";
}

TEST(TwoProgressViewTest, SetImagesHalvesThePiecesAndFitsTheTrack) {
    QETwoProgressView view(CGRectMake(0, 0, 100, 15));
    view.setImages(pieces(100));
    EXPECT_EQ(view.backgroundLeftImage->frame().size, CGSizeMake(10, 15));
    // The frame given at construction stays and the middle stretches to fill it: 100 - 10 - 10 =
    // 80, instead of its own halved 50.
    EXPECT_EQ(view.backgroundMiddleImage->frame().size.width, 80);
    EXPECT_EQ(view.backgroundMiddleImage->frame().origin.x, 10);
    EXPECT_EQ(view.backgroundRightImage->frame().origin.x, 90);
    EXPECT_EQ(view.subviews().size(), 9u);
}

}  // namespace

namespace {

TEST(ProgressViewTest, ValuesAndPieces) {
    QEProgressView view(CGRectMake(0, 0, 200, 10));
    // Values above 1 are cut to 1 but negative ones are kept, so progress() can be below 0.
    view.setProgress(1.5f);
    EXPECT_EQ(view.progress(), 1.0f);
    view.setProgress(-0.5f);
    EXPECT_EQ(view.progress(), -0.5f) << "stored as it is";
    view.setTrackImage(UIImage::imageWithColor(0.8, 0.8, 0.8, 1, {40, 20}));
    view.setProgressImage(UIImage::imageWithColor(0.2, 0.5, 0.9, 1, {40, 20}));
    view.setCap(6);
    auto r = view.pieceRects();
    // The 20 tall image is drawn 10 tall, so the cap of 6 shrinks by the same half to 3; the
    // middle gets 200 - 2 * 3 = 194.
    EXPECT_EQ(r[0], CGRectMake(0, 0, 3, 10)) << "an end keeps its proportions";
    EXPECT_EQ(r[1], CGRectMake(3, 0, 194, 10));
    EXPECT_EQ(r[2], CGRectMake(197, 0, 3, 10));
    view.setCap(0);
    r = view.pieceRects();
    EXPECT_EQ(r[1], CGRectMake(0, 0, 200, 10)) << "no ends: the middle is the whole bar";
    view.setProgress(0.25f);
    EXPECT_EQ(view.progressClip(), CGRectMake(0, 0, 50, 10));

    // Drawn: the progress image over the first quarter, the track beyond.
    view.setTrackImage(UIImage::imageWithColor(1, 0, 0, 1, {40, 20}));
    view.setProgressImage(UIImage::imageWithColor(0, 0, 1, 1, {40, 20}));
    view.setCap(6);
    auto drawn = UIImage::imageFromView(view, view.bounds(), 1);
    ASSERT_NE(drawn, nullptr);
    // The fill ends at 0.25 * 200 = 50, between the samples at 45 and 60; x 1 and x 198 fall in
    // the 3 wide ends.
    EXPECT_EQ(drawn->pixelARGB(1, 5), 0xff0000ffu);
    EXPECT_EQ(drawn->pixelARGB(45, 5), 0xff0000ffu);
    EXPECT_EQ(drawn->pixelARGB(60, 5), 0xffff0000u);
    EXPECT_EQ(drawn->pixelARGB(198, 5), 0xffff0000u);
    view.setProgress(0);
    drawn = UIImage::imageFromView(view, view.bounds(), 1);
    EXPECT_EQ(drawn->pixelARGB(1, 5), 0xffff0000u) << "the track only";
}

// Counts the calls, so the test can tell a changed rating from the end of a touch.
class RatingLog : public QERatingViewDelegate {
  public:
    void onRatingChanged(QERatingView*) override { ++changed; }
    void onRatingChangeFinished(QERatingView*) override { ++finished; }
    int changed = 0, finished = 0;
};

TEST(RatingViewTest, StarsInHalfStepsAndDragging) {
    UIDriver::reset();
    UIDriver driver;
    auto window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    window->makeKeyAndVisible();
    auto one = UIImage::imageWithColor(1, 0.8, 0, 1, {40, 40});
    auto half = UIImage::imageWithColor(1, 0.9, 0.5, 1, {40, 40});
    auto zero = UIImage::imageWithColor(0.8, 0.8, 0.8, 1, {40, 40});
    auto view = std::make_shared<QERatingView>(CGRectMake(10, 100, 10, 10));
    view->setImageOne(one);
    view->setImageHalf(half);
    view->setImageZero(zero);
    view->setGap(5);
    view->setNumber(5);
    view->sizeToFit();
    // Five stars at half the image size and four gaps make 5 * 20 + 4 * 5 = 120.
    EXPECT_EQ(view->frame(), CGRectMake(10, 100, 120, 20));
    window->addSubview(view);
    driver.runUntilIdle();
    EXPECT_EQ(view->subviews()[1]->frame(), CGRectMake(25, 0, 20, 20));
    auto log = std::make_shared<RatingLog>();
    view->setDelegate(log);

    // Spells the stars as text by comparing image pointers; the cast requires each subview to be a
    // UIImageView.
    auto stars = [&view, &one, &half, &zero] {
        std::string s;
        for (const auto& v : view->subviews()) {
            auto image = static_cast<UIImageView*>(v.get())->image();
            s += image == one ? "1" : image == half ? "h" : image == zero ? "0" : "?";
        }
        return s;
    };
    const struct {
        float value, rating;
        const char* shown;
    } rows[] = {{3.4f, 3.4f, "11100"}, {3.5f, 3.5f, "111h0"}, {7, 5, "11111"}, {-1, 5, "11111"}, {0, 0, "00000"}};
    // Row order counts: 7 is cut to 5, and -1 is refused, which leaves that 5 although the
    // delegate is still told. A half star needs a fraction of 0.5, so 3.4 shows three.
    for (const auto& r : rows) {
        view->setRating(r.value);
        EXPECT_FLOAT_EQ(view->rating(), r.rating) << r.value;
        EXPECT_EQ(stars(), r.shown) << r.value;
    }
    EXPECT_EQ(log->changed, 5) << "told every time";

    ASSERT_TRUE(driver.tapAt(CGPointMake(70, 110)));  // not allowed: only the finish
    EXPECT_EQ(view->rating(), 0);
    EXPECT_EQ(log->finished, 1);
    view->setCanRating(true);
    ASSERT_TRUE(driver.drag(CGPointMake(20, 110), CGPointMake(300, 110)));
    EXPECT_EQ(view->rating(), 5) << "beyond the right edge: full";
    EXPECT_EQ(log->finished, 2);
    ASSERT_TRUE(driver.tapAt(CGPointMake(70, 110)));
    // The tap at 70 is 60 into the view, half of its 120 width, which gives half of five stars.
    EXPECT_FLOAT_EQ(view->rating(), 2.5f);
    EXPECT_EQ(stars(), "11h00");
    view.reset();
    window.reset();
    UIDriver::reset();
}

}  // namespace
