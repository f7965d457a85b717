// OstrelBTViewController: the sub-files of one offline BitTorrent task
// (marSubFileList of FZOstrelData, as the last sub-file list left it), one
// OstrelCell each; one row at a time stretches to show its buttons. Pushed by
// the offline-space screen with the task's name as title and its row as
// uBtFolderIndex; the back button, the close gesture and a sign-out pop it.
// Built from the interface file "OstrelBTViewController". Main thread.
#pragma once

#include <memory>
#include <optional>

#include "nimberaSupport/FZTableViewController.h"
#include "offline/OstrelCell.h"
#include "ui/NSIndexPath.h"
#include "ui/UIActionSheet.h"
#include "ui/UIAlertView.h"

class FZOstrelCellData;
class NSNotification;
class UIButton;
class UIGestureRecognizer;
class UITapGestureRecognizer;

class OstrelBTViewController : public FZTableViewController,
                               public OstrelSubFileCellOwner,
                               public UIActionSheetDelegate,
                               public UIAlertViewDelegate {
  public:
    static constexpr const char* kInterfaceFile = "OstrelBTViewController";
    static constexpr float kRowHeight = 70;
    static constexpr float kExpandedRowHeight = 128;

    OstrelBTViewController();
    ~OstrelBTViewController() override;
    // Registers the builder of "OstrelBTViewController" (idempotent).
    static void registerInterfaceFile();

    // The task's row in marOstrelList.
    int uBtFolderIndex = 0;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    bool useRefreshHeader() override { return false; }
    bool useRefreshFooter() override { return false; }
    bool useLongPressToShowFullName() override { return true; }

    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    // An expired or deleted sub-file asks whether to fetch it again (box
    // 115), a failed one does nothing, any other opens.
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    std::optional<NSIndexPath> stretchedIndexPath() const override { return stretchedIndexPath_; }
    void cellStretchAction(UIButton* sender) override;
    void cellDownloadAction(UIButton* sender) override;

    void backAction(UIButton* sender);
    void closeGesture(UIGestureRecognizer& recognizer);
    // A sign-out ends an open under way and pops the screen.
    void notificationLogoutSuccess(const NSNotification& notification);
    // Guide 6 on the first appearance ("FirstShowFolderView").
    void showMaskGuideView();

    // Opening a sub-file: a finished video plays from the cloud (overlay
    // 113), any other finished file of at most 20 MiB opens through the cache
    // (114); a tap on the overlay "正在打开..." asks whether to cancel.
    void openFileWithData(const FZOstrelCellData& subFile, const NSIndexPath& indexPath);
    void showLoadingVForOpenFile(long kind);
    void hideLoadingVforOpenFile();
    void showCancelMessageBox();
    void dismissCancelMessageBox();
    // The transcoding prompt (box 705), for a signed-in member only.
    void showVideoTransWait();
    // The choice of the version of a video to retrieve (sheet 1).
    void showDefinitionSelection();

    // The definition sheet (tag 1); the cancel boxes (113, 114), the
    // expired-file question (115) and the transcoding prompt (705), whose
    // first button does nothing.
    void clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) override;
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    // Replies.
    void rspVodOpenVideo(const NSNotification& notification);
    void rspOstrelVideoPlayedEnd(const NSNotification& notification);
    void rspOpenOstrelTask(const NSNotification& notification);
    void rspGetVodUrlForDownload(const NSNotification& notification);
    void rspDownloadTask(const NSNotification& notification);
    // The BitTorrent task's re-creation: its success goes back to the list.
    void rspReCreateOstrelTask(const NSNotification& notification);

    // The open overlay while an open runs, else nil.
    std::shared_ptr<UIView> loadingSuperView;
    std::shared_ptr<UITapGestureRecognizer> tapToShowMsgBox;

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    void tapOnOpenOverlay(UITapGestureRecognizer& recognizer);
    // Observes one reply with the handler, once whatever came before.
    void observeReply(const char* name, void (OstrelBTViewController::*handler)(const NSNotification&));
    void stopObserving(const char* name);

    // The sub-file last tapped or whose download button was pressed.
    unsigned uSelectedIndex = 0;
    // The row of the file being opened through the cache.
    std::optional<NSIndexPath> indexPathForOpenWith;
    std::optional<NSIndexPath> stretchedIndexPath_;
};
