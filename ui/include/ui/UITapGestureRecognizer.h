// Taps: the number of taps (each within 0.35 s of the last, the finger
// moving less than 10 points) with the number of fingers.
#pragma once

#include <memory>

#include "ui/UIGestureRecognizer.h"

class NSTimer;

class UITapGestureRecognizer : public UIGestureRecognizer {
  public:
    using UIGestureRecognizer::UIGestureRecognizer;
    ~UITapGestureRecognizer() override;

    unsigned numberOfTapsRequired() const { return tapsRequired_; }
    void setNumberOfTapsRequired(unsigned n) { tapsRequired_ = n ? n : 1; }
    unsigned numberOfTouchesRequired() const { return touchesRequired_; }
    void setNumberOfTouchesRequired(unsigned n) { touchesRequired_ = n ? n : 1; }

    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

  private:
    void stopTimer();
    unsigned tapsRequired_ = 1, touchesRequired_ = 1;
    unsigned taps_ = 0;
    CGPoint start_{};
    std::shared_ptr<NSTimer> timer_;
};
