/*
 * Slides a player's views out and back by shifting their frames, and keeps a repeating timer that
 * asks for them to be hidden. A firing of the timer only tells the delegate; the views move when
 * animationWithViews is called, which also puts the timer's next firing off or sets it again. The
 * notification handler does the same to the timer without moving a view.
 */
#include "player/Animation.h"

#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "ui/CGAffineTransform.h"
#include "ui/UIView.h"

namespace {

// A null view is skipped, so a caller may pass just the views it has.
void moveBy(UIView* v, float dx, float dy) {
    if (!v) return;
    CGRect f = v->frame();
    f.origin.x += dx;
    f.origin.y += dy;
    v->setFrame(f);
}

}  // namespace

std::shared_ptr<Animation> Animation::make() {
    // Registering needs the shared pointer, which does not exist yet inside a constructor.
    auto a = std::shared_ptr<Animation>(new Animation());
    NSNotificationCenter::defaultCenter().addObserver(a, &Animation::ViewsAnimationTimerFuture, kNotification);
    return a;
}

Animation::~Animation() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    if (animationTimer_) animationTimer_->invalidate();
}

void Animation::startAnimationTimer() {
    // The previous timer ends before its replacement starts.
    if (animationTimer_) animationTimer_->invalidate();
    // The animator owns the timer, so a strong capture would make a cycle and keep the destructor
    // from running.
    std::weak_ptr<NSObject> weak = weak_from_this();
    animationTimer_ = NSTimer::timerWithTimeInterval(kHideInterval, true, [weak](NSTimer&) {
        if (auto self = std::static_pointer_cast<Animation>(weak.lock())) self->animationHideViews();
    });
    RunLoop::main().addTimer(animationTimer_, RunLoopMode::Default);
}

void Animation::animationHideViews() {
    if (auto d = animationDelegate_.lock()) d->ViewsHideAnimation();
}

void Animation::animationWithViews(UIView* controlView, UIView* titleView, UIView* volumeView, UIView* gestureView) {
    animationWithViews(controlView, titleView, volumeView, gestureView, true);
}

void Animation::animationWithViews(UIView* controlView, UIView* titleView, UIView* volumeView, UIView* gestureView,
                                   bool hide) {
    const float sign = hide ? 1.0f : -1.0f;
    // Held weakly because the completion runs after the slide, when the view may be gone.
    std::weak_ptr<UIView> gesture = gestureView ? gestureView->sharedView() : nullptr;
    const float scale = hide ? 2.0f : 0.5f;
    UIView::animateWithDuration(
        kDuration,
        [=] {
            moveBy(controlView, 0, 157 * sign);
            moveBy(titleView, 0, -72 * sign);
            moveBy(volumeView, 80 * sign, 0);
        },
        [gesture, scale](bool) {
            if (auto g = gesture.lock()) g->setTransform(CGAffineTransformScale(g->transform(), scale, scale));
        });
    if (animationTimer_) {
        // Parking the timer rather than invalidating it lets a later show set the same one going
        // again.
        animationTimer_->setFireDate(hide ? NSTimer::kDistantFuture : RunLoop::main().now() + kHideInterval);
    }
}

void Animation::ViewsAnimationTimerFuture(const NSNotification& n) {
    if (!animationTimer_) return;
    const Value judge = n.userInfo().objectForKey("judge");
    // A missing value, or text other than YES and NO, leaves the fire date as it is.
    if (!judge.isString()) return;
    if (judge.stringValue() == "YES") {
        animationTimer_->setFireDate(NSTimer::kDistantFuture);
    } else if (judge.stringValue() == "NO") {
        animationTimer_->setFireDate(RunLoop::main().now() + kHideInterval);
    }
}
