// VodViewController: the cloud tab's cloud-play list. It shows the member's
// cloud-play records of FZVodData in date sections, refreshes them by a
// pull-down and loads further pages of 30 by the pull-up footer while records
// remain on the service. A row opens a video (through the file-open screen's
// player) or a BitTorrent record (the sub-file screen is pushed); the stretch
// button of a row reveals its delete button. Screenshots, the service's
// transcoding wait, the empty-list view and the load-failed view are shown
// here. Every request goes to the cloud-play module (the logic centre's
// vodLogic), which answers by notifications. Main thread.
//
// Tags: the overlay and its cancel question carry 212 (a BitTorrent record
// is being opened) or 213 (a video); 0 while a record is being deleted; the
// transcoding-wait notice is box 505; the title view's control is 101 and
// its arrow 102.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/LoadFailedView.h"
#include "nimberaSupport/FZTableViewController.h"
#include "ui/NSIndexPath.h"
#include "ui/UIActionSheet.h"
#include "ui/UIAlertView.h"

class FZVodCellData;
class NSNotification;
class UIButton;
class UIImageView;
class UITapGestureRecognizer;

class VodViewController : public FZTableViewController,
                          public UIActionSheetDelegate,
                          public UIAlertViewDelegate,
                          public LoadFailedViewDelegate {
  public:
    static constexpr float kRowHeight = 77;
    static constexpr float kStretchedRowHeight = 133;
    static constexpr float kSectionHeaderHeight = 29;
    static constexpr long kTagOpenBt = 212;
    static constexpr long kTagOpenVideo = 213;
    static constexpr long kTagDelete = 0;
    static constexpr long kTagTransWait = 505;
    static constexpr long kTitleControlTag = 101;
    static constexpr long kTitleArrowTag = 102;
    // Points the table scrolls down after a further page came in.
    static constexpr float kPageScroll = 70;

    VodViewController();
    ~VodViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // The table.
    std::optional<long> numberOfSectionsInTableView(UITableView* tableView) override;
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<std::string> titleForHeaderInSection(UITableView* tableView, long section) override;
    std::optional<std::shared_ptr<UIView>> viewForHeaderInSection(UITableView* tableView, long section) override;
    std::optional<CGFloat> heightForHeaderInSection(UITableView* tableView, long section) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void modifyCell(UITableViewCell* cell, const NSIndexPath& indexPath);

    // The table-screen base's hooks.
    bool useRefreshFooter() override { return true; }
    bool useLongPressToShowFullName() override { return true; }
    void refreshTriggered() override;
    void refreshFooterTriggered() override;

    // Actions.
    void cellStretchAction(UIButton* sender);
    void cellDeleteAction(UIButton* sender);
    void cancelGesture(UITapGestureRecognizer& recognizer);
    void reloadAction() override;
    void clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) override;
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    // Replies.
    void rspVodPlayList(const NSNotification& notification);
    void rspVodGetScreenShot(const NSNotification& notification);
    void rspVodOpenBT(const NSNotification& notification);
    void rspVodOpenVideo(const NSNotification& notification);
    void rspPlayerClose(const NSNotification& notification);
    void rspLogin(const NSNotification& notification);
    void rspVodDeleteTask(const NSNotification& notification);
    void notificationLogoutSuccess(const NSNotification& notification);

    void updateNoFileView();
    void showLoadFailedView();
    void showMaskGuideView();
    void showLoadingView(long tag);
    void hideLoadingView();

    // Shared with the sub-file screen: the feedback of a failed open of a
    // video (error code), the transcoding-wait notice (box 505), the tab
    // bar's touches while an open waits, the play of the video in
    // FZPlayData through the file-open screen (false when there is none),
    // and the play position stored when the player closes.
    static void showOpenVideoFailure(int64_t code, const std::shared_ptr<UIAlertViewDelegate>& delegate);
    static void showTransWaitNotice(const std::shared_ptr<UIAlertViewDelegate>& delegate);
    static void setTabBarEnabled(UIViewController* screen, bool on);
    static bool playVideoOfPlayData();
    static void recordPlayPosition();
    // The cancel question (box 212 or 213) goes when it is shown.
    static void closeCancelQuestion();

    // State.
    const std::optional<NSIndexPath>& stretchedIndexPath() const { return stretchedIndexPath_; }
    const std::optional<NSIndexPath>& selectedIndexPath() const { return selectedIndexPath_; }
    const std::shared_ptr<UIView>& loadingView() const { return loadingView_; }
    std::shared_ptr<LoadFailedView> failedView() const { return failedView_.lock(); }

    // What a look inside shows (tests): each row reload asked of the table,
    // and whether the screen observes the open's and the player's replies.
    const std::vector<std::vector<NSIndexPath>>& rowReloads() const { return rowReloads_; }
    bool observesOpenVideo() const { return observingOpenVideo_; }
    bool observesPlayerClose() const { return observingPlayerClose_; }

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    void reloadRows(const std::vector<NSIndexPath>& paths);
    void titleTapped(UIButton* sender);
    bool networkEnabled() const;
    std::optional<NSIndexPath> indexPathForPosition(long position) const;

    std::optional<NSIndexPath> stretchedIndexPath_;
    std::optional<NSIndexPath> selectedIndexPath_;
    std::shared_ptr<UIView> loadingView_;
    std::weak_ptr<LoadFailedView> failedView_;
    // The record that the stretched row showed when the delete sheet came up.
    std::shared_ptr<FZVodCellData> deletingRecord_;
    bool observingOpenVideo_ = false;
    bool observingPlayerClose_ = false;
    std::vector<std::vector<NSIndexPath>> rowReloads_;
};
