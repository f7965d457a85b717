// What the framework's grids (and the application's grid) ask of the object
// that supplies their cells. All required; the grid is the first argument.
#pragma once

#include <algorithm>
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

// A grid's figures as its data source answers them, for the grid's width.
struct QEGridMetrics {
    long total = 0, cols = 1;
    CGSize cell{};
    CGFloat gap = 0, gx = 0;  // gap between rows; margin between columns
    CGFloat columnX(long i) const { return gx + i * (gx + cell.width); }
    bool exists(long row, long i) const { return i < cols && row * cols + i < total; }
    long rows() const { return (total + cols - 1) / cols; }
    CGFloat rowHeight() const { return gap + cell.height; }
    // Fewer than one column is outside the grid's limits; one column keeps
    // the arithmetic defined.
    void read(QEGridViewDataSource& ds, UITableView* grid, CGFloat width) {
        total = std::max<long>(0, ds.numberCellsInGridView(grid));
        cols = std::max<long>(1, ds.numberColumnsOfRowInGridView(grid));
        cell = ds.cellSizeInGridView(grid);
        gap = ds.gapBetweenRowsInGridView(grid);
        gx = (width - cell.width * cols) / (cols + 1);
    }
};
