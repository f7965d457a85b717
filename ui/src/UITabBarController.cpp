/*
 * Shows one child controller at a time above a tab bar and switches between them. Once the view is
 * loaded this object is the bar's delegate, so a tap arrives in didSelectItem, may be refused by
 * the controller's own delegate, and ends in show, as do the index setter and a new controller
 * list. selectedIndex_ is -1 when nothing is selected and otherwise an index into controllers_,
 * whose order the bar's items share.
 */
#include "ui/UITabBarController.h"

#include <algorithm>

#include "ui/UIScreen.h"
#include "ui/UITabBarItem.h"

UITabBarController::UITabBarController() : tabBar_(std::make_shared<UITabBar>()) {}

UITabBarController::UITabBarController(std::shared_ptr<UITabBar> tabBar)
    : tabBar_(tabBar ? std::move(tabBar) : std::make_shared<UITabBar>()) {}

UITabBarController::~UITabBarController() = default;

void UITabBarController::loadView() {
    auto v = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
    v->setBackgroundColor(UIColor::blackColor());
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // Must come before contentFrame is used below, since that asks for view().
    setView(v);
    CGRect b = v->bounds();
    // The 49 is only an offer; the bar's answer becomes barHeight_, which contentFrame subtracts.
    barHeight_ = tabBar_->sizeThatFits(CGSize{b.size.width, 49}).height;
    tabBar_->setFrame(CGRect{{0, b.size.height - barHeight_}, {b.size.width, barHeight_}});
    v->addSubview(tabBar_);
    // shared_from_this needs an existing shared owner, so this could not be done in the
    // constructor.
    tabBar_->setDelegate(std::static_pointer_cast<UITabBarController>(shared_from_this()));
    // A selection made before the view was loaded only recorded its index; the child's view is put
    // in now, at the bottom so that the bar stays above it.
    if (selectedIndex_ >= 0) {
        auto c = controllers_[static_cast<size_t>(selectedIndex_)];
        c->view()->setFrame(contentFrame());
        v->insertSubview(c->view(), 0);
    }
}

CGRect UITabBarController::contentFrame() {
    CGRect b = view()->bounds();
    return CGRect{{0, 0}, {b.size.width, b.size.height - barHeight_}};
}

std::vector<UIViewController*> UITabBarController::appearanceChildren() const {
    if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<long>(controllers_.size())) return {};
    return {controllers_[static_cast<size_t>(selectedIndex_)].get()};
}

std::shared_ptr<UIViewController> UITabBarController::selectedViewController() const {
    if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<long>(controllers_.size())) return nullptr;
    return controllers_[static_cast<size_t>(selectedIndex_)];
}

void UITabBarController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers, bool) {
    auto old = selectedViewController();
    if (old && isViewVisible()) old->beginAppearance(false, false);
    if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
    if (old && isViewVisible()) old->endAppearance();
    for (auto& c : controllers_) c->removeFromParentViewController();
    controllers_ = std::move(controllers);
    std::vector<std::shared_ptr<UITabBarItem>> items;
    for (auto& c : controllers_) {
        addChildViewController(c);
        items.push_back(c->tabBarItem());
    }
    tabBar_->setItems(std::move(items));
    // Without the reset, show would take the old index into the new list and treat a fresh
    // controller as the one leaving.
    selectedIndex_ = -1;
    if (!controllers_.empty()) show(0);
}

void UITabBarController::setSelectedIndex(long index) {
    if (index < 0 || index >= static_cast<long>(controllers_.size()) || index == selectedIndex_) return;
    show(index);
}

void UITabBarController::setSelectedViewController(const std::shared_ptr<UIViewController>& controller) {
    auto it = std::find(controllers_.begin(), controllers_.end(), controller);
    if (it != controllers_.end()) setSelectedIndex(static_cast<long>(it - controllers_.begin()));
}

// The index must be valid. The two appearance calls of each child enclose the swap of views, and
// selectedIndex_ changes in between.
void UITabBarController::show(long index) {
    auto from = selectedViewController();
    auto to = controllers_[static_cast<size_t>(index)];
    const bool visible = isViewLoaded() && isViewVisible();
    // Loads the child's view ahead of the appearance calls, so loading is over when they arrive.
    if (isViewLoaded()) to->view();
    if (visible && from) from->beginAppearance(false, false);
    if (visible) to->beginAppearance(true, false);
    selectedIndex_ = index;
    if (isViewLoaded()) {
        if (from && from->isViewLoaded()) from->view()->removeFromSuperview();
        auto v = to->view();
        v->setFrame(contentFrame());
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        view()->insertSubview(v, 0);
    }
    tabBar_->setSelectedItem(to->tabBarItem());
    if (visible && from) from->endAppearance();
    if (visible) to->endAppearance();
}

void UITabBarController::didSelectItem(UITabBar*, UITabBarItem* item) {
    for (size_t i = 0; i < controllers_.size(); ++i) {
        if (controllers_[i]->tabBarItem().get() != item) continue;
        auto d = delegate();
        // No answer counts as yes.
        if (d && !d->shouldSelectViewController(this, controllers_[i].get()).value_or(true)) return;
        // For the tab already shown this does nothing, yet the delegate is still told of the
        // selection.
        setSelectedIndex(static_cast<long>(i));
        if (d) d->didSelectViewController(this, controllers_[i].get());
        return;
    }
}
