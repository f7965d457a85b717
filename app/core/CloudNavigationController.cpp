/*
 * Switches the cloud tab between its services by replacing the whole navigation stack with one
 * screen. A choice in the drop-down menu is first stored through the application data, then read
 * back from there to pick the screen, so the stored number alone decides what is shown. The menu
 * is held weakly and lives in this controller's view, while the title arrow turns as it opens and
 * closes.
 */
#include "core/CloudNavigationController.h"

#include <cmath>

#include "core/FZAppData.h"
#include "core/FZUILayer.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"

std::shared_ptr<CloudNavigationController> CloudNavigationController::make(
    const std::shared_ptr<UIViewController>& root, FZUILayer* uiLayer) {
    auto nav = std::make_shared<CloudNavigationController>();
    nav->uiLayer = uiLayer;
    if (root) nav->setViewControllers({root}, false);
    return nav;
}

void CloudNavigationController::setNavRootViewControllerByAppData() {
    int service = qe_globalClassObject<FZAppData>()->enumAppServeSelect();
    // The number comes from the user defaults, so it may be out of range; -1 or 3 leaves the
    // current screens untouched.
    if (service < 0 || service > 2 || !uiLayer) return;
    std::shared_ptr<UIViewController> screen = uiLayer->serviceScreen(service, true);
    if (screen) setViewControllers({screen}, false);
}

void CloudNavigationController::turnArrow(double angle) {
    if (!arrowImageView) return;
    // The block holds its own reference, so the arrow stays alive through the animation even if
    // arrowImageView is replaced meanwhile.
    std::shared_ptr<UIImageView> arrow = arrowImageView;
    UIView::animateWithDuration(0.2, [arrow, angle] {
        arrow->setTransform(angle == 0 ? CGAffineTransformIdentity : CGAffineTransformMakeRotation(angle));
    });
}

void CloudNavigationController::showSwitchPage(NSObject*) {
    turnArrow(3.1415927);
    // An earlier menu is taken out first, so repeated taps do not stack menus.
    if (auto old = pulldownMenuForNav.lock()) {
        old->removeFromSuperview();
        pulldownMenuForNav.reset();
    }
    std::shared_ptr<FZPulldownMenu> menu = FZPulldownMenu::loadFromInterfaceFile();
    // The member is weak: the local pointer keeps the menu alive until addSubview, and from then
    // on the view does.
    pulldownMenuForNav = menu;
    menu->setSelectedIndex(qe_globalClassObject<FZAppData>()->enumAppServeSelect());
    CGRect f = menu->frame();
    f.origin.y = 20;
    // The height shrinks by the same 20 points as the top moves down, so the bottom edges meet: a
    // view 480 high gets a menu from 20 to 480.
    f.size.height = view()->bounds().size.height - 20;
    menu->setFrame(f);
    view()->addSubview(menu);
    menu->delegate = std::static_pointer_cast<CloudNavigationController>(shared_from_this());
}

void CloudNavigationController::pulldownMenuWillSelectOption(FZPulldownMenu*, long) {}

void CloudNavigationController::pulldownMenuDidSelectOption(FZPulldownMenu*, long option) {
    // Must come before the next call, which reads the choice back rather than taking it as an
    // argument.
    qe_globalClassObject<FZAppData>()->setEnumAppServeSelect(static_cast<int>(option));
    setNavRootViewControllerByAppData();
}

void CloudNavigationController::pulldownMenuWillCancel(FZPulldownMenu*) {}

// The arrow turns back here, not in the select or cancel callbacks, so one place serves each way
// of closing that announces the removal.
void CloudNavigationController::pulldownMenuWillRemove(FZPulldownMenu*) { turnArrow(0); }

void CloudNavigationController::viewWillDisappear(bool animated) {
    UINavigationController::viewWillDisappear(animated);
    // The menu is a subview of this controller's own view and would otherwise still be open when
    // the tab returns.
    if (auto menu = pulldownMenuForNav.lock()) menu->removeFromSuperview();
    pulldownMenuForNav.reset();
}

std::optional<bool> CloudNavigationController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    return o == UIInterfaceOrientationPortrait;
}

std::shared_ptr<UIView> makeCloudTitleView(const std::string& title, CGFloat arrowX) {
    auto v = std::make_shared<UIView>(CGRect{{0, 0}, {140, 44}});
    v->setBackgroundColor(UIColor::clearColor());
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRect{{0, 0}, {140, 44}});
    button->setTag(101);
    button->setTitle(title, UIControlStateNormal);
    button->setTitleColor(UIColor::colorWithRed(0.2, 0.2, 0.2, 1), UIControlStateNormal);
    v->addSubview(button);
    auto arrow = std::make_shared<UIImageView>(UIImage::imageNamed("egoGrayArrow"));
    // 15 points above an arrow 14 high centres it in the 44-point view, as 15 + 7 = 22. With a
    // width of 8, arrowX can reach 132 before the arrow leaves the view.
    arrow->setFrame(CGRect{{arrowX, 15}, {8, 14}});
    arrow->setContentMode(UIViewContentModeScaleAspectFit);
    arrow->setTag(102);
    v->addSubview(arrow);
    return v;
}
