/*
 * Darkens a window area around a rectangular opening, using four black views placed above, left,
 * right and below it. The views and their tap recognizers are made when the controller's view
 * loads, and are added straight to the window when shown. Showing and hiding both advance
 * generation_, so the end of an older fade-out cannot remove views that have since been shown
 * again. A tap on any of the four views goes to one handler, which can close the overlay and then
 * informs the delegate.
 */
#include "qe_framework/QEOverlayViewController.h"

#include <algorithm>

#include "qe_framework/QEFramework.h"
#include "ui/UIColor.h"
#include "ui/UIWindow.h"

QEOverlayViewController::QEOverlayViewController() : _retainView(std::make_shared<UIView>()) {}

std::shared_ptr<QEOverlayViewController> QEOverlayViewController::createObjForMe() {
    return std::make_shared<QEOverlayViewController>();
}

void QEOverlayViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    _retainView->addSubview(view());
    auto self = std::static_pointer_cast<QEOverlayViewController>(shared_from_this());
    auto piece = [] {
        auto v = std::make_shared<UIView>();
        v->setBackgroundColor(UIColor::blackColor());
        return v;
    };
    topView_ = piece();
    leftView_ = piece();
    rightView_ = piece();
    bottomView_ = piece();
    // Each view gets a recognizer of its own, because a gesture recognizer can be attached to only
    // one view at a time.
    leftTap_ = std::make_shared<UITapGestureRecognizer>(self, &QEOverlayViewController::onMaskSubViewTouched);
    topTap_ = std::make_shared<UITapGestureRecognizer>(self, &QEOverlayViewController::onMaskSubViewTouched);
    rightTap_ = std::make_shared<UITapGestureRecognizer>(self, &QEOverlayViewController::onMaskSubViewTouched);
    bottomTap_ = std::make_shared<UITapGestureRecognizer>(self, &QEOverlayViewController::onMaskSubViewTouched);
    topView_->addGestureRecognizer(topTap_);
    leftView_->addGestureRecognizer(leftTap_);
    rightView_->addGestureRecognizer(rightTap_);
    bottomView_->addGestureRecognizer(bottomTap_);
}

void QEOverlayViewController::viewDidUnload() {
    // After this the members are null until the view loads again, which is why hide tests each one
    // before using it.
    topView_.reset();
    leftView_.reset();
    rightView_.reset();
    bottomView_.reset();
    leftTap_.reset();
    topTap_.reset();
    rightTap_.reset();
    bottomTap_.reset();
    UIViewController::viewDidUnload();
}

std::optional<bool> QEOverlayViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    return o == UIInterfaceOrientationPortrait;
}

// Moves the rectangle in place, from coordinates relative to the overlay to those of the window. A
// null pointer is ignored.
void QEOverlayViewController::shiftRectToOrigin(CGPoint origin, CGRect* rect) {
    if (rect == nullptr) return;
    rect->origin.x += origin.x;
    rect->origin.y += origin.y;
}

// W is the covered area in window coordinates and C the opening relative to W. With W at (0, 20),
// 320 by 460, and C at (10, 100), 300 by 200, the window frames are: top at (0, 20), 320 by 100;
// left at (0, 120), 10 by 200; right at (310, 120), 10 by 200; bottom starting at y = 320.
void QEOverlayViewController::showInWindowRect(CGRect W, CGRect C, bool animated) {
    // Asking for the view first makes it load if needed, and viewDidLoad creates the four pieces
    // used below.
    view()->setFrame(W);
    const CGRect V = view()->bounds();
    CGRect top = V;
    // An opening that begins above or left of the area would give a negative size, so the top and
    // left pieces are held at 0.
    top.size.height = std::max<CGFloat>(0, C.origin.y);
    CGRect left = CGRectMake(V.origin.x, C.origin.y, std::max<CGFloat>(0, C.origin.x), C.size.height);
    CGRect right =
        CGRectMake(C.origin.x + C.size.width, C.origin.y, V.size.width - (C.origin.x + C.size.width), C.size.height);
    CGRect bottom = V;
    bottom.origin.y = C.origin.y + C.size.height;
    const std::shared_ptr<UIView> pieces[] = {topView_, leftView_, rightView_, bottomView_};
    CGRect* frames[] = {&top, &left, &right, &bottom};
    for (int i = 0; i < 4; ++i) {
        shiftRectToOrigin(W.origin, frames[i]);
        pieces[i]->setFrame(*frames[i]);
    }
    // Starting from 0 gives the fade its full range. Without animation, fadeIn sets the final
    // opacity at once.
    for (const auto& p : pieces) p->setAlpha(0);
    if (std::shared_ptr<UIWindow> window = QEFramework::getObj()->window()) {
        for (const auto& p : {leftView_, topView_, rightView_, bottomView_}) window->addSubview(p);
    }
    ++generation_;  // a hide under way no longer takes the pieces away
    const float to = alpha_;
    auto fadeIn = [top = topView_, left = leftView_, right = rightView_, bottom = bottomView_, to] {
        for (const auto& p : {top, left, right, bottom}) p->setAlpha(to);
    };
    if (animated)
        UIView::animateWithDuration(0.3, fadeIn);
    else
        fadeIn();
}

void QEOverlayViewController::hide(bool animated) {
    const std::shared_ptr<UIView> order[] = {leftView_, topView_, rightView_, bottomView_};
    if (!animated) {
        // Advancing the number also cancels the clean-up of an animated hide still running, as the
        // views are removed right here.
        ++generation_;
        for (const auto& p : order)
            if (p) p->removeFromSuperview();
        return;
    }
    // If this hide takes number 5 and a show during the fade makes it 6, the completion sees the
    // mismatch and leaves the views in place.
    const uint64_t generation = ++generation_;
    std::weak_ptr<QEOverlayViewController> weakSelf =
        std::static_pointer_cast<QEOverlayViewController>(shared_from_this());
    UIView::animateWithDuration(
        0.3,
        [order] {
            for (const auto& p : order)
                if (p) p->setAlpha(0);
        },
        [weakSelf, generation, order](bool) {
            auto self = weakSelf.lock();
            if (!self || self->generation_ != generation) return;
            for (const auto& p : order) {
                if (!p) continue;
                p->removeFromSuperview();
                // The fade left the views fully transparent, so their normal opacity is put back
                // once they are off the window.
                p->setAlpha(self->alpha_);
            }
        });
}

void QEOverlayViewController::onMaskSubViewTouched(UITapGestureRecognizer&) {
    // Held for the call: the delegate may let go of the controller.
    auto self = shared_from_this();
    // With a responder set, a tap ends its input and removes the overlay without a fade. Without
    // one the overlay stays up, and closing it is left to the delegate, which is told in both
    // cases.
    if (responder_) {
        responder_->resignFirstResponder();
        hide(false);
    }
    if (auto d = delegate_.lock()) d->onOverlayViewTapped(this);
}
