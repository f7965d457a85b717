/*
 * Draws a row of page dots and runs a paging view on a horizontal table, with cells as wide as the
 * view. The paging view is its own data source and asks its page delegate for the page contents.
 * When pages are circled, the table gets a copy of the last page in front and a copy of the first
 * behind, and the scroll callback jumps from a copy to the real page. A repeating timer moves on
 * by one width per tick. Touches stop the timer, and their end or cancellation starts it again.
 */
#include "qe_framework/QEPageView.h"

#include <cmath>

#include "platform/run_loop.h"
#include "ui/CGContext.h"

// The indicator.

QEPageIndicator::QEPageIndicator() : UIView() {}

QEPageIndicator::QEPageIndicator(CGRect frame) : UIView(frame) {}

void QEPageIndicator::setPageIndex(long index) {
    pageIndex_ = index;
    setNeedsDisplay();
}

CGRect QEPageIndicator::dotRectAtIndex(long i) const {
    if (pageNumber_ < 1) return CGRectZero;
    const CGFloat W = frame().size.width, H = frame().size.height;
    const CGFloat n = static_cast<CGFloat>(pageNumber_);
    // The dots and the gaps between them fill the width exactly: width 100, gap 10 and 5 dots give
    // (100 - 40) / 5 = 12, so dot i starts at 22 * i.
    const CGFloat d = (W - gap_ * (n - 1)) / n;
    return CGRectMake((gap_ + d) * static_cast<CGFloat>(i), (H - d) / 2, d, d);
}

void QEPageIndicator::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr || pageNumber_ < 1) return;
    for (long i = 0; i < pageNumber_; ++i) {
        const bool current = i == pageIndex_;
        const std::shared_ptr<UIImage>& img = current ? selectedImage_ : image_;
        const std::shared_ptr<UIColor>& col = current ? selectedColor_ : color_;
        const CGRect r = dotRectAtIndex(i);
        if (img) {
            c->drawImage(*img, r);
        } else if (col) {
            c->setFillColor(*col);
            c->fillEllipseInRect(r);
        }
    }
}

// The page view.

QEPageView::QEPageView(CGRect frame) : QEHorizTableView(frame) {}

QEPageView::~QEPageView() { stopTimer(); }

std::shared_ptr<QEPageView> QEPageView::make(CGRect frame) {
    auto view = QEHorizTableView::make<QEPageView>(frame);
    // The pointer shares the view's own reference count, so the view can serve as its data source
    // without a second, separate owner.
    view->setDataSource(
        std::shared_ptr<QEHorizTableViewDataSource>(view, static_cast<QEHorizTableViewDataSource*>(view.get())));
    view->setPagingEnabled(true);
    view->setExclusiveTouch(true);
    return view;
}

// With 3 circled pages, page 0 sits in cell 1 and page 2 in cell 3, because cell 0 holds the copy
// of page 2.
long QEPageView::cellOfPage(long page) const { return pageCircled_ && pageNumber_ > 0 ? page + 1 : page; }

int QEPageView::numberOfCellsInTableView(QEHorizTableView*) {
    // Three circled pages make five cells, showing pages 2, 0, 1, 2, 0.
    const long cells = pageCircled_ && pageNumber_ > 0 ? pageNumber_ + 2 : pageNumber_;
    return static_cast<int>(std::max<long>(cells, 0));
}

float QEPageView::cellWidthInTableView(QEHorizTableView*) { return static_cast<float>(frame().size.width); }

std::shared_ptr<UIView> QEPageView::tableView(QEHorizTableView*, int index, const std::shared_ptr<UIView>& reused) {
    long page = index;
    if (pageCircled_ && pageNumber_ > 0) {
        if (index == 0)
            page = pageNumber_ - 1;
        else if (index == pageNumber_ + 1)
            page = 0;
        else
            page = index - 1;
    }
    if (auto d = pageDelegate()) {
        if (std::shared_ptr<UIView> view = d->pageView(this, page, reused)) return view;
    }
    return reused ? reused : std::make_shared<UIView>();
}

void QEPageView::setPageIndex(long index, bool animated) {
    const CGFloat w = frame().size.width;
    // Before there is content, scrollViewDidScroll returns early and would not record the page, so
    // it is stored here. Later the index changes only once the scroll lands on the page, which
    // also tells the delegate.
    if (contentSize().width <= 0) pageIndex_ = index;
    setContentOffset(CGPointMake(w * static_cast<CGFloat>(cellOfPage(index)), 0), animated);
}

std::shared_ptr<UIView> QEPageView::page() const {
    return visibleCellForIndex(static_cast<int>(cellOfPage(pageIndex_)));
}

void QEPageView::reloadData() {
    // At offset 0 a circled view would show the copy of the last page, so it starts one width in,
    // on page 0.
    if (pageCircled_ && contentOffset().x <= 0) setContentOffset(CGPointMake(frame().size.width, 0));
    QEHorizTableView::reloadData();
}

void QEPageView::reloadPageAtIndex(long index) {
    if (!pageCircled_ || pageNumber_ <= 0) {
        reloadCellAtIndex(static_cast<int>(index));
        return;
    }
    // The end pages exist twice, and both cells must be refreshed or the old content shows at the
    // wrap. With 3 pages, page 0 is in cells 1 and 4, page 2 in cells 3 and 0.
    const long n = pageNumber_;
    if (index == 0) {
        reloadCellAtIndex(1);
        reloadCellAtIndex(static_cast<int>(n + 1));
    } else if (index == n - 1) {
        reloadCellAtIndex(static_cast<int>(n));
        reloadCellAtIndex(0);
    } else {
        reloadCellAtIndex(static_cast<int>(index + 1));
    }
}

void QEPageView::stopTimer() {
    // The run loop keeps a scheduled timer firing until it is invalidated; dropping the pointer
    // alone would not stop it.
    if (_scrollTimer) _scrollTimer->invalidate();
    _scrollTimer.reset();
}

bool QEPageView::autoScrollRunning() const { return _scrollTimer && _scrollTimer->isValid(); }

void QEPageView::setAutoScrollInterval(double seconds) {
    autoScrollInterval_ = seconds;
    // Stopping first keeps two timers from running side by side. A zero or negative interval
    // leaves auto scrolling off, and the stored value lets the touch handlers restart it.
    stopTimer();
    if (seconds <= 0) return;
    // A strong capture would let the timer keep the view alive, and the destructor that stops the
    // timer would not run.
    std::weak_ptr<QEPageView> weakSelf = std::static_pointer_cast<QEPageView>(sharedView());
    _scrollTimer = NSTimer::scheduledTimerWithTimeInterval(seconds, true, [weakSelf](NSTimer&) {
        if (auto self = weakSelf.lock()) self->autoScroll();
    });
}

void QEPageView::autoScroll() {
    const CGFloat x = contentOffset().x;
    const CGFloat w = cellWidthInTableView(this);
    if (!(w > 0)) return;
    const CGFloat q = x / w;
    if (q != std::floor(q)) return;  // between pages: the next tick tries again
    setContentOffset(CGPointMake(x + w, 0), true);
}

void QEPageView::scrollViewDidScroll(UIScrollView* scrollView) {
    if (contentSize().width <= 0) return;
    const CGFloat x = contentOffset().x;
    const CGFloat w = cellWidthInTableView(this);
    const long n = pageNumber_;
    if (!(w > 0)) return;
    if (pageCircled_ && n > 0) {
        // The copies at both ends give way to the real pages.
        if (x <= 0) {
            // With 3 pages of width 320, a step from 960 to 1280 reaches the copy of page 0 and is
            // moved to 320. Returning here keeps the copy's position from being taken for a page.
            setContentOffset(CGPointMake(w * static_cast<CGFloat>(n), 0));
            return;
        }
        if (x >= w * static_cast<CGFloat>(n + 1)) {
            setContentOffset(CGPointMake(w, 0));
            return;
        }
    }
    QEHorizTableView::scrollViewDidScroll(scrollView);
    const CGFloat q = x / w;
    // The page changes only at an exact multiple of the width, so a half-finished drag reports
    // nothing.
    if (q != std::floor(q)) return;
    long p = static_cast<long>(q);
    if (pageCircled_) p -= 1;
    if (p >= 0 && p != pageIndex_) {
        pageIndex_ = p;
        if (auto d = pageDelegate()) d->pageViewPageDidChanged(this, p);
    }
}

void QEPageView::touchesBegan(const UITouchSet& touches, UIEvent* event) {
    QEHorizTableView::touchesBegan(touches, event);
    // No tick may move the pages while a finger is on them.
    stopTimer();
}

void QEPageView::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    QEHorizTableView::touchesEnded(touches, event);
    // Starts a fresh full interval from the stored value, so the next step does not follow right
    // after the touch.
    setAutoScrollInterval(autoScrollInterval_);
}

void QEPageView::touchesCancelled(const UITouchSet& touches, UIEvent* event) {
    QEHorizTableView::touchesCancelled(touches, event);
    // A cancelled touch gets no touchesEnded, so the timer has to be restarted here too.
    setAutoScrollInterval(autoScrollInterval_);
}
