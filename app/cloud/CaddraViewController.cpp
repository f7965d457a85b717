/*
 * Runs the file-box screen: it lists stored files and failed uploads, and lets the user expand,
 * download, delete and open them or upload a picture. Actions send requests to FZLogicCaddra,
 * mostly with a row number. Apart from downloads, whose refusal is returned directly, results come
 * back as notifications, and the handlers read the shared FZCaddraData again. stretchedIndexPath_
 * links the expanded row to the delete request, while uSelectedIndex_ and indexPathForOpenWith_
 * link a tap to the later open response. Picture encoding runs on its own thread and returns to
 * the main one before touching the screen.
 */
#include "cloud/CaddraViewController.h"

#include <mutex>
#include <thread>

#include "account/FZAccountNotifications.h"
#include "cloud/CaddraCell.h"
#include "cloud/CaddraViewController_test_hooks.h"
#include "cloud/FZLogicCaddra.h"
#include "core/AppDelegate.h"
#include "core/CloudNavigationController.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZCaddraData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZModularUpload.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "core/MaskGuideViewController.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/FZUploadData.h"
#include "core/RootViewController.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/ns_error.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "qe_framework/UIViewController_QEUI.h"
#include "statistics/FZLogicReport.h"
#include "ui/ALAssetsLibrary.h"
#include "ui/NSBundle.h"
#include "ui/UIApplication.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UITabBar.h"
#include "ui/UITabBarController.h"
#include "ui/UITableView.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

constexpr const char* kTitleViewFile = "CaddraTitleView";
constexpr const char* kEmptyViewFile = "CaddraEmptyView";
constexpr const char* kGuideKey = "FirstShowCaddraView";
// The file-box guide of the guide controller.
constexpr long kCaddraGuide = 3;
// The picker's entrance and exit: the tabs shrink to 0.8 under a mask at 0.5.
constexpr double kPickerAnimation = 0.3;
constexpr CGFloat kPickerScale = 0.8;
constexpr CGFloat kMaskAlpha = 0.5;
constexpr CGFloat kJpegQuality = 0.5;

// Guards jpegEncoder(), which is written by the setter and read on the encoding thread. A
// function-local static is built on first use, so no start-up order matters.
std::mutex& encoderLock() {
    static std::mutex m;
    return m;
}
std::function<std::vector<uint8_t>(const UIImage*, CGFloat)>& jpegEncoder() {
    static std::function<std::vector<uint8_t>(const UIImage*, CGFloat)> f;
    return f;
}
std::vector<uint8_t> encodeJpeg(const UIImage* image, CGFloat quality) {
    std::function<std::vector<uint8_t>(const UIImage*, CGFloat)> f;
    {
        // The encoder is copied under the lock and run outside it, so a long encoding does not
        // hold up the setter, and an encoder that calls the setter cannot deadlock.
        std::lock_guard<std::mutex> hold(encoderLock());
        f = jpegEncoder();
    }
    return f ? f(image, quality) : UIImageJPEGRepresentation(image, quality);
}

bool isJpeg(const std::vector<uint8_t>& data) {
    // A JPEG stream starts with the bytes FF D8 FF. The size test comes first so that shorter data
    // is not read past its end.
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::shared_ptr<UIColor> rgb(int r, int g, int b) { return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1); }

// Null until the support core and its logic layer exist, so each caller checks the result before
// sending a request.
std::shared_ptr<FZLogicCaddra> caddraLogic() {
    auto core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->caddraLogic : nullptr;
}

std::shared_ptr<FZLogicReport> reportLogic() {
    auto core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

std::shared_ptr<FZCaddraData> caddraData() { return qe_globalClassObject<FZCaddraData>(); }

// The response handlers read a null result as success.
std::shared_ptr<NSError> errorOf(const NSNotification& notification) {
    return NSNotification_FZ::parameter(notification).objectAs<NSError>();
}

// The domain is compared as well as the code, because the same number in another domain may mean
// something else.
bool logicError(const std::shared_ptr<NSError>& error, int64_t code) {
    return error && error->domain() == FZLogicErrorDomain && error->code() == code;
}

// Requests take their arguments as an array, so row 3 travels as an array holding the single
// integer 3.
Value rowArgument(long row) { return Value(ValueArray{Value(static_cast<int64_t>(row))}); }

// Returns null when the file yields nothing or its first object is not a view.
std::shared_ptr<UIView> firstView(const char* file, const std::shared_ptr<NSObject>& owner) {
    auto objects = NSBundle::mainBundle()->loadNibNamed(file, owner);
    return objects.empty() ? nullptr : std::dynamic_pointer_cast<UIView>(objects.front());
}

std::shared_ptr<UILabel> centredLabel(CGRect frame, const char* text, float size, const std::shared_ptr<UIColor>& c) {
    auto l = std::make_shared<UILabel>(frame);
    l->setText(text);
    l->setFont(UIFont::systemFontOfSize(size));
    l->setTextColor(c);
    l->setTextAlignment(NSTextAlignmentCenter);
    l->setBackgroundColor(UIColor::clearColor());
    return l;
}

// Each builder makes new views when it is loaded, so a title or empty view is not shared between
// two uses.
void registerInterfaceFiles() {
    NSBundle::registerNib(kTitleViewFile, [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{makeCloudTitleView("网盘", 104)};
    });
    NSBundle::registerNib(kEmptyViewFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<UIView>(CGRect{{0, 0}, {320, 200}});
        v->setBackgroundColor(UIColor::clearColor());
        auto title = centredLabel(CGRect{{20, 70}, {280, 22}}, "网盘里还没有文件", 16, rgb(90, 90, 90));
        title->setFont(UIFont::boldSystemFontOfSize(16));
        v->addSubview(title);
        v->addSubview(
            centredLabel(CGRect{{20, 100}, {280, 20}}, "上传到网盘的文件会出现在这里", 13, rgb(140, 140, 140)));
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
    CaddraCell::registerInterfaceFile();
}

}  // namespace

// Affects encodings that have not yet taken their copy. An empty function brings back
// UIImageJPEGRepresentation.
void CaddraViewController_setJpegEncoder(std::function<std::vector<uint8_t>(const UIImage*, CGFloat)> encoder) {
    std::lock_guard<std::mutex> hold(encoderLock());
    jpegEncoder() = std::move(encoder);
}

CaddraViewController::CaddraViewController() {
    setTitle("网盘");
    registerInterfaceFiles();
    // Observers are added here and not in viewDidLoad, so a login or a list response is handled
    // even before the view is loaded. For that reason the handlers check table() for null.
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(
        this, [this](const NSNotification& n) { rspGetCaddraFileList(n); }, kFZNotificationRspGetCaddraFileList);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspLogin(n); }, kFZNotificationRspLogin);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspRemoveCaddraFile(n); }, kFZNotificationRspRemoveCaddraFile);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspOpenCaddraFile(n); }, kFZNotificationRspOpenCaddraFile);
    centre.addObserver(
        this, [this](const NSNotification& n) { notificationLogoutSuccess(n); }, kFZNotificationLogoutSuccess);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspAddCaddraFile(n); }, kFZNotificationRspAddCaddraFile);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspQueryUploadStatus(n); }, kFZNotificationRspQueryUploadStatus);
}

// The observer blocks hold a raw this, so they must be gone before the object is.
CaddraViewController::~CaddraViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void CaddraViewController::loadView() { loadTableView(367, kRowHeight); }

void CaddraViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    view()->setBackgroundColor(rgb(241, 241, 241));
    if (auto t = table()) {
        t->setBackgroundColor(rgb(241, 241, 241));
        t->setSeparatorColor(rgb(221, 221, 221));
    }
    // shared_from_this needs an owning shared_ptr, which does not exist yet in the constructor;
    // the button is therefore set up here.
    auto self = std::static_pointer_cast<CaddraViewController>(shared_from_this());
    navigationItem()->setRightBarButtonItem(
        UIBarButtonItem_FZ::itemWithTitle("上传", self, &CaddraViewController::uploadAction));
    forceRefresh();
}

void CaddraViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    auto self = std::static_pointer_cast<CaddraViewController>(shared_from_this());
    // A new title view is loaded at each appearance, and its arrow is handed to the navigation
    // controller in place of the one it had. Without an arrow view the controller gets null.
    if (auto titleView = firstView(kTitleViewFile, self)) {
        UIView* control = titleView->viewWithTag(kTitleControlTag);
        UIView* arrow = titleView->viewWithTag(kTitleArrowTag);
        if (auto button = control ? std::dynamic_pointer_cast<UIButton>(control->sharedView()) : nullptr)
            button->addTarget(self, &CaddraViewController::titleTapped, UIControlEventTouchUpInside);
        if (auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController()))
            nav->setArrowImageView(arrow ? std::dynamic_pointer_cast<UIImageView>(arrow->sharedView()) : nullptr);
        navigationItem()->setTitleView(titleView);
    }
    showMaskGuideView();
}

void CaddraViewController::viewWillDisappear(bool animated) {
    FZTableViewController::viewWillDisappear(animated);
    // Leaving the screen collapses the open row; the reload is skipped when nothing was open.
    if (stretchedIndexPath_) {
        stretchedIndexPath_.reset();
        if (auto t = table()) t->reloadData();
    }
}

void CaddraViewController::titleTapped(UIButton*) {
    if (auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController()))
        nav->showSwitchPage(this);
}

void CaddraViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // A missing key means the guide has not been shown yet. It needs its own test because
    // boolForKey also gives false for a missing key.
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    auto layer = AppDelegate::sharedUILayer();
    // Leaves the key untouched when there is no UI layer, so the guide gets another chance at the
    // next appearance.
    if (!layer) return;
    if (!layer->maskGuideVC) layer->createGuideWindow();
    if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kCaddraGuide);
    defaults->setBool(false, kGuideKey);
}

// ---- the table ----

long CaddraViewController::numberOfRowsInSection(UITableView*, long section) {
    if (section != 0) return 0;
    auto data = caddraData();
    // The failed uploads follow the list entries. CaddraCell::configureForTableView splits the row
    // number the same way, so the two must stay in step.
    return static_cast<long>(data->marCaddraList.size() + data->marFailedList.size());
}

std::shared_ptr<UITableViewCell> CaddraViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                             const NSIndexPath& indexPath) {
    auto cell =
        std::dynamic_pointer_cast<CaddraCell>(tableView->dequeueReusableCellWithIdentifier(CaddraCell::kInterfaceFile));
    if (!cell) cell = CaddraCell::cellFromNib();
    // A plain cell stands in when no CaddraCell can be made, because the table needs a cell for
    // every row it shows.
    if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    cell->configureForTableView(tableView, indexPath);
    return cell;
}

std::optional<CGFloat> CaddraViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    // An empty stretchedIndexPath_ equals no path, so every row then has the normal height.
    return stretchedIndexPath_ == indexPath ? kExpandedRowHeight : kRowHeight;
}

void CaddraViewController::reloadRows(const std::vector<NSIndexPath>& paths) {
    // The request is recorded even when there is no table to reload.
    rowReloads_.push_back(paths);
    if (auto t = table()) t->reloadRowsAtIndexPaths(paths, UITableViewRowAnimationNone);
}

// ---- refresh ----

void CaddraViewController::refreshTriggered() {
    auto report = qe_globalClassObject<FZReportData>();
    // Fills in 0 only where nothing has been set. The 1 from rspLogin and the 3 from
    // rspQueryUploadStatus are stored before their refresh and must survive it.
    if (report->iActionPromoter == -1) report->iActionPromoter = 0;
    if (auto logic = caddraLogic()) logic->reqGetCaddraFileList(Value(ValueArray{Value("")}));
}

void CaddraViewController::rspGetCaddraFileList(const NSNotification& notification) {
    // After an error the table keeps showing the rows it already has.
    if (!errorOf(notification))
        if (auto t = table()) t->reloadData();
    // Runs on failure too, otherwise the refresh would not be ended and the empty-list view would
    // not be updated.
    refreshCompleted();
}

void CaddraViewController::refreshCompleted() {
    FZTableViewController::refreshCompleted();
    updateNoFileState();
}

void CaddraViewController::updateNoFileState() {
    auto t = table();
    if (!t) return;
    auto data = caddraData();
    // A failed upload alone is enough to keep the empty view away, since it still takes up a row.
    if (data->marCaddraList.empty() && data->marFailedList.empty())
        t->setTableHeaderView(firstView(kEmptyViewFile, nullptr));
    else
        t->setTableHeaderView(nullptr);
}

void CaddraViewController::rspLogin(const NSNotification& notification) {
    if (errorOf(notification)) return;
    qe_preloadView(*this);
    // Set before the refresh starts, so that refreshTriggered does not find -1 and put 0 there.
    qe_globalClassObject<FZReportData>()->iActionPromoter = 1;
    forceRefresh();
}

void CaddraViewController::notificationLogoutSuccess(const NSNotification&) {
    // No request is sent; the table is drawn again from whatever FZCaddraData now holds.
    if (auto t = table()) t->reloadData();
}

// ---- expanding ----

void CaddraViewController::cellStretchAction(UIButton* sender) {
    if (!sender) return;
    const NSIndexPath tapped{0, sender->tag()};
    if (stretchedIndexPath_ == tapped) {
        // stretchedIndexPath_ changes before any reload in all three branches, because the row
        // height and the arrow are worked out from it during the reload.
        stretchedIndexPath_.reset();
        reloadRows({tapped});
    } else if (stretchedIndexPath_) {
        const NSIndexPath previous = *stretchedIndexPath_;
        stretchedIndexPath_ = tapped;
        // When the open row lies directly below the tapped one, the two are reloaded one after the
        // other, lower first. Tapping row 3 with row 4 open reloads 4 and then 3; tapping row 5 or
        // row 1 instead reloads both rows in one call.
        if (previous.row == tapped.row + 1) {
            reloadRows({previous});
            reloadRows({tapped});
        } else {
            reloadRows({tapped, previous});
        }
    } else {
        stretchedIndexPath_ = tapped;
        reloadRows({tapped});
        // The expanded part of a row near the bottom edge would lie out of sight. Position None
        // scrolls just far enough to show the whole row.
        if (auto t = table()) t->scrollToRowAtIndexPath(tapped, UITableViewScrollPositionNone, true);
    }
}

// ---- transfers ----

bool CaddraViewController::mayTransfer() const {
    auto layer = AppDelegate::sharedUILayer();
    // The network test comes first, so the mobile-data alert is not raised when there is no usable
    // connection. Without a UI layer this test is skipped.
    if (layer && !layer->checkNetworkEnable()) return false;
    auto assist = FZSupportCore::shareSupportCore()->assistLayer;
    // Network status 2 stops a transfer only while b3GProtected is set; with protection off it
    // passes like the others.
    if (qe_globalClassObject<FZAppData>()->b3GProtected && assist && assist->networkStatus() == 2) {
        if (layer) layer->show3GProtectedAlert();
        return false;
    }
    return true;
}

// The host for the loading views. Showing and hiding must both resolve to the same view, so they
// both come here. The pointer is not owning, and it is null when there is neither a navigation
// controller nor a loaded view; isViewLoaded keeps the call from loading one.
UIView* CaddraViewController::navigationView() {
    auto nav = navigationController();
    if (nav) return nav->view().get();
    return isViewLoaded() ? view().get() : nullptr;
}

void CaddraViewController::downloadAction(UIButton* sender) {
    if (!sender || !mayTransfer()) return;
    const long row = sender->tag();
    auto logic = caddraLogic();
    if (!logic) return;
    // A refusal comes back at once as an error: 3173 shows message 408, 102416 and 102409 show
    // 407, and other codes show 406. The row stays expanded in that case.
    if (auto error = logic->reqDownloadCaddraFile(rowArgument(row))) {
        const int64_t code = error->code();
        FZMessageDescription::showDescriptionByCode(code == 3173 ? 408 : code == 102416 || code == 102409 ? 407 : 406);
        return;
    }
    const NSIndexPath path{0, row};
    auto t = table();
    // A row scrolled out of sight has no cell, and then the download starts without the animation.
    auto cell = t ? std::dynamic_pointer_cast<CaddraCell>(t->cellForRowAtIndexPath(path)) : nullptr;
    auto layer = AppDelegate::sharedUILayer();
    std::shared_ptr<RootViewController> root =
        std::dynamic_pointer_cast<RootViewController>(tabBarController() ? tabBarController() : nullptr);
    if (!root && layer) root = std::dynamic_pointer_cast<RootViewController>(layer->rootVC);
    if (cell && cell->fileTypeIV && root) {
        // A copy of the icon flies, so the cell keeps its own. Its frame is converted to the root
        // view's coordinates because the copy moves there and not in the table.
        auto icon = std::make_shared<UIImageView>(cell->fileTypeIV->bounds());
        icon->setImage(cell->fileTypeIV->image());
        icon->setFrame(cell->fileTypeIV->convertRectToView(cell->fileTypeIV->bounds(), root->view().get()));
        root->flyAnimationForDownloadActionWithView(icon);
    }
    // Cleared before the reload so that the row is drawn collapsed.
    stretchedIndexPath_.reset();
    reloadRows({path});
}

// ---- deleting ----

void CaddraViewController::deleteAction(UIButton*) {
    // The sender is not used: the delete button can be seen only in the expanded row, and
    // clickedButtonAtIndex takes the row from stretchedIndexPath_.
    auto self = std::dynamic_pointer_cast<UIActionSheetDelegate>(shared_from_this());
    auto sheet =
        std::make_shared<UIActionSheet>("确定删除此文件吗？", self, "取消", "确定", std::vector<std::string>{});
    auto layer = AppDelegate::sharedUILayer();
    auto tabs = tabBarController();
    // Prefers the view of the tab controller, then that of the root controller, and uses this
    // screen's own view last.
    UIView* in = tabs                     ? tabs->view().get()
                 : layer && layer->rootVC ? layer->rootVC->view().get()
                                          : (isViewLoaded() ? view().get() : nullptr);
    sheet->showInView(in);
}

void CaddraViewController::clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) {
    if (!actionSheet || buttonIndex == actionSheet->cancelButtonIndex()) return;
    // The row may have been collapsed while the sheet was up, for example by leaving the screen;
    // then there is no file to name and nothing is deleted.
    if (!stretchedIndexPath_) return;
    auto layer = AppDelegate::sharedUILayer();
    if (layer && !layer->checkNetworkEnable()) return;
    qe_showLoadingViewWithText(navigationView(), std::string("正在删除..."));
    // The row goes out as displayed, so a failed upload has a number past the end of
    // marCaddraList.
    if (auto logic = caddraLogic()) logic->reqRemoveCaddraFile(rowArgument(stretchedIndexPath_->row));
}

void CaddraViewController::rspRemoveCaddraFile(const NSNotification& notification) {
    // Comes before the error test so that the loading view goes away on both outcomes.
    qe_hideLoadingView(navigationView());
    if (errorOf(notification)) {
        // After a failure the row stays expanded, so the user can try again directly.
        FZMessageDescription::showDescriptionByCode(411);
        return;
    }
    auto t = table();
    // The table checks its row count after a deletion, so the entry must already be gone from
    // FZCaddraData when this notification arrives. If the row was collapsed in the meantime, the
    // reload below does the work alone.
    if (t && stretchedIndexPath_) t->deleteRowsAtIndexPaths({*stretchedIndexPath_}, UITableViewRowAnimationFade);
    stretchedIndexPath_.reset();
    // Rows below the deleted one have moved up while their buttons still carry the old tags. After
    // row 3 goes, the former row 4 has to be tagged 3, and the reload does that.
    if (t) t->reloadData();
    updateNoFileState();
}

// ---- opening ----

void CaddraViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    // Done before the checks, so a refused tap does not leave the row highlighted.
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    if (!mayTransfer()) return;
    auto data = caddraData();
    // Failed uploads sit past the end of this list and cannot be opened.
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(data->marCaddraList.size())) return;
    uSelectedIndex_ = static_cast<unsigned>(indexPath.row);
    openFileWithData(data->marCaddraList[static_cast<size_t>(indexPath.row)], indexPath);
}

void CaddraViewController::openFileWithData(const std::shared_ptr<FZCaddraCellData>& data,
                                            const NSIndexPath& indexPath) {
    if (!data) return;
    // A file of exactly kMaxOpenBytes still opens.
    if (data->ullFileSize > kMaxOpenBytes) {
        FZMessageDescription::showDescriptionByCode(413);
        return;
    }
    // The index is stored before the event is reported, so that the report can carry it.
    qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(indexPath.row);
    if (auto report = reportLogic()) report->report(FZReportEventCaddraOpen);
    if (data->iType == 0) {
        // Type 0 is answered here without a request. Posting the usual response with code -21 lets
        // rspOpenCaddraFile show the message, as it does for other failures.
        NSNotificationCenter_FZ::postNotificationName(
            kFZNotificationRspOpenCaddraFile,
            Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, -21, "未知类型，无法打开")), this);
        return;
    }
    // The path and the overlay are in place before the request goes out, because the response
    // handler reads the one and hides the other.
    indexPathForOpenWith_ = indexPath;
    showLoadingVForOpenFile();
    if (auto logic = caddraLogic()) logic->reqOpenCaddraFile(rowArgument(indexPath.row));
}

void CaddraViewController::showLoadingVForOpenFile() {
    UIView* host = navigationView();
    if (!host) return;
    // The overlay is made once and then kept hidden in the host view between uses.
    if (!loadingSuperView_) {
        loadingSuperView_ = std::make_shared<UIView>(host->bounds());
        loadingSuperView_->setBackgroundColor(UIColor::clearColor());
        auto self = std::static_pointer_cast<CaddraViewController>(shared_from_this());
        // The overlay covers the host view and takes its touches; a tap on it offers to cancel the
        // opening.
        loadingSuperView_->addGestureRecognizer(
            std::make_shared<UITapGestureRecognizer>(self, &CaddraViewController::overlayTapped));
        host->addSubview(loadingSuperView_);
    }
    loadingSuperView_->setHidden(false);
    qe_showLoadingViewWithText(loadingSuperView_.get(), std::string("正在打开..."));
    // The tab bar is locked so that the user cannot change tabs while a file is being opened.
    // hideLoadingVforOpenFile has to unlock it.
    if (auto tabs = tabBarController(); tabs && tabs->tabBar()) tabs->tabBar()->setUserInteractionEnabled(false);
    loadingSuperView_->setUserInteractionEnabled(true);
}

void CaddraViewController::hideLoadingVforOpenFile() {
    // Unlocks the tab bar before the early return, so this happens even if the overlay was not
    // created.
    if (auto tabs = tabBarController(); tabs && tabs->tabBar()) tabs->tabBar()->setUserInteractionEnabled(true);
    if (!loadingSuperView_) return;
    loadingSuperView_->setHidden(true);
    qe_hideLoadingView(loadingSuperView_.get());
}

void CaddraViewController::overlayTapped(UITapGestureRecognizer&) { showCancelMessageBox(); }

void CaddraViewController::showCancelMessageBox() {
    auto self = std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this());
    QECommonKits::MessageBox("取消在线打开文件？", "提示", kTagCancelOpen, self, {"否", "是"});
}

void CaddraViewController::dismissCancelMessageBox() {
    auto box = QECommonKits::getCurrentMessageBox();
    // The box on screen may belong to something else, so it is closed only when it has this
    // screen's tag.
    if (box && box->tag() == kTagCancelOpen) QECommonKits::killCurrentMessageBox();
}

void CaddraViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    // Button 1 is "是"; button 0 leaves the opening to go on.
    if (!alertView || alertView->tag() != kTagCancelOpen || buttonIndex != 1) return;
    hideLoadingVforOpenFile();
    if (auto logic = caddraLogic()) logic->reqCancelOpen();
}

void CaddraViewController::rspOpenCaddraFile(const NSNotification& notification) {
    hideLoadingVforOpenFile();
    // The response can arrive while the cancel question is still open, and by then there is
    // nothing left to cancel.
    dismissCancelMessageBox();
    if (auto error = errorOf(notification)) {
        // Code -11 ends without a message. Code -21, the unknown type, shows 414, and other errors
        // show 412.
        if (logicError(error, -11)) return;
        FZMessageDescription::showDescriptionByCode(logicError(error, -21) ? 414 : 412);
        return;
    }
    auto data = caddraData();
    // The list may have become shorter between the tap and the response, so the index is checked
    // again before it is used.
    if (uSelectedIndex_ >= data->marCaddraList.size() || !indexPathForOpenWith_) return;
    auto t = table();
    // No cell means the row is no longer visible, and the file is then not opened.
    if (!t || !t->cellForRowAtIndexPath(*indexPathForOpenWith_)) return;
    auto layer = AppDelegate::sharedUILayer();
    auto open = layer ? std::dynamic_pointer_cast<FileOpenViewController>(layer->fileOpenVC) : nullptr;
    if (!open) return;
    const auto& entry = data->marCaddraList[uSelectedIndex_];
    auto buffer = qe_globalClassObject<FZBufferData>();
    open->strFileName = entry->strFileName;
    open->rectOptionsView = view()->bounds();
    if (auto tabs = tabBarController()) open->optionsSuperview = tabs->view();
    open->ullFileSize = entry->ullFileSize;
    auto play = qe_globalClassObject<FZPlayData>();
    // Comes before the assignments, which it would otherwise wipe out; it also removes what the
    // previous file left behind.
    play->resetProperties();
    play->strVideoName = entry->strFileName;
    play->strCid = entry->strCid;
    play->strGcid = entry->strGcid;
    play->iPlayType = 1;
    play->strLocalUrl = buffer->strBufferFilePath;
    // Comes last, when both the open screen and FZPlayData describe this file.
    open->fileOpenWithStrURL(buffer->strBufferFilePath, buffer->uFileType, 0);
}

// ---- uploading ----

UIViewController* CaddraViewController::tabsController() {
    // Returns a pointer that does not own the controller, or null when neither a tab controller
    // nor a root controller exists.
    if (auto tabs = tabBarController()) return tabs.get();
    auto layer = AppDelegate::sharedUILayer();
    return layer && layer->rootVC ? layer->rootVC.get() : nullptr;
}

UIViewController* CaddraViewController::pickerTop() const {
    return imgPickerVC_ ? imgPickerVC_->topViewController().get() : nullptr;
}

void CaddraViewController::uploadAction(UIButton*) {
    auto self = std::static_pointer_cast<CaddraViewController>(shared_from_this());
    auto picker = std::make_shared<UIImagePickerController>();
    picker->setSourceType(UIImagePickerControllerSourceTypePhotoLibrary);
    // Two delegates are needed: one brings the picked picture or the cancellation, the other the
    // picker's navigation, where willShowViewController replaces the bar buttons.
    picker->setPickerDelegate(self);
    picker->setDelegate(self);
    imgPickerVC_ = picker;
    if (auto nav = navigationController())
        nav->presentViewController(picker, true);
    else
        presentViewController(picker, true);
    UIViewController* tabs = tabsController();
    if (!tabs) return;
    std::shared_ptr<UIView> tabsView = tabs->view();
    if (!maskView_) {
        maskView_ = std::make_shared<UIView>(tabsView->bounds());
        maskView_->setBackgroundColor(UIColor::blackColor());
        // Starts fully transparent so that the animation can fade it in together with the
        // shrinking tabs.
        maskView_->setAlpha(0);
        tabsView->addSubview(maskView_);
    }
    // A local copy lets the animation block keep the mask alive without holding the screen.
    std::shared_ptr<UIView> mask = maskView_;
    UIView::animateWithDuration(
        kPickerAnimation,
        [tabsView, mask] {
            tabsView->setTransform(CGAffineTransformMakeScale(kPickerScale, kPickerScale));
            mask->setAlpha(kMaskAlpha);
        },
        [tabsView](bool) { tabsView->setFrame(tabsView->frame()); });
}

void CaddraViewController::willShowViewController(UINavigationController* nav, UIViewController* controller, bool) {
    if (!nav || !controller) return;
    UIApplication::sharedApplication()->setStatusBarStyle(UIStatusBarStyleBlackOpaque);
    nav->navigationBar()->setBarStyle(UIBarStyleDefault);
    const auto& stack = nav->viewControllers();
    long index = -1;
    for (size_t i = 0; i < stack.size(); ++i)
        if (stack[i].get() == controller) index = static_cast<long>(i);
    // Other depths, and a controller that is not in the stack (-1), keep their own buttons. At
    // depth 0 the back button closes the picker; at depth 1 it stops a running upload and returns
    // to the albums.
    if (index != 0 && index != 1) return;
    auto self = std::static_pointer_cast<CaddraViewController>(shared_from_this());
    auto item = controller->navigationItem();
    item->setLeftBarButtonItem(
        index == 0 ? UIBarButtonItem_FZ::backItemWithTarget(self, &CaddraViewController::dismissImagePicker)
                   : UIBarButtonItem_FZ::backItemWithTarget(self, &CaddraViewController::albumsBackAction));
    // An empty view in place of the picker's own cancel button.
    item->setRightBarButtonItem(std::make_shared<UIBarButtonItem>(std::make_shared<UIView>(CGRectZero)));
}

void CaddraViewController::dismissImagePicker(UIButton*) {
    UIViewController* tabs = tabsController();
    std::shared_ptr<UIView> tabsView = tabs ? tabs->view() : nullptr;
    std::shared_ptr<UIView> mask = maskView_;
    // The completion block runs after the animation, when the screen may be gone, so it holds a
    // weak pointer and checks it.
    std::weak_ptr<NSObject> weak = weak_from_this();
    UIView::animateWithDuration(
        kPickerAnimation,
        [tabsView, mask] {
            if (tabsView) tabsView->setTransform(CGAffineTransformIdentity);
            if (mask) mask->setAlpha(0);
        },
        [tabsView, mask, weak](bool) {
            if (tabsView) tabsView->setFrame(tabsView->frame());
            if (mask) mask->removeFromSuperview();
            auto self = std::static_pointer_cast<CaddraViewController>(weak.lock());
            // Drops the member only if it is still the mask that was just removed, so a newer one
            // would be kept.
            if (self && self->maskView_ == mask) self->maskView_.reset();
        });
    if (imgPickerVC_) imgPickerVC_->dismissViewControllerAnimated(true);
    UIApplication::sharedApplication()->setStatusBarStyle(UIStatusBarStyleBlackOpaque);
}

void CaddraViewController::imagePickerControllerDidCancel(UIImagePickerController*) {
    // Comes before the reset, because dismissImagePicker needs imgPickerVC_ to close the picker.
    dismissImagePicker(nullptr);
    imgPickerVC_.reset();
}

void CaddraViewController::albumsBackAction(UIButton*) {
    // Must come before the pop: the loading view and the cancel button belong to the picker's top
    // controller, which the pop changes.
    cancelUploadAction(nullptr);
    if (imgPickerVC_) imgPickerVC_->popViewControllerAnimated(true);
}

void CaddraViewController::didFinishPickingMediaWithInfo(UIImagePickerController*, const Value& info) {
    // One picture at a time. Further taps are ignored from the start of the conversion until the
    // upload ends.
    if (bImageToData_ing_ || bUploading_) return;
    const std::string url = info.objectForKey(UIImagePickerControllerReferenceURL).stringValue();
    pickedImg_ = info.objectForKey(UIImagePickerControllerOriginalImage).objectAs<UIImage>();
    if (url.empty() || !pickedImg_) {
        FZMessageDescription::showDescriptionByCode(404);
        return;
    }
    // Kept as a member because the lookup is asynchronous and an asset is valid only as long as
    // its library lives.
    if (!assetsLibrary_) assetsLibrary_ = std::make_shared<ALAssetsLibrary>();
    std::weak_ptr<NSObject> weak = weak_from_this();
    assetsLibrary_->assetForURL(
        url,
        [weak](std::shared_ptr<ALAsset> asset) {
            // A missing asset is not an error here: the picture itself is already in pickedImg_,
            // and the name then comes from the time stamp.
            if (auto self = std::static_pointer_cast<CaddraViewController>(weak.lock()))
                self->handleWithAssetRepresentation(asset ? asset->defaultRepresentation() : nullptr);
        },
        [weak](std::shared_ptr<NSError>) {
            if (weak.lock()) FZMessageDescription::showDescriptionByCode(401);
        });
}

std::string CaddraViewController::uploadFileName(const std::string& pickedName, const std::string& timeStamp,
                                                 const std::vector<uint8_t>& data) {
    // Only the name itself counts, never a folder part of it.
    const size_t slash = pickedName.find_last_of('/');
    std::string name = slash == std::string::npos ? pickedName : pickedName.substr(slash + 1);
    if (name == "." || name == "..") name.clear();
    const size_t dot = name.rfind('.');
    // A leading dot is part of the name and not the start of an extension. For JPEG data "a/b.png"
    // becomes "b.JPG", "x.tar.gz" becomes "x.tar.JPG" and ".abc" becomes ".abc.JPG"; an empty name
    // becomes "FZ_" with the time stamp.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    if (name.empty()) name = "FZ_" + timeStamp;
    return name + (isJpeg(data) ? ".JPG" : ".PNG");
}

void CaddraViewController::handleWithAssetRepresentation(const std::shared_ptr<ALAssetRepresentation>& representation) {
    // The extension follows the bytes; the name is settled once they are known.
    pickedFileName_ = representation ? representation->filename() : std::string();
    pickedTimeStamp_ = QECommonKits_FZ::getTimeStamp();
    // Set before the thread starts, so that a second pick is already refused while the first is
    // being encoded.
    bImageToData_ing_ = true;
    std::weak_ptr<NSObject> weak = weak_from_this();
    pickedImgDataForImage(pickedImg_, [weak](std::vector<uint8_t> data) {
        auto self = std::static_pointer_cast<CaddraViewController>(weak.lock());
        if (!self) return;
        // Cleared before the test for empty data, otherwise a failed conversion would block every
        // later pick.
        self->bImageToData_ing_ = false;
        if (data.empty()) {
            FZMessageDescription::showDescriptionByCode(404);
            return;
        }
        self->addCaddraFileData(data, uploadFileName(self->pickedFileName_, self->pickedTimeStamp_, data));
    });
}

void CaddraViewController::pickedImgDataForImage(const std::shared_ptr<UIImage>& image,
                                                 std::function<void(std::vector<uint8_t>)> handler) {
    // Encoding a large picture would freeze the screen, so it runs on a detached thread. The image
    // is captured by shared_ptr and stays alive even if the screen goes away.
    std::thread([image, handler = std::move(handler)]() mutable {
        std::vector<uint8_t> data = encodeJpeg(image.get(), kJpegQuality);
        // PNG is the fallback when the JPEG encoder returns nothing; uploadFileName then picks the
        // extension from the actual bytes.
        if (data.empty()) data = UIImagePNGRepresentation(image);
        // The handler changes members and shows messages, so it is moved back to the main thread
        // along with the data.
        RunLoop::main().performOnMain(
            [handler = std::move(handler), data = std::move(data)]() mutable { handler(std::move(data)); });
    }).detach();
}

void CaddraViewController::addCaddraFileData(const std::vector<uint8_t>& data, const std::string& fileName) {
    auto layer = AppDelegate::sharedUILayer();
    // This return and the next leave bUploading_ false, so the user can pick again.
    if (layer && !layer->checkNetworkEnable()) return;
    auto logic = caddraLogic();
    if (!logic) return;
    logic->reqAddCaddraFile(Value(ValueArray{Value(data), Value(), Value(fileName)}));
    showUploadLoadingView();
}

void CaddraViewController::showUploadLoadingView() {
    // Set even when no picker is there to show the loading view, because cancelUploadAction and
    // the guard for new picks depend on it.
    bUploading_ = true;
    UIViewController* top = pickerTop();
    if (!top) return;
    qe_showLoadingViewWithText(top->view().get(), std::string("正在上传..."));
    auto self = std::static_pointer_cast<CaddraViewController>(shared_from_this());
    top->navigationItem()->setRightBarButtonItem(
        UIBarButtonItem_FZ::itemWithTitle("取消", self, &CaddraViewController::cancelUploadAction));
}

void CaddraViewController::hideUploadLoadingView() {
    // Cleared before the picker is looked up, so the state is right even when the picker has
    // already been released.
    bUploading_ = false;
    UIViewController* top = pickerTop();
    if (!top) return;
    qe_hideLoadingView(top->view().get());
    top->navigationItem()->setRightBarButtonItem(nullptr);
}

void CaddraViewController::cancelUploadAction(UIButton*) {
    // The logic layer is told only about a running upload, while the loading view is cleared in
    // either case.
    if (bUploading_)
        if (auto logic = caddraLogic()) logic->reqCancelAddFile();
    hideUploadLoadingView();
}

void CaddraViewController::rspAddCaddraFile(const NSNotification& notification) {
    auto error = errorOf(notification);
    // A response without an error does not end the upload, so the loading view stays until
    // rspQueryUploadStatus removes it. Code -11 is passed over without a message.
    if (!error || logicError(error, -11)) return;
    // Code -10 shows message 405, and the remaining errors show 403.
    FZMessageDescription::showDescriptionByCode(logicError(error, -10) ? 405 : 403);
    hideUploadLoadingView();
}

void CaddraViewController::rspQueryUploadStatus(const NSNotification& notification) {
    if (errorOf(notification)) {
        hideUploadLoadingView();
        return;
    }
    // Status 4 is the one that ends the wait and brings the new file into the list; with other
    // values the loading view stays.
    if (qe_globalClassObject<FZUploadData>()->iStatus != 4) return;
    hideUploadLoadingView();
    // Stored before the refresh for the same reason as in rspLogin.
    qe_globalClassObject<FZReportData>()->iActionPromoter = 3;
    forceRefresh();
}
