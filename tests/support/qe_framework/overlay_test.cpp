// The overlay: the four shade frames around a clip rectangle inside and at
// the window's edge, a tap on each piece reaching the delegate once, the
// responder resigned and the shade gone at once, the fades on the virtual
// clock, and showing without a framework window.
#include "qe_framework/QEOverlayViewController.h"

#include <gtest/gtest.h>

#include "qe_framework/QEFramework.h"
#include "ui/UITextField.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Drives the overlay through a real window and simulated touches, and looks at where its four
// shade pieces lie and whether they are attached. Showing computes the frames, puts the pieces
// into the framework's window and may fade them in; a tap runs back through the overlay to its
// delegate. Fades move only when the driver advances its clock, so a test picks the moment it
// looks at. The framework's window must be set before a show for anything to appear.
class Taps : public QEOverlayViewControllerDelegate {
  public:
    void onOverlayViewTapped(QEOverlayViewController* c) override {
        ++count;
        // Read during the callback, because whether the shade is already gone at that moment is
        // what the tests ask.
        shownAtTap = c->topView()->superview() != nullptr;
    }
    int count = 0;
    bool shownAtTap = false;
};

// Holds the delegate itself for the whole test, so the overlay's pointer to it stays valid however
// it is kept.
class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
        QEFramework::getObj()->setWindow(window);
        overlay = QEOverlayViewController::createObjForMe();
        overlay->setDelegate(taps);
    }
    // The framework object outlives the test, so it lets go of the window before the fixture does.
    void TearDown() override {
        QEFramework::getObj()->setWindow(nullptr);
        overlay.reset();
        window.reset();
        UIDriver::reset();
    }
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QEOverlayViewController> overlay;
    std::shared_ptr<Taps> taps = std::make_shared<Taps>();
    UIDriver driver;
};

TEST_F(OverlayTest, FourPiecesAroundTheHole) {
    // The clip is relative to the rectangle. Inside: the hole starts at 20 + 100 = 120, the right
    // piece at 40 + 200 = 240 with 320 - 240 = 80 left, the bottom at 150 with the full height.
    // Top and left sizes stop at zero. The right width does not: 300 - 350 = -50 from x 360 is
    // kept as 50 from x 310.
    const struct {
        const char* what;
        CGRect rect, clip;
        CGRect top, left, right, bottom;
    } rows[] = {
        {"inside",
         {{0, 20}, {320, 460}},
         {{40, 100}, {200, 30}},
         {{0, 20}, {320, 100}},
         {{0, 120}, {40, 30}},
         {{240, 120}, {80, 30}},
         {{0, 150}, {320, 460}}},
        {"at the top-left edge",
         {{0, 0}, {320, 480}},
         {{-10, -5}, {100, 40}},
         {{0, 0}, {320, 0}},
         {{0, -5}, {0, 40}},
         {{90, -5}, {230, 40}},
         {{0, 35}, {320, 480}}},
        {"beyond the right edge",
         {{10, 10}, {300, 400}},
         {{250, 50}, {100, 20}},
         {{10, 10}, {300, 50}},
         {{10, 60}, {250, 20}},
         {{310, 60}, {50, 20}},
         {{10, 80}, {300, 400}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Rows follow one another without a hide, so this also covers moving pieces that are
        // already on screen.
        overlay->showInWindowRect(r.rect, r.clip, false);
        EXPECT_EQ(overlay->topView()->frame(), r.top);
        EXPECT_EQ(overlay->leftView()->frame(), r.left);
        EXPECT_EQ(overlay->rightView()->frame(), r.right) << "a negative width as the platform keeps it";
        EXPECT_EQ(overlay->bottomView()->frame(), r.bottom);
        EXPECT_EQ(overlay->topView()->superview().get(), window.get());
        EXPECT_FLOAT_EQ(overlay->topView()->alpha(), 0.5f);
    }
}

TEST_F(OverlayTest, ATapOnAnyPieceReachesTheDelegateOnce) {
    overlay->showInWindowRect(CGRectMake(0, 0, 320, 480), CGRectMake(40, 200, 240, 40), true);
    // Carries the clock past the fade-in before the first touch.
    driver.advance(0.4);
    // The points hit top, left, right and bottom in turn; the hole spans x 40 to 280 and y 200 to
    // 240. Counting after each tap catches a piece that reports twice or not at all.
    int expected = 0;
    // The bottom piece reaches below the window: it is tapped where it shows.
    for (CGPoint p : {CGPointMake(160, 100), CGPointMake(20, 220), CGPointMake(300, 220), CGPointMake(160, 400)}) {
        ASSERT_TRUE(driver.tapAt(p));
        EXPECT_EQ(taps->count, ++expected);
    }
    EXPECT_TRUE(taps->shownAtTap) << "without a responder the shade stays";
    overlay->setDelegate(nullptr);
    ASSERT_TRUE(driver.tap(overlay->topView()));  // neither responder nor delegate
    EXPECT_NE(overlay->topView()->superview(), nullptr);
}

TEST_F(OverlayTest, TapWithAResponderResignsItAndHidesAtOnce) {
    auto field = std::make_shared<UITextField>(CGRectMake(40, 200, 240, 40));
    window->addSubview(field);
    ASSERT_TRUE(field->becomeFirstResponder());
    overlay->setResponder(field);
    // The hole lies exactly over the field, so the tap below lands on the bottom piece and not on
    // the field.
    overlay->showInWindowRect(CGRectMake(0, 0, 320, 480), field->frame(), false);
    ASSERT_TRUE(driver.tapAt(CGPointMake(160, 400)));
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_EQ(taps->count, 1);
    // The order matters to a delegate that shows something new from its callback: the old shade is
    // already off the window.
    EXPECT_FALSE(taps->shownAtTap) << "hidden before the delegate hears of it";
    EXPECT_EQ(overlay->leftView()->superview(), nullptr);
}

TEST_F(OverlayTest, FadesAndShowingAgain) {
    overlay->setAlpha(0.7f);
    overlay->showInWindowRect(CGRectMake(0, 0, 320, 480), CGRectMake(0, 100, 320, 50), true);
    overlay->hide(true);
    // Stops partway through the fade-out, so its completion is still pending when the next show
    // begins.
    driver.advance(0.2);
    overlay->showInWindowRect(CGRectMake(0, 0, 320, 480), CGRectMake(0, 200, 320, 50), true);
    // Long enough for the cancelled fade to have ended as well; if its completion still removed
    // the views, the check below would fail.
    driver.advance(0.5);
    EXPECT_NE(overlay->topView()->superview(), nullptr) << "the earlier hide does not take the new show away";
    EXPECT_EQ(overlay->topView()->frame().size.height, 200);
    overlay->hide(true);
    EXPECT_NE(overlay->topView()->superview(), nullptr) << "fading";
    driver.advance(0.4);
    EXPECT_EQ(overlay->topView()->superview(), nullptr);
    // Fading out lowers the alpha, so it has to be restored once the pieces are detached.
    EXPECT_FLOAT_EQ(overlay->topView()->alpha(), 0.7f) << "ready for the next show";
}

TEST_F(OverlayTest, WithoutAFrameworkWindowNothingIsShown) {
    QEFramework::getObj()->setWindow(nullptr);
    overlay->showInWindowRect(CGRectMake(0, 0, 320, 480), CGRectMake(10, 10, 10, 10), false);
    EXPECT_EQ(overlay->topView()->superview(), nullptr);
    // Frames and alpha are still worked out without a window; only the attaching is left out.
    EXPECT_EQ(overlay->leftView()->frame(), CGRectMake(0, 10, 10, 10));
    EXPECT_FLOAT_EQ(overlay->rightView()->alpha(), 0.5f);
    EXPECT_EQ(overlay->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationPortrait), true);
    EXPECT_EQ(overlay->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft), false);
}

}  // namespace
