/*
 * Keeps a stack of view controllers and shows the view of the last one below a navigation bar.
 * Push, pop and setViewControllers work out which controller leaves and which arrives, update
 * stack_, and pass both to transition(), which swaps the views, refills the bar and informs the
 * controllers and the delegate. An animated change finishes later from a timer, and until then
 * transitioning_ makes further stack changes return without effect. A tap on the back button comes
 * in through shouldPopItem(), as this controller is the bar's delegate once its view is loaded.
 */
#include "ui/UINavigationController.h"

#include <algorithm>

#include "platform/log.h"
#include "ui_after.h"
#include "ui/UINavigationItem.h"
#include "ui/UIScreen.h"

namespace {

std::function<std::shared_ptr<UINavigationBar>()>& barFactory() {
    // A local static is constructed on first use, so a factory can be set during static
    // initialisation of another source file.
    static std::function<std::shared_ptr<UINavigationBar>()> f;
    return f;
}

}  // namespace

// Affects controllers created afterwards, since the constructor reads the factory once.
void UINavigationController::setNavigationBarFactory(std::function<std::shared_ptr<UINavigationBar>()> factory) {
    barFactory() = std::move(factory);
}

std::shared_ptr<UINavigationController> UINavigationController::make(const std::shared_ptr<UIViewController>& root) {
    auto nav = std::make_shared<UINavigationController>();
    if (root) nav->setViewControllers({root}, false);
    return nav;
}

UINavigationController::UINavigationController() {
    if (barFactory()) bar_ = barFactory()();
    // Covers both a missing factory and one that returns null, so the rest of the class can use
    // bar_ without checking it.
    if (!bar_) bar_ = std::make_shared<UINavigationBar>();
}

UINavigationController::~UINavigationController() {
    // The timer's callback refers to this controller, so a transition still waiting is dropped.
    if (timer_) timer_->invalidate();
}

std::shared_ptr<UIViewController> UINavigationController::topViewController() const {
    return stack_.empty() ? nullptr : stack_.back();
}

std::shared_ptr<UIViewController> UINavigationController::visibleViewController() const {
    auto top = topViewController();
    if (top && top->presentedViewController()) return top->presentedViewController();
    return top;
}

void UINavigationController::loadView() {
    auto v = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
    v->setBackgroundColor(UIColor::whiteColor());
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    v->setClipsToBounds(true);
    // Has to precede the call to contentFrame() below, which measures the loaded view and
    // otherwise falls back to the application frame.
    setView(v);
    bar_->setFrame(CGRect{{0, 0}, {v->bounds().size.width, 44}});
    bar_->setHidden(barHidden_);
    v->addSubview(bar_);
    // shared_from_this() requires that this controller is already owned by a shared_ptr, as it is
    // when created with make().
    bar_->setDelegate(std::static_pointer_cast<UINavigationController>(shared_from_this()));
    if (auto top = topViewController()) {
        auto tv = top->view();
        tv->setFrame(contentFrame());
        tv->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        // Index 0 puts the content behind the bar added above.
        v->insertSubview(tv, 0);
    }
}

// The area left for content. A view of 320 by 460 gives origin 0, 44 and size 320 by 416 with the
// bar shown, and the full 320 by 460 with it hidden.
CGRect UINavigationController::contentFrame() const {
    CGRect b = isViewLoaded() ? const_cast<UINavigationController*>(this)->view()->bounds()
                              : UIScreen::mainScreen()->applicationFrame();
    CGFloat top = barHidden_ ? 0 : 44;
    return CGRect{{0, top}, {b.size.width, b.size.height - top}};
}

bool UINavigationController::shown() const { return isViewLoaded() && isViewVisible(); }

std::vector<UIViewController*> UINavigationController::appearanceChildren() const {
    // During a transition transition() itself sends the begin and end calls to both controllers,
    // so no child is named here.
    if (transitioning_ || stack_.empty()) return {};
    return {stack_.back().get()};
}

void UINavigationController::setNavigationBarHidden(bool hidden, bool) {
    barHidden_ = hidden;
    bar_->setHidden(hidden);
    // Just the top view is resized now. Views further down get their frame from transition() when
    // they come up again.
    if (auto top = topViewController(); top && top->isViewLoaded() && isViewLoaded())
        top->view()->setFrame(contentFrame());
}

// Hands the bar the complete list derived from stack_, which keeps the two in step. The bar does
// not ask its delegate on this path, so it cannot call back into a pop.
void UINavigationController::syncBar(bool animated) {
    std::vector<std::shared_ptr<UINavigationItem>> items;
    for (auto& c : stack_) items.push_back(c->navigationItem());
    bar_->setItems(std::move(items), animated);
}

// Callers must have updated stack_ first, because syncBar() reads the new stack. from is null when
// the stack was empty, and to is null when it has been emptied. gone lists the controllers that
// stop being children at the end.
void UINavigationController::transition(const std::shared_ptr<UIViewController>& from,
                                        const std::shared_ptr<UIViewController>& to,
                                        std::vector<std::shared_ptr<UIViewController>> gone, bool animated,
                                        bool forward) {
    const bool visible = shown();
    // With nothing on screen there is nothing to animate, so the change completes within this
    // call.
    animated = animated && visible;
    if (isViewLoaded() && to) to->view();  // loaded before anyone hears of it
    if (auto d = delegate()) d->willShowViewController(this, to.get(), animated);
    if (visible && from && from != to) from->beginAppearance(false, animated);
    if (isViewLoaded() && to) {
        auto tv = to->view();
        tv->setFrame(contentFrame());
        tv->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        if (visible && from != to) to->beginAppearance(true, animated);
        if (tv->superviewPtr() != view().get()) {
            // A pushed view comes over the leaving one; a popped-to one lies under it.
            if (forward)
                view()->addSubview(tv);
            else
                view()->insertSubview(tv, 0);
        }
        // addSubview() above puts a pushed view in front of the bar, so the bar is raised again.
        view()->bringSubviewToFront(bar_.get());
    }
    syncBar(animated);
    // The closure holds shared references to from, to and the removed controllers, so they live
    // until the change is complete even though stack_ no longer lists them all.
    auto finish = [this, from, to, gone = std::move(gone), visible, animated]() {
        timer_.reset();
        // Cleared before the callbacks below, so that a controller or delegate told of the end can
        // push or pop again at once.
        transitioning_ = false;
        if (from && from != to && from->isViewLoaded() && from->view()->superviewPtr() == view().get())
            from->view()->removeFromSuperview();
        for (auto& c : gone) c->removeFromParentViewController();
        if (visible && from && from != to) from->endAppearance();
        if (visible && to && from != to) to->endAppearance();
        if (auto d = delegate()) d->didShowViewController(this, to.get(), animated);
    };
    if (!animated) {
        finish();
        return;
    }
    transitioning_ = true;
    std::weak_ptr<NSObject> weak = weak_from_this();
    timer_ = uiAfter(kUITransitionDuration, [weak, finish]() mutable {
        // finish uses a raw pointer to this controller, so it runs only if the controller still
        // exists.
        if (weak.lock()) finish();
    });
}

void UINavigationController::pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated) {
    if (!controller) return;
    if (transitioning_) {
        LOG_WARN("ui", "push ignored: a navigation transition is running");
        return;
    }
    // One controller has one view and one parent, so it cannot stand on the stack twice.
    if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
        LOG_WARN("ui", "push ignored: the controller is on the stack already");
        return;
    }
    // Read before the push, after which topViewController() would return the new controller.
    auto from = topViewController();
    addChildViewController(controller);
    stack_.push_back(controller);
    transition(from, controller, {}, animated, true);
}

std::shared_ptr<UIViewController> UINavigationController::popViewControllerAnimated(bool animated) {
    // The root stays: a stack of one gives null. For A, B, C this pops to B and returns C.
    if (stack_.size() < 2 || transitioning_) return nullptr;
    auto popped = popToViewController(stack_[stack_.size() - 2], animated);
    return popped.empty() ? nullptr : popped.front();
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToRootViewControllerAnimated(bool animated) {
    if (stack_.empty()) return {};
    return popToViewController(stack_.front(), animated);
}

// Removes everything above the given controller and returns it from the lowest up, so popping A,
// B, C to A gives B, C. A controller that is not on the stack, or is on top already, leaves the
// stack alone and gives an empty list.
std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToViewController(
    const std::shared_ptr<UIViewController>& controller, bool animated) {
    if (transitioning_) {
        LOG_WARN("ui", "pop ignored: a navigation transition is running");
        return {};
    }
    auto it = std::find(stack_.begin(), stack_.end(), controller);
    if (it == stack_.end() || it + 1 == stack_.end()) return {};
    std::vector<std::shared_ptr<UIViewController>> gone(it + 1, stack_.end());
    auto from = stack_.back();
    stack_.erase(it + 1, stack_.end());
    transition(from, controller, gone, animated, false);
    return gone;
}

void UINavigationController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers,
                                                bool animated) {
    if (transitioning_) {
        LOG_WARN("ui", "setViewControllers ignored: a navigation transition is running");
        return;
    }
    auto from = topViewController();
    std::vector<std::shared_ptr<UIViewController>> gone;
    // Compared before stack_ is overwritten. Controllers found in both lists stay children.
    for (auto& c : stack_)
        if (std::find(controllers.begin(), controllers.end(), c) == controllers.end()) gone.push_back(c);
    for (auto& c : controllers) addChildViewController(c);
    stack_ = std::move(controllers);
    auto to = topViewController();
    // Counts as forward if the old top is still on the new stack or there was none. Going from A,
    // B to A, B, C puts C over B; going from A, B to A puts A underneath the leaving B.
    bool forward = !from || std::find(stack_.begin(), stack_.end(), from) != stack_.end();
    // The same controller stays on top, so no view changes; just the parent links and the bar's
    // items need updating.
    if (from == to) {
        for (auto& c : gone) c->removeFromParentViewController();
        syncBar(false);
        return;
    }
    transition(from, to, std::move(gone), animated, forward);
}

std::optional<bool> UINavigationController::shouldPopItem(UINavigationBar*, UINavigationItem* item) {
    // The back button: pop the controller whose item it is; the controller
    // pops the bar's item itself.
    auto top = topViewController();
    if (top && top->navigationItem().get() == item) popViewControllerAnimated(true);
    // By now a successful pop has replaced the bar's items through syncBar(), and a refused one
    // must leave them alone. Answering no keeps the bar from removing an item itself in either
    // case.
    return false;
}
