/*
 * Scrolls by moving the origin of its bounds, so each change of offset passes through setBounds,
 * which informs observers and the delegate. A touch becomes a drag once it has moved far enough,
 * and lifting the finger can start coasting, paging or a return to the valid range. These motions
 * and animated offsets share one timer: tick() advances them and finishDeceleration() ends them.
 * The flags tracking_, dragging_, decelerating_ and animating_ record the phase. The main run loop
 * is put in tracking mode when a drag begins and returned to default when the motion ends.
 */
#include "ui/UIScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/kvo.h"
#include "platform/run_loop.h"
#include "ui/UIEvent.h"
#include "ui/UITouch.h"

namespace {

constexpr CGFloat kDragSlop = 10;    // points a finger moves before it drags
constexpr double kTick = 1.0 / 60;   // seconds between steps
constexpr CGFloat kRestSpeed = 10;   // points per second that count as still
constexpr CGFloat kFlickSpeed = 50;  // below this a lifted finger just stops
constexpr double kAnimationDuration = 0.3;
constexpr double kPagingDuration = 0.3;

// Observers receive points and sizes as dictionaries with named numbers.
Value pointValue(CGPoint p) { return Value(ValueDictionary{{"x", Value(p.x)}, {"y", Value(p.y)}}); }
Value sizeValue(CGSize s) { return Value(ValueDictionary{{"width", Value(s.width)}, {"height", Value(s.height)}}); }

// Scrolling follows a single touch; further ones in the set are not looked at.
std::shared_ptr<UITouch> anyTouch(const UITouchSet& touches) { return touches.empty() ? nullptr : *touches.begin(); }

}  // namespace

UIScrollView::UIScrollView() : UIScrollView(CGRectZero) {}

UIScrollView::UIScrollView(CGRect frame) : UIView(frame) { setClipsToBounds(true); }

UIScrollView::~UIScrollView() {
    if (timer_) timer_->invalidate();
    // Otherwise a view destroyed in mid-drag would leave the main run loop in tracking mode.
    setTrackingMode(false);
}

void UIScrollView::setTrackingMode(bool on) {
    // trackingMode_ records whether this view switched the mode, so a view that did not cannot end
    // the tracking of another.
    if (trackingMode_ == on) return;
    trackingMode_ = on;
    RunLoop::main().setMode(on ? RunLoopMode::Tracking : RunLoopMode::Default);
}

void UIScrollView::setBounds(CGRect bounds) {
    CGPoint old = this->bounds().origin;
    // The base class stores the new bounds first, so the callbacks below read the new offset. A
    // change of size alone skips them.
    UIView::setBounds(bounds);
    if (old != bounds.origin) {
        contentOffsetChanged();
        if (KVO::isObserved(this, "contentOffset"))
            KVO::didChange(this, "contentOffset", pointValue(old), pointValue(bounds.origin));
        if (auto d = delegate()) d->scrollViewDidScroll(this);
    }
}

// Does not clamp: dragging and bouncing rely on being able to set offsets outside the valid range.
void UIScrollView::setContentOffset(CGPoint offset) {
    CGRect b = bounds();
    if (b.origin == offset) {
        // The platform reports a set to the same offset to observers too.
        if (KVO::isObserved(this, "contentOffset"))
            KVO::didChange(this, "contentOffset", pointValue(offset), pointValue(offset));
        return;
    }
    b.origin = offset;
    setBounds(b);
}

void UIScrollView::setContentOffset(CGPoint offset, bool animated) {
    // Ends any motion in progress without telling the delegate, so the timer cannot overwrite the
    // new offset.
    stopScrolling();
    // An animated move to the present offset also ends here, so no end-of-animation callback
    // follows.
    if (!animated || offset == contentOffset()) {
        setContentOffset(offset);
        return;
    }
    animating_ = true;
    animFrom_ = contentOffset();
    target_ = offset;
    animStart_ = RunLoop::main().now();
    animDuration_ = kAnimationDuration;
    startTimer();
}

void UIScrollView::setContentSize(CGSize size) {
    CGSize old = contentSize_;
    // The offset is left alone even if it now lies out of range; settleIntoRange() corrects that.
    contentSize_ = size;
    if (KVO::isObserved(this, "contentSize")) KVO::didChange(this, "contentSize", sizeValue(old), sizeValue(size));
}

void UIScrollView::setContentInset(UIEdgeInsets inset) { contentInset_ = inset; }

CGPoint UIScrollView::minimumContentOffset() const { return CGPoint{-contentInset_.left, -contentInset_.top}; }

// With content 1000 high, insets of 64 at the top and 50 at the bottom and a view 480 high, y runs
// from -64 to 570. Content 100 high would give -330, so the minimum is used instead and the range
// shrinks to one point. This also keeps min <= max, which std::clamp requires.
CGPoint UIScrollView::maximumContentOffset() const {
    CGSize s = bounds().size;
    CGPoint min = minimumContentOffset();
    return CGPoint{std::max(min.x, contentSize_.width + contentInset_.right - s.width),
                   std::max(min.y, contentSize_.height + contentInset_.bottom - s.height)};
}

void UIScrollView::settleIntoRange(bool animated) {
    // A touch or a motion in progress is left to run its course.
    if (tracking_ || dragging_ || decelerating_ || animating_) return;
    const CGPoint settled = clampedOffset(contentOffset());
    if (settled != contentOffset()) setContentOffset(settled, animated);
}

CGPoint UIScrollView::clampedOffset(CGPoint p) const {
    CGPoint min = minimumContentOffset(), max = maximumContentOffset();
    return CGPoint{std::clamp(p.x, min.x, max.x), std::clamp(p.y, min.y, max.y)};
}

void UIScrollView::scrollRectToVisible(CGRect rect, bool animated) {
    CGRect b = bounds();
    CGPoint o = b.origin;
    // Far edges are handled before near ones, so a rectangle larger than the view ends up with its
    // top left corner showing. From offset 0 in a view 480 high, a rectangle from y 500 to 550
    // gives offset 70. One already in view leaves the offset as it was, apart from the clamping.
    if (CGRectGetMaxY(rect) > o.y + b.size.height) o.y = CGRectGetMaxY(rect) - b.size.height;
    if (CGRectGetMinY(rect) < o.y) o.y = CGRectGetMinY(rect);
    if (CGRectGetMaxX(rect) > o.x + b.size.width) o.x = CGRectGetMaxX(rect) - b.size.width;
    if (CGRectGetMinX(rect) < o.x) o.x = CGRectGetMinX(rect);
    setContentOffset(clampedOffset(o), animated);
}

// Drops all motion silently, unlike finishDeceleration(), which reports to the delegate.
void UIScrollView::stopScrolling() {
    setTrackingMode(false);
    if (timer_) timer_->invalidate();
    timer_.reset();
    decelerating_ = false;
    animating_ = false;
    velocity_ = CGPointZero;
}

void UIScrollView::startTimer() {
    // A timer already running is kept, along with its lastTick_.
    if (timer_ && timer_->isValid()) return;
    lastTick_ = RunLoop::main().now();
    // The weak reference lets the view be destroyed while the timer runs; the next firing then
    // stops the timer.
    std::weak_ptr<UIView> weak = sharedView();
    timer_ = NSTimer::timerWithTimeInterval(kTick, true, [weak](NSTimer& t) {
        auto self = std::static_pointer_cast<UIScrollView>(weak.lock());
        if (!self) {
            t.invalidate();
            return;
        }
        self->tick();
    });
    // Registered for the common modes because coasting takes place while the main run loop is in
    // tracking mode.
    RunLoop::main().addTimer(timer_, RunLoopMode::Common);
}

void UIScrollView::touchesBegan(const UITouchSet& touches, UIEvent* event) {
    auto touch = anyTouch(touches);
    if (!touch || !scrollEnabled_) {
        UIView::touchesBegan(touches, event);
        return;
    }
    // Read before stopScrolling() clears both flags.
    bool wasMoving = decelerating_ || animating_;
    stopScrolling();
    tracking_ = true;
    dragging_ = false;
    // Measured against no view instead of this one, whose own coordinates shift as the content
    // scrolls.
    touchStart_ = touch->locationInView(nullptr);
    offsetStart_ = contentOffset();
    samples_[0] = Sample{touchStart_, RunLoop::main().now()};
    sampleCount_ = 1;
    // A touch that stops moving content only stops it.
    stoppedByTouch_ = wasMoving;
    // Subclasses do not hear of a touch that merely stopped the content, so it cannot select
    // anything.
    if (!wasMoving) trackingTouchBegan(touch->locationInView(this));
}

// When bouncing is on the value passes unchanged, so the content follows the finger past the edge
// without resistance. When it is off the content stops at the edge.
CGFloat UIScrollView::rubberBand(CGFloat value, CGFloat min, CGFloat max) const {
    if (bounces_) return value;
    return std::clamp(value, min, max);
}

void UIScrollView::touchesMoved(const UITouchSet& touches, UIEvent* event) {
    auto touch = anyTouch(touches);
    if (!touch || !tracking_) {
        UIView::touchesMoved(touches, event);
        return;
    }
    CGPoint p = touch->locationInView(nullptr);
    double now = RunLoop::main().now();
    if (sampleCount_ < 4) {
        samples_[sampleCount_++] = Sample{p, now};
    } else {
        // The array holds the last four samples, oldest first: the first is dropped by shifting
        // the others down.
        std::move(samples_ + 1, samples_ + 4, samples_);
        samples_[3] = Sample{p, now};
    }
    CGFloat dx = p.x - touchStart_.x, dy = p.y - touchStart_.y;
    CGSize s = bounds().size;
    bool canX = contentSize_.width + contentInset_.left + contentInset_.right > s.width || alwaysBounceHorizontal_;
    bool canY = contentSize_.height + contentInset_.top + contentInset_.bottom > s.height || alwaysBounceVertical_ ||
                !canX;  // a scroll view that scrolls neither way still drags vertically, as a table does
    if (!dragging_) {
        // Movement counts only along axes that can scroll. A finger moved 6 across and 8 down has
        // travelled 10 and starts a drag if both axes scroll, but just 8, too little, if only the
        // vertical one does.
        if (std::hypot(canX ? dx : 0, canY ? dy : 0) < kDragSlop) return;
        dragging_ = true;
        setTrackingMode(true);
        trackingTouchBecameDrag();
        if (auto d = delegate()) d->scrollViewWillBeginDragging(this);
    }
    CGPoint min = minimumContentOffset(), max = maximumContentOffset();
    CGPoint o = offsetStart_;
    // The offset moves against the finger: 30 points up raises y by 30. It is worked out from the
    // start of the touch, not added up step by step, so the content keeps its place under the
    // finger. The distance moved before the drag began is included.
    if (canX) o.x = rubberBand(offsetStart_.x - dx, min.x, max.x);
    if (canY) o.y = rubberBand(offsetStart_.y - dy, min.y, max.y);
    setContentOffset(o);
}

void UIScrollView::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    auto touch = anyTouch(touches);
    if (!touch || !tracking_) {
        UIView::touchesEnded(touches, event);
        return;
    }
    tracking_ = false;
    if (!dragging_) {
        // A touch without a drag is a tap, unless it served to stop moving content.
        if (!stoppedByTouch_) trackingTouchEndedWithoutDrag(touch->locationInView(this));
        stoppedByTouch_ = false;
        return;
    }
    dragging_ = false;
    // The speed over the last samples.
    velocity_ = CGPointZero;
    if (sampleCount_ >= 2) {
        const Sample& a = samples_[0];
        const Sample& b = samples_[sampleCount_ - 1];
        double dt = b.time - a.time;
        // The speed is that of the offset, hence the minus signs: a finger that goes up 30 points
        // in 0.05 s gives 600 points per second. Samples with equal times leave it at zero instead
        // of dividing by zero.
        if (dt > 0) velocity_ = CGPoint{-(b.point.x - a.point.x) / dt, -(b.point.y - a.point.y) / dt};
    }
    CGPoint o = contentOffset();
    CGPoint rest = clampedOffset(o);
    bool decelerate = false;
    if (pagingEnabled_) {
        CGSize page = bounds().size;
        // The nearest page boundary in the flick's direction, at most one page
        // from where the drag began.
        auto pageFor = [](CGFloat off, CGFloat from, CGFloat v, CGFloat size, CGFloat start) {
            if (size <= 0) return off;
            // The page on which the drag began, used below to limit the move to one page either
            // way.
            CGFloat fromIndex = std::round((from - start) / size);
            CGFloat n = (off - start) / size;
            // With pages 320 wide starting at 0, a drag from 0 to 100 gives n = 0.31. At 200
            // points per second that rounds up to page 1 and offset 320; released slowly it goes
            // back to page 0.
            CGFloat index = v > kFlickSpeed ? std::ceil(n) : v < -kFlickSpeed ? std::floor(n) : std::round(n);
            return start + std::clamp(index, fromIndex - 1, fromIndex + 1) * size;
        };
        CGPoint start = minimumContentOffset();
        target_ = clampedOffset(CGPoint{pageFor(o.x, offsetStart_.x, velocity_.x, page.width, start.x),
                                        pageFor(o.y, offsetStart_.y, velocity_.y, page.height, start.y)});
        decelerate = target_ != o;
        animFrom_ = o;
        animStart_ = RunLoop::main().now();
        animDuration_ = kPagingDuration;
    } else {
        // An offset past an edge has to return whatever the speed. Inside the range a slow release
        // simply stops.
        decelerate = rest != o || std::hypot(velocity_.x, velocity_.y) > kFlickSpeed;
    }
    // If motion follows, tracking mode stays on until finishDeceleration() ends it.
    if (!decelerate) setTrackingMode(false);
    if (auto d = delegate()) d->scrollViewDidEndDragging(this, decelerate);
    if (!decelerate) return;
    if (auto d = delegate()) d->scrollViewWillBeginDecelerating(this);
    decelerating_ = true;
    startTimer();
}

void UIScrollView::touchesCancelled(const UITouchSet& touches, UIEvent* event) {
    if (!tracking_) {
        UIView::touchesCancelled(touches, event);
        return;
    }
    bool wasDragging = dragging_;
    tracking_ = false;
    dragging_ = false;
    stoppedByTouch_ = false;
    // A touch that had not become a drag was not announced to the delegate, so there is nothing to
    // end.
    if (!wasDragging) return;
    CGPoint o = contentOffset();
    // A cancelled drag passes on no speed, so further motion is started only for an offset outside
    // the valid range.
    bool decelerate = clampedOffset(o) != o;
    velocity_ = CGPointZero;
    if (!decelerate) setTrackingMode(false);
    if (auto d = delegate()) d->scrollViewDidEndDragging(this, decelerate);
    if (!decelerate) return;
    if (auto d = delegate()) d->scrollViewWillBeginDecelerating(this);
    decelerating_ = true;
    startTimer();
}

void UIScrollView::tick() {
    double now = RunLoop::main().now();
    // Steps use the time actually elapsed, so late ticks do not slow the motion. A clock that went
    // backwards counts as no time.
    double dt = std::max(0.0, now - lastTick_);
    lastTick_ = now;
    if (animating_ || (decelerating_ && pagingEnabled_)) {
        double t = animDuration_ > 0 ? std::min(1.0, (now - animStart_) / animDuration_) : 1.0;
        // Fast at first, then slowing: halfway through the time e is 0.75, so a move from 0 to 400
        // stands at 300.
        double e = 1 - (1 - t) * (1 - t);  // ease out
        setContentOffset(
            CGPoint{animFrom_.x + (target_.x - animFrom_.x) * e, animFrom_.y + (target_.y - animFrom_.y) * e});
        if (t >= 1) finishDeceleration();
        return;
    }
    if (!decelerating_) {
        finishDeceleration();
        return;
    }
    CGPoint o = contentOffset();
    CGPoint rest = clampedOffset(o);
    if (rest != o) {
        // Past an edge: spring back to it.
        velocity_ = CGPointZero;
        // Covers a share of the remaining distance in each step. At 1/60 s the share is 0.2, so 50
        // points past the edge become 40. The cap at 1 prevents a long gap from carrying it beyond
        // the edge.
        CGFloat k = std::min(1.0, dt * 12);
        CGPoint n{o.x + (rest.x - o.x) * k, o.y + (rest.y - o.y) * k};
        // The steps keep shrinking and would take long to arrive, so the last half point is
        // jumped.
        if (std::fabs(rest.x - n.x) < 0.5 && std::fabs(rest.y - n.y) < 0.5) n = rest;
        setContentOffset(n);
        if (n == rest) finishDeceleration();
        return;
    }
    // The rate applies per millisecond, and the power adapts it to the length of the step. A rate
    // of 0.998 keeps about 97 percent over 1/60 s, so 1000 points per second become about 967.
    CGFloat keep = std::pow(decelerationRate_, dt * 1000);
    velocity_.x *= keep;
    velocity_.y *= keep;
    if (std::hypot(velocity_.x, velocity_.y) < kRestSpeed) {
        finishDeceleration();
        return;
    }
    CGPoint n{o.x + velocity_.x * dt, o.y + velocity_.y * dt};
    CGPoint clamped = clampedOffset(n);
    if (clamped != n && !bounces_) {
        n = clamped;
        velocity_ = CGPointZero;
    } else if (clamped != n) {
        // Overshoot a little, then spring back.
        CGFloat limit = bounds().size.height / 8;
        n.x = std::clamp(n.x, clamped.x - limit, clamped.x + limit);
        n.y = std::clamp(n.y, clamped.y - limit, clamped.y + limit);
        velocity_ = CGPointZero;
    }
    setContentOffset(n);
    // Reached when the content stopped at an edge without bouncing. After an overshoot the offset
    // is still out of range and the timer goes on.
    if (velocity_ == CGPointZero && clampedOffset(n) == n) finishDeceleration();
}

void UIScrollView::finishDeceleration() {
    // The state is saved and then cleared before the delegate is called, so a scroll started from
    // the callback is not wiped out here.
    bool wasAnimating = animating_;
    bool wasDecelerating = decelerating_;
    if (timer_) timer_->invalidate();
    timer_.reset();
    animating_ = false;
    decelerating_ = false;
    velocity_ = CGPointZero;
    setTrackingMode(false);
    auto d = delegate();
    if (!d) return;
    // One callback at most is sent, and the end of an animation takes precedence over that of a
    // deceleration.
    if (wasAnimating)
        d->scrollViewDidEndScrollingAnimation(this);
    else if (wasDecelerating)
        d->scrollViewDidEndDecelerating(this);
}
