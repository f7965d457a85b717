/*
 * Keeps a picture laid over the tab bar in step with the selected tab, and runs the fly-to-tab
 * animation and the first-run guide. Taps arrive through the tab bar delegate and selection from
 * code through setRootVCSelectedIndex; both end in showTabImage. The animation tags the flying
 * view, and the stop callback finds the view again by that tag.
 */
#include "core/RootViewController.h"

#include "core/FZUILayer.h"
#include "core/MaskGuideViewController.h"
#include "platform/user_defaults.h"
#include "ui/CALayer.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UITabBar.h"

RootViewController::RootViewController() = default;

const char* RootViewController::tabImageName(unsigned long index) {
    static const char* const kNames[] = {"tabbar_cloud.png", "tabbar_local.png", "tabbar_setting.png"};
    return index < 3 ? kNames[index] : "";
}

void RootViewController::viewDidLoad() {
    UITabBarController::viewDidLoad();
    // shared_from_this needs a shared_ptr owner, so the controller must be created through one
    // before its view loads.
    setDelegate(std::static_pointer_cast<RootViewController>(shared_from_this()));
    tabBarImageView = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 49));
    tabBarImageView->setImage(UIImage::imageNamed(tabImageName(0)));
    tabBar()->addSubview(tabBarImageView);
}

void RootViewController::viewWillAppear(bool animated) {
    UITabBarController::viewWillAppear(animated);
    showMaskGuideView();
}

void RootViewController::showTabImage(unsigned long index) {
    if (index > 2) return;
    // Asking for the view makes the controller load it if it has not yet; viewDidLoad then creates
    // tabBarImageView, which the next line dereferences.
    view();
    tabBarImageView->setImage(UIImage::imageNamed(tabImageName(index)));
}

void RootViewController::setRootVCSelectedIndex(unsigned long index) {
    if (index < viewControllers().size()) setSelectedIndex(static_cast<long>(index));
    showTabImage(index);
}

void RootViewController::didSelectViewController(UITabBarController*, UIViewController*) {
    showTabImage(static_cast<unsigned long>(selectedIndex()));
}

std::optional<bool> RootViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    return o == UIInterfaceOrientationPortrait;
}

void RootViewController::flyAnimationForDownloadActionWithView(const std::shared_ptr<UIView>& flying) {
    if (!flying) return;
    if (!flying->superview()) view()->addSubview(flying);
    // From the view's origin along a cubic curve to the tab bar's centre.
    CGPoint p0 = flying->frame().origin;
    CGPoint c1{40, 60}, c2{50, 110};
    CGRect bar = tabBar()->convertRectToView(tabBar()->bounds(), view().get());
    CGPoint p3{bar.origin.x + bar.size.width / 2, bar.origin.y + bar.size.height / 2};
    auto animation = CAKeyframeAnimation::animationWithKeyPath("position");
    constexpr int kSteps = 24;
    // The 25 points sample a cubic Bezier curve. At i = 0 only a is 1, which gives p0; at i = 12
    // the weights are 1/8, 3/8, 3/8 and 1/8; at i = 24 only d is 1, which gives p3.
    for (int i = 0; i <= kSteps; ++i) {
        double t = double(i) / kSteps, u = 1 - t;
        double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        animation->path.push_back(
            CGPoint{a * p0.x + b * c1.x + c * c2.x + d * p3.x, a * p0.y + b * c1.y + c * c2.y + d * p3.y});
    }
    animation->duration = 1.0;
    animation->delegate = std::static_pointer_cast<RootViewController>(shared_from_this());
    animation->removedOnCompletion = true;
    flying->setTag(kFlyingViewTag);
    flying->layer()->addAnimation(animation, "position");
}

void RootViewController::animationDidStop(CAAnimation*, bool) {
    UIView* flying = view()->viewWithTag(kFlyingViewTag);
    if (!flying) return;
    // Removal from the superview may drop the last other owner, so this reference keeps the view
    // alive until the function ends.
    auto keep = flying->shared_from_this();
    flying->layer()->removeAllAnimations();
    flying->removeFromSuperview();
}

void RootViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    Value first = defaults->objectForKey("FirstShowRootView");
    // An absent key lets the guide through. boolForKey alone could not tell that case from the
    // false stored below, hence the nil test first.
    if (!first.isNil() && !defaults->boolForKey("FirstShowRootView")) return;
    if (uiLayer) {
        if (!uiLayer->maskGuideVC) uiLayer->createGuideWindow();
        if (uiLayer->maskGuideVC) uiLayer->maskGuideVC->maskGuide(0);
    }
    defaults->setObject(Value(false), "FirstShowRootView");
}
