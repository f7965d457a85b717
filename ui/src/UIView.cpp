/*
 * Implements the view tree: geometry, hierarchy, layout, coordinate conversion, hit testing and
 * focus. A parent owns its children through subviews_, while superview_ is a plain back pointer
 * that has to be cleared or reset whenever a child leaves. Position is stored as bounds_, center_
 * and transform_, and the frame is computed from them. Changes only set flags and notify ui_pass;
 * layoutIfNeeded later walks down the flagged branches. The order of subviews_ runs from back to
 * front, which hit testing follows in reverse.
 */
#include "ui/UIView.h"

#include <algorithm>
#include <cmath>

#include "ui/UIGestureRecognizer.h"
#include "ui/UIWindow.h"
#include "ui_pass.h"

UIView::UIView() : UIView(CGRectZero) {}

UIView::UIView(CGRect frame) {
    frame = CGRectStandardize(frame);
    bounds_ = CGRect{{0, 0}, frame.size};
    center_ = CGPoint{frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2};
    ui_pass::requestLayout();
}

// Children and recognizers are shared and may outlive this view, so their plain pointers back to
// it are cleared.
UIView::~UIView() {
    for (auto& sub : subviews_) sub->superview_ = nullptr;
    for (auto& r : recognizers_) r->setViewInternal(nullptr);
}

// Gives null when no shared_ptr owns the view, which includes the time during its constructor and
// destructor.
std::shared_ptr<UIView> UIView::sharedView() { return std::static_pointer_cast<UIView>(weak_from_this().lock()); }

std::shared_ptr<const UIView> UIView::sharedView() const {
    return std::static_pointer_cast<const UIView>(weak_from_this().lock());
}

// Geometry

CGRect UIView::frame() const {
    // The rectangle is built around 0 because the transform acts about the centre; the origin of
    // bounds_ plays no part. Size 100 x 50 centred at (60, 40) gives the frame (10, 15, 100, 50);
    // turned by 90 degrees it becomes (35, -10, 50, 100).
    const CGRect local{{-bounds_.size.width / 2, -bounds_.size.height / 2}, bounds_.size};
    CGRect r = CGAffineTransformIsIdentity(transform_) ? local : CGRectApplyAffineTransform(local, transform_);
    r.origin.x += center_.x;
    r.origin.y += center_.y;
    return r;
}

void UIView::setFrame(CGRect f) {
    f = CGRectStandardize(f);
    center_ = CGPoint{f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
    // Under a transform the frame is only a bounding box, from which the size cannot simply be
    // read back, so just the centre moves. Otherwise the bounds origin is kept, which preserves
    // any scrolled position.
    if (CGAffineTransformIsIdentity(transform_)) {
        setBounds(CGRect{bounds_.origin, f.size});
    }
    ui_pass::markDirty();
}

void UIView::setBounds(CGRect b) {
    b = CGRectStandardize(b);
    const CGRect old = bounds_;
    // The new bounds must be stored before boundsSizeChanged runs, because resizeSubviews compares
    // bounds_ with the old size. A change of origin alone asks for layout but leaves the
    // children's frames as they are.
    bounds_ = b;
    if (old.size != b.size) boundsSizeChanged(old.size);
    if (old.origin != b.origin) setNeedsLayout();
    ui_pass::markDirty();
}

void UIView::setCenter(CGPoint c) {
    center_ = c;
    ui_pass::markDirty();
}

void UIView::setTransform(const CGAffineTransform& t) {
    transform_ = t;
    ui_pass::markDirty();
}

void UIView::boundsSizeChanged(CGSize oldSize) {
    resizeSubviews(oldSize);
    setNeedsLayout();
    setNeedsDisplay();
}

namespace {

// Shares a change of the superview's extent among the flexible parts of one
// axis (the leading margin, the size, the trailing margin) in proportion to
// their current lengths, or evenly when they are all 0.
void autoresizeAxis(CGFloat& start, CGFloat& size, CGFloat oldExtent, CGFloat delta, bool flexStart, bool flexSize,
                    bool flexEnd) {
    // With no flexible part, the leading margin and the size stay fixed and the trailing margin
    // absorbs the change.
    const int count = int(flexStart) + int(flexSize) + int(flexEnd);
    if (count == 0 || delta == 0) return;
    const CGFloat end = oldExtent - start - size;
    const CGFloat total = (flexStart ? start : 0) + (flexSize ? size : 0) + (flexEnd ? end : 0);
    // The trailing margin's share is never stored, as it follows from the other two. With start
    // 10, size 60, old extent 100, both margins flexible and a delta of 40, the margins 10 and 30
    // share the change as 10 and 30, so start becomes 20.
    CGFloat dStart = 0, dSize = 0;
    if (total != 0) {
        if (flexStart) dStart = delta * start / total;
        if (flexSize) dSize = delta * size / total;
    } else {
        if (flexStart) dStart = delta / count;
        if (flexSize) dSize = delta / count;
    }
    start += dStart;
    size += dSize;
}

}  // namespace

void UIView::resizeSubviews(CGSize oldSize) {
    if (!autoresizesSubviews_) return;
    const CGFloat dw = bounds_.size.width - oldSize.width;
    const CGFloat dh = bounds_.size.height - oldSize.height;
    for (auto& sub : subviews_) {
        const unsigned m = sub->autoresizingMask_;
        if (m == UIViewAutoresizingNone) continue;
        CGRect f = sub->frame();
        autoresizeAxis(f.origin.x, f.size.width, oldSize.width, dw, m & UIViewAutoresizingFlexibleLeftMargin,
                       m & UIViewAutoresizingFlexibleWidth, m & UIViewAutoresizingFlexibleRightMargin);
        autoresizeAxis(f.origin.y, f.size.height, oldSize.height, dh, m & UIViewAutoresizingFlexibleTopMargin,
                       m & UIViewAutoresizingFlexibleHeight, m & UIViewAutoresizingFlexibleBottomMargin);
        // Shrinking can push a length below 0: a flexible width of 80 with a delta of -100 gives
        // -20. Without the limit, setFrame would standardize that into a positive width at a
        // shifted origin.
        f.size.width = std::max<CGFloat>(0, f.size.width);
        f.size.height = std::max<CGFloat>(0, f.size.height);
        // If the child's size changes, setFrame resizes its own children in turn, so the change
        // travels down the tree.
        sub->setFrame(f);
    }
}

// Hierarchy

std::shared_ptr<UIView> UIView::superview() const { return superview_ ? superview_->sharedView() : nullptr; }

// Walks up to the root and returns null when that is not a window. A window returns itself.
UIWindow* UIView::window() const {
    const UIView* v = this;
    while (v->superview_) v = v->superview_;
    return dynamic_cast<UIWindow*>(const_cast<UIView*>(v));
}

void UIView::notifyWindowChange(UIWindow* oldWindow, UIWindow* newWindow, bool did) {
    if (did) {
        didMoveToWindow();
    } else {
        willMoveToWindow(newWindow);
    }
    // The callbacks may add or remove subviews, so the loop runs over a copy that also keeps the
    // children alive.
    const auto subs = subviews_;
    for (const auto& sub : subs) sub->notifyWindowChange(oldWindow, newWindow, did);
}

// Flags the ancestors so that layoutIfNeeded can find this view from the top. The walk stops at
// the first ancestor already flagged, relying on those above it being flagged too.
void UIView::markLayoutPath() {
    for (UIView* v = superview_; v && !v->childNeedsLayout_; v = v->superview_) v->childNeedsLayout_ = true;
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
    insertSubview(view, static_cast<long>(subviews_.size()));
}

// Adds a view or moves it here from another parent. Null, the view itself and its own ancestors
// are ignored, since the last two would close a loop in the tree.
void UIView::insertSubview(const std::shared_ptr<UIView>& view, long index) {
    if (!view || view.get() == this || isDescendantOfView(view.get())) return;
    std::shared_ptr<UIView> keep = view;  // the reference may point into a vector changed below
    if (keep->superview_ == this) {
        auto it = std::find(subviews_.begin(), subviews_.end(), keep);
        const long from = static_cast<long>(it - subviews_.begin());
        subviews_.erase(it);
        // The index was counted with the view still in place, so positions behind it drop by one.
        // Moving A in [A, B, C] to index 2 becomes index 1 after the erase and gives [B, A, C].
        if (index > from) --index;
        index = std::clamp<long>(index, 0, static_cast<long>(subviews_.size()));
        subviews_.insert(subviews_.begin() + index, keep);
        ui_pass::markDirty();
        return;
    }
    // Both windows are read before the tree changes, because the later comparisons need the state
    // from before the move.
    UIWindow* oldWindow = keep->window();
    UIWindow* newWindow = window();
    keep->willMoveToSuperview(this);
    if (oldWindow != newWindow) keep->notifyWindowChange(oldWindow, newWindow, false);
    if (UIView* old = keep->superview_) {
        old->willRemoveSubview(keep.get());
        old->subviews_.erase(std::find(old->subviews_.begin(), old->subviews_.end(), keep));
        old->setNeedsLayout();
    }
    // Clamped only now, as the callbacks above may have changed the number of subviews.
    index = std::clamp<long>(index, 0, static_cast<long>(subviews_.size()));
    subviews_.insert(subviews_.begin() + index, keep);
    keep->superview_ = this;
    // A view outside a window cannot hold focus, so moving into a tree without one forces editing
    // to end within the moved branch.
    if (oldWindow != newWindow && !newWindow) keep->endEditing(true);
    keep->didMoveToSuperview();
    if (oldWindow != newWindow) keep->notifyWindowChange(oldWindow, newWindow, true);
    didAddSubview(keep.get());
    // Repeated after linking so that the flag reaches the new ancestors, even if the view was
    // already marked in its old tree.
    keep->setNeedsLayout();
    setNeedsLayout();
    ui_pass::markDirty();
}

// Takes the sibling's index, which pushes the sibling one place forward. If the sibling is not a
// child here, the view goes to the front instead.
void UIView::insertSubviewBelow(const std::shared_ptr<UIView>& view, const UIView* sibling) {
    for (size_t i = 0; i < subviews_.size(); ++i) {
        if (subviews_[i].get() == sibling) return insertSubview(view, static_cast<long>(i));
    }
    addSubview(view);
}

void UIView::insertSubviewAbove(const std::shared_ptr<UIView>& view, const UIView* sibling) {
    for (size_t i = 0; i < subviews_.size(); ++i) {
        if (subviews_[i].get() == sibling) {
            // Past the sibling, counted after the view leaves its place when it is already here.
            long index = static_cast<long>(i) + 1;
            return insertSubview(view, index);
        }
    }
    addSubview(view);
}

void UIView::bringSubviewToFront(const UIView* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& s) { return s.get() == view; });
    if (it == subviews_.end()) return;
    // Rotating moves the one view to the end and keeps the order of the others; the end of the
    // vector is the front.
    std::rotate(it, it + 1, subviews_.end());
    ui_pass::markDirty();
}

void UIView::sendSubviewToBack(const UIView* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& s) { return s.get() == view; });
    if (it == subviews_.end()) return;
    std::rotate(subviews_.begin(), it, it + 1);
    ui_pass::markDirty();
}

void UIView::exchangeSubviewAtIndex(long i1, long i2) {
    const long n = static_cast<long>(subviews_.size());
    if (i1 < 0 || i2 < 0 || i1 >= n || i2 >= n) return;
    std::swap(subviews_[i1], subviews_[i2]);
    ui_pass::markDirty();
}

void UIView::removeFromSuperview() {
    UIView* parent = superview_;
    if (!parent) return;
    // The parent's vector may hold the last reference, so erasing the entry could destroy this
    // view in the middle of the method.
    std::shared_ptr<UIView> keep = sharedView();
    UIWindow* oldWindow = window();
    willMoveToSuperview(nullptr);
    if (oldWindow) notifyWindowChange(oldWindow, nullptr, false);
    parent->willRemoveSubview(this);
    // Searched for only after the callbacks, which may have changed the vector and would
    // invalidate an earlier iterator.
    auto it = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                           [&](const auto& s) { return s.get() == this; });
    if (it != parent->subviews_.end()) {
        if (!keep) keep = *it;
        parent->subviews_.erase(it);
    }
    // Cleared before endEditing and the did callbacks, so that they see the view already detached.
    superview_ = nullptr;
    if (oldWindow) endEditing(true);
    didMoveToSuperview();
    if (oldWindow) notifyWindowChange(oldWindow, nullptr, true);
    parent->setNeedsLayout();
    ui_pass::markDirty();
}

// A view counts as its own descendant, which endEditing relies on when the focused view is the one
// it was called on.
bool UIView::isDescendantOfView(const UIView* view) const {
    for (const UIView* v = this; v; v = v->superview_) {
        if (v == view) return true;
    }
    return false;
}

// Searches depth first, starting with this view, so the first match in back-to-front order wins
// when tags repeat.
UIView* UIView::viewWithTag(long tag) const {
    if (tag_ == tag) return const_cast<UIView*>(this);
    for (const auto& sub : subviews_) {
        if (UIView* found = sub->viewWithTag(tag)) return found;
    }
    return nullptr;
}

// Appearance

void UIView::setAlpha(CGFloat alpha) {
    alpha_ = std::clamp<CGFloat>(alpha, 0, 1);
    ui_pass::markDirty();
}

void UIView::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    // Hiding a view also takes focus away from anything inside it.
    if (hidden) endEditing(true);
    ui_pass::markDirty();
}

void UIView::setBackgroundColor(std::shared_ptr<UIColor> color) {
    backgroundColor_ = std::move(color);
    ui_pass::markDirty();
}

void UIView::setClipsToBounds(bool on) {
    clipsToBounds_ = on;
    ui_pass::markDirty();
}

void UIView::setContentMode(UIViewContentMode mode) {
    contentMode_ = mode;
    setNeedsDisplay();
}

// Layout

void UIView::setNeedsLayout() {
    // Only records the request; the work happens in layoutIfNeeded, so several calls before it
    // lead to one pass.
    needsLayout_ = true;
    markLayoutPath();
    ui_pass::requestLayout();
}

void UIView::layoutIfNeeded() {
    // Layout code may request layout again, so the loop runs until nothing is flagged. The limit
    // of 16 rounds stops views that ask again every time.
    for (int round = 0; round < 16 && (needsLayout_ || childNeedsLayout_); ++round) {
        if (needsLayout_) {
            // Cleared before the call so that a request made inside layoutSubviews survives for
            // the next round. The child flag below is cleared ahead of its loop for the same
            // reason.
            needsLayout_ = false;
            layoutSubviews();
            ui_pass::markDirty();
        }
        childNeedsLayout_ = false;
        const auto subs = subviews_;
        for (const auto& sub : subs) {
            // Laying out one child may remove another from this view, so the parent is checked
            // again before each call.
            if (sub->superview_ == this && (sub->needsLayout_ || sub->childNeedsLayout_)) sub->layoutIfNeeded();
        }
    }
}

// The default answer is the current size, so sizeToFit changes nothing unless a subclass computes
// its own.
CGSize UIView::sizeThatFits(CGSize) const { return bounds_.size; }

void UIView::sizeToFit() {
    const CGSize fit = sizeThatFits(bounds_.size);
    // Going through the frame keeps the top left corner in place, where resizing the bounds alone
    // would keep the centre.
    CGRect f = frame();
    f.size = fit;
    setFrame(f);
}

// Drawing

void UIView::drawRect(CGRect) {}

void UIView::setNeedsDisplay() {
    needsDisplay_ = true;
    ui_pass::markDirty();
}

// The rectangle is ignored, and the whole view is marked for redrawing.
void UIView::setNeedsDisplayInRect(CGRect) { setNeedsDisplay(); }

// Converting

CGPoint UIView::pointToSuperview(CGPoint p) const {
    // The point is taken relative to the middle of the bounds, because the transform acts there.
    // With bounds (0, 100, 100, 50) and centre (60, 40), the point (10, 110) becomes (-40, -15)
    // and then (20, 25).
    CGPoint q{p.x - bounds_.origin.x - bounds_.size.width / 2, p.y - bounds_.origin.y - bounds_.size.height / 2};
    if (!CGAffineTransformIsIdentity(transform_)) q = CGPointApplyAffineTransform(q, transform_);
    return CGPoint{center_.x + q.x, center_.y + q.y};
}

// Undoes pointToSuperview step by step in reverse: first the centre, then the transform, then the
// bounds offset.
CGPoint UIView::pointFromSuperview(CGPoint p) const {
    CGPoint q{p.x - center_.x, p.y - center_.y};
    if (!CGAffineTransformIsIdentity(transform_))
        q = CGPointApplyAffineTransform(q, CGAffineTransformInvert(transform_));
    return CGPoint{q.x + bounds_.origin.x + bounds_.size.width / 2, q.y + bounds_.origin.y + bounds_.size.height / 2};
}

// Root space: a window's tree maps to screen points (through the window's own
// frame); a tree without a window maps to its root's coordinates.
CGPoint UIView::toRootSpace(CGPoint p, const UIView** root) const {
    const UIView* v = this;
    for (; v->superview_; v = v->superview_) p = v->pointToSuperview(p);
    if (dynamic_cast<const UIWindow*>(v)) p = v->pointToSuperview(p);
    if (root) *root = v;
    return p;
}

// The parents are collected on the way up but applied from the root down, since each step expects
// a point in the space of the view above it.
CGPoint UIView::fromRootSpace(CGPoint p) const {
    std::vector<const UIView*> chain;
    const UIView* v = this;
    for (; v->superview_; v = v->superview_) chain.push_back(v);
    if (dynamic_cast<const UIWindow*>(v)) p = v->pointFromSuperview(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->pointFromSuperview(p);
    return p;
}

CGPoint UIView::convertPointToView(CGPoint point, const UIView* view) const {
    if (view == this) return point;
    const UIView* root = nullptr;
    const CGPoint r = toRootSpace(point, &root);
    // A null target means this view's window. Without a window the point stays in the coordinates
    // of the tree's root.
    if (!view) {
        view = window();
        if (!view) return r;
    }
    return view->fromRootSpace(r);
}

CGPoint UIView::convertPointFromView(CGPoint point, const UIView* view) const {
    if (view == this) return point;
    if (!view) {
        view = window();
        if (!view) {
            return fromRootSpace(point);
        }
    }
    // Both conversions meet in root space, which for windows means screen points, so views in two
    // different windows can be converted too.
    return fromRootSpace(view->toRootSpace(point, nullptr));
}

CGRect UIView::convertRectToView(CGRect rect, const UIView* view) const {
    rect = CGRectStandardize(rect);
    // A rotation can make any corner the outermost one, so all four are converted and the result
    // is the box around them. A 10 x 20 rectangle turned by 90 degrees comes out as 20 x 10.
    const CGPoint corners[4] = {rect.origin,
                                {rect.origin.x + rect.size.width, rect.origin.y},
                                {rect.origin.x, rect.origin.y + rect.size.height},
                                {rect.origin.x + rect.size.width, rect.origin.y + rect.size.height}};
    // The null rectangle is the neutral start for a union; a zero rectangle would pull the origin
    // into the result.
    CGRect out = CGRectNull;
    for (const CGPoint& c : corners) {
        const CGPoint p = convertPointToView(c, view);
        out = CGRectUnion(out, CGRect{p, {0, 0}});
    }
    return out;
}

CGRect UIView::convertRectFromView(CGRect rect, const UIView* view) const {
    rect = CGRectStandardize(rect);
    const CGPoint corners[4] = {rect.origin,
                                {rect.origin.x + rect.size.width, rect.origin.y},
                                {rect.origin.x, rect.origin.y + rect.size.height},
                                {rect.origin.x + rect.size.width, rect.origin.y + rect.size.height}};
    CGRect out = CGRectNull;
    for (const CGPoint& c : corners) {
        const CGPoint p = convertPointFromView(c, view);
        out = CGRectUnion(out, CGRect{p, {0, 0}});
    }
    return out;
}

// Hit testing

bool UIView::pointInside(CGPoint point, UIEvent*) const { return CGRectContainsPoint(bounds_, point); }

// Returns the deepest view under the point, trying the front child first. A hidden, disabled or
// nearly transparent view excludes its whole branch. Since pointInside is tested first, a child's
// part outside its parent's bounds gets no touches, even when it is not clipped.
UIView* UIView::hitTest(CGPoint point, UIEvent* event) {
    if (hidden_ || !userInteractionEnabled_ || alpha_ < 0.01) return nullptr;
    if (!pointInside(point, event)) return nullptr;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        const auto& sub = *it;
        if (UIView* hit = sub->hitTest(sub->pointFromSuperview(point), event)) return hit;
    }
    return this;
}

// Gestures

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
    if (!recognizer) return;
    // A recognizer belongs to one view at a time, so it leaves its old view first. Adding it again
    // to the same view has no effect.
    if (UIView* old = recognizer->view(); old && old != this) old->removeGestureRecognizer(recognizer.get());
    if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) != recognizers_.end()) return;
    recognizers_.push_back(recognizer);
    recognizer->setViewInternal(this);
}

void UIView::removeGestureRecognizer(const UIGestureRecognizer* recognizer) {
    auto it =
        std::find_if(recognizers_.begin(), recognizers_.end(), [&](const auto& r) { return r.get() == recognizer; });
    if (it == recognizers_.end()) return;
    // The vector may hold the last reference, and the recognizer is still needed after the erase
    // to clear its view pointer.
    std::shared_ptr<UIGestureRecognizer> keep = *it;
    recognizers_.erase(it);
    keep->setViewInternal(nullptr);
}

// Responders

UIResponder* UIView::nextResponder() const {
    // When set, viewDelegate_ comes before the superview in the responder chain.
    if (viewDelegate_) return viewDelegate_;
    return superview_;
}

bool UIView::becomeFirstResponder() {
    // Focus requires a window; the text classes call this version after their own checks and stop
    // when it refuses.
    if (!window()) return false;
    return UIResponder::becomeFirstResponder();
}

// Ends editing if the first responder is this view or lies inside it, and returns true when there
// is nothing to end. Without force, a view that may not resign makes it return false.
bool UIView::endEditing(bool force) {
    UIResponder* current = UIResponder::currentFirstResponder();
    auto* view = dynamic_cast<UIView*>(current);
    if (!view || !view->isDescendantOfView(this)) return true;
    if (!force && !view->canResignFirstResponder()) return false;
    view->resignFirstResponder();
    // The qualified call bypasses the override, which may have refused, so a forced end succeeds
    // against the delegate's wish.
    if (force && view->isFirstResponder()) view->UIResponder::resignFirstResponder();
    return true;
}
