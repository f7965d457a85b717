// VodBTViewController: the files of one BitTorrent record of the cloud-play
// list (marSubFileList of FZVodData), pushed by the list screen once they
// have arrived. A tap plays the file through the file-open screen's player;
// an overlay (tag 213) waits for the play addresses and a tap on it offers to
// cancel. The back button, the close gesture and a sign-out pop the screen.
// Built from the interface file "VodBTViewController". Main thread.
#pragma once

#include <memory>
#include <optional>

#include "nimberaSupport/FZTableViewController.h"
#include "ui/NSIndexPath.h"
#include "ui/UIAlertView.h"

class NSNotification;
class UIButton;
class UIGestureRecognizer;
class UITapGestureRecognizer;

class VodBTViewController : public FZTableViewController, public UIAlertViewDelegate {
  public:
    static constexpr const char* kInterfaceFile = "VodBTViewController";
    static constexpr long kTagOpenVideo = 213;
    static constexpr long kTagTransWait = 505;

    VodBTViewController();
    ~VodBTViewController() override;

    // Registers the builder of "VodBTViewController" (idempotent).
    static void registerInterfaceFile();

    int uBtFolderIndex() const { return uBtFolderIndex_; }
    void setUBtFolderIndex(int index) { uBtFolderIndex_ = index; }
    const std::optional<NSIndexPath>& selectedIndexPath() const { return selectedIndexPath_; }
    const std::shared_ptr<UIView>& loadingView() const { return loadingView_; }

    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override;
    void viewWillAppear(bool animated) override;

    bool useRefreshHeader() override { return false; }
    bool useRefreshFooter() override { return false; }
    bool useLongPressToShowFullName() override { return true; }

    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    void backAction(UIButton* sender);
    void closeGesture(UIGestureRecognizer& recognizer);
    void cancelGesture(UITapGestureRecognizer& recognizer);
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    void rspVodGetScreenShot(const NSNotification& notification);
    void rspVodOpenVideo(const NSNotification& notification);
    void rspPlayerClose(const NSNotification& notification);
    void notificationLogoutSuccess(const NSNotification& notification);

    void showLoadingView(long tag);
    void hideLoadingView();
    void showMaskGuideView();

    bool observesOpenVideo() const { return observingOpenVideo_; }

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    void setTabBarEnabled(bool on);

    int uBtFolderIndex_ = 0;
    std::optional<NSIndexPath> selectedIndexPath_;
    std::shared_ptr<UIView> loadingView_;
    bool observingOpenVideo_ = false;
    bool observingPlayerClose_ = false;
};
