// DetectResourceViewController ("发现资源"): the resources found on the
// browser's current page, one row per record of FZDetectData's
// marDetectResourceList, drawn by DetectResourceCell. A row without an
// offline task creates one; a row whose task exists opens it: a finished
// video or flash file plays in the cloud player, anything else opens in the
// offline-space list (which closes the browser). Every row access checks the
// row against the current list, which the browser may rebuild meanwhile.
// Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nimberaSupport/FZTableViewController.h"
#include "ui/UITableViewCell.h"

class FZDetectResourceData;
class NSNotification;
class UIButton;
class UIImageView;
class UILabel;
class UINavigationController;

// One detected resource: icon, name, size and a download or an open button.
class DetectResourceCell : public UITableViewCell {
  public:
    static constexpr const char* kReuseIdentifier = "DetectResourceCell";
    static constexpr CGFloat kHeight = 70;
    DetectResourceCell();

    void configureForTableView(UITableView* tableView, const std::shared_ptr<FZDetectResourceData>& data,
                               const NSIndexPath& indexPath);
    // The icon of a link kind: 3 eMule, 4 magnet, 5 torrent file; "" for the
    // others (the file type's icon is used then).
    static std::string imageNameForUrlType(int urlType);

    std::shared_ptr<UIImageView> fileTypeIV;
    std::shared_ptr<UILabel> filenameLb;
    std::shared_ptr<UILabel> fileSizeLb;
    std::shared_ptr<UIButton> downloadBtn;
    std::shared_ptr<UIButton> openBtn;
};

// How a row's existing task is opened: the offline space's cloud-play
// request (its reply is "rspVodOpenVideo:"), the offline-space screen's
// openFileAtIndex (closes the browser) and the file-open screen's cloud play
// (its player posts "rspPlayerClose:" when it closes). The application
// installs its screens; without an opener nothing opens.
class DetectResourceOpener {
  public:
    virtual ~DetectResourceOpener() = default;
    virtual void reqOpenVodVideo(int ostrelRow) = 0;
    virtual void openFileAtIndex(int ostrelRow) = 0;
    virtual void vodPlay(const std::string& normalUrl, const std::string& highUrl, int startTime,
                         const std::shared_ptr<UINavigationController>& parent) = 0;
};

class DetectResourceViewController : public FZTableViewController {
  public:
    DetectResourceViewController();
    ~DetectResourceViewController() override;

    static void setOpener(std::shared_ptr<DetectResourceOpener> opener);
    static std::shared_ptr<DetectResourceOpener> opener();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool useRefreshHeader() override { return false; }
    bool useLongPressToShowFullName() override { return true; }

    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath&) override {
        return DetectResourceCell::kHeight;
    }
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    void backAction();
    void downloadAction(UIButton* sender);
    void openAction(UIButton* sender);

    void rspCreatOstrelTask(const NSNotification& notification);
    void rspVodOpenVideo(const NSNotification& notification);
    void rspOstrelVideoPlayedEnd(const NSNotification& notification);

    uint32_t uSelectedIndex = 0;

  private:
    std::shared_ptr<UITableView> table() const { return tableView.lock(); }
    void createTask(uint32_t row);
    void openInOfflineSpace(int ostrelRow);
    void showLoading(const char* text);
    void hideLoading();
};
