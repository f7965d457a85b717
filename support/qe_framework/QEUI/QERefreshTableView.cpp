/*
 * Adds pull-to-refresh at the top and bottom of a table and a grid. Both share one state machine,
 * in which 0 is idle, 1 is pulled far enough and 2 is refreshing. Scrolling switches between 0 and
 * 1, letting go past the threshold switches refreshing on, and setting the refresh flag to false
 * returns to 0. The table acts as its own delegate and passes calls on to an outer one, while the
 * grid reports through its grid delegate. Both keep the header just above the content and the
 * footer just below it.
 */
#include "qe_framework/QERefreshTableView.h"

#include <algorithm>

// The shared state machine.

CGFloat QERefreshParts::footerTriggerOffset(const UIScrollView& view) const {
    const CGFloat footerHeight = refreshFooter_ ? refreshFooter_->frame().size.height : 0;
    // The footer must be fully pulled in: content 1000, view 400 and footer 50 trigger at 650.
    // Content shorter than the view counts as 0, so the trigger is then 50.
    return std::max<CGFloat>(view.contentSize().height - view.frame().size.height, 0) + footerHeight;
}

void QERefreshParts::followScroll(UIScrollView& view) {
    // Adding the top inset makes 0 the resting position, whatever inset is set.
    const CGFloat p = view.contentOffset().y + view.contentInset().top;
    if (refreshHeaderEnabled_) {
        const CGFloat t = -(refreshHeader_ ? refreshHeader_->frame().size.height : 0);
        // With a header 60 high, the state becomes 1 at -60 or beyond and falls back to 0 above
        // it. State 2 fits neither branch, so scrolling cannot disturb a running refresh.
        if (p <= t && headerState_ == 0) {
            headerState_ = 1;
            headerStateChanged(headerState_);
        } else if (p > t && headerState_ == 1) {
            headerState_ = 0;
            headerStateChanged(headerState_);
        }
    }
    if (refreshFooterEnabled_) {
        const CGFloat t = footerTriggerOffset(view);
        // Works like the header in the other direction, and also leaves state 2 alone.
        if (p >= t && footerState_ == 0) {
            footerState_ = 1;
            footerStateChanged(footerState_);
        } else if (p < t && footerState_ == 1) {
            footerState_ = 0;
            footerStateChanged(footerState_);
        }
    }
}

void QERefreshParts::followRelease(UIScrollView& view) {
    const CGFloat y = view.contentOffset().y;
    const CGFloat headerHeight = refreshHeader_ ? refreshHeader_->frame().size.height : 0;
    // The header is tested first, and one release starts at most one refresh.
    if (refreshHeaderEnabled_ && y <= -headerHeight)
        setRefreshOnHeader(true);
    else if (refreshFooterEnabled_ && y >= footerTriggerOffset(view))
        setRefreshOnFooter(true);
}

void QERefreshParts::applyRefresh(UIScrollView& view, bool header, bool on, bool animated, bool reportFirst) {
    bool& flag = header ? refreshOnHeader_ : refreshOnFooter_;
    // Asking for the state already in force does nothing, so there is no second report or
    // animation.
    if (flag == on) return;
    flag = on;
    int& state = header ? headerState_ : footerState_;
    state = on ? 2 : 0;
    // When freezing is on, the view takes no touches until the refresh is switched off again.
    if (frozenWhenRefreshing_) view.setUserInteractionEnabled(!on);
    const std::shared_ptr<UIView>& part = header ? refreshHeader_ : refreshFooter_;
    // While refreshing, the inset holds space open so the header or footer stays in sight;
    // switching off gives 0. The new inset replaces the whole old one, so the other three edges
    // become 0.
    const CGFloat size = on && part ? part->frame().size.height : 0;
    const UIEdgeInsets inset = header ? UIEdgeInsetsMake(size, 0, 0, 0) : UIEdgeInsetsMake(0, 0, size, 0);
    // Copied because the inset change can cause scroll callbacks that move the state before it is
    // reported.
    const int reported = state;
    // The grid reports before the inset changes, the table after it.
    if (reportFirst) header ? headerStateChanged(reported) : footerStateChanged(reported);
    if (animated) {
        // The weak pointer keeps the animation from holding on to a view that is being released.
        std::weak_ptr<UIView> weakView = std::static_pointer_cast<UIView>(view.shared_from_this());
        UIView::animateWithDuration(
            0.3,
            [weakView, inset] {
                if (auto v = std::static_pointer_cast<UIScrollView>(weakView.lock())) v->setContentInset(inset);
            },
            [](bool) {});
    } else {
        view.setContentInset(inset);
    }
    if (!reportFirst) header ? headerStateChanged(reported) : footerStateChanged(reported);
}

// The table.

QERefreshTableView::QERefreshTableView(CGRect frame, UITableViewStyle style) : UITableView(frame, style) {}

void QERefreshTableView::reloadData() {
    auto self = std::static_pointer_cast<QERefreshTableView>(shared_from_this());
    // This cannot be done in the constructor, where no shared_ptr owns the table yet. It comes
    // before the base reload so that row heights and headers are already asked of this class.
    UITableView::setDelegate(std::shared_ptr<UITableViewDelegate>(self, static_cast<UITableViewDelegate*>(this)));
    UITableView::reloadData();
    relayoutRefreshParts();
}

void QERefreshTableView::setFrame(CGRect frame) {
    UITableView::setFrame(frame);
    relayoutRefreshParts();
}

void QERefreshTableView::setContentSize(CGSize size) {
    // The content is at least as high as the view, so the footer sits below
    // the view's bottom when the rows end above it.
    size.height = std::max(size.height, frame().size.height);
    UITableView::setContentSize(size);
    // The footer's place depends on the content height, so it must follow each change.
    placeParts();
}

void QERefreshTableView::setRefreshHeader(std::shared_ptr<UIView> view) {
    refreshHeader_ = std::move(view);
    relayoutRefreshParts();
}

void QERefreshTableView::setRefreshFooter(std::shared_ptr<UIView> view) {
    refreshFooter_ = std::move(view);
    relayoutRefreshParts();
}

void QERefreshTableView::placeParts() {
    const CGFloat width = frame().size.width;
    if (refreshHeader_) {
        const CGRect f = refreshHeader_->frame();
        // A header 60 high lies from -60 to 0, out of sight until the content is pulled down. Only
        // width and y are imposed; x and height stay as the caller set them.
        refreshHeader_->setFrame(CGRectMake(f.origin.x, -f.size.height, width, f.size.height));
    }
    if (refreshFooter_) {
        const CGRect f = refreshFooter_->frame();
        refreshFooter_->setFrame(
            CGRectMake(f.origin.x, std::max(contentSize().height, frame().size.height), width, f.size.height));
    }
}

void QERefreshTableView::relayoutRefreshParts() {
    const std::pair<long, std::shared_ptr<UIView>*> parts[] = {{QERefreshHeaderTag, &refreshHeader_},
                                                               {QERefreshFooterTag, &refreshFooter_}};
    for (const auto& [tag, part] : parts) {
        UIView* tagged = viewWithTag(tag);
        // viewWithTag can return the table itself if it carries the same tag, and it must not be
        // taken for an old header or footer.
        if (tagged == this) tagged = nullptr;
        // Equal pointers mean the right view is already in place, or that there is none and none
        // is wanted. Otherwise the old view goes out before the new one comes in.
        if (tagged == part->get()) continue;
        if (tagged != nullptr) tagged->removeFromSuperview();
        if (*part) {
            (*part)->setTag(tag);
            addSubview(*part);
        }
    }
    const CGSize size = contentSize();
    // Calls the base version because the parts are placed right after this, once for both cases.
    if (size.height < frame().size.height) UITableView::setContentSize(CGSizeMake(size.width, frame().size.height));
    placeParts();
}

// The table animates in both directions and reports the state after starting the inset change.
void QERefreshTableView::setRefreshOnHeader(bool on) { applyRefresh(*this, true, on, true, false); }

void QERefreshTableView::setRefreshOnFooter(bool on) { applyRefresh(*this, false, on, true, false); }

void QERefreshTableView::refreshStateDidChangedOnHeader(int state) {
    // The outer delegate is not kept alive by the table; once it is gone, the call is dropped.
    if (auto d = outer_.lock()) d->tableViewRefreshStateDidChangedOnHeader(this, state);
}

void QERefreshTableView::refreshStateDidChangedOnFooter(int state) {
    if (auto d = outer_.lock()) d->tableViewRefreshStateDidChangedOnFooter(this, state);
}

void QERefreshTableView::scrollViewDidScroll(UIScrollView*) {
    // The refresh state is updated first, so the outer delegate sees the current one.
    followScroll(*this);
    if (auto d = outer_.lock()) d->scrollViewDidScroll(this);
}

void QERefreshTableView::scrollViewDidEndDragging(UIScrollView*, bool decelerate) {
    followRelease(*this);
    if (auto d = outer_.lock()) d->scrollViewDidEndDragging(this, decelerate);
}

void QERefreshTableView::scrollViewDidEndDecelerating(UIScrollView*) {
    if (auto d = outer_.lock()) d->scrollViewDidEndDecelerating(this);
}

std::optional<CGFloat> QERefreshTableView::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    if (auto d = outer_.lock()) {
        // An outer delegate may leave the question open with an empty optional; the default height
        // then applies, as it does without a delegate.
        if (auto h = d->heightForRowAtIndexPath(this, indexPath)) return h;
    }
    return 44;
}

std::optional<CGFloat> QERefreshTableView::heightForHeaderInSection(UITableView*, long section) {
    if (auto d = outer_.lock()) {
        if (auto h = d->heightForHeaderInSection(this, section)) return h;
    }
    return 0;
}

std::optional<std::shared_ptr<UIView>> QERefreshTableView::viewForHeaderInSection(UITableView*, long section) {
    if (auto d = outer_.lock()) {
        if (auto v = d->viewForHeaderInSection(this, section)) return v;
    }
    // This is an answer holding a null view, meaning no header view, and differs from an empty
    // optional, which would mean no answer.
    return std::shared_ptr<UIView>();
}

void QERefreshTableView::didSelectRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    if (auto d = outer_.lock()) d->didSelectRowAtIndexPath(this, indexPath);
}

void QERefreshTableView::didDeselectRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    if (auto d = outer_.lock()) d->didDeselectRowAtIndexPath(this, indexPath);
}

std::optional<UITableViewCellEditingStyle> QERefreshTableView::editingStyleForRowAtIndexPath(
    UITableView*, const NSIndexPath& indexPath) {
    if (auto d = outer_.lock()) {
        if (auto s = d->editingStyleForRowAtIndexPath(this, indexPath)) return s;
    }
    return UITableViewCellEditingStyleNone;
}

std::optional<std::string> QERefreshTableView::titleForDeleteConfirmationButtonForRowAtIndexPath(
    UITableView*, const NSIndexPath& indexPath) {
    if (auto d = outer_.lock()) return d->titleForDeleteConfirmationButtonForRowAtIndexPath(this, indexPath);
    // No default title is given here, so the table gets an empty answer.
    return std::nullopt;
}

// The grid.

void QERefreshGridView::reloadData() {
    QEGridView::reloadData();
    relayoutRefreshParts();
}

void QERefreshGridView::setFrame(CGRect frame) {
    QEGridView::setFrame(frame);
    relayoutRefreshParts();
}

void QERefreshGridView::relayoutRefreshParts() {
    for (long tag : {QERefreshHeaderTag, QERefreshFooterTag}) {
        // Bounded: each pass takes one tagged view out of the grid.
        for (int i = 0; i < 64; ++i) {
            UIView* tagged = viewWithTag(tag);
            // Stops when no tagged view is left, or when the grid itself has the tag, since it
            // must not remove itself.
            if (tagged == nullptr || tagged == this) break;
            // The current header and footer survive this, because the members still own them; they
            // are added again below.
            tagged->removeFromSuperview();
        }
    }
    const CGFloat width = frame().size.width;
    if (refreshHeader_) {
        const CGRect f = refreshHeader_->frame();
        // The tag is what lets the next pass find and remove this view.
        refreshHeader_->setTag(QERefreshHeaderTag);
        refreshHeader_->setFrame(CGRectMake(f.origin.x, -f.size.height, width, f.size.height));
        addSubview(refreshHeader_);
    }
    if (refreshFooter_) {
        const CGRect f = refreshFooter_->frame();
        refreshFooter_->setTag(QERefreshFooterTag);
        refreshFooter_->setFrame(
            CGRectMake(f.origin.x, std::max(contentSize().height, frame().size.height), width, f.size.height));
        addSubview(refreshFooter_);
    }
}

void QERefreshGridView::setRefreshOnHeader(bool on) { applyRefresh(*this, true, on, true, true); }

// The footer's inset opens with an animation but closes at once.
void QERefreshGridView::setRefreshOnFooter(bool on) { applyRefresh(*this, false, on, on, true); }

void QERefreshGridView::scrollViewDidScroll(UIScrollView* scrollView) {
    QEGridView::scrollViewDidScroll(scrollView);
    followScroll(*this);
}

void QERefreshGridView::scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) {
    QEGridView::scrollViewDidEndDragging(scrollView, decelerate);
    // Runs after the base class has handled the release, so a refresh starts last.
    followRelease(*this);
}

void QERefreshGridView::headerStateChanged(int state) {
    // A grid delegate that does not implement the refresh interface simply gets no state reports.
    if (auto d = std::dynamic_pointer_cast<QERefreshGridViewDelegate>(gridDelegate()))
        d->gridViewRefreshStateDidChangedOnHeader(this, state);
}

void QERefreshGridView::footerStateChanged(int state) {
    if (auto d = std::dynamic_pointer_cast<QERefreshGridViewDelegate>(gridDelegate()))
        d->gridViewRefreshStateDidChangedOnFooter(this, state);
}
