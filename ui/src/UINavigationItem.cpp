/*
 * Holds what one screen wants shown in a navigation bar. Each setter stores its value before
 * calling changed(), so code that reads the item in response finds the new value. The old value is
 * not compared, so setting the same title twice reports twice.
 */
#include "ui/UINavigationItem.h"

#include "ui/UIBarButtonItem.h"
#include "ui/UIView.h"

void UINavigationItem::setTitle(const std::string& title) {
    title_ = title;
    changed();
}
void UINavigationItem::setTitleView(std::shared_ptr<UIView> view) {
    titleView_ = std::move(view);
    changed();
}
void UINavigationItem::setPrompt(const std::string& prompt) {
    prompt_ = prompt;
    changed();
}
void UINavigationItem::setLeftBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool) {
    left_ = std::move(item);
    changed();
}
void UINavigationItem::setRightBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool) {
    right_ = std::move(item);
    changed();
}
void UINavigationItem::setBackBarButtonItem(std::shared_ptr<UIBarButtonItem> item) {
    back_ = std::move(item);
    changed();
}
void UINavigationItem::setHidesBackButton(bool hides, bool) {
    hidesBackButton_ = hides;
    changed();
}
