// The concrete recognisers: tap, swipe, long press and pan.
#include <cmath>

#include "platform/run_loop.h"
#include "ui/UILongPressGestureRecognizer.h"
#include "ui/UIPanGestureRecognizer.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UITouch.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"

namespace {

// Times are in seconds and distances in window points, since the touches are compared by their
// location in the window.
constexpr double kTapInterval = 0.35;
constexpr CGFloat kTapSlop = 10;
constexpr CGFloat kSwipeDistance = 50;
constexpr double kSwipeTime = 0.7;
constexpr CGFloat kPanHysteresis = 10;

CGFloat distance(CGPoint a, CGPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

CGPoint firstPoint(const UITouchSet& touches) {
    return touches.empty() ? CGPoint{} : (*touches.begin())->locationInWindow();
}

// A one-shot timer that calls the recogniser while it lives.
template <class R>
std::shared_ptr<NSTimer> timerFor(R* recognizer, double seconds, void (*fire)(R&)) {
    // The raw pointer is used only while the weak one can be locked. This needs the recogniser to
    // be owned by a shared_ptr; otherwise the weak pointer is empty and the timer does nothing.
    std::weak_ptr<NSObject> weak = recognizer->weak_from_this();
    auto timer = NSTimer::timerWithTimeInterval(seconds, false, [weak, recognizer, fire](NSTimer&) {
        if (auto alive = weak.lock()) fire(*recognizer);
    });
    RunLoop::main().addTimer(timer, RunLoopMode::Common);
    return timer;
}

}  // namespace

// Tap

UITapGestureRecognizer::~UITapGestureRecognizer() { stopTimer(); }

void UITapGestureRecognizer::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

// A new finger ends the wait for the next tap. Too many fingers fail the gesture, and so does a
// later tap more than 20 points from the start of the one before. Otherwise start_ moves to the
// new tap, so drift is measured for each tap on its own.
void UITapGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
    stopTimer();
    if (numberOfTouches() > touchesRequired_) return setState(UIGestureRecognizerStateFailed);
    if (taps_ > 0 && distance(firstPoint(touches), start_) > 2 * kTapSlop) {
        return setState(UIGestureRecognizerStateFailed);
    }
    start_ = firstPoint(touches);
}

void UITapGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
    // From (100, 100) a move to (106, 108) is exactly 10 points and still a tap; (107, 108) is
    // about 10.6 and fails.
    if (distance(firstPoint(touches), start_) > kTapSlop) setState(UIGestureRecognizerStateFailed);
}

void UITapGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {
    if (state() != UIGestureRecognizerStatePossible) return;
    ++taps_;
    if (taps_ >= tapsRequired_) {
        stopTimer();
        // This may only be stored as pending when another recogniser has to fail first; state then
        // still reads Possible.
        setState(UIGestureRecognizerStateEnded);
        return;
    }
    // Waits for the next tap; none in time fails the gesture.
    timer_ = timerFor<UITapGestureRecognizer>(this, kTapInterval, [](UITapGestureRecognizer& r) {
        // The timer has already fired, so it is just released. The failure below is what lets a
        // single tap waiting on this recogniser go ahead.
        r.timer_.reset();
        if (r.state() == UIGestureRecognizerStatePossible) r.setState(UIGestureRecognizerStateFailed);
    });
}

// Runs from resetInternal once the gesture is over, not between the taps of a multiple tap, so
// taps_ survives from one touch to the next.
void UITapGestureRecognizer::reset() {
    stopTimer();
    taps_ = 0;
}

// Swipe

void UISwipeGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
    start_ = firstPoint(touches);
    startTime_ = RunLoop::main().now();
}

// Decides as soon as the finger has gone 50 points along its main axis, without waiting for it to
// lift. Equal distances count as horizontal. A move that takes longer than 0.7 seconds fails.
void UISwipeGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
    if (state() != UIGestureRecognizerStatePossible) return;
    if (RunLoop::main().now() - startTime_ > kSwipeTime) return setState(UIGestureRecognizerStateFailed);
    const CGPoint p = firstPoint(touches);
    const CGFloat dx = p.x - start_.x, dy = p.y - start_.y;
    const bool horizontal = std::fabs(dx) >= std::fabs(dy);
    const CGFloat primary = horizontal ? std::fabs(dx) : std::fabs(dy);
    const CGFloat across = horizontal ? std::fabs(dy) : std::fabs(dx);
    if (primary < kSwipeDistance) return;
    unsigned dir = horizontal
                       ? (dx > 0 ? UISwipeGestureRecognizerDirectionRight : UISwipeGestureRecognizerDirectionLeft)
                       : (dy > 0 ? UISwipeGestureRecognizerDirectionDown : UISwipeGestureRecognizerDirectionUp);
    // The sideways drift may be at most half the main distance. With dx 60 and dy -20 the drift of
    // 20 is within 30, so the swipe is to the right; with dy 40 it fails. A direction missing from
    // the mask fails as well.
    if ((direction_ & dir) && across <= primary * 0.5) {
        setState(UIGestureRecognizerStateEnded);
    } else {
        setState(UIGestureRecognizerStateFailed);
    }
}

// A lift before the distance is reached must fail the gesture, so that recognisers waiting for it
// are released.
void UISwipeGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {
    if (state() == UIGestureRecognizerStatePossible) setState(UIGestureRecognizerStateFailed);
}

void UISwipeGestureRecognizer::reset() {}

// Long press

UILongPressGestureRecognizer::~UILongPressGestureRecognizer() { stopTimer(); }

void UILongPressGestureRecognizer::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

// Each further finger moves start_ and starts the wait again, so the press time counts from the
// last finger down.
void UILongPressGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
    start_ = firstPoint(touches);
    stopTimer();
    timer_ = timerFor<UILongPressGestureRecognizer>(this, minimumPressDuration_, [](UILongPressGestureRecognizer& r) {
        r.timer_.reset();
        // Recognition comes from the timer and not from a touch. With too few fingers the
        // recogniser stays Possible and fails when one lifts.
        if (r.state() == UIGestureRecognizerStatePossible && r.numberOfTouches() >= r.touchesRequired_) {
            r.setState(UIGestureRecognizerStateBegan);
        }
    });
}

void UILongPressGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
    const UIGestureRecognizerState s = state();
    if (s == UIGestureRecognizerStatePossible) {
        // The movement limit applies only before recognition; afterwards any move is reported as
        // Changed.
        if (distance(firstPoint(touches), start_) > allowableMovement_) {
            stopTimer();
            setState(UIGestureRecognizerStateFailed);
        }
    } else if (s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateChanged) {
        setState(UIGestureRecognizerStateChanged);
    }
}

void UILongPressGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {
    stopTimer();
    const UIGestureRecognizerState s = state();
    if (s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateChanged) {
        setState(UIGestureRecognizerStateEnded);
    } else if (s == UIGestureRecognizerStatePossible) {
        setState(UIGestureRecognizerStateFailed);
    }
}

// Another recogniser can make this one fail before the time is up, so the timer is stopped here
// too.
void UILongPressGestureRecognizer::reset() { stopTimer(); }

// Pan

void UIPanGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
    // A finger beyond the maximum is ignored and does not fail the pan; start_ and the velocity
    // stay as they were.
    if (numberOfTouches() > maximumTouches_) return;
    start_ = current_ = firstPoint(touches);
    velocity_ = CGPoint{};
    lastTime_ = RunLoop::main().now();
}

void UIPanGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
    const CGPoint p = firstPoint(touches);
    const double now = RunLoop::main().now();
    // Two events at the same clock time would divide by zero, so the old velocity is kept. A move
    // of 5 points in 0.01 seconds gives 500 points per second.
    if (now > lastTime_) {
        const double dt = now - lastTime_;
        velocity_ = CGPoint{(p.x - current_.x) / dt, (p.y - current_.y) / dt};
        lastTime_ = now;
    }
    current_ = p;
    const UIGestureRecognizerState s = state();
    if (s == UIGestureRecognizerStatePossible) {
        // start_ stays put when the pan begins, so the first translation already contains the 10
        // points or more it took to get here.
        if (numberOfTouches() >= minimumTouches_ && distance(p, start_) >= kPanHysteresis) {
            setState(UIGestureRecognizerStateBegan);
        }
    } else if (s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateChanged) {
        setState(UIGestureRecognizerStateChanged);
    }
}

void UIPanGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent*) {
    // Taken before the state changes, so that the actions for Ended read the final translation.
    current_ = firstPoint(touches);
    const UIGestureRecognizerState s = state();
    if (s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateChanged) {
        setState(UIGestureRecognizerStateEnded);
    } else if (s == UIGestureRecognizerStatePossible) {
        setState(UIGestureRecognizerStateFailed);
    }
}

// applyState fires the actions before it resets, so they can still read the translation; once the
// gesture is over it is zero.
void UIPanGestureRecognizer::reset() { start_ = current_ = velocity_ = CGPoint{}; }

namespace {
// A window vector as a vector in the view's coordinates.
CGPoint vectorInView(CGPoint v, const UIView* view, const UIWindow* window) {
    // Converting both the origin and the vector and subtracting cancels the view's offset. For a
    // view at (100, 50) in the window, (0, 0) becomes (-100, -50) and (10, 0) becomes (-90, -50),
    // which leaves (10, 0).
    if (!view || !window) return v;
    const CGPoint a = view->convertPointFromView(CGPoint{0, 0}, window);
    const CGPoint b = view->convertPointFromView(v, window);
    return CGPoint{b.x - a.x, b.y - a.y};
}
}  // namespace

CGPoint UIPanGestureRecognizer::translationInView(const UIView* view) const {
    auto window = lastWindow_.lock();
    return vectorInView(CGPoint{current_.x - start_.x, current_.y - start_.y}, view, window.get());
}

// Moves start_ so that translationInView gives the wanted value from here on. With the finger at
// (150, 80), a translation of (20, 0) in an unscaled view puts start_ at (130, 80); a zero
// translation makes the next reading count from the current point.
void UIPanGestureRecognizer::setTranslation(CGPoint translation, const UIView* view) {
    auto window = lastWindow_.lock();
    // The translation given, in window points.
    CGPoint t = translation;
    if (view && window) {
        const CGPoint a = view->convertPointToView(CGPoint{0, 0}, window.get());
        const CGPoint b = view->convertPointToView(translation, window.get());
        t = CGPoint{b.x - a.x, b.y - a.y};
    }
    start_ = CGPoint{current_.x - t.x, current_.y - t.y};
}

CGPoint UIPanGestureRecognizer::velocityInView(const UIView* view) const {
    auto window = lastWindow_.lock();
    return vectorInView(velocity_, view, window.get());
}
