// QETabBarController: a tab bar controller that draws its own tab items: for
// every tab an image view (and, with a sample label, a title label) lies over
// the bar's item, and the controller swaps each item's selected and
// unselected images itself; the bar's own titles and images are off.
// QETabBar: a bar that draws the skin's stretchable background and has the
// skin's fixed height. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITabBar.h"
#include "ui/UITabBarController.h"

class QETabBarController : public UITabBarController {
  public:
    QETabBarController();
    // With the given bar (a QETabBar) in place of the plain one.
    explicit QETabBarController(std::shared_ptr<UITabBar> tabBar);

    // Appends the controller with its image names (or replaces the names
    // when it is a tab already); its index.
    int addViewController(const std::shared_ptr<UIViewController>& controller, const std::string& imgUnselected,
                          const std::string& imgSelected);
    // Replaces the names of a controller that is a tab.
    void setViewController(const UIViewController* controller, const std::string& imgUnselected,
                           const std::string& imgSelected);
    void removeViewController(const UIViewController* controller);
    // Gives the bar the tab list and rebuilds the item views.
    void refreshView();
    // Select a tab (only once the item views exist).
    void setSelectedViewController(const std::shared_ptr<UIViewController>& controller);
    void setSelectedIndex(unsigned index);
    // The image view over the tab; null outside the built ones.
    std::shared_ptr<UIImageView> getItemView(int index) const;
    // The title label over the tab (tests); null outside the built ones.
    std::shared_ptr<UILabel> getItemLabel(int index) const;
    // The label takes the sample's frame, text colour and font (the selected
    // sample when asked and set); nothing without a sample label.
    void applyStyleOnLabel(UILabel& label, bool selected) const;

    const std::shared_ptr<UILabel>& sampleLabel() const { return sampleLabel_; }
    void setSampleLabel(std::shared_ptr<UILabel> label) { sampleLabel_ = std::move(label); }
    const std::shared_ptr<UILabel>& sampleLabelSelected() const { return sampleLabelSelected_; }
    void setSampleLabelSelected(std::shared_ptr<UILabel> label) { sampleLabelSelected_ = std::move(label); }

    void viewWillAppear(bool animated) override;
    void didSelectItem(UITabBar* tabBar, UITabBarItem* item) override;

  private:
    int indexOf(const UIViewController* controller) const;
    void showSelection(int index);

    std::vector<std::shared_ptr<UIViewController>> marCtrls;
    std::vector<std::string> marUnselImages, marSelImages;
    std::vector<std::shared_ptr<UIImageView>> marCustomViews;
    std::vector<std::shared_ptr<UILabel>> marLabels;
    std::shared_ptr<UILabel> sampleLabel_, sampleLabelSelected_;
    // The tab selected last and the item tapped last.
    int selectedLast_ = 0;
    int tappedLast_ = 0;
    bool anySelected_ = false;
};

class QETabBar : public UITabBar {
  public:
    // Background from the skin's imgTabBarBK, stretchable by its caps.
    explicit QETabBar(CGRect frame = CGRect{{0, 0}, {320, 49}});

    // The first object of the framework's interface file "QETabBar": a tab
    // bar controller whose bar is a QETabBar. Null without the resource
    // bundle.
    static std::shared_ptr<QETabBarController> createControllerForMe();

    const std::shared_ptr<UIImage>& imgBK() const { return imgBK_; }
    void drawRect(CGRect rect) override;
    // The bar's width and the skin's tab bar height, whatever is asked.
    CGSize sizeThatFits(CGSize size) const override;

  private:
    std::shared_ptr<UIImage> imgBK_;
};
