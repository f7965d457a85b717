/*
 * Returns the first direct subview that is a UIScrollView, not owned by the caller, or null;
 * deeper levels are not searched.
 */
#include "qe_framework/UIWebView_QEUI.h"

#include "ui/UIScrollView.h"

UIScrollView* qe_getScrollView(const UIView& webView) {
    for (const auto& subview : webView.subviews())
        if (auto* scroll = dynamic_cast<UIScrollView*>(subview.get())) return scroll;
    return nullptr;
}
