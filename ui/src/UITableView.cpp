/*
 * A scrolling table that asks its data source and delegate for counts, titles, heights and cells,
 * and keeps cells just for the rows in view. updateGeometry turns the answers into sections_, the
 * y positions that row and section lookups read; clearing geometryValid_ makes the next
 * ensureGeometry rebuild them. A layout pass pools the cells that left, fetches cells for rows
 * that came in, then places headers and footers. Scrolling comes through setBounds and lays out at
 * once. Row and section edits end in a full reload, while touches drive highlight, selection and
 * the delete confirmation.
 */
#include "ui/UITableView.h"

#include <algorithm>
#include <cmath>

#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UITouch.h"

namespace {

// A section header or footer made for a title.
class UITableViewTitleView : public UIView {
  public:
    // A plain title sits on a solid strip and keeps to one line; a grouped one is transparent, so
    // the table's background shows through, and may wrap.
    UITableViewTitleView(std::string title, bool plain, bool header)
        : title_(std::move(title)), plain_(plain), header_(header) {
        setUserInteractionEnabled(false);
        if (plain_)
            setBackgroundColor(UIColor::colorWithRGB(0xA5B1BA));
        else
            setOpaque(false);
    }
    const std::string& title() const { return title_; }
    void drawRect(CGRect) override {
        CGContext* c = UIGraphicsGetCurrentContext();
        if (c == nullptr) return;
        TextStyle style;
        style.font = plain_ ? UIFont::boldSystemFontOfSize(17) : UIFont::systemFontOfSize(header_ ? 17 : 15);
        style.numberOfLines = plain_ ? 1 : 0;
        style.lineBreakMode = NSLineBreakByTruncatingTail;
        c->setFillColor(plain_ ? *UIColor::whiteColor() : *UIColor::colorWithRGB(0x4C566C));
        CGRect b = bounds();
        CGSize fits = UITextMeasure(title_, b.size.width - 2 * (plain_ ? 12 : 19), style);
        // Plain text is centred. Grouped text keeps close to the rows: a header ends 6 points
        // above its bottom, a footer starts 6 below its top. Text 20 high in a header of 46 is
        // drawn at y 20.
        CGFloat y = plain_ ? (b.size.height - fits.height) / 2 : (header_ ? b.size.height - fits.height - 6 : 6);
        c->drawText(title_, CGRect{{plain_ ? 12.0 : 19.0, y}, {b.size.width - 2 * (plain_ ? 12 : 19), fits.height}},
                    style);
    }

  private:
    std::string title_;
    bool plain_;
    bool header_;
};

}  // namespace

UITableView::UITableView(CGRect frame, UITableViewStyle style) : UIScrollView(frame), style_(style) {
    setAlwaysBounceVertical(true);
    separatorColor_ = UIColor::colorWithWhite(0.88, 1);
    if (style_ == UITableViewStyleGrouped) {
        setBackgroundColor(UIColor::colorWithRGB(0xD7DBE2));
        // Grouped sections get these gaps even without a title; updateGeometry gives an untitled
        // plain section none.
        sectionHeaderHeight_ = 10;
        sectionFooterHeight_ = 10;
    } else {
        setBackgroundColor(UIColor::whiteColor());
    }
}

UITableView::~UITableView() = default;

void UITableView::setDataSource(const std::shared_ptr<UITableViewDataSource>& dataSource) {
    dataSource_ = dataSource;
    // Until the geometry has been built from the new source, setBounds must not lay out cells; the
    // pending layout pass does that first build.
    loaded_ = false;
    geometryValid_ = false;
    setNeedsLayout();
}

void UITableView::setDelegate(const std::shared_ptr<UITableViewDelegate>& delegate) {
    delegate_ = delegate;
    // The scroll view gets the same object for its own callbacks. Heights and header views come
    // from the delegate too, so the geometry is stale.
    UIScrollView::setDelegate(delegate);
    geometryValid_ = false;
    setNeedsLayout();
}

void UITableView::setRowHeight(CGFloat height) {
    rowHeight_ = height;
    geometryValid_ = false;
    setNeedsLayout();
}

void UITableView::setSeparatorStyle(UITableViewCellSeparatorStyle style) {
    separatorStyle_ = style;
    // Cells waiting in the pools need no call here, as configureCell asks for their redraw when
    // they come back.
    for (auto& [path, cell] : visible_) cell->setNeedsDisplay();
}

void UITableView::setSeparatorColor(std::shared_ptr<UIColor> color) {
    separatorColor_ = std::move(color);
    for (auto& [path, cell] : visible_) cell->setNeedsDisplay();
}

void UITableView::setTableHeaderView(std::shared_ptr<UIView> view) {
    // The old view may have been moved to another parent meanwhile, so it is taken out only if it
    // is still here.
    if (tableHeaderView_ && tableHeaderView_->superviewPtr() == this) tableHeaderView_->removeFromSuperview();
    tableHeaderView_ = std::move(view);
    if (tableHeaderView_) addSubview(tableHeaderView_);
    geometryValid_ = false;
    setNeedsLayout();
}

void UITableView::setTableFooterView(std::shared_ptr<UIView> view) {
    if (tableFooterView_ && tableFooterView_->superviewPtr() == this) tableFooterView_->removeFromSuperview();
    tableFooterView_ = std::move(view);
    if (tableFooterView_) addSubview(tableFooterView_);
    geometryValid_ = false;
    setNeedsLayout();
}

void UITableView::setBackgroundView(std::shared_ptr<UIView> view) {
    if (backgroundView_ && backgroundView_->superviewPtr() == this) backgroundView_->removeFromSuperview();
    backgroundView_ = std::move(view);
    // Kept at the very bottom; layoutCells counts on this when it picks the index for cells. It
    // takes no room in the content, so the geometry stays valid.
    if (backgroundView_) insertSubview(backgroundView_, 0);
    setNeedsLayout();
}

// Geometry.

long UITableView::numberOfSections() {
    ensureGeometry();
    return static_cast<long>(sections_.size());
}

long UITableView::numberOfRowsInSection(long section) {
    ensureGeometry();
    if (section < 0 || section >= static_cast<long>(sections_.size())) return 0;
    // rowTops holds one entry more than there are rows, so 3 rows give 4 entries.
    return static_cast<long>(sections_[section].rowTops.size()) - 1;
}

void UITableView::ensureGeometry() {
    if (!geometryValid_) updateGeometry();
}

std::shared_ptr<UIView> UITableView::makeTitleView(const std::string& title, bool header) const {
    return std::make_shared<UITableViewTitleView>(title, style_ == UITableViewStylePlain, header);
}

void UITableView::updateGeometry() {
    // Set before the data source and delegate are called: if one of them asks the table for a
    // count or a rect, ensureGeometry returns at once instead of starting this method again
    // without end.
    geometryValid_ = true;
    loaded_ = true;
    auto ds = dataSource();
    auto dl = tableDelegate();
    long count = 0;
    // No answer means one section, a negative one means none, and without a data source the count
    // stays 0.
    if (ds) count = std::max(0L, ds->numberOfSectionsInTableView(this).value_or(1));
    std::vector<Section> old;
    // Header and footer views are made or asked for anew on each rebuild, so the old ones leave
    // the table first.
    old.swap(sections_);
    for (auto& s : old) {
        if (s.headerView && s.headerView->superviewPtr() == this) s.headerView->removeFromSuperview();
        if (s.footerView && s.footerView->superviewPtr() == this) s.footerView->removeFromSuperview();
    }
    const CGFloat width = bounds().size.width;
    CGFloat y = 0;
    if (tableHeaderView_) {
        // The header view keeps its own height and is stretched to the table's width; the sections
        // start below it.
        CGRect f = tableHeaderView_->frame();
        tableHeaderView_->setFrame(CGRect{{0, 0}, {width, f.size.height}});
        y = f.size.height;
    }
    rowsTop_ = y;
    sections_.resize(count);
    const bool plain = style_ == UITableViewStylePlain;
    // The body runs only with a count above 0, which needs a data source, so ds is used unchecked
    // here.
    for (long s = 0; s < count; ++s) {
        Section& sec = sections_[s];
        sec.top = y;
        std::optional<std::string> headerTitle = ds->titleForHeaderInSection(this, s);
        std::optional<std::string> footerTitle = ds->titleForFooterInSection(this, s);
        if (dl) {
            // A view from the delegate beats a title. An answer that holds a null view leaves
            // headerView empty, and the title gets its chance below.
            if (auto v = dl->viewForHeaderInSection(this, s)) sec.headerView = *v;
            if (auto v = dl->viewForFooterInSection(this, s)) sec.footerView = *v;
        }
        if (!sec.headerView && headerTitle && !headerTitle->empty()) sec.headerView = makeTitleView(*headerTitle, true);
        if (!sec.footerView && footerTitle && !footerTitle->empty())
            sec.footerView = makeTitleView(*footerTitle, false);
        std::optional<CGFloat> hh = dl ? dl->heightForHeaderInSection(this, s) : std::nullopt;
        std::optional<CGFloat> fh = dl ? dl->heightForFooterInSection(this, s) : std::nullopt;
        CGFloat titleHeader = plain ? 22 : 46, titleFooter = plain ? 22 : 36;
        // The delegate's height comes first. Otherwise a header with a view gets the title height
        // if there is a title, else sectionHeaderHeight_, and one without a view gets 0 in a plain
        // table or the gap in a grouped one. A titled grouped header is thus 46 high, a titled
        // plain one 22.
        sec.headerHeight = hh               ? *hh
                           : sec.headerView ? (headerTitle ? titleHeader : sectionHeaderHeight_)
                                            : (plain ? 0 : sectionHeaderHeight_);
        sec.footerHeight = fh               ? *fh
                           : sec.footerView ? (footerTitle ? titleFooter : sectionFooterHeight_)
                                            : (plain ? 0 : sectionFooterHeight_);
        long rows = std::max(0L, ds->numberOfRowsInSection(this, s));
        // The extra last entry is the bottom edge of the last row, so a row's height is the
        // difference of two neighbours. A header of 22 and three rows of 44 starting at y 0 give
        // 22, 66, 110, 154.
        sec.rowTops.resize(static_cast<size_t>(rows) + 1);
        CGFloat r = y + sec.headerHeight;
        for (long i = 0; i < rows; ++i) {
            sec.rowTops[i] = r;
            std::optional<CGFloat> h = dl ? dl->heightForRowAtIndexPath(this, NSIndexPath{s, i}) : std::nullopt;
            // Negative heights count as 0, which keeps rowTops from ever descending; the binary
            // searches below depend on that order.
            r += std::max<CGFloat>(0, h.value_or(rowHeight_));
        }
        sec.rowTops[rows] = r;
        y = sec.bottom();
    }
    if (tableFooterView_) {
        CGRect f = tableFooterView_->frame();
        tableFooterView_->setFrame(CGRect{{0, y}, {width, f.size.height}});
        y += f.size.height;
    }
    setContentSize(CGSize{width, y});
}

CGRect UITableView::rectForRowAtIndexPath(const NSIndexPath& p) {
    ensureGeometry();
    if (p.section < 0 || p.section >= static_cast<long>(sections_.size())) return CGRectZero;
    const Section& s = sections_[p.section];
    // The last entry is an edge and not a row, hence the + 1. The zero rect for a missing row
    // matters: layoutCells takes a height of 0 as a sign that the row is gone.
    if (p.row < 0 || p.row + 1 >= static_cast<long>(s.rowTops.size())) return CGRectZero;
    return CGRect{{0, s.rowTops[p.row]}, {bounds().size.width, s.rowTops[p.row + 1] - s.rowTops[p.row]}};
}

CGRect UITableView::rectForSection(long section) {
    ensureGeometry();
    if (section < 0 || section >= static_cast<long>(sections_.size())) return CGRectZero;
    const Section& s = sections_[section];
    return CGRect{{0, s.top}, {bounds().size.width, s.bottom() - s.top}};
}

CGRect UITableView::rectForHeaderInSection(long section) {
    ensureGeometry();
    if (section < 0 || section >= static_cast<long>(sections_.size())) return CGRectZero;
    const Section& s = sections_[section];
    return CGRect{{0, s.top}, {bounds().size.width, s.headerHeight}};
}

CGRect UITableView::rectForFooterInSection(long section) {
    ensureGeometry();
    if (section < 0 || section >= static_cast<long>(sections_.size())) return CGRectZero;
    const Section& s = sections_[section];
    // Measured upwards from the section's bottom, so the rows need not be looked at.
    return CGRect{{0, s.bottom() - s.footerHeight}, {bounds().size.width, s.footerHeight}};
}

// Takes a point in content coordinates and finds the row under it, or nothing over a header, a
// footer or a gap.
std::optional<NSIndexPath> UITableView::indexPathForRowAtPoint(CGPoint point) {
    ensureGeometry();
    if (point.x < 0 || point.x >= bounds().size.width) return std::nullopt;
    for (long s = 0; s < static_cast<long>(sections_.size()); ++s) {
        const Section& sec = sections_[s];
        if (sec.rowTops.size() < 2 || point.y < sec.rowTops.front() || point.y >= sec.rowTops.back()) continue;
        // Finds the first edge beyond the point, and the row is the one before it. With edges 22,
        // 66, 110, 154 a y of 66 finds 110 at index 2, so row 1: a row owns its top edge but not
        // its bottom. Rows of height 0 are passed over.
        auto it = std::upper_bound(sec.rowTops.begin(), sec.rowTops.end(), point.y);
        return NSIndexPath{s, static_cast<long>(it - sec.rowTops.begin()) - 1};
    }
    return std::nullopt;
}

std::vector<NSIndexPath> UITableView::indexPathsForRowsInRect(CGRect rect) {
    ensureGeometry();
    std::vector<NSIndexPath> out;
    CGFloat top = CGRectGetMinY(rect), bottom = CGRectGetMaxY(rect);
    for (long s = 0; s < static_cast<long>(sections_.size()); ++s) {
        const Section& sec = sections_[s];
        if (sec.rowTops.size() < 2 || sec.rowTops.back() <= top || sec.rowTops.front() >= bottom) continue;
        auto it = std::upper_bound(sec.rowTops.begin(), sec.rowTops.end(), top);
        // If the rect starts above the first row the search returns the beginning, and the max
        // turns -1 into 0. With edges 22, 66, 110, 154 and a rect from 70 to 120, the walk starts
        // at row 1, adds row 2 and stops at the last edge.
        long r = std::max(0L, static_cast<long>(it - sec.rowTops.begin()) - 1);
        for (; r + 1 < static_cast<long>(sec.rowTops.size()) && sec.rowTops[r] < bottom; ++r) {
            if (sec.rowTops[r + 1] > sec.rowTops[r] || sec.rowTops[r] >= top) out.push_back(NSIndexPath{s, r});
        }
    }
    return out;
}

CGRect UITableView::visibleContentRect() const { return bounds(); }

// Cells.

std::shared_ptr<UITableViewCell> UITableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
    auto it = reusable_.find(identifier);
    // Null tells the caller that the pool is empty and a new cell must be made.
    if (it == reusable_.end() || it->second.empty()) return nullptr;
    // The cell put away last is handed out first. It is prepared for reuse now, when taken out,
    // and not when it was pooled.
    std::shared_ptr<UITableViewCell> cell = std::move(it->second.back());
    it->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

std::shared_ptr<UITableViewCell> UITableView::cellForRowAtIndexPath(const NSIndexPath& indexPath) const {
    auto it = visible_.find(indexPath);
    // Null for a row without a cell on screen, so callers must test the result.
    return it == visible_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<UITableViewCell>> UITableView::visibleCells() const {
    std::vector<std::shared_ptr<UITableViewCell>> out;
    out.reserve(visible_.size());
    for (const auto& [path, cell] : visible_) out.push_back(cell);
    return out;
}

std::vector<NSIndexPath> UITableView::indexPathsForVisibleRows() const {
    std::vector<NSIndexPath> out;
    out.reserve(visible_.size());
    for (const auto& [path, cell] : visible_) out.push_back(path);
    return out;
}

std::optional<NSIndexPath> UITableView::indexPathForCell(const UITableViewCell* cell) const {
    for (const auto& [path, c] : visible_)
        if (c.get() == cell) return path;
    return std::nullopt;
}

std::shared_ptr<UIView> UITableView::headerViewForSection(long section) const {
    if (section < 0 || section >= static_cast<long>(sections_.size())) return nullptr;
    const auto& v = sections_[section].headerView;
    // The section keeps its view while it is scrolled away, but this answers only for one that is
    // in the table now.
    return v && v->superviewPtr() == this ? v : nullptr;
}

std::shared_ptr<UIView> UITableView::footerViewForSection(long section) const {
    if (section < 0 || section >= static_cast<long>(sections_.size())) return nullptr;
    const auto& v = sections_[section].footerView;
    return v && v->superviewPtr() == this ? v : nullptr;
}

void UITableView::recycle(const std::shared_ptr<UITableViewCell>& cell) {
    if (cell->superviewPtr() == this) cell->removeFromSuperview();
    // A pressed look must not come back with the cell on another row. The selected look needs no
    // reset, because configureCell sets it again.
    cell->setHighlighted(false, false);
    if (!cell->reuseIdentifier().empty())
        reusable_[cell->reuseIdentifier()].push_back(cell);
    else
        known_.erase(cell.get());  // never handed out again
}

void UITableView::recycleAll() {
    // The map is emptied before the cells are recycled, so code called while they are removed
    // finds no cell still listed. The clear is needed because a moved-from map has no promised
    // content.
    auto cells = std::move(visible_);
    visible_.clear();
    for (auto& [path, cell] : cells) recycle(cell);
}

// The data source can refuse editing for a row, and no answer means editable. After that the
// delegate may choose the style, with delete as the default.
UITableViewCellEditingStyle UITableView::editingStyleFor(const NSIndexPath& indexPath) {
    auto ds = dataSource();
    if (ds && !ds->canEditRowAtIndexPath(this, indexPath).value_or(true)) return UITableViewCellEditingStyleNone;
    auto dl = tableDelegate();
    if (dl) {
        if (auto style = dl->editingStyleForRowAtIndexPath(this, indexPath)) return *style;
    }
    return UITableViewCellEditingStyleDelete;
}

// A reused cell still carries the state of its former row, so frame, selection, editing style and
// editing mode are all set from the table's own state.
void UITableView::configureCell(UITableViewCell& cell, const NSIndexPath& indexPath) {
    cell.setFrame(rectForRowAtIndexPath(indexPath));
    cell.setSelected(selected_ && *selected_ == indexPath, false);
    cell.setEditingStyleInternal(editing_ ? editingStyleFor(indexPath) : UITableViewCellEditingStyleNone);
    cell.setEditing(editing_, false);
    cell.setNeedsDisplay();
}

void UITableView::layoutCells() {
    auto ds = dataSource();
    CGRect visible = visibleContentRect();
    // Cells that left the screen (or whose rows are gone) go back to their pools first.
    for (auto it = visible_.begin(); it != visible_.end();) {
        CGRect r = rectForRowAtIndexPath(it->first);
        // Touching an edge is not enough to stay: a cell from 0 to 44 is gone once the visible top
        // reaches 44.
        bool gone = r.size.height <= 0 || CGRectGetMaxY(r) <= CGRectGetMinY(visible) ||
                    CGRectGetMinY(r) >= CGRectGetMaxY(visible);
        // The cell with an open delete confirmation is kept even off screen, so the button is not
        // lost, unless its row no longer exists.
        if (gone && (r.size.height <= 0 || !(confirming_ && *confirming_ == it->first))) {
            if (highlighted_ && *highlighted_ == it->first) highlighted_.reset();
            // The copy keeps the cell alive across the erase, which drops the map's own pointer
            // and returns the next valid iterator.
            auto cell = it->second;
            it = visible_.erase(it);
            recycle(cell);
        } else {
            // A cell that stays may still need a new place or width after the geometry was
            // rebuilt.
            it->second->setFrame(r);
            ++it;
        }
    }
    if (!ds) return;
    auto dl = tableDelegate();
    // Cells pooled by the loop above can be dequeued again in this same pass, so a cell that
    // leaves at the top can serve the row that enters at the bottom.
    for (const NSIndexPath& path : indexPathsForRowsInRect(visible)) {
        if (visible_.count(path)) continue;
        std::shared_ptr<UITableViewCell> cell = ds->cellForRowAtIndexPath(this, path);
        if (!cell) continue;  // the platform would throw; an empty row stays empty here
        known_.insert(cell.get());
        configureCell(*cell, path);
        visible_[path] = cell;
        // Cells stay below headers, footers and the views the screen added.
        long index = backgroundView_ ? 1 : 0;
        insertSubview(cell, index);
        // Told last, when the cell is configured, listed in visible_ and in the table, so the
        // delegate can look it up and its changes are not overwritten by configureCell.
        if (dl) dl->willDisplayCell(this, cell.get(), path);
    }
}

void UITableView::layoutSupplementary(bool header) {
    CGRect visible = visibleContentRect();
    const CGFloat width = bounds().size.width;
    for (long s = 0; s < static_cast<long>(sections_.size()); ++s) {
        Section& sec = sections_[s];
        const std::shared_ptr<UIView>& view = header ? sec.headerView : sec.footerView;
        if (!view) continue;
        CGRect r = header ? CGRect{{0, sec.top}, {width, sec.headerHeight}}
                          : CGRect{{0, sec.bottom() - sec.footerHeight}, {width, sec.footerHeight}};
        if (header && style_ == UITableViewStylePlain) {
            // A plain table's header sticks to the top while its rows scroll under it.
            CGFloat top = std::max(r.origin.y, visible.origin.y + contentInset().top);
            // The next section pushes the header out. Take a section from 0 to 154 without a
            // footer, a header of 22 and a scroll offset of 140: the header would stick at 140 but
            // is held to 132, so its bottom meets the section's end.
            top = std::min(top, sec.bottom() - sec.footerHeight - r.size.height);
            // Never above its natural place at the section's top.
            r.origin.y = std::max(r.origin.y, top);
        }
        // A view that is out of sight or has no height leaves the table, which is what
        // headerViewForSection and footerViewForSection test for.
        bool show =
            r.size.height > 0 && CGRectGetMaxY(r) > CGRectGetMinY(visible) && CGRectGetMinY(r) < CGRectGetMaxY(visible);
        if (show) {
            view->setFrame(r);
            if (view->superviewPtr() != this) addSubview(view);
        } else if (view->superviewPtr() == this) {
            view->removeFromSuperview();
        }
    }
}

void UITableView::layoutSubviews() {
    // Placing views and calling the data source or delegate can lead back here; the nested call
    // returns and the outer pass finishes.
    if (inLayout_) return;
    inLayout_ = true;
    ensureGeometry();
    // Following the bounds, which move with the scroll offset, makes the background stand still
    // behind the rows.
    if (backgroundView_) backgroundView_->setFrame(bounds());
    // Cells go first, at a low index; headers and footers are added on top afterwards and so cover
    // the rows passing under them.
    layoutCells();
    layoutSupplementary(true);
    layoutSupplementary(false);
    inLayout_ = false;
}

void UITableView::setBounds(CGRect bounds) {
    // Read before the base class replaces it. The geometry depends on the width but not on the
    // height or the offset, so plain scrolling keeps the computed positions.
    CGSize oldSize = this->bounds().size;
    UIScrollView::setBounds(bounds);
    if (oldSize.width != bounds.size.width) geometryValid_ = false;
    // Scrolling shows other rows now, so the cells are right when the offset's
    // observers and a test look.
    if (loaded_ && !inLayout_) layoutSubviews();
}

void UITableView::drawRect(CGRect rect) { UIScrollView::drawRect(rect); }

// Reloads.

void UITableView::reloadAll(UITableViewRowAnimation animation) {
    // The animation is only remembered. Inside an update block nothing more happens, and
    // endUpdates passes the remembered value back in.
    lastAnimation_ = animation;
    if (updateDepth_ > 0) return;
    confirming_.reset();
    highlighted_.reset();
    // The cells are filed under paths of the old data, so they are pooled before the geometry
    // changes; the layout below then asks the data source for fresh ones.
    recycleAll();
    geometryValid_ = false;
    updateGeometry();
    // The selection is a path, and it is dropped here only if no row has that path any more.
    if (selected_) {
        const NSIndexPath& p = *selected_;
        if (p.section >= static_cast<long>(sections_.size()) ||
            p.row + 1 >= static_cast<long>(sections_[p.section].rowTops.size()))
            selected_.reset();
    }
    // Keep the offset where the content still reaches.
    CGPoint o = contentOffset();
    CGPoint max = maximumContentOffset();
    // If the content shrinks from 1000 to 300 in a view 200 high without insets, the largest
    // offset is 100, so an offset of 500 becomes 100. A finger that is dragging is left in charge
    // of the offset.
    if (o.y > max.y && !isDragging()) setContentOffset(CGPoint{o.x, max.y});
    layoutSubviews();
}

void UITableView::reloadData() {
    // The other reloads leave this to reloadAll, which keeps a selection that still fits.
    selected_.reset();
    reloadAll(UITableViewRowAnimationNone);
}

// The paths are not used: the whole table is reloaded. The data source must therefore already
// describe the new rows when this is called, or by the outermost endUpdates inside an update
// block.
void UITableView::reloadRowsAtIndexPaths(const std::vector<NSIndexPath>&, UITableViewRowAnimation animation) {
    reloadAll(animation);
}
void UITableView::reloadSections(const std::vector<long>&, UITableViewRowAnimation animation) { reloadAll(animation); }
void UITableView::insertRowsAtIndexPaths(const std::vector<NSIndexPath>&, UITableViewRowAnimation animation) {
    reloadAll(animation);
}
void UITableView::deleteRowsAtIndexPaths(const std::vector<NSIndexPath>& paths, UITableViewRowAnimation animation) {
    // A deleted row must not hand its selection to the row that takes over its path.
    if (selected_ && std::find(paths.begin(), paths.end(), *selected_) != paths.end()) selected_.reset();
    reloadAll(animation);
}
void UITableView::insertSections(const std::vector<long>&, UITableViewRowAnimation animation) { reloadAll(animation); }
void UITableView::deleteSections(const std::vector<long>&, UITableViewRowAnimation animation) { reloadAll(animation); }

void UITableView::beginUpdates() { ++updateDepth_; }

void UITableView::endUpdates() {
    // The first test keeps a stray call from driving the depth below 0. Inner pairs only lower the
    // count, and the outermost one does a single reload for the whole block.
    if (updateDepth_ > 0 && --updateDepth_ == 0) reloadAll(lastAnimation_);
}

void UITableView::scrollToRowAtIndexPath(const NSIndexPath& indexPath, UITableViewScrollPosition position,
                                         bool animated) {
    CGRect r = rectForRowAtIndexPath(indexPath);
    if (r.size.height <= 0 && indexPath.row != 0) return;
    CGRect b = bounds();
    UIEdgeInsets in = contentInset();
    // The height left between the insets, which is the area the row is centred in.
    CGFloat visibleHeight = b.size.height - in.top - in.bottom;
    CGFloat y = b.origin.y;
    switch (position) {
        case UITableViewScrollPositionTop:
            y = r.origin.y - in.top;
            break;
        case UITableViewScrollPositionMiddle:
            // In a view 400 high without insets, a row at 1000 with height 44 gives 1000 - 178 =
            // 822, so the row's middle at 1022 lies 200 below the top.
            y = r.origin.y - in.top - (visibleHeight - r.size.height) / 2;
            break;
        case UITableViewScrollPositionBottom:
            y = CGRectGetMaxY(r) + in.bottom - b.size.height;
            break;
        case UITableViewScrollPositionNone:
            // Moves as little as possible, and not at all for a row already in full view. A row
            // from 500 to 544 in a view showing 0 to 400 gives an offset of 144.
            if (r.origin.y < y + in.top)
                y = r.origin.y - in.top;
            else if (CGRectGetMaxY(r) > y + b.size.height - in.bottom)
                y = CGRectGetMaxY(r) + in.bottom - b.size.height;
            break;
    }
    // Rows near either end cannot always reach the wanted position, so the offset stops at the
    // scroll limits.
    y = std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
    setContentOffset(CGPoint{b.origin.x, y}, animated);
}

// Selection.

void UITableView::selectRowAtIndexPath(const NSIndexPath& indexPath, bool animated,
                                       UITableViewScrollPosition position) {
    if (selected_ && *selected_ != indexPath) {
        if (auto cell = cellForRowAtIndexPath(*selected_)) cell->setSelected(false, animated);
    }
    // Set before scrolling, because a cell fetched on the way reads selected_ in configureCell.
    // For the same reason a row off screen needs no cell here. The delegate is not told of a
    // selection made by code.
    selected_ = indexPath;
    if (position != UITableViewScrollPositionNone) scrollToRowAtIndexPath(indexPath, position, animated);
    if (auto cell = cellForRowAtIndexPath(indexPath)) cell->setSelected(true, animated);
}

void UITableView::deselectRowAtIndexPath(const NSIndexPath& indexPath, bool animated) {
    if (auto cell = cellForRowAtIndexPath(indexPath)) {
        cell->setSelected(false, animated);
        cell->setHighlighted(false, animated);
    }
    // Done whether or not the row has a cell, so a row that is scrolled away is not shown selected
    // when it returns.
    if (selected_ && *selected_ == indexPath) selected_.reset();
}

// Editing.

void UITableView::setEditing(bool editing, bool animated) {
    // An open confirmation is closed first, since its cell is about to get a new editing style.
    if (confirming_) {
        if (auto cell = cellForRowAtIndexPath(*confirming_)) cell->setShowingDeleteConfirmation(false, "");
        confirming_.reset();
    }
    editing_ = editing;
    for (auto& [path, cell] : visible_) {
        // Cells that come into view later get the same treatment from configureCell, which reads
        // editing_.
        cell->setEditingStyleInternal(editing ? editingStyleFor(path) : UITableViewCellEditingStyleNone);
        cell->setEditing(editing, animated);
    }
}

void UITableView::endSwipe() {
    if (!confirming_) return;
    // Copied, because the path is still needed after confirming_ is cleared.
    NSIndexPath row = *confirming_;
    confirming_.reset();
    if (auto cell = cellForRowAtIndexPath(row)) {
        cell->setShowingDeleteConfirmation(false, "");
        // In editing mode the row keeps its style, as it can still be edited after the button
        // closes.
        if (!editing_) cell->setEditingStyleInternal(UITableViewCellEditingStyleNone);
    }
    // Pairs with willBeginEditingRowAtIndexPath, which touchesMoved sends only outside editing
    // mode.
    if (!editing_) {
        if (auto dl = tableDelegate()) dl->didEndEditingRowAtIndexPath(this, row);
    }
}

// Touches.

void UITableView::trackingTouchBegan(CGPoint point) {
    swipeStart_ = point;
    // Any touch may still become a swipe; a drag, a recognised swipe or the lift ends that.
    swipeTracking_ = true;
    if (confirming_) return;  // the next tap only ends the confirmation (or confirms)
    std::optional<NSIndexPath> row = indexPathForRowAtPoint(point);
    if (!row) return;
    if (editing_ ? !allowsSelectionDuringEditing_ : !allowsSelection_) return;
    auto cell = cellForRowAtIndexPath(*row);
    if (!cell) return;
    CGPoint inCell = cell->convertPointFromView(point, this);
    // A press on the delete control is answered at the lift and must not highlight the row.
    if (editing_ && CGRectContainsPoint(cell->deleteControlFrame(), inCell)) return;
    // Besides the look, this records that the row may be selected: the lift selects nothing unless
    // highlighted_ names the same row.
    highlighted_ = row;  // the pressed row; it shows unless its selection style is none
    if (cell->selectionStyle() != UITableViewCellSelectionStyleNone) cell->setHighlighted(true, false);
}

void UITableView::trackingTouchBecameDrag() {
    // Once the table scrolls, the touch can neither swipe nor select, so the pressed row is
    // released.
    swipeTracking_ = false;
    if (highlighted_) {
        if (auto cell = cellForRowAtIndexPath(*highlighted_)) cell->setHighlighted(false, false);
        highlighted_.reset();
    }
}

void UITableView::touchesMoved(const UITouchSet& touches, UIEvent* event) {
    // The scroll view sees the move first, so isDragging below is asked after it has handled this
    // move.
    UIScrollView::touchesMoved(touches, event);
    if (!swipeTracking_ || isDragging() || touches.empty() || confirming_ || editing_) return;
    CGPoint p = (*touches.begin())->locationInView(this);
    // A swipe needs at least 30 points sideways, in either direction, with at most 15 up or down:
    // 35 across and 10 down counts, 35 across and 20 down does not.
    if (std::fabs(p.x - swipeStart_.x) < 30 || std::fabs(p.y - swipeStart_.y) > 15) return;
    // A sideways swipe over a row that can be deleted shows its delete button.
    swipeTracking_ = false;
    trackingTouchBecameDrag();
    // The row is where the finger went down, not where it is now.
    std::optional<NSIndexPath> row = indexPathForRowAtPoint(swipeStart_);
    auto ds = dataSource();
    if (!row || !ds || editingStyleFor(*row) != UITableViewCellEditingStyleDelete) return;
    auto cell = cellForRowAtIndexPath(*row);
    if (!cell) return;
    if (auto dl = tableDelegate()) dl->willBeginEditingRowAtIndexPath(this, *row);
    confirming_ = row;
    auto dl = tableDelegate();
    std::optional<std::string> title =
        dl ? dl->titleForDeleteConfirmationButtonForRowAtIndexPath(this, *row) : std::nullopt;
    // Outside editing mode the cell's style is none, so it is set for this one row; endSwipe takes
    // it back.
    cell->setEditingStyleInternal(UITableViewCellEditingStyleDelete);
    cell->setShowingDeleteConfirmation(true, title.value_or("Delete"));
    swipeStart_ = CGPoint{-1e9, -1e9};  // the lift ends nothing
}

void UITableView::trackingTouchEndedWithoutDrag(CGPoint point) {
    swipeTracking_ = false;
    // The mark left by touchesMoved: this lift belongs to the swipe that has just opened the
    // confirmation and must not close it. The next touch to begin overwrites the mark.
    if (swipeStart_.x == -1e9) return;
    if (confirming_) {
        NSIndexPath row = *confirming_;
        auto cell = cellForRowAtIndexPath(row);
        // If the row has no cell, no button can have been hit, and the tap falls through to
        // endSwipe.
        CGPoint inCell = cell ? cell->convertPointFromView(point, this) : CGPointZero;
        if (cell && CGRectContainsPoint(cell->deleteConfirmationFrame(), inCell)) {
            // Cleared before the commit, because the data source will usually delete the row and
            // reload the table from inside that call; the path was copied above for the same
            // reason.
            confirming_.reset();
            cell->setShowingDeleteConfirmation(false, "");
            if (auto ds = dataSource()) ds->commitEditingStyle(this, UITableViewCellEditingStyleDelete, row);
            if (!editing_) {
                if (auto dl = tableDelegate()) dl->didEndEditingRowAtIndexPath(this, row);
            }
        } else {
            endSwipe();
        }
        // A tap during a confirmation either confirms or closes it, and never selects a row.
        return;
    }
    std::optional<NSIndexPath> row = indexPathForRowAtPoint(point);
    if (!row) return;
    auto cell = cellForRowAtIndexPath(*row);
    if (editing_ && cell) {
        CGPoint inCell = cell->convertPointFromView(point, this);
        if (CGRectContainsPoint(cell->deleteControlFrame(), inCell) &&
            cell->editingStyle() == UITableViewCellEditingStyleDelete) {
            auto dl = tableDelegate();
            std::optional<std::string> title =
                dl ? dl->titleForDeleteConfirmationButtonForRowAtIndexPath(this, *row) : std::nullopt;
            // The control only opens the confirmation; the row is deleted by a second tap, on the
            // button, through the branch above.
            confirming_ = row;
            cell->setShowingDeleteConfirmation(true, title.value_or("Delete"));
            return;
        }
    }
    if (cell && !editing_ && cell->accessoryType() == UITableViewCellAccessoryDetailDisclosureButton) {
        CGPoint inCell = cell->convertPointFromView(point, this);
        // The last 44 points of the row belong to the accessory: in a cell 320 wide, a tap at x
        // 276 or beyond goes to the delegate and does not select.
        if (inCell.x >= cell->bounds().size.width - 44) {
            if (auto dl = tableDelegate()) dl->accessoryButtonTappedForRowWithIndexPath(this, *row);
            return;
        }
    }
    if (highlighted_ && cell && *highlighted_ == *row) cell->setHighlighted(false, false);
    // Read before the reset below. The lift must be on the row that was pressed, and a row that
    // was not allowed to highlight has nothing to match.
    bool wasHighlighted = highlighted_ && *highlighted_ == *row;
    highlighted_.reset();
    if (!wasHighlighted) return;  // selection not allowed here
    auto dl = tableDelegate();
    // The old row is deselected and reported before the new one is selected. Tapping the selected
    // row again skips this but still sends didSelectRowAtIndexPath.
    if (selected_ && *selected_ != *row) {
        NSIndexPath old = *selected_;
        deselectRowAtIndexPath(old, false);
        if (dl) dl->didDeselectRowAtIndexPath(this, old);
    }
    selected_ = row;
    if (cell) cell->setSelected(true, false);
    // Called last, when selected_ and the cell already show the new state, so a delegate that
    // deselects the row right away is not overridden.
    if (dl) dl->didSelectRowAtIndexPath(this, *row);
}
