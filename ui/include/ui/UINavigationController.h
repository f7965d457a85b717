// A stack of controllers under a navigation bar. push and pop move between
// them with the life cycle calls (the leaving controller's
// viewWillDisappear, the coming one's viewWillAppear, then after the 0.35 s
// animation or at once the did-calls) and the delegate's will/did show. A
// push or pop asked for while an animated one runs is ignored, as on the
// platform. The appearance calls are made only while the navigation
// controller's own view is shown.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ui/UINavigationBar.h"
#include "ui/UIViewController.h"

class UINavigationController;

class UINavigationControllerDelegate {
  public:
    virtual ~UINavigationControllerDelegate() = default;
    virtual void willShowViewController(UINavigationController* /*nav*/, UIViewController* /*controller*/,
                                        bool /*animated*/) {}
    virtual void didShowViewController(UINavigationController* /*nav*/, UIViewController* /*controller*/,
                                       bool /*animated*/) {}
};

class UINavigationController : public UIViewController, public UINavigationBarDelegate {
  public:
    // The navigation controller with its root controller.
    static std::shared_ptr<UINavigationController> make(const std::shared_ptr<UIViewController>& root);
    UINavigationController();
    ~UINavigationController() override;

    // The bar made for every new navigation controller (a process-wide hook
    // for a bar subclass; null: UINavigationBar).
    static void setNavigationBarFactory(std::function<std::shared_ptr<UINavigationBar>()> factory);

    std::shared_ptr<UINavigationControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UINavigationControllerDelegate>& delegate) { delegate_ = delegate; }

    const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return stack_; }
    virtual void setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers, bool animated = false);
    std::shared_ptr<UIViewController> topViewController() const;
    // The top one, or what it presents.
    std::shared_ptr<UIViewController> visibleViewController() const;

    virtual void pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated);
    // The popped controller; null at the root or during a transition.
    virtual std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated);
    virtual std::vector<std::shared_ptr<UIViewController>> popToRootViewControllerAnimated(bool animated);
    virtual std::vector<std::shared_ptr<UIViewController>> popToViewController(
        const std::shared_ptr<UIViewController>& controller, bool animated);
    bool isTransitioning() const { return transitioning_; }

    const std::shared_ptr<UINavigationBar>& navigationBar() const { return bar_; }
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool hidden, bool animated = false) {
        (void)animated;
        toolbarHidden_ = hidden;
    }

    void loadView() override;
    // The bar's back button.
    std::optional<bool> shouldPopItem(UINavigationBar* bar, UINavigationItem* item) override;

  protected:
    std::vector<UIViewController*> appearanceChildren() const override;

  private:
    CGRect contentFrame() const;
    bool shown() const;
    // Moves from the current top to `to` (already the stack's top), removing
    // `gone` when done.
    void transition(const std::shared_ptr<UIViewController>& from, const std::shared_ptr<UIViewController>& to,
                    std::vector<std::shared_ptr<UIViewController>> gone, bool animated, bool forward);
    void syncBar(bool animated);

    std::weak_ptr<UINavigationControllerDelegate> delegate_;
    std::vector<std::shared_ptr<UIViewController>> stack_;
    std::shared_ptr<UINavigationBar> bar_;
    bool barHidden_ = false;
    bool toolbarHidden_ = true;
    bool transitioning_ = false;
    std::shared_ptr<NSTimer> timer_;
};
