// QEHorizTableView: a horizontally scrolling list of equal-width cells with
// reuse. It keeps the cells of the index range its offset shows, asks the
// data source for a cell when an index comes into view (offering a cell that
// has left the view for reuse) and reports the index under a tap. Cells that
// left the range and were not reused yet stay held as spares. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIScrollView.h"

class QEHorizTableView;

class QEHorizTableViewDataSource {
  public:
    virtual ~QEHorizTableViewDataSource() = default;
    virtual int numberOfCellsInTableView(QEHorizTableView* tableView) = 0;
    // Above 0.
    virtual float cellWidthInTableView(QEHorizTableView* tableView) = 0;
    // tableView:cellForIndex:reused: the cell for the index (never null);
    // reused is null or a cell to reuse.
    virtual std::shared_ptr<UIView> tableView(QEHorizTableView* tableView, int index,
                                              const std::shared_ptr<UIView>& reused) = 0;
};

// Every method optional.
class QEHorizTableViewDelegate {
  public:
    virtual ~QEHorizTableViewDelegate() = default;
    virtual void tableViewDidScroll(QEHorizTableView* /*tableView*/) {}
    virtual void tableViewDidEndDecelerating(QEHorizTableView* /*tableView*/) {}
    // tableViewDidEndDragging:willDecelerate:
    virtual void tableViewDidEndDragging(QEHorizTableView* /*tableView*/, bool /*decelerate*/) {}
    // tableView:didSelectCellAtIndex:
    virtual void tableViewDidSelectCellAtIndex(QEHorizTableView* /*tableView*/, int /*index*/) {}
};

class QEHorizTableView : public UIScrollView, public UIScrollViewDelegate {
  public:
    explicit QEHorizTableView(CGRect frame = CGRect{});
    // Makes the table and its own scroll delegate.
    template <class T = QEHorizTableView>
    static std::shared_ptr<T> make(CGRect frame) {
        auto table = std::make_shared<T>(frame);
        table->_horiz_table_init();
        return table;
    }

    std::shared_ptr<QEHorizTableViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(const std::shared_ptr<QEHorizTableViewDataSource>& d) { dataSource_ = d; }
    std::shared_ptr<QEHorizTableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }
    void setTableDelegate(const std::shared_ptr<QEHorizTableViewDelegate>& d) { tableDelegate_ = d; }

    // Drops every cell, sets the content size and fills the shown range.
    void reloadData();
    // Asks the data source again for a held index.
    void reloadCellAtIndex(int index);
    void updateCells();
    // The indexes a content offset of x shows.
    std::vector<int> visibleIndexsForOffset(float x);
    // The elements of a that b holds, and those it does not, in a's order.
    static std::vector<int> insectionIndexsBetween(const std::vector<int>& a, const std::vector<int>& b);
    static std::vector<int> diffIndexsBetween(const std::vector<int>& a, const std::vector<int>& b);
    // The held cell of the index; null when not held.
    std::shared_ptr<UIView> visibleCellForIndex(int index) const;
    // The held cells and their indexes (spares included).
    const std::vector<std::shared_ptr<UIView>>& visibleCells() const { return _visibleCells; }
    const std::vector<int>& indexsForVisibleCells() const { return _visibleIndexs; }
    // Reports the cell under the point (table coordinates) to the delegate.
    void tapToSelectTableCell(CGPoint point);

    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void scrollViewDidEndDecelerating(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) override;

  protected:
    void _horiz_table_init();
    // A touch that ended without dragging is a tap on the cell under it; a
    // drag's end selects nothing.
    void trackingTouchEndedWithoutDrag(CGPoint pointInContent) override;

  private:
    std::weak_ptr<QEHorizTableViewDataSource> dataSource_;
    std::weak_ptr<QEHorizTableViewDelegate> tableDelegate_;
    std::vector<int> _visibleIndexs;
    std::vector<std::shared_ptr<UIView>> _visibleCells;
};
