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

class NSNotification;
class UIButton;
class UIGestureRecognizer;

class OstrelBTViewController : public FZTableViewController, public OstrelSubFileCellOwner {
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
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    std::optional<NSIndexPath> stretchedIndexPath() const override { return stretchedIndexPath_; }
    void cellStretchAction(UIButton* sender) override;
    void cellDownloadAction(UIButton* sender) override;

    void backAction(UIButton* sender);
    void closeGesture(UIGestureRecognizer& recognizer);
    void notificationLogoutSuccess(const NSNotification& notification);
    // Guide 6 on the first appearance ("FirstShowFolderView").
    void showMaskGuideView();

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    std::optional<NSIndexPath> stretchedIndexPath_;
};
