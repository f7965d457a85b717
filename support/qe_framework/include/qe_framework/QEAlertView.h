// QEAlertView: the framework's alert, a platform alert view with a skinned
// background, a dismissal after a time-out, a visible flag and user data, a
// delegate veto on dismissal and two hooks through the protocol centre
// (qe_willShowAlertView:, qe_willDismissClickedAlertView:).
//
// The alert is its own platform delegate and keeps the caller's delegate
// weakly as internalDelegate. The platform's callbacks are forwarded to it;
// the two dismiss callbacks only while the dismissal under way was caused by
// a button (a tap or dismissWithClickedButtonIndex), so an alert that the
// platform ends by itself forwards nothing and stays marked visible.
// Made with make(), since it hands itself to the platform as delegate.
// Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"
#include "ui/UIAlertView.h"
#include "ui/UIGeometry.h"

class NSTimer;
class UIImage;

// The framework's delegate: the platform's protocol plus the veto.
class QEAlertViewDelegate : public UIAlertViewDelegate {
  public:
    // alertView:shouldDismissWithButtonIndex:; nullopt: not implemented.
    virtual std::optional<bool> alertViewShouldDismissWithButtonIndex(UIAlertView* /*alertView*/,
                                                                      long /*buttonIndex*/) {
        return std::nullopt;
    }
};

class QEAlertView : public UIAlertView, public UIAlertViewDelegate {
  public:
    // The platform's initialiser: the cancel button (when the title is not
    // empty) is button 0, the others follow; the delegate goes through
    // setDelegate.
    static std::shared_ptr<QEAlertView> make(const std::string& title, const std::string& message,
                                             const std::shared_ptr<UIAlertViewDelegate>& delegate,
                                             const std::string& cancelButtonTitle,
                                             const std::vector<std::string>& otherButtonTitles);
    QEAlertView();
    ~QEAlertView() override;

    // Stores the caller's delegate as internalDelegate; the platform delegate
    // becomes the alert itself, or nil for a nil delegate.
    void setDelegate(const std::shared_ptr<UIAlertViewDelegate>& delegate);
    std::shared_ptr<UIAlertViewDelegate> delegate() const { return internalDelegate.lock(); }
    // Only the internal delegate, not the platform delegate.
    void setInternalDelegate(const std::shared_ptr<UIAlertViewDelegate>& delegate) { internalDelegate = delegate; }

    // setBKImage:capInsets: the next layout uses them.
    void setBKImage(std::shared_ptr<UIImage> image, UIEdgeInsets capInsets);
    const std::shared_ptr<UIImage>& bkImage() const { return _imgBK; }

    // Sends qe_willShowAlertView:, marks the alert visible and shows it.
    void show() override;
    // A time-out of 0 or less is a plain show; otherwise a pending time-out is
    // replaced by one of these seconds.
    void showWithDismissTimeout(double seconds);
    // The delegate's veto, then the platform's dismissal, the hook
    // qe_willDismissClickedAlertView:, the flags and the time-out dropped.
    void dismissWithClickedButtonIndex(long buttonIndex, bool animated) override;
    // The time-out's action.
    void timerProc(const Value& timer);

    // The platform's positioning of title, message and buttons, then the
    // skin: every direct subview of exactly the image-view class shows the
    // background image stretched to twice its width less 8 by twice its
    // height. Without a skin image the subviews keep the platform's look.
    void layoutSubviews() override;

    // A view shown inside the alert below its texts (the message box's
    // custom view): the alert grows by the view's height plus 4 and the
    // buttons move down by as much.
    void setCustomView(const std::shared_ptr<UIView>& view);
    const std::shared_ptr<UIView>& customView() const { return customView_; }

    const SelectorTable& selectorTable() const override;

    bool bIsVisible = false;
    bool bIsTimingDismiss = false;
    Value userData;
    std::weak_ptr<UIAlertViewDelegate> internalDelegate;
    // The pending time-out (tests).
    const std::shared_ptr<NSTimer>& timerDismiss() const { return timerDismiss_; }

    // The platform's callbacks, each forwarded to internalDelegate by the
    // rules of the class comment.
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;
    void alertViewCancel(UIAlertView* alertView) override;
    void willPresentAlertView(UIAlertView* alertView) override;
    void didPresentAlertView(UIAlertView* alertView) override;
    void willDismissWithButtonIndex(UIAlertView* alertView, long buttonIndex) override;
    void didDismissWithButtonIndex(UIAlertView* alertView, long buttonIndex) override;
    std::optional<bool> alertViewShouldEnableFirstOtherButton(UIAlertView* alertView) override;

  private:
    std::shared_ptr<UIAlertViewDelegate> selfAsDelegate();
    void dropTimer();

    std::shared_ptr<UIImage> _imgBK;
    UIEdgeInsets _bkImgInsets{};
    bool _bDismissByButton = false;
    std::shared_ptr<NSTimer> timerDismiss_;
    std::shared_ptr<UIView> customView_;
};
