// Pull-to-refresh table and grid views. The caller supplies a header view
// (pulled down above the content) and a footer view (pulled up below it);
// each follows the scroll position through a state of its own:
//   0 idle, 1 pulled past the trigger line (releasing now refreshes),
//   2 refreshing (an inset of the view's height stays open until the caller
//   ends the refresh with setRefreshOnHeader(false) / setRefreshOnFooter(false)).
// Each change of state is told to the delegate. Scrolling never leaves
// state 2. Views are found again by their tags (header 777, footer 778).
// Main thread.
#pragma once

#include <memory>
#include <optional>

#include "qe_framework/QEGridView.h"
#include "ui/UITableView.h"

inline constexpr long QERefreshHeaderTag = 777;
inline constexpr long QERefreshFooterTag = 778;

class QERefreshTableView;
class QERefreshGridView;

// The refresh table's delegate: the table delegate's messages (passed on by
// the table) and the two state messages; every method optional.
class QERefreshTableViewDelegate : public UITableViewDelegate {
  public:
    // tableView:refreshStateDidChangedOnHeader: / ...OnFooter:
    virtual void tableViewRefreshStateDidChangedOnHeader(QERefreshTableView* /*tableView*/, int /*state*/) {}
    virtual void tableViewRefreshStateDidChangedOnFooter(QERefreshTableView* /*tableView*/, int /*state*/) {}
};

// A grid delegate that is told of the refresh states.
class QERefreshGridViewDelegate : public QEGridViewDelegate {
  public:
    // gridView:refreshStateDidChangedOnHeader: / ...OnFooter:
    virtual void gridViewRefreshStateDidChangedOnHeader(QERefreshGridView* gridView, int state) = 0;
    virtual void gridViewRefreshStateDidChangedOnFooter(QERefreshGridView* gridView, int state) = 0;
};

// The properties and the state machine both views share.
class QERefreshParts {
  public:
    virtual ~QERefreshParts() = default;

    const std::shared_ptr<UIView>& refreshHeader() const { return refreshHeader_; }
    const std::shared_ptr<UIView>& refreshFooter() const { return refreshFooter_; }
    bool refreshHeaderEnabled() const { return refreshHeaderEnabled_; }
    void setRefreshHeaderEnabled(bool on) { refreshHeaderEnabled_ = on; }
    bool refreshFooterEnabled() const { return refreshFooterEnabled_; }
    void setRefreshFooterEnabled(bool on) { refreshFooterEnabled_ = on; }
    bool refreshOnHeader() const { return refreshOnHeader_; }
    bool refreshOnFooter() const { return refreshOnFooter_; }
    bool frozenWhenRefreshing() const { return frozenWhenRefreshing_; }
    void setFrozenWhenRefreshing(bool on) { frozenWhenRefreshing_ = on; }
    int headerState() const { return headerState_; }
    int footerState() const { return footerState_; }
    // Starts (true) or ends (false) a refresh; the view calls them with true
    // itself on a release past the line.
    virtual void setRefreshOnHeader(bool on) = 0;
    virtual void setRefreshOnFooter(bool on) = 0;

  protected:
    // Follows the pull (scrollViewDidScroll) and the release
    // (scrollViewDidEndDragging) of the scroll view.
    void followScroll(UIScrollView& view);
    void followRelease(UIScrollView& view);
    // Where the footer's trigger line lies (content offset).
    CGFloat footerTriggerOffset(const UIScrollView& view) const;
    // Starts or ends a refresh: state, frozen touches and the inset (0.3 s
    // animation unless animated is false); the state message before or after
    // the animation as the subclass wants.
    void applyRefresh(UIScrollView& view, bool header, bool on, bool animated, bool reportFirst);

    virtual void headerStateChanged(int state) = 0;
    virtual void footerStateChanged(int state) = 0;

    std::shared_ptr<UIView> refreshHeader_, refreshFooter_;
    bool refreshHeaderEnabled_ = false, refreshFooterEnabled_ = false;
    bool refreshOnHeader_ = false, refreshOnFooter_ = false;
    bool frozenWhenRefreshing_ = false;
    int headerState_ = 0, footerState_ = 0;
};

class QERefreshTableView : public UITableView, public UITableViewDelegate, public QERefreshParts {
  public:
    explicit QERefreshTableView(CGRect frame, UITableViewStyle style = UITableViewStylePlain);

    // The outer delegate (not kept alive). The table becomes its own table
    // delegate at reloadData and passes the messages on.
    std::shared_ptr<QERefreshTableViewDelegate> refreshDelegate() const { return outer_.lock(); }
    void setDelegate(const std::shared_ptr<QERefreshTableViewDelegate>& delegate) { outer_ = delegate; }

    // Makes the table its own delegate, reloads, lays the parts out.
    void reloadData();
    void setFrame(CGRect frame) override;
    void setContentSize(CGSize size) override;
    void setRefreshHeader(std::shared_ptr<UIView> view);
    void setRefreshFooter(std::shared_ptr<UIView> view);
    // Header above the content, footer below it (or below the view's
    // height); the content at least as high as the view.
    void relayoutRefreshParts();
    void setRefreshOnHeader(bool on) override;
    void setRefreshOnFooter(bool on) override;
    void refreshStateDidChangedOnHeader(int state);
    void refreshStateDidChangedOnFooter(int state);

    // Scroll messages: the state machine, then the outer delegate.
    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) override;
    void scrollViewDidEndDecelerating(UIScrollView* scrollView) override;
    // Table messages passed on; the default where the delegate has none.
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForHeaderInSection(UITableView* tableView, long section) override;
    std::optional<std::shared_ptr<UIView>> viewForHeaderInSection(UITableView* tableView, long section) override;
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void didDeselectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    std::optional<UITableViewCellEditingStyle> editingStyleForRowAtIndexPath(UITableView* tableView,
                                                                             const NSIndexPath& indexPath) override;
    std::optional<std::string> titleForDeleteConfirmationButtonForRowAtIndexPath(UITableView* tableView,
                                                                                 const NSIndexPath& indexPath) override;

  protected:
    void headerStateChanged(int state) override { refreshStateDidChangedOnHeader(state); }
    void footerStateChanged(int state) override { refreshStateDidChangedOnFooter(state); }

  private:
    void placeParts();
    std::weak_ptr<QERefreshTableViewDelegate> outer_;
};

class QERefreshGridView : public QEGridView, public QERefreshParts {
  public:
    explicit QERefreshGridView(CGRect frame = CGRect{}) : QEGridView(frame) {}
    static std::shared_ptr<QERefreshGridView> make(CGRect frame) { return QEGridView::make<QERefreshGridView>(frame); }

    // The base's reload, then the layout.
    void reloadData();
    void setFrame(CGRect frame) override;
    // Plain setters: the layout follows at the next reloadData or setFrame.
    void setRefreshHeader(std::shared_ptr<UIView> view) { refreshHeader_ = std::move(view); }
    void setRefreshFooter(std::shared_ptr<UIView> view) { refreshFooter_ = std::move(view); }
    // Takes the tagged views away and adds the current header and footer.
    void relayoutRefreshParts();
    // The state message first, then the inset (ending a footer refresh sets
    // the inset at once).
    void setRefreshOnHeader(bool on) override;
    void setRefreshOnFooter(bool on) override;

    // The grid's own handling, then the state machine.
    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void scrollViewDidEndDragging(UIScrollView* scrollView, bool decelerate) override;

  protected:
    void headerStateChanged(int state) override;
    void footerStateChanged(int state) override;
};
