// Long presses: a finger held (moving less than allowableMovement) for the
// minimum duration begins the gesture; moves change it, lifting ends it.
#pragma once

#include <memory>

#include "ui/UIGestureRecognizer.h"

// An incomplete type is enough here because the class only holds a shared_ptr to the timer; code
// that calls its methods needs the full definition.
class NSTimer;

class UILongPressGestureRecognizer : public UIGestureRecognizer {
  public:
    using UIGestureRecognizer::UIGestureRecognizer;
    ~UILongPressGestureRecognizer() override;

    double minimumPressDuration() const { return minimumPressDuration_; }
    // Stored as given, without a range check; a timer already held in timer_ is not touched by
    // this call.
    void setMinimumPressDuration(double seconds) { minimumPressDuration_ = seconds; }
    CGFloat allowableMovement() const { return allowableMovement_; }
    void setAllowableMovement(CGFloat points) { allowableMovement_ = points; }
    unsigned numberOfTouchesRequired() const { return touchesRequired_; }
    // Zero is raised to 1, so the required count never drops below one finger; 2 stays 2.
    void setNumberOfTouchesRequired(unsigned n) { touchesRequired_ = n ? n : 1; }

    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

  private:
    void stopTimer();
    double minimumPressDuration_ = 0.5;
    CGFloat allowableMovement_ = 10;
    unsigned touchesRequired_ = 1;
    // Starts zeroed, which is also a valid point, so it cannot tell by itself whether a press is
    // under way.
    CGPoint start_{};
    // Ownership is shared, so letting go of this pointer does not destroy a timer that something
    // else still holds.
    std::shared_ptr<NSTimer> timer_;
};
