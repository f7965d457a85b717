/*
 * Draws a rounded overlay panel with a spinner and an optional line of text, and shows or hides it
 * with an optional fade and timeout. start() supplies a default spinner if none was set, fades in
 * and arms a one-shot timer; stop() gives touch input back to the parent, fades out and takes the
 * view off its parent. A timeout runs dismissIfTimeout(), which goes through stop() before it
 * tells the delegate. The view must be owned by a shared_ptr, because the fades and the timer
 * reach it through weak_from_this().
 */
#include "qe_framework/QEActivityIndicatorView.h"

#include <algorithm>

#include "platform/run_loop.h"
#include "qe_framework/QEFramework.h"
#include "ui/CGContext.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIFont.h"
#include "ui/UIScreen.h"

namespace {

std::shared_ptr<UIFont> panelFont() {
    return UIFont::systemFontOfSize(QEFramework::getConfig()->QEVC().fQEActivityIndicatorViewFontSize);
}

}  // namespace

QEActivityIndicatorView::QEActivityIndicatorView() {
    setBackgroundColor(UIColor::clearColor());
    setOpaque(false);
    _textLabel = std::make_shared<UILabel>();
    _textLabel->setBackgroundColor(UIColor::clearColor());
    _textLabel->setTextColor(UIColor::whiteColor());
    _textLabel->setFont(panelFont());
    _textLabel->setTextAlignment(NSTextAlignmentCenter);
}

QEActivityIndicatorView::~QEActivityIndicatorView() {
    delegate_.reset();
    if (_timer) _timer->invalidate();
}

// Lays out from the bounds as they are at the call. With a height of 100 and text 16 high, the
// label starts at y = 100 - 16 - 12 = 72 and the view's centre moves up from 50 to 42. Passing
// null just takes the current view away, and the next start() then makes a default spinner.
void QEActivityIndicatorView::setLoadingView(std::shared_ptr<UIView> view) {
    if (loadingView_) loadingView_->removeFromSuperview();
    _textLabel->removeFromSuperview();
    const CGFloat W = bounds().size.width, H = bounds().size.height;
    if (text_ && !text_->empty()) {
        TextStyle style;
        style.font = panelFont();
        style.numberOfLines = 1;
        const CGSize ts = UITextMeasure(*text_, 0, style);
        _textLabel->setText(*text_);
        const CGRect screen = UIScreen::mainScreen()->bounds();
        const CGFloat m = std::min(screen.size.width, screen.size.height);
        // The shorter screen side makes the test independent of rotation: at 320 points, text
        // wider than 260 gets the inset frame.
        if (ts.width + 60 > m)
            _textLabel->setFrame(CGRectMake(5, H - ts.height - 12, W - 20, ts.height));
        else
            _textLabel->setFrame(CGRectMake(0, H - ts.height - 12, W, ts.height));
        if (view) view->setCenter(CGPointMake(W / 2, H / 2 - ts.height / 2));
    } else if (view) {
        view->setCenter(CGPointMake(W / 2, H / 2));
    }
    addSubview(_textLabel);
    if (view) addSubview(view);
    loadingView_ = std::move(view);
}

void QEActivityIndicatorView::setFrozen(bool frozen) {
    frozen_ = frozen;
    if (UIView* parent = superviewPtr()) parent->setUserInteractionEnabled(!frozen);
}

void QEActivityIndicatorView::start() {
    if (!loadingView_) {
        auto spinner = std::make_shared<UIActivityIndicatorView>(style_ == 1 ? UIActivityIndicatorViewStyleWhite
                                                                             : UIActivityIndicatorViewStyleGray);
        setLoadingView(spinner);
    }
    if (auto spinner = std::dynamic_pointer_cast<UIActivityIndicatorView>(loadingView_)) spinner->startAnimating();
    if (transitionEnabled_) {
        setAlpha(0);
        std::weak_ptr<NSObject> weak = weak_from_this();
        UIView::animateWithDuration(0.3, [weak] {
            if (auto self = std::static_pointer_cast<QEActivityIndicatorView>(weak.lock())) self->setAlpha(1);
        });
    }
    // A repeated start() replaces the running timer; otherwise the panel would close at the old
    // deadline.
    if (_timer) {
        _timer->invalidate();
        _timer.reset();
    }
    if (timeout_ > 0) {
        std::weak_ptr<NSObject> weak = weak_from_this();
        _timer = NSTimer::scheduledTimerWithTimeInterval(timeout_, false, [weak](NSTimer&) {
            if (auto self = std::static_pointer_cast<QEActivityIndicatorView>(weak.lock())) self->dismissIfTimeout();
        });
    }
}

void QEActivityIndicatorView::stop() {
    // Has to come before the removal, since the parent that setFrozen() blocked is found through
    // superviewPtr().
    if (frozen_) {
        if (UIView* parent = superviewPtr()) parent->setUserInteractionEnabled(true);
    }
    if (transitionEnabled_) {
        std::weak_ptr<NSObject> weak = weak_from_this();
        UIView::animateWithDuration(
            0.3,
            [weak] {
                if (auto self = std::static_pointer_cast<QEActivityIndicatorView>(weak.lock())) self->setAlpha(0);
            },
            [weak](bool) {
                if (auto self = std::static_pointer_cast<QEActivityIndicatorView>(weak.lock())) {
                    self->removeFromSuperview();
                    // The fade left the alpha at 0, so a later start() without a transition would
                    // show nothing if it were not put back.
                    self->setAlpha(1);
                }
            });
    } else {
        removeFromSuperview();
    }
    if (_timer) {
        _timer->invalidate();
        _timer.reset();
    }
}

void QEActivityIndicatorView::dismissIfTimeout() {
    // Kept alive while the delegate hears of it.
    std::shared_ptr<NSObject> keep = weak_from_this().lock();
    // The timer and the parent's input are already restored when the delegate is called, so it may
    // call start() again from there.
    stop();
    if (auto delegate = delegate_.lock()) delegate->activityIndicator(this, timeout_);
}

bool QEActivityIndicatorView::timeoutPending() const { return _timer && _timer->isValid(); }

void QEActivityIndicatorView::drawRect(CGRect /*rect*/) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (ctx == nullptr) return;
    // Saving the state keeps the panel's alpha and fill colour from reaching whatever is drawn
    // next in this context.
    ctx->saveGState();
    ctx->setAlpha(backgroundAlpha_);
    ctx->setFillColor(style_ == 1 ? *UIColor::blackColor() : *UIColor::whiteColor());
    ctx->beginPath();
    ctx->addRoundedRect(CGRectMake(0, 0, bounds().size.width, bounds().size.height), backgroundRadius_);
    ctx->fillPath();
    ctx->restoreGState();
}
