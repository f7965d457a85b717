/*
 * Lays a grid over a table view: each table row holds one line of grid cells as subviews of its
 * content view. Counts and sizes are read from the grid data source into a Metrics value for each
 * query, so nothing here goes stale when they change. Columns are recognised by the x position of
 * their views, both when looking a cell up and when a touch is turned into a row and column.
 * gridViewInit() must run once a shared_ptr owns the grid, because it registers the grid as its
 * own data source and delegate.
 */
#include "qe_framework/QEGridView.h"

#include <cmath>
#include <limits>
#include <vector>

#include "qe_framework/UIView_x.h"
#include "ui/UITouch.h"

namespace {

const char* const kGridCell = "grid_cell";

std::shared_ptr<UITouch> anyTouch(const UITouchSet& touches) { return touches.empty() ? nullptr : *touches.begin(); }

}  // namespace

QEGridView::QEGridView(CGRect frame) : UITableView(frame) {
    setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    setClipsToBounds(true);
}

void QEGridView::gridViewInit() {
    auto self = std::static_pointer_cast<QEGridView>(sharedView());
    // Both pointers share the grid's existing reference count while pointing at the matching base
    // class, so no second owner is created.
    setDataSource(std::shared_ptr<UITableViewDataSource>(self, static_cast<UITableViewDataSource*>(this)));
    setDelegate(std::shared_ptr<UITableViewDelegate>(self, static_cast<UITableViewDelegate*>(this)));
    setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    setClipsToBounds(true);
}

// Returns false and leaves m unread when there is no data source; callers then report no rows or
// do nothing.
bool QEGridView::metrics(Metrics& m) {
    std::shared_ptr<QEGridViewDataSource> ds = gridDataSource();
    if (!ds) return false;
    m.read(*ds, this, frame().size.width);
    return true;
}

long QEGridView::numberOfRowsInSection(UITableView* /*tableView*/, long /*section*/) {
    Metrics m;
    return metrics(m) ? m.rows() : 0;
}

std::optional<CGFloat> QEGridView::heightForRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*ip*/) {
    Metrics m;
    if (!metrics(m)) return std::nullopt;
    return m.rowHeight();
}

std::shared_ptr<UITableViewCell> QEGridView::cellForRowAtIndexPath(UITableView* /*tableView*/,
                                                                   const NSIndexPath& indexPath) {
    const long r = indexPath.row;
    std::shared_ptr<UITableViewCell> cell = dequeueReusableCellWithIdentifier(kGridCell);
    Metrics m;
    std::shared_ptr<QEGridViewDataSource> ds = gridDataSource();
    // The table still needs a cell to show, so without a data source it gets the reused one as it
    // is, or a blank one.
    if (!ds || !metrics(m)) {
        if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kGridCell);
        return cell;
    }
    // Cuts the fraction off x, so a column at 106.67 is placed at 106. The lookups below have to
    // allow for that difference.
    auto frameOf = [&](long i) { return CGRect{{std::trunc(m.columnX(i)), 0}, m.cell}; };
    if (cell) {
        UIView& content = *cell->contentView();
        // A copy, because adding and removing subviews in the loop would change the list being
        // walked.
        std::vector<std::shared_ptr<UIView>> left = content.subviews();
        size_t next = 0;
        for (long i = 0; i < m.cols; ++i) {
            if (!m.exists(r, i)) continue;
            // Old views are offered in order, whatever column they had before. If a recycled row
            // has three views and the new row only two cells, the first two are offered and the
            // third is removed after the loop.
            std::shared_ptr<UIView> reused = next < left.size() ? left[next++] : nullptr;
            std::shared_ptr<UIView> answer = ds->gridView(this, r, i, reused);
            // The data source may fill the offered view and return it, or return another one,
            // which takes its place. A null answer leaves the column empty.
            if (answer != reused) {
                if (reused) reused->removeFromSuperview();
                if (answer) content.addSubview(answer);
            }
            if (answer) answer->setFrame(frameOf(i));
        }
        // Views that no cell of this row asked for would otherwise show content of the recycled
        // row.
        for (; next < left.size(); ++next) left[next]->removeFromSuperview();
    } else {
        cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kGridCell);
        cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
        prepareNewCell(*cell);
        for (long i = 0; i < m.cols; ++i) {
            if (!m.exists(r, i)) continue;
            std::shared_ptr<UIView> answer = ds->gridView(this, r, i, nullptr);
            if (!answer) continue;
            answer->setFrame(frameOf(i));
            cell->contentView()->addSubview(answer);
        }
    }
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    return cell;
}

std::shared_ptr<UIView> QEGridView::cellForRow(long row, long columns) {
    Metrics m;
    if (!metrics(m)) return nullptr;
    // This one-argument call is the table's own lookup by index path, not the data source method
    // above.
    std::shared_ptr<UITableViewCell> cell = cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0));
    if (!cell) return nullptr;
    const CGFloat x = m.columnX(columns);
    // Any view less than one point from the column's x matches: 106 - 106.67 = -0.67, which
    // truncates to 0.
    for (const auto& v : cell->contentView()->subviews())
        if (std::trunc(UIView_x::left(*v) - x) == 0) return v;
    return nullptr;
}

void QEGridView::reloadCellForRow(long row, long columns) {
    Metrics m;
    std::shared_ptr<QEGridViewDataSource> ds = gridDataSource();
    if (!ds || !metrics(m)) return;
    std::shared_ptr<UITableViewCell> cell = cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0));
    if (!cell) return;
    UIView& content = *cell->contentView();
    const CGFloat x = m.columnX(columns);
    // Copied, since replacing a view changes the content view's list during the loop.
    std::vector<std::shared_ptr<UIView>> current = content.subviews();
    for (const auto& old : current) {
        if (std::trunc(UIView_x::left(*old) - x) != 0) continue;
        std::shared_ptr<UIView> answer = ds->gridView(this, row, columns, old);
        // Null or the same view means that there is nothing to swap, and the old view stays.
        if (!answer || answer == old) continue;
        old->removeFromSuperview();
        answer->setFrame(CGRect{{x, 0}, m.cell});
        content.addSubview(answer);
    }
}

void QEGridView::scrollToRow(long row, UITableViewScrollPosition position, bool animated) {
    scrollToRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0), position, animated);
}

// The point is in the table's coordinates. It is matched first against the visible rows, then,
// shifted by the row's origin, against the cell views inside; a touch in a gap matches none and is
// ignored.
void QEGridView::handleCellTapEvent(CGPoint point) {
    std::shared_ptr<QEGridViewDelegate> delegate = gridDelegate();
    if (!delegate) return;
    Metrics m;
    if (!metrics(m)) return;
    for (const auto& cell : visibleCells()) {
        const CGRect cf = cell->frame();
        if (!CGRectContainsPoint(cf, point)) continue;
        const CGPoint inCell{point.x - cf.origin.x, point.y - cf.origin.y};
        for (const auto& v : cell->contentView()->subviews()) {
            if (!CGRectContainsPoint(v->frame(), inCell)) continue;
            std::optional<NSIndexPath> ip = indexPathForCell(cell.get());
            if (!ip) break;
            // Works the column out from the position: with gx 10 and cell width 90, a left edge of
            // 110 gives (110 - 10) / 100 = 1. Rounding makes up for the truncated x, as a left
            // edge of 223 with width 96.67 gives 1.997 and so 2.
            const long column = std::lround((UIView_x::left(*v) - m.gx) / (m.gx + m.cell.width));
            delegate->gridView(this, ip->row, column);
            return;
        }
    }
}

void QEGridView::scrollViewDidScroll(UIScrollView* /*scrollView*/) {
    if (auto d = gridDelegate()) d->gridViewDidScroll(this);
}

void QEGridView::scrollViewDidEndDecelerating(UIScrollView* /*scrollView*/) {
    if (auto d = gridDelegate()) d->gridViewDidEndDecelerating(this);
}

void QEGridView::scrollViewDidEndDragging(UIScrollView* /*scrollView*/, bool decelerate) {
    if (auto d = gridDelegate()) d->gridViewDidEndDragging(this, decelerate);
}

void QEGridView::touchesBegan(const UITouchSet& touches, UIEvent* event) {
    UITableView::touchesBegan(touches, event);
    // Remembered so that touchesEnded() can tell a tap from a drag.
    if (auto touch = anyTouch(touches)) _beganTouchPos = touch->locationInView(this);
}

void QEGridView::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    UITableView::touchesEnded(touches, event);
    auto touch = anyTouch(touches);
    if (!touch) return;
    const CGPoint p = touch->locationInView(this);
    // A tap may wander by less than 20 points on either axis: 19.9 truncates to 19 and counts, 20
    // does not.
    if (std::abs(std::trunc(p.x - _beganTouchPos.x)) <= 19 && std::abs(std::trunc(p.y - _beganTouchPos.y)) <= 19)
        handleCellTapEvent(p);
}
