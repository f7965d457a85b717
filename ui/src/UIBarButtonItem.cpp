/*
 * Holds what a bar button shows and does: a title, image, system item or custom view, plus a
 * style, an enabled flag and an action. The setters store the value and then call the changed_
 * callback, through which an owner can redraw. The item draws nothing itself; displayTitle() works
 * out the text to show.
 */
#include "ui/UIBarButtonItem.h"

#include "ui/UIView.h"

UIBarButtonItem::UIBarButtonItem(std::string title, UIBarButtonItemStyle style)
    : title_(std::move(title)), style_(style) {}

UIBarButtonItem::UIBarButtonItem(std::shared_ptr<UIImage> image, UIBarButtonItemStyle style)
    : image_(std::move(image)), style_(style) {}

// The Done item alone gets the Done style. The title stays empty, which lets displayTitle() choose
// the text.
UIBarButtonItem::UIBarButtonItem(UIBarButtonSystemItem systemItem)
    : style_(systemItem == UIBarButtonSystemItemDone ? UIBarButtonItemStyleDone : UIBarButtonItemStyleBordered),
      systemItem_(systemItem),
      isSystem_(true) {}

UIBarButtonItem::UIBarButtonItem(std::shared_ptr<UIView> customView) : customView_(std::move(customView)) {}

void UIBarButtonItem::sendAction() {
    // A disabled item ignores the call, so callers need not check enabled_ first.
    if (!enabled_ || !action_) return;
    auto action = action_;  // the action may replace itself
    action(this);
}

void UIBarButtonItem::changed() {
    // Runs even when a setter stored an equal value, as nothing is compared.
    if (changed_) changed_();
}

void UIBarButtonItem::setTitle(const std::string& title) {
    title_ = title;
    changed();
}

void UIBarButtonItem::setImage(std::shared_ptr<UIImage> image) {
    image_ = std::move(image);
    changed();
}

void UIBarButtonItem::setStyle(UIBarButtonItemStyle style) {
    style_ = style;
    changed();
}

void UIBarButtonItem::setCustomView(std::shared_ptr<UIView> view) {
    customView_ = std::move(view);
    changed();
}

void UIBarButtonItem::setEnabled(bool on) {
    enabled_ = on;
    changed();
}

std::string UIBarButtonItem::displayTitle() const {
    // An explicit title wins even on a system item: after setTitle("OK") a Done item shows "OK",
    // and setting an empty title brings back the built-in text.
    if (!title_.empty() || !isSystem_) return title_;
    switch (systemItem_) {
        case UIBarButtonSystemItemDone:
            return "完成";
        case UIBarButtonSystemItemCancel:
            return "取消";
        case UIBarButtonSystemItemEdit:
            return "编辑";
        case UIBarButtonSystemItemSave:
            return "存储";
        case UIBarButtonSystemItemAdd:
            return "+";
        case UIBarButtonSystemItemSearch:
            return "搜索";
        case UIBarButtonSystemItemRefresh:
            return "刷新";
        case UIBarButtonSystemItemStop:
            return "停止";
        case UIBarButtonSystemItemTrash:
            return "删除";
        case UIBarButtonSystemItemPlay:
            return "▶";
        case UIBarButtonSystemItemPause:
            return "❚❚";
        default:
            // System items not listed above have no text, so the caller gets an empty string.
            return std::string();
    }
}
