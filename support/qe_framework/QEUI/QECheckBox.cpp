/*
 * Turns a button into a check box by giving it one of two image sets, each with a normal, pressed
 * and disabled picture. A touch runs toggleCheckState(), which goes through setIsChecked() to flip
 * the state and swap the set.
 */
#include "qe_framework/QECheckBox.h"

void QECheckBox::initImages(std::shared_ptr<UIImage> imgUnChNormal, std::shared_ptr<UIImage> imgUnChDown,
                            std::shared_ptr<UIImage> imgUnChDisabled, std::shared_ptr<UIImage> imgChNormal,
                            std::shared_ptr<UIImage> imgChDown, std::shared_ptr<UIImage> imgChDisabled) {
    // Registering the target needs a shared_ptr owner; without one the images are set but touches
    // do not toggle.
    if (auto self = std::dynamic_pointer_cast<QECheckBox>(weak_from_this().lock()))
        addTarget(self, &QECheckBox::toggleCheckState, UIControlEventTouchUpInside);
    imgUncheckedNormal = std::move(imgUnChNormal);
    imgUncheckedDown = std::move(imgUnChDown);
    imgUncheckedDisabled = std::move(imgUnChDisabled);
    imgCheckedNormal = std::move(imgChNormal);
    imgCheckedDown = std::move(imgChDown);
    imgCheckedDisabled = std::move(imgChDisabled);
    // Applies the new images to the state already held, which may have been set earlier.
    setIsChecked(isChecked_);
}

void QECheckBox::setIsChecked(bool checked) {
    isChecked_ = checked;
    setImage(checked ? imgCheckedNormal : imgUncheckedNormal, UIControlStateNormal);
    setImage(checked ? imgCheckedDown : imgUncheckedDown, UIControlStateHighlighted);
    setImage(checked ? imgCheckedDisabled : imgUncheckedDisabled, UIControlStateDisabled);
}

void QECheckBox::toggleCheckState(UIButton* /*sender*/) { setIsChecked(!isChecked_); }
