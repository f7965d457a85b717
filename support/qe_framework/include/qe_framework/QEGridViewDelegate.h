// What the grids tell their delegate; every method optional (a no-op by
// default). The scroll events reach it from QEGridView (and the application's
// grid); QEGridView2 forwards its two scroll events under the scroll view's
// own names to a delegate that is also a UIScrollViewDelegate.
#pragma once

class UITableView;

class QEGridViewDelegate {
  public:
    virtual ~QEGridViewDelegate() = default;
    // gridView:didSelectCellAtRow:column:
    virtual void gridView(UITableView* /*gridView*/, long /*row*/, long /*column*/) {}
    virtual void gridViewDidScroll(UITableView* /*gridView*/) {}
    virtual void gridViewDidEndDecelerating(UITableView* /*gridView*/) {}
    // gridViewDidEndDragging:willDecelerate:
    virtual void gridViewDidEndDragging(UITableView* /*gridView*/, bool /*decelerate*/) {}
};
