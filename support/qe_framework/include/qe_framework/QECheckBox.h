// A check box: a button that shows the unchecked or the checked set of
// state images (normal, highlighted, disabled) and flips between them on
// every tap (touch-up-inside). The caller makes the button with any
// initialiser, then sends initImages once.
#pragma once

#include <memory>

#include "ui/UIButton.h"

class QECheckBox : public UIButton {
  public:
    using UIButton::UIButton;

    // Makes the box its own target of toggleCheckState for touch-up-inside,
    // keeps the six images (unchecked normal, highlighted, disabled, then
    // checked normal, highlighted, disabled) and applies the current state.
    // The box must be held by a std::shared_ptr.
    void initImages(std::shared_ptr<UIImage> imgUnChNormal, std::shared_ptr<UIImage> imgUnChDown,
                    std::shared_ptr<UIImage> imgUnChDisabled, std::shared_ptr<UIImage> imgChNormal,
                    std::shared_ptr<UIImage> imgChDown, std::shared_ptr<UIImage> imgChDisabled);

    bool isChecked() const { return isChecked_; }
    // Stores the state and sets the button's images of the three states to
    // the set of that state.
    void setIsChecked(bool checked);
    // Flips the state.
    void toggleCheckState(UIButton* sender);

    std::shared_ptr<UIImage> imgUncheckedNormal, imgUncheckedDown, imgUncheckedDisabled;
    std::shared_ptr<UIImage> imgCheckedNormal, imgCheckedDown, imgCheckedDisabled;

  private:
    bool isChecked_ = false;
};
