// QECheckButton: a check box with a text: a square check image at the left
// edge and a label beside it; a tap toggles the checked state. Callers learn
// of a toggle through the button's touch-up-inside event and read checked().
// Without images of its own it shows the skin's (imgCheckButtonChecked,
// imgCheckButtonUnchecked). Main thread.
#pragma once

#include <memory>

#include "ui/UIButton.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

class QECheckButton : public UIButton {
  public:
    explicit QECheckButton(CGRect frame);
    // Makes the button and wires its own tap.
    static std::shared_ptr<QECheckButton> make(CGRect frame);

    bool checked() const { return checked_; }
    // Stores the state (filling missing images from the skin) and shows its
    // image.
    void setChecked(bool on);
    // The tap's action: the opposite state.
    void clicked();

    const std::shared_ptr<UIImageView>& checkboxImageView() const { return checkboxImageView_; }
    // The text beside the check image; it stands in for the button's title.
    const std::shared_ptr<UILabel>& titleLabel() const { return titleLabel_; }
    void setTitleLabel(std::shared_ptr<UILabel> label) { titleLabel_ = std::move(label); }
    // Shown at the next setChecked.
    const std::shared_ptr<UIImage>& imgChecked() const { return imgChecked_; }
    void setImgChecked(std::shared_ptr<UIImage> image) { imgChecked_ = std::move(image); }
    const std::shared_ptr<UIImage>& imgUnchecked() const { return imgUnchecked_; }
    void setImgUnchecked(std::shared_ptr<UIImage> image) { imgUnchecked_ = std::move(image); }

  private:
    std::shared_ptr<UIImageView> checkboxImageView_;
    std::shared_ptr<UILabel> titleLabel_;
    std::shared_ptr<UIImage> imgChecked_, imgUnchecked_;
    bool checked_ = false;
};
