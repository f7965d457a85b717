/*
 * Extends the platform navigation controller with automatic back buttons, a tappable title area
 * and a guard against overlapping transitions. The controller acts as its own platform delegate,
 * which lets it track animations in bIsAnimating and forward the events to the delegate set by the
 * client. Pushes and pops are refused while that flag is up. After each one that goes ahead, the
 * invisible title button is fitted again between the bar's left and right items.
 */
#include "qe_framework/QENavigationController.h"

#include "qe_framework/QENavigationBar.h"
#include "qe_framework/UIScrollView_QEUI.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UINavigationItem.h"
#include "ui/UIScrollView.h"

namespace {

const char* const kBackTitle = "返回";

}  // namespace

QENavigationController::QENavigationController() { fakeTitleView = UIButton::buttonWithType(UIButtonTypeCustom); }

std::shared_ptr<QENavigationController> QENavigationController::make(const std::shared_ptr<UIViewController>& root) {
    // Its interface file gives it the framework's bar.
    UINavigationController::setNavigationBarFactory([] { return std::make_shared<QENavigationBar>(); });
    auto nav = std::make_shared<QENavigationController>();
    UINavigationController::setNavigationBarFactory(nullptr);
    // This and the delegate hookup call shared_from_this, which works only once a shared_ptr owns
    // the object, so neither can move into the constructor.
    nav->setUpTitleButton();
    nav->UINavigationController::setDelegate(nav->platformSelf());
    if (root) nav->setViewControllers({root});
    return nav;
}

void QENavigationController::setUpTitleButton() {
    auto self = std::static_pointer_cast<QENavigationController>(shared_from_this());
    fakeTitleView->addTarget(self, &QENavigationController::onNaviTitleViewTapped, UIControlEventTouchDown);
}

std::shared_ptr<UINavigationControllerDelegate> QENavigationController::platformSelf() {
    auto self = std::static_pointer_cast<QENavigationController>(shared_from_this());
    // An aliasing pointer: it shares ownership with the controller but points at its
    // UINavigationControllerDelegate base.
    return std::shared_ptr<UINavigationControllerDelegate>(self, static_cast<UINavigationControllerDelegate*>(this));
}

// The client's delegate is kept apart, and the platform is given this controller instead. A null
// delegate detaches the platform callbacks as well, not just the client's.
void QENavigationController::setDelegate(const std::shared_ptr<QENavigationControllerDelegate>& delegate) {
    internalDelegate = delegate;
    UINavigationController::setDelegate(delegate ? platformSelf() : nullptr);
}

void QENavigationController::pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated) {
    if (bIsAnimating || !controller) return;
    if (auto other = controller->navigationController(); other && other.get() != this)
        other->popViewControllerAnimated(false);
    // The push comes before the title lookup because only then is the previous screen the bar's
    // back item.
    UINavigationController::pushViewController(controller, animated);
    std::string backTitle;
    if (auto back = navigationBar()->backItem()) backTitle = back->title();
    if (backTitle.empty()) backTitle = kBackTitle;
    std::shared_ptr<UINavigationItem> item = controller->navigationItem();
    // A left item the controller brought along is kept and only retitled. Otherwise a back button
    // is made, except for the first controller on the stack, which has nothing to go back to.
    if (std::shared_ptr<UIBarButtonItem> left = item->leftBarButtonItem()) {
        QENavigationBar::setBackButtonTitle(backTitle, *left);
    } else if (viewControllers().size() > 1) {
        auto self = std::static_pointer_cast<QENavigationController>(shared_from_this());
        item->setLeftBarButtonItem(
            QENavigationBar::createBackButtonForMe(backTitle, self, &QENavigationController::backBtnPressed));
    }
    // Left until last, since it measures the left item set just above.
    updateFakeTitleView(controller.get());
}

std::shared_ptr<UIViewController> QENavigationController::popViewControllerAnimated(bool animated) {
    if (bIsAnimating) return nullptr;
    std::shared_ptr<UIViewController> top = topViewController();
    // The outgoing screen hears first, then the client's delegate, and both before the pop, while
    // the screen is still on the stack.
    if (auto* screen = dynamic_cast<QENavigationControllerDelegate*>(top.get())) screen->controller(top.get(), this);
    if (auto d = delegate()) d->controller(top.get(), this);
    std::shared_ptr<UIViewController> popped = UINavigationController::popViewControllerAnimated(animated);
    updateFakeTitleView(topViewController().get());
    // The back button calls the navigation controller that made it. Removing it lets a later push
    // create a new one, where a leftover item would merely be retitled and keep its old target.
    if (popped) popped->navigationItem()->setLeftBarButtonItem(nullptr);
    return popped;
}

std::vector<std::shared_ptr<UIViewController>> QENavigationController::popToRootViewControllerAnimated(bool animated) {
    if (bIsAnimating) return {};
    std::vector<std::shared_ptr<UIViewController>> popped =
        UINavigationController::popToRootViewControllerAnimated(animated);
    updateFakeTitleView(topViewController().get());
    return popped;
}

void QENavigationController::backBtnPressed() { popViewControllerAnimated(true); }

void QENavigationController::onNaviTitleViewTapped() {
    std::shared_ptr<UIViewController> top = topViewController();
    if (!top) return;
    // Scrolling applies only when the screen's root view is itself a scroll view; one nested
    // deeper is not looked for.
    if (auto* scroll = dynamic_cast<UIScrollView*>(top->view().get())) qe_scrollToTopAnimated(*scroll, true);
    if (auto* screen = dynamic_cast<QENavigationControllerDelegate*>(top.get())) screen->onNaviTitleViewTapped(this);
    if (auto d = delegate()) d->onNaviTitleViewTapped(this);
}

// With a left button at x = 5 and 60 wide, the area starts at 75. A right item at x = 260 then
// makes it 260 - 75 - 20 = 165 wide.
void QENavigationController::updateFakeTitleView(UIViewController* controller) {
    if (!controller) return;
    UINavigationBar& bar = *navigationBar();
    // The bar places the items' custom views when it lays out; read their
    // frames where they show.
    bar.setNeedsLayout();
    bar.layoutIfNeeded();
    CGRect f = bar.bounds();
    std::shared_ptr<UINavigationItem> item = controller->navigationItem();
    if (auto left = item->leftBarButtonItem(); left && left->customView()) {
        const CGRect lf = left->customView()->frame();
        f.origin.x = lf.origin.x + lf.size.width + 10;
    }
    if (auto right = item->rightBarButtonItem(); right && right->customView())
        f.size.width = right->customView()->frame().origin.x - f.origin.x - 20;
    f.size.height = bar.frame().size.height - 5;
    fakeTitleView->setFrame(f);
    // Added to the bar the first time only. It is sent to the back each time so that it does not
    // cover the bar's buttons and take their touches.
    if (!fakeTitleView->superviewPtr()) bar.addSubview(fakeTitleView);
    bar.sendSubviewToBack(fakeTitleView.get());
}

void QENavigationController::willShowViewController(UINavigationController* /*nav*/, UIViewController* controller,
                                                    bool animated) {
    // Only an animated transition raises the flag, while didShowViewController lowers it in every
    // case. The client's delegate is passed this controller as the sender.
    if (animated) bIsAnimating = true;
    if (auto d = delegate()) d->willShowViewController(this, controller, animated);
}

void QENavigationController::didShowViewController(UINavigationController* /*nav*/, UIViewController* controller,
                                                   bool animated) {
    bIsAnimating = false;
    if (auto d = delegate()) d->didShowViewController(this, controller, animated);
}
