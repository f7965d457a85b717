// What the pull-to-refresh header and footer share: the three labels, the
// arrow, the tips, the state machine (pulling 0, normal 1, loading 2) and
// the last-update line. RefreshTableHeaderView and RefreshTableFooterView
// add where they sit and when they trigger.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "ui/UIView.h"

class UIColor;
class UIImage;
class UIImageView;
class UILabel;
class UIScrollView;

enum RefreshPullState { RefreshPulling = 0, RefreshNormal = 1, RefreshLoading = 2 };

// The user-defaults key both views write the last-update line under.
inline constexpr const char* kRefreshLastRefreshKey = "EGORefreshTableView_LastRefresh";

class RefreshTablePullView : public UIView {
  public:
    explicit RefreshTablePullView(CGRect frame);

    std::shared_ptr<UIImage> imgArrow() const { return imgArrow_; }
    void setImgArrow(std::shared_ptr<UIImage> image);
    const std::string& strTipBeforeRefresh() const { return strTipBeforeRefresh_; }
    void setStrTipBeforeRefresh(const std::string& tip);
    std::string strTipCanRefresh, strTipRefreshing, strTipUpdateHead;
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(std::shared_ptr<UIColor> color);
    CGFloat fTriggerHeight = 65;
    bool dateEnabled() const { return dateEnabled_; }
    virtual void setDateEnabled(bool on);

    int state() const { return state_; }
    void setState(int state);
    void refreshLastUpdatedDate();

    // The views inside (tests and subclasses).
    std::shared_ptr<UILabel> statusLabel, lastUpdatedLabel;
    std::shared_ptr<UIImageView> arrowImage;
    std::shared_ptr<UIImageView> loadingView;  // the loading-animation slot, never filled

    // The last-update line of a time, "yyyy-MM-dd a hh:mm" with 上午/下午.
    static std::string formatUpdateTime(std::time_t when);

  protected:
    // Asked of the delegate: busy, last refresh time; told: triggered.
    virtual std::optional<bool> delegateIsLoading() = 0;
    virtual std::optional<std::time_t> delegateLastUpdated() = 0;
    virtual void delegateDidTrigger() = 0;
    // The header's space-size line on pulling (nothing here).
    virtual void willShowPulling() {}
    bool busy() { return delegateIsLoading().value_or(false); }
    void build(CGRect lastUpdated, CGRect status, CGRect arrow);
    void turnArrow(bool over, bool animated);

    std::shared_ptr<UIImage> imgArrow_;
    std::string strTipBeforeRefresh_;
    std::shared_ptr<UIColor> textColor_;
    bool dateEnabled_ = true;
    int state_ = RefreshNormal;
};
