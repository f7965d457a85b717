/*
 * Runs a table over a shared sub-file list and the open, retrieve and re-create requests started
 * from its rows. A request goes out through the offline logic and its answer comes back as a
 * notification, so the row it concerns is remembered in members between the two. The reply
 * handlers registered for these requests first stop observing, then take down the waiting view,
 * and only then look at the outcome. The list is read again at each step, so a remembered row is
 * checked against the present list before a sub-file is taken from it.
 */
#include "offline/OstrelBTViewController.h"

#include "account/FZAccountNotifications.h"
#include "core/AppDelegate.h"
#include "core/FZLogicCenter.h"
#include "core/FZOstrelData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/MaskGuideViewController.h"
#include "core/NSNotification_FZ.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "offline/FZLogicOstrel.h"
#include "offline/OstrelOpening.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITableView.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

// Absent or true means the guide is still to be shown; false is written once it has been.
constexpr const char* kGuideKey = "FirstShowFolderView";
// The right-swipe guide of the guide controller.
constexpr long kFolderGuide = 6;

// Returns a reference into the shared data object, not a copy. The list can differ between a
// request and its reply, so callers check the index and the entry again each time.
const std::vector<std::shared_ptr<FZOstrelCellData>>& subFiles() {
    return qe_globalClassObject<FZOstrelData>()->marSubFileList;
}

// Tells the answer to the expired-file question apart from the other boxes, which arrive at the
// same delegate method.
constexpr long kReCreateBoxTag = 115;
// This and the next state are compared for equality, not tested as bits: a value of 96 would match
// neither.
constexpr int kStateExpired = 32;
constexpr int kStateDeleted = 64;

// Null while there is no logic layer, so callers test the result before sending a request.
std::shared_ptr<FZLogicOstrel> ostrelLogic() {
    auto c = FZSupportCore::shareSupportCore()->logicLayer;
    return c ? c->ostrelLogic : nullptr;
}

// Decides the retrieval path: these types fetch their addresses and ask for a definition first,
// others are retrieved at once.
bool isVideo(const FZOstrelCellData& file) { return file.iFileType == 7 || file.iFileType == 8; }

// The level is on the 0 to 255 scale: 241 gives 241 / 255, about 0.945, for all three components.
std::shared_ptr<UIColor> grey(int level) {
    return UIColor::colorWithRed(level / 255.0, level / 255.0, level / 255.0, 1);
}

}  // namespace

void OstrelBTViewController::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{std::make_shared<OstrelBTViewController>()};
    });
    // The rows are built from the cell's own interface file, which has to be registered before the
    // table asks for its first cell.
    OstrelCell::registerInterfaceFile();
}

OstrelBTViewController::OstrelBTViewController() {
    // Registered at construction, not on appearance, so a sign-out reaches the screen even while
    // another covers it. The handler holds a bare this, which the destructor's removal makes up
    // for.
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { notificationLogoutSuccess(n); }, kFZNotificationLogoutSuccess);
}

// Removes the sign-out observer and any reply still awaited, since their handlers would otherwise
// call into a destroyed object.
OstrelBTViewController::~OstrelBTViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void OstrelBTViewController::loadView() { loadTableView(367, kRowHeight); }

void OstrelBTViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    view()->setBackgroundColor(grey(241));
    // Needs the controller to be owned by a shared_ptr already, which is why this wiring cannot
    // sit in the constructor.
    auto self = std::static_pointer_cast<OstrelBTViewController>(shared_from_this());
    if (auto t = table()) {
        t->setBackgroundColor(grey(241));
        t->setSeparatorColor(grey(221));
        auto swipe = std::make_shared<UISwipeGestureRecognizer>(self, &OstrelBTViewController::closeGesture);
        swipe->setDirection(UISwipeGestureRecognizerDirectionRight);
        t->addGestureRecognizer(swipe);
    }
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &OstrelBTViewController::backAction));
}

void OstrelBTViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    showMaskGuideView();
    if (auto t = table()) t->reloadData();
}

void OstrelBTViewController::viewWillDisappear(bool animated) {
    FZTableViewController::viewWillDisappear(animated);
    // Nothing stretched means no height changes, so the reload is skipped. Otherwise the screen
    // comes back with its rows collapsed.
    if (!stretchedIndexPath_) return;
    stretchedIndexPath_.reset();
    if (auto t = table()) t->reloadData();
}

void OstrelBTViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Returns only for a stored false. A missing key has to be tested on its own, because
    // boolForKey also answers false for it and the guide would never appear.
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    auto layer = AppDelegate::sharedUILayer();
    // Leaves before the key is written, so without a UI layer the guide is tried again on the next
    // appearance.
    if (!layer) return;
    if (!layer->maskGuideVC) layer->createGuideWindow();
    if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kFolderGuide);
    defaults->setBool(false, kGuideKey);
}

void OstrelBTViewController::backAction(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void OstrelBTViewController::closeGesture(UIGestureRecognizer&) { backAction(nullptr); }

void OstrelBTViewController::notificationLogoutSuccess(const NSNotification&) {
    // An open under way ends with the screen: its reply would find no one
    // to take the overlay away and unlock the tab bar.
    if (loadingSuperView) {
        // The overlay's tag is the kind of open under way, so it must be read before the next call
        // takes the overlay down.
        OstrelOpening::cancelOpen(this, loadingSuperView->tag());
        hideLoadingVforOpenFile();
        dismissCancelMessageBox();
    }
    backAction(nullptr);
}

long OstrelBTViewController::numberOfRowsInSection(UITableView*, long) { return static_cast<long>(subFiles().size()); }

std::shared_ptr<UITableViewCell> OstrelBTViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                               const NSIndexPath& indexPath) {
    auto cell =
        std::dynamic_pointer_cast<OstrelCell>(tableView->dequeueReusableCellWithIdentifier(OstrelCell::kInterfaceFile));
    if (!cell) {
        auto objects = NSBundle::mainBundle()->loadNibNamed(OstrelCell::kInterfaceFile, shared_from_this());
        if (!objects.empty()) cell = std::dynamic_pointer_cast<OstrelCell>(objects.front());
        // The table must be given a cell, so a plain one stands in when the interface file yields
        // none.
        if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    }
    const auto& list = subFiles();
    if (indexPath.row >= 0 && indexPath.row < static_cast<long>(list.size()))
        cell->configureForTableView(tableView, list[static_cast<size_t>(indexPath.row)], indexPath);
    return cell;
}

std::optional<CGFloat> OstrelBTViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    // An empty optional equals no path, so with nothing stretched each row is 70 high. With row 2
    // stretched, row 2 gives 128 and the rest 70.
    return stretchedIndexPath_ == indexPath ? kExpandedRowHeight : kRowHeight;
}

void OstrelBTViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    if (!OstrelOpening::networkEnabled()) return;
    const auto& list = subFiles();
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(list.size()) ||
        !list[static_cast<size_t>(indexPath.row)])
        return;
    // Set before the branches below, because the cached-file reply and the transcoding prompt's
    // answer both go back to this index, not to the tapped path.
    uSelectedIndex = static_cast<unsigned>(indexPath.row);
    const FZOstrelCellData& file = *list[static_cast<size_t>(indexPath.row)];
    if (file.uTaskState == kStateExpired || file.uTaskState == kStateDeleted) {
        // The answer arrives in the alert delegate method under this tag: button 0 leaves things
        // as they are, button 1 has the whole task made again.
        QECommonKits::MessageBox("该文件已过期，是否重新下载？", "提示", kReCreateBoxTag,
                                 std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()), {"否", "是"});
        return;
    }
    openFileWithData(file, indexPath);
}

void OstrelBTViewController::observeReply(const char* name,
                                          void (OstrelBTViewController::*handler)(const NSNotification&)) {
    // Removing first keeps one handler per name. Without it, a second request before the first
    // reply would run the handler twice for one notification.
    stopObserving(name);
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this, handler](const NSNotification& n) { (this->*handler)(n); }, name);
}

void OstrelBTViewController::stopObserving(const char* name) {
    NSNotificationCenter::defaultCenter().removeObserver(this, name);
}

// ---- opening ----

void OstrelBTViewController::openFileWithData(const FZOstrelCellData& subFile, const NSIndexPath& indexPath) {
    // Opening stops here when mobile data is not allowed, before an overlay is shown or an
    // observer registered.
    if (!OstrelOpening::mobileDataAllowed()) return;
    auto logic = ostrelLogic();
    const auto row = static_cast<uint32_t>(indexPath.row);
    switch (OstrelOpening::openKind(subFile)) {
        case OstrelOpening::Open::kVideo:
            // The overlay and the observer both come before the request, so that a reply posted
            // during the call itself is still heard and finds the overlay to remove.
            showLoadingVForOpenFile(OstrelOpening::kOpenVideoTag);
            // A retrieval started from the transcoding prompt collapses and
            // flies from this row.
            stretchedIndexPath_ = indexPath;
            observeReply(kFZNotificationRspVodOpenVideo, &OstrelBTViewController::rspVodOpenVideo);
            // Two indexes name the file: the row within the sub-file list and the task's own row
            // in the outer list.
            if (logic) logic->reqOpenVodVideo(row, true, static_cast<uint32_t>(uBtFolderIndex));
            break;
        case OstrelOpening::Open::kCache:
            // Kept for the reply, which opens the file only if this row still has a cell on
            // screen.
            indexPathForOpenWith = indexPath;
            showLoadingVForOpenFile(OstrelOpening::kOpenCacheTag);
            observeReply(kFZNotificationRspOpenOstrelTask, &OstrelBTViewController::rspOpenOstrelTask);
            if (logic) logic->reqOpenOstrelTask(row, true);
            break;
        case OstrelOpening::Open::kNothing:
            break;
    }
}

void OstrelBTViewController::showLoadingVForOpenFile(long kind) {
    // A fresh overlay each time.
    if (loadingSuperView) hideLoadingVforOpenFile();
    auto self = std::static_pointer_cast<OstrelBTViewController>(shared_from_this());
    tapToShowMsgBox = std::make_shared<UITapGestureRecognizer>(self, &OstrelBTViewController::tapOnOpenOverlay);
    loadingSuperView = OstrelOpening::showOpenOverlay(*this, kind, tapToShowMsgBox);
}

void OstrelBTViewController::hideLoadingVforOpenFile() {
    OstrelOpening::hideOpenOverlay(*this, loadingSuperView);
    tapToShowMsgBox.reset();
}

void OstrelBTViewController::tapOnOpenOverlay(UITapGestureRecognizer&) { showCancelMessageBox(); }

void OstrelBTViewController::showCancelMessageBox() {
    if (loadingSuperView)
        OstrelOpening::showCancelMessageBox(*loadingSuperView,
                                            std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
}

void OstrelBTViewController::dismissCancelMessageBox() { OstrelOpening::dismissCancelMessageBox(); }

void OstrelBTViewController::showVideoTransWait() {
    OstrelOpening::showVideoTransWait(std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
}

void OstrelBTViewController::rspVodOpenVideo(const NSNotification& notification) {
    stopObserving(kFZNotificationRspVodOpenVideo);
    hideLoadingVforOpenFile();
    // The question whether to cancel may still be up when the reply comes; it has nothing left to
    // cancel, so it goes with the overlay.
    dismissCancelMessageBox();
    // The callback lets the shared check bring up this screen's transcoding prompt; playback
    // starts only when the check reports success.
    if (!OstrelOpening::vodOpenSucceeded(notification, [this] { showVideoTransWait(); })) return;
    OstrelOpening::playVideo(this, [this](const NSNotification& n) { rspOstrelVideoPlayedEnd(n); });
}

void OstrelBTViewController::rspOstrelVideoPlayedEnd(const NSNotification&) { OstrelOpening::recordPlayEnd(this); }

void OstrelBTViewController::rspOpenOstrelTask(const NSNotification& notification) {
    stopObserving(kFZNotificationRspOpenOstrelTask);
    hideLoadingVforOpenFile();
    dismissCancelMessageBox();
    if (!OstrelOpening::cacheOpenSucceeded(notification)) return;
    const auto& list = subFiles();
    auto t = table();
    // The list may have shrunk since the tap. An empty list fails the first test even for index 0,
    // as 0 >= 0 holds.
    if (uSelectedIndex >= list.size() || !list[uSelectedIndex] || !indexPathForOpenWith || !t) return;
    // A row scrolled off screen (or gone) opens nothing.
    if (!t->cellForRowAtIndexPath(*indexPathForOpenWith)) return;
    OstrelOpening::openCachedFile(*this, *list[uSelectedIndex]);
}

void OstrelBTViewController::cellStretchAction(UIButton* sender) {
    auto t = table();
    if (!sender || !t) return;
    // The button's tag carries the row; the table is treated as having the single section 0.
    const NSIndexPath tapped{0, sender->tag()};
    if (stretchedIndexPath_ == tapped) {
        stretchedIndexPath_.reset();
        t->reloadRowsAtIndexPaths({tapped}, UITableViewRowAnimationNone);
    } else if (stretchedIndexPath_) {
        const NSIndexPath previous = *stretchedIndexPath_;
        // The new path is stored before the reload, since the row heights are computed from it.
        // With row 2 open and row 5 tapped, both are reloaded: 5 grows to 128 and 2 shrinks to 70.
        stretchedIndexPath_ = tapped;
        t->reloadRowsAtIndexPaths({tapped, previous}, UITableViewRowAnimationNone);
    } else {
        stretchedIndexPath_ = tapped;
        t->reloadRowsAtIndexPaths({tapped}, UITableViewRowAnimationNone);
        // A row near the bottom edge may grow out of view, so it is scrolled just far enough to be
        // seen.
        t->scrollToRowAtIndexPath(tapped, UITableViewScrollPositionNone, true);
    }
}

// ---- retrieval ----

void OstrelBTViewController::cellDownloadAction(UIButton* sender) {
    if (!sender || !OstrelOpening::networkEnabled() || !OstrelOpening::mobileDataAllowed()) return;
    // Remembered for the later steps: a video goes through the address reply and the definition
    // sheet before its retrieval is requested, and both work from this index.
    uSelectedIndex = static_cast<unsigned>(sender->tag());
    OstrelOpening::showLoading(*this, "准备下载...");
    const auto& list = subFiles();
    auto logic = ostrelLogic();
    if (uSelectedIndex < list.size() && list[uSelectedIndex] && isVideo(*list[uSelectedIndex])) {
        observeReply(kFZNotificationRspGetVodUrlForDownload, &OstrelBTViewController::rspGetVodUrlForDownload);
        if (logic) logic->reqGetVodUrlForDownload(uSelectedIndex, true);
    } else {
        observeReply(kFZNotificationRspDownloadTask, &OstrelBTViewController::rspDownloadTask);
        if (logic) logic->reqDownloadOstrelTask(uSelectedIndex, true);
    }
}

void OstrelBTViewController::rspGetVodUrlForDownload(const NSNotification&) {
    stopObserving(kFZNotificationRspGetVodUrlForDownload);
    OstrelOpening::hideLoading(*this);
    // Whatever the outcome: the choice lists what the sub-file holds now.
    showDefinitionSelection();
}

void OstrelBTViewController::showDefinitionSelection() {
    const auto& list = subFiles();
    // A row that is gone is passed on as null. The view is handed over only if already loaded,
    // because asking for it would otherwise load it.
    OstrelOpening::showDefinitionSelection(uSelectedIndex < list.size() ? list[uSelectedIndex].get() : nullptr,
                                           std::dynamic_pointer_cast<UIActionSheetDelegate>(shared_from_this()),
                                           isViewLoaded() ? view().get() : nullptr);
}

void OstrelBTViewController::clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) {
    if (!actionSheet || actionSheet->tag() != OstrelOpening::kDefinitionSheetTag) return;
    if (buttonIndex == actionSheet->cancelButtonIndex() || !OstrelOpening::networkEnabled()) return;
    const auto& list = subFiles();
    // The button's title, not its position, selects the address.
    const std::string title = actionSheet->buttonTitleAtIndex(buttonIndex);
    const std::string address = uSelectedIndex < list.size() && list[uSelectedIndex]
                                    ? OstrelOpening::definitionAddress(*list[uSelectedIndex], title)
                                    : std::string();
    // Shares the reply handler with plain retrieval, so the row collapses and errors are shown the
    // same way for both.
    observeReply(kFZNotificationRspDownloadTask, &OstrelBTViewController::rspDownloadTask);
    if (auto logic = ostrelLogic()) logic->reqDownloadOstrelVideoTask(uSelectedIndex, address, true);
}

void OstrelBTViewController::rspDownloadTask(const NSNotification& notification) {
    stopObserving(kFZNotificationRspDownloadTask);
    OstrelOpening::hideLoading(*this);
    // Copied before the reset, because the path is still needed to reload the row and to start the
    // icon's flight. The row collapses on failure too.
    const auto expanded = stretchedIndexPath_;
    stretchedIndexPath_.reset();
    auto t = table();
    if (expanded && t) t->reloadRowsAtIndexPaths({*expanded}, UITableViewRowAnimationNone);
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        OstrelOpening::showRetrievalError(error->code());
        return;
    }
    // The file's icon flies to the local tab.
    if (expanded && t) OstrelOpening::flyIconOfRow(*t, *expanded);
}

// ---- boxes ----

void OstrelBTViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    // Button 0 is the declining one in these boxes, so the branches below run only for a
    // confirmation.
    if (!alertView || buttonIndex == 0) return;
    const long tag = alertView->tag();
    if (tag == OstrelOpening::kOpenVideoTag || tag == OstrelOpening::kOpenCacheTag) {
        // The cancel box's tag is the kind of open, the same value the sign-out path reads from
        // the overlay.
        OstrelOpening::cancelOpen(this, tag);
        hideLoadingVforOpenFile();
    } else if (tag == OstrelOpening::kTransWaitTag) {
        // The untranscoded file, with no definition choice.
        observeReply(kFZNotificationRspDownloadTask, &OstrelBTViewController::rspDownloadTask);
        if (auto logic = ostrelLogic()) logic->reqDownloadOstrelTask(uSelectedIndex, true);
    } else if (tag == kReCreateBoxTag) {
        // The sub-file comes back with its BitTorrent task, made again.
        if (!OstrelOpening::networkEnabled() || !OstrelOpening::spaceAllowsWithTitle("创建失败")) return;
        OstrelOpening::showLoading(*this, "正在重新建立任务...");
        observeReply(kFZNotificationRspReCreateOstrelTask, &OstrelBTViewController::rspReCreateOstrelTask);
        // Takes the task's row, not the sub-file's: the whole BitTorrent task is made again,
        // whichever sub-file was tapped.
        if (auto logic = ostrelLogic()) logic->reqReCreateOstrelTask(static_cast<uint32_t>(uBtFolderIndex), false);
    }
}

void OstrelBTViewController::rspReCreateOstrelTask(const NSNotification& notification) {
    stopObserving(kFZNotificationRspReCreateOstrelTask);
    OstrelOpening::hideLoading(*this);
    // The offline-space screen below tells a failure and refreshes its list
    // on success.
    if (NSNotification_FZ::parameter(notification).objectAs<NSError>()) return;
    backAction(nullptr);
}
