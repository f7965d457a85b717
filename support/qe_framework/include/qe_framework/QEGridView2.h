// The framework's second grid: the same data source and delegate as
// QEGridView, but cells lie at y = the row gap (the gap above each row), are
// found and reported by their order among the row's views, every ended touch
// is a tap, and only the end of dragging and decelerating is forwarded, under
// the scroll view's own names, to a grid delegate that is also a
// UIScrollViewDelegate. Main thread.
#pragma once

#include <memory>

#include "qe_framework/QEGridViewDataSource.h"
#include "qe_framework/QEGridViewDelegate.h"
#include "ui/UITableView.h"

class QEGridView2 : public UITableView, public UITableViewDataSource, public UITableViewDelegate {
  public:
    explicit QEGridView2(CGRect frame = CGRect{});
    ~QEGridView2() override;
    // The grid becomes its own table data source and delegate.
    void gridViewInit();
    static std::shared_ptr<QEGridView2> make(CGRect frame);

    std::shared_ptr<QEGridViewDataSource> gridDataSource() const { return gridDataSource_.lock(); }
    void setGridDataSource(const std::shared_ptr<QEGridViewDataSource>& dataSource) { gridDataSource_ = dataSource; }
    std::shared_ptr<QEGridViewDelegate> gridDelegate() const { return gridDelegate_.lock(); }
    void setGridDelegate(const std::shared_ptr<QEGridViewDelegate>& delegate) { gridDelegate_ = delegate; }

    // The view at position `columns` of row `row`'s table cell; null when the
    // row is not on screen or the cell holds fewer views.
    std::shared_ptr<UIView> cellForRow(long row, long columns);
    void reloadCellForRow(long row, long columns);
    // reloadCell:forRow:columns: refreshes the view at that position of the
    // table cell (nothing for a null cell).
    void reloadCell(const std::shared_ptr<UITableViewCell>& cell, long row, long columns);
    void scrollToRow(long row, UITableViewScrollPosition position, bool animated);
    void handleCellTapEvent(CGPoint point);

    // Table answers (the table's own lookups stay visible beside them).
    using UITableView::cellForRowAtIndexPath;
    using UITableView::numberOfRowsInSection;
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void scrollViewDidEndDecelerating(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) override;

    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  private:
    using Metrics = QEGridMetrics;
    bool metrics(Metrics& m);

    std::weak_ptr<QEGridViewDataSource> gridDataSource_;
    std::weak_ptr<QEGridViewDelegate> gridDelegate_;
};
