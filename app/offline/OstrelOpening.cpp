/*
 * Carries an offline task from a tap to an open file, and offers the dialogs for retrieving it
 * instead. openKind decides between the video path, the cache path and no opening; an overlay then
 * blocks the screen while the request runs, with its tag recording which kind is under way. When
 * the answer arrives as a notification, vodOpenSucceeded or cacheOpenSucceeded checks it, and
 * playVideo or openCachedFile hands the result to the shared file-open screen. The results travel
 * through the global FZPlayData and FZBufferData objects, so these must be filled before the last
 * step.
 */
#include "offline/OstrelOpening.h"

#include <algorithm>
#include <cmath>

#include "account/FZLogicAuthority.h"
#include "cloud/FZLogicVod.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZOstrelCreateMessages.h"
#include "core/FZOstrelData.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/RootViewController.h"
#include "offline/FZLogicOstrel.h"
#include "offline/OstrelCell.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/UIActionSheet.h"
#include "ui/UIColor.h"
#include "ui/UIImageView.h"
#include "ui/UINavigationController.h"
#include "ui/UITabBar.h"
#include "ui/UITabBarController.h"
#include "ui/UITableView.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

constexpr const char* kOpeningText = "正在打开...";
constexpr const char* kSpaceFullText = "您的离线空间已满，请清理后重试。";
// Larger files are not opened through the cache.
constexpr uint64_t kCacheOpenLimit = 20ull * 1024 * 1024;
constexpr int kStateFinished = 8;
constexpr int kStateFailed = 16;
constexpr int kFileTypeUnknown = 999;
// A cache open the member cancelled.
constexpr int64_t kErrorCancelled = -11;

// May be null; callers test it, and the logic object they need from it, before use.
std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// Null when there is no UI layer or its screen has another type. Playing and opening then quietly
// do nothing.
std::shared_ptr<FileOpenViewController> fileOpenScreen() {
    auto layer = AppDelegate::sharedUILayer();
    return layer ? std::dynamic_pointer_cast<FileOpenViewController>(layer->fileOpenVC) : nullptr;
}

// The navigation view over which the screen shows its overlays.
std::shared_ptr<UIView> hostView(UIViewController& screen) {
    if (auto nav = screen.navigationController()) return nav->view();
    // isViewLoaded is asked first because in UIKit merely reading a controller's view would load
    // it.
    return screen.isViewLoaded() ? screen.view() : nullptr;
}

// Falls back to the application's root controller when the screen is not inside a tab bar
// controller itself.
void setTabBarEnabled(UIViewController& screen, bool on) {
    std::shared_ptr<UITabBarController> tabs = screen.tabBarController();
    if (!tabs)
        if (auto layer = AppDelegate::sharedUILayer())
            tabs = std::dynamic_pointer_cast<UITabBarController>(layer->rootVC);
    if (tabs && tabs->tabBar()) tabs->tabBar()->setUserInteractionEnabled(on);
}

bool isVideo(const FZOstrelCellData& file) { return file.iFileType == 7 || file.iFileType == 8; }

}  // namespace

// Without a UI layer to ask, the network counts as enabled.
bool OstrelOpening::networkEnabled() {
    auto layer = AppDelegate::sharedUILayer();
    return !layer || layer->checkNetworkEnable();
}

bool OstrelOpening::mobileDataAllowed() {
    auto assist = FZSupportCore::shareSupportCore()->assistLayer;
    // Refuses only when protection is on, the assist layer exists and its status is 2. The alert
    // is shown here, so a caller needs only to stop on false.
    if (!qe_globalClassObject<FZAppData>()->b3GProtected || !assist || assist->networkStatus() != 2) return true;
    if (auto layer = AppDelegate::sharedUILayer()) layer->show3GProtectedAlert();
    return false;
}

bool OstrelOpening::spaceAllowsWithTitle(const char* title) {
    auto c = centre();
    // Despite its name, true from ostrelRenewalAndCreatLimit lets the action go on. A missing
    // logic object also counts as permission.
    if (!c || !c->authorityLogic || c->authorityLogic->ostrelRenewalAndCreatLimit()) return true;
    QECommonKits::MessageBox(kSpaceFullText, title);
    return false;
}

void OstrelOpening::showLoading(UIViewController& screen, const char* text) {
    if (auto v = hostView(screen)) qe_showLoadingViewWithText(v.get(), std::string(text));
}

// Looks the host view up afresh instead of remembering it, so the screen must still have the
// navigation controller it had in showLoading; otherwise another view is addressed.
void OstrelOpening::hideLoading(UIViewController& screen) {
    if (auto v = hostView(screen)) qe_hideLoadingView(v.get());
}

// The order of the tests picks the message. A failed task is refused silently, an unfinished one
// with 713, an unknown type with 711 and an oversized file with 710.
OstrelOpening::Open OstrelOpening::openKind(const FZOstrelCellData& file) {
    if (file.uTaskState == kStateFailed) return Open::kNothing;
    if (file.uTaskState != kStateFinished) {
        FZMessageDescription::showDescriptionByCode(713);
        return Open::kNothing;
    }
    if (file.iFileType == kFileTypeUnknown) {
        FZMessageDescription::showDescriptionByCode(711);
        return Open::kNothing;
    }
    // Video is tested before size because the limit concerns only the cache path. A 30 MiB file of
    // type 7 gives kVideo, while the same size in another known type is refused. Exactly 20 MiB
    // still passes.
    if (isVideo(file)) return Open::kVideo;
    if (file.ullTaskSize > kCacheOpenLimit) {
        FZMessageDescription::showDescriptionByCode(710);
        return Open::kNothing;
    }
    return Open::kCache;
}

// Answers null, with the tab bar left enabled, when the screen has no host view. Otherwise the
// caller keeps the overlay and later passes it to hideOpenOverlay.
std::shared_ptr<UIView> OstrelOpening::showOpenOverlay(UIViewController& screen, long kind,
                                                       const std::shared_ptr<UITapGestureRecognizer>& tap) {
    auto host = hostView(screen);
    if (!host) return nullptr;
    auto overlay = std::make_shared<UIView>(host->bounds());
    overlay->setBackgroundColor(UIColor::clearColor());
    // showCancelMessageBox reads this tag back and gives it to the message box, which is how the
    // kind of opening reaches the box's delegate.
    overlay->setTag(kind);
    host->addSubview(overlay);
    qe_showLoadingViewWithText(overlay.get(), std::string(kOpeningText));
    // The overlay takes every touch (the loading view freezes its holder).
    overlay->setUserInteractionEnabled(true);
    if (tap) overlay->addGestureRecognizer(tap);
    // The overlay covers just the host view, so the tab bar has to be locked separately to keep
    // the member on this screen.
    setTabBarEnabled(screen, false);
    return overlay;
}

void OstrelOpening::hideOpenOverlay(UIViewController& screen, std::shared_ptr<UIView>& overlay) {
    // Unlocking comes before the null test, so the tab bar is freed even if no overlay was made.
    // The caller's pointer is cleared at the end, which makes a second call harmless.
    setTabBarEnabled(screen, true);
    if (!overlay) return;
    qe_hideLoadingView(overlay.get());
    overlay->removeFromSuperview();
    overlay.reset();
}

void OstrelOpening::showCancelMessageBox(const UIView& overlay, const std::shared_ptr<UIAlertViewDelegate>& delegate) {
    QECommonKits::MessageBox("取消在线打开文件？", "提示", overlay.tag(), delegate, {"否", "是"});
}

void OstrelOpening::dismissCancelMessageBox() {
    auto box = QECommonKits::getCurrentMessageBox();
    // Only a box whose tag lies in the range of opening kinds is closed; other questions stay on
    // screen. No unrelated box may therefore use a tag within that range.
    if (box && box->tag() >= kOpenBtTag && box->tag() <= kOpenCacheTag) QECommonKits::killCurrentMessageBox();
}

// The observer is removed before the request is cancelled, so an answer posted during or after the
// cancelling no longer reaches it. Kinds other than video and cache are ignored here.
void OstrelOpening::cancelOpen(const void* observer, long kind) {
    auto c = centre();
    if (kind == kOpenVideoTag) {
        NSNotificationCenter::defaultCenter().removeObserver(observer, kFZNotificationRspVodOpenVideo);
        if (c && c->vodLogic) c->vodLogic->cancelActon();
    } else if (kind == kOpenCacheTag) {
        NSNotificationCenter::defaultCenter().removeObserver(observer, kFZNotificationRspOpenOstrelTask);
        if (c && c->ostrelLogic) (void)c->ostrelLogic->cancelOpenOstrelTask();
    }
}

void OstrelOpening::showVideoTransWait(const std::shared_ptr<UIAlertViewDelegate>& delegate) {
    auto layer = AppDelegate::sharedUILayer();
    if (!layer || !layer->checkLoginStateOnline()) return;
    auto play = qe_globalClassObject<FZPlayData>();
    std::string title = "云端转码中，暂时无法打开，是否取回本地？";
    // The remaining time is named only when the wait is not marked as over 24 hours. A negative
    // time is raised to 0 before the cast, since -5 as unsigned would become 4294967291 seconds.
    if (!play->bTransWaitOver24Hours)
        title = "转码完成还需要" +
                QECommonKits_FZ::getTimeStringFromSeconds(static_cast<unsigned>(std::max(0, play->iTransWaitTime))) +
                "，是否取回本地？";
    QECommonKits::MessageBox(std::string(), title, kTransWaitTag, delegate, {"取消", "是的"});
}

// No NSError in the notification means success. On an error the answer is false in either case;
// transWait runs only if showOstrelVodOpenError answers false, and it may be empty.
bool OstrelOpening::vodOpenSucceeded(const NSNotification& notification, const std::function<void()>& transWait) {
    auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>();
    if (!error) return true;
    if (!showOstrelVodOpenError(error->code()) && transWait) transWait();
    return false;
}

void OstrelOpening::playVideo(const void* observer, const std::function<void(const NSNotification&)>& played) {
    auto open = fileOpenScreen();
    if (!open) return;
    auto play = qe_globalClassObject<FZPlayData>();
    open->strFileName = play->strVideoName;
    open->ullFileSize = play->ullFileSize;
    open->strCookies = play->strCookie;
    // The player's close is observed before the play starts: a player that
    // fails at once closes within the call.
    auto& centre = NSNotificationCenter::defaultCenter();
    // Removing first prevents a double registration when a second play starts before the first
    // close was handled; the close would otherwise be reported twice.
    centre.removeObserver(observer, kFZNotificationPlayerClose);
    centre.addObserver(observer, played, kFZNotificationPlayerClose);
    open->vodPlayWithStrURL(play->strNormalUrl, play->strHighUrl, play->iVideoStartTime);
}

// Ends the observation begun by playVideo, so it needs the same observer pointer. The position is
// cut to whole seconds, 83.9 becoming 83, and stored before the request, which takes no argument.
void OstrelOpening::recordPlayEnd(const void* observer) {
    NSNotificationCenter::defaultCenter().removeObserver(observer, kFZNotificationPlayerClose);
    auto play = qe_globalClassObject<FZPlayData>();
    play->iVideoEndTime = static_cast<int>(std::trunc(play->fVideoCurrentTime));
    if (auto c = centre(); c && c->vodLogic) c->vodLogic->reqRecordePlayPos();
}

bool OstrelOpening::cacheOpenSucceeded(const NSNotification& notification) {
    auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>();
    if (!error) return true;
    // Both domain and code must match for a cancelled opening to pass without a message; -11 from
    // another domain still shows 709. The answer is false either way.
    if (error->domain() != FZLogicErrorDomain || error->code() != kErrorCancelled)
        FZMessageDescription::showDescriptionByCode(709);
    return false;
}

void OstrelOpening::openCachedFile(UIViewController& screen, const FZOstrelCellData& file) {
    auto open = fileOpenScreen();
    if (!open) return;
    open->strFileName = file.strTaskName;
    open->rectOptionsView = screen.view()->bounds();
    if (auto tabs = screen.tabBarController())
        open->optionsSuperview = tabs->view();
    else if (auto layer = AppDelegate::sharedUILayer(); layer && layer->rootVC)
        open->optionsSuperview = layer->rootVC->view();
    open->ullFileSize = file.ullTaskSize;
    // Name and size come from the task, but path and type come from the shared buffer object, so
    // this may run only after the cache opening has succeeded.
    auto buffer = qe_globalClassObject<FZBufferData>();
    open->fileOpenWithStrURL(buffer->strBufferFilePath, buffer->uFileType, 0);
}

void OstrelOpening::showDefinitionSelection(const FZOstrelCellData* file,
                                            const std::shared_ptr<UIActionSheetDelegate>& delegate, UIView* fallback) {
    auto sheet = std::make_shared<UIActionSheet>("请选择清晰度版本", delegate, "", "", std::vector<std::string>{});
    // A high or normal version is offered only with both an address and a size; the original needs
    // just an address. A null file leaves the cancel button alone.
    if (file) {
        if (!file->strHighURLForDownload.empty() && file->ullHighSize != 0)
            sheet->addButtonWithTitle("高清 (" + fz_stringWithFileSize(file->ullHighSize) + ")");
        if (!file->strNormalURLForDownload.empty() && file->ullNormalSize != 0)
            sheet->addButtonWithTitle("标清 (" + fz_stringWithFileSize(file->ullNormalSize) + ")");
        if (!file->strURL.empty())
            sheet->addButtonWithTitle("原始文件 (" + fz_stringWithFileSize(file->ullTaskSize) + ")");
    }
    // The number of buttons varies, so the cancel index is taken from the call that adds the
    // button.
    sheet->setCancelButtonIndex(sheet->addButtonWithTitle("取消"));
    sheet->setTag(kDefinitionSheetTag);
    auto layer = AppDelegate::sharedUILayer();
    sheet->showInView(layer && layer->rootVC ? layer->rootVC->view().get() : fallback);
}

// Matches the start of the title because the sheet appends the size, as in "标清 (…)"; changing
// those words in the sheet breaks the match. Any other title, the cancel button's included, yields
// the original address, so callers must handle cancelling first.
std::string OstrelOpening::definitionAddress(const FZOstrelCellData& file, const std::string& title) {
    if (title.rfind("标清", 0) == 0 && !file.strNormalURLForDownload.empty()) return file.strNormalURLForDownload;
    if (title.rfind("高清", 0) == 0 && !file.strHighURLForDownload.empty()) return file.strHighURLForDownload;
    return file.strURL;
}

// The first matching code wins; 102409 and 102416 share a message, and 702 covers every code not
// listed.
void OstrelOpening::showRetrievalError(int64_t code) {
    FZMessageDescription::showDescriptionByCode(code == 3173                       ? 704
                                                : code == 102409 || code == 102416 ? 703
                                                : code == -1                       ? 701
                                                : code == 2                        ? 712
                                                                                   : 702);
}

void OstrelOpening::flyIconOfRow(UITableView& table, const NSIndexPath& row) {
    auto layer = AppDelegate::sharedUILayer();
    auto root = layer ? std::dynamic_pointer_cast<RootViewController>(layer->rootVC) : nullptr;
    if (!root) return;
    // In UIKit a row that is scrolled out of sight has no cell, and then nothing flies.
    auto cell = std::dynamic_pointer_cast<OstrelCell>(table.cellForRowAtIndexPath(row));
    if (!cell || !cell->fileTypeIV) return;
    auto holder = cell->fileTypeIV->superview();
    if (!holder) return;
    auto icon = std::make_shared<UIImageView>(cell->fileTypeIV->bounds());
    icon->setImage(cell->fileTypeIV->image());
    // A frame is expressed in the superview's coordinates, so the conversion starts from the
    // holder and not from the icon. If the holder's origin is at (0, 200) in the root view, an
    // icon at (12, 13) starts at (12, 213).
    icon->setFrame(holder->convertRectToView(cell->fileTypeIV->frame(), root->view().get()));
    root->flyAnimationForDownloadActionWithView(icon);
}
