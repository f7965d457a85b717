/*
 * Turns the touches on a view into control events and sends them to the actions registered for
 * them. Each action carries a mask of event bits, and send matches those masks against the bits a
 * touch handler has collected. The touch handlers bring the tracking flags and the highlight up to
 * date first and call send afterwards, so an action sees the new state. Changes of the enabled,
 * selected or highlighted flag end in stateChanged, which asks for both a redraw and a new layout.
 */
#include "ui/UIControl.h"

#include <algorithm>

#include "ui/UIGestureRecognizer.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UITouch.h"

namespace {
// How far outside its bounds a finger still counts as inside a control.
constexpr CGFloat kTrackingMargin = 70;
}  // namespace

UIControl::UIControl() : UIControl(CGRectZero) {}
UIControl::UIControl(CGRect frame) : UIView(frame) {}

void UIControl::add(const void* target, unsigned events, std::function<void(UIControl*, UIEvent*)> call) {
    if (events == 0) return;
    actions_.push_back(Action{target, events, std::move(call)});
}

// A null target matches every action. The given bits are cleared from each match, and an action
// goes away once it has no bits left: removing 0x1 from a mask of 0x41 keeps the action with 0x40.
void UIControl::removeTarget(const void* target, unsigned events) {
    for (auto it = actions_.begin(); it != actions_.end();) {
        if (target == nullptr || it->target == target) {
            it->events &= ~events;
            if (it->events == 0) {
                it = actions_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

unsigned UIControl::allControlEvents() const {
    unsigned all = 0;
    for (const auto& a : actions_) all |= a.events;
    return all;
}

// Actions reached this way get a null event, so an action has to allow for one.
void UIControl::sendActionsForControlEvents(unsigned events) { send(events, nullptr); }

void UIControl::send(unsigned events, UIEvent* event) {
    std::shared_ptr<UIView> keep = sharedView();  // an action may remove the control
    // The loop runs over a copy because an action may add or remove targets, which would
    // invalidate iterators into actions_. An action removed during the send is therefore still
    // called by it.
    const auto actions = actions_;
    // In the order of the event bits, each event's actions in the order added.
    for (unsigned bit = 0; bit < 32; ++bit) {
        const unsigned e = 1u << bit;
        if (!(events & e)) continue;
        for (const auto& a : actions) {
            if (a.events & e) a.call(this, event);
        }
    }
}

unsigned UIControl::state() const {
    unsigned s = UIControlStateNormal;
    if (highlighted_) s |= UIControlStateHighlighted;
    if (!enabled_) s |= UIControlStateDisabled;
    if (selected_) s |= UIControlStateSelected;
    return s;
}

void UIControl::setEnabled(bool on) {
    if (enabled_ == on) return;
    enabled_ = on;
    // Cleared directly and not through setHighlighted, so that disabling a highlighted control
    // calls stateChanged once and not twice.
    if (!on) highlighted_ = false;
    stateChanged();
}

void UIControl::setSelected(bool on) {
    if (selected_ == on) return;
    selected_ = on;
    stateChanged();
}

void UIControl::setHighlighted(bool on) {
    if (highlighted_ == on) return;
    highlighted_ = on;
    stateChanged();
}

void UIControl::setContentHorizontalAlignment(UIControlContentHorizontalAlignment a) {
    hAlign_ = a;
    setNeedsLayout();
}

void UIControl::setContentVerticalAlignment(UIControlContentVerticalAlignment a) {
    vAlign_ = a;
    setNeedsLayout();
}

void UIControl::stateChanged() {
    setNeedsDisplay();
    setNeedsLayout();
}

bool UIControl::beginTrackingWithTouch(UITouch*, UIEvent*) { return true; }
bool UIControl::continueTrackingWithTouch(UITouch*, UIEvent*) { return true; }
void UIControl::endTrackingWithTouch(UITouch*, UIEvent*) {}
void UIControl::cancelTrackingWithEvent(UIEvent*) {}

// Negative insets grow the rectangle: a control 100 wide and 40 high accepts points from -70 to
// 170 across and from -70 to 110 down.
bool UIControl::insideWithMargin(CGPoint p) const {
    return CGRectContainsPoint(CGRectInset(bounds(), -kTrackingMargin, -kTrackingMargin), p);
}

void UIControl::touchesBegan(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_ || touches.empty()) return;
    UITouch* touch = touches.begin()->get();
    touchInside_ = true;
    // The answer affects tracking_ alone. After false the later tracking hooks are skipped, but
    // the highlight and the touch events carry on.
    tracking_ = beginTrackingWithTouch(touch, event);
    setHighlighted(true);
    unsigned events = UIControlEventTouchDown;
    if (touch->tapCount() > 1) events |= UIControlEventTouchDownRepeat;
    send(events, event);
}

void UIControl::touchesMoved(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_ || touches.empty()) return;
    UITouch* touch = touches.begin()->get();
    // The previous answer is kept so that crossing the margin adds an enter or exit bit to the
    // plain drag event, once for each crossing.
    const bool wasInside = touchInside_;
    touchInside_ = insideWithMargin(touch->locationInView(this));
    setHighlighted(touchInside_);
    if (tracking_) tracking_ = continueTrackingWithTouch(touch, event);
    unsigned events = touchInside_ ? UIControlEventTouchDragInside : UIControlEventTouchDragOutside;
    if (wasInside != touchInside_) events |= touchInside_ ? UIControlEventTouchDragEnter : UIControlEventTouchDragExit;
    send(events, event);
}

void UIControl::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_ || touches.empty()) return;
    UITouch* touch = touches.begin()->get();
    touchInside_ = insideWithMargin(touch->locationInView(this));
    if (tracking_) endTrackingWithTouch(touch, event);
    tracking_ = false;
    setHighlighted(false);
    send(touchInside_ ? UIControlEventTouchUpInside : UIControlEventTouchUpOutside, event);
    touchInside_ = false;
}

// There is no check of enabled_ here, so a control that was disabled during a touch still drops
// its tracking state.
void UIControl::touchesCancelled(const UITouchSet&, UIEvent* event) {
    if (tracking_) cancelTrackingWithEvent(event);
    tracking_ = false;
    touchInside_ = false;
    setHighlighted(false);
    send(UIControlEventTouchCancel, event);
}

// Refuses a one-finger single tap that belongs to another view. UIGestureRecognizer::mayBegin asks
// the view that was hit, and a refusal makes the recogniser fail before it can cancel the touch,
// so the control still sends its touch-up event. The control's own recognisers and multiple taps
// pass.
bool UIControl::gestureRecognizerShouldBegin(UIGestureRecognizer* recognizer) {
    auto* tap = dynamic_cast<UITapGestureRecognizer*>(recognizer);
    if (tap && tap->view() != this && tap->numberOfTapsRequired() == 1 && tap->numberOfTouchesRequired() == 1) {
        return false;
    }
    return true;
}
