// CloudNavigationController: the cloud tab. Its root screen is the service
// the application data names (file box 0, offline space 1, cloud play 2),
// made when first needed and kept by the UI coordinator; the service menu
// drops from the cloud screens' title and switches it. Portrait only.
#pragma once

#include <memory>
#include <string>

#include "core/FZPulldownMenu.h"
#include "ui/UINavigationController.h"

class FZUILayer;
class UIImageView;

class CloudNavigationController : public UINavigationController, public FZPulldownMenuDelegate {
  public:
    static std::shared_ptr<CloudNavigationController> make(const std::shared_ptr<UIViewController>& root,
                                                           FZUILayer* uiLayer);

    // The coordinator that keeps the service screens; cleared by it.
    FZUILayer* uiLayer = nullptr;
    std::shared_ptr<UIImageView> arrowImageView;
    std::weak_ptr<FZPulldownMenu> pulldownMenuForNav;
    std::shared_ptr<UIView> switchView;

    void setArrowImageView(std::shared_ptr<UIImageView> arrow) { arrowImageView = std::move(arrow); }
    void setNavRootViewControllerByAppData();
    void showSwitchPage(NSObject* sender);

    void pulldownMenuWillSelectOption(FZPulldownMenu* menu, long option) override;
    void pulldownMenuDidSelectOption(FZPulldownMenu* menu, long option) override;
    void pulldownMenuWillCancel(FZPulldownMenu* menu) override;
    void pulldownMenuWillRemove(FZPulldownMenu* menu) override;

    void viewWillDisappear(bool animated) override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

  private:
    void turnArrow(double angle);
};

// The title view of a cloud tab's list screen: 140 x 44 points, the title
// button (tag 101) over it and the grey arrow (tag 102) at arrowX.
std::shared_ptr<UIView> makeCloudTitleView(const std::string& title, CGFloat arrowX);
