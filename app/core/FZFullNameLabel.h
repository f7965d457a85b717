// A label that offers its whole text when the text does not fit: it then
// shows a small detail button at its right end, and a tap on the button opens
// a speech-bubble pop-up with the full text, wrapped over as many lines as it
// needs, pointing at the button. The pop-up goes after four seconds or at the
// next tap or swipe anywhere in the view that holds it (fullNameSuperView,
// connected by the screen; without it the button opens nothing). Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIButton.h"
#include "ui/UIGestureRecognizer.h"
#include "ui/UILabel.h"

class FZFullNameLabel : public UILabel {
  public:
    FZFullNameLabel();
    explicit FZFullNameLabel(CGRect frame);
    void awakeFromNib() {}

    // Sets the text, then shows the detail button when fz_shrink says the
    // text is cut, or removes it when the text fits.
    void setText(std::string text) override;
    // The detail button's action: opens the pop-up, or closes it when it is
    // on show.
    void fullNameAction();
    // Closes the pop-up (cancelling the timed close); the recogniser may be null.
    void dismissGesture(UIGestureRecognizer* recognizer);

    std::shared_ptr<UIView> fullNameSuperView() const { return fullNameSuperView_.lock(); }
    void setFullNameSuperView(const std::shared_ptr<UIView>& view) { fullNameSuperView_ = view; }

    const std::shared_ptr<UIButton>& fullNameBtn() const { return fullNameBtn_; }
    const std::shared_ptr<UIView>& fullNameView() const { return fullNameView_; }
    const std::shared_ptr<UIView>& gestureView() const { return gestureView_; }
    unsigned long iNumberOfLines = 0;
    float fShadowGap = 0;

    const SelectorTable& selectorTable() const override;

  private:
    void dismissGestureLater(const Value&);
    void onGesture(UIGestureRecognizer& recognizer) { dismissGesture(&recognizer); }

    std::weak_ptr<UIView> fullNameSuperView_;
    std::shared_ptr<UIButton> fullNameBtn_;
    std::shared_ptr<UIView> fullNameView_;
    std::shared_ptr<UIView> gestureView_;
};
