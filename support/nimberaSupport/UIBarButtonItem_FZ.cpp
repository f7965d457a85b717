/*
 * Builds the pieces of a navigation-bar item in two steps: a picture button with a normal and a
 * highlighted image, then a clear container view wrapped in the bar item. The caller adds the
 * target and action to the button between the two steps; no action is set here.
 */
#include "nimberaSupport/UIBarButtonItem_FZ.h"

#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"

namespace UIBarButtonItem_FZ {

std::shared_ptr<UIButton> backButton() {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    // The x of -5 starts the button left of its container, so its 44 points span -5 to 39.
    button->setFrame(CGRectMake(-5, 0, 44, 45));
    button->setBackgroundImage(UIImage::imageNamed("navi_back_btn_new.png"), UIControlStateNormal);
    button->setBackgroundImage(UIImage::imageNamed("navi_back_btn_down_new.png"), UIControlStateHighlighted);
    return button;
}

std::shared_ptr<UIButton> titledButton(const std::string& title, bool leftAligned) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(leftAligned ? CGRectMake(0, 0, 52, 31) : CGRectMake(-5, 1, 52, 31));
    button->setBackgroundImage(UIImage::imageNamed("navi_btn.png"), UIControlStateNormal);
    button->setBackgroundImage(UIImage::imageNamed("navi_btn_down.png"), UIControlStateHighlighted);
    button->setTitle(title, UIControlStateNormal);
    button->titleLabel()->setFont(UIFont::systemFontOfSize(12));
    button->setTitleColor(UIColor::colorWithRed(94 / 255.0, 94 / 255.0, 94 / 255.0, 1), UIControlStateNormal);
    return button;
}

std::shared_ptr<UIBarButtonItem> itemAround(const std::shared_ptr<UIButton>& button, CGSize container) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, container.width, container.height));
    // Clear, so the bar shows around the button.
    view->setBackgroundColor(UIColor::clearColor());
    view->addSubview(button);
    return std::make_shared<UIBarButtonItem>(view);
}

}  // namespace UIBarButtonItem_FZ
