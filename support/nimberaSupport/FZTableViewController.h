// FZTableViewController: the base of the application's list screens. Around
// a plain table it puts a pull-down header that reloads the list, a pull-up
// footer that loads the next page, and a pop-up that shows a row's full name
// on a long press; a subclass switches each on or off with a hook and fills
// in what a refresh does.
//
// The screen's code builder sets tableView before the view loads. A refresh
// runs from the pull view's trigger through refreshTriggered (or
// refreshFooterTriggered) until the subclass calls refreshCompleted (or
// refreshFooterCompleted); 0.1 s later the pull view returns to normal while
// its inset closes over 0.3 s.
#pragma once

#include <memory>
#include <string>

#include "RefreshTableFooterView.h"
#include "RefreshTableHeaderView.h"
#include "platform/kvo.h"
#include "ui/UITableView.h"
#include "ui/UIViewController.h"

class FZPopTipView;
class UIColor;
class UIGestureRecognizer;
class UILongPressGestureRecognizer;
class UITableViewCell;

class FZTableViewController : public UIViewController,
                              public UITableViewDataSource,
                              public UITableViewDelegate,
                              public RefreshTableHeaderDelegate,
                              public RefreshTableFooterDelegate {
  public:
    FZTableViewController();
    ~FZTableViewController() override;

    const SelectorTable& selectorTable() const override;

    std::weak_ptr<UITableView> tableView;
    const std::shared_ptr<RefreshTableHeaderView>& refreshHeaderView() const { return refreshHeaderView_; }
    const std::shared_ptr<RefreshTableFooterView>& refreshFooterView() const { return refreshFooterView_; }
    bool bRrefreshFooterEnable() const { return bRrefreshFooterEnable_; }
    void setBRrefreshFooterEnable(bool on);
    std::shared_ptr<UIColor> popViewBackColor;
    std::shared_ptr<UIColor> popViewTextColor;
    unsigned uPopViewMaxlength = 0;

    // Hooks.
    virtual bool useRefreshHeader() { return true; }
    virtual bool useRefreshFooter() { return false; }
    virtual bool useLongPressToShowFullName() { return false; }
    virtual void refreshTriggered() {}
    virtual void refreshFooterTriggered() {}

    // For a subclass's loadView: a view of the given height with a plain
    // table filling it (rows of rowHeight) as tableView, set as the screen's
    // view and answered.
    std::shared_ptr<UIView> loadTableView(CGFloat height, CGFloat rowHeight);

    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    virtual void refreshCompleted();
    virtual void refreshFooterCompleted();
    void forceRefresh();
    void reloadTableViewData();
    void resetFrameForFooterView();

    // Rows and cells: none here.
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;

    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool willDecelerate) override;

    void egoRefreshTableHeaderDidTriggerRefresh(RefreshTableHeaderView* view) override;
    bool egoRefreshTableHeaderDataSourceIsLoading(RefreshTableHeaderView* view) override;
    std::optional<std::time_t> egoRefreshTableHeaderDataSourceLastUpdated(RefreshTableHeaderView* view) override;
    void egoRefreshTableFooterDidTriggerRefresh(RefreshTableFooterView* view) override;
    bool egoRefreshTableFooterDataSourceIsLoading(RefreshTableFooterView* view) override;
    std::optional<std::time_t> egoRefreshTableFooterDataSourceLastUpdated(RefreshTableFooterView* view) override;

    void showFullName(UILongPressGestureRecognizer& recognizer);
    void dismissGesture(UIGestureRecognizer* recognizer);

    // What a look inside shows (tests): the pop-up on show, the
    // gesture-catching view, the cell last named.
    const std::shared_ptr<FZPopTipView>& popTipView() const { return popTipView_; }
    const std::shared_ptr<UIView>& gestureView() const { return gestureView_; }
    UITableViewCell* lastCell() const { return lastCell_.lock().get(); }
    // The text viewDidLoad logs when no table was set.
    static std::string missingTableText();

  private:
    void finishHeaderLoading();
    void finishFooterLoading();
    void dismissGestureLater() { dismissGesture(nullptr); }
    void dismissGestureBy(UIGestureRecognizer& g) { dismissGesture(&g); }
    void observeContentSize(UITableView* table);
    void deselectVisibleCells(UITableView* table);

    std::shared_ptr<RefreshTableHeaderView> refreshHeaderView_;
    std::shared_ptr<RefreshTableFooterView> refreshFooterView_;
    bool bRrefreshFooterEnable_ = false;
    KVOSubscription contentSizeObservation_;
    std::shared_ptr<FZPopTipView> popTipView_;
    std::shared_ptr<UIView> gestureView_;
    std::weak_ptr<UITableViewCell> lastCell_;
};
