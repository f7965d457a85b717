/*
 * Lays a grid over a table view, with each table row holding a line of cell views. A view's index
 * among the content view's subviews serves as its column number, and filling, replacing, lookup
 * and tap handling all depend on that order. The table asks for rows, the grid data source
 * supplies the views, and reloadCell() swaps a single one in place. make() constructs the grid and
 * then calls gridViewInit(), which needs a shared_ptr owner to register the grid as its own data
 * source and delegate.
 */
#include "qe_framework/QEGridView2.h"

#include <vector>

#include "ui/UITouch.h"

namespace {
const char* const kGridCell = "grid_cell";
}  // namespace

QEGridView2::QEGridView2(CGRect frame) : UITableView(frame) { setSeparatorStyle(UITableViewCellSeparatorStyleNone); }

QEGridView2::~QEGridView2() {
    // Unhooks the table from this object's interfaces before the base class is destroyed.
    setDataSource(nullptr);
    setDelegate(nullptr);
}

void QEGridView2::gridViewInit() {
    auto self = std::static_pointer_cast<QEGridView2>(sharedView());
    // Shares the grid's reference count and points at the base interface, instead of starting a
    // second count for the same object.
    setDataSource(std::shared_ptr<UITableViewDataSource>(self, static_cast<UITableViewDataSource*>(this)));
    setDelegate(std::shared_ptr<UITableViewDelegate>(self, static_cast<UITableViewDelegate*>(this)));
    setSeparatorStyle(UITableViewCellSeparatorStyleNone);
}

std::shared_ptr<QEGridView2> QEGridView2::make(CGRect frame) {
    auto grid = std::make_shared<QEGridView2>(frame);
    grid->gridViewInit();
    return grid;
}

// Reads the layout afresh from the data source at each call; false means that there is none and m
// must not be used.
bool QEGridView2::metrics(Metrics& m) {
    std::shared_ptr<QEGridViewDataSource> ds = gridDataSource();
    if (!ds) return false;
    m.read(*ds, this, frame().size.width);
    return true;
}

long QEGridView2::numberOfRowsInSection(UITableView* /*tableView*/, long /*section*/) {
    Metrics m;
    return metrics(m) ? m.rows() : 0;
}

std::optional<CGFloat> QEGridView2::heightForRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*ip*/) {
    Metrics m;
    if (!metrics(m)) return std::nullopt;
    return m.rowHeight();
}

std::shared_ptr<UITableViewCell> QEGridView2::cellForRowAtIndexPath(UITableView* /*tableView*/,
                                                                    const NSIndexPath& indexPath) {
    const long r = indexPath.row;
    std::shared_ptr<UITableViewCell> cell = dequeueReusableCellWithIdentifier(kGridCell);
    Metrics m;
    std::shared_ptr<QEGridViewDataSource> ds = gridDataSource();
    // Both have to hold before m or ds is used; a table row is still returned when they do not.
    const bool ready = ds && metrics(m);
    if (cell) {
        if (!ready) return cell;
        for (long i = 0; i < m.cols; ++i) {
            if (m.exists(r, i)) {
                // Offers the view at this index to the data source again, so a recycled row is
                // refilled column by column.
                reloadCell(cell, r, i);
                continue;
            }
            // The first column without a cell ends the row. With three columns and seven items,
            // the third row has only column 0, so the recycled views at 1 and 2 are removed. The
            // list is copied because each removal changes the original.
            std::vector<std::shared_ptr<UIView>> views = cell->contentView()->subviews();
            for (size_t k = static_cast<size_t>(i); k < views.size(); ++k) views[k]->removeFromSuperview();
            break;
        }
        return cell;
    }
    cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kGridCell);
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    if (!ready) return cell;
    for (long i = 0; i < m.cols; ++i) {
        // Appending in column order is what makes index and column agree; it relies on the data
        // source giving a view for each existing cell.
        if (!m.exists(r, i)) continue;
        std::shared_ptr<UIView> answer = ds->gridView(this, r, i, nullptr);
        if (!answer) continue;
        answer->setFrame(CGRect{{m.columnX(i), m.gap}, m.cell});
        cell->contentView()->addSubview(answer);
    }
    return cell;
}

void QEGridView2::reloadCell(const std::shared_ptr<UITableViewCell>& cell, long row, long columns) {
    if (!cell) return;
    Metrics m;
    std::shared_ptr<QEGridViewDataSource> ds = gridDataSource();
    if (!ds || !metrics(m) || columns < 0) return;
    UIView& content = *cell->contentView();
    const auto& views = content.subviews();
    // Held by its own shared_ptr, so the old view stays valid after its removal. It is null when
    // the row has no view at that index yet.
    std::shared_ptr<UIView> old = static_cast<size_t>(columns) < views.size() ? views[columns] : nullptr;
    std::shared_ptr<UIView> answer = ds->gridView(this, row, columns, old);
    // Null keeps the present view, and a view that was returned again keeps its frame and place.
    if (!answer || answer == old) return;
    answer->setFrame(CGRect{{m.columnX(columns), m.gap}, m.cell});
    // Removing before inserting matters: the new view then lands at the index the old one had, and
    // later columns keep theirs.
    if (old) old->removeFromSuperview();
    content.insertSubview(answer, columns);
}

std::shared_ptr<UIView> QEGridView2::cellForRow(long row, long columns) {
    // The table's own lookup by index path; the two-argument method above is the one that builds
    // rows.
    std::shared_ptr<UITableViewCell> cell = cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0));
    if (!cell || columns < 0) return nullptr;
    const auto& views = cell->contentView()->subviews();
    return static_cast<size_t>(columns) < views.size() ? views[columns] : nullptr;
}

void QEGridView2::reloadCellForRow(long row, long columns) {
    // A null row is passed on as it is, since reloadCell() returns at once for it.
    reloadCell(cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)), row, columns);
}

void QEGridView2::scrollToRow(long row, UITableViewScrollPosition position, bool animated) {
    scrollToRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0), position, animated);
}

// Finds the visible row under the point, moves the point into that row's coordinates and tests
// each column's view. The loop index is reported directly as the column, so no position arithmetic
// is needed; a touch between cells reports nothing.
void QEGridView2::handleCellTapEvent(CGPoint point) {
    std::shared_ptr<QEGridViewDelegate> delegate = gridDelegate();
    if (!delegate) return;
    Metrics m;
    if (!metrics(m)) return;
    for (const auto& cell : visibleCells()) {
        const CGRect cf = cell->frame();
        if (!CGRectContainsPoint(cf, point)) continue;
        std::optional<NSIndexPath> ip = indexPathForCell(cell.get());
        if (!ip) continue;
        const CGPoint inCell{point.x - cf.origin.x, point.y - cf.origin.y};
        const auto& views = cell->contentView()->subviews();
        for (long i = 0; i < m.cols; ++i) {
            // The size check covers rows that hold fewer views than the layout expects.
            if (!m.exists(ip->row, i) || static_cast<size_t>(i) >= views.size()) continue;
            if (!CGRectContainsPoint(views[i]->frame(), inCell)) continue;
            delegate->gridView(this, ip->row, i);
            return;
        }
    }
}

void QEGridView2::scrollViewDidEndDecelerating(UIScrollView* scrollView) {
    // Scroll events go only to a grid delegate that also implements UIScrollViewDelegate; for
    // others the cast gives null and the event ends here.
    if (auto d = std::dynamic_pointer_cast<UIScrollViewDelegate>(gridDelegate()))
        d->scrollViewDidEndDecelerating(scrollView);
}

void QEGridView2::scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) {
    if (auto d = std::dynamic_pointer_cast<UIScrollViewDelegate>(gridDelegate()))
        d->scrollViewDidEndDragging(scrollView, decelerate);
}

void QEGridView2::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    UITableView::touchesEnded(touches, event);
    if (touches.empty()) return;
    // The position where the touch ended decides the cell; where it began is not compared.
    handleCellTapEvent((*touches.begin())->locationInView(this));
}
