/*
 * Shows a horizontal row of equally wide cells in a scroll view and creates views only for the
 * stretch in sight. reloadData() starts from nothing, and each scroll then goes through
 * updateCells(), which hands cells that left the visible range back to the data source for reuse.
 * _visibleIndexs and _visibleCells are parallel lists, so an entry has to be added, changed or
 * removed in both at the same position; they are not kept sorted. _horiz_table_init() needs a
 * shared_ptr owner, as it makes the table its own scroll delegate.
 */
#include "qe_framework/QEHorizTableView.h"

#include <algorithm>
#include <cmath>

QEHorizTableView::QEHorizTableView(CGRect frame) : UIScrollView(frame) { setClipsToBounds(true); }

void QEHorizTableView::_horiz_table_init() {
    auto self = std::static_pointer_cast<QEHorizTableView>(sharedView());
    setDelegate(std::shared_ptr<UIScrollViewDelegate>(self, static_cast<UIScrollViewDelegate*>(this)));
    setClipsToBounds(true);
    _visibleIndexs.clear();
    _visibleCells.clear();
}

void QEHorizTableView::reloadData() {
    // The old cells are dropped before the source is asked, so updateCells() finds nothing to keep
    // and requests each visible cell anew.
    for (auto& cell : _visibleCells) cell->removeFromSuperview();
    _visibleCells.clear();
    _visibleIndexs.clear();
    auto source = dataSource();
    if (!source) return;
    setContentSize(
        CGSizeMake(source->cellWidthInTableView(this) * static_cast<CGFloat>(source->numberOfCellsInTableView(this)),
                   frame().size.height));
    updateCells();
}

// With cells 100 wide, a frame of 320 and x = 150, first is 1 and end is ceil(4.7) = 5, giving 1
// to 4. Partly visible cells are included, and the range is clipped to the existing cells.
std::vector<int> QEHorizTableView::visibleIndexsForOffset(float x) {
    std::vector<int> out;
    auto source = dataSource();
    if (!source) return out;
    const float w = source->cellWidthInTableView(this);
    const int n = source->numberOfCellsInTableView(this);
    // Written this way round, the test also rejects NaN, and it guards the divisions below.
    if (!(w > 0)) return out;
    const int first = static_cast<int>(std::floor(x / w));
    const int end = static_cast<int>(std::ceil((x + frame().size.width) / w));
    for (int i = std::max(first, 0); i < end && i < n; ++i) out.push_back(i);
    return out;
}

// Keeps the order of the first list, as does diffIndexsBetween().
std::vector<int> QEHorizTableView::insectionIndexsBetween(const std::vector<int>& a, const std::vector<int>& b) {
    std::vector<int> out;
    for (int v : a)
        if (std::find(b.begin(), b.end(), v) != b.end()) out.push_back(v);
    return out;
}

std::vector<int> QEHorizTableView::diffIndexsBetween(const std::vector<int>& a, const std::vector<int>& b) {
    std::vector<int> out;
    for (int v : a)
        if (std::find(b.begin(), b.end(), v) == b.end()) out.push_back(v);
    return out;
}

std::shared_ptr<UIView> QEHorizTableView::visibleCellForIndex(int index) const {
    auto it = std::find(_visibleIndexs.begin(), _visibleIndexs.end(), index);
    if (it == _visibleIndexs.end()) return nullptr;
    // The position in one list is the position in the other.
    return _visibleCells[static_cast<size_t>(it - _visibleIndexs.begin())];
}

void QEHorizTableView::updateCells() {
    auto source = dataSource();
    if (!source) return;  // a table without a data source shows nothing
    const std::vector<int> wanted = visibleIndexsForOffset(static_cast<float>(contentOffset().x));
    const std::vector<int> kept = insectionIndexsBetween(wanted, _visibleIndexs);
    const std::vector<int> fresh = diffIndexsBetween(wanted, kept);
    // If 1 to 4 were shown and 2 to 5 are wanted, 2 to 4 are kept, 5 is fresh and 1 is spare, so
    // the view of cell 1 is offered for 5. Spares that are not needed stay attached and listed,
    // ready for a later scroll.
    std::vector<int> spare = diffIndexsBetween(_visibleIndexs, kept);
    const CGFloat w = source->cellWidthInTableView(this);
    for (int d : fresh) {
        std::shared_ptr<UIView> offered;
        // Matches no entry, because real indexes start at 0; the search below then finds nothing
        // when no view was offered.
        int o = -1;
        if (!spare.empty()) {
            o = spare.front();
            spare.erase(spare.begin());
            offered = visibleCellForIndex(o);
        }
        std::shared_ptr<UIView> cell = source->tableView(this, d, offered);
        if (!cell) continue;  // a broken data source: the index stays empty
        cell->setFrame(CGRectMake(w * d, 0, w, frame().size.height));
        insertSubview(cell, 0);
        auto pos = std::find(_visibleIndexs.begin(), _visibleIndexs.end(), o);
        // The offered view was refilled, so its entry only changes its index and the cell list
        // stays as it is.
        if (cell == offered && pos != _visibleIndexs.end()) {
            *pos = d;
            continue;
        }
        if (offered && pos != _visibleIndexs.end()) {
            offered->removeFromSuperview();
            // Goes before the index is erased, because pos is needed for the offset and is invalid
            // afterwards.
            _visibleCells.erase(_visibleCells.begin() + (pos - _visibleIndexs.begin()));
            _visibleIndexs.erase(pos);
        }
        _visibleIndexs.push_back(d);
        _visibleCells.push_back(cell);
    }
}

void QEHorizTableView::reloadCellAtIndex(int index) {
    auto source = dataSource();
    auto it = std::find(_visibleIndexs.begin(), _visibleIndexs.end(), index);
    // A cell that is not listed needs no reload; the data source is asked for it when it scrolls
    // into view.
    if (!source || it == _visibleIndexs.end()) return;
    const size_t k = static_cast<size_t>(it - _visibleIndexs.begin());
    std::shared_ptr<UIView> old = _visibleCells[k];
    std::shared_ptr<UIView> cell = source->tableView(this, index, old);
    // With no new view, or the same one refilled, the lists are already right.
    if (!cell || cell == old) return;
    cell->setFrame(old->frame());
    old->removeFromSuperview();
    insertSubview(cell, 0);
    _visibleCells[k] = cell;
}

void QEHorizTableView::scrollViewDidScroll(UIScrollView*) {
    const CGFloat x = contentOffset().x;
    // Skips the bounce beyond either end, where no new cells can appear; the delegate is still
    // told. For content narrower than the frame the upper limit is negative, so its cells come
    // from reloadData() alone.
    if (x >= 0 && x <= contentSize().width - frame().size.width) updateCells();
    if (auto d = tableDelegate()) d->tableViewDidScroll(this);
}

void QEHorizTableView::scrollViewDidEndDecelerating(UIScrollView*) {
    if (auto d = tableDelegate()) d->tableViewDidEndDecelerating(this);
}

void QEHorizTableView::scrollViewDidEndDragging(UIScrollView*, bool decelerate) {
    if (auto d = tableDelegate()) d->tableViewDidEndDragging(this, decelerate);
}

void QEHorizTableView::trackingTouchEndedWithoutDrag(CGPoint pointInContent) { tapToSelectTableCell(pointInContent); }

// Only x decides: 250 with cells 100 wide selects index 2. A point past the last cell selects
// nothing.
void QEHorizTableView::tapToSelectTableCell(CGPoint p) {
    auto d = tableDelegate();
    auto source = dataSource();
    if (!d || !source) return;
    const float w = source->cellWidthInTableView(this);
    if (!(w > 0)) return;
    const double q = p.x / w;
    // Checked before the cast, which would turn -0.5 into 0 and select the first cell.
    if (q < 0) return;
    const int i = static_cast<int>(q);
    if (i < source->numberOfCellsInTableView(this)) d->tableViewDidSelectCellAtIndex(this, i);
}
