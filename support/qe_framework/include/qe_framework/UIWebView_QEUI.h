// The inner scroll view of a web view (any view with subviews will do).
#pragma once

class UIScrollView;
class UIView;

// The first direct subview that is a scroll view; null when none.
UIScrollView* qe_getScrollView(const UIView& webView);
