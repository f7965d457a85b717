// QEOverlayViewController: shades a rectangle of the window except for one
// hole (the clip bounds) with four pieces placed above, left of, right of and
// below it. A tap on any piece resigns the registered responder (and takes
// the shade away at once) and tells the delegate. The shade fades in and out
// and is shown in the framework object's window. Main thread.
#pragma once

#include <memory>

#include "ui/UITapGestureRecognizer.h"
#include "ui/UIViewController.h"

class QEOverlayViewController;

class QEOverlayViewControllerDelegate {
  public:
    virtual ~QEOverlayViewControllerDelegate() = default;
    virtual void onOverlayViewTapped(QEOverlayViewController* controller) = 0;
};

class QEOverlayViewController : public UIViewController {
  public:
    QEOverlayViewController();
    // A new controller with its shade pieces.
    static std::shared_ptr<QEOverlayViewController> createObjForMe();

    // The window rectangle (window coordinates) and the hole, relative to
    // the rectangle's origin.
    void showInWindowRect(CGRect windowRect, CGRect clipBounds, bool animated);
    void hide(bool animated);
    // Adds the point to the rectangle's origin.
    static void shiftRectToOrigin(CGPoint origin, CGRect* rect);

    const std::shared_ptr<UIResponder>& responder() const { return responder_; }
    void setResponder(std::shared_ptr<UIResponder> responder) { responder_ = std::move(responder); }
    float alpha() const { return alpha_; }
    void setAlpha(float alpha) { alpha_ = alpha; }
    std::shared_ptr<QEOverlayViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<QEOverlayViewControllerDelegate>& d) { delegate_ = d; }
    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }

    const std::shared_ptr<UIView>& topView() const { return topView_; }
    const std::shared_ptr<UIView>& leftView() const { return leftView_; }
    const std::shared_ptr<UIView>& rightView() const { return rightView_; }
    const std::shared_ptr<UIView>& bottomView() const { return bottomView_; }

    void viewDidLoad() override;
    void viewDidUnload() override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;
    // The recognisers' action.
    void onMaskSubViewTouched(UITapGestureRecognizer& recognizer);

  private:
    std::shared_ptr<UIView> topView_, leftView_, rightView_, bottomView_;
    std::shared_ptr<UITapGestureRecognizer> leftTap_, topTap_, rightTap_, bottomTap_;
    std::shared_ptr<UIView> _retainView;
    std::shared_ptr<UIResponder> responder_;
    float alpha_ = 0.5f;
    std::weak_ptr<QEOverlayViewControllerDelegate> delegate_;
    long tag_ = 0;
    uint64_t generation_ = 0;
};
