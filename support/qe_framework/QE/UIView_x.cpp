/*
 * Reads and changes view geometry and walks direct subviews. The frame setters go through
 * editFrame, which reads the frame, lets a small function alter the copy and assigns it back once,
 * so fields that function leaves alone keep their values. Edges and positions are those of the
 * frame, in the superview's coordinates.
 */
#include "qe_framework/UIView_x.h"

#include <algorithm>
#include <vector>

#include "ui/NSBundle.h"

namespace UIView_x {

namespace {

// Changes the view's frame through one edit of a copy.
template <typename Edit>
void editFrame(UIView& view, Edit edit) {
    CGRect f = view.frame();
    edit(f);
    view.setFrame(f);
}

}  // namespace

std::shared_ptr<UIView> viewWithNib(const std::string& nibName, const std::shared_ptr<NSObject>& owner) {
    std::vector<std::shared_ptr<NSObject>> objects = NSBundle::mainBundle()->loadNibNamed(nibName, owner);
    if (objects.empty()) return nullptr;
    // Only the first object of the nib counts; if it is not a view the cast gives null.
    return std::dynamic_pointer_cast<UIView>(objects.front());
}

float left(const UIView& view) { return static_cast<float>(view.frame().origin.x); }
float top(const UIView& view) { return static_cast<float>(view.frame().origin.y); }
float width(const UIView& view) { return static_cast<float>(view.frame().size.width); }
float height(const UIView& view) { return static_cast<float>(view.frame().size.height); }
float right(const UIView& view) { return left(view) + width(view); }
float bottom(const UIView& view) { return top(view) + height(view); }
CGSize size(const UIView& view) { return view.frame().size; }

void setLeft(UIView& view, float x) {
    editFrame(view, [&](CGRect& f) { f.origin.x = x; });
}

void setTop(UIView& view, float y) {
    editFrame(view, [&](CGRect& f) { f.origin.y = y; });
}

void setRight(UIView& view, float right) {
    // The width stays and the view moves: with width 30, a right edge of 100 puts x at 70.
    editFrame(view, [&](CGRect& f) { f.origin.x = right - f.size.width; });
}

void setBottom(UIView& view, float bottom) {
    editFrame(view, [&](CGRect& f) { f.origin.y = bottom - f.size.height; });
}

void setPosition(UIView& view, CGPoint origin) {
    editFrame(view, [&](CGRect& f) { f.origin = origin; });
}

void offset(UIView& view, CGPoint by) {
    editFrame(view, [&](CGRect& f) {
        f.origin.x += by.x;
        f.origin.y += by.y;
    });
}

void setWidth(UIView& view, float width) {
    editFrame(view, [&](CGRect& f) { f.size.width = width; });
}

void setHeight(UIView& view, float height) {
    editFrame(view, [&](CGRect& f) { f.size.height = height; });
}

void setSize(UIView& view, CGSize size) {
    editFrame(view, [&](CGRect& f) { f.size = size; });
}

CGPoint boundsCenter(const UIView& view) {
    const CGRect b = view.bounds();
    // In the view's own coordinates: bounds of 100 x 40 give (50, 20).
    return CGPoint{b.size.width / 2, b.size.height / 2};
}

std::shared_ptr<UIView> viewAtIndex(const UIView& view, long index) {
    const auto& subviews = view.subviews();
    if (index < 0 || static_cast<size_t>(index) >= subviews.size()) return nullptr;
    return subviews[static_cast<size_t>(index)];
}

long indexOfView(const UIView& view, const UIView* subview) {
    const auto& subviews = view.subviews();
    // Compares by identity among direct subviews; a deeper descendant gives NSNotFound.
    for (size_t i = 0; i < subviews.size(); ++i)
        if (subviews[i].get() == subview) return static_cast<long>(i);
    return NSNotFound;
}

void clearSubviews(UIView& view) {
    // Each removal changes the view's own list, so the loop runs over a copy.
    const std::vector<std::shared_ptr<UIView>> copy = view.subviews();
    for (const auto& subview : copy) subview->removeFromSuperview();
}

// Lays the subviews side by side in list order and centres the row: in a view 100 wide, widths 20
// and 40 sum to 60, x starts at 20 and the centres land at 30 and 60. Subviews wider in total than
// the view make x negative and overhang both sides equally.
void layoutSubviewsInCenter(UIView& view) {
    CGFloat sum = 0;
    for (const auto& subview : view.subviews()) sum += subview->frame().size.width;
    CGFloat x = (view.frame().size.width - sum) / 2;
    const CGFloat y = view.frame().size.height / 2;
    const std::vector<std::shared_ptr<UIView>> copy = view.subviews();
    for (const auto& subview : copy) {
        const CGFloat w = subview->frame().size.width;
        subview->setCenter(CGPoint{x + w / 2, y});
        x += w;
    }
}

}  // namespace UIView_x
