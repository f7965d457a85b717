/*
 * Runs the offline-space screen: it lists the tasks of the shared FZOstrelData and opens, renews,
 * re-creates, deletes or retrieves them. Each action sends the offline logic a request by row
 * number, and the reply comes back as a notification whose handler hides the loading view and
 * updates the table. Replies of general interest are observed from construction on, while those of
 * a single open, retrieval or creation are observed just before the request and dropped in the
 * handler. uSelectedIndex holds the task that a box, sheet or reply refers to, and
 * stretchedIndexPath_ the expanded row, which is also the row a deletion removes. Because the list
 * can change between request and reply, handlers that read a task check the row again first.
 */
#include "offline/OstrelViewController.h"

#include <vector>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicAuthority.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZPlayData.h"
#include "core/QECommonKits_FZ.h"
#include "core/CloudNavigationController.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZOstrelCreateMessages.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "detect/DetectResourceViewController.h"
#include "core/MaskGuideViewController.h"
#include "core/NSString_FZ.h"
#include "core/RootViewController.h"
#include "core/NSNotification_FZ.h"
#include "cloud/FZLogicVod.h"
#include "offline/FZLogicOstrel.h"
#include "offline/OstrelBTViewController.h"
#include "offline/OstrelOpening.h"
#include "player/FZLogicPlayer.h"
#include "offline/OstrelNoAuthorityView.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/ns_error.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "qe_framework/UIView_x.h"
#include "ui/NSBundle.h"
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

#include <cmath>

namespace {

// The two view names are keys: registerInterfaceFiles stores a builder under each and firstView
// loads by the same string, so both sides must use these constants.
constexpr const char* kTitleViewFile = "OstrelTitleView";
constexpr const char* kEmptyViewFile = "OstrelEmptyView";
// The guide shows while this key is absent or true; showMaskGuideView writes false once it has
// run.
constexpr const char* kGuideKey = "FirstShowOstrelView";
// viewWillAppear looks up the title view's button and arrow by these tags, and a tag that is not
// found just leaves that member null.
constexpr long kTitleButtonTag = 101;
constexpr long kTitleArrowTag = 102;
// The offline space's guide of the guide controller.
constexpr long kOstrelGuide = 1;
// Another refresh is running; its own reply ends the pull-down.
constexpr int64_t kErrorBusy = 102403;
// What started a list refresh, for the statistics.
constexpr int kPromoterAuto = 1;
// Recorded by refreshTriggered when the promoter still reads -1, that is, when no code named
// another cause beforehand.
constexpr int kPromoterPull = 0;
// Set before the refresh that follows a successful re-creation or creation.
constexpr int kPromoterReCreate = 3;
// Boxes and sheets.
constexpr long kDeleteSheetTag = 0;
// Both sheets answer to the same clickedButtonAtIndex, which tells them apart by tag alone, so
// this value must differ from kDeleteSheetTag.
constexpr long kDefinitionSheetTag = OstrelOpening::kDefinitionSheetTag;
// The alert handler treats the whole range 112 to 114 as cancel boxes, so 115 and 116 have to stay
// outside it, and so does any box added later.
constexpr long kReCreateBoxTag = 115;
constexpr long kRedownloadBoxTag = 116;
// The open overlay's kinds, also the tags of its cancel box.
constexpr long kOpenBtTag = OstrelOpening::kOpenBtTag;
constexpr long kOpenVideoTag = OstrelOpening::kOpenVideoTag;
constexpr long kOpenCacheTag = OstrelOpening::kOpenCacheTag;
constexpr long kTransWaitTag = OstrelOpening::kTransWaitTag;
// A task of this type opens as a screen of its sub-files instead of being played or cached itself.
constexpr int kTaskTypeBt = 5;
// The delayed call finds its method by this string, so it must be the name registered in
// selectorTable.
constexpr const char* kOpenLaterSelector = "openFileWithIndexPath:";
// Task states.
constexpr int kStateFailed = 16;
// States are compared for equality here, not tested as bits, so a combined value would match none
// of them.
constexpr int kStateExpired = 32;
constexpr int kStateDeleted = 64;

// An opaque grey from a 0 to 255 level: grey(241) gives 241 / 255, about 0.945, in each channel.
std::shared_ptr<UIColor> grey(int level) {
    return UIColor::colorWithRed(level / 255.0, level / 255.0, level / 255.0, 1);
}

// The logic layer may be null, and both helpers below test for that before going on.
std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// Null when there is no logic layer; callers then skip the request but still run the rest of their
// steps.
std::shared_ptr<FZLogicOstrel> ostrelLogic() {
    auto c = centre();
    return c ? c->ostrelLogic : nullptr;
}

// A missing logic layer or authority logic counts as having no right, so the screen then shows the
// no-authority view.
bool hasOstrelRight() {
    auto c = centre();
    return c && c->authorityLogic && c->authorityLogic->ostrelAuthority();
}

// Gives the live shared list, not a copy. A row number kept across a request may therefore point
// past the end, or at another task, by the time the reply arrives.
const std::vector<std::shared_ptr<FZOstrelCellData>>& rows() {
    return qe_globalClassObject<FZOstrelData>()->marOstrelList;
}

// Registers code that builds each view under the name loadNibNamed is asked for. It has to run
// before the first load, which is why the constructor calls it.
void registerInterfaceFiles() {
    NSBundle::registerNib(kTitleViewFile, [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{makeCloudTitleView("离线空间", 120)};
    });
    NSBundle::registerNib(kEmptyViewFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<UIView>(CGRect{{0, 0}, {320, 200}});
        v->setBackgroundColor(UIColor::clearColor());
        auto title = std::make_shared<UILabel>(CGRect{{20, 70}, {280, 22}});
        title->setText("离线空间还没有任务");
        title->setFont(UIFont::boldSystemFontOfSize(16));
        title->setTextColor(grey(90));
        title->setTextAlignment(NSTextAlignmentCenter);
        title->setBackgroundColor(UIColor::clearColor());
        v->addSubview(title);
        auto note = std::make_shared<UILabel>(CGRect{{20, 100}, {280, 20}});
        note->setText("下拉可以刷新列表");
        note->setFont(UIFont::systemFontOfSize(13));
        note->setTextColor(grey(140));
        note->setTextAlignment(NSTextAlignmentCenter);
        note->setBackgroundColor(UIColor::clearColor());
        v->addSubview(note);
        // The result is a list because loadNibNamed answers the top-level objects of a file;
        // firstView takes the first one.
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
    OstrelCell::registerInterfaceFile();
    OstrelBTViewController::registerInterfaceFile();
    OstrelNoAuthorityView::registerInterfaceFile();
}

// What the browser's resource list opens and plays goes through the offline
// space: its screen opens a task, its logic asks a video's addresses, and the
// file-open screen plays them.
class OstrelBrowserOpener : public DetectResourceOpener {
  public:
    // Holds the screen weakly, so an opener still set on the resource browser does not keep the
    // screen alive.
    explicit OstrelBrowserOpener(std::weak_ptr<OstrelViewController> screen) : screen_(std::move(screen)) {}
    void reqOpenVodVideo(int ostrelRow) override {
        if (auto logic = ostrelLogic()) logic->reqOpenVodVideo(ostrelRow, false, 0);
    }
    // A negative row is dropped before the conversion to unsigned, where -1 would turn into
    // 4294967295. The upper bound is checked later by the screen.
    void openFileAtIndex(int ostrelRow) override {
        if (auto screen = screen_.lock(); screen && ostrelRow >= 0) screen->openFileAtIndex(unsigned(ostrelRow));
    }
    // Passes both addresses and the start time on to the file-open screen, and does nothing when
    // the UI layer or that screen is missing.
    void vodPlay(const std::string& normalUrl, const std::string& highUrl, int startTime,
                 const std::shared_ptr<UINavigationController>& parent) override {
        auto layer = AppDelegate::sharedUILayer();
        auto fileOpen = layer ? std::dynamic_pointer_cast<FileOpenViewController>(layer->fileOpenVC) : nullptr;
        if (fileOpen) fileOpen->vodPlayWithStrURL(normalUrl, highUrl, startTime, parent);
    }

  private:
    std::weak_ptr<OstrelViewController> screen_;
};

// Null when nothing was loaded or the first object is not a view, so callers must test the result.
std::shared_ptr<UIView> firstView(const char* file, const std::shared_ptr<NSObject>& owner) {
    auto objects = NSBundle::mainBundle()->loadNibNamed(file, owner);
    return objects.empty() ? nullptr : std::dynamic_pointer_cast<UIView>(objects.front());
}

}  // namespace

// One flag for the whole process, shared by all instances of the screen. It is set once the
// automatic refresh has been made and is not cleared at logout, since rspLogin starts a refresh of
// its own.
bool& OstrelViewController::firstRefreshMade() {
    static bool made = false;
    return made;
}

// The lambdas capture a bare this, so they are valid just as long as the destructor removes them.
// Work that needs shared_from_this waits for viewDidLoad, because no shared_ptr owns the object
// during construction.
OstrelViewController::OstrelViewController() {
    setTitle("离线空间");
    registerInterfaceFiles();
    // The lifelong observations (the screen lives until the process ends).
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(
        this, [this](const NSNotification& n) { rspRefreshOstrel(n); }, kFZNotificationRspRefreshOstrel);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspLogin(n); }, kFZNotificationRspLogin);
    centre.addObserver(
        this, [this](const NSNotification& n) { notificationLogoutSuccess(n); }, kFZNotificationLogoutSuccess);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspReFreshOneTask(n); }, kFZNotificationRspRefreshOneTask);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspDeleteOstrelTask(n); }, kFZNotificationRspDeleteOstrelTask);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspRenewalOstrelTask(n); }, kFZNotificationRspDelayOstrelTask);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspReCreateOstreltask(n); }, kFZNotificationRspReCreateOstrelTask);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspOpenBt(n); }, kFZNotificationRspOpenBt);
}

// Removing without a name also ends the observations of an open or retrieval that is still waiting
// for its reply.
OstrelViewController::~OstrelViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void OstrelViewController::loadView() { loadTableView(367, kRowHeight); }

void OstrelViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    view()->setBackgroundColor(grey(241));
    if (auto t = table()) {
        t->setBackgroundColor(grey(241));
        t->setSeparatorColor(grey(221));
    }
    // "找资源" on the right of the bar.
    auto container = std::make_shared<UIView>(CGRect{{0, 0}, {52, 31}});
    container->setBackgroundColor(UIColor::clearColor());
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRect{{-5, 1}, {52, 31}});
    button->setBackgroundImage(UIImage::imageNamed("detect_close_btn.png"), UIControlStateNormal);
    button->setBackgroundImage(UIImage::imageNamed("detect_close_btn_down.png"), UIControlStateHighlighted);
    button->setTitle("找资源", UIControlStateNormal);
    button->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    if (auto label = button->titleLabel()) label->setFont(UIFont::systemFontOfSize(12));
    // The target is passed as a shared pointer to this screen, which exists by now because the
    // view is loaded after construction.
    button->addTarget(std::static_pointer_cast<OstrelViewController>(shared_from_this()),
                      &OstrelViewController::detectAction, UIControlEventTouchUpInside);
    container->addSubview(button);
    navigationItem()->setRightBarButtonItem(std::make_shared<UIBarButtonItem>(container));
}

// Presents the resource browser over the root while the tab view shrinks and darkens behind it.
// The browser is built on first use and kept until logout; the mask is built again after each
// dismissal.
void OstrelViewController::detectAction(UIButton*) {
    auto layer = AppDelegate::sharedUILayer();
    RootViewController* root = layer ? layer->rootViewController() : nullptr;
    if (!root) return;
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    if (!detectVC) {
        detectVC = DetectViewController::make();
        detectVC->delegate = self;
    }
    // Set on each tap, so that what the browser opens goes to this screen.
    DetectResourceViewController::setOpener(std::make_shared<OstrelBrowserOpener>(self));
    // Presented over the whole tab view, as the root presents it (the root dismisses it too).
    root->presentModalViewController(UINavigationController::make(detectVC), true);
    auto tabView = root->view();
    if (!maskView) {
        maskView = std::make_shared<UIView>(tabView->bounds());
        maskView->setBackgroundColor(UIColor::blackColor());
        maskView->setAlpha(0);
        tabView->addSubview(maskView);
    }
    auto mask = maskView;
    // The tab view shrinks to 80 percent and the black mask inside it goes from clear to half
    // opaque. The blocks hold their views by value, so both survive until the animation ends even
    // if the member is reset meanwhile.
    UIView::animateWithDuration(
        0.3,
        [tabView, mask] {
            tabView->setTransform(CGAffineTransformMakeScale(0.8, 0.8));
            mask->setAlpha(0.5);
        },
        [tabView](bool) { tabView->setFrame(tabView->frame()); });
}

// Undoes detectAction's shrinking and darkening and dismisses the browser in parallel. It answers
// false, with nothing changed, when there is no root controller.
bool OstrelViewController::detectViewControllerDidDismiss(DetectViewController*) {
    auto layer = AppDelegate::sharedUILayer();
    RootViewController* root = layer ? layer->rootViewController() : nullptr;
    if (!root) return false;
    auto tabView = root->view();
    auto mask = maskView;
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    // The mask is removed in the completion, since taking it away earlier would cut off its fade.
    // Capturing self keeps the screen, and so the member being reset, alive until then.
    UIView::animateWithDuration(
        0.3,
        [tabView, mask] {
            tabView->setTransform(CGAffineTransformIdentity);
            if (mask) mask->setAlpha(0);
        },
        [tabView, self](bool) {
            tabView->setFrame(tabView->frame());
            if (self->maskView) self->maskView->removeFromSuperview();
            self->maskView.reset();
        });
    root->dismissModalViewControllerAnimated(true);
    return true;
}

// The browser's way to open a task: the mask and the scaling are undone at once, without
// animation, then the browser is dismissed and the open follows. With no presented controller
// nothing is opened.
void OstrelViewController::openFileAtIndex(unsigned row) {
    if (maskView) maskView->removeFromSuperview();
    maskView.reset();
    auto layer = AppDelegate::sharedUILayer();
    RootViewController* root = layer ? layer->rootViewController() : nullptr;
    if (!root) return;
    auto tabView = root->view();
    tabView->setTransform(CGAffineTransformIdentity);
    if (!root->presentedViewController()) return;
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    // The open waits for the dismissal plus 0.2 seconds, so the overlay and any pushed screen do
    // not compete with that transition. The row travels as a Value because the run loop calls
    // openFileLater through the selector table.
    root->dismissViewControllerAnimated(true, [self, row] {
        if (row < rows().size()) RunLoop::main().performAfterDelay(self, kOpenLaterSelector, Value(int64_t(row)), 0.2);
    });
}

void OstrelViewController::openFileLater(const Value& row) {
    openFileWithIndexPath(NSIndexPath::indexPathForRow(long(row.integerValue()), 0));
}

// Opens a row without a tap from the member. Unlike a tap, an expired or deleted task is passed
// over silently here instead of offering to create it again.
void OstrelViewController::openFileWithIndexPath(const NSIndexPath& indexPath) {
    const auto& list = rows();
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(list.size())) return;
    // Brings the row on screen without animation; rspOpenOstrelTask opens a cached file just when
    // its row has a visible cell.
    if (auto t = table()) t->scrollToRowAtIndexPath(indexPath, UITableViewScrollPositionTop, false);
    uSelectedIndex = static_cast<unsigned>(indexPath.row);
    // Copies the shared pointer, not a reference to it, so the task stays alive through the call
    // even if the list is replaced meanwhile.
    const auto task = list[static_cast<size_t>(indexPath.row)];
    if (!task || task->uTaskState == kStateExpired || task->uTaskState == kStateDeleted) return;
    openFileWithData(*task, indexPath);
}

// ---- opening ----

void OstrelViewController::stopObservingOpen(const char* name) {
    NSNotificationCenter::defaultCenter().removeObserver(this, name);
}

// Chooses the way to open by task type and file kind. Each way shows the overlay, prepares for the
// reply and then sends the request. A BT task branches off before the mobile data check; the other
// kinds must pass it.
void OstrelViewController::openFileWithData(const FZOstrelCellData& task, const NSIndexPath& indexPath) {
    auto& centre = NSNotificationCenter::defaultCenter();
    auto logic = ostrelLogic();
    const auto row = static_cast<uint32_t>(indexPath.row);
    if (task.uTaskType == kTaskTypeBt) {
        showLoadingVForOpenFile(kOpenBtTag);
        // The BT reply is observed for the screen's whole life, so this flag tells a wanted reply
        // from others. It is set before the request so that a reply posted during the call is
        // accepted too.
        openingBt_ = true;
        if (logic) logic->reqOpenBT(row);
        return;
    }
    if (!mobileDataAllowed()) return;
    // openKind shows the message of a refusal itself, which is why kNothing needs no handling
    // below.
    switch (OstrelOpening::openKind(task)) {
        case OstrelOpening::Open::kVideo:
            showLoadingVForOpenFile(kOpenVideoTag);
            // A retrieval started from the transcoding prompt collapses and
            // flies from this row.
            stretchedIndexPath_ = indexPath;
            // One registration whatever an earlier open left.
            stopObservingOpen(kFZNotificationRspVodOpenVideo);
            // Observed before the request goes out, so that no reply can be missed.
            centre.addObserver(
                this, [this](const NSNotification& n) { rspVodOpenVideo(n); }, kFZNotificationRspVodOpenVideo);
            if (logic) logic->reqOpenVodVideo(row, false, 0);
            break;
        case OstrelOpening::Open::kCache:
            // Kept apart from uSelectedIndex: the reply uses this path to test that the row is
            // still visible and the index to find the file.
            indexPathForOpenWith = indexPath;
            showLoadingVForOpenFile(kOpenCacheTag);
            stopObservingOpen(kFZNotificationRspOpenOstrelTask);
            centre.addObserver(
                this, [this](const NSNotification& n) { rspOpenOstrelTask(n); }, kFZNotificationRspOpenOstrelTask);
            if (logic) logic->reqOpenOstrelTask(row, false);
            break;
        case OstrelOpening::Open::kNothing:
            break;
    }
}

// Hiding an earlier overlay first matters because loadingSuperView holds one view: overwriting it
// would leave the old overlay on screen with nothing able to remove it.
void OstrelViewController::showLoadingVForOpenFile(long kind) {
    // A fresh overlay each time.
    if (loadingSuperView) hideLoadingVforOpenFile();
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    tapToShowMsgBox = std::make_shared<UITapGestureRecognizer>(self, &OstrelViewController::tapOnOpenOverlay);
    loadingSuperView = OstrelOpening::showOpenOverlay(*this, kind, tapToShowMsgBox);
}

void OstrelViewController::hideLoadingVforOpenFile() {
    OstrelOpening::hideOpenOverlay(*this, loadingSuperView);
    tapToShowMsgBox.reset();
}

void OstrelViewController::tapOnOpenOverlay(UITapGestureRecognizer&) { showCancelMessageBox(); }

// Does nothing once the overlay has been hidden, so a late tap cannot ask about an open that has
// already ended.
void OstrelViewController::showCancelMessageBox() {
    if (loadingSuperView)
        OstrelOpening::showCancelMessageBox(*loadingSuperView,
                                            std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
}

void OstrelViewController::dismissCancelMessageBox() { OstrelOpening::dismissCancelMessageBox(); }

void OstrelViewController::showVideoTransWait() {
    OstrelOpening::showVideoTransWait(std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
}

// Ends the wait for a BT task's file list and pushes its screen. The overlay and cancel box are
// cleared before the error is examined, so they disappear on failure as well.
void OstrelViewController::rspOpenBt(const NSNotification& notification) {
    // A list the member cancelled (or never asked here) opens nothing.
    if (!openingBt_) return;
    openingBt_ = false;
    hideLoadingVforOpenFile();
    dismissCancelMessageBox();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        // Code -1 has message 701 in all the reply handlers here; any other code gets the message
        // of the action that failed, here 706.
        FZMessageDescription::showDescriptionByCode(error->code() == -1 ? 701 : 706);
        return;
    }
    const auto& list = rows();
    // The list may have become shorter while the request ran, so the row is checked again before
    // it is read.
    if (uSelectedIndex >= list.size() || !list[uSelectedIndex]) return;
    auto objects = NSBundle::mainBundle()->loadNibNamed(OstrelBTViewController::kInterfaceFile, nullptr);
    auto bt = objects.empty() ? nullptr : std::dynamic_pointer_cast<OstrelBTViewController>(objects.front());
    if (!bt) return;
    // Works on a copy, so the word filter changes the screen's title and not the task's name in
    // the shared list.
    std::string name = list[uSelectedIndex]->strTaskName;
    if (auto app = qe_globalClassObject<FZAppData>(); app->bWebStringFilterEnable) {
        ValueArray tags;
        for (const auto& t : app->marWebStringToFilter) tags.emplace_back(t);
        name = NSString_FZ::filterWebString(name, tags);
    }
    bt->setTitle(name);
    // The pushed screen is told its task by row number, the same one the request used.
    bt->uBtFolderIndex = static_cast<int>(uSelectedIndex);
    if (auto nav = navigationController()) nav->pushViewController(bt, true);
}

// Handles a single reply per open by ending the observation first. A video still being transcoded
// leads to the prompt through the callback and, like an error, stops before playing.
void OstrelViewController::rspVodOpenVideo(const NSNotification& notification) {
    stopObservingOpen(kFZNotificationRspVodOpenVideo);
    hideLoadingVforOpenFile();
    dismissCancelMessageBox();
    if (!OstrelOpening::vodOpenSucceeded(notification, [this] { showVideoTransWait(); })) return;
    OstrelOpening::playVideo(this, [this](const NSNotification& n) { rspOstrelVideoPlayedEnd(n); });
}

void OstrelViewController::rspOstrelVideoPlayedEnd(const NSNotification&) { OstrelOpening::recordPlayEnd(this); }

// Finishes a cache open. The selected index must still be in the list and the remembered row must
// still have a visible cell; otherwise the cached file is not shown.
void OstrelViewController::rspOpenOstrelTask(const NSNotification& notification) {
    stopObservingOpen(kFZNotificationRspOpenOstrelTask);
    hideLoadingVforOpenFile();
    dismissCancelMessageBox();
    if (!OstrelOpening::cacheOpenSucceeded(notification)) return;
    const auto& list = rows();
    auto t = table();
    if (uSelectedIndex >= list.size() || !list[uSelectedIndex] || !indexPathForOpenWith || !t) return;
    // A row scrolled off screen (or gone) opens nothing.
    if (!t->cellForRowAtIndexPath(*indexPathForOpenWith)) return;
    OstrelOpening::openCachedFile(*this, *list[uSelectedIndex]);
}

// Built once on first use and linked to the base class's table, so names registered there can
// still be found through this one.
const SelectorTable& OstrelViewController::selectorTable() const {
    static const SelectorTable table = SelectorTable(&FZTableViewController::selectorTable())
                                           .method(kOpenLaterSelector, &OstrelViewController::openFileLater);
    return table;
}

// Installs a new title view on each appearance, then either makes the first refresh or shows the
// no-authority view. The guide and the reload follow in both cases.
void OstrelViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    if (auto titleView = firstView(kTitleViewFile, self)) {
        UIView* button = titleView->viewWithTag(kTitleButtonTag);
        UIView* arrow = titleView->viewWithTag(kTitleArrowTag);
        // viewWithTag gives a bare pointer; sharedView turns it into an owning one before the
        // cast, so the member stays valid on its own.
        titleButton = button ? std::dynamic_pointer_cast<UIButton>(button->sharedView()) : nullptr;
        titleArrow = arrow ? std::dynamic_pointer_cast<UIImageView>(arrow->sharedView()) : nullptr;
        if (titleButton) titleButton->addTarget(self, &OstrelViewController::titleTapped, UIControlEventTouchUpInside);
        if (auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController()))
            nav->setArrowImageView(titleArrow);
        navigationItem()->setTitleView(titleView);
    }
    if (hasOstrelRight()) {
        if (!firstRefreshMade()) {
            // Named before the refresh, because refreshTriggered replaces the promoter just when
            // it is -1.
            qe_globalClassObject<FZReportData>()->iActionPromoter = kPromoterAuto;
            forceRefresh();
        }
        // Set in this branch alone: a member without the right leaves the flag false, so the
        // automatic refresh is still made on a later appearance once the right is there.
        firstRefreshMade() = true;
    } else {
        showNoAuthorityView();
    }
    showMaskGuideView();
    // Picks up changes made to the shared list while the screen was away.
    if (auto t = table()) t->reloadData();
}

// Collapses the expanded row on leaving. A retrieval reply that arrives afterwards finds no
// expanded row and flies no icon, and a deletion reply just reloads the table.
void OstrelViewController::viewWillDisappear(bool animated) {
    FZTableViewController::viewWillDisappear(animated);
    if (stretchedIndexPath_) {
        stretchedIndexPath_.reset();
        if (auto t = table()) t->reloadData();
    }
}

void OstrelViewController::titleTapped(UIButton*) {
    if (auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController()))
        nav->showSwitchPage(this);
}

long OstrelViewController::numberOfRowsInSection(UITableView*, long) { return static_cast<long>(rows().size()); }

std::shared_ptr<UITableViewCell> OstrelViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                             const NSIndexPath& indexPath) {
    auto cell =
        std::dynamic_pointer_cast<OstrelCell>(tableView->dequeueReusableCellWithIdentifier(OstrelCell::kInterfaceFile));
    // Nothing to reuse, so a new cell is built. Should that fail too, a plain cell is returned,
    // because a table view does not accept null from its data source.
    if (!cell) {
        auto objects = NSBundle::mainBundle()->loadNibNamed(OstrelCell::kInterfaceFile, shared_from_this());
        if (!objects.empty()) cell = std::dynamic_pointer_cast<OstrelCell>(objects.front());
        if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    }
    const auto& list = rows();
    const bool inList = indexPath.row >= 0 && indexPath.row < static_cast<long>(list.size());
    if (inList) cell->configureForTableView(tableView, list[static_cast<size_t>(indexPath.row)], indexPath);
    return cell;
}

// An empty stretchedIndexPath_ equals no path, so with nothing expanded each row has the normal
// height.
std::optional<CGFloat> OstrelViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    return stretchedIndexPath_ == indexPath ? kExpandedRowHeight : kRowHeight;
}

// Keeps a promoter that was named beforehand: after a re-creation set 3 it stays 3, while a pull
// finds -1 and records 0.
void OstrelViewController::refreshTriggered() {
    auto report = qe_globalClassObject<FZReportData>();
    if (report->iActionPromoter == -1) report->iActionPromoter = kPromoterPull;
    if (auto logic = ostrelLogic()) logic->reqRefreshOstrelTask();
}

// On success the rows are reloaded before the pull-down ends. Errors other than busy end it as
// well, but leave the rows as they are.
void OstrelViewController::rspRefreshOstrel(const NSNotification& notification) {
    auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>();
    if (!error) {
        if (auto t = table()) t->reloadData();
        refreshCompleted();
    } else if (error->code() != kErrorBusy) {
        refreshCompleted();
    }
}

// Adds the choice of header to the base class's ending, since a finished refresh can leave the
// list empty or fill it.
void OstrelViewController::refreshCompleted() {
    FZTableViewController::refreshCompleted();
    updateNoFileState();
}

void OstrelViewController::updateNoFileState() {
    auto t = table();
    if (!t) return;
    // A member who gained the right since: the no-right header goes with
    // what it turned off.
    if (showingNoAuthority_ && hasOstrelRight()) removeNoAuthorityView();
    // While the right is still missing, the no-authority header stays and the empty view must not
    // replace it.
    if (showingNoAuthority_) return;
    // Passing null takes the header away, so the empty notice vanishes as soon as the list has a
    // row.
    t->setTableHeaderView(rows().empty() ? firstView(kEmptyViewFile, nullptr) : nullptr);
}

// Stops scrolling and covers the list with a header as tall as the screen's view.
// removeNoAuthorityView must be called to undo both; the flag records that this is due.
void OstrelViewController::showNoAuthorityView() {
    auto t = table();
    if (!t) return;
    t->setScrollEnabled(false);
    auto header = firstView(OstrelNoAuthorityView::kInterfaceFile, shared_from_this());
    if (!header) return;
    UIView_x::setHeight(*header, UIView_x::height(*view()));
    t->setTableHeaderView(header);
    showingNoAuthority_ = true;
}

// Enables the bar button and scrolling again and drops the header. updateNoFileState, or the
// refresh that follows, then decides whether the empty view is needed.
void OstrelViewController::removeNoAuthorityView() {
    showingNoAuthority_ = false;
    if (auto item = navigationItem()->rightBarButtonItem()) item->setEnabled(true);
    if (auto t = table()) {
        t->setScrollEnabled(true);
        t->setTableHeaderView(nullptr);
    }
}

void OstrelViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // An absent key must count as not yet shown, and boolForKey alone would read it as false. So
    // absent and true continue, and a stored false returns.
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    auto layer = AppDelegate::sharedUILayer();
    // Returns before the key is written, so the guide gets another chance at the next appearance.
    if (!layer) return;
    if (!layer->maskGuideVC) layer->createGuideWindow();
    if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kOstrelGuide);
    defaults->setBool(false, kGuideKey);
}

// A failed login changes nothing. A successful one either refreshes the list for the member or
// puts up the no-authority view, depending on the right just obtained.
void OstrelViewController::rspLogin(const NSNotification& notification) {
    if (NSNotification_FZ::parameter(notification).objectAs<NSError>()) return;
    if (hasOstrelRight()) {
        if (showingNoAuthority_) removeNoAuthorityView();
        qe_globalClassObject<FZReportData>()->iActionPromoter = kPromoterAuto;
        // An open that the login interrupted is not waited for any longer.
        hideLoadingVforOpenFile();
        // Without a loaded view there is no table to refresh yet; viewWillAppear makes the first
        // refresh then.
        if (isViewLoaded()) forceRefresh();
    } else {
        showNoAuthorityView();
    }
}

// Drops the browser as well, so the next member's tap on the bar button builds a new one.
void OstrelViewController::notificationLogoutSuccess(const NSNotification&) {
    if (auto t = table()) t->reloadData();
    detectVC.reset();
}

// The notification carries the row number itself; nil means there is no row to reload. The range
// is checked in 64 bits before the value is narrowed for the index path.
void OstrelViewController::rspReFreshOneTask(const NSNotification& notification) {
    const Value row = NSNotification_FZ::parameter(notification);
    if (row.isNil()) return;
    const int64_t r = row.integerValue();
    auto t = table();
    if (!t || r < 0 || r >= static_cast<int64_t>(rows().size())) return;
    t->reloadRowsAtIndexPaths({NSIndexPath{0, static_cast<long>(r)}}, UITableViewRowAnimationAutomatic);
}

// The path is cleared before the reload because heightForRowAtIndexPath reads it while the row is
// reloaded; in the other order the row would keep its expanded height.
void OstrelViewController::collapse(UITableViewRowAnimation animation) {
    const auto previous = stretchedIndexPath_;
    stretchedIndexPath_.reset();
    if (previous)
        if (auto t = table()) t->reloadRowsAtIndexPaths({*previous}, animation);
}

// Toggles the row given by the button's tag, with at most one row expanded. The state changes
// before the reload in each case, because the reload asks for the new heights.
void OstrelViewController::cellStretchAction(UIButton* sender) {
    auto t = table();
    if (!sender || !t) return;
    const NSIndexPath tapped{0, sender->tag()};
    if (stretchedIndexPath_ == tapped) {
        collapse();
    } else if (stretchedIndexPath_) {
        const NSIndexPath previous = *stretchedIndexPath_;
        stretchedIndexPath_ = tapped;
        // When the expanded row lies directly below the tapped one, the two are reloaded one after
        // the other, lower row first. With row 5 expanded and a tap on row 4, 5 equals 4 + 1, so 5
        // is reloaded and then 4; a tap on row 6 reloads both in one call.
        if (previous.row == tapped.row + 1) {
            t->reloadRowsAtIndexPaths({previous}, UITableViewRowAnimationNone);
            t->reloadRowsAtIndexPaths({tapped}, UITableViewRowAnimationNone);
        } else {
            t->reloadRowsAtIndexPaths({tapped, previous}, UITableViewRowAnimationNone);
        }
    } else {
        stretchedIndexPath_ = tapped;
        t->reloadRowsAtIndexPaths({tapped}, UITableViewRowAnimationNone);
        // Scrolls no further than needed to show the whole expanded row, which may reach below the
        // visible part.
        t->scrollToRowAtIndexPath(tapped, UITableViewScrollPositionNone, true);
    }
}

bool OstrelViewController::networkEnabled() const { return OstrelOpening::networkEnabled(); }

bool OstrelViewController::spaceAllowsWithTitle(const char* title) const {
    return OstrelOpening::spaceAllowsWithTitle(title);
}

void OstrelViewController::showLoading(const char* text) { OstrelOpening::showLoading(*this, text); }

void OstrelViewController::hideLoading() { OstrelOpening::hideLoading(*this); }

// Decides what a tap means from the task's state: an expired or deleted task offers to be created
// again, a failed one to be deleted and created anew, and the rest open directly.
void OstrelViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    if (!networkEnabled()) return;
    const auto& list = rows();
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(list.size())) return;
    const auto& task = list[static_cast<size_t>(indexPath.row)];
    // Remembered before a box appears, because the box's answer brings a button number and no row.
    uSelectedIndex = static_cast<unsigned>(indexPath.row);
    auto self = std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this());
    if (task->uTaskState == kStateExpired || task->uTaskState == kStateDeleted) {
        QECommonKits::MessageBox("该文件已过期，是否重新下载？", "提示", kReCreateBoxTag, self, {"否", "是"});
    } else if (task->uTaskState == kStateFailed) {
        QECommonKits::MessageBox("该文件云端下载失败，是否重新下载？", "提示", kRedownloadBoxTag, self, {"否", "是"});
        // The deletion's reply removes this row.
        stretchedIndexPath_ = indexPath;
    } else {
        openFileWithData(*task, indexPath);
    }
}

// The checks run in order and stop at the first refusal. Each shows its own message, so the member
// sees at most one.
void OstrelViewController::cellRenewalAction(UIButton* sender) {
    if (!sender || !networkEnabled() || !spaceAllowsWithTitle("续期失败")) return;
    showLoading("正在续期...");
    if (auto logic = ostrelLogic()) logic->reqDelayOstrelTask(static_cast<uint32_t>(sender->tag()), false);
}

// Collapses the row on success; after an error it stays expanded, so the button can be pressed
// again.
void OstrelViewController::rspRenewalOstrelTask(const NSNotification& notification) {
    hideLoading();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        FZMessageDescription::showDescriptionByCode(error->code() == -1 ? 701 : 707);
        return;
    }
    collapse(UITableViewRowAnimationAutomatic);
}

// Serves the cell's button and the answer to box 115 alike, taking the row from the button's tag
// in both cases.
void OstrelViewController::cellRedownloadAction(UIButton* sender) {
    if (!sender || !networkEnabled() || !spaceAllowsWithTitle("创建失败")) return;
    stretchedIndexPath_.reset();
    showLoading("正在重新建立任务...");
    if (auto logic = ostrelLogic()) logic->reqReCreateOstrelTask(static_cast<uint32_t>(sender->tag()), false);
    stretchedIndexPath_.reset();
    // Draws the row again at normal height without waiting for the reply.
    if (auto t = table()) t->reloadRowsAtIndexPaths({NSIndexPath{0, sender->tag()}}, UITableViewRowAnimationNone);
}

// Maps error codes to messages, with some codes sharing one: 107538 and -19 both show 717. Busy
// stays silent, and in each error case the list is left alone.
void OstrelViewController::rspReCreateOstreltask(const NSNotification& notification) {
    hideLoading();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        switch (error->code()) {
            case -1:
                FZMessageDescription::showDescriptionByCode(701);
                break;
            case kErrorBusy:
                break;
            case 102409:
                FZMessageDescription::showDescriptionByCode(716);
                break;
            case 107538:
            case -19:
                FZMessageDescription::showDescriptionByCode(717);
                break;
            case 11:
            case -15:
                FZMessageDescription::showDescriptionByCode(718);
                break;
            default:
                FZMessageDescription::showDescriptionByCode(719);
                break;
        }
        return;
    }
    // The new task is brought in by a full refresh, not by editing the shared list here.
    qe_globalClassObject<FZReportData>()->iActionPromoter = kPromoterReCreate;
    forceRefresh();
}

// Asks before deleting and ignores which button was pressed: the row removed is the one expanded
// when the member confirms.
void OstrelViewController::cellDeleteAction(UIButton*) {
    auto self = std::dynamic_pointer_cast<UIActionSheetDelegate>(shared_from_this());
    auto sheet =
        std::make_shared<UIActionSheet>("确定删除此任务吗？", self, "取消", "确定", std::vector<std::string>{});
    sheet->setTag(kDeleteSheetTag);
    auto layer = AppDelegate::sharedUILayer();
    // Prefers the root controller's view, so the sheet covers the tab bar, and falls back to this
    // screen's own view if that is loaded.
    UIView* in = layer && layer->rootVC ? layer->rootVC->view().get() : (isViewLoaded() ? view().get() : nullptr);
    sheet->showInView(in);
}

// Answers both sheets by tag. The definition sheet starts a retrieval at the chosen address; the
// delete sheet sends the deletion of the expanded row.
void OstrelViewController::clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) {
    if (actionSheet && actionSheet->tag() == kDefinitionSheetTag) {
        if (buttonIndex == actionSheet->cancelButtonIndex() || !networkEnabled()) return;
        // The sheet lists just the definitions a file has, so a button's position does not
        // identify one; its title does.
        const std::string title = actionSheet->buttonTitleAtIndex(buttonIndex);
        const auto& list = rows();
        const std::string address =
            uSelectedIndex < list.size() ? OstrelOpening::definitionAddress(*list[uSelectedIndex], title) : "";
        auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
        NSNotificationCenter::defaultCenter().addObserver(self, &OstrelViewController::rspDownloadTask,
                                                          kFZNotificationRspDownloadTask);
        if (auto logic = ostrelLogic()) logic->reqDownloadOstrelVideoTask(uSelectedIndex, address, false);
        return;
    }
    if (!actionSheet || actionSheet->tag() != kDeleteSheetTag) return;
    if (buttonIndex == actionSheet->cancelButtonIndex() || buttonIndex != actionSheet->destructiveButtonIndex()) return;
    // The expanded row may have been cleared while the sheet was open, for example by leaving the
    // screen. Nothing is deleted then.
    if (!networkEnabled() || !stretchedIndexPath_) return;
    showLoading("正在删除");
    if (auto logic = ostrelLogic()) logic->reqDeleteOstrelTask(static_cast<uint32_t>(stretchedIndexPath_->row), false);
}

// Button 0 is the refusal in these boxes and ends here with no effect. The rest is chosen by tag,
// the range of cancel boxes first.
void OstrelViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (!alertView || buttonIndex == 0) return;
    const long tag = alertView->tag();
    if (tag >= kOpenBtTag && tag <= kOpenCacheTag) {
        // The open ends here: its reply, should one still come, is no longer
        // observed.
        if (tag == kOpenBtTag) {
            // The lifelong BT observer cannot be dropped, so clearing the flag makes rspOpenBt
            // ignore a reply that still arrives. The video and cache kinds end their own
            // observation through cancelOpen instead.
            openingBt_ = false;
            if (auto logic = ostrelLogic()) logic->cancelAction();
        } else {
            OstrelOpening::cancelOpen(this, tag);
        }
        hideLoadingVforOpenFile();
        return;
    }
    if (tag == kTransWaitTag) {
        // The untranscoded file, with no definition choice.
        stopObservingOpen(kFZNotificationRspDownloadTask);
        auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
        NSNotificationCenter::defaultCenter().addObserver(self, &OstrelViewController::rspDownloadTask,
                                                          kFZNotificationRspDownloadTask);
        if (auto logic = ostrelLogic()) logic->reqDownloadOstrelTask(uSelectedIndex, false);
        return;
    }
    if (alertView->tag() == kRedownloadBoxTag) {
        redownloadAction(uSelectedIndex);
    } else if (alertView->tag() == kReCreateBoxTag) {
        // The re-create button of the selected row's cell carries that row.
        auto button = std::make_shared<UIButton>(CGRect{});
        // The button exists for its tag alone and lives through the call, which reads the tag
        // straight away and does not keep the pointer.
        button->setTag(uSelectedIndex);
        cellRedownloadAction(button.get());
    }
}

// Replaces a failed task in two steps: this deletes the old one, and rspDeleteOstrelTask creates
// the new one when the deletion succeeds.
void OstrelViewController::redownloadAction(unsigned row) {
    if (!networkEnabled()) return;
    const auto& list = rows();
    if (row >= list.size()) return;
    // Copied now because the task leaves the list with the deletion. Both strings being non-empty
    // is also what marks a re-download as pending.
    strRedownloadTaskName = list[row]->strTaskName;
    strRedownloadTaskUrl = list[row]->strOriginURL;
    showLoading("正在重新建立任务...");
    if (auto logic = ostrelLogic()) logic->reqDeleteOstrelTask(row, false);
}

// Ends a plain deletion and the first half of a re-download alike. The row is removed and the
// header updated in both cases; a pending name and address then start the creation.
void OstrelViewController::rspDeleteOstrelTask(const NSNotification& notification) {
    hideLoading();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        FZMessageDescription::showDescriptionByCode(error->code() == -1 ? 701 : 708);
        // A re-download whose deletion failed is not carried over to the
        // next deletion of another row.
        strRedownloadTaskName.clear();
        strRedownloadTaskUrl.clear();
        return;
    }
    const auto deleted = stretchedIndexPath_;
    // Cleared before the table changes, or the task that moves up into this position would be
    // drawn expanded.
    stretchedIndexPath_.reset();
    if (auto t = table()) {
        // The shared list must already be one task shorter here, since UITableView compares its
        // row count with the data source after a deletion.
        if (deleted) t->deleteRowsAtIndexPaths({*deleted}, UITableViewRowAnimationFade);
        // Gives the rows below their new numbers. After row 2 of five is deleted, the former rows
        // 3 and 4 must become 2 and 3, because button tags are used as row numbers.
        t->reloadData();
    }
    updateNoFileState();
    // A plain deletion stops here, as it left both strings empty.
    if (strRedownloadTaskName.empty() || strRedownloadTaskUrl.empty()) return;
    showLoading("正在重新建立任务...");
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    // Observed just for this creation; rspCreatOstrelTask removes it again whatever the outcome.
    NSNotificationCenter::defaultCenter().addObserver(self, &OstrelViewController::rspCreatOstrelTask,
                                                      kFZNotificationRspCreatOstrelTask);
    if (auto logic = ostrelLogic())
        logic->reqCreateOstrelTaskByParam(Value(ValueArray{Value(strRedownloadTaskName), Value(strRedownloadTaskUrl)}));
}

void OstrelViewController::rspCreatOstrelTask(const NSNotification& notification) {
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspCreatOstrelTask);
    hideLoading();
    // Settled either way: a failed creation is not tried again by a later
    // deletion of another row.
    strRedownloadTaskName.clear();
    strRedownloadTaskUrl.clear();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        showOstrelCreateError(error->code(), 805);
        return;
    }
    qe_globalClassObject<FZReportData>()->iActionPromoter = kPromoterReCreate;
    forceRefresh();
}

bool OstrelViewController::mobileDataAllowed() const { return OstrelOpening::mobileDataAllowed(); }

// Starts a retrieval. File types 7 and 8 first ask for their video addresses so that a definition
// can be chosen; other files are requested at once.
void OstrelViewController::cellDownloadAction(UIButton* sender) {
    if (!sender || !networkEnabled() || !mobileDataAllowed()) return;
    // Set after the checks, so a refused tap leaves the earlier selection alone. The sheet and the
    // later request read the row from here.
    uSelectedIndex = static_cast<unsigned>(sender->tag());
    showLoading("准备下载...");
    const auto& list = rows();
    const bool video =
        uSelectedIndex < list.size() && (list[uSelectedIndex]->iFileType == 7 || list[uSelectedIndex]->iFileType == 8);
    auto self = std::static_pointer_cast<OstrelViewController>(shared_from_this());
    auto& centre = NSNotificationCenter::defaultCenter();
    auto logic = ostrelLogic();
    if (video) {
        centre.addObserver(self, &OstrelViewController::rspGetVodUrlForDownload,
                           kFZNotificationRspGetVodUrlForDownload);
        if (logic) logic->reqGetVodUrlForDownload(uSelectedIndex, false);
    } else {
        centre.addObserver(self, &OstrelViewController::rspDownloadTask, kFZNotificationRspDownloadTask);
        if (logic) logic->reqDownloadOstrelTask(uSelectedIndex, false);
    }
}

// The middle step of a video's retrieval: the loading view goes away and the member picks a
// definition, whose answer sends the actual request.
void OstrelViewController::rspGetVodUrlForDownload(const NSNotification&) {
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspGetVodUrlForDownload);
    hideLoading();
    // Whatever the outcome: the choice lists what the task holds now.
    showDefinitionSelection();
}

// Passes null for a row that is no longer in the list, and null as the fallback view while this
// screen's own is not loaded.
void OstrelViewController::showDefinitionSelection() {
    const auto& list = rows();
    OstrelOpening::showDefinitionSelection(uSelectedIndex < list.size() ? list[uSelectedIndex].get() : nullptr,
                                           std::dynamic_pointer_cast<UIActionSheetDelegate>(shared_from_this()),
                                           isViewLoaded() ? view().get() : nullptr);
}

// The common end of each retrieval, whether started from the cell, the definition sheet or the
// transcoding prompt. The row collapses on failure as well as on success.
void OstrelViewController::rspDownloadTask(const NSNotification& notification) {
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspDownloadTask);
    hideLoading();
    // Copied first, because collapse clears the member and the icon's flight still needs to know
    // the row it starts from.
    const auto expanded = stretchedIndexPath_;
    collapse();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        OstrelOpening::showRetrievalError(error->code());
        return;
    }
    // The file's icon flies to the local tab.
    if (auto t = table(); t && expanded) OstrelOpening::flyIconOfRow(*t, *expanded);
}
