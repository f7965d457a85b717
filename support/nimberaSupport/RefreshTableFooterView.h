// The pull-up footer of a table: sits below the content, triggers when the
// table is pulled past P = content height - bounds height + T, and holds the
// bottom inset at T - 5 while its delegate loads the next page.
#pragma once

#include "RefreshTablePullView.h"

class RefreshTableFooterView;

class RefreshTableFooterDelegate {
  public:
    virtual ~RefreshTableFooterDelegate() = default;
    // Required: the user triggered a refresh; whether the owner is busy
    // (YES blocks state changes and triggers by dragging).
    virtual void egoRefreshTableFooterDidTriggerRefresh(RefreshTableFooterView* view) = 0;
    virtual bool egoRefreshTableFooterDataSourceIsLoading(RefreshTableFooterView* view) = 0;
    // Optional: the time of the last refresh (empty: not answered).
    virtual std::optional<std::time_t> egoRefreshTableFooterDataSourceLastUpdated(RefreshTableFooterView*) {
        return std::nullopt;
    }
};

class RefreshTableFooterView : public RefreshTablePullView {
  public:
    explicit RefreshTableFooterView(CGRect frame);

    std::weak_ptr<RefreshTableFooterDelegate> delegate;

    void setDateEnabled(bool on) override;
    CGFloat pullingOffset(UIScrollView* scrollView) const;
    void startAnimating();
    void egoRefreshScrollViewDidScroll(UIScrollView* scrollView);
    void egoRefreshScrollViewDidEndDragging(UIScrollView* scrollView);
    void egoRefreshScrollViewDataSourceDidFinishedLoading(UIScrollView* scrollView);
    // Starts loading without a drag and shows the end of the content.
    void customTriggerLoading(UIScrollView* scrollView);

  protected:
    std::optional<bool> delegateIsLoading() override;
    std::optional<std::time_t> delegateLastUpdated() override;
    void delegateDidTrigger() override;
};
