// A slider: a value between a minimum and a maximum, set by dragging the
// thumb. While a finger drags it, the main run loop runs in its tracking
// mode (default-mode timers and delayed performs wait). Continuous sliders
// send UIControlEventValueChanged on every move, others once at the end.
#pragma once

#include <map>

#include "ui/UIControl.h"
#include "ui/UIImage.h"

class UISlider : public UIControl {
  public:
    UISlider();
    explicit UISlider(CGRect frame);
    ~UISlider() override;

    float value() const { return value_; }
    void setValue(float value, bool animated = false);
    float minimumValue() const { return minimum_; }
    void setMinimumValue(float v);
    float maximumValue() const { return maximum_; }
    void setMaximumValue(float v);
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool on) { continuous_ = on; }

    void setThumbImage(std::shared_ptr<UIImage> image, unsigned state);
    std::shared_ptr<UIImage> thumbImageForState(unsigned state) const;
    void setMinimumTrackImage(std::shared_ptr<UIImage> image, unsigned state);
    std::shared_ptr<UIImage> minimumTrackImageForState(unsigned state) const;
    void setMaximumTrackImage(std::shared_ptr<UIImage> image, unsigned state);
    std::shared_ptr<UIImage> maximumTrackImageForState(unsigned state) const;

    CGRect trackRectForBounds(CGRect bounds) const;
    CGRect thumbRectForBounds(CGRect bounds, CGRect trackRect, float value) const;

    bool beginTrackingWithTouch(UITouch* touch, UIEvent* event) override;
    bool continueTrackingWithTouch(UITouch* touch, UIEvent* event) override;
    void endTrackingWithTouch(UITouch* touch, UIEvent* event) override;
    void cancelTrackingWithEvent(UIEvent* event) override;
    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;

  private:
    CGSize thumbSize() const;
    void moveTo(UITouch* touch);
    void stopTracking();
    float value_ = 0, minimum_ = 0, maximum_ = 1;
    bool continuous_ = true;
    bool trackingMode_ = false;
    CGFloat grabOffset_ = 0;
    std::map<unsigned, std::shared_ptr<UIImage>> thumbImages_, minTrackImages_, maxTrackImages_;
};
