/*
 * Shows the shared sub-file list as a table and takes a tapped row through opening, playing and
 * closing. didSelectRowAtIndexPath puts up the overlay, starts observing the open answer and sends
 * the request; rspVodOpenVideo takes the overlay down and starts the player, and rspPlayerClose
 * records the position. The observers for those two answers are added on demand, each with a flag
 * that must change together with its registration. The rows are not copied into the controller, so
 * indexes are checked against the shared list at each use.
 */
#include "cloud/VodBTViewController.h"

#include "account/FZAccountNotifications.h"
#include "cloud/FZLogicVod.h"
#include "cloud/VodTableViewCell.h"
#include "cloud/VodViewController.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularThumbnail.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZVodData.h"
#include "core/MaskGuideViewController.h"
#include "core/NSNotification_FZ.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITableView.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

// A missing or true value means the guide is still due; showMaskGuideView stores false once it has
// run.
constexpr const char* kGuideKey = "FirstShowFolderView";
// The right-swipe guide of the guide controller.
constexpr long kFolderGuide = 6;

// Null while the core or its logic layer is missing, so callers test the result before each
// request.
std::shared_ptr<FZLogicVod> vodLogic() {
    auto core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodLogic : nullptr;
}

// Returns a reference to the shared list, not a copy: its size can differ from one call to the
// next, and a row index must be checked again before use.
const std::vector<std::shared_ptr<FZVodCellData>>& subFiles() {
    return qe_globalClassObject<FZVodData>()->marSubFileList;
}

std::shared_ptr<UIColor> grey(int level) {
    return UIColor::colorWithRed(level / 255.0, level / 255.0, level / 255.0, 1);
}

}  // namespace

void VodBTViewController::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{std::make_shared<VodBTViewController>()};
    });
    // cellForRowAtIndexPath loads the cell by its interface file name, so the cell's builder has
    // to be registered as well.
    VodTableViewCell::registerInterfaceFile();
}

VodBTViewController::VodBTViewController() {
    auto& centre = NSNotificationCenter::defaultCenter();
    // These two observers last as long as the controller. The lambdas hold a plain this, so the
    // destructor must remove them.
    centre.addObserver(
        this, [this](const NSNotification& n) { rspVodGetScreenShot(n); }, kFZNotificationRspVodGetScreenShot);
    centre.addObserver(
        this, [this](const NSNotification& n) { notificationLogoutSuccess(n); }, kFZNotificationLogoutSuccess);
}

// Removing by observer alone also drops an open or close observer that is still waiting for its
// notification.
VodBTViewController::~VodBTViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void VodBTViewController::loadView() {
    auto v = loadTableView(367, VodTableViewCell::kRowHeight);
    // The overlay is transparent and stays hidden until showLoadingView; once shown it covers the
    // table and takes the taps.
    loadingView_ = std::make_shared<UIView>(v->bounds());
    loadingView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    loadingView_->setBackgroundColor(UIColor::clearColor());
    loadingView_->setHidden(true);
    v->addSubview(loadingView_);
}

void VodBTViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    view()->setBackgroundColor(grey(241));
    // shared_from_this needs an owning shared_ptr, which does not exist yet in the constructor, so
    // the gestures and the back button are wired here.
    auto self = std::static_pointer_cast<VodBTViewController>(shared_from_this());
    if (auto t = table()) {
        t->setBackgroundColor(grey(241));
        t->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
        auto swipe = std::make_shared<UISwipeGestureRecognizer>(self, &VodBTViewController::closeGesture);
        swipe->setDirection(UISwipeGestureRecognizerDirectionRight);
        t->addGestureRecognizer(swipe);
    }
    loadingView_->addGestureRecognizer(
        std::make_shared<UITapGestureRecognizer>(self, &VodBTViewController::cancelGesture));
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &VodBTViewController::backAction));
}

void VodBTViewController::viewDidUnload() {
    FZTableViewController::viewDidUnload();
    // Later calls must cope with a null overlay until loadView builds a new one; showLoadingView,
    // hideLoadingView and cancelGesture test for it.
    loadingView_.reset();
}

void VodBTViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    showMaskGuideView();
    if (auto t = table()) t->reloadData();
}

void VodBTViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Only a stored false ends here. On a first run the key is absent, the guide shows and false
    // is saved; the next appearance returns at this line.
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    auto layer = AppDelegate::sharedUILayer();
    // Leaving before the flag is written keeps the guide due for a later appearance.
    if (!layer) return;
    if (!layer->maskGuideVC) layer->createGuideWindow();
    if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kFolderGuide);
    defaults->setBool(false, kGuideKey);
}

void VodBTViewController::backAction(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

// backAction ignores its sender, so null will do.
void VodBTViewController::closeGesture(UIGestureRecognizer&) { backAction(nullptr); }

long VodBTViewController::numberOfRowsInSection(UITableView*, long) { return static_cast<long>(subFiles().size()); }

std::shared_ptr<UITableViewCell> VodBTViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                            const NSIndexPath& indexPath) {
    auto cell = std::dynamic_pointer_cast<VodTableViewCell>(
        tableView->dequeueReusableCellWithIdentifier(VodTableViewCell::kInterfaceFile));
    // The buttons are hidden only on a newly built cell; a cell from the reuse queue has been
    // through this branch already.
    if (!cell) {
        auto objects = NSBundle::mainBundle()->loadNibNamed(VodTableViewCell::kInterfaceFile, shared_from_this());
        if (!objects.empty()) cell = std::dynamic_pointer_cast<VodTableViewCell>(objects.front());
        // The table still gets a cell, if a blank one, when the interface file yields none of the
        // expected type.
        if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
        cell->stretchBtn->setHidden(true);
        cell->deleteBtn->setHidden(true);
    }
    const auto& list = subFiles();
    // The list may have shrunk since the table asked for its row count; a row past the end gets
    // its cell back without new content.
    if (indexPath.row >= 0 && indexPath.row < static_cast<long>(list.size())) {
        if (auto logic = vodLogic()) logic->reqGetScreenShot(static_cast<uint32_t>(indexPath.row), true);
        cell->modifyContentWithData(list[static_cast<size_t>(indexPath.row)]);
    }
    return cell;
}

std::optional<CGFloat> VodBTViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath&) {
    return VodTableViewCell::kRowHeight;
}

void VodBTViewController::rspVodGetScreenShot(const NSNotification& notification) {
    // An error leaves the rows as they are. Any other answer redraws the whole table, since no row
    // is read from the notification.
    if (NSNotification_FZ::parameter(notification).objectAs<NSError>()) return;
    if (auto t = table()) t->reloadData();
}

void VodBTViewController::setTabBarEnabled(bool on) { VodViewController::setTabBarEnabled(this, on); }

// The tag travels on: cancelGesture copies it from the overlay to the question, and
// clickedButtonAtIndex uses it to recognise that question.
void VodBTViewController::showLoadingView(long tag) {
    if (!loadingView_) return;
    setTabBarEnabled(false);
    loadingView_->setHidden(false);
    qe_showLoadingViewWithText(loadingView_.get(), std::string("正在打开..."));
    loadingView_->setUserInteractionEnabled(true);
    loadingView_->setTag(tag);
}

void VodBTViewController::hideLoadingView() {
    // Comes before the null test, so the tab bar is enabled again even if viewDidUnload has
    // dropped the overlay in the meantime.
    setTabBarEnabled(true);
    if (!loadingView_) return;
    loadingView_->setHidden(true);
    qe_hideLoadingView(loadingView_.get());
}

void VodBTViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    const auto& list = subFiles();
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(list.size())) return;
    auto layer = AppDelegate::sharedUILayer();
    if (layer && !layer->checkNetworkEnable()) return;
    selectedIndexPath_ = indexPath;
    // Copies the shared pointer, so the record outlives a change of the list during the calls
    // below.
    const auto record = list[static_cast<size_t>(indexPath.row)];
    // An empty entry or one that is itself a BT record cannot be played from here, so the tap ends
    // without a message.
    if (!record || record->bIsBt) return;
    auto assist = FZSupportCore::shareSupportCore()->assistLayer;
    if (qe_globalClassObject<FZAppData>()->b3GProtected && assist && assist->networkStatus() == 2) {
        if (layer) layer->show3GProtectedAlert();
        return;
    }
    showLoadingView(kTagOpenVideo);
    // Registered before the request goes out, so an immediate answer is not missed. A cancel
    // leaves the observer in place; without the flag, the next tap would add a second one and a
    // single answer would be handled twice.
    if (!observingOpenVideo_) {
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspVodOpenVideo(n); }, kFZNotificationRspVodOpenVideo);
        observingOpenVideo_ = true;
    }
    if (auto logic = vodLogic())
        logic->reqOpenVodVideo(static_cast<uint32_t>(indexPath.row), true, static_cast<uint32_t>(uBtFolderIndex_));
    if (tableView) tableView->reloadRowsAtIndexPaths({indexPath}, UITableViewRowAnimationNone);
}

void VodBTViewController::cancelGesture(UITapGestureRecognizer&) {
    if (!loadingView_) return;
    auto self = std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this());
    // The order of the titles matters: the second one, index 1, is the yes that
    // clickedButtonAtIndex looks for.
    QECommonKits::MessageBox("取消在线打开文件？", "提示", loadingView_->tag(), self, {"否", "是"});
}

void VodBTViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (!alertView || buttonIndex != 1) return;
    // This controller is also the delegate of the open-failure alert, so index 1 counts as a
    // cancel only under one of the two open tags.
    if (alertView->tag() != VodViewController::kTagOpenBt && alertView->tag() != VodViewController::kTagOpenVideo)
        return;
    if (auto logic = vodLogic()) logic->cancelActon();
    hideLoadingView();
}

void VodBTViewController::rspVodOpenVideo(const NSNotification& notification) {
    // One answer ends the wait: the observer and its flag go together, so the next tap registers
    // afresh.
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspVodOpenVideo);
    observingOpenVideo_ = false;
    hideLoadingView();
    // The cancel question may still be on screen when the answer arrives, and there is nothing
    // left to cancel by then.
    VodViewController::closeCancelQuestion();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        VodViewController::showOpenVideoFailure(error->code(),
                                                std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
        return;
    }
    // Observing starts before playback, so a close posted while the player starts is still seen.
    // If playback does not start, the registration is undone below.
    if (!observingPlayerClose_) {
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspPlayerClose(n); }, kFZNotificationPlayerClose);
        observingPlayerClose_ = true;
    }
    if (!VodViewController::playVideoOfPlayData()) {
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPlayerClose);
        observingPlayerClose_ = false;
    }
}

void VodBTViewController::rspPlayerClose(const NSNotification&) {
    // Removed on the first close, so that each playback records its position once.
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPlayerClose);
    observingPlayerClose_ = false;
    VodViewController::recordPlayPosition();
}

void VodBTViewController::notificationLogoutSuccess(const NSNotification&) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(false);
}
