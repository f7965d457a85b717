// The application's navigation-bar items: a back button and two titled
// buttons, each a bar item whose custom view is a clear container holding
// one custom-type button that calls the target's action on touch-up-inside.
#pragma once

#include <memory>
#include <string>

#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIControl.h"

namespace UIBarButtonItem_FZ {

// The buttons alone (the item constructors below add the action).
// Back: frame (-5, 0, 44, 45) in a container of 44 x 45, the back pictures.
std::shared_ptr<UIButton> backButton();
// Titled: frame (-5, 1, 52, 31) in a container of 52 x 31; left-aligned:
// (0, 0, 52, 31). The titled pictures, the title in system font 12 and
// colour 94/255 grey.
std::shared_ptr<UIButton> titledButton(const std::string& title, bool leftAligned);
// The bar item around the button: a clear container of the given size.
std::shared_ptr<UIBarButtonItem> itemAround(const std::shared_ptr<UIButton>& button, CGSize container);

template <class T, class A>
std::shared_ptr<UIBarButtonItem> backItemWithTarget(const std::shared_ptr<T>& target, A action) {
    auto button = backButton();
    button->addTarget(target, action, UIControlEventTouchUpInside);
    return itemAround(button, CGSizeMake(44, 45));
}

template <class T, class A>
std::shared_ptr<UIBarButtonItem> itemWithTitle(const std::string& title, const std::shared_ptr<T>& target, A action) {
    auto button = titledButton(title, false);
    button->addTarget(target, action, UIControlEventTouchUpInside);
    return itemAround(button, CGSizeMake(52, 31));
}

template <class T, class A>
std::shared_ptr<UIBarButtonItem> leftItemWithTitle(const std::string& title, const std::shared_ptr<T>& target,
                                                   A action) {
    auto button = titledButton(title, true);
    button->addTarget(target, action, UIControlEventTouchUpInside);
    return itemAround(button, CGSizeMake(52, 31));
}

}  // namespace UIBarButtonItem_FZ
