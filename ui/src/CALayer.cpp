/*
 * Holds a layer's look and passes changes on to the view that owns it, if there is one. Clipping,
 * background and opacity live in the owning view when it exists and in the layer's own fields
 * otherwise; the remaining properties stay in the layer, and their setters ask the view to redraw.
 */
#include "ui/CALayer.h"

#include <algorithm>

#include "ui/UIView.h"

void CALayer::changed() {
    if (owner_) owner_->setNeedsDisplay();
}

void CALayer::setCornerRadius(CGFloat r) {
    // Negative sizes become 0, here and for the border width and shadow radius.
    cornerRadius_ = std::max<CGFloat>(0, r);
    changed();
}
void CALayer::setBorderWidth(CGFloat w) {
    borderWidth_ = std::max<CGFloat>(0, w);
    changed();
}
void CALayer::setBorderColor(std::shared_ptr<UIColor> c) {
    borderColor_ = std::move(c);
    changed();
}
void CALayer::setShadowColor(std::shared_ptr<UIColor> c) {
    shadowColor_ = std::move(c);
    changed();
}
void CALayer::setShadowOpacity(float o) {
    shadowOpacity_ = std::clamp(o, 0.0f, 1.0f);
    changed();
}
void CALayer::setShadowOffset(CGSize o) {
    shadowOffset_ = o;
    changed();
}
void CALayer::setShadowRadius(CGFloat r) {
    shadowRadius_ = std::max<CGFloat>(0, r);
    changed();
}
void CALayer::setMask(std::shared_ptr<CALayer> mask) {
    mask_ = std::move(mask);
    changed();
}
// Read from the view, so a change made there shows here too.
bool CALayer::masksToBounds() const { return owner_ ? owner_->clipsToBounds() : masksToBounds_; }
void CALayer::setMasksToBounds(bool on) {
    if (owner_) {
        owner_->setClipsToBounds(on);
    } else {
        masksToBounds_ = on;
    }
}
void CALayer::setFrame(CGRect f) {
    // Only the layer's own frame changes; the owning view is not moved.
    frame_ = f;
    changed();
}
void CALayer::setBackgroundColor(std::shared_ptr<UIColor> c) {
    if (owner_) {
        owner_->setBackgroundColor(std::move(c));
        return;
    }
    backgroundColor_ = std::move(c);
}
void CALayer::setOpacity(float o) {
    if (owner_) {
        owner_->setAlpha(o);
        return;
    }
    // Only a layer without a view gets here, so there is nothing to redraw; 1.5 is stored as 1.
    opacity_ = std::clamp(o, 0.0f, 1.0f);
}
