// The view of a bar button: a label on a bordered, done (blue) or back
// (arrow-shaped) plate, or an image; a tap that lifts inside calls onTap.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/UIView.h"

class UITextBox;
class UIImage;

class UIBarButtonView : public UIView {
  public:
    enum Kind { Plain, Bordered, Done, Back };

    UIBarButtonView(Kind kind, const std::string& title, std::shared_ptr<UIImage> image, std::shared_ptr<UIColor> tint,
                    CGFloat fontSize = 12);
    // The width it wants (at most maxWidth; the title is cut with "…" beyond).
    CGFloat preferredWidth(CGFloat maxWidth) const;
    const std::string& title() const { return title_; }
    std::function<void()> onTap;
    bool enabled = true;
    CGFloat cornerRadius = 5;
    void setEnabled(bool on);

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    std::string accessibilityLabel() const override { return title_; }
    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;

  private:
    Kind kind_;
    std::string title_;
    std::shared_ptr<UIImage> image_;
    std::shared_ptr<UIColor> tint_;
    std::shared_ptr<UITextBox> label_;
    CGFloat fontSize_;
    bool pressed_ = false;
};
