// Geometry and subview helpers on views: edges and sizes of the frame, the
// bounds centre, subviews by index, clearing and centring subviews, a tap
// recogniser in one call, and a view from an interface file (a code builder
// registered with the bundles under the file's name).
#pragma once

#include <memory>
#include <string>

#include "platform/value.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UIView.h"

class NSObject;

namespace UIView_x {

// The platform's not-found index.
inline constexpr long NSNotFound = 0x7fffffffffffffffL;

// The first top-level object of the interface file of that name in the main
// bundle, built with the owner, when it is a view; null otherwise.
std::shared_ptr<UIView> viewWithNib(const std::string& nibName, const std::shared_ptr<NSObject>& owner);

float left(const UIView& view);
float top(const UIView& view);
float width(const UIView& view);
float height(const UIView& view);
// left + width, top + height.
float right(const UIView& view);
float bottom(const UIView& view);
CGSize size(const UIView& view);

// Change the origin only; the size stays.
void setLeft(UIView& view, float x);
void setTop(UIView& view, float y);
// Moves the view so that its right (bottom) edge lies at the value.
void setRight(UIView& view, float right);
void setBottom(UIView& view, float bottom);
void setPosition(UIView& view, CGPoint origin);
// Moves the frame by the point's x and y.
void offset(UIView& view, CGPoint by);
// Change the size only; the origin stays.
void setWidth(UIView& view, float width);
void setHeight(UIView& view, float height);
void setSize(UIView& view, CGSize size);

// (bounds width / 2, bounds height / 2); the bounds origin is not added.
CGPoint boundsCenter(const UIView& view);

// The subview at the index; null below 0 or past the last.
std::shared_ptr<UIView> viewAtIndex(const UIView& view, long index);
// The subview's index; NSNotFound when it is no subview.
long indexOfView(const UIView& view, const UIView* subview);
// Removes every subview.
void clearSubviews(UIView& view);
// Puts the subviews side by side without gaps, the row centred horizontally
// and each subview centred vertically.
void layoutSubviewsInCenter(UIView& view);

// A tap recogniser with the target and action, added to the view.
template <class T, class C, class R>
std::shared_ptr<UITapGestureRecognizer> addTapGestureRecognizer(UIView& view, const std::shared_ptr<T>& target,
                                                                void (C::*action)(R&)) {
    auto recognizer = std::make_shared<UITapGestureRecognizer>(target, action);
    view.addGestureRecognizer(recognizer);
    return recognizer;
}
template <class T, class C>
std::shared_ptr<UITapGestureRecognizer> addTapGestureRecognizer(UIView& view, const std::shared_ptr<T>& target,
                                                                void (C::*action)()) {
    auto recognizer = std::make_shared<UITapGestureRecognizer>(target, action);
    view.addGestureRecognizer(recognizer);
    return recognizer;
}

}  // namespace UIView_x
