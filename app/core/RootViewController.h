// RootViewController: the tab bar controller of the signed-in application
// with the cloud, local and settings tabs. One 320 x 49 picture lies over the
// tab bar and shows the whole bar with the selected tab marked. Screens use
// its fly-to-tab animation to show that a download went to the local tab.
// Portrait only.
#pragma once

#include <memory>

#include "ui/CAAnimation.h"
#include "ui/UITabBarController.h"

class FZUILayer;
class UIImageView;

// The tag of the view that flies to the tab bar.
inline constexpr long kFlyingViewTag = 332;

class RootViewController : public UITabBarController, public UITabBarControllerDelegate, public CAAnimationDelegate {
  public:
    RootViewController();

    // The coordinator that made it (for the guide window); cleared by it.
    FZUILayer* uiLayer = nullptr;
    std::shared_ptr<UIImageView> tabBarImageView;

    // The picture of a tab index ("" for an index without one).
    static const char* tabImageName(unsigned long index);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void setRootVCSelectedIndex(unsigned long index);
    void didSelectViewController(UITabBarController* tab, UIViewController* controller) override;
    void flyAnimationForDownloadActionWithView(const std::shared_ptr<UIView>& view);
    void animationDidStop(CAAnimation* animation, bool finished) override;
    void showMaskGuideView();

    // Rotation: allowed, portrait only.
    bool shouldAutorotate() const { return true; }
    unsigned supportedInterfaceOrientations() const { return 1u << UIInterfaceOrientationPortrait; }
    UIInterfaceOrientation preferredInterfaceOrientationForPresentation() const {
        return UIInterfaceOrientationPortrait;
    }
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

  private:
    void showTabImage(unsigned long index);
};
