// Small controls: the check button's layout, toggling by tap and images
// shown at the next change; the two-level progress view's piece widths.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qe_framework/QECheckButton.h"
#include "qe_framework/QETwoProgressView.h"
#include "ui/UIImage.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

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
        view.setProgress(r.progress, r.second);
        EXPECT_NEAR(view.progressMiddleImage->frame().size.width, r.frontMiddle, 1e-4);
        EXPECT_EQ(view.progressMiddleImage->frame().origin.x, view.progressLeftImage->frame().size.width);
        EXPECT_EQ(view.progressRightImage->frame().size.width, r.frontRight);
        EXPECT_NEAR(view.secondProgressMiddleImage->frame().size.width, r.rearMiddle, 1e-4);
        EXPECT_EQ(view.secondProgressRightImage->frame().size.width, r.rearRight);
    }
    view.setSecondProgress(0.2f);  // the rear bar behind a longer front bar
    EXPECT_FALSE(view.isEqual());
    view.setProgress(0);
    EXPECT_EQ(view.progressLeftImage->frame().size.width, 0);
    view.setProgress(0.5f);
    EXPECT_EQ(view.progressMiddleImage->frame().origin.x, 0) << "the left piece stays 0 wide";
}

TEST(TwoProgressViewTest, SetImagesHalvesThePiecesAndFitsTheTrack) {
    QETwoProgressView view(CGRectMake(0, 0, 100, 15));
    view.setImages(pieces(100));
    EXPECT_EQ(view.backgroundLeftImage->frame().size, CGSizeMake(10, 15));
    EXPECT_EQ(view.backgroundMiddleImage->frame().size.width, 80);
    EXPECT_EQ(view.backgroundMiddleImage->frame().origin.x, 10);
    EXPECT_EQ(view.backgroundRightImage->frame().origin.x, 90);
    EXPECT_EQ(view.subviews().size(), 9u);
}

}  // namespace
