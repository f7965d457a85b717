#include "core/FZPlaceholderViewController.h"

#include "core/CloudNavigationController.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationItem.h"

FZPlaceholderViewController::FZPlaceholderViewController(std::string screenTitle, bool cloudTitle)
    : cloudTitle_(cloudTitle) {
    setTitle(screenTitle);
}

void FZPlaceholderViewController::loadView() {
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 367));
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    v->setBackgroundColor(UIColor::colorWithWhite(0.945, 1));
    auto label = std::make_shared<UILabel>(CGRectMake(20, 120, 280, 24));
    // The text is copied into a local label that is not kept, so the layout code here does not
    // refresh it after loading.
    label->setText(title());
    label->setFont(UIFont::boldSystemFontOfSize(20));
    label->setTextAlignment(NSTextAlignmentCenter);
    label->setBackgroundColor(UIColor::clearColor());
    v->addSubview(label);
    auto note = std::make_shared<UILabel>(CGRectMake(20, 150, 280, 20));
    note->setText("尚未开放");
    note->setFont(UIFont::systemFontOfSize(14));
    note->setTextColor(UIColor::grayColor());
    note->setTextAlignment(NSTextAlignmentCenter);
    note->setBackgroundColor(UIColor::clearColor());
    v->addSubview(note);
    setView(v);
}

void FZPlaceholderViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    auto self = std::static_pointer_cast<FZPlaceholderViewController>(shared_from_this());
    // Checked once per load: a buttonTitle filled in later adds no button.
    if (!buttonTitle.empty()) {
        auto button = UIButton::buttonWithType(UIButtonTypeRoundedRect);
        button->setFrame(CGRectMake(100, 200, 120, 40));
        button->setTitle(buttonTitle, UIControlStateNormal);
        button->addTarget(self, &FZPlaceholderViewController::buttonTapped, UIControlEventTouchUpInside);
        view()->addSubview(button);
    }
    // On other screens titleButton and titleArrow stay null.
    if (!cloudTitle_) return;
    titleButton = UIButton::buttonWithType(UIButtonTypeCustom);
    titleButton->setFrame(CGRectMake(0, 0, 140, 44));
    titleButton->setTitle(title(), UIControlStateNormal);
    titleButton->setTitleColor(UIColor::colorWithRed(0.2, 0.2, 0.2, 1), UIControlStateNormal);
    titleButton->addTarget(self, &FZPlaceholderViewController::titleTapped, UIControlEventTouchUpInside);
    titleArrow = std::make_shared<UIImageView>(UIImage::imageNamed("egoGrayArrow"));
    // Centred vertically in the 44-high button: 15 + 14 + 15.
    titleArrow->setFrame(CGRectMake(120, 15, 8, 14));
    titleArrow->setContentMode(UIViewContentModeScaleAspectFit);
    titleButton->addSubview(titleArrow);
    navigationItem()->setTitleView(titleButton);
}

void FZPlaceholderViewController::titleTapped(UIButton*) {
    // The cast gives null outside a CloudNavigationController, and the tap then does nothing.
    auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController());
    if (!nav) return;
    nav->setArrowImageView(titleArrow);
    nav->showSwitchPage(this);
}

void FZPlaceholderViewController::buttonTapped(UIButton*) {
    // Tested at the tap, because calling an empty std::function throws.
    if (buttonAction) buttonAction();
}
