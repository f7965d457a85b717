// One finger on the screen, from touch-down to lift or cancel. Locations are
// kept in the window's coordinates.
#pragma once

#include <memory>
#include <vector>

#include "platform/ns_object.h"
#include "ui/CGGeometry.h"

class UIView;
class UIWindow;
class UIGestureRecognizer;

enum UITouchPhase {
    UITouchPhaseBegan,
    UITouchPhaseMoved,
    UITouchPhaseStationary,
    UITouchPhaseEnded,
    UITouchPhaseCancelled,
};

class UITouch : public NSObject {
  public:
    UITouch() = default;

    // In the view's coordinates (the window's for a null view).
    CGPoint locationInView(const UIView* view) const;
    CGPoint previousLocationInView(const UIView* view) const;

    std::shared_ptr<UIView> view() const { return view_.lock(); }
    std::shared_ptr<UIWindow> window() const { return window_.lock(); }
    UITouchPhase phase() const { return phase_; }
    unsigned tapCount() const { return tapCount_; }
    double timestamp() const { return timestamp_; }
    // The recognisers that receive this touch (those of the hit view and its
    // ancestors that accepted it).
    const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

    // Set by the touch input.
    void setPhase(UITouchPhase phase) { phase_ = phase; }
    void setView(const std::shared_ptr<UIView>& view) { view_ = view; }
    void setWindow(const std::shared_ptr<UIWindow>& window) { window_ = window; }
    void setLocationInWindow(CGPoint p, bool keepPrevious);
    CGPoint locationInWindow() const { return location_; }
    void setTapCount(unsigned n) { tapCount_ = n; }
    void setTimestamp(double t) { timestamp_ = t; }
    std::vector<std::shared_ptr<UIGestureRecognizer>>& mutableGestureRecognizers() { return recognizers_; }
    // False once a recogniser took the touch over and the view was told it was cancelled.
    bool isDeliveredToView() const { return deliveredToView_; }
    void setDeliveredToView(bool on) { deliveredToView_ = on; }

  private:
    std::weak_ptr<UIView> view_;
    std::weak_ptr<UIWindow> window_;
    UITouchPhase phase_ = UITouchPhaseBegan;
    CGPoint location_, previous_;
    unsigned tapCount_ = 1;
    double timestamp_ = 0;
    bool deliveredToView_ = true;
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
};
