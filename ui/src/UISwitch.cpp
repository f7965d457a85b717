/*
 * A two-state control of fixed size that flips when a touch is lifted inside it and draws itself
 * as a pill with a knob and a word. A frame given to it contributes only its origin. setOn changes
 * the state without notice; the value-changed action comes from the touch path alone.
 */
#include "ui/UISwitch.h"

#include "ui/CGContext.h"

namespace {
constexpr CGSize kSwitchSize{79, 27};
}

UISwitch::UISwitch() : UISwitch(CGRectZero) {}

UISwitch::UISwitch(CGRect frame) : UIControl(CGRect{frame.origin, kSwitchSize}) {
    setOpaque(false);
    onTintColor_ = UIColor::colorWithRed(0.0, 0.5, 0.92, 1);
}

void UISwitch::setFrame(CGRect frame) { UIControl::setFrame(CGRect{frame.origin, kSwitchSize}); }

CGSize UISwitch::sizeThatFits(CGSize) const { return kSwitchSize; }

void UISwitch::setOn(bool on, bool) {
    if (on_ == on) return;
    on_ = on;
    setNeedsDisplay();
}

void UISwitch::setOnTintColor(std::shared_ptr<UIColor> color) {
    // Null restores the default blue, so drawRect can dereference the colour unchecked.
    onTintColor_ = color ? std::move(color) : UIColor::colorWithRed(0.0, 0.5, 0.92, 1);
    setNeedsDisplay();
}

void UISwitch::endTrackingWithTouch(UITouch*, UIEvent*) {
    if (!isTouchInside()) return;
    // The state changes before the action goes out, so receivers read the new one.
    setOn(!on_);
    sendActionsForControlEvents(UIControlEventValueChanged);
}

void UISwitch::drawRect(CGRect) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!ctx) return;
    // The inset keeps the 1-point outline inside the bounds and leaves 78 by 26.
    const CGRect b = CGRectInset(bounds(), 0.5, 0.5);
    const CGFloat r = b.size.height / 2;
    ctx->beginPath();
    ctx->addRoundedRect(b, r);
    ctx->setFillColor(on_ ? *onTintColor_ : *UIColor::colorWithWhite(0.93, 1));
    ctx->fillPath();
    ctx->beginPath();
    ctx->addRoundedRect(b, r);
    ctx->setStrokeColor(*UIColor::colorWithWhite(0.65, 1));
    ctx->setLineWidth(1);
    ctx->strokePath();
    const CGFloat d = b.size.height;
    // With d at 26 the knob starts at x 52.5 when on and 0.5 when off; the label takes the other
    // 52 points.
    const CGRect knob{{on_ ? b.origin.x + b.size.width - d : b.origin.x, b.origin.y}, {d, d}};
    ctx->setFillColor(*UIColor::whiteColor());
    ctx->fillEllipseInRect(knob);
    ctx->setStrokeColor(*UIColor::colorWithWhite(0.6, 1));
    ctx->strokeEllipseInRect(knob);
    TextStyle style;
    style.font = UIFont::boldSystemFontOfSize(14);
    style.alignment = NSTextAlignmentCenter;
    style.numberOfLines = 1;
    const CGRect label{{on_ ? b.origin.x : b.origin.x + d, b.origin.y + (d - 18) / 2}, {b.size.width - d, 18}};
    ctx->setFillColor(on_ ? *UIColor::whiteColor() : *UIColor::colorWithWhite(0.45, 1));
    ctx->drawText(on_ ? "ON" : "OFF", label, style);
}
