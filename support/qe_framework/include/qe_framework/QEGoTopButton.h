// A small button that shows itself while its scroll view is scrolled down
// from the top and scrolls it back to the top when tapped. It is not the
// scroll view's delegate: whoever is forwards scrollViewDidScroll to it.
#pragma once

#include <memory>

#include "ui/UIButton.h"
#include "ui/UIScrollView.h"

class QEGoTopButton : public UIButton {
  public:
    // The skin's imgBtnGoTop image (qe_imageNamed) for the normal state,
    // alpha 0.5, hidden, and the button as its own target of onButtonPressed.
    // The target is registered when the button is first added to a view (a
    // button is held by a std::shared_ptr only after it is made).
    QEGoTopButton();
    explicit QEGoTopButton(CGRect frame);

    UIScrollView* scroller() const { return scroller_.lock().get(); }
    // Stores the scroll view (not kept alive) and matches the visibility to
    // its position at once.
    void setScroller(const std::shared_ptr<UIScrollView>& scroller);
    // Hidden unless the scroller's vertical offset is above 0 (other scroll
    // views are ignored).
    void scrollViewDidScroll(UIScrollView* scrollView);
    // Scrolls the scroller to the top, animated; nothing without one.
    void onButtonPressed(UIButton* sender);

    void willMoveToSuperview(UIView* newSuperview) override;

  private:
    void setUp();
    void registerTarget();
    std::weak_ptr<UIScrollView> scroller_;
    bool targetRegistered_ = false;
};
