// The pull-down header of a table: sits above the first row (frame
// (0, -h, w, h)), turns its arrow when the table is pulled past the trigger
// height T, and on release there holds the content inset at T - 5 while its
// delegate reloads.
#pragma once

#include "RefreshTablePullView.h"

class RefreshTableHeaderView;
class UITableView;
class UIViewController;

class RefreshTableHeaderDelegate {
  public:
    virtual ~RefreshTableHeaderDelegate() = default;
    // Required: the user triggered a refresh; whether the owner is busy
    // (YES blocks state changes and triggers by dragging).
    virtual void egoRefreshTableHeaderDidTriggerRefresh(RefreshTableHeaderView* view) = 0;
    virtual bool egoRefreshTableHeaderDataSourceIsLoading(RefreshTableHeaderView* view) = 0;
    // Optional: the time of the last refresh (empty: not answered).
    virtual std::optional<std::time_t> egoRefreshTableHeaderDataSourceLastUpdated(RefreshTableHeaderView*) {
        return std::nullopt;
    }
};

class RefreshTableHeaderView : public RefreshTablePullView {
  public:
    explicit RefreshTableHeaderView(CGRect frame);

    std::weak_ptr<RefreshTableHeaderDelegate> delegate;

    std::shared_ptr<UILabel> spaceSizeLabel;
    const std::string& strCurrentSpaceSize() const { return strCurrentSpaceSize_; }
    void setStrCurrentSpaceSize(const std::string& text);

    // A header for the table of the controller (which becomes its delegate),
    // added to the table with its last-update line filled.
    template <class Controller>
    static std::shared_ptr<RefreshTableHeaderView> createForTableViewCtrl(const std::shared_ptr<Controller>& ctrl,
                                                                          UITableView* table) {
        auto header = makeFor(table);
        header->delegate = ctrl;
        header->refreshLastUpdatedDate();
        return header;
    }

    void setDateEnabled(bool on) override;
    void egoRefreshScrollViewDidScroll(UIScrollView* scrollView);
    void egoRefreshScrollViewDidEndDragging(UIScrollView* scrollView);
    void egoRefreshScrollViewDataSourceDidFinishedLoading(UIScrollView* scrollView);
    void customTriggerLoading(UIScrollView* scrollView);

  protected:
    std::optional<bool> delegateIsLoading() override;
    std::optional<std::time_t> delegateLastUpdated() override;
    void delegateDidTrigger() override;
    void willShowPulling() override;

  private:
    static std::shared_ptr<RefreshTableHeaderView> makeFor(UITableView* table);
    std::string strCurrentSpaceSize_ = "没有取到空间大小";
};
