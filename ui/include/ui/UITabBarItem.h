// An item of a tab bar: title, image, tag and a badge.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ns_object.h"

// Holds what a tab shows and tells one registered callback when that changes. The setters for
// title, images, badge and enabled state store the new value first and then run the callback, so
// it reads the updated item; the tag changes silently.
class UIImage;

enum UITabBarSystemItem {
    UITabBarSystemItemMore,
    UITabBarSystemItemFavorites,
    UITabBarSystemItemFeatured,
    UITabBarSystemItemTopRated,
    UITabBarSystemItemRecents,
    UITabBarSystemItemContacts,
    UITabBarSystemItemHistory,
    UITabBarSystemItemBookmarks,
    UITabBarSystemItemSearch,
    UITabBarSystemItemDownloads,
    UITabBarSystemItemMostRecent,
    UITabBarSystemItemMostViewed,
};

class UITabBarItem : public NSObject {
  public:
    UITabBarItem(std::string title, std::shared_ptr<UIImage> image, long tag)
        : title_(std::move(title)), image_(std::move(image)), tag_(tag) {}

    const std::string& title() const { return title_; }
    void setTitle(const std::string& title) { title_ = title, changed(); }
    std::shared_ptr<UIImage> image() const { return image_; }
    void setImage(std::shared_ptr<UIImage> image) { image_ = std::move(image), changed(); }
    // Shown while selected (the image when none).
    std::shared_ptr<UIImage> selectedImage() const { return selectedImage_; }
    // The selected image comes first, and the second argument replaces the one image() returns.
    // Both are stored before the single notification, so the handler doesn't see a mismatched
    // pair.
    void setFinishedSelectedImage(std::shared_ptr<UIImage> selected, std::shared_ptr<UIImage> unselected) {
        selectedImage_ = std::move(selected);
        image_ = std::move(unselected);
        changed();
    }
    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }
    const std::string& badgeValue() const { return badge_; }
    void setBadgeValue(const std::string& badge) { badge_ = badge, changed(); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on, changed(); }

    // Replaces the earlier handler; an empty function turns notification off. A handler that
    // captures a shared_ptr to this item would keep the item alive.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  private:
    // Runs inside the setter, even when the new value equals the old. The test is needed because
    // calling an empty std::function throws.
    void changed() {
        if (changed_) changed_();
    }
    std::string title_;
    std::shared_ptr<UIImage> image_, selectedImage_;
    long tag_;
    std::string badge_;
    bool enabled_ = true;
    std::function<void()> changed_;
};
