/*
 * Builds a check button from a square image on the left and a title filling the rest, and flips
 * the image on each touch. make() is the way to get one that reacts, since the constructor cannot
 * register a target before a shared_ptr owns the object.
 */
#include "qe_framework/QECheckButton.h"

#include "qe_framework/QEFramework.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"

QECheckButton::QECheckButton(CGRect r) : UIButton(r) {
    setBackgroundColor(UIColor::clearColor());
    const CGFloat h = r.size.height;
    checkboxImageView_ = std::make_shared<UIImageView>(CGRectMake(2, 0, h, h));
    addSubview(checkboxImageView_);
    const CGFloat cw = checkboxImageView_->frame().size.width;
    // In a 100 by 20 frame the title starts at x = 24 and is 76 wide.
    titleLabel_ = std::make_shared<UILabel>(CGRectMake(cw + 4, 0, r.size.width - cw - 4, h));
    titleLabel_->setBackgroundColor(UIColor::clearColor());
    titleLabel_->setFont(UIFont::fontWithName("Arial", 14));
    titleLabel_->setTextAlignment(NSTextAlignmentLeft);
    addSubview(titleLabel_);
    setChecked(false);
}

std::shared_ptr<QECheckButton> QECheckButton::make(CGRect frame) {
    auto button = std::make_shared<QECheckButton>(frame);
    button->addTarget(button, &QECheckButton::clicked, UIControlEventTouchUpInside);
    return button;
}

void QECheckButton::setChecked(bool on) {
    checked_ = on;
    const auto& config = QEFramework::getConfig();
    // Both images are loaded on first use and then kept, so later toggles only swap pointers.
    if (!imgChecked_) imgChecked_ = qe_imageNamed(config->imgCheckButtonChecked);
    if (!imgUnchecked_) imgUnchecked_ = qe_imageNamed(config->imgCheckButtonUnchecked);
    checkboxImageView_->setImage(on ? imgChecked_ : imgUnchecked_);
}

void QECheckButton::clicked() { setChecked(!checked_); }
