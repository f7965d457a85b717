/*
 * Scrolls to the content's origin by asking for its 10 by 10 corner to be visible.
 */
#include "qe_framework/UIScrollView_QEUI.h"

#include "ui/UIScrollView.h"

void qe_scrollToTopAnimated(UIScrollView& scrollView, bool animated) {
    scrollView.scrollRectToVisible(CGRectMake(0, 0, 10, 10), animated);
}
