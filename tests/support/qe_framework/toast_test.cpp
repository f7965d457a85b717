// The toast: bubble size around wrapped text, the fade-in / stay / fade-out
// sequence on the virtual clock, showing again while shown, an early
// disappear. PNG: a two-line toast.
#include "qe_framework/QEToast.h"

#include <gtest/gtest.h>

#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Follows one toast through showing and hiding on the driver's virtual clock. showAbove sizes the
// bubble around the label, adds it to the window and starts a fade-in of about half a second; the
// hide comes after the duration, and a second fade of about the same length ends with the toast
// removed. With the fixture's duration of 2, the hide is due at 2.5 and the toast is gone at about
// 3. Text and preferred size have to be set before showAbove.
class ToastTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        toast = std::make_shared<QEToast>(UIImage::imageWithColor(0.1, 0.1, 0.1, 0.85, CGSizeMake(40, 40)));
        toast->setPreferredSize(CGSizeMake(200, 40));
        toast->setTextInsets(UIEdgeInsetsMake(8, 12, 8, 12));
        toast->setDuration(2);
    }
    void TearDown() override {
        toast.reset();
        window.reset();
        UIDriver::reset();
    }
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QEToast> toast;
    UIDriver driver;
};

// The label is made by the first setText and reused by the next; 0 lines means no limit, which
// wrapping needs.
TEST_F(ToastTest, TextAndLabel) {
    EXPECT_FALSE(toast->text().has_value());
    EXPECT_EQ(toast->textLabel(), nullptr);
    toast->setText("hello");
    ASSERT_NE(toast->textLabel(), nullptr);
    EXPECT_EQ(toast->textLabel()->superview().get(), toast.get());
    EXPECT_EQ(toast->textLabel()->numberOfLines(), 0);
    toast->setText("again");
    EXPECT_EQ(toast->text(), "again");
    EXPECT_EQ(toast->textLabel()->text(), "again");
    EXPECT_EQ(toast->subviews().size(), 1u) << "one label";
}

TEST_F(ToastTest, BubbleKeepsThePreferredHeightOrGrowsDownward) {
    toast->setPreferredSize(CGSizeMake(200, 50));
    toast->setText("ok");
    toast->showAbove(window.get(), CGPointMake(60, 100));
    EXPECT_EQ(toast->frame(), CGRectMake(60, 100, 200, 50));
    // Insets of 8 and 12 come off both sides: 200 - 24 = 176 and 50 - 16 = 34. The stretch area is
    // the same rectangle in fractions of the bubble.
    EXPECT_EQ(toast->textLabel()->frame(), CGRectMake(12, 8, 176, 34));
    EXPECT_DOUBLE_EQ(toast->contentStretch().origin.x, 12.0 / 200);
    EXPECT_DOUBLE_EQ(toast->contentStretch().size.height, 34.0 / 50);

    toast->setText("a much longer message that has to wrap onto several lines inside the bubble");
    toast->showAbove(window.get(), CGPointMake(60, 100));
    const CGRect f = toast->frame();
    EXPECT_EQ(f.origin, CGPointMake(60, 100));
    EXPECT_EQ(f.size.width, 200);
    EXPECT_GT(f.size.height, 60) << "several lines";
    EXPECT_EQ(toast->textLabel()->frame().size.height, f.size.height - 16);
}

TEST_F(ToastTest, FadesInStaysAndFadesOut) {
    toast->setText("已加入下载列表\n稍后可在本地查看");
    toast->showAbove(window.get(), CGPointMake(60, 200));
    EXPECT_EQ(toast->superview().get(), window.get());
    driver.advance(0.6);
    EXPECT_EQ(toast->alpha(), 1);
    driver.snapshot("qe-toast");
    driver.advance(1.8);  // 2.4 s: still shown
    EXPECT_EQ(toast->superview().get(), window.get());
    driver.advance(0.3);  // 2.7 s: fading out
    // alpha already reads 0 while the fade is still running, because an animated property takes
    // its final value at once; the superview is what tells whether the toast has gone.
    EXPECT_EQ(toast->alpha(), 0);
    EXPECT_EQ(toast->superview().get(), window.get());
    driver.advance(0.5);  // 3.2 s: gone
    EXPECT_EQ(toast->superview(), nullptr);
    EXPECT_EQ(toast->alpha(), 1) << "ready to show again";
}

TEST_F(ToastTest, ZeroDurationStaysAboutOneSecondInAll) {
    toast->setDuration(0);
    toast->setText("x");
    toast->showAbove(window.get(), CGPointMake(0, 0));
    // 0.5 in, 0 stay and 0.5 out make 1, so the toast is there at 0.9 and gone at 1.1.
    driver.advance(0.9);
    EXPECT_NE(toast->superview(), nullptr);
    driver.advance(0.2);
    EXPECT_EQ(toast->superview(), nullptr);
}

TEST_F(ToastTest, ShowingAgainMovesItAndRestartsTheDuration) {
    toast->setText("x");
    toast->showAbove(window.get(), CGPointMake(0, 0));
    driver.advance(2.2);  // shown, hide due at 2.5
    toast->showAbove(window.get(), CGPointMake(10, 300));
    EXPECT_EQ(toast->frame().origin, CGPointMake(10, 300));
    driver.advance(2.4);  // 4.6: the new hide is due at 4.7
    EXPECT_EQ(toast->alpha(), 1);
    driver.advance(0.9);
    EXPECT_EQ(toast->superview(), nullptr);

    // Shown again while it fades out: the old fade-out does not take it away.
    toast->showAbove(window.get(), CGPointMake(0, 0));
    driver.advance(2.7);  // fading out
    toast->showAbove(window.get(), CGPointMake(0, 0));
    // The old fade-out would have ended about 0.3 after this second show, so waiting 0.6 passes
    // that moment as well as the new fade-in.
    driver.advance(0.6);
    EXPECT_NE(toast->superview(), nullptr);
    EXPECT_EQ(toast->alpha(), 1);
}

TEST_F(ToastTest, EarlyDisappearAndDisappearWhenNotShown) {
    toast->setText("x");
    // Not on screen yet: nothing may be attached, and alpha must not be left at 0 for a later
    // show.
    toast->disappear();
    driver.advance(0.6);
    EXPECT_EQ(toast->superview(), nullptr);
    EXPECT_EQ(toast->alpha(), 1);

    toast->showAbove(window.get(), CGPointMake(0, 0));
    driver.advance(0.6);
    toast->disappear();
    driver.advance(0.6);
    EXPECT_EQ(toast->superview(), nullptr);
    // The hide planned by showAbove was due at 2.5, well within this wait.
    driver.advance(5);  // the cancelled hide never comes
    EXPECT_EQ(toast->superview(), nullptr);
}

// A width of 0 is enough to refuse, even with a height of 40 and a text set.
TEST_F(ToastTest, NotShownWithoutAPreferredSize) {
    toast->setPreferredSize(CGSizeMake(0, 40));
    toast->setText("x");
    toast->showAbove(window.get(), CGPointMake(0, 0));
    EXPECT_EQ(toast->superview(), nullptr);
}

}  // namespace
