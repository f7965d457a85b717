// Controllers side by side behind a tab bar: the selected one's view fills
// the space above the bar and gets the appearance calls.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ui/UITabBar.h"
#include "ui/UIViewController.h"

class UITabBarController;

class UITabBarControllerDelegate {
  public:
    virtual ~UITabBarControllerDelegate() = default;
    virtual std::optional<bool> shouldSelectViewController(UITabBarController* /*tab*/,
                                                           UIViewController* /*controller*/) {
        return std::nullopt;
    }
    virtual void didSelectViewController(UITabBarController* /*tab*/, UIViewController* /*controller*/) {}
};

class UITabBarController : public UIViewController, public UITabBarDelegate {
  public:
    UITabBarController();
    // With another bar (a skinned subclass) in place of the plain one; its
    // sizeThatFits gives the bar's height.
    explicit UITabBarController(std::shared_ptr<UITabBar> tabBar);
    ~UITabBarController() override;

    std::shared_ptr<UITabBarControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UITabBarControllerDelegate>& delegate) { delegate_ = delegate; }

    const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return controllers_; }
    void setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers, bool animated = false);
    long selectedIndex() const { return selectedIndex_; }
    void setSelectedIndex(long index);
    std::shared_ptr<UIViewController> selectedViewController() const;
    void setSelectedViewController(const std::shared_ptr<UIViewController>& controller);
    const std::shared_ptr<UITabBar>& tabBar() const { return tabBar_; }

    void loadView() override;
    void didSelectItem(UITabBar* tabBar, UITabBarItem* item) override;

  protected:
    std::vector<UIViewController*> appearanceChildren() const override;

  private:
    void show(long index);
    CGRect contentFrame();

    std::weak_ptr<UITabBarControllerDelegate> delegate_;
    std::vector<std::shared_ptr<UIViewController>> controllers_;
    std::shared_ptr<UITabBar> tabBar_;
    long selectedIndex_ = -1;
    CGFloat barHeight_ = 49;
};
