/*
 * Drives the loading of a further page from a pull past the end of the content. The owner passes
 * on its scroll and drag-end events: scrolling moves the state between normal and pulling, and a
 * release far enough along enters loading, opens the bottom inset and tells the delegate. Loading
 * lasts until egoRefreshScrollViewDataSourceDidFinishedLoading closes the inset.
 */
#include "RefreshTableFooterView.h"

#include <algorithm>

#include "qe_framework/QEFramework.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIScrollView.h"

RefreshTableFooterView::RefreshTableFooterView(CGRect frame) : RefreshTablePullView(frame) {
    strTipBeforeRefresh_ = "上拉可以加载...";
    strTipCanRefresh = "松开即可加载...";
    strTipRefreshing = "正在加载...";
    strTipUpdateHead = "上次加载: ";
    CGFloat w = frame.size.width;
    // build makes the labels and image views that setState writes to, so it has to come first.
    build(CGRectMake(0, 10, w, 20), CGRectMake(0, 28, w, 20), CGRectMake(25, 5, 25, 45));
    setImgArrow(qe_imageNamed(QEFramework::getConfig()->imgEGOFooterDefaultArrow));
    setState(RefreshNormal);
}

void RefreshTableFooterView::setDateEnabled(bool on) {
    RefreshTablePullView::setDateEnabled(on);
    CGRect f = statusLabel->frame();
    f.origin.y = on ? 28 : 23;
    statusLabel->setFrame(f);
}

// The offset at which the content's end stands fTriggerHeight above the bottom edge: content 1000,
// bounds 460 and height 65 give 605.
CGFloat RefreshTableFooterView::pullingOffset(UIScrollView* scrollView) const {
    return scrollView->contentSize().height - scrollView->bounds().size.height + fTriggerHeight;
}

void RefreshTableFooterView::startAnimating() {
    loadingView->stopAnimating();
    loadingView->startAnimating();
}

std::optional<bool> RefreshTableFooterView::delegateIsLoading() {
    if (auto d = delegate.lock()) return d->egoRefreshTableFooterDataSourceIsLoading(this);
    return std::nullopt;
}

std::optional<std::time_t> RefreshTableFooterView::delegateLastUpdated() {
    if (auto d = delegate.lock()) return d->egoRefreshTableFooterDataSourceLastUpdated(this);
    return std::nullopt;
}

void RefreshTableFooterView::delegateDidTrigger() {
    if (auto d = delegate.lock()) d->egoRefreshTableFooterDidTriggerRefresh(this);
}

void RefreshTableFooterView::egoRefreshScrollViewDidScroll(UIScrollView* scrollView) {
    CGFloat y = scrollView->contentOffset().y;
    CGFloat P = pullingOffset(scrollView);
    if (state_ == RefreshLoading) {
        scrollView->setContentInset(UIEdgeInsets{0, 0, fTriggerHeight - 5, 0});
        return;
    }
    if (!scrollView->isDragging()) return;
    bool loading = busy();
    if (state_ == RefreshPulling && y > 0 && y < P && !loading) {
        setState(RefreshNormal);
    } else if (state_ == RefreshNormal && y > P && !loading) {
        setState(RefreshPulling);
    }
    if (scrollView->contentInset().bottom != 0) scrollView->setContentInset(UIEdgeInsets{0, 0, 0, 0});
}

// A release at exactly the pulling offset triggers too, though scrolling shows pulling only beyond
// it. The state is set before the delegate is told, so a delegate that finishes within the call
// leaves the view normal.
void RefreshTableFooterView::egoRefreshScrollViewDidEndDragging(UIScrollView* scrollView) {
    if (scrollView->contentOffset().y < pullingOffset(scrollView) || busy()) return;
    setState(RefreshLoading);
    CGFloat bottom = fTriggerHeight - 5;
    UIView::animateWithDuration(0.2, [scrollView, bottom] {
        scrollView->setContentInset(UIEdgeInsets{0, 0, bottom, 0});
    });
    delegateDidTrigger();
}

void RefreshTableFooterView::egoRefreshScrollViewDataSourceDidFinishedLoading(UIScrollView* scrollView) {
    UIView::animateWithDuration(0.3, [scrollView] { scrollView->setContentInset(UIEdgeInsets{0, 0, 0, 0}); });
    setState(RefreshNormal);
    // The content resting in the closed space goes back with it.
    scrollView->settleIntoRange(true);
}

void RefreshTableFooterView::customTriggerLoading(UIScrollView* scrollView) {
    if (busy()) return;
    delegateDidTrigger();
    setState(RefreshLoading);
    // With height 65 the inset is 60; content 1000 in bounds of 460 then scrolls to 600, while
    // content too short to scroll gets 0 instead of a negative offset.
    CGFloat bottom = fTriggerHeight - 5;
    scrollView->setContentInset(UIEdgeInsets{0, 0, bottom, 0});
    // Show the footer under the end of the content.
    CGFloat end = std::max(CGFloat(0), scrollView->contentSize().height + bottom - scrollView->bounds().size.height);
    scrollView->setContentOffset(CGPointMake(scrollView->contentOffset().x, end), true);
}
