// QENavigationBar: the framework's navigation bar (the skin's background
// image, the fixed height fNaviDefHeight), and, as class methods, the
// navigation controller made from the framework's interface file
// "QENavigationBar" and the factory of the skinned bar buttons: the back
// button, text buttons with an optional icon and image buttons, each with
// its width rule. Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIControl.h"
#include "ui/UIImage.h"
#include "ui/UINavigationBar.h"

class UINavigationController;

class QENavigationBar : public UINavigationBar {
  public:
    // Loads the background: imgNaviBK, stretchable by fNaviBKLeftCap and
    // fNaviBKTopCap.
    QENavigationBar();
    // The background's bitmap scaled into the rectangle (its caps play no
    // part); the platform's look without one.
    void drawRect(CGRect rect) override;
    // The bar's own width and fNaviDefHeight, whatever is offered.
    CGSize sizeThatFits(CGSize size) const override;

    std::shared_ptr<UIImage> imgBK;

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
    // setBackButtonTitle:backItem: the title for every state, then the width.
    static void setBackButtonTitle(const std::string& title, const UIBarButtonItem& item);

    // createBarButtonForMe:iconNor:iconDown:iconDisabled:target:selector: a
    // skinned text button (imgNaviBtnNormal/imgNaviBtnDown, fNaviBtnLeftCap,
    // fNaviBtnTopCap) with an optional icon per state (the highlighted and
    // disabled icons only with a normal one), its width fitted
    // (adjustBarItemWidth); null for an empty title. Empty icon names stand
    // for none.
    template <class T, class A>
    static std::shared_ptr<UIBarButtonItem> createBarButtonForMe(const std::string& title, const std::string& iconNor,
                                                                 const std::string& iconDown,
                                                                 const std::string& iconDisabled,
                                                                 const std::shared_ptr<T>& target, A action) {
        std::shared_ptr<UIButton> button = makeBarButton(title, iconNor, iconDown, iconDisabled);
        if (!button) return nullptr;
        if (target) button->addTarget(target, action, UIControlEventTouchUpInside);
        return finishBarItem(button);
    }
    // setBarButtonTitle:iconNor:iconDown:item:
    static void setBarButtonTitle(const std::string& title, const std::string& iconNor, const std::string& iconDown,
                                  const UIBarButtonItem& item);
    // Fits a text button's width (fNaviBtnDefHeight, fNaviBtnLeftCap,
    // fNaviBtnMaxWidth), with room for its icon when it has one.
    static void adjustBarItemWidth(const UIBarButtonItem& item);

    // createImgButtonForMe:imgDown:imgDisabled:imgSize:btnSize:target:selector:
    // a button of the image size centred in a container of the button size,
    // the images as its backgrounds per state.
    template <class T, class A>
    static std::shared_ptr<UIBarButtonItem> createImgButtonForMe(const std::string& imgNor, const std::string& imgDown,
                                                                 const std::string& imgDisabled, CGSize imgSize,
                                                                 CGSize btnSize, const std::shared_ptr<T>& target,
                                                                 A action) {
        std::shared_ptr<UIButton> button = makeImageButton(imgNor, imgDown, imgDisabled, imgSize);
        if (target) button->addTarget(target, action, UIControlEventTouchUpInside);
        return finishImageItem(button, btnSize);
    }

  private:
    static std::shared_ptr<UIButton> makeBarButton(const std::string& title, const std::string& iconNor,
                                                   const std::string& iconDown, const std::string& iconDisabled);
    static std::shared_ptr<UIBarButtonItem> finishBarItem(const std::shared_ptr<UIButton>& button);
    static std::shared_ptr<UIButton> makeImageButton(const std::string& imgNor, const std::string& imgDown,
                                                     const std::string& imgDisabled, CGSize imgSize);
    static std::shared_ptr<UIBarButtonItem> finishImageItem(const std::shared_ptr<UIButton>& button, CGSize btnSize);

    static std::shared_ptr<UIButton> makeBackButton(const std::string& title);
    static std::shared_ptr<UIBarButtonItem> finishBackItem(const std::shared_ptr<UIButton>& button);
};
