// Gesture recognisers fed from the driver's touches: taps with a count and
// failure requirements, swipes, long presses, pans, the delegate's
// should-receive-touch, cancelled touches in the view, and controls under a
// tap recogniser.
#include "ui/UIButton.h"
#include "ui/UILongPressGestureRecognizer.h"
#include "ui/UIPanGestureRecognizer.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui_test_support.h"

namespace {

// Stands in as both the target of the recognisers and, where a test sets it so, their delegate.
// Most actions append a word to the vector behind log_, so order and count can be compared in one
// go. log_ is a bare pointer, so the vector must still be alive whenever an action runs.
class GestureLog : public NSObject, public UIGestureRecognizerDelegate {
  public:
    explicit GestureLog(std::vector<std::string>* log) : log_(log) {}
    void single(UITapGestureRecognizer&) { log_->push_back("single"); }
    void twice(UITapGestureRecognizer&) { log_->push_back("double"); }
    // The direction is logged as its number, so right, left, up and down read as 1, 2, 4 and 8.
    void swiped(UISwipeGestureRecognizer& g) { log_->push_back("swipe " + std::to_string(g.direction())); }
    // The state is logged as its number too: 1 began, 2 changed, 3 ended.
    void pressed(UILongPressGestureRecognizer& g) { log_->push_back("press " + std::to_string(g.state())); }
    // Pans stay out of the shared log. The states pile up in pans, while translation and velocity
    // are overwritten on each call, so after a drag they hold the values of the last callback.
    void panned(UIPanGestureRecognizer& g) {
        pans.push_back(g.state());
        translation = g.translationInView(g.view());
        velocity = g.velocityInView(g.view());
    }
    void plain() { log_->push_back("plain"); }
    // With refuse unset the answer is an empty optional, which gives no opinion instead of a yes.
    // With refuse set it logs before saying no, so a test can tell that the delegate was really
    // asked.
    std::optional<bool> gestureRecognizerShouldReceiveTouch(UIGestureRecognizer*, UITouch*) override {
        if (!refuse) return std::nullopt;
        log_->push_back("refused");
        return false;
    }

    bool refuse = false;
    std::vector<UIGestureRecognizerState> pans;
    CGPoint translation{}, velocity{};

  private:
    std::vector<std::string>* log_;
};

class GestureTest : public UITest {
  protected:
    void SetUp() override {
        // The base set-up has to come first, because the window and driver used below come from
        // it.
        UITest::SetUp();
        pad = std::make_shared<LoggingView>(CGRectMake(20, 20, 280, 400), "pad", &viewLog);
        window->addSubview(pad);
        gestures = std::make_shared<GestureLog>(&log);
        driver.runUntilIdle();
        // Drops whatever the pad logged while it was being installed, so each test compares
        // touches of its own making.
        viewLog.clear();
    }
    // The middle of the pad in window points: 20 + 280 / 2 = 160 and 20 + 400 / 2 = 220.
    CGPoint centre() const { return CGPointMake(160, 220); }

    // log takes what the actions report and viewLog what the pad itself is sent. Keeping them
    // apart lets a test check that an action fired and, separately, how the view's touch ended.
    std::vector<std::string> log, viewLog;
    std::shared_ptr<LoggingView> pad;
    std::shared_ptr<GestureLog> gestures;
};

TEST_F(GestureTest, DoubleTapWinsOverASingleTapThatRequiresItToFail) {
    auto single = std::make_shared<UITapGestureRecognizer>(gestures, &GestureLog::single);
    auto twice = std::make_shared<UITapGestureRecognizer>(gestures, &GestureLog::twice);
    twice->setNumberOfTapsRequired(2);
    // This link holds a recognised single tap back until the double tap has failed. Without it the
    // first tap of a pair would already log "single".
    single->requireGestureRecognizerToFail(twice);
    pad->addGestureRecognizer(single);
    pad->addGestureRecognizer(twice);
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> log;
    };
    // The cases share the same two recognisers and run in order, so each one has to leave both
    // ready for the next.
    const Case cases[] = {
        {"one tap waits for the double tap to fail",
         [&] {
             driver.tap(pad);
             EXPECT_TRUE(log.empty()) << "nothing before the second tap could come";
             // The wait runs out the time allowed for a second tap. The double tap then fails and
             // the held single is released.
             driver.advance(0.4);
         },
         {"single"}},
        {"two quick taps",
         [&] {
             driver.tap(pad);
             driver.advance(0.1);
             driver.tap(pad);
             driver.advance(0.5);
         },
         {"double"}},
        {"two slow taps are two singles",
         [&] {
             driver.tap(pad);
             // By the time the second tap comes, the first attempt at a double has failed, so that
             // tap starts a new count and does not complete the old one.
             driver.advance(0.5);
             driver.tap(pad);
             driver.advance(0.5);
         },
         {"single", "single"}},
        {"a tap that moves is no tap",
         [&] {
             // The finger travels 80 points before lifting, which is too far for either
             // recogniser, so both fail and nothing is logged.
             driver.drag(centre(), CGPointMake(160, 300), 4, 0.1);
             driver.advance(0.5);
         },
         {}},
    };
    for (const Case& c : cases) {
        log.clear();
        c.act();
        EXPECT_EQ(log, c.log) << c.what;
        // Checked after success and failure alike: a recogniser stuck in an end state would spoil
        // the cases that follow.
        EXPECT_EQ(single->state(), UIGestureRecognizerStatePossible) << c.what;
        EXPECT_EQ(twice->state(), UIGestureRecognizerStatePossible) << c.what;
    }
}

TEST_F(GestureTest, TapCancelsTheTouchInTheViewUnlessToldNotTo) {
    auto tap = std::make_shared<UITapGestureRecognizer>(gestures, &GestureLog::plain);
    pad->addGestureRecognizer(tap);
    driver.tap(pad);
    EXPECT_EQ(log, (std::vector<std::string>{"plain"}));
    // By default a recognised tap takes the touch away from the view, so the pad sees a cancel
    // where it would otherwise see the end.
    EXPECT_EQ(viewLog, (std::vector<std::string>{"pad began", "pad cancelled"}));
    log.clear();
    viewLog.clear();
    // With the flag off the action still fires, but the pad now keeps its touch to the end.
    tap->setCancelsTouchesInView(false);
    driver.tap(pad);
    EXPECT_EQ(log, (std::vector<std::string>{"plain"}));
    EXPECT_EQ(viewLog, (std::vector<std::string>{"pad began", "pad ended"}));
    log.clear();
    viewLog.clear();
    // The flag has no effect until the next line makes the object the delegate; up to then it was
    // just the target.
    gestures->refuse = true;
    tap->setDelegate(gestures);
    driver.tap(pad);
    EXPECT_EQ(log, (std::vector<std::string>{"refused"})) << "a refused touch never reaches the recogniser";
    EXPECT_EQ(viewLog, (std::vector<std::string>{"pad began", "pad ended"}));
    log.clear();
    tap->setEnabled(false);
    // Refusal is switched off again so that the empty log below can be put down to the disabled
    // recogniser and not to the delegate.
    gestures->refuse = false;
    driver.tap(pad);
    EXPECT_TRUE(log.empty()) << "disabled";
}

TEST_F(GestureTest, AButtonUnderASingleTapRecogniserStillGetsItsTap) {
    auto tap = std::make_shared<UITapGestureRecognizer>(gestures, &GestureLog::plain);
    pad->addGestureRecognizer(tap);
    // The frame is in the pad's points. As the pad starts at (20, 20), the button covers x 40 to
    // 140 and y 40 to 80 in the window.
    auto button = std::make_shared<UIButton>(CGRectMake(20, 20, 100, 40));
    button->setTitle("删除", UIControlStateNormal);
    auto target = std::make_shared<GestureLog>(&log);
    button->addHandler(UIControlEventTouchUpInside, [&](UIControl*, UIEvent*) { log.push_back("button"); });
    pad->addSubview(button);
    driver.tap("删除");
    // The button's handler runs and the recogniser on its superview stays silent: "plain" must not
    // appear beside "button".
    EXPECT_EQ(log, (std::vector<std::string>{"button"}));
    log.clear();
    // This point is inside the pad but clear of the button, which shows the recogniser still works
    // for the rest of the view.
    driver.tapAt(CGPointMake(200, 300));
    EXPECT_EQ(log, (std::vector<std::string>{"plain"}));
}

TEST_F(GestureTest, SwipesInFourDirections) {
    struct Case {
        const char* what;
        unsigned allowed;
        CGPoint to;
        std::vector<std::string> log;
    };
    // Each drag starts at (160, 220). The four good ones cover 100 points along one axis, the
    // short one covers 30, and the slanted one goes 70 across and 70 down, so no axis leads.
    const Case cases[] = {
        {"right", UISwipeGestureRecognizerDirectionRight, {260, 220}, {"swipe 1"}},
        {"left", UISwipeGestureRecognizerDirectionLeft, {60, 220}, {"swipe 2"}},
        {"up", UISwipeGestureRecognizerDirectionUp, {160, 120}, {"swipe 4"}},
        {"down", UISwipeGestureRecognizerDirectionDown, {160, 320}, {"swipe 8"}},
        {"left when only right is allowed", UISwipeGestureRecognizerDirectionRight, {60, 220}, {}},
        {"too short", UISwipeGestureRecognizerDirectionRight, {190, 220}, {}},
        {"too slanted", UISwipeGestureRecognizerDirectionRight, {230, 290}, {}},
    };
    for (const Case& c : cases) {
        // A new recogniser for each case, removed at the end of the loop, keeps an earlier allowed
        // direction from answering a later drag.
        auto swipe = std::make_shared<UISwipeGestureRecognizer>(gestures, &GestureLog::swiped);
        swipe->setDirection(c.allowed);
        pad->addGestureRecognizer(swipe);
        log.clear();
        driver.drag(centre(), c.to, 8, 0.2);
        EXPECT_EQ(log, c.log) << c.what;
        pad->removeGestureRecognizer(swipe.get());
    }
    auto slow = std::make_shared<UISwipeGestureRecognizer>(gestures, &GestureLog::swiped);
    pad->addGestureRecognizer(slow);
    log.clear();
    // The same 100 points to the right as in the first case, but at 50 points a second instead of
    // 500. The direction is left at its default, so speed is what rules it out.
    driver.drag(centre(), CGPointMake(260, 220), 10, 2.0);
    EXPECT_TRUE(log.empty()) << "a slow drag is no swipe";
}

TEST_F(GestureTest, LongPressBeginsAfterItsTimeAndEndsOnLift) {
    auto press = std::make_shared<UILongPressGestureRecognizer>(gestures, &GestureLog::pressed);
    pad->addGestureRecognizer(press);
    driver.press(pad.get(), 0.6);
    // A still finger gives a begin and an end with no change between them. The begin also cancels
    // the touch in the pad.
    EXPECT_EQ(log, (std::vector<std::string>{"press 1", "press 3"}));
    EXPECT_EQ(viewLog, (std::vector<std::string>{"pad began", "pad cancelled"}));
    log.clear();
    driver.press(pad.get(), 0.3);
    EXPECT_TRUE(log.empty()) << "lifted too early";
    driver.drag(centre(), CGPointMake(160, 300), 4, 1.0);
    EXPECT_TRUE(log.empty()) << "moved too far before the time";
    press->setMinimumPressDuration(0.2);
    // The finger moves under 3 points in all, so the press survives. Four moves over 1 s come 0.25
    // s apart, the first after the 0.2 s minimum, hence four changes between begin and end.
    driver.drag(centre(), CGPointMake(162, 222), 4, 1.0);
    EXPECT_EQ(log, (std::vector<std::string>{"press 1", "press 2", "press 2", "press 2", "press 2", "press 3"}))
        << "moves after it began change it";
}

TEST_F(GestureTest, PanReportsTranslationAndVelocity) {
    auto pan = std::make_shared<UIPanGestureRecognizer>(gestures, &GestureLog::panned);
    pad->addGestureRecognizer(pan);
    driver.drag(CGPointMake(100, 100), CGPointMake(200, 150), 10, 0.5);
    // A fatal check, because the lines below index into pans and read its ends.
    ASSERT_GE(gestures->pans.size(), 3u);
    EXPECT_EQ(gestures->pans.front(), UIGestureRecognizerStateBegan);
    EXPECT_EQ(gestures->pans[1], UIGestureRecognizerStateChanged);
    EXPECT_EQ(gestures->pans.back(), UIGestureRecognizerStateEnded);
    EXPECT_NEAR(gestures->translation.x, 100, 1e-6);
    EXPECT_NEAR(gestures->translation.y, 50, 1e-6);
    // The whole drag is 100 points across and 50 down in 0.5 s, giving 200 and 100 points a
    // second.
    EXPECT_NEAR(gestures->velocity.x, 200, 1) << "10 points every 0.05 s";
    EXPECT_NEAR(gestures->velocity.y, 100, 1);
    EXPECT_EQ(viewLog.back(), "pad cancelled");

    gestures->pans.clear();
    pad->setTransform(CGAffineTransformMakeScale(2, 2));
    // The finger moves 20 window points. At a scale of 2 that is 10 of the pad's own points, and
    // panned asks for the translation in the pad.
    driver.drag(CGPointMake(150, 200), CGPointMake(170, 200), 4, 0.2);
    EXPECT_NEAR(gestures->translation.x, 10, 1e-6) << "in the scaled view's own points";
    // The scale is undone before the short drag so that its 5 points count as 5 in the pad as
    // well.
    pad->setTransform(CGAffineTransformIdentity);
    gestures->pans.clear();
    driver.drag(CGPointMake(100, 100), CGPointMake(105, 100), 4, 0.2);
    EXPECT_TRUE(gestures->pans.empty()) << "under 10 points is no pan";
}

}  // namespace
