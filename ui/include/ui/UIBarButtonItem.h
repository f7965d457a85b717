// An item of a navigation bar or tool bar: a title, an image, a system item
// or a custom view, with a typed target-action (the target is held weakly).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "ui/CGGeometry.h"

class UIImage;
class UIView;
class UIColor;

enum UIBarButtonItemStyle { UIBarButtonItemStylePlain, UIBarButtonItemStyleBordered, UIBarButtonItemStyleDone };

enum UIBarButtonSystemItem {
    UIBarButtonSystemItemDone,
    UIBarButtonSystemItemCancel,
    UIBarButtonSystemItemEdit,
    UIBarButtonSystemItemSave,
    UIBarButtonSystemItemAdd,
    UIBarButtonSystemItemFlexibleSpace,
    UIBarButtonSystemItemFixedSpace,
    UIBarButtonSystemItemCompose,
    UIBarButtonSystemItemReply,
    UIBarButtonSystemItemAction,
    UIBarButtonSystemItemOrganize,
    UIBarButtonSystemItemBookmarks,
    UIBarButtonSystemItemSearch,
    UIBarButtonSystemItemRefresh,
    UIBarButtonSystemItemStop,
    UIBarButtonSystemItemCamera,
    UIBarButtonSystemItemTrash,
    UIBarButtonSystemItemPlay,
    UIBarButtonSystemItemPause,
    UIBarButtonSystemItemRewind,
    UIBarButtonSystemItemFastForward,
};

class UIBarButtonItem : public NSObject {
  public:
    UIBarButtonItem(std::string title, UIBarButtonItemStyle style);
    UIBarButtonItem(std::shared_ptr<UIImage> image, UIBarButtonItemStyle style);
    explicit UIBarButtonItem(UIBarButtonSystemItem systemItem);
    explicit UIBarButtonItem(std::shared_ptr<UIView> customView);

    // The action: a member function of a weakly held target, or a block.
    template <class T>
    void setTarget(const std::shared_ptr<T>& target, void (T::*action)(UIBarButtonItem*)) {
        std::weak_ptr<T> weak = target;
        action_ = [weak, action](UIBarButtonItem* item) {
            if (auto t = weak.lock()) ((*t).*action)(item);
        };
    }
    template <class T>
    void setTarget(const std::shared_ptr<T>& target, void (T::*action)()) {
        std::weak_ptr<T> weak = target;
        action_ = [weak, action](UIBarButtonItem*) {
            if (auto t = weak.lock()) ((*t).*action)();
        };
    }
    void setAction(std::function<void(UIBarButtonItem*)> action) { action_ = std::move(action); }
    bool hasAction() const { return static_cast<bool>(action_); }
    // What a tap does: the action, when the item is enabled.
    void sendAction();

    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    std::shared_ptr<UIImage> image() const { return image_; }
    void setImage(std::shared_ptr<UIImage> image);
    UIBarButtonItemStyle style() const { return style_; }
    void setStyle(UIBarButtonItemStyle style);
    bool isSystemItem() const { return isSystem_; }
    UIBarButtonSystemItem systemItem() const { return systemItem_; }
    std::shared_ptr<UIView> customView() const { return customView_; }
    void setCustomView(std::shared_ptr<UIView> view);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }
    CGFloat width() const { return width_; }
    void setWidth(CGFloat width) { width_ = width; }
    std::shared_ptr<UIColor> tintColor() const { return tintColor_; }
    void setTintColor(std::shared_ptr<UIColor> color) { tintColor_ = std::move(color); }

    // The text shown: the title, or a system item's (Chinese) title.
    std::string displayTitle() const;
    // Called when the item changes (the bar that shows it redraws).
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  private:
    void changed();

    std::string title_;
    std::shared_ptr<UIImage> image_;
    std::shared_ptr<UIView> customView_;
    std::shared_ptr<UIColor> tintColor_;
    UIBarButtonItemStyle style_ = UIBarButtonItemStylePlain;
    UIBarButtonSystemItem systemItem_ = UIBarButtonSystemItemDone;
    bool isSystem_ = false;
    bool enabled_ = true;
    long tag_ = 0;
    CGFloat width_ = 0;
    std::function<void(UIBarButtonItem*)> action_;
    std::function<void()> changed_;
};
