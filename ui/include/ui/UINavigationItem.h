// What a navigation bar shows for one controller: the title (or a title
// view), the left and right items, and the item the next controller's back
// button takes its title from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ns_object.h"

class UIBarButtonItem;
class UIView;

class UINavigationItem : public NSObject {
  public:
    explicit UINavigationItem(std::string title = std::string()) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    std::shared_ptr<UIView> titleView() const { return titleView_; }
    void setTitleView(std::shared_ptr<UIView> view);
    const std::string& prompt() const { return prompt_; }
    void setPrompt(const std::string& prompt);
    std::shared_ptr<UIBarButtonItem> leftBarButtonItem() const { return left_; }
    void setLeftBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool animated = false);
    std::shared_ptr<UIBarButtonItem> rightBarButtonItem() const { return right_; }
    void setRightBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool animated = false);
    // The back button of the controller pushed above this one: its title is
    // this item's title, else the back item's.
    std::shared_ptr<UIBarButtonItem> backBarButtonItem() const { return back_; }
    void setBackBarButtonItem(std::shared_ptr<UIBarButtonItem> item);
    bool hidesBackButton() const { return hidesBackButton_; }
    void setHidesBackButton(bool hides, bool animated = false);

    // The bar showing the item listens here.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  private:
    void changed() {
        if (changed_) changed_();
    }
    std::string title_;
    std::string prompt_;
    std::shared_ptr<UIView> titleView_;
    std::shared_ptr<UIBarButtonItem> left_, right_, back_;
    bool hidesBackButton_ = false;
    std::function<void()> changed_;
};
