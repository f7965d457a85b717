// Scrolling a scroll view back to its top.
#pragma once

class UIScrollView;

// Asks the scroll view to show the rectangle (0, 0, 10, 10), animated or
// not; nothing else (insets, delegate) is touched.
void qe_scrollToTopAnimated(UIScrollView& scrollView, bool animated);
