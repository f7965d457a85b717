// Animation: a small animator that slides a player's control view down by
// 157 points, its title view up by 72 and its volume view right by 80 (and
// back), in 0.4 seconds, scaling the gesture view by 2 (or 0.5) when the
// slide completes, with a repeating 10-second timer that asks the delegate
// to hide the views. The hide holds the timer (fire date in the distant
// future), the show sets it to fire 10 seconds from now. The notification
// "controlViewAnimation" with "judge" "YES" or "NO" in its user information
// holds or restarts the timer. The animator keeps no state of its own
// about the views: two hides move them twice as far. A new timer replaces
// the previous one, which is invalidated first, so one timer at most runs.
// Main thread.
#pragma once

#include <memory>

#include "platform/ns_object.h"

class NSNotification;
class NSTimer;
class UIView;

class animationViewDelegate {
  public:
    virtual ~animationViewDelegate() = default;
    virtual void ViewsHideAnimation() = 0;
};

class Animation : public NSObject {
  public:
    static constexpr const char* kNotification = "controlViewAnimation";
    static constexpr double kDuration = 0.4;
    static constexpr double kHideInterval = 10.0;

    // init: observes "controlViewAnimation".
    static std::shared_ptr<Animation> make();
    ~Animation() override;

    void startAnimationTimer();
    void animationHideViews();
    void animationWithViews(UIView* controlView, UIView* titleView, UIView* volumeView, UIView* gestureView);
    void animationWithViews(UIView* controlView, UIView* titleView, UIView* volumeView, UIView* gestureView, bool hide);
    void ViewsAnimationTimerFuture(const NSNotification& notification);

    std::shared_ptr<NSTimer> animationTimer() const { return animationTimer_; }
    void setAnimationTimer(std::shared_ptr<NSTimer> timer) { animationTimer_ = std::move(timer); }
    std::shared_ptr<animationViewDelegate> _animationDelegate() const { return animationDelegate_.lock(); }
    void set_animationDelegate(const std::shared_ptr<animationViewDelegate>& d) { animationDelegate_ = d; }

  private:
    std::shared_ptr<NSTimer> animationTimer_;
    std::weak_ptr<animationViewDelegate> animationDelegate_;
};
