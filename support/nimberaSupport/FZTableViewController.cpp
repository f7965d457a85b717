/*
 * Runs a screen built on one table, with refresh views above and below the rows and a bubble that
 * shows a long-pressed row's text. viewDidLoad sets these up, so tableView has to be set before
 * it, for instance by loadTableView, and the controller has to be owned by a shared_ptr. Scroll
 * and drag events go to the header and footer, which call back as delegates to start a refresh;
 * refreshCompleted and refreshFooterCompleted end it after a short delay. showFullName presents
 * the bubble, and dismissGesture clears it together with lastCell_.
 */
#include "FZTableViewController.h"

#include <algorithm>
#include <chrono>

#include "FZPopTipView.h"
#include "platform/log.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UILongPressGestureRecognizer.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITableViewCell.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

}  // namespace

FZTableViewController::FZTableViewController() = default;

FZTableViewController::~FZTableViewController() {
    // Delayed calls and the observation are dropped first, then the helper views are taken out of
    // their parents, since the table and the container view can outlive the controller.
    cancelPreviousPerformRequestsWithTarget(this);
    contentSizeObservation_ = KVOSubscription();
    if (refreshHeaderView_) refreshHeaderView_->removeFromSuperview();
    if (refreshFooterView_) refreshFooterView_->removeFromSuperview();
    if (gestureView_) gestureView_->removeFromSuperview();
    if (popTipView_) popTipView_->removeFromSuperview();
}

const SelectorTable& FZTableViewController::selectorTable() const {
    // The strings are the keys that performSelector and the cancel call use, so a name changed
    // here has to change there too. The qualified call fetches the base class's table as the
    // parent; an unqualified one would come back to this override.
    static const SelectorTable table = SelectorTable(&UIViewController::selectorTable())
                                           .method("finishHeaderLoading", &FZTableViewController::finishHeaderLoading)
                                           .method("finishFooterLoading", &FZTableViewController::finishFooterLoading)
                                           .method("dismissGesture:", &FZTableViewController::dismissGestureLater);
    return table;
}

std::string FZTableViewController::missingTableText() {
    return "You must setup your tableView before calling viewDidLoad";
}

std::shared_ptr<UIView> FZTableViewController::loadTableView(CGFloat height, CGFloat rowHeight) {
    auto v = std::make_shared<UIView>(CGRect{{0, 0}, {320, height}});
    // The 320 width and the given height are only starting sizes; the flexible masks let the view
    // and its table follow their parents.
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto t = std::make_shared<UITableView>(v->bounds());
    t->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    t->setRowHeight(rowHeight);
    v->addSubview(t);
    // tableView is a weak reference: the table is kept alive by v, and v by the controller once
    // setView has run.
    tableView = t;
    setView(v);
    return v;
}

void FZTableViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table) {
        // A screen without its table is a programming error: it stays a bare
        // screen instead of taking the process down.
        log_write(LOG_LEVEL_ERROR, "FZTableViewController", "%s", missingTableText().c_str());
        return;
    }
    auto self = std::static_pointer_cast<FZTableViewController>(shared_from_this());
    table->setDataSource(self);
    table->setDelegate(self);
    CGFloat v = view()->frame().size.width;
    if (useRefreshHeader()) {
        // The header is as tall as the table and ends where the content begins: for a table 416
        // high its y is -416. It stays out of sight until the content is pulled down.
        CGFloat b = table->bounds().size.height;
        refreshHeaderView_ = std::make_shared<RefreshTableHeaderView>(CGRectMake(0, -b, v, b));
        refreshHeaderView_->delegate = self;
        table->addSubview(refreshHeaderView_);
    }
    if (useRefreshFooter()) {
        // A provisional place at the table's lower edge; the content size observer moves the
        // footer once the rows are laid out.
        CGFloat f = table->frame().size.height;
        refreshFooterView_ = std::make_shared<RefreshTableFooterView>(CGRectMake(0, f, v, f));
        refreshFooterView_->delegate = self;
        table->addSubview(refreshFooterView_);
        observeContentSize(table.get());
    }
    if (useLongPressToShowFullName()) {
        auto press = std::make_shared<UILongPressGestureRecognizer>(self, &FZTableViewController::showFullName);
        table->addGestureRecognizer(press);
        table->setUserInteractionEnabled(true);
        // These defaults overwrite earlier values, so a subclass that wants others has to set them
        // after this viewDidLoad.
        uPopViewMaxlength = 295;
        popViewBackColor = UIColor::colorWithRed(0.2, 0.2, 0.2, 1);
        popViewTextColor = UIColor::whiteColor();
    }
}

void FZTableViewController::observeContentSize(UITableView* table) {
    // The block holds a weak reference, so the observation does not keep the controller alive, and
    // a change that arrives after its end does nothing.
    std::weak_ptr<FZTableViewController> weak = std::static_pointer_cast<FZTableViewController>(shared_from_this());
    contentSizeObservation_ = KVO::observe(table, "contentSize", [weak](const Value&, const Value&) {
        if (auto self = weak.lock()) self->resetFrameForFooterView();
    });
}

void FZTableViewController::setBRrefreshFooterEnable(bool on) {
    // Without a table only the flag is kept. With one, the footer's existence decides, so a
    // repeated call with the same value neither adds a second footer nor removes one twice.
    bRrefreshFooterEnable_ = on;
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table) return;
    if (on && !refreshFooterView_) {
        CGFloat c = table->contentSize().height;
        CGFloat f = table->frame().size.height;
        refreshFooterView_ = std::make_shared<RefreshTableFooterView>(CGRectMake(0, c, view()->frame().size.width, f));
        refreshFooterView_->delegate = std::static_pointer_cast<FZTableViewController>(shared_from_this());
        table->addSubview(refreshFooterView_);
        observeContentSize(table.get());
    } else if (!on && refreshFooterView_) {
        refreshFooterView_->removeFromSuperview();
        refreshFooterView_.reset();
        // The observation serves only the footer, so it ends with it.
        contentSizeObservation_ = KVOSubscription();
    }
}

void FZTableViewController::viewWillDisappear(bool animated) {
    UIViewController::viewWillDisappear(animated);
    // Clears the bubble and the gesture view so that neither is still there when the screen
    // returns. Null is fine, as dismissGesture does not use its argument.
    dismissGesture(nullptr);
}

// The header is told after 0.1 s, through finishHeaderLoading by its name in the selector table;
// the destructor cancels a call that is still waiting.
void FZTableViewController::refreshCompleted() { performSelector("finishHeaderLoading", Value(), 0.1); }

void FZTableViewController::refreshFooterCompleted() { performSelector("finishFooterLoading", Value(), 0.1); }

void FZTableViewController::finishHeaderLoading() {
    if (auto table = tableView.lock(); table && refreshHeaderView_)
        refreshHeaderView_->egoRefreshScrollViewDataSourceDidFinishedLoading(table.get());
}

void FZTableViewController::finishFooterLoading() {
    // Checked again at this point because the table may have gone, or the footer been switched
    // off, during the delay.
    if (auto table = tableView.lock(); table && refreshFooterView_)
        refreshFooterView_->egoRefreshScrollViewDataSourceDidFinishedLoading(table.get());
}

void FZTableViewController::forceRefresh() {
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table) return;
    // Without a header there is no trigger height: the offset moves to -1.
    CGFloat T = refreshHeaderView_ ? refreshHeaderView_->fTriggerHeight : 0;
    // Imitates a pull by the user: the offset goes one point past the trigger height, so a height
    // of 65 gives -66. The move is not animated, so the offset is already in place when the header
    // is told that the drag has ended.
    table->setContentOffset(CGPointMake(table->contentOffset().x, -(T + 1)), false);
    if (refreshHeaderView_) refreshHeaderView_->egoRefreshScrollViewDidEndDragging(table.get());
}

void FZTableViewController::reloadTableViewData() {
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table) return;
    table->reloadData();
    // Reloading can change the content height, so the footer is placed anew after it, not before.
    if (refreshFooterView_) resetFrameForFooterView();
}

void FZTableViewController::resetFrameForFooterView() {
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table || !refreshFooterView_) return;
    CGRect f = refreshFooterView_->frame();
    // The footer goes under the last row, or at the table's lower edge when the rows do not fill
    // it: in a table 416 high, content of 200 gives y = 416 and content of 900 gives y = 900.
    CGFloat y = std::max(table->contentSize().height, table->bounds().size.height);
    refreshFooterView_->setFrame(CGRectMake(0, y, f.size.width, f.size.height));
}

// An empty table by default, which is why the null cell below is harmless; a subclass that reports
// rows has to supply their cells as well.
long FZTableViewController::numberOfRowsInSection(UITableView*, long) { return 0; }

std::shared_ptr<UITableViewCell> FZTableViewController::cellForRowAtIndexPath(UITableView*, const NSIndexPath&) {
    return nullptr;
}

void FZTableViewController::scrollViewDidScroll(UIScrollView* scrollView) {
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table || scrollView != table.get()) return;
    // While rows are being edited the refresh views are hidden and get no scroll events. They are
    // shown again by the first scroll after editing ends, not by the end of editing itself.
    if (table->isEditing()) {
        if (refreshHeaderView_) refreshHeaderView_->setHidden(true);
        if (refreshFooterView_) refreshFooterView_->setHidden(true);
        return;
    }
    if (refreshHeaderView_) {
        refreshHeaderView_->setHidden(false);
        refreshHeaderView_->egoRefreshScrollViewDidScroll(scrollView);
    }
    if (refreshFooterView_) {
        refreshFooterView_->setHidden(false);
        refreshFooterView_->egoRefreshScrollViewDidScroll(scrollView);
    }
}

void FZTableViewController::scrollViewDidEndDragging(UIScrollView* scrollView, bool) {
    std::shared_ptr<UITableView> table = tableView.lock();
    // The editing check keeps a drag from starting a refresh through views that are hidden at that
    // time.
    if (!table || scrollView != table.get() || table->isEditing()) return;
    if (refreshHeaderView_) refreshHeaderView_->egoRefreshScrollViewDidEndDragging(scrollView);
    if (refreshFooterView_) refreshFooterView_->egoRefreshScrollViewDidEndDragging(scrollView);
}

void FZTableViewController::egoRefreshTableHeaderDidTriggerRefresh(RefreshTableHeaderView*) { refreshTriggered(); }

bool FZTableViewController::egoRefreshTableHeaderDataSourceIsLoading(RefreshTableHeaderView*) { return false; }

// The time of the question serves as the time of the last update, since no refresh time is stored
// here.
std::optional<std::time_t> FZTableViewController::egoRefreshTableHeaderDataSourceLastUpdated(RefreshTableHeaderView*) {
    return now();
}

void FZTableViewController::egoRefreshTableFooterDidTriggerRefresh(RefreshTableFooterView*) {
    refreshFooterTriggered();
}

bool FZTableViewController::egoRefreshTableFooterDataSourceIsLoading(RefreshTableFooterView*) { return false; }

std::optional<std::time_t> FZTableViewController::egoRefreshTableFooterDataSourceLastUpdated(RefreshTableFooterView*) {
    return now();
}

void FZTableViewController::deselectVisibleCells(UITableView* table) {
    for (const auto& cell : table->visibleCells()) cell->setSelected(false);
}

// Called repeatedly during one long press. While the finger is on a row in sight, the bubble shows
// that row's text and changes as the finger reaches another row. Once the finger lifts or leaves
// the rows, the bubble stays, and a clear view is laid over the screen to catch the gesture that
// closes it.
void FZTableViewController::showFullName(UILongPressGestureRecognizer& recognizer) {
    std::shared_ptr<UITableView> table = tableView.lock();
    if (!table) return;
    CGPoint p = recognizer.locationInView(table.get());
    std::shared_ptr<UITableViewCell> cell;
    if (std::optional<NSIndexPath> row = table->indexPathForRowAtPoint(p)) cell = table->cellForRowAtIndexPath(*row);
    // p is in content coordinates, so the visible bottom is the scroll offset plus the height:
    // scrolled by 300 in a table 416 high, it is 716, and a finger at 730 is out of sight.
    bool inSight = p.y <= table->bounds().origin.y + table->frame().size.height;
    if (cell && inSight && recognizer.state() != UIGestureRecognizerStateEnded) {
        // Small finger movements on the same row end here; otherwise each one would replace the
        // bubble and start its fade again.
        if (cell == lastCell_.lock()) return;
        lastCell_ = cell;
        deselectVisibleCells(table.get());
        cell->setSelected(true);
        // The old bubble keeps itself alive for its fade, so its pointer can be overwritten on the
        // next line.
        if (popTipView_) popTipView_->dismissAnimated(true);
        popTipView_ = std::make_shared<FZPopTipView>(cell->textLabel()->text());
        // With this flag a touch on the bubble is passed on instead of closing it; closing is left
        // to the controller.
        popTipView_->disableTapToDismiss = true;
        // The text settings have to come before the present call, which copies them into the label
        // and measures with them.
        popTipView_->maxWidth = uPopViewMaxlength;
        popTipView_->tipColor = popViewBackColor;
        popTipView_->textColor = popViewTextColor;
        popTipView_->textAlignment = NSTextAlignmentLeft;
        popTipView_->textFont = UIFont::boldSystemFontOfSize(11);
        popTipView_->presentPointingAtView(cell.get(), view().get(), true);
        return;
    }
    // Leaving the rows and then lifting the finger both lead here; the check keeps a second
    // gesture view from being stacked on the first.
    if (gestureView_) return;
    gestureView_ = std::make_shared<UIView>(view()->frame());
    gestureView_->setBackgroundColor(UIColor::clearColor());
    view()->addSubview(gestureView_);
    auto self = std::static_pointer_cast<FZTableViewController>(shared_from_this());
    auto catchAll = [&](const std::shared_ptr<UIGestureRecognizer>& g) {
        g->addTarget(self, &FZTableViewController::dismissGestureBy);
        gestureView_->addGestureRecognizer(g);
    };
    catchAll(std::make_shared<UITapGestureRecognizer>());
    // One recognizer for each direction, so a swipe any of the four ways reaches dismissGestureBy
    // just as a tap does.
    for (unsigned d : {UISwipeGestureRecognizerDirectionLeft, UISwipeGestureRecognizerDirectionRight,
                       UISwipeGestureRecognizerDirectionUp, UISwipeGestureRecognizerDirectionDown}) {
        auto swipe = std::make_shared<UISwipeGestureRecognizer>();
        swipe->setDirection(d);
        catchAll(swipe);
    }
    // Only the row highlight goes now; the bubble and lastCell_ stay until dismissGesture.
    deselectVisibleCells(table.get());
}

// Returns to the state before the long press. Each part is checked first, so a call with nothing
// on show is harmless.
void FZTableViewController::dismissGesture(UIGestureRecognizer*) {
    // Drops a dismissal that is still waiting under this name, so that it cannot close a bubble
    // presented later.
    cancelPreviousPerformRequestsWithTarget(this, "dismissGesture:", Value());
    if (gestureView_) {
        gestureView_->removeFromSuperview();
        gestureView_.reset();
    }
    if (popTipView_) {
        popTipView_->dismissAnimated(true);
        // The pointer can go at once, because the fading bubble holds a reference to itself until
        // it is removed.
        popTipView_.reset();
    }
    // Without this, the next long press on the same cell would be taken for a movement within the
    // old one, and showFullName would return without a bubble.
    lastCell_.reset();
}
