// The bar of a tab bar controller: equal-width items, one selected; a tap on
// an item asks the delegate and selects it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ui/UIView.h"

class UITextBox;
class UITabBar;
class UITabBarItem;

class UITabBarDelegate {
  public:
    virtual ~UITabBarDelegate() = default;
    virtual void didSelectItem(UITabBar* /*tabBar*/, UITabBarItem* /*item*/) {}
};

class UITabBar : public UIView {
  public:
    explicit UITabBar(CGRect frame = CGRect{{0, 0}, {320, 49}});
    ~UITabBar() override;

    std::shared_ptr<UITabBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UITabBarDelegate>& delegate) { delegate_ = delegate; }

    const std::vector<std::shared_ptr<UITabBarItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<UITabBarItem>> items, bool animated = false);
    std::shared_ptr<UITabBarItem> selectedItem() const { return selected_; }
    void setSelectedItem(std::shared_ptr<UITabBarItem> item);
    std::shared_ptr<UIColor> tintColor() const { return tintColor_; }
    void setTintColor(std::shared_ptr<UIColor> color);
    // Whether items draw their images as they are (the framework's skins)
    // rather than tinted; a process-wide switch.
    static void setDrawsItemImagesAsIs(bool on);
    static bool drawsItemImagesAsIs();
    // Whether the bar shows its items' titles and images (default true); a
    // bar whose owner lays its own item views over it turns them off.
    bool showsItemContent() const { return showsItemContent_; }
    void setShowsItemContent(bool on);

    // The frame of item i in the bar.
    CGRect frameForItemAtIndex(size_t i) const;

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  private:
    std::weak_ptr<UITabBarDelegate> delegate_;
    std::vector<std::shared_ptr<UITabBarItem>> items_;
    std::vector<std::shared_ptr<UITextBox>> labels_;
    std::shared_ptr<UITabBarItem> selected_;
    std::shared_ptr<UIColor> tintColor_;
    long pressed_ = -1;
    bool showsItemContent_ = true;
};
