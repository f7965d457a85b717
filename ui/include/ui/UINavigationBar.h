// The bar at the top of a navigation controller: a stack of items; shows the
// top item's title (centred) and right item, and on the left its left item
// or a back button titled after the item below (its back item's title, else
// its title, else "返回" when that does not fit). A tap on the back button
// asks the delegate (the navigation controller) before popping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/UIView.h"

class UIImage;
class UITextBox;
class UINavigationBar;
class UINavigationItem;
class UIBarButtonItem;

enum UIBarStyle { UIBarStyleDefault, UIBarStyleBlack, UIBarStyleBlackTranslucent };
enum UIBarMetrics { UIBarMetricsDefault, UIBarMetricsLandscapePhone };

class UINavigationBarDelegate {
  public:
    virtual ~UINavigationBarDelegate() = default;
    virtual std::optional<bool> shouldPushItem(UINavigationBar* /*bar*/, UINavigationItem* /*item*/) {
        return std::nullopt;
    }
    virtual void didPushItem(UINavigationBar* /*bar*/, UINavigationItem* /*item*/) {}
    virtual std::optional<bool> shouldPopItem(UINavigationBar* /*bar*/, UINavigationItem* /*item*/) {
        return std::nullopt;
    }
    virtual void didPopItem(UINavigationBar* /*bar*/, UINavigationItem* /*item*/) {}
};

class UINavigationBar : public UIView {
  public:
    explicit UINavigationBar(CGRect frame = CGRect{{0, 0}, {320, 44}});
    ~UINavigationBar() override;

    std::shared_ptr<UINavigationBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UINavigationBarDelegate>& delegate) { delegate_ = delegate; }

    const std::vector<std::shared_ptr<UINavigationItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<UINavigationItem>> items, bool animated = false);
    std::shared_ptr<UINavigationItem> topItem() const;
    std::shared_ptr<UINavigationItem> backItem() const;
    void pushNavigationItem(const std::shared_ptr<UINavigationItem>& item, bool animated);
    std::shared_ptr<UINavigationItem> popNavigationItemAnimated(bool animated);

    UIBarStyle barStyle() const { return barStyle_; }
    void setBarStyle(UIBarStyle style);
    std::shared_ptr<UIColor> tintColor() const { return tintColor_; }
    void setTintColor(std::shared_ptr<UIColor> color);
    // The title's colour (white by default).
    void setTitleTextColor(std::shared_ptr<UIColor> color);
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool on) { translucent_ = on; }
    std::shared_ptr<UIImage> backgroundImageForBarMetrics(UIBarMetrics metrics) const;
    void setBackgroundImage(std::shared_ptr<UIImage> image, UIBarMetrics metrics);

    // The back title shown now ("" without a back button), and the views of
    // the buttons (tests).
    std::string backButtonTitle() const;
    std::shared_ptr<UIView> backButtonView() const { return backButton_; }
    std::shared_ptr<UIView> leftButtonView() const { return leftButton_; }
    std::shared_ptr<UIView> rightButtonView() const { return rightButton_; }
    // The title as shown (a view the driver finds by its text).
    std::shared_ptr<UIView> titleLabel() const;

    // The back button's tap: asks the delegate, then pops.
    void backButtonTapped();

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    CGSize sizeThatFits(CGSize size) const override;

  private:
    void watch(const std::shared_ptr<UINavigationItem>& item);
    void rebuild();

    std::weak_ptr<UINavigationBarDelegate> delegate_;
    std::vector<std::shared_ptr<UINavigationItem>> items_;
    UIBarStyle barStyle_ = UIBarStyleDefault;
    std::shared_ptr<UIColor> tintColor_;
    std::shared_ptr<UIImage> backgroundImage_;
    bool translucent_ = false;
    std::shared_ptr<UITextBox> titleLabel_;
    std::shared_ptr<UIView> titleView_;  // the item's, while shown
    std::shared_ptr<UIView> backButton_, leftButton_, rightButton_;
    bool dirty_ = true;
};
