// The framework's navigation controller. On top of the platform's it gives
// every pushed screen a skinned back button titled with the previous
// screen's title (or "返回"), ignores pushes and pops while an animated
// transition runs, lets the screen being popped and the delegate hear of the
// pop beforehand, and lays a transparent button over the bar's title area: a
// tap there scrolls the top screen to its top and is reported. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIButton.h"
#include "ui/UINavigationController.h"

class QENavigationController;

// The caller's delegate, and what a pushed screen may implement (a screen
// adopts this protocol to hear of its pop and of title taps). Every method
// optional.
class QENavigationControllerDelegate : public UINavigationControllerDelegate {
  public:
    // controller:willPopFromNavigationController:
    virtual void controller(UIViewController* /*controller*/, QENavigationController* /*nav*/) {}
    virtual void onNaviTitleViewTapped(QENavigationController* /*nav*/) {}
};

class QENavigationController : public UINavigationController, private UINavigationControllerDelegate {
  public:
    QENavigationController();
    // The controller with the framework's bar (QENavigationBar) and its root
    // screen; its own platform delegate.
    static std::shared_ptr<QENavigationController> make(const std::shared_ptr<UIViewController>& root);

    // Stores the caller's delegate; the platform delegate is the controller
    // itself while one is set, else none.
    void setDelegate(const std::shared_ptr<QENavigationControllerDelegate>& delegate);
    std::shared_ptr<QENavigationControllerDelegate> delegate() const { return internalDelegate.lock(); }
    // Does not touch the platform delegate.
    void setInternalDelegate(const std::shared_ptr<QENavigationControllerDelegate>& delegate) {
        internalDelegate = delegate;
    }

    void pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated) override;
    std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated) override;
    std::vector<std::shared_ptr<UIViewController>> popToRootViewControllerAnimated(bool animated) override;

    // The back buttons' action: pops, animated.
    void backBtnPressed();
    // The title button's action.
    void onNaviTitleViewTapped();
    // Places the title button for the screen now on top.
    void updateFakeTitleView(UIViewController* controller);

    std::shared_ptr<UIButton> fakeTitleView;
    bool bIsAnimating = false;
    std::weak_ptr<QENavigationControllerDelegate> internalDelegate;

  private:
    void willShowViewController(UINavigationController* nav, UIViewController* controller, bool animated) override;
    void didShowViewController(UINavigationController* nav, UIViewController* controller, bool animated) override;
    std::shared_ptr<UINavigationControllerDelegate> platformSelf();
    void setUpTitleButton();
};
