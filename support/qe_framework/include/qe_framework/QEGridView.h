// A grid of equal-sized cells in rows of a fixed number of columns, on top of
// a table: each table row holds one grid row, whose cell views the data
// source supplies and reuses. Cells are placed by position (x = gx + i ×
// (gx + cw), gx the equal gap left of, between and right of the columns),
// found by position, and a touch that moves less than 20 points on each axis
// is a tap reported with the column computed from the cell's position.
// Main thread.
#pragma once

#include <memory>

#include "qe_framework/QEGridViewDataSource.h"
#include "qe_framework/QEGridViewDelegate.h"
#include "ui/UITableView.h"

class QEGridView : public UITableView, public UITableViewDataSource, public UITableViewDelegate {
  public:
    explicit QEGridView(CGRect frame = CGRect{});
    // The grid becomes its own table data source and delegate. Call once the
    // grid is held by a shared pointer (make does).
    void gridViewInit();
    template <class G = QEGridView>
    static std::shared_ptr<G> make(CGRect frame) {
        auto grid = std::make_shared<G>(frame);
        grid->gridViewInit();
        return grid;
    }

    std::shared_ptr<QEGridViewDataSource> gridDataSource() const { return gridDataSource_.lock(); }
    void setGridDataSource(const std::shared_ptr<QEGridViewDataSource>& dataSource) { gridDataSource_ = dataSource; }
    std::shared_ptr<QEGridViewDelegate> gridDelegate() const { return gridDelegate_.lock(); }
    void setGridDelegate(const std::shared_ptr<QEGridViewDelegate>& delegate) { gridDelegate_ = delegate; }

    // cellForRow:columns: the view at that place, null when the row is not on
    // screen or no view sits at that column.
    std::shared_ptr<UIView> cellForRow(long row, long columns);
    // reloadCellForRow:columns: asks the data source again for that place.
    void reloadCellForRow(long row, long columns);
    // scrollToRow:atScrollPosition:animated: (section 0).
    void scrollToRow(long row, UITableViewScrollPosition position, bool animated);
    // Reports the cell under the point (grid coordinates) to the delegate.
    void handleCellTapEvent(CGPoint point);

    // Table answers (the table's own lookups stay visible beside them).
    using UITableView::cellForRowAtIndexPath;
    using UITableView::numberOfRowsInSection;
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void scrollViewDidEndDecelerating(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) override;

    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  protected:
    // A table cell made for a row, before its cell views are added.
    virtual void prepareNewCell(UITableViewCell& /*cell*/) {}

  private:
    using Metrics = QEGridMetrics;
    // The data source's answers; false without a data source.
    bool metrics(Metrics& m);

    std::weak_ptr<QEGridViewDataSource> gridDataSource_;
    std::weak_ptr<QEGridViewDelegate> gridDelegate_;
    CGPoint _beganTouchPos{};
};
