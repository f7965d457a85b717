// LocalViewController: the local tab's list of the download engine's tasks,
// titled "本地空间", one row a task under a header with the free and total
// disk space. Tapping a row pauses a waiting or running task and resumes a
// paused or failed one (an overlay "操作中" until the engine confirms); a
// finished row opens its file. A row expands to show its delete and
// open-with buttons. On a switch to mobile data with the protection on, the
// running tasks are paused and the user asked whether to go on. The work is
// done by the local logic (localLogic of the logic centre). Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "nimberaSupport/FZTableViewController.h"
#include "platform/value.h"
#include "ui/NSIndexPath.h"
#include "ui/UIActionSheet.h"
#include "ui/UIAlertView.h"

class FZLocalCellData;
class FZLocalData;
class LocalDiskSpaceView;
class LocalTableViewCell;
class NSNotification;
class QuickLookController;
class UIButton;
class UIImage;

class LocalViewController : public FZTableViewController, public UIAlertViewDelegate, public UIActionSheetDelegate {
  public:
    LocalViewController();
    ~LocalViewController() override;

    // The tag of the mobile-data message box.
    static constexpr long k3GNetworkTag = 333;
    // Where the play positions of local videos are kept.
    static constexpr const char* kLocalVideoRecordeKey = "localVideoRecorde";

    std::weak_ptr<FZLocalData> localData;
    std::optional<NSIndexPath> stretchedIndexPath;
    uint32_t openningTaskId = 0;
    bool bReloadRunningTaskComplete = true;
    std::shared_ptr<LocalDiskSpaceView> diskSpaceView;
    std::shared_ptr<UIView> nofileView;
    std::shared_ptr<UIView> loadingView;
    std::shared_ptr<UITableView> table;
    // The companion of the last open-with, kept until the next one.
    std::shared_ptr<QuickLookController> quickLookVC;

    bool useRefreshHeader() override { return false; }
    bool useLongPressToShowFullName() override { return true; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    // Filling a row and drawing its state part.
    void modifyCell(LocalTableViewCell& cell, const NSIndexPath& indexPath);
    void modifyStateForCell(LocalTableViewCell& cell, const FZLocalCellData& data);
    std::shared_ptr<UIImage> imageForFileType(int fileType);
    static std::string imageNameForFileType(int fileType);

    void cellStretchAction(UIButton* sender);
    void cellDeleteAction(UIButton* sender);
    void cellOpenWithAction(UIButton* sender);
    void openFileWithData(const FZLocalCellData& data, const NSIndexPath& indexPath);
    void editAction();
    // The player closed after a local video: its position is kept.
    void rspLocalPlayVideoEnd(const NSNotification& notification);
    // Drops the kept positions of tasks that are no longer listed.
    void pruneVideoPositions();
    void handleNetworkChange(const NSNotification& notification);
    void presentDownloadFinishLocalNotificationWith(const std::string& fileName);
    void showLoadingVForOpenFile(const std::string& text);
    void hideLoadingVforOpenFile();
    // The header's "剩余 %@ / 总空间 %@".
    void updateDiskSpaceText();
    // Shows or drops the empty-list view.
    void updateNoFileView();
    // Redraws the running rows from the last status poll.
    void reloadRunningTask();

    // What a look inside shows (tests): the delete question on show.
    const std::shared_ptr<UIActionSheet>& deleteSheet() const { return deleteSheet_; }
    const std::shared_ptr<UIAlertView>& lastAlert() const { return lastAlert_; }

    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;
    void clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) override;

  private:
    void rebuildList();
    void rspRemoveLocalFile(const NSNotification& n);
    void rspPauseOrResume(const NSNotification& n, int32_t failureCode);
    void downloadFinishedNotification(const NSNotification& n);
    void reloadRow(long row);
    void showFileMissingAlert();
    std::shared_ptr<FZLocalCellData> recordAt(long row) const;

    // The file-type icons by code (dicFileTypeImage).
    std::map<int, std::shared_ptr<UIImage>> fileTypeImages_;
    std::shared_ptr<UIImage> arrowDown_, arrowDownDown_, arrowUp_, arrowUpDown_;
    std::shared_ptr<UIActionSheet> deleteSheet_;
    std::shared_ptr<UIAlertView> lastAlert_;
};
