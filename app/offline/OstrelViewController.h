// OstrelViewController: the offline space's task list, one row per task of
// the shared offline data, drawn by OstrelCell. The member refreshes it by
// pulling it down and expands one row at a time to reach its buttons. While
// the member has no offline right a header over the whole screen says so.
// The work is the offline-space logic's; the screen learns every outcome
// from its reply notifications. Main thread.
#pragma once

#include <memory>
#include <optional>

#include <string>

#include "detect/DetectViewController.h"
#include "nimberaSupport/FZTableViewController.h"
#include "offline/OstrelCell.h"
#include "ui/NSIndexPath.h"
#include "ui/UIActionSheet.h"
#include "ui/UIAlertView.h"

class NSNotification;
class UIButton;
class UIImageView;
class UITapGestureRecognizer;

class OstrelViewController : public FZTableViewController,
                             public OstrelListCellOwner,
                             public UIActionSheetDelegate,
                             public UIAlertViewDelegate,
                             public DetectViewControllerDelegate {
  public:
    static constexpr float kRowHeight = 70;
    static constexpr float kExpandedRowHeight = 127;

    OstrelViewController();
    ~OstrelViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // The table.
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    // An expired or deleted task offers its re-creation (box 115), a failed
    // one its re-download (box 116); any other task opens.
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    // The table-screen base's hooks.
    bool useLongPressToShowFullName() override { return true; }
    void refreshTriggered() override;
    void refreshCompleted() override;

    // What the cells read and call.
    std::optional<NSIndexPath> stretchedIndexPath() const override { return stretchedIndexPath_; }
    void cellStretchAction(UIButton* sender) override;
    void cellRenewalAction(UIButton* sender) override;
    void cellDownloadAction(UIButton* sender) override;
    void cellDeleteAction(UIButton* sender) override;
    void cellRedownloadAction(UIButton* sender) override;

    // The deletion sheet (tag 0) and the re-creation and re-download boxes
    // (tags 115, 116); the cancel button (index 0 of a box) does nothing.
    void clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) override;
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;
    // Deletes the task of the row, then creates it again from its link.
    void redownloadAction(unsigned row);

    // The choice of the version of a video to retrieve (sheet 1).
    void showDefinitionSelection();

    // Replies.
    void rspGetVodUrlForDownload(const NSNotification& notification);
    void rspDownloadTask(const NSNotification& notification);
    void rspDeleteOstrelTask(const NSNotification& notification);
    void rspRenewalOstrelTask(const NSNotification& notification);
    void rspReCreateOstreltask(const NSNotification& notification);
    void rspCreatOstrelTask(const NSNotification& notification);
    void rspRefreshOstrel(const NSNotification& notification);
    void rspLogin(const NSNotification& notification);
    void notificationLogoutSuccess(const NSNotification& notification);
    void rspReFreshOneTask(const NSNotification& notification);

    // The empty-list header, the no-right header and the first-use guide.
    void updateNoFileState();
    void showNoAuthorityView();
    void removeNoAuthorityView();
    void showMaskGuideView();

    // The detecting browser ("找资源"): presented over the tab view, which
    // shrinks under a half-dark mask; kept across entries, dropped at logout.
    void detectAction(UIButton* sender);
    bool detectViewControllerDidDismiss(DetectViewController* browser) override;
    // The browser asks to open the task it has just created: the browser
    // goes, then the row opens 0.2 s later (a row past the list opens
    // nothing).
    void openFileAtIndex(unsigned row);
    // Opening a task of the list from the browser: the row scrolls to the
    // top, becomes the selected row and, unless expired or deleted, opens.
    virtual void openFileWithIndexPath(const NSIndexPath& indexPath);

    // Opening a task: a BitTorrent task lists its sub-files (overlay 112), a
    // finished video plays from the cloud (113), any other finished file
    // opens through the cache (114). While an open runs the overlay
    // "正在打开..." covers the navigation view and the tab bar is locked; a
    // tap on it asks whether to cancel.
    void openFileWithData(const FZOstrelCellData& task, const NSIndexPath& indexPath);
    void showLoadingVForOpenFile(long kind);
    void hideLoadingVforOpenFile();
    void showCancelMessageBox();
    void dismissCancelMessageBox();
    // The transcoding prompt (box 705), for a signed-in member only.
    void showVideoTransWait();
    void rspOpenBt(const NSNotification& notification);
    void rspVodOpenVideo(const NSNotification& notification);
    void rspOpenOstrelTask(const NSNotification& notification);
    void rspOstrelVideoPlayedEnd(const NSNotification& notification);
    // The open overlay while an open runs, else nil.
    std::shared_ptr<UIView> loadingSuperView;
    std::shared_ptr<UITapGestureRecognizer> tapToShowMsgBox;
    std::shared_ptr<DetectViewController> detectVC;
    std::shared_ptr<UIView> maskView;
    const SelectorTable& selectorTable() const override;

    // The title view (from "OstrelTitleView"): the service menu's button
    // (tag 101) and its arrow (tag 102).
    std::shared_ptr<UIButton> titleButton;
    std::shared_ptr<UIImageView> titleArrow;

    // Whether the first automatic refresh of this process was made (tests
    // start a fresh process by clearing it).
    static bool& firstRefreshMade();
    // The pending re-download (tests).
    const std::string& redownloadTaskName() const { return strRedownloadTaskName; }

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    void openFileLater(const Value& row);
    void titleTapped(UIButton* sender);
    // Clears the expanded row and reloads it (when there was one).
    void collapse(UITableViewRowAnimation animation = UITableViewRowAnimationNone);

    bool networkEnabled() const;
    // NO (and the protection alert) on mobile data with the protection on.
    bool mobileDataAllowed() const;
    bool spaceAllowsWithTitle(const char* title) const;
    void showLoading(const char* text);
    void hideLoading();

    // Stops observing the reply of an open (idempotent).
    void stopObservingOpen(const char* name);
    void tapOnOpenOverlay(UITapGestureRecognizer& recognizer);

    // The row last tapped; the boxes' answers act on it.
    unsigned uSelectedIndex = 0;
    // The row of the file being opened through the cache.
    std::optional<NSIndexPath> indexPathForOpenWith;
    // A sub-file list asked and neither answered nor cancelled.
    bool openingBt_ = false;
    // The task whose re-download is pending (empty: none).
    std::string strRedownloadTaskName;
    std::string strRedownloadTaskUrl;
    std::optional<NSIndexPath> stretchedIndexPath_;
    bool showingNoAuthority_ = false;
};
