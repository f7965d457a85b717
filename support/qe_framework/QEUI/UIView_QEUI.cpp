/*
 * Puts a loading panel over a view and takes it away, and sets shadows and fade transitions on a
 * view's layer. The panel is found again through kQELoadingViewTag, so no pointer needs keeping
 * between show and hide. The shorter show functions all pass through the first one, with no
 * delegate, time-out or text where they take none. Fades are likewise found by the caller's key.
 */
#include "qe_framework/UIView_QEUI.h"

#include <algorithm>

#include "qe_framework/QEActivityIndicatorView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEGIFImageView.h"
#include "ui/CAAnimation.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UIScreen.h"
#include "ui/UIScrollView.h"

std::shared_ptr<QEActivityIndicatorView> qe_showLoadingViewWithTarget(
    UIView* view, const std::shared_ptr<QEActivityIndicatorDelegate>& delegate, double timeout,
    const std::optional<std::string>& text) {
    if (view == nullptr) return nullptr;
    // A panel already there is reused and only its text changes: the new delegate and time-out are
    // ignored and it is not started again. If the tag belongs to some other kind of view, the
    // answer is null and nothing is added.
    if (UIView* tagged = view->viewWithTag(kQELoadingViewTag)) {
        auto overlay = std::dynamic_pointer_cast<QEActivityIndicatorView>(tagged->sharedView());
        if (!overlay) return nullptr;
        overlay->setText(text);
        // Lay the text line out again, so that the panel shows the new text.
        if (overlay->loadingView()) overlay->setLoadingView(overlay->loadingView());
        return overlay;
    }
    auto overlay = std::make_shared<QEActivityIndicatorView>();
    overlay->setTag(kQELoadingViewTag);
    overlay->setBackgroundAlpha(0.5f);
    // The text must be set before setLoadingView, which is where it is laid out.
    overlay->setText(text);

    CGFloat width = 100;
    if (text && !text->empty()) {
        TextStyle style;
        // The same font size as the panel's own label, so the measured width matches what is
        // drawn.
        style.font = UIFont::systemFontOfSize(QEFramework::getConfig()->QEVC().fQEActivityIndicatorViewFontSize);
        style.numberOfLines = 1;
        const CGFloat measured = UITextMeasure(*text, 0, style).width;
        // Text under 80 points fits the default width of 100. Longer text gets 20 points of
        // margin, up to the screen's shorter side less 40: on a 320 by 480 screen, 150 gives 170
        // and 300 gives 280.
        if (measured >= 80) {
            const CGRect screen = UIScreen::mainScreen()->bounds();
            width = std::min(measured + 20, std::min(screen.size.width, screen.size.height) - 40);
        }
    }
    const CGRect b = view->bounds();
    CGRect frame = CGRectMake((b.size.width - width) / 2, (b.size.height - 100) / 2, width, 100);
    // Content coordinates move with scrolling, so the offset is added to centre the panel in the
    // visible part. In a 320 by 480 view scrolled down by 200, a 100 wide panel goes to (110,
    // 390).
    if (auto* scroll = dynamic_cast<UIScrollView*>(view)) {
        frame.origin.x += scroll->contentOffset().x;
        frame.origin.y += scroll->contentOffset().y;
    }
    overlay->setFrame(frame);
    view->addSubview(overlay);

    std::shared_ptr<QEGIFImageView> animation = QECommonKits::createWhiteLoadingAniImageView();
    // Without usable frames no loading view is set, and start() falls back to the platform's
    // spinner.
    if (animation && animation->hasFrames()) {
        animation->setFrame(CGRectMake(0, 0, 42, 42));
        overlay->setLoadingView(animation);
    }
    // Must follow addSubview, because freezing turns off touches on the superview the panel has at
    // that moment.
    overlay->setFrozen(true);
    // Set before start(), which arms the timer only for a value above 0; the delegate is held
    // weakly, so the caller must keep it alive.
    overlay->setTimeout(timeout);
    if (delegate) overlay->setDelegate(delegate);
    overlay->start();
    return overlay;
}

std::shared_ptr<QEActivityIndicatorView> qe_showLoadingViewWithTarget(
    UIView* view, const std::shared_ptr<QEActivityIndicatorDelegate>& delegate, double timeout) {
    return qe_showLoadingViewWithTarget(view, delegate, timeout, std::nullopt);
}

std::shared_ptr<QEActivityIndicatorView> qe_showLoadingViewWithText(UIView* view,
                                                                    const std::optional<std::string>& text) {
    return qe_showLoadingViewWithTarget(view, nullptr, 0, text);
}

std::shared_ptr<QEActivityIndicatorView> qe_showLoadingView(UIView* view) {
    return qe_showLoadingViewWithTarget(view, nullptr, 0, std::nullopt);
}

void qe_hideLoadingView(UIView* view) {
    if (view == nullptr) return;
    // The cast gives null both for no tagged view and for one of another class, so hiding without
    // a panel does nothing. Otherwise stop() gives the view its touches back and fades the panel
    // out.
    if (auto* overlay = dynamic_cast<QEActivityIndicatorView*>(view->viewWithTag(kQELoadingViewTag))) overlay->stop();
}

void qe_applyBarSharowWithOffset(UIView& view, CGSize offset, float opacity, std::shared_ptr<UIColor> color) {
    view.layer()->setShadowOffset(offset);
    view.layer()->setShadowOpacity(opacity);
    view.layer()->setShadowColor(std::move(color));
}

void qe_applyBarShadow(UIView& view) {
    qe_applyBarSharowWithOffset(view, CGSizeMake(0, QEFramework::getConfig()->QEVC().fBarShadowHeight), 0.4f,
                                UIColor::blackColor());
}

// Zero opacity is what hides the shadow; its colour stays on the layer.
void qe_removeBarShadow(UIView& view) {
    view.layer()->setShadowOffset(CGSizeMake(0, 0));
    view.layer()->setShadowOpacity(0);
}

void qe_applyDefaultShadow(UIView& view) {
    view.layer()->setShadowColor(UIColor::blackColor());
    view.layer()->setShadowOffset(CGSizeMake(1, 1));
    view.layer()->setShadowOpacity(0.2f);
}

void qe_applyFadeAnimationWithKey(UIView& view, const std::string& key, float duration) {
    // Drops a fade still running under this key, so that the new one starts afresh.
    view.layer()->removeAnimationForKey(key);
    auto fade = CATransition::animation();
    fade->type = kCATransitionFade;
    fade->duration = duration;
    view.layer()->addAnimation(fade, key);
}

void qe_removeFadeAnimationWithKey(UIView& view, const std::string& key) { view.layer()->removeAnimationForKey(key); }
