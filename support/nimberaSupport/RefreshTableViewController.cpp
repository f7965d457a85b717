/*
 * Runs a list screen whose view is itself the table, with an optional pull-down header and pull-up
 * footer. The switches create or remove those views with this controller as their delegate, and
 * the table's scroll events are handed on to them. A refresh ends with notifyRefreshFinished,
 * which returns both views to normal.
 */
#include "RefreshTableViewController.h"

#include <chrono>

RefreshTableViewController::RefreshTableViewController(UITableViewStyle style) : style_(style) {}

RefreshTableViewController::~RefreshTableViewController() {
    if (updateHeaderView_) updateHeaderView_->delegate.reset();
    if (updateFooterView_) updateFooterView_->delegate.reset();
}

void RefreshTableViewController::loadView() {
    auto table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 460), style_);
    table->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // shared_from_this needs a controller already owned by a shared_ptr, so the view can't be
    // loaded from a constructor.
    auto self = std::static_pointer_cast<RefreshTableViewController>(shared_from_this());
    table->setDataSource(self);
    table->setDelegate(self);
    setView(table);
}

// The cast holds only while the view is the table set in loadView; a subclass that sets another
// kind of view must override that assumption here.
UITableView* RefreshTableViewController::tableView() { return static_cast<UITableView*>(view().get()); }

void RefreshTableViewController::setRefreshHeaderEnabled(bool on) {
    // Setting the same value again does nothing, so a second header is never added over the first.
    if (on == refreshHeaderEnabled_) return;
    refreshHeaderEnabled_ = on;
    UITableView* table = tableView();
    if (on) {
        CGFloat h = table->bounds().size.height;
        updateHeaderView_ = std::make_shared<RefreshTableHeaderView>(CGRectMake(0, -h, table->frame().size.width, h));
        updateHeaderView_->delegate = std::static_pointer_cast<RefreshTableViewController>(shared_from_this());
        table->addSubview(updateHeaderView_);
        // The header's constructor filled this line before there was a delegate, so it is asked
        // for again now.
        updateHeaderView_->refreshLastUpdatedDate();
    } else {
        updateHeaderView_->removeFromSuperview();
        updateHeaderView_->delegate.reset();
        updateHeaderView_.reset();
    }
}

void RefreshTableViewController::setRefreshFooterEnabled(bool on) {
    if (on == refreshFooterEnabled_) return;
    refreshFooterEnabled_ = on;
    UITableView* table = tableView();
    if (on) {
        CGFloat h = table->bounds().size.height;
        // Starts at the lower edge of the table's bounds; reloadTableView moves it to the end of
        // the content.
        updateFooterView_ = std::make_shared<RefreshTableFooterView>(CGRectMake(0, h, table->frame().size.width, h));
        updateFooterView_->delegate = std::static_pointer_cast<RefreshTableViewController>(shared_from_this());
        table->addSubview(updateFooterView_);
        updateFooterView_->refreshLastUpdatedDate();
    } else {
        updateFooterView_->removeFromSuperview();
        updateFooterView_->delegate.reset();
        updateFooterView_.reset();
    }
}

void RefreshTableViewController::reloadTableView() {
    UITableView* table = tableView();
    table->reloadData();
    if (refreshFooterEnabled_ && updateFooterView_) {
        CGRect f = updateFooterView_->frame();
        // Read after reloadData so that it reflects the new rows: content 1000 high puts the
        // footer's top at 1000.
        f.origin.y = table->contentSize().height;
        updateFooterView_->setFrame(f);
    }
}

void RefreshTableViewController::notifyRefreshFinished() {
    // Cleared first, so scroll events raised while the insets close reach the views again.
    refreshing_ = false;
    if (updateHeaderView_) updateHeaderView_->egoRefreshScrollViewDataSourceDidFinishedLoading(tableView());
    if (updateFooterView_) updateFooterView_->egoRefreshScrollViewDataSourceDidFinishedLoading(tableView());
}

std::optional<bool> RefreshTableViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    return o == UIInterfaceOrientationPortrait;
}

void RefreshTableViewController::scrollViewDidScroll(UIScrollView* scrollView) {
    // While refreshing_ is set, neither view changes its state or the inset on scrolling.
    if (refreshing_) return;
    if (updateHeaderView_ && !updateHeaderView_->isHidden())
        updateHeaderView_->egoRefreshScrollViewDidScroll(scrollView);
    if (updateFooterView_ && !updateFooterView_->isHidden())
        updateFooterView_->egoRefreshScrollViewDidScroll(scrollView);
}

void RefreshTableViewController::scrollViewDidEndDragging(UIScrollView* scrollView, bool) {
    // Blocks a second trigger by dragging during a refresh; a hidden view can't trigger either.
    if (refreshing_) return;
    if (updateHeaderView_ && !updateHeaderView_->isHidden())
        updateHeaderView_->egoRefreshScrollViewDidEndDragging(scrollView);
    if (updateFooterView_ && !updateFooterView_->isHidden())
        updateFooterView_->egoRefreshScrollViewDidEndDragging(scrollView);
}

// Answers the current time, so the date line shows the moment the header asked, such as on its
// return to normal.
std::optional<std::time_t> RefreshTableViewController::egoRefreshTableHeaderDataSourceLastUpdated(
    RefreshTableHeaderView*) {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::optional<std::time_t> RefreshTableViewController::egoRefreshTableFooterDataSourceLastUpdated(
    RefreshTableFooterView*) {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}
