// A view controller: manages one view (made on first use by loadView, then
// viewDidLoad), hears when it appears and disappears, and presents other
// controllers modally (full screen, or as a centred form sheet over a
// dimmed screen). Controllers are held by std::shared_ptr; a child points
// back to its parent without holding it.
//
// Life cycle order on the platform: viewWillAppear, (the view enters the
// window), viewDidAppear after the transition; viewWillDisappear, viewDidDisappear
// after it. An animated transition takes kUITransitionDuration (0.35 s) on the
// main run loop; without animation everything, the completion included,
// happens at once. didReceiveMemoryWarning unloads a view that is not in a
// window (viewWillUnload, viewDidUnload); the next view() loads it again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/UIResponder.h"
#include "ui/UIView.h"

class UINavigationController;
class UINavigationItem;
class UITabBarController;
class UITabBarItem;
class NSTimer;

enum UIModalPresentationStyle {
    UIModalPresentationFullScreen,
    UIModalPresentationPageSheet,
    UIModalPresentationFormSheet,
    UIModalPresentationCurrentContext,
};

enum UIModalTransitionStyle {
    UIModalTransitionStyleCoverVertical,
    UIModalTransitionStyleFlipHorizontal,
    UIModalTransitionStyleCrossDissolve,
    UIModalTransitionStylePartialCurl,
};

enum UIInterfaceOrientation {
    UIInterfaceOrientationPortrait = 1,
    UIInterfaceOrientationPortraitUpsideDown = 2,
    UIInterfaceOrientationLandscapeLeft = 4,
    UIInterfaceOrientationLandscapeRight = 3,
};

class UIViewController : public UIResponder {
  public:
    UIViewController();
    ~UIViewController() override;

    // The view, loaded on first use.
    std::shared_ptr<UIView> view();
    bool isViewLoaded() const { return view_ != nullptr; }
    // Null unloads the view.
    void setView(std::shared_ptr<UIView> view);
    // Makes the view: the default is a plain white view of the screen's
    // application frame. An override sets it with setView.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillUnload() {}
    virtual void viewDidUnload() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    virtual void didReceiveMemoryWarning();
    virtual std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation /*orientation*/) {
        return std::nullopt;
    }
    UIInterfaceOrientation interfaceOrientation() const { return UIInterfaceOrientationPortrait; }

    const std::string& title() const { return title_; }
    virtual void setTitle(const std::string& title);
    // Made on first use, with the controller's title.
    std::shared_ptr<UINavigationItem> navigationItem();
    std::shared_ptr<UITabBarItem> tabBarItem();
    void setTabBarItem(std::shared_ptr<UITabBarItem> item);
    bool hidesBottomBarWhenPushed() const { return hidesBottomBarWhenPushed_; }
    void setHidesBottomBarWhenPushed(bool on) { hidesBottomBarWhenPushed_ = on; }
    bool wantsFullScreenLayout() const { return wantsFullScreenLayout_; }
    void setWantsFullScreenLayout(bool on) { wantsFullScreenLayout_ = on; }
    CGSize contentSizeForViewInPopover() const { return contentSizeForViewInPopover_; }
    void setContentSizeForViewInPopover(CGSize size) { contentSizeForViewInPopover_ = size; }

    // Containment.
    std::shared_ptr<UIViewController> parentViewController() const;
    UIViewController* parentPtr() const { return parent_; }
    // The nearest navigation or tab bar controller above this one.
    std::shared_ptr<UINavigationController> navigationController() const;
    std::shared_ptr<UITabBarController> tabBarController() const;
    const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const { return children_; }
    void addChildViewController(const std::shared_ptr<UIViewController>& child);
    void removeFromParentViewController();
    virtual void willMoveToParentViewController(UIViewController* /*parent*/) {}
    virtual void didMoveToParentViewController(UIViewController* /*parent*/) {}

    // Editing (the edit button item of a navigation bar toggles it).
    bool isEditing() const { return editing_; }
    virtual void setEditing(bool editing, bool animated);

    // Modal presentation.
    UIModalPresentationStyle modalPresentationStyle() const { return modalPresentationStyle_; }
    void setModalPresentationStyle(UIModalPresentationStyle style) { modalPresentationStyle_ = style; }
    UIModalTransitionStyle modalTransitionStyle() const { return modalTransitionStyle_; }
    void setModalTransitionStyle(UIModalTransitionStyle style) { modalTransitionStyle_ = style; }
    // Presents over the controller's window; the completion runs when the
    // controller has appeared. A controller that already presents one, or is
    // in a transition, ignores the call (logged).
    void presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated,
                               std::function<void()> completion = nullptr);
    void presentModalViewController(const std::shared_ptr<UIViewController>& controller, bool animated) {
        presentViewController(controller, animated);
    }
    // Dismisses what this controller presents, or, when it presents nothing,
    // this controller itself from its presenter.
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion = nullptr);
    void dismissModalViewControllerAnimated(bool animated) { dismissViewControllerAnimated(animated); }
    std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
    std::shared_ptr<UIViewController> modalViewController() const { return presented_; }
    std::shared_ptr<UIViewController> presentingViewController() const;
    bool isBeingPresented() const { return beingPresented_; }
    bool isBeingDismissed() const { return beingDismissed_; }

    UIResponder* nextResponder() const override;

    // Containers (navigation, tab bar, presentation) send the appearance
    // calls through these, which also keep isViewVisible.
    void beginAppearance(bool appearing, bool animated);
    void endAppearance();
    // Between viewWillAppear and viewWillDisappear.
    bool isViewVisible() const { return appearState_ == 1 || appearState_ == 2; }

  protected:
    // The children that appear and disappear with this controller (the
    // shown one of a container); the default: children whose views are in
    // this controller's view.
    virtual std::vector<UIViewController*> appearanceChildren() const;
    void setParent(UIViewController* parent) { parent_ = parent; }
    friend class UINavigationController;
    friend class UITabBarController;

  private:
    void finishPresentation(bool animated, std::function<void()> completion);
    void finishDismissal(bool animated, std::function<void()> completion);

    std::shared_ptr<UIView> view_;
    std::string title_;
    std::shared_ptr<UINavigationItem> navigationItem_;
    std::shared_ptr<UITabBarItem> tabBarItem_;
    UIViewController* parent_ = nullptr;
    std::vector<std::shared_ptr<UIViewController>> children_;
    std::shared_ptr<UIViewController> presented_;
    std::weak_ptr<UIViewController> presenting_;
    std::shared_ptr<UIView> presentationContainer_;  // dimming view of a form sheet, or the full-screen holder
    UIModalPresentationStyle modalPresentationStyle_ = UIModalPresentationFullScreen;
    UIModalTransitionStyle modalTransitionStyle_ = UIModalTransitionStyleCoverVertical;
    CGSize contentSizeForViewInPopover_{320, 1100};
    int appearState_ = 0;  // 0 gone, 1 appearing, 2 shown, 3 disappearing
    bool appearAnimated_ = false;
    bool beingPresented_ = false;
    bool beingDismissed_ = false;
    bool editing_ = false;
    bool hidesBottomBarWhenPushed_ = false;
    bool wantsFullScreenLayout_ = false;
    std::shared_ptr<NSTimer> transition_;
};
