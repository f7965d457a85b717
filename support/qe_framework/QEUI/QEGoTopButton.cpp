/*
 * Shows a half-transparent button once the linked scroll view has moved down, and scrolls that
 * view back to the top when pressed. The scroll view is held weakly, and scrollViewDidScroll() has
 * to be called with it for the visibility to follow.
 */
#include "qe_framework/QEGoTopButton.h"

#include "qe_framework/QEFramework.h"
#include "qe_framework/UIImage_QEUI.h"
#include "qe_framework/UIScrollView_QEUI.h"

QEGoTopButton::QEGoTopButton() { setUp(); }

QEGoTopButton::QEGoTopButton(CGRect frame) : UIButton(frame) { setUp(); }

void QEGoTopButton::setUp() {
    const std::string& name = QEFramework::getConfig()->imgBtnGoTop;
    setImage(name.empty() ? nullptr : qe_imageNamed(name), UIControlStateNormal);
    setAlpha(0.5);
    setHidden(true);
}

// Cannot work from the constructor, where weak_from_this() is still empty, so it is tried on later
// calls until it succeeds; the flag prevents a second registration.
void QEGoTopButton::registerTarget() {
    if (targetRegistered_) return;
    if (auto self = std::dynamic_pointer_cast<QEGoTopButton>(weak_from_this().lock())) {
        addTarget(self, &QEGoTopButton::onButtonPressed, UIControlEventTouchUpInside);
        targetRegistered_ = true;
    }
}

void QEGoTopButton::willMoveToSuperview(UIView* newSuperview) {
    UIButton::willMoveToSuperview(newSuperview);
    registerTarget();
}

void QEGoTopButton::setScroller(const std::shared_ptr<UIScrollView>& scroller) {
    registerTarget();
    scroller_ = scroller;
    scrollViewDidScroll(scroller.get());
}

void QEGoTopButton::scrollViewDidScroll(UIScrollView* scrollView) {
    auto scroller = scroller_.lock();
    if (!scroller || scroller.get() != scrollView) return;
    // Offset 0 and the negative offsets of a bounce both hide the button.
    setHidden(!(scrollView->contentOffset().y > 0));
}

void QEGoTopButton::onButtonPressed(UIButton* /*sender*/) {
    if (auto scroller = scroller_.lock()) qe_scrollToTopAnimated(*scroller, true);
}
