// QENavigationBar: the framework's navigation bar, and, as class methods, the
// factory of the skinned bar buttons. Here: the navigation controller made
// from the framework's interface file "QENavigationBar", and the back button
// with its width rule. Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIControl.h"
#include "ui/UINavigationBar.h"

class UINavigationController;

class QENavigationBar : public UINavigationBar {
  public:
    // The first top-level object of the interface file "QENavigationBar" in
    // the framework's resource bundle: a navigation controller whose bar is
    // a QENavigationBar, which the caller gives its root screen
    // (setViewControllers). Null without the bundle.
    static std::shared_ptr<UINavigationController> createControllerForMe();

    // createBackButtonForMe:target:selector: an item whose custom view is the
    // skinned back button (x 0, y 0, width 50, height fNaviBtnDefHeight)
    // with the title, the target's action for touch-up-inside, and its width
    // fitted; null for an empty title.
    template <class T, class A>
    static std::shared_ptr<UIBarButtonItem> createBackButtonForMe(const std::string& title,
                                                                  const std::shared_ptr<T>& target, A action) {
        std::shared_ptr<UIButton> button = makeBackButton(title);
        if (!button) return nullptr;
        if (target) button->addTarget(target, action, UIControlEventTouchUpInside);
        return finishBackItem(button);
    }
    // Fits the back button's width to its title (fNaviBackBtnLeftCap,
    // fNaviBackBtnMaxWidth).
    static void adjustBackItemWidth(const UIBarButtonItem& item);

  private:
    static std::shared_ptr<UIButton> makeBackButton(const std::string& title);
    static std::shared_ptr<UIBarButtonItem> finishBackItem(const std::shared_ptr<UIButton>& button);
};
