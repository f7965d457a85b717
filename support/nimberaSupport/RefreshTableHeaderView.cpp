/*
 * Drives a reload from a pull above the first row, where offsets are negative. Scroll events
 * switch between normal and pulling around -fTriggerHeight, and a release at or beyond it enters
 * loading, opens the top inset and tells the delegate. The owner has to forward both kinds of
 * event and report the end of the reload, which closes the inset and restores the normal state.
 */
#include "RefreshTableHeaderView.h"

#include <algorithm>

#include "qe_framework/QEFramework.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"

RefreshTableHeaderView::RefreshTableHeaderView(CGRect frame) : RefreshTablePullView(frame) {
    strTipBeforeRefresh_ = "下拉可以刷新...";
    strTipCanRefresh = "松开即可刷新...";
    strTipRefreshing = "正在刷新...";
    strTipUpdateHead = "上次刷新: ";
    CGFloat w = frame.size.width, h = frame.size.height;
    // Everything is placed from the bottom edge, the one that touches the first row: in a header
    // 460 high the date line is at 430, the status line at 412 and the arrow at 404.
    build(CGRectMake(0, h - 30, w, 20), CGRectMake(0, h - 48, w, 20), CGRectMake(25, h - fTriggerHeight + 9, 25, 45));
    spaceSizeLabel = std::make_shared<UILabel>(CGRectMake(0, h - 95, w, 20));
    spaceSizeLabel->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    spaceSizeLabel->setFont(UIFont::systemFontOfSize(20));
    spaceSizeLabel->setTextColor(UIColor::colorWithRed(6 / 255.0, 124 / 255.0, 203 / 255.0, 1));
    spaceSizeLabel->setBackgroundColor(UIColor::clearColor());
    spaceSizeLabel->setTextAlignment(NSTextAlignmentCenter);
    spaceSizeLabel->setHidden(true);
    addSubview(spaceSizeLabel);
    setImgArrow(qe_imageNamed(QEFramework::getConfig()->imgEGOHeaderDefaultArrow));
    setState(RefreshNormal);
}

std::shared_ptr<RefreshTableHeaderView> RefreshTableHeaderView::makeFor(UITableView* table) {
    CGFloat h = table->bounds().size.height;
    auto header = std::make_shared<RefreshTableHeaderView>(CGRectMake(0, -h, table->frame().size.width, h));
    table->addSubview(header);
    return header;
}

// Without the date line the status line moves down 5 to sit level with the middle of the arrow.
void RefreshTableHeaderView::setDateEnabled(bool on) {
    RefreshTablePullView::setDateEnabled(on);
    CGFloat h = frame().size.height;
    CGRect f = statusLabel->frame();
    f.origin.y = on ? h - 48 : h - 43;
    statusLabel->setFrame(f);
}

void RefreshTableHeaderView::setStrCurrentSpaceSize(const std::string& text) {
    strCurrentSpaceSize_ = text;
    if (state_ == RefreshNormal) statusLabel->setText(text);
}

// Runs as setState enters pulling. The label starts hidden, so the text is copied only once a
// caller has shown it.
void RefreshTableHeaderView::willShowPulling() {
    if (!spaceSizeLabel->isHidden()) spaceSizeLabel->setText(strCurrentSpaceSize_);
}

std::optional<bool> RefreshTableHeaderView::delegateIsLoading() {
    if (auto d = delegate.lock()) return d->egoRefreshTableHeaderDataSourceIsLoading(this);
    return std::nullopt;
}

std::optional<std::time_t> RefreshTableHeaderView::delegateLastUpdated() {
    if (auto d = delegate.lock()) return d->egoRefreshTableHeaderDataSourceLastUpdated(this);
    return std::nullopt;
}

void RefreshTableHeaderView::delegateDidTrigger() {
    if (auto d = delegate.lock()) d->egoRefreshTableHeaderDidTriggerRefresh(this);
}

void RefreshTableHeaderView::egoRefreshScrollViewDidScroll(UIScrollView* scrollView) {
    CGFloat y = scrollView->contentOffset().y;
    CGFloat T = fTriggerHeight;
    if (state_ == RefreshLoading) {
        // The inset follows the offset while loading, so scrolling into the rows closes the gap:
        // with a height of 65, offset -80 gives 60, -20 gives 20 and 5 gives 0.
        CGFloat top = std::min(std::max(-y, CGFloat(0)), T - 5);
        scrollView->setContentInset(UIEdgeInsets{top, 0, 0, 0});
        return;
    }
    if (!scrollView->isDragging()) return;
    bool loading = busy();
    // An offset of exactly -T changes nothing in either direction, and a busy delegate freezes the
    // state.
    if (state_ == RefreshPulling && y > -T && y < 0 && !loading) {
        setState(RefreshNormal);
    } else if (state_ == RefreshNormal && y < -T && !loading) {
        setState(RefreshPulling);
    }
    if (scrollView->contentInset().top != 0) scrollView->setContentInset(UIEdgeInsets{0, 0, 0, 0});
}

void RefreshTableHeaderView::egoRefreshScrollViewDidEndDragging(UIScrollView* scrollView) {
    if (scrollView->contentOffset().y > -fTriggerHeight || busy()) return;
    // Loading is entered before the delegate is told, so a delegate that finishes at once still
    // ends in the normal state.
    setState(RefreshLoading);
    CGFloat top = fTriggerHeight - 5;
    UIView::animateWithDuration(0.2, [scrollView, top] { scrollView->setContentInset(UIEdgeInsets{top, 0, 0, 0}); });
    delegateDidTrigger();
}

void RefreshTableHeaderView::egoRefreshScrollViewDataSourceDidFinishedLoading(UIScrollView* scrollView) {
    UIView::animateWithDuration(0.3, [scrollView] { scrollView->setContentInset(UIEdgeInsets{0, 0, 0, 0}); });
    setState(RefreshNormal);
    // The content resting in the closed space goes back with it.
    scrollView->settleIntoRange(true);
}

void RefreshTableHeaderView::customTriggerLoading(UIScrollView* scrollView) {
    if (busy()) return;
    delegateDidTrigger();
    setState(RefreshLoading);
    // Opens the full trigger height, 65, where a drag opens 60; the next scroll event during
    // loading limits it to 60.
    CGFloat top = fTriggerHeight;
    UIView::animateWithDuration(0.3, [scrollView, top] { scrollView->setContentInset(UIEdgeInsets{top, 0, 0, 0}); });
}
