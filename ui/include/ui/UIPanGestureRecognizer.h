// Pans: begins once the finger has moved 10 points, changes with every
// move and ends when it lifts. The translation is measured from where the
// finger touched down (or from the last setTranslation).
#pragma once

#include "ui/UIGestureRecognizer.h"

class UIPanGestureRecognizer : public UIGestureRecognizer {
  public:
    using UIGestureRecognizer::UIGestureRecognizer;

    unsigned minimumNumberOfTouches() const { return minimumTouches_; }
    void setMinimumNumberOfTouches(unsigned n) { minimumTouches_ = n ? n : 1; }
    unsigned maximumNumberOfTouches() const { return maximumTouches_; }
    void setMaximumNumberOfTouches(unsigned n) { maximumTouches_ = n; }

    CGPoint translationInView(const UIView* view) const;
    void setTranslation(CGPoint translation, const UIView* view);
    // Points per second in the view's coordinates, from the last moves.
    CGPoint velocityInView(const UIView* view) const;

    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

  private:
    unsigned minimumTouches_ = 1, maximumTouches_ = 1000;
    CGPoint start_{};     // window points
    CGPoint current_{};   // window points
    CGPoint velocity_{};  // window points per second
    double lastTime_ = 0;
};
