/*
 * Puts the same grey look on the button from both constructors through initialize. A picture that
 * imageNamed doesn't find leaves that state's background as it was, while the title colours are
 * set either way.
 */
#include "nimberaSupport/GrayButton.h"

#include "ui/UIColor.h"
#include "ui/UIImage.h"

GrayButton::GrayButton() { initialize(); }

GrayButton::GrayButton(CGRect frame) : UIButton(frame) { initialize(); }

void GrayButton::initialize() {
    auto grey = UIColor::colorWithRed(68 / 255.0, 68 / 255.0, 68 / 255.0, 1);
    setTitleColor(grey, UIControlStateNormal);
    setTitleColor(grey, UIControlStateHighlighted);
    if (auto normal = UIImage::imageNamed("common_gray_btn.png"))
        setBackgroundImage(normal->stretchableImageWithLeftCapWidth(30, 23), UIControlStateNormal);
    if (auto down = UIImage::imageNamed("common_gray_btn_down.png"))
        setBackgroundImage(down->stretchableImageWithLeftCapWidth(30, 23), UIControlStateHighlighted);
}
