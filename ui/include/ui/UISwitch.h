// An on/off switch (79x27 points whatever frame it is given). A tap
// toggles it and sends UIControlEventValueChanged; setOn sends nothing.
#pragma once

#include "ui/UIControl.h"

class UISwitch : public UIControl {
  public:
    UISwitch();
    explicit UISwitch(CGRect frame);

    bool isOn() const { return on_; }
    void setOn(bool on, bool animated = false);
    std::shared_ptr<UIColor> onTintColor() const { return onTintColor_; }
    void setOnTintColor(std::shared_ptr<UIColor> color);

    void setFrame(CGRect frame) override;
    CGSize sizeThatFits(CGSize size) const override;
    void endTrackingWithTouch(UITouch* touch, UIEvent* event) override;
    void drawRect(CGRect rect) override;

  private:
    bool on_ = false;
    std::shared_ptr<UIColor> onTintColor_;
};
