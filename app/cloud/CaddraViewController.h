// CaddraViewController: the cloud tab's file-box list. It shows the entries
// of FZCaddraData's list followed by the failed uploads, refreshes them by a
// pull-down, expands one row at a time to reveal its download and delete
// buttons, deletes the expanded row's entry through a sheet, downloads an
// entry to the phone (its icon flies to the local tab) and opens an entry
// online: the file is fetched into the cache under an overlay that offers
// to cancel (box 112) and is then handed to the file-open screen. "上传"
// presents the photo picker over the tab interface, shrunk under a dark
// mask; a picked picture is encoded as JPEG (PNG when that fails) on a
// background thread and uploaded under "正在上传..." with "取消". Every
// request goes to the file-box logic (the logic centre's caddraLogic),
// which answers by notifications. Main thread.
//
// Tags: the title view's control is 101 and its arrow 102; the cancel
// question of an open is box 112.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimberaSupport/FZTableViewController.h"
#include "ui/NSIndexPath.h"
#include "ui/UIActionSheet.h"
#include "ui/UIAlertView.h"
#include "ui/UIImagePickerController.h"

class ALAssetRepresentation;
class ALAssetsLibrary;
class FZCaddraCellData;
class UIImage;
class NSNotification;
class UIButton;
class UITapGestureRecognizer;

class CaddraViewController : public FZTableViewController,
                             public UIActionSheetDelegate,
                             public UIAlertViewDelegate,
                             public UIImagePickerControllerDelegate,
                             public UINavigationControllerDelegate {
  public:
    static constexpr float kRowHeight = 70;
    static constexpr float kExpandedRowHeight = 127;
    static constexpr long kTagCancelOpen = 112;
    static constexpr long kTitleControlTag = 101;
    static constexpr long kTitleArrowTag = 102;
    // The largest file opened online: 20 MiB.
    static constexpr uint64_t kMaxOpenBytes = 20971520;

    CaddraViewController();
    ~CaddraViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // The table: one section, the list's entries then the failed ones.
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    // The table-screen base's hooks.
    bool useLongPressToShowFullName() override { return true; }
    void refreshTriggered() override;
    void refreshCompleted() override;

    // Actions (the row is the button's tag).
    void cellStretchAction(UIButton* sender);
    void downloadAction(UIButton* sender);
    void deleteAction(UIButton* sender);
    void clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) override;
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    void updateNoFileState();
    void showMaskGuideView();
    void openFileWithData(const std::shared_ptr<FZCaddraCellData>& data, const NSIndexPath& indexPath);
    void showCancelMessageBox();
    void dismissCancelMessageBox();
    void showLoadingVForOpenFile();
    void hideLoadingVforOpenFile();

    // Uploading a picture of the photo album.
    void uploadAction(UIButton* sender);
    void willShowViewController(UINavigationController* nav, UIViewController* controller, bool animated) override;
    void dismissImagePicker(UIButton* sender);
    void imagePickerControllerDidCancel(UIImagePickerController* picker) override;
    void albumsBackAction(UIButton* sender);
    void didFinishPickingMediaWithInfo(UIImagePickerController* picker, const Value& info) override;
    void handleWithAssetRepresentation(const std::shared_ptr<ALAssetRepresentation>& representation);
    // Encodes on a background thread; the handler gets the bytes (empty when
    // no encoding worked) on the main thread.
    void pickedImgDataForImage(const std::shared_ptr<UIImage>& image,
                               std::function<void(std::vector<uint8_t>)> handler);
    void addCaddraFileData(const std::vector<uint8_t>& data, const std::string& fileName);
    void showUploadLoadingView();
    void hideUploadLoadingView();
    void cancelUploadAction(UIButton* sender);
    // The name an upload goes by: the last path component of the picked
    // name without its extension (else "FZ_" and the time stamp), then the
    // extension of the bytes: ".JPG" for JPEG, ".PNG" otherwise.
    static std::string uploadFileName(const std::string& pickedName, const std::string& timeStamp,
                                      const std::vector<uint8_t>& data);

    // Replies.
    void rspGetCaddraFileList(const NSNotification& notification);
    void rspLogin(const NSNotification& notification);
    void notificationLogoutSuccess(const NSNotification& notification);
    void rspRemoveCaddraFile(const NSNotification& notification);
    void rspOpenCaddraFile(const NSNotification& notification);
    void rspAddCaddraFile(const NSNotification& notification);
    void rspQueryUploadStatus(const NSNotification& notification);

    // State.
    const std::optional<NSIndexPath>& stretchedIndexPath() const { return stretchedIndexPath_; }
    const std::shared_ptr<UIView>& loadingSuperView() const { return loadingSuperView_; }
    const std::shared_ptr<UIImagePickerController>& imgPickerVC() const { return imgPickerVC_; }
    const std::shared_ptr<UIView>& maskView() const { return maskView_; }
    bool bImageToData_ing() const { return bImageToData_ing_; }
    bool bUploading() const { return bUploading_; }
    // Each row reload asked of the table (tests).
    const std::vector<std::vector<NSIndexPath>>& rowReloads() const { return rowReloads_; }

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    void reloadRows(const std::vector<NSIndexPath>& paths);
    void titleTapped(UIButton* sender);
    void overlayTapped(UITapGestureRecognizer& recognizer);
    // Network and mobile-data protection before a transfer; false stops it.
    bool mayTransfer() const;
    UIView* navigationView();
    UIViewController* tabsController();
    // The picker's top controller, or null.
    UIViewController* pickerTop() const;

    std::optional<NSIndexPath> stretchedIndexPath_;
    std::optional<NSIndexPath> indexPathForOpenWith_;
    unsigned uSelectedIndex_ = 0;
    std::shared_ptr<UIView> loadingSuperView_;
    std::vector<std::vector<NSIndexPath>> rowReloads_;

    std::shared_ptr<UIImagePickerController> imgPickerVC_;
    std::shared_ptr<UIView> maskView_;
    std::shared_ptr<UIImage> pickedImg_;
    std::shared_ptr<ALAssetsLibrary> assetsLibrary_;
    std::string pickedFileName_;
    std::string pickedTimeStamp_;
    bool bImageToData_ing_ = false;
    bool bUploading_ = false;
};
