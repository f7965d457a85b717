// RefreshTableViewController: a table screen that hosts both pull views
// itself (its view is the table). Each view is switched on and off by a
// flag; while a refresh runs (isRefreshing) the table's scroll events are
// not passed on; notifyRefreshFinished ends it for both views. Portrait only.
#pragma once

#include <memory>

#include "RefreshTableFooterView.h"
#include "RefreshTableHeaderView.h"
#include "ui/UITableView.h"
#include "ui/UIViewController.h"

// Receives the callbacks of a table and of its header and footer pull views and keeps one refresh
// flag for them. A view that triggers a refresh calls its DidTriggerRefresh method, which sets the
// flag; both IsLoading callbacks answer from that same flag, so a refresh begun by either view
// also counts as loading for the other. The default data source describes an empty table, so a
// subclass overrides the row methods to show content.
class RefreshTableViewController : public UIViewController,
                                   public UITableViewDataSource,
                                   public UITableViewDelegate,
                                   public RefreshTableHeaderDelegate,
                                   public RefreshTableFooterDelegate {
  public:
    explicit RefreshTableViewController(UITableViewStyle style = UITableViewStylePlain);
    ~RefreshTableViewController() override;

    void loadView() override;
    UITableView* tableView();

    bool refreshHeaderEnabled() const { return refreshHeaderEnabled_; }
    void setRefreshHeaderEnabled(bool on);
    bool refreshFooterEnabled() const { return refreshFooterEnabled_; }
    void setRefreshFooterEnabled(bool on);
    const std::shared_ptr<RefreshTableHeaderView>& updateHeaderView() const { return updateHeaderView_; }
    const std::shared_ptr<RefreshTableFooterView>& updateFooterView() const { return updateFooterView_; }
    bool isRefreshing() const { return refreshing_; }

    void reloadTableView();
    void notifyRefreshFinished();
    void startLoadingAnimating() {}

    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    long numberOfRowsInSection(UITableView*, long) override { return 0; }
    // With zero rows reported above, no row needs a cell; a subclass that returns a row count must
    // override this too, since null is no cell.
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView*, const NSIndexPath&) override {
        return nullptr;
    }
    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool willDecelerate) override;

    // refreshing_ is private, so a subclass that overrides this to start its load must also call
    // this version, or isRefreshing stays false.
    void egoRefreshTableHeaderDidTriggerRefresh(RefreshTableHeaderView*) override { refreshing_ = true; }
    bool egoRefreshTableHeaderDataSourceIsLoading(RefreshTableHeaderView*) override { return refreshing_; }
    std::optional<std::time_t> egoRefreshTableHeaderDataSourceLastUpdated(RefreshTableHeaderView*) override;
    void egoRefreshTableFooterDidTriggerRefresh(RefreshTableFooterView*) override { refreshing_ = true; }
    bool egoRefreshTableFooterDataSourceIsLoading(RefreshTableFooterView*) override { return refreshing_; }
    std::optional<std::time_t> egoRefreshTableFooterDataSourceLastUpdated(RefreshTableFooterView*) override;

  private:
    UITableViewStyle style_;
    bool refreshHeaderEnabled_ = false;
    bool refreshFooterEnabled_ = false;
    bool refreshing_ = false;
    // Null until assigned, so callers of updateHeaderView() must check the pointer before using
    // it.
    std::shared_ptr<RefreshTableHeaderView> updateHeaderView_;
    std::shared_ptr<RefreshTableFooterView> updateFooterView_;
};
