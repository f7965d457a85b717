/*
 * Loads a controller's view on first use, keeps the tree of child controllers, and moves
 * controllers on and off screen as a window's root or by modal presentation. Each such move is a
 * pair: beginAppearance sends the "will" callbacks, the view hierarchy changes, and endAppearance
 * sends the "did" callbacks, both passing down to children whose views are inside. An animated
 * presentation or dismissal puts a timer between the halves, and the presented_, beingPresented_
 * and beingDismissed_ fields refuse a second transition meanwhile. Parents own their children and
 * presenters own what they present; the links back do not own.
 */
#include "ui/UIViewController.h"

#include <algorithm>

#include "platform/log.h"
#include "ui_after.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UIScreen.h"
#include "ui/UITabBarController.h"
#include "ui/UITabBarItem.h"
#include "ui/UIWindow.h"

UIViewController::UIViewController() = default;

// Children and the view may outlive this object through other owners, so their raw pointers back
// to it are cleared. The view's delegate is cleared only if it is still this controller, as
// another may have taken the view over.
UIViewController::~UIViewController() {
    if (transition_) transition_->invalidate();
    for (auto& child : children_) child->parent_ = nullptr;
    if (view_ && view_->viewDelegate() == this) view_->setViewDelegate(nullptr);
    if (presentationContainer_) presentationContainer_->removeFromSuperview();
}

// If loadView sets nothing, a plain view stands in, so viewDidLoad finds one in place and may call
// view() itself. Calling view() inside loadView before setView would enter loadView again; an
// override has to build its view and set it first.
std::shared_ptr<UIView> UIViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) setView(std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame()));
        viewDidLoad();
    }
    return view_;
}

// Null is accepted and unloads the view; the next view() call then runs loadView and viewDidLoad
// afresh.
void UIViewController::setView(std::shared_ptr<UIView> view) {
    if (view_ && view_->viewDelegate() == this) view_->setViewDelegate(nullptr);
    view_ = std::move(view);
    if (view_) view_->setViewDelegate(this);
}

void UIViewController::loadView() {
    auto v = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
    v->setBackgroundColor(UIColor::whiteColor());
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(v);
}

void UIViewController::didReceiveMemoryWarning() {
    for (auto& child : children_) child->didReceiveMemoryWarning();
    // Only a view outside any window is dropped. The field is tested directly, since view() would
    // load one just to throw it away.
    if (view_ && view_->window() == nullptr) {
        viewWillUnload();
        setView(nullptr);
        viewDidUnload();
    }
}

void UIViewController::setTitle(const std::string& title) {
    // Items that exist already are updated here; those not yet made pick up title_ when
    // navigationItem() or tabBarItem() first creates them.
    title_ = title;
    if (navigationItem_) navigationItem_->setTitle(title);
    if (tabBarItem_) tabBarItem_->setTitle(title);
}

std::shared_ptr<UINavigationItem> UIViewController::navigationItem() {
    if (!navigationItem_) navigationItem_ = std::make_shared<UINavigationItem>(title_);
    return navigationItem_;
}

std::shared_ptr<UITabBarItem> UIViewController::tabBarItem() {
    if (!tabBarItem_) tabBarItem_ = std::make_shared<UITabBarItem>(title_, nullptr, 0);
    return tabBarItem_;
}

void UIViewController::setTabBarItem(std::shared_ptr<UITabBarItem> item) { tabBarItem_ = std::move(item); }

std::shared_ptr<UIViewController> UIViewController::parentViewController() const {
    if (!parent_) return nullptr;
    return std::static_pointer_cast<UIViewController>(parent_->shared_from_this());
}

std::shared_ptr<UINavigationController> UIViewController::navigationController() const {
    // The search starts at the parent, so a navigation controller does not return itself unless it
    // is nested in another one.
    for (UIViewController* p = parent_; p; p = p->parent_)
        if (auto* nav = dynamic_cast<UINavigationController*>(p))
            return std::static_pointer_cast<UINavigationController>(nav->shared_from_this());
    // A controller presented by one inside a navigation controller answers none.
    return nullptr;
}

std::shared_ptr<UITabBarController> UIViewController::tabBarController() const {
    for (UIViewController* p = parent_; p; p = p->parent_)
        if (auto* tab = dynamic_cast<UITabBarController*>(p))
            return std::static_pointer_cast<UITabBarController>(tab->shared_from_this());
    return nullptr;
}

void UIViewController::addChildViewController(const std::shared_ptr<UIViewController>& child) {
    if (!child || child.get() == this) return;
    if (child->parent_ == this) return;
    // Leaving the old parent comes first, so a child is never listed under two.
    // willMoveToParentViewController runs while parent_ is still null; no didMove callback is sent
    // from here.
    child->removeFromParentViewController();
    child->willMoveToParentViewController(this);
    children_.push_back(child);
    child->parent_ = this;
}

void UIViewController::removeFromParentViewController() {
    UIViewController* parent = parent_;
    if (!parent) return;
    // The parent's list may hold the last reference, so this one keeps the object alive through
    // the erase and the callback after it. It requires the controller to be owned by a shared_ptr.
    auto self = std::static_pointer_cast<UIViewController>(shared_from_this());
    auto& list = parent->children_;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    parent_ = nullptr;
    didMoveToParentViewController(nullptr);
}

void UIViewController::setEditing(bool editing, bool) { editing_ = editing; }

// Events pass from the view's controller to the view's superview, and to the parent controller
// only when there is no superview.
UIResponder* UIViewController::nextResponder() const {
    if (view_ && view_->superviewPtr()) return view_->superviewPtr();
    if (parent_) return parent_;
    return nullptr;
}

// A child deep inside a presented controller finds the presenter too, by climbing until an
// ancestor has the link.
std::shared_ptr<UIViewController> UIViewController::presentingViewController() const {
    if (auto p = presenting_.lock()) return p;
    if (parent_) return parent_->presentingViewController();
    return nullptr;
}

// Appearance.

void UIViewController::beginAppearance(bool appearing, bool animated) {
    // The states are 0 gone, 1 appearing, 2 visible and 3 disappearing. A call in the direction
    // already taken is ignored, but a reversal is let through: appearing during 3 goes to 1, and
    // viewDidDisappear is then not sent.
    if (appearing ? (appearState_ == 1 || appearState_ == 2) : (appearState_ == 0 || appearState_ == 3)) return;
    appearAnimated_ = animated;
    appearState_ = appearing ? 1 : 3;
    if (appearing)
        viewWillAppear(animated);
    else
        viewWillDisappear(animated);
    for (UIViewController* child : appearanceChildren()) child->beginAppearance(appearing, animated);
}

// Completes whichever half is open, with the animated flag saved by beginAppearance. In states 0
// and 2 nothing is open, so neither this controller nor its children hear anything.
void UIViewController::endAppearance() {
    if (appearState_ == 1) {
        appearState_ = 2;
        viewDidAppear(appearAnimated_);
    } else if (appearState_ == 3) {
        appearState_ = 0;
        viewDidDisappear(appearAnimated_);
    } else {
        return;
    }
    for (UIViewController* child : appearanceChildren()) child->endAppearance();
}

// Children without a loaded view, or with one outside this view, are left out and get no
// callbacks. Reading view_ directly keeps the question from loading views.
std::vector<UIViewController*> UIViewController::appearanceChildren() const {
    std::vector<UIViewController*> out;
    if (!view_) return out;
    for (const auto& child : children_)
        if (child->view_ && child->view_->isDescendantOfView(view_.get())) out.push_back(child.get());
    return out;
}

// The window's root controller: its view fills the window below the status
// bar and it appears at once.
void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
    if (rootViewController_ == controller) return;
    if (rootViewController_) {
        // This reference keeps the old controller alive after the member is cleared, so its
        // viewDidDisappear runs when it is no longer the root.
        auto old = rootViewController_;
        old->beginAppearance(false, false);
        if (old->isViewLoaded()) old->view()->removeFromSuperview();
        rootViewController_.reset();
        old->endAppearance();
    }
    rootViewController_ = std::move(controller);
    if (!rootViewController_) return;
    // Loaded before beginAppearance, which needs the view to find the children to notify.
    std::shared_ptr<UIView> v = rootViewController_->view();
    CGRect frame = bounds();
    if (!rootViewController_->wantsFullScreenLayout() && !UIScreen::statusBarHidden()) {
        // Bounds of 320 by 480 give a view at y 20 with height 460.
        frame.origin.y += 20;
        frame.size.height -= 20;
    }
    v->setFrame(frame);
    rootViewController_->beginAppearance(true, false);
    addSubview(v);
    rootViewController_->endAppearance();
}

// Presentation.

void UIViewController::presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated,
                                             std::function<void()> completion) {
    if (!controller) return;
    if (presented_ || beingPresented_ || beingDismissed_) {
        LOG_WARN("ui", "a controller that presents one already (or is in a transition) cannot present another");
        return;
    }
    // Asking view_ avoids loading the presenter's view just to find its window; the key window
    // serves when there is none.
    UIWindow* window = isViewLoaded() ? view_->window() : nullptr;
    if (!window) window = UIWindow::keyWindow();
    if (!window) {
        LOG_WARN("ui", "no window to present a controller in");
        return;
    }
    presented_ = controller;
    // presented_ owns the controller while presenting_ is weak, so the pair forms no ownership
    // cycle.
    controller->presenting_ = std::static_pointer_cast<UIViewController>(shared_from_this());
    controller->beingPresented_ = true;
    CGRect wb = window->bounds();
    std::shared_ptr<UIView> content = controller->view();
    auto container = std::make_shared<UIView>(wb);
    container->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    const bool sheet = controller->modalPresentationStyle_ == UIModalPresentationFormSheet ||
                       controller->modalPresentationStyle_ == UIModalPresentationPageSheet;
    if (sheet) {
        container->setBackgroundColor(UIColor::colorWithWhite(0, 0.4));
        // In a 768 by 1024 window a form sheet is 540 by 620 at (114, 202), and a page sheet 540
        // by 1024 at (114, 0). At 320 wide the sheet fills the width and its corners stay square.
        CGSize size{std::min<CGFloat>(540, wb.size.width), std::min<CGFloat>(620, wb.size.height)};
        if (controller->modalPresentationStyle_ == UIModalPresentationPageSheet) size.height = wb.size.height;
        content->setFrame(CGRect{{(wb.size.width - size.width) / 2, (wb.size.height - size.height) / 2}, size});
        content->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                     UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
        content->layer()->setCornerRadius(wb.size.width > size.width ? 6 : 0);
        content->setClipsToBounds(wb.size.width > size.width);
    } else {
        container->setBackgroundColor(nullptr);
        container->setOpaque(false);
        CGRect frame = UIScreen::mainScreen()->applicationFrame();
        // Matching the root view's frame keeps the new content in the same area, including any
        // room left for the status bar.
        if (auto root = window->rootViewController(); root && root->isViewLoaded()) frame = root->view_->frame();
        content->setFrame(frame);
        content->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    }
    container->addSubview(content);
    controller->presentationContainer_ = container;
    // A sheet leaves the presenter visible around it, so the presenter gets no disappearance
    // callbacks. The finish methods make the same distinction, to keep each begin paired with its
    // end.
    if (!sheet) beginAppearance(false, animated);
    controller->beginAppearance(true, animated);
    window->addSubview(container);
    if (!animated) {
        finishPresentation(false, std::move(completion));
        return;
    }
    // The timer does not keep the presenter alive. If the presenter is gone by then, the
    // completion does not run.
    std::weak_ptr<NSObject> weak = weak_from_this();
    transition_ = uiAfter(kUITransitionDuration, [weak, completion = std::move(completion)]() mutable {
        if (auto self = std::static_pointer_cast<UIViewController>(weak.lock()))
            self->finishPresentation(true, std::move(completion));
    });
}

void UIViewController::finishPresentation(bool, std::function<void()> completion) {
    transition_.reset();
    auto controller = presented_;
    if (!controller) return;
    // Cleared before the callbacks, so viewDidAppear or the completion may already dismiss the
    // controller.
    controller->beingPresented_ = false;
    if (controller->modalPresentationStyle_ != UIModalPresentationFormSheet &&
        controller->modalPresentationStyle_ != UIModalPresentationPageSheet)
        endAppearance();
    controller->endAppearance();
    if (completion) completion();
}

void UIViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
    if (!presented_) {
        // A presented controller (or one inside it) asks its presenter.
        if (auto presenter = presentingViewController())
            presenter->dismissViewControllerAnimated(animated, std::move(completion));
        return;
    }
    if (beingDismissed_ || presented_->beingDismissed_ || presented_->beingPresented_) {
        LOG_WARN("ui", "dismissal during a transition ignored");
        return;
    }
    // What the presented controller presents goes first, at once.
    if (presented_->presented_) presented_->dismissViewControllerAnimated(false);
    auto controller = presented_;
    controller->beingDismissed_ = true;
    const bool sheet = controller->modalPresentationStyle_ == UIModalPresentationFormSheet ||
                       controller->modalPresentationStyle_ == UIModalPresentationPageSheet;
    controller->beginAppearance(false, animated);
    if (!sheet) beginAppearance(true, animated);
    if (!animated) {
        finishDismissal(false, std::move(completion));
        return;
    }
    std::weak_ptr<NSObject> weak = weak_from_this();
    transition_ = uiAfter(kUITransitionDuration, [weak, completion = std::move(completion)]() mutable {
        if (auto self = std::static_pointer_cast<UIViewController>(weak.lock()))
            self->finishDismissal(true, std::move(completion));
    });
}

void UIViewController::finishDismissal(bool, std::function<void()> completion) {
    transition_.reset();
    // Emptied before the callbacks, so they may present something new; the local reference keeps
    // the old controller alive until the end.
    auto controller = std::move(presented_);
    presented_.reset();
    if (!controller) return;
    const bool sheet = controller->modalPresentationStyle_ == UIModalPresentationFormSheet ||
                       controller->modalPresentationStyle_ == UIModalPresentationPageSheet;
    if (controller->presentationContainer_) {
        // Taken out of the container as well, so the view has no superview left if the controller
        // is kept and presented again.
        if (controller->view_) controller->view_->removeFromSuperview();
        controller->presentationContainer_->removeFromSuperview();
        controller->presentationContainer_.reset();
    }
    controller->beingDismissed_ = false;
    controller->presenting_.reset();
    controller->endAppearance();
    if (!sheet) endAppearance();
    if (completion) completion();
}
