/*
 * Stores a touch's points in window coordinates and converts them for a view on request, returning
 * them unconverted without a view or a living window.
 */
#include "ui/UITouch.h"

#include "ui/UIEvent.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"

CGPoint UITouch::locationInView(const UIView* view) const {
    auto window = window_.lock();
    if (!view || !window) return location_;
    return view->convertPointFromView(location_, window.get());
}

CGPoint UITouch::previousLocationInView(const UIView* view) const {
    auto window = window_.lock();
    if (!view || !window) return previous_;
    return view->convertPointFromView(previous_, window.get());
}

void UITouch::setLocationInWindow(CGPoint p, bool keepPrevious) {
    // With keepPrevious false both points start out equal, so a new touch shows no movement.
    previous_ = keepPrevious ? location_ : p;
    location_ = p;
}

UITouchSet UIEvent::touchesForView(const UIView* view) const {
    UITouchSet out;
    for (const auto& t : touches_) {
        if (t->view().get() == view) out.insert(t);
    }
    return out;
}
