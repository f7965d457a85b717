// What the framework's grids (and the application's grid) ask of the object
// that supplies their cells. All required; the grid is the first argument.
#pragma once

#include <memory>

#include "ui/CGGeometry.h"
#include "ui/UIView.h"

class UITableView;

class QEGridViewDataSource {
  public:
    virtual ~QEGridViewDataSource() = default;
    // numberCellsInGridView:
    virtual long numberCellsInGridView(UITableView* gridView) = 0;
    // numberColumnsOfRowInGridView: at least 1.
    virtual long numberColumnsOfRowInGridView(UITableView* gridView) = 0;
    // cellSizeInGridView:
    virtual CGSize cellSizeInGridView(UITableView* gridView) = 0;
    // gapBetweenRowsInGridView:
    virtual CGFloat gapBetweenRowsInGridView(UITableView* gridView) = 0;
    // gridView:cellForRow:columns:reused: the view for the place, the reused
    // one or a new one; reused may be null.
    virtual std::shared_ptr<UIView> gridView(UITableView* gridView, long row, long columns,
                                             const std::shared_ptr<UIView>& reused) = 0;
};
