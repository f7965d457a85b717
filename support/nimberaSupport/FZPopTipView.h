// A small bubble that shows a text next to a view with a pointer at it: the
// full-name pop-up of the list screens. It lies inside a container view,
// below the target when there is room there, else above it; its width is
// the text's, at most maxWidth. Presenting and dismissing fade in 0.2 s
// (animated) or happen at once.
#pragma once

#include <memory>
#include <string>

#include "ui/UILabel.h"
#include "ui/UIView.h"

class UIColor;
class UIFont;
class UILabel;

class FZPopTipView : public UIView {
  public:
    explicit FZPopTipView(const std::string& message);

    std::string message;
    bool disableTapToDismiss = false;
    CGFloat maxWidth = 295;
    std::shared_ptr<UIColor> textColor;
    std::shared_ptr<UIFont> textFont;
    NSTextAlignment textAlignment = NSTextAlignmentCenter;
    std::shared_ptr<UIColor> tipColor;  // the bubble's colour

    void presentPointingAtView(UIView* target, UIView* containerView, bool animated);
    void dismissAnimated(bool animated);

    // Whether the pointer points up (the bubble lies below the target).
    bool pointsUp() const { return pointsUp_; }
    std::shared_ptr<UILabel> label;

    void drawRect(CGRect rect) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  private:
    bool pointsUp_ = true;
    CGFloat pointerX_ = 0;
};
