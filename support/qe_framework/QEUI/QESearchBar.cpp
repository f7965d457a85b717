/*
 * Dresses up the text field inside a search bar with its own icon and a larger, invisible clear
 * button. InitQESearchBar must find the field first, because the other handlers do nothing without
 * it. The button is added when editing first begins.
 */
#include "qe_framework/QESearchBar.h"

#include "qe_framework/QEFramework.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIColor.h"
#include "ui/UIImageView.h"

bool QESearchBar::InitQESearchBar() {
    std::shared_ptr<UITextField> field = fetchTextField();
    if (!field) return false;
    myTF_ = field;
    std::shared_ptr<UIImage> icon = qe_imageNamed(QEFramework::getConfig()->imgSearchIcon);
    const CGSize size = icon ? icon->size() : CGSizeMake(0, 0);
    // The icon is shown at half its image size; a missing image gives an empty view.
    auto iconView = std::make_shared<UIImageView>(CGRectMake(0, 0, size.width / 2, size.height / 2));
    iconView->setImage(icon);
    field->setLeftView(iconView);
    field->addTarget(this, &QESearchBar::textFieldEditingDidBegin, UIControlEventEditingDidBegin);
    field->setClearButtonMode(UITextFieldViewModeWhileEditing);
    return true;
}

std::shared_ptr<UITextField> QESearchBar::fetchTextField() const {
    // Looks only at direct subviews and takes the first one that is both a key input and a text
    // field.
    for (const std::shared_ptr<UIView>& v : subviews())
        if (dynamic_cast<UIKeyInput*>(v.get()) != nullptr)
            if (auto field = std::dynamic_pointer_cast<UITextField>(v)) return field;
    return nullptr;
}

void QESearchBar::textFieldEditingDidBegin(UITextField*) {
    // The button is built once and kept for later edits.
    if (!myTF_ || _extendedClearBtn) return;
    const CGSize s = myTF_->frame().size;
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setBackgroundColor(UIColor::clearColor());
    // A square at the right end: in a field of 200 by 30 it starts at x 170 and is 30 wide.
    button->setFrame(CGRectMake(s.width - s.height, 0, s.height, s.height));
    button->addTarget(this, &QESearchBar::onExtendedClearBtnPressed, UIControlEventTouchUpInside);
    myTF_->addSubview(button);
    _extendedClearBtn = button;
}

void QESearchBar::onExtendedClearBtnPressed(UIButton*) {
    if (!myTF_) return;
    // Outside editing, a press only puts the cursor in the field and keeps the text.
    if (myTF_->isEditing())
        setText("");
    else
        myTF_->becomeFirstResponder();
}
