// Swipes: a quick move of at least 50 points in an allowed direction
// (mostly straight), within 0.7 s of touching down.
#pragma once

#include "ui/UIGestureRecognizer.h"

// Lets a recognizer be configured with a set of accepted swipe directions and a finger count,
// which its touch overrides work from. Each direction has its own bit, so one unsigned can hold
// several.
enum UISwipeGestureRecognizerDirection : unsigned {
    UISwipeGestureRecognizerDirectionRight = 1u << 0,
    UISwipeGestureRecognizerDirectionLeft = 1u << 1,
    UISwipeGestureRecognizerDirectionUp = 1u << 2,
    UISwipeGestureRecognizerDirectionDown = 1u << 3,
};

class UISwipeGestureRecognizer : public UIGestureRecognizer {
  public:
    using UIGestureRecognizer::UIGestureRecognizer;

    unsigned direction() const { return direction_; }
    // Replaces the whole mask rather than adding to it. Right | Left is 1 | 2 = 3, which is not an
    // enumerator, hence the plain unsigned.
    void setDirection(unsigned directions) { direction_ = directions; }
    unsigned numberOfTouchesRequired() const { return touchesRequired_; }
    // Zero is stored as 1, so the count is at least one.
    void setNumberOfTouchesRequired(unsigned n) { touchesRequired_ = n ? n : 1; }

    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

  private:
    unsigned direction_ = UISwipeGestureRecognizerDirectionRight;
    unsigned touchesRequired_ = 1;
    CGPoint start_{};
    double startTime_ = 0;
};
