// Controls: target-action with weak targets, control events from real taps
// and drags, button states, switch, slider (with the tracking mode of the
// run loop) and the activity indicator.
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIButton.h"
#include "ui/UISlider.h"
#include "ui/UISwitch.h"
#include "ui_test_support.h"

namespace {

// Registers targets on controls in the fixture's window, sends touches through the driver, and
// compares the strings that reach a log, or the state of the control, with what is expected. The
// class here is the target: its actions append their own name and the object's name, so one log
// shows which target ran, in what order and with which arguments. Time passes through the driver,
// which the timer and animation checks count on. Each test builds its own controls, but the steps
// inside a test build on each other, so their order matters.
class Screen : public NSObject {
  public:
    explicit Screen(std::vector<std::string>* log, std::string name = "screen") : log_(log), name_(std::move(name)) {}
    void clicked() { log_->push_back(name_ + " clicked"); }
    // A null sender is logged as "?", so a lost argument shows up as a wrong string instead of a
    // crash.
    void down(UIButton* sender) { log_->push_back(name_ + " down " + (sender ? sender->currentTitle() : "?")); }
    // The event is present for real touches and null when the actions are sent from code; the two
    // endings keep these paths apart in the log.
    void up(UIControl* sender, UIEvent* event) {
        log_->push_back(name_ + " up" + (sender ? "" : " no sender") + (event ? " with event" : " without event"));
    }
    void changed(UIControl*) { log_->push_back(name_ + " changed"); }

    // Wires a button from inside, as a controller does with `this`.
    void wire(UIButton& button) { button.addTarget(this, &Screen::clicked, UIControlEventTouchUpOutside); }

  private:
    // Not owned: the test declares the vector before its targets, so it outlives them.
    std::vector<std::string>* log_;
    std::string name_;
};

// Runs a table of touches against one shared button. The cases run in order, and the one that
// removes a target comes last because it leaves the button changed.
TEST_F(UITest, TargetActionFromRealTouchesAndAWeakTargetThatDied) {
    std::vector<std::string> log;
    auto button = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    button->setFrame(CGRectMake(60, 100, 200, 44));
    button->setTitle("登录", UIControlStateNormal);
    window->addSubview(button);
    auto screen = std::make_shared<Screen>(&log);
    auto gone = std::make_shared<Screen>(&log, "gone");
    button->addTarget(screen, &Screen::down, UIControlEventTouchDown);
    // Registered ahead of the other touch-up-inside actions, so a call to the dead target would
    // put "gone clicked" into the log of the first tap.
    button->addTarget(gone, &Screen::clicked, UIControlEventTouchUpInside);
    button->addTarget(screen, &Screen::up, UIControlEventTouchUpInside);
    // One registration covers two events. For touch-up-inside it runs after the action added just
    // before, which fixes the order "up", then "clicked".
    button->addTarget(screen, &Screen::clicked, UIControlEventTouchUpInside | UIControlEventTouchCancel);
    // The only registration for touch-up-outside, hence the source of "screen clicked" when a drag
    // ends off the button.
    screen->wire(*button);
    // Drops the test's only reference while the button still has the registration; the button must
    // neither keep the target alive nor call it.
    gone.reset();
    class Derived : public Screen {
      public:
        using Screen::Screen;
    };
    // Listens for repeated touch-downs, which no case expects: if two cases ran together as a
    // double tap, "derived clicked" would appear and fail the comparison.
    auto derived = std::make_shared<Derived>(&log, "derived");
    button->addTarget(derived, &Screen::clicked, UIControlEventTouchDownRepeat);  // a base class's action

    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> log;
    };
    // The button spans y 100 to 144. A drag to y 400 ends 256 points below it and counts as
    // outside; one to y 200 ends 56 points below and still counts as inside.
    const Case cases[] = {
        {"a tap by title", [&] { driver.tap("登录"); }, {"screen down 登录", "screen up with event", "screen clicked"}},
        {"a drag that leaves the button ends outside",
         [&] { driver.drag(CGPointMake(160, 122), CGPointMake(160, 400)); },
         {"screen down 登录", "screen clicked"}},
        {"a drag within the margin still ends inside",
         [&] { driver.drag(CGPointMake(160, 122), CGPointMake(160, 200)); },
         {"screen down 登录", "screen up with event", "screen clicked"}},
        {"sendActionsForControlEvents",
         [&] { button->sendActionsForControlEvents(UIControlEventTouchUpInside); },
         {"screen up without event", "screen clicked"}},
        {"disabled: no actions",
         [&] {
             // Enabled again within the case, since the next one expects its touch-down to be
             // logged.
             button->setEnabled(false);
             driver.tap(button);
             button->setEnabled(true);
         },
         {}},
        {"removed target",
         [&] {
             // Names no action, so both "up" and "clicked" go for this event. The touch-down
             // registration stays and still logs.
             button->removeTarget(screen.get(), UIControlEventTouchUpInside);
             driver.tap(button);
         },
         {"screen down 登录"}},
    };
    for (const Case& c : cases) {
        driver.advance(1);  // a pause: no taps in a row
        // Cleared after the pause, so the log holds only what this case caused.
        log.clear();
        c.act();
        EXPECT_EQ(log, c.log) << c.what;
    }
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_FALSE(button->isTracking());
}

TEST_F(UITest, ButtonStatesFallBackToNormalAndLayOutTheirParts) {
    auto button = std::make_shared<UIButton>(CGRectMake(20, 20, 120, 40));
    auto normal = UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(16, 16));
    auto pressed = UIImage::imageWithColor(0, 0, 1, 1, CGSizeMake(16, 16));
    button->setTitle("下载", UIControlStateNormal);
    button->setTitle("下载中", UIControlStateSelected);
    button->setTitleColor(UIColor::blackColor(), UIControlStateNormal);
    button->setImage(normal, UIControlStateNormal);
    button->setBackgroundImage(pressed, UIControlStateHighlighted);
    button->setContentEdgeInsets(UIEdgeInsetsMake(0, 10, 0, 0));
    window->addSubview(button);
    struct Case {
        const char* what;
        bool highlighted, selected, enabled;
        std::string title;
        std::shared_ptr<UIImage> background;
    };
    // Title and background are looked up separately: selected and highlighted together take the
    // title set for selected and the background set for highlighted.
    const Case cases[] = {
        {"normal", false, false, true, "下载", nullptr},
        {"highlighted", true, false, true, "下载", pressed},
        {"selected", false, true, true, "下载中", nullptr},
        {"selected and highlighted", true, true, true, "下载中", pressed},
        {"disabled", false, false, false, "下载", nullptr},
    };
    for (const Case& c : cases) {
        // All three flags are set for every row, so no state leaks from the row before.
        button->setEnabled(c.enabled);
        button->setSelected(c.selected);
        button->setHighlighted(c.highlighted);
        EXPECT_EQ(button->currentTitle(), c.title) << c.what;
        EXPECT_EQ(button->currentBackgroundImage(), c.background) << c.what;
        EXPECT_EQ(button->currentImage(), normal) << c.what;
        // The getters above answer at once; the label is compared only after the run loop has gone
        // idle.
        driver.runUntilIdle();
        EXPECT_EQ(button->titleLabel()->text(), c.title) << c.what;
        EXPECT_EQ(button->accessibilityLabel(), c.title) << c.what;
    }
    button->setEnabled(true);
    button->setSelected(false);
    button->setHighlighted(false);
    driver.runUntilIdle();
    const CGRect image = button->imageView()->frame();
    const CGRect title = button->titleLabel()->frame();
    EXPECT_EQ(image.size, CGSizeMake(16, 16));
    // (40 - 16) / 2 = 12.
    EXPECT_NEAR(image.origin.y, 12, 0.5) << "centred vertically";
    EXPECT_NEAR(title.origin.x, CGRectGetMaxX(image), 0.5) << "title right after the image";
    // The content rect runs from x 10 to 120. The mean of the left and right gaps equals the left
    // gap only if both are equal; the tolerance lets them differ by 2.
    EXPECT_NEAR((CGRectGetMinX(image) - 10 + (120 - CGRectGetMaxX(title))) / 2, CGRectGetMinX(image) - 10, 1)
        << "the block is centred in the content rect";
    button->setTitleEdgeInsets(UIEdgeInsetsMake(0, 6, 0, 0));
    driver.runUntilIdle();
    // Measured against the image frame copied before the inset was set: a left inset of 6 moves
    // the centre by 3.
    EXPECT_NEAR(button->titleLabel()->frame().origin.x, CGRectGetMaxX(image) + 3, 0.5)
        << "centred content moves by half the inset";
    EXPECT_EQ(button->titleLabel()->frame().size.width, title.size.width) << "and keeps its width";
    button->setContentHorizontalAlignment(UIControlContentHorizontalAlignmentLeft);
    driver.runUntilIdle();
    EXPECT_NEAR(button->imageView()->frame().origin.x, 10, 0.5) << "left aligned at the content inset";
    // Left aligned, the title inset counts in full: 10 + 16 + 6 = 32.
    EXPECT_NEAR(button->titleLabel()->frame().origin.x, 10 + 16 + 6, 0.5);
    const CGSize fits = button->sizeThatFits(CGSizeZero);
    EXPECT_NEAR(fits.width, 10 + 16 + title.size.width, 1);
    driver.snapshot("button-states");
}

TEST_F(UITest, SwitchTogglesOnATapOnly) {
    std::vector<std::string> log;
    auto screen = std::make_shared<Screen>(&log);
    // The size passed in is ignored in favour of the switch's own.
    auto sw = std::make_shared<UISwitch>(CGRectMake(100, 100, 10, 10));
    EXPECT_EQ(sw->frame().size, CGSizeMake(79, 27));
    sw->addTarget(screen, &Screen::changed, UIControlEventValueChanged);
    window->addSubview(sw);
    // Starts on, so the first tap turns it off and the second turns it on again.
    sw->setOn(true);
    EXPECT_TRUE(log.empty()) << "setOn sends nothing";
    driver.tap(sw);
    EXPECT_FALSE(sw->isOn());
    driver.tap(sw);
    EXPECT_TRUE(sw->isOn());
    EXPECT_EQ(log, (std::vector<std::string>{"screen changed", "screen changed"}));
    driver.snapshot("switch-on");
}

TEST_F(UITest, SliderDragsInTrackingModeWhichHoldsDefaultTimers) {
    std::vector<std::string> log;
    auto screen = std::make_shared<Screen>(&log);
    // The thumb is 23 wide, so its centre travels 277 points, from x 21.5 to 298.5; three quarters
    // is x 229.25.
    auto slider = std::make_shared<UISlider>(CGRectMake(10, 100, 300, 23));
    slider->addTarget(screen, &Screen::changed, UIControlEventValueChanged);
    window->addSubview(slider);
    int defaultTicks = 0, commonTicks = 0;
    auto ticker = NSTimer::scheduledTimerWithTimeInterval(0.05, true, [&](NSTimer&) { ++defaultTicks; });
    // Only created here; it runs once added to the common modes below, whereas the timer above is
    // scheduled straight away.
    auto common = NSTimer::timerWithTimeInterval(0.05, true, [&](NSTimer&) { ++commonTicks; });
    RunLoop::main().addTimer(common, RunLoopMode::Common);

    // From the thumb at the left end to three quarters of the track.
    driver.drag(CGPointMake(21.5, 111), CGPointMake(21.5 + 0.75 * (300 - 23), 111), 10, 0.5);
    EXPECT_NEAR(slider->value(), 0.75, 0.01);
    EXPECT_EQ(defaultTicks, 1) << "default-mode timers wait while the slider tracks, then run once "
                                  "(missed fire times are skipped)";
    // 0.5 s at 0.05 s gives about ten ticks; nine leaves room for one at the edge.
    EXPECT_GE(commonTicks, 9) << "common-mode timers go on";
    EXPECT_GE(log.size(), 5u) << "continuous: a change per move";
    EXPECT_EQ(RunLoop::main().currentMode(), RunLoopMode::Default);

    log.clear();
    slider->setContinuous(false);
    // Must start where the last drag left the thumb, x 229.25, and ends at x 90.75.
    driver.drag(CGPointMake(10 + 0.75 * 277 + 11.5, 111), CGPointMake(10 + 0.25 * 277 + 11.5, 111), 5, 0.2);
    EXPECT_NEAR(slider->value(), 0.25, 0.01);
    EXPECT_EQ(log, (std::vector<std::string>{"screen changed"})) << "not continuous: once at the end";
    slider->setValue(7);
    EXPECT_EQ(slider->value(), 1) << "clamped";
    // Both callbacks capture counters on this stack by reference, so the timers must end before
    // the test returns.
    ticker->invalidate();
    common->invalidate();
}

TEST_F(UITest, ActivityIndicatorSpinsOnTheRunLoopAndHidesWhenStopped) {
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleGray);
    EXPECT_EQ(spinner->frame().size, CGSizeMake(20, 20));
    EXPECT_TRUE(spinner->isHidden());
    window->addSubview(spinner);
    spinner->startAnimating();
    EXPECT_FALSE(spinner->isHidden());
    const int before = spinner->step();
    driver.advance(0.25);
    // A quarter second is three of twelve steps; the modulo covers a wrap, such as 10 to 1.
    EXPECT_EQ(spinner->step(), (before + 3) % 12);
    spinner->stopAnimating();
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_FALSE(spinner->isAnimating());
    // Takes effect on a spinner that is already stopped: it shows again at once.
    spinner->setHidesWhenStopped(false);
    EXPECT_FALSE(spinner->isHidden());
}

}  // namespace
