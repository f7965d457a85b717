/*
 * Puts itself between the base alert and the caller's delegate: setDelegate() keeps the real one
 * in internalDelegate and registers the alert itself, so each callback passes through here and can
 * be filtered or recorded. On top of that it adds dismissal by timer, a veto before dismissal, a
 * custom view between text and buttons, and a replaced background image. bIsVisible,
 * bIsTimingDismiss and _bDismissByButton carry the state between show(), the timer and the
 * callbacks. An alert has to live in a shared_ptr, as make() arranges, for the delegate and timer
 * hookup to work.
 */
#include "qe_framework/QEAlertView.h"

#include <algorithm>
#include <typeinfo>

#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEProtoCenter.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIImageView.h"

std::shared_ptr<QEAlertView> QEAlertView::make(const std::string& title, const std::string& message,
                                               const std::shared_ptr<UIAlertViewDelegate>& delegate,
                                               const std::string& cancelButtonTitle,
                                               const std::vector<std::string>& otherButtonTitles) {
    auto alert = std::make_shared<QEAlertView>();
    alert->setTitle(title);
    alert->setMessage(message);
    // The cancel button goes in first and its returned index is recorded; an empty title leaves
    // the alert without one.
    if (!cancelButtonTitle.empty()) alert->setCancelButtonIndex(alert->addButtonWithTitle(cancelButtonTitle));
    for (const auto& t : otherButtonTitles) alert->addButtonWithTitle(t);
    alert->setDelegate(delegate);
    return alert;
}

QEAlertView::QEAlertView() = default;

QEAlertView::~QEAlertView() {
    if (timerDismiss_) timerDismiss_->invalidate();
}

const SelectorTable& QEAlertView::selectorTable() const {
    // Chained to the base table, so inherited selectors still resolve while "timerProc:" becomes
    // callable by name for the timer.
    static const SelectorTable table =
        SelectorTable(&UIAlertView::selectorTable()).method("timerProc:", &QEAlertView::timerProc);
    return table;
}

// The result shares ownership with the view but points at its delegate base, so no second
// reference count is created for the same object. It is null while no shared_ptr owns the alert.
std::shared_ptr<UIAlertViewDelegate> QEAlertView::selfAsDelegate() {
    std::shared_ptr<UIView> self = sharedView();
    if (!self) return nullptr;
    return std::shared_ptr<UIAlertViewDelegate>(self, static_cast<UIAlertViewDelegate*>(this));
}

void QEAlertView::setDelegate(const std::shared_ptr<UIAlertViewDelegate>& delegate) {
    internalDelegate = delegate;
    // A null delegate clears the base's delegate too, so the forwarding callbacks below are not
    // registered for nothing.
    UIAlertView::setDelegate(delegate ? selfAsDelegate() : nullptr);
}

void QEAlertView::setBKImage(std::shared_ptr<UIImage> image, UIEdgeInsets capInsets) {
    _imgBK = std::move(image);
    _bkImgInsets = capInsets;
    setNeedsLayout();
}

void QEAlertView::show() {
    auto self = sharedView();
    qe_protoCallRspDirectly(this, QEFrameworkDelegate_qe_willShowAlertView, Value(self));
    bIsVisible = true;
    UIAlertView::show();
}

void QEAlertView::dropTimer() {
    if (timerDismiss_) timerDismiss_->invalidate();
    timerDismiss_.reset();
}

void QEAlertView::showWithDismissTimeout(double seconds) {
    // Zero or negative seconds show the alert without starting a timer.
    if (seconds <= 0) {
        show();
        return;
    }
    // Only one dismissal timer may be pending, or an earlier one could close the alert too soon.
    dropTimer();
    std::shared_ptr<NSObject> self = sharedView();
    timerDismiss_ = NSTimer::scheduledTimerWithTimeInterval(seconds, self, "timerProc:", Value(), false);
    bIsTimingDismiss = true;
    show();
}

// Closes the alert as if the cancel button had been chosen, and does nothing visible if it has
// already gone. The timer is dropped even when the delegate refuses the dismissal, so a refused
// alert stays up and is not tried again.
void QEAlertView::timerProc(const Value&) {
    auto keep = sharedView();
    if (bIsVisible) dismissWithClickedButtonIndex(cancelButtonIndex(), true);
    timerDismiss_.reset();
    bIsTimingDismiss = false;
}

void QEAlertView::dismissWithClickedButtonIndex(long buttonIndex, bool animated) {
    // Holds the alert through the delegate and base calls, any of which may release it; the same
    // pointer goes into the message below.
    auto keep = sharedView();
    if (auto d = std::dynamic_pointer_cast<QEAlertViewDelegate>(internalDelegate.lock())) {
        std::optional<bool> ok = d->alertViewShouldDismissWithButtonIndex(this, buttonIndex);
        // Only an explicit false stops the dismissal. An empty optional means the delegate has no
        // opinion, and a delegate that is not a QEAlertViewDelegate is not asked at all.
        if (ok.has_value() && !*ok) return;
    }
    UIAlertView::dismissWithClickedButtonIndex(buttonIndex, animated);
    qe_protoCallRspDirectly(this, QEFrameworkDelegate_qe_willDismissClickedAlertView,
                            Value(ValueArray{Value(keep), Value(static_cast<int64_t>(buttonIndex))}));
    bIsVisible = false;
    _bDismissByButton = true;
    dropTimer();
}

void QEAlertView::setCustomView(const std::shared_ptr<UIView>& view) {
    if (customView_) customView_->removeFromSuperview();
    customView_ = view;
    if (view) addSubview(view);
    setNeedsLayout();
}

void QEAlertView::layoutSubviews() {
    UIAlertView::layoutSubviews();
    if (customView_) {
        // The title and the message are the alert's first two subviews; the
        // custom view goes below the last text that shows, the rest (the
        // buttons) moves down by its height.
        CGFloat extra = customView_->frame().size.height + 4;
        CGFloat bottom = 0;
        const auto& subs = subviews();
        for (size_t i = 0; i < subs.size(); ++i) {
            const auto& v = subs[i];
            // It is placed after the loop, once the bottom of the text is known.
            if (v == customView_) continue;
            CGRect f = v->frame();
            if (i < 2) {
                // A text of zero height takes no part, so an alert without a message puts the view
                // right below the title.
                if (f.size.height > 0) bottom = std::max(bottom, f.origin.y + f.size.height + 2);
            } else if (typeid(*v) != typeid(UIImageView)) {
                f.origin.y += extra;
                v->setFrame(f);
            }
        }
        CGSize s = customView_->frame().size;
        customView_->setFrame(CGRect{{(bounds().size.width - s.width) / 2, bottom}, s});
    }
    if (!_imgBK) {
        auto config = QEFramework::getConfig();
        std::shared_ptr<UIImage> image = qe_imageNamed(config->imgAlertBK);
        const UIEdgeInsets& in = config->QEVC().sAlertInsets;
        // setBKImage() asks for another layout pass, but that ends there: the next pass finds
        // _imgBK set and skips this block.
        if (image) setBKImage(image, UIEdgeInsets{in.top, in.left, in.bottom, in.right});
        if (!_imgBK) return;
    }
    for (const auto& v : subviews()) {
        // Compares the exact type, so subclasses of UIImageView keep their own image.
        if (typeid(*v) != typeid(UIImageView)) continue;
        auto imageView = std::static_pointer_cast<UIImageView>(v);
        CGSize s = imageView->frame().size;
        imageView->setImage(
            qe_stretchToImageWithCapInsets(_imgBK, _bkImgInsets, CGSize{2 * s.width - 8, 2 * s.height}));
    }
}

void QEAlertView::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    // Marks the dismissal as chosen by a button, which lets the will and did callbacks below
    // through to the delegate.
    _bDismissByButton = true;
    if (auto d = internalDelegate.lock()) d->clickedButtonAtIndex(alertView, buttonIndex);
}

void QEAlertView::alertViewCancel(UIAlertView* alertView) {
    if (auto d = internalDelegate.lock()) d->alertViewCancel(alertView);
}

void QEAlertView::willPresentAlertView(UIAlertView* alertView) {
    _bDismissByButton = false;
    if (auto d = internalDelegate.lock()) d->willPresentAlertView(alertView);
}

void QEAlertView::didPresentAlertView(UIAlertView* alertView) {
    if (auto d = internalDelegate.lock()) d->didPresentAlertView(alertView);
}

void QEAlertView::willDismissWithButtonIndex(UIAlertView* alertView, long buttonIndex) {
    // Without a recorded button choice the delegate does not hear of the dismissal.
    if (!_bDismissByButton) return;
    if (auto d = internalDelegate.lock()) d->willDismissWithButtonIndex(alertView, buttonIndex);
}

void QEAlertView::didDismissWithButtonIndex(UIAlertView* alertView, long buttonIndex) {
    if (!_bDismissByButton) return;
    if (auto d = internalDelegate.lock()) d->didDismissWithButtonIndex(alertView, buttonIndex);
    // Cleared only after the delegate has been told, leaving the alert ready to be shown again.
    _bDismissByButton = false;
    bIsVisible = false;
    bIsTimingDismiss = false;
}

std::optional<bool> QEAlertView::alertViewShouldEnableFirstOtherButton(UIAlertView* alertView) {
    if (auto d = internalDelegate.lock()) {
        if (auto answer = d->alertViewShouldEnableFirstOtherButton(alertView)) return answer;
    }
    // The button stays enabled when the delegate is gone or gives no answer.
    return true;
}
