/*
 * Runs the cloud-play list screen: it shows the records of FZVodData in sections, sends requests
 * to FZLogicVod and takes the answers as notifications. Index paths and marVodList positions are
 * converted into each other throughout, and the row buttons carry the position as their tag. A tap
 * on a row puts up the overlay and sends an open request; the answer takes the overlay down, then
 * pushes the sub-file screen or hands FZPlayData to the player, whose close records the play
 * position. Opens and deletions share the overlay, and its tag tells which one is pending.
 */
#include "cloud/VodViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "account/FZAccountNotifications.h"
#include "cloud/FZLogicVod.h"
#include "cloud/VodBTViewController.h"
#include "cloud/VodTableViewCell.h"
#include "core/AppDelegate.h"
#include "core/CloudNavigationController.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZModularThumbnail.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZVodData.h"
#include "core/FileOpenViewController.h"
#include "core/MaskGuideViewController.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIImage_QEUI.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/NSBundle.h"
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

constexpr const char* kTitleViewFile = "VodTitleView";
constexpr const char* kNoFileViewFile = "VodNoFileView";
// A missing value and true both mean that the guide is still to be shown; showMaskGuideView stores
// false once it has asked for it.
constexpr const char* kGuideKey = "FirstShowVodView";
// The cloud-play guide of the guide controller.
constexpr long kVodGuide = 2;
constexpr const char* kOpeningText = "正在打开...";
constexpr const char* kDeletingText = "删除中";
constexpr const char* kNotMemberTitle = "很抱歉，您还不是QuiloeSorvane，无法使用Orbicast服务";

std::shared_ptr<UIColor> rgb(int r, int g, int b) { return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1); }

// Null when the support core or its logic layer is absent. Callers test the result, and the
// request is then simply not sent.
std::shared_ptr<FZLogicVod> vodLogic() {
    auto core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodLogic : nullptr;
}

// Looked up anew by each function instead of being held in a member. Callers use the result
// without a null test.
std::shared_ptr<FZVodData> vodData() { return qe_globalClassObject<FZVodData>(); }

// The handlers read a null result as success, so a notification without an NSError parameter takes
// the success path.
std::shared_ptr<NSError> errorOf(const NSNotification& notification) {
    return NSNotification_FZ::parameter(notification).objectAs<NSError>();
}

// The marVodList position of a row (0 when the row has no entry).
long positionOf(const NSIndexPath& indexPath) {
    // The row goes first here and the section second, the reverse of the NSIndexPath built in
    // indexPathForPosition.
    auto p = FZLogicVod::vodListIndexForIndexPath(static_cast<uint32_t>(indexPath.row),
                                                  static_cast<uint32_t>(indexPath.section));
    return p ? static_cast<long>(*p) : 0;
}

// Rejects the -1 that the deletion uses for a record no longer listed. With an empty list it
// rejects 0 too, so the fallback value of positionOf never indexes an empty vector.
bool inList(long position) { return position >= 0 && position < static_cast<long>(vodData()->marVodList.size()); }

// Builds new objects on each call and takes only the first one; null when the file yields nothing
// or its first object is no UIView.
std::shared_ptr<UIView> firstView(const char* file, const std::shared_ptr<NSObject>& owner) {
    auto objects = NSBundle::mainBundle()->loadNibNamed(file, owner);
    return objects.empty() ? nullptr : std::dynamic_pointer_cast<UIView>(objects.front());
}

// The builders passed here run only when loadNibNamed asks for their file. Registration therefore
// has to come before the first load, which is why the constructor does it.
void registerInterfaceFiles() {
    NSBundle::registerNib(kTitleViewFile, [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{makeCloudTitleView("云播放", 114)};
    });
    NSBundle::registerNib(kNoFileViewFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<UIView>(CGRect{{0, 0}, {320, 200}});
        v->setBackgroundColor(UIColor::clearColor());
        auto title = std::make_shared<UILabel>(CGRect{{20, 70}, {280, 22}});
        title->setText("云播放列表还没有视频");
        title->setFont(UIFont::boldSystemFontOfSize(16));
        title->setTextColor(rgb(90, 90, 90));
        title->setTextAlignment(NSTextAlignmentCenter);
        title->setBackgroundColor(UIColor::clearColor());
        v->addSubview(title);
        auto note = std::make_shared<UILabel>(CGRect{{20, 100}, {280, 20}});
        note->setText("在线播放过的视频会出现在这里");
        note->setFont(UIFont::systemFontOfSize(13));
        note->setTextColor(rgb(140, 140, 140));
        note->setTextAlignment(NSTextAlignmentCenter);
        note->setBackgroundColor(UIColor::clearColor());
        v->addSubview(note);
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
    VodTableViewCell::registerInterfaceFile();
    LoadFailedView::registerInterfaceFile();
    VodBTViewController::registerInterfaceFile();
}

// The stretch button's pictures; an arrow drawn as text when the skin has none.
void setStretchImages(UIButton& button, bool up) {
    // Both the pictures and the title are set on each call because cells are reused: a null
    // picture has to replace an earlier one, and the text arrow has to go once a picture exists.
    // Only the normal picture decides whether the text is used.
    auto normal = qe_imageNamed(up ? "common_stretch_arrow_upward" : "common_stretch_arrow_downward");
    auto pressed = qe_imageNamed(up ? "common_stretch_arrow_upward_down" : "common_stretch_arrow_downward_down");
    button.setImage(normal, UIControlStateNormal);
    button.setImage(pressed, UIControlStateHighlighted);
    button.setTitle(normal ? "" : (up ? "▲" : "▼"), UIControlStateNormal);
}

}  // namespace

// These six registrations last as long as the controller, so an answer can arrive while the view
// is not loaded; the handlers therefore test the table and the overlay. The answers to opening a
// video and to closing the player are not among them: they are observed only around one open.
VodViewController::VodViewController() {
    setTitle("云播放");
    registerInterfaceFiles();
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(
        this, [this](const NSNotification& n) { rspVodPlayList(n); }, kFZNotificationRspVodPlayList);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspVodGetScreenShot(n); }, kFZNotificationRspVodGetScreenShot);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspVodOpenBT(n); }, kFZNotificationRspVodOpenBT);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspLogin(n); }, kFZNotificationRspLogin);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspVodDeleteTask(n); }, kFZNotificationRspVodDeleteTask);
    centre.addObserver(
        this, [this](const NSNotification& n) { notificationLogoutSuccess(n); }, kFZNotificationLogoutSuccess);
}

// The observers capture a bare this, so they must be gone before the object is. Removing without a
// name also takes away the temporary open-video and player-close registrations.
VodViewController::~VodViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void VodViewController::loadView() {
    // The table goes into the view first and the overlay is added after it, so the overlay lies on
    // top.
    auto v = loadTableView(367, kRowHeight);
    if (auto t = table()) t->setSectionHeaderHeight(kSectionHeaderHeight);
    // The overlay of a pending open or deletion; a tap on it offers to
    // cancel an open.
    loadingView_ = std::make_shared<UIView>(v->bounds());
    loadingView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    loadingView_->setBackgroundColor(UIColor::clearColor());
    loadingView_->setHidden(true);
    // Touches reach the overlay only after showLoadingView turns this on; hideLoadingView turns it
    // off again.
    loadingView_->setUserInteractionEnabled(false);
    v->addSubview(loadingView_);
}

void VodViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    view()->setBackgroundColor(rgb(241, 241, 241));
    if (auto t = table()) {
        t->setBackgroundColor(rgb(241, 241, 241));
        t->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    }
    // shared_from_this needs a controller already owned by a shared_ptr, so nothing in the
    // constructor may cause the view to load.
    auto self = std::static_pointer_cast<VodViewController>(shared_from_this());
    loadingView_->addGestureRecognizer(
        std::make_shared<UITapGestureRecognizer>(self, &VodViewController::cancelGesture));
    forceRefresh();
}

void VodViewController::viewDidUnload() {
    FZTableViewController::viewDidUnload();
    // loadView builds a new overlay if the view is loaded again. Until then the pointer is null,
    // hence the tests of loadingView_ in the methods that answers can reach.
    loadingView_.reset();
}

void VodViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    auto self = std::static_pointer_cast<VodViewController>(shared_from_this());
    // The title view is built anew at each appearance, so the button target and the navigation
    // controller's arrow have to be set again each time; otherwise they would belong to the
    // previous title view.
    if (auto titleView = firstView(kTitleViewFile, self)) {
        UIView* control = titleView->viewWithTag(kTitleControlTag);
        UIView* arrow = titleView->viewWithTag(kTitleArrowTag);
        // viewWithTag gives a bare pointer; sharedView supplies the owning pointer that the cast
        // needs. A title view without the tagged control or arrow is still shown.
        if (auto button = control ? std::dynamic_pointer_cast<UIButton>(control->sharedView()) : nullptr)
            button->addTarget(self, &VodViewController::titleTapped, UIControlEventTouchUpInside);
        if (auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController()))
            nav->setArrowImageView(arrow ? std::dynamic_pointer_cast<UIImageView>(arrow->sharedView()) : nullptr);
        navigationItem()->setTitleView(titleView);
    }
    showMaskGuideView();
    // Fills the visible rows again, since records may have changed while another screen was in
    // front.
    if (auto t = table()) t->reloadData();
}

void VodViewController::viewWillDisappear(bool animated) {
    FZTableViewController::viewWillDisappear(animated);
    // Cleared before the reload, because row heights and arrows are read from it during the
    // reload. Coming back to the screen thus finds no row stretched.
    stretchedIndexPath_.reset();
    if (auto t = table()) t->reloadData();
}

void VodViewController::titleTapped(UIButton*) {
    if (auto nav = std::dynamic_pointer_cast<CloudNavigationController>(navigationController()))
        nav->showSwitchPage(this);
}

// ---- the table ----

std::optional<long> VodViewController::numberOfSectionsInTableView(UITableView*) {
    return static_cast<long>(vodData()->mdicRowsForSection.size());
}

long VodViewController::numberOfRowsInSection(UITableView*, long section) {
    // A negative section would turn into a huge number in the cast below: -1 becomes 4294967295.
    if (section < 0) return 0;
    return static_cast<long>(FZLogicVod::rowsInSection(static_cast<uint32_t>(section)));
}

std::shared_ptr<UITableViewCell> VodViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                          const NSIndexPath& indexPath) {
    // A reused cell is preferred, then one from the interface file; if that fails too, a plain
    // empty cell is returned so that the table still gets one. New and reused cells alike are
    // filled by modifyCell.
    auto cell = std::dynamic_pointer_cast<VodTableViewCell>(
        tableView->dequeueReusableCellWithIdentifier(VodTableViewCell::kInterfaceFile));
    if (!cell) {
        auto objects = NSBundle::mainBundle()->loadNibNamed(VodTableViewCell::kInterfaceFile, shared_from_this());
        if (!objects.empty()) cell = std::dynamic_pointer_cast<VodTableViewCell>(objects.front());
        if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    }
    modifyCell(cell.get(), indexPath);
    return cell;
}

void VodViewController::modifyCell(UITableViewCell* tableCell, const NSIndexPath& indexPath) {
    auto* cell = dynamic_cast<VodTableViewCell*>(tableCell);
    if (!cell) return;
    const long p = positionOf(indexPath);
    auto self = std::static_pointer_cast<VodViewController>(shared_from_this());
    for (const auto& [button, action] : {std::pair{cell->stretchBtn.get(), &VodViewController::cellStretchAction},
                                         std::pair{cell->deleteBtn.get(), &VodViewController::cellDeleteAction}}) {
        // The tag is the position at the time of filling. cellStretchAction turns it back into an
        // index path, so it has to be refreshed whenever the cell is given to another row.
        button->setTag(p);
        // A reused cell still has the targets of its last use. Clearing them first leaves exactly
        // one action per button.
        button->removeTarget(nullptr, UIControlEventTouchUpInside);
        button->addTarget(self, action, UIControlEventTouchUpInside);
    }
    cell->stretchBtn->setHidden(false);
    // An empty stretchedIndexPath_ equals no index path, so with nothing stretched each row gets
    // the downward arrow.
    setStretchImages(*cell->stretchBtn, stretchedIndexPath_ == indexPath);
    if (!inList(p)) return;
    const auto& record = vodData()->marVodList[static_cast<size_t>(p)];
    if (!record) return;
    // Asks for a screenshot address only while the record has none and has a strGcid to ask with.
    // The answer comes to rspVodGetScreenShot, whose reload leads back here; once the address is
    // filled in, the request is no longer made.
    if (record->strSmallShotUrl().empty() && !record->strGcid.empty())
        if (auto logic = vodLogic()) logic->reqGetScreenShot(static_cast<uint32_t>(p), false);
    cell->modifyContentWithData(record);
}

// Gives no title while checkLoginStateOnline fails, which also leaves viewForHeaderInSection
// without a header view.
std::optional<std::string> VodViewController::titleForHeaderInSection(UITableView*, long section) {
    auto layer = AppDelegate::sharedUILayer();
    if (section < 0 || !layer || !layer->checkLoginStateOnline()) return std::nullopt;
    auto logic = vodLogic();
    return logic ? logic->titleForVodDataListSection(static_cast<uint32_t>(section)) : std::nullopt;
}

std::optional<std::shared_ptr<UIView>> VodViewController::viewForHeaderInSection(UITableView* tableView, long section) {
    const auto title = titleForHeaderInSection(tableView, section);
    // Without a title the result is a filled optional holding a null pointer, not an empty
    // optional.
    if (!title) return std::shared_ptr<UIView>();
    const CGFloat width = tableView ? tableView->bounds().size.width : 320;
    auto header = std::make_shared<UIImageView>(CGRect{{0, 0}, {width, kSectionHeaderHeight}});
    if (auto image = UIImage::imageNamed("vod_section_header"))
        header->setImage(image->resizableImageWithCapInsets(UIEdgeInsets{5, 5, 5, 5}));
    else
        header->setBackgroundColor(rgb(222, 230, 233));
    auto label = std::make_shared<UILabel>(CGRect{{19, 0}, {100, kSectionHeaderHeight}});
    label->setTextColor(rgb(26, 55, 66));
    label->setFont(UIFont::systemFontOfSize(16));
    label->setBackgroundColor(UIColor::clearColor());
    label->setText(*title);
    header->addSubview(label);
    return std::static_pointer_cast<UIView>(header);
}

std::optional<CGFloat> VodViewController::heightForHeaderInSection(UITableView*, long) { return kSectionHeaderHeight; }

std::optional<CGFloat> VodViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    // At most one row can be tall, since stretchedIndexPath_ holds a single path. The path must be
    // changed before a reload for the new height to be picked up.
    return stretchedIndexPath_ == indexPath ? kStretchedRowHeight : kRowHeight;
}

void VodViewController::reloadRows(const std::vector<NSIndexPath>& paths) {
    // The batch is noted even when there is no table to reload.
    rowReloads_.push_back(paths);
    if (auto t = table()) t->reloadRowsAtIndexPaths(paths, UITableViewRowAnimationNone);
}

// ---- pull-down and pull-up ----

void VodViewController::refreshTriggered() {
    // Sending the request does not end the pull-down state; rspVodPlayList does that when the
    // answer arrives.
    if (auto logic = vodLogic()) logic->reqVodRefreshDown();
}

void VodViewController::refreshFooterTriggered() {
    // Without a network no request goes out and so no answer would end the footer's loading state;
    // it is ended here instead.
    if (!networkEnabled()) {
        refreshFooterCompleted();
        return;
    }
    if (auto logic = vodLogic()) logic->reqVodRefreshUp();
}

bool VodViewController::networkEnabled() const {
    auto layer = AppDelegate::sharedUILayer();
    // A missing UI layer counts as network available, so the request is tried.
    return !layer || layer->checkNetworkEnable();
}

void VodViewController::rspVodPlayList(const NSNotification& notification) {
    // The same notification answers the pull-down and the pull-up, so both states are ended. This
    // comes before the error test, or a failed load would leave them running.
    refreshCompleted();
    refreshFooterCompleted();
    if (auto t = table()) t->reloadData();
    updateNoFileView();
    if (errorOf(notification)) {
        showLoadFailedView();
        return;
    }
    auto data = vodData();
    const size_t loaded = data->marVodList.size();
    // The footer stays on while the service counts more records than are loaded: with 30 loaded
    // and iTaskNum 45 it is on, with 45 loaded it goes off. The cast through uint32_t makes a
    // negative count very large, which keeps the footer on.
    if (loaded < static_cast<size_t>(static_cast<uint32_t>(data->iTaskNum))) {
        setBRrefreshFooterEnable(true);
        // More than one page loaded means that rows were appended below, so the table moves down
        // by kPageScroll to bring them into view. After the first page the offset is left alone,
        // and so it is when the list is complete.
        if (loaded > static_cast<size_t>(FZVodListPageSize))
            if (auto t = table()) {
                CGPoint offset = t->contentOffset();
                offset.y += kPageScroll;
                t->setContentOffset(offset, true);
            }
    } else {
        setBRrefreshFooterEnable(false);
    }
}

void VodViewController::rspVodGetScreenShot(const NSNotification& notification) {
    // Nothing changed, so nothing is redrawn. Skipping the reload also keeps modifyCell from at
    // once repeating the request that just failed.
    if (errorOf(notification)) return;
    if (auto t = table()) t->reloadData();
}

void VodViewController::updateNoFileView() {
    auto t = table();
    if (!t) return;
    // The notice for an empty list is the table's header view, so it scrolls with the table; a
    // null header takes it away as soon as there is a record.
    if (vodData()->marVodList.empty()) {
        t->setTableHeaderView(firstView(kNoFileViewFile, nullptr));
        t->reloadData();
    } else {
        t->setTableHeaderView(nullptr);
    }
}

void VodViewController::showLoadFailedView() {
    // failedView_ is weak and its superview keeps the notice alive, so a successful lock means
    // that one is already up. The second test keeps a failed answer from loading the view merely
    // to show the notice, as view() below would.
    if (failedView_.lock() || !isViewLoaded()) return;
    auto objects = NSBundle::mainBundle()->loadNibNamed(LoadFailedView::kInterfaceFile, shared_from_this());
    auto failed = objects.empty() ? nullptr : std::dynamic_pointer_cast<LoadFailedView>(objects.front());
    if (!failed) return;
    // The notice reports back through this delegate; reloadAction then removes it and loads again.
    failed->delegate = std::static_pointer_cast<VodViewController>(shared_from_this());
    failed->setFrame(view()->bounds());
    view()->addSubview(failed);
    failedView_ = failed;
}

void VodViewController::reloadAction() {
    // Tested before the notice is removed, so that without a network it stays and can be used
    // again.
    if (!networkEnabled()) return;
    if (auto failed = failedView_.lock()) failed->removeFromSuperview();
    failedView_.reset();
    forceRefresh();
}

void VodViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Leaves only when a value is stored and it is false; on a first run nothing is stored and the
    // guide goes ahead.
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    auto layer = AppDelegate::sharedUILayer();
    // Returns before the flag is written, so the guide gets another chance at the next appearance.
    if (!layer) return;
    if (!layer->maskGuideVC) layer->createGuideWindow();
    if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kVodGuide);
    defaults->setBool(false, kGuideKey);
}

// ---- stretching and deleting ----

std::optional<NSIndexPath> VodViewController::indexPathForPosition(long position) const {
    // The inverse of positionOf, found by trying each row of each section. Rows without an entry
    // are skipped, and nothing is returned when no row shows the position, for instance after the
    // list has shrunk.
    for (uint32_t s = 0; s < FZLogicVod::numberOfSections(); ++s)
        for (uint32_t r = 0; r < FZLogicVod::rowsInSection(s); ++r) {
            const auto p = FZLogicVod::vodListIndexForIndexPath(r, s);
            if (p && static_cast<long>(*p) == position) return NSIndexPath{static_cast<long>(s), static_cast<long>(r)};
        }
    return std::nullopt;
}

void VodViewController::cellStretchAction(UIButton* sender) {
    if (!sender) return;
    const auto found = indexPathForPosition(sender->tag());
    if (!found) return;
    const NSIndexPath tapped = *found;
    // A tap on the stretched row closes it. A tap on another row moves the stretch there, and both
    // rows are reloaded because both change height.
    if (stretchedIndexPath_ == tapped) {
        stretchedIndexPath_.reset();
        reloadRows({tapped});
    } else if (stretchedIndexPath_) {
        const NSIndexPath previous = *stretchedIndexPath_;
        // Set before either reload, since heightForRowAtIndexPath and modifyCell compare against
        // it while the rows are rebuilt.
        stretchedIndexPath_ = tapped;
        // When the stretched row is directly below the tapped one by row number, the two are
        // reloaded one after the other, the closing row first: with row 5 stretched and row 4
        // tapped, 5 then 4. Otherwise one batch covers both.
        if (previous.row == tapped.row + 1) {
            reloadRows({previous});
            reloadRows({tapped});
        } else {
            reloadRows({tapped, previous});
        }
    } else {
        stretchedIndexPath_ = tapped;
        reloadRows({tapped});
        // The row has just grown and may reach past the bottom edge; this position scrolls only as
        // far as needed to show it whole.
        if (auto t = table()) t->scrollToRowAtIndexPath(tapped, UITableViewScrollPositionNone, true);
    }
}

// The sender's tag is not used: the row to delete is the stretched one. Nothing is deleted here,
// the sheet's answer decides.
void VodViewController::cellDeleteAction(UIButton*) {
    // The record is kept: the list may change under the sheet.
    deletingRecord_.reset();
    if (stretchedIndexPath_) {
        const long p = positionOf(*stretchedIndexPath_);
        if (inList(p)) deletingRecord_ = vodData()->marVodList[static_cast<size_t>(p)];
    }
    auto self = std::dynamic_pointer_cast<UIActionSheetDelegate>(shared_from_this());
    auto sheet =
        std::make_shared<UIActionSheet>("确定删除此任务吗？", self, "取消", "确定", std::vector<std::string>{});
    auto layer = AppDelegate::sharedUILayer();
    // The root controller's view is preferred. The screen's own view is the fallback, and only if
    // it is already loaded, because view() would otherwise load it.
    UIView* in = layer && layer->rootVC ? layer->rootVC->view().get() : (isViewLoaded() ? view().get() : nullptr);
    sheet->showInView(in);
}

void VodViewController::clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) {
    if (!actionSheet || buttonIndex == actionSheet->cancelButtonIndex()) return;
    const auto& list = vodData()->marVodList;
    if (list.empty() || !networkEnabled()) return;
    // The record the stretched row showed when the sheet came up, wherever
    // it is now; nothing when it has left the list.
    long p = -1;
    if (deletingRecord_) {
        // Compares pointers, not contents. If the record stood at 3 and another was inserted above
        // it, it is found at 4 and that position is sent; if it was replaced by a new object, p
        // stays -1 and no request is made.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == deletingRecord_) {
                p = static_cast<long>(i);
                break;
            }
    } else if (stretchedIndexPath_) {
        p = positionOf(*stretchedIndexPath_);
    }
    if (!inList(p)) return;
    if (loadingView_) {
        loadingView_->setHidden(false);
        // With this tag cancelGesture ignores taps, so a deletion cannot be cancelled the way an
        // open can.
        loadingView_->setTag(kTagDelete);
        qe_showLoadingViewWithText(loadingView_.get(), std::string(kDeletingText));
    }
    if (auto logic = vodLogic()) logic->reqDeleteTask(static_cast<uint32_t>(p));
}

void VodViewController::rspVodDeleteTask(const NSNotification& notification) {
    if (loadingView_) {
        // Taken down before the error test, so a failed deletion does not leave the overlay up.
        loadingView_->setHidden(true);
        qe_hideLoadingView(loadingView_.get());
    }
    if (auto error = errorOf(notification)) {
        const int64_t code = error->code();
        FZMessageDescription::showDescriptionByCode(code == -1 || code == -1001 ? 901 : 906);
        return;
    }
    // Reached only on success. The stretched path must go before the reload, or the row that moves
    // up into the deleted one's place would appear stretched.
    deletingRecord_.reset();
    stretchedIndexPath_.reset();
    if (auto t = table()) t->reloadData();
    updateNoFileView();
}

// ---- opening ----

void VodViewController::setTabBarEnabled(UIViewController* screen, bool on) {
    // Looks for the tab bar through the screen first, then through the UI layer's root controller,
    // so it also works for a null screen. Each switch-off needs a later switch-on, which
    // showLoadingView and hideLoadingView provide as a pair.
    std::shared_ptr<UITabBarController> tabs = screen ? screen->tabBarController() : nullptr;
    if (!tabs)
        if (auto layer = AppDelegate::sharedUILayer())
            tabs = std::dynamic_pointer_cast<UITabBarController>(layer->rootVC);
    if (tabs && tabs->tabBar()) tabs->tabBar()->setUserInteractionEnabled(on);
}

void VodViewController::showLoadingView(long tag) {
    // Without an overlay the tab bar is not locked either, since there would be nothing to tap to
    // cancel.
    if (!loadingView_) return;
    setTabBarEnabled(this, false);
    loadingView_->setHidden(false);
    qe_showLoadingViewWithText(loadingView_.get(), std::string(kOpeningText));
    loadingView_->setUserInteractionEnabled(true);
    // cancelGesture copies this tag to the question box, so it decides whether a tap offers to
    // cancel.
    loadingView_->setTag(tag);
}

void VodViewController::hideLoadingView() {
    // Comes before the overlay test, so the tab bar is released even if the view was unloaded
    // while the open was pending.
    setTabBarEnabled(this, true);
    if (!loadingView_) return;
    loadingView_->setHidden(true);
    loadingView_->setUserInteractionEnabled(false);
    qe_hideLoadingView(loadingView_.get());
}

void VodViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    const long p = positionOf(indexPath);
    if (!inList(p) || !networkEnabled()) return;
    reloadRows({indexPath});
    // rspVodOpenBT needs this path to find the record, as it takes no position from the
    // notification.
    selectedIndexPath_ = indexPath;
    // A copy of the shared pointer, so the record outlives a change of the list during this call.
    const auto record = vodData()->marVodList[static_cast<size_t>(p)];
    if (!record) return;
    auto logic = vodLogic();
    if (record->bIsBt) {
        showLoadingView(kTagOpenBt);
        if (logic) logic->reqVodOpenBtTask(static_cast<uint32_t>(p));
        return;
    }
    auto assist = FZSupportCore::shareSupportCore()->assistLayer;
    // Applies only to opening a video: a BitTorrent record has already returned above, as its open
    // leads to a list of files. When the alert comes up, neither overlay nor request follows.
    if (qe_globalClassObject<FZAppData>()->b3GProtected && assist && assist->networkStatus() == 2) {
        if (auto layer = AppDelegate::sharedUILayer()) layer->show3GProtectedAlert();
        return;
    }
    showLoadingView(kTagOpenVideo);
    // A registration left by a cancelled open is reused.
    if (!observingOpenVideo_) {
        // The flag allows one registration at a time; a second would run rspVodOpenVideo twice for
        // a single answer. It is made before the request, so an answer that comes at once is not
        // missed.
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspVodOpenVideo(n); }, kFZNotificationRspVodOpenVideo);
        observingOpenVideo_ = true;
    }
    if (logic) logic->reqOpenVodVideo(static_cast<uint32_t>(p), false, 0);
}

void VodViewController::cancelGesture(UITapGestureRecognizer&) {
    if (!loadingView_) return;
    const long tag = loadingView_->tag();
    // Lets only the two kinds of open through; a deletion leaves another tag on the overlay.
    if (tag != kTagOpenBt && tag != kTagOpenVideo) return;
    auto self = std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this());
    // The order of the answers matters: the one that confirms has index 1, which
    // clickedButtonAtIndex tests for.
    QECommonKits::MessageBox("取消在线打开文件？", "提示", tag, self, {"否", "是"});
}

void VodViewController::closeCancelQuestion() {
    auto box = QECommonKits::getCurrentMessageBox();
    // Called when the answer to an open arrives while the question may still be up, as there is
    // then nothing left to cancel. The tag test leaves other message boxes alone.
    if (box && (box->tag() == kTagOpenBt || box->tag() == kTagOpenVideo)) QECommonKits::killCurrentMessageBox();
}

void VodViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (!alertView || buttonIndex != 1) return;
    if (alertView->tag() != kTagOpenBt && alertView->tag() != kTagOpenVideo) return;
    // The overlay and the tab bar are released at once, without waiting for an answer. The
    // open-video registration stays, and didSelectRowAtIndexPath counts on its flag still being
    // set.
    if (auto logic = vodLogic()) logic->cancelActon();
    hideLoadingView();
}

void VodViewController::showTransWaitNotice(const std::shared_ptr<UIAlertViewDelegate>& delegate) {
    auto play = qe_globalClassObject<FZPlayData>();
    std::string title = "云端转码中，暂时无法打开。";
    // A wait of more than 24 hours gets the general text without a time. Otherwise the remaining
    // time is inserted, with a negative value taken as 0: -5 is formatted as 0 seconds.
    if (!play->bTransWaitOver24Hours)
        title = "转码完成还需要" +
                QECommonKits_FZ::getTimeStringFromSeconds(static_cast<unsigned>(std::max(0, play->iTransWaitTime))) +
                "。";
    QECommonKits::killCurrentMessageBox();
    QECommonKits::MessageBox(std::string(), title, kTagTransWait, delegate, {"确定"});
}

void VodViewController::showOpenVideoFailure(int64_t code, const std::shared_ptr<UIAlertViewDelegate>& delegate) {
    // Only codes 1 and 2 use the delegate, for the notice with the waiting time. rspVodOpenBT has
    // its own mapping, in which 2 alone leads to that notice.
    switch (code) {
        case -1:
        case -1001:
            FZMessageDescription::showDescriptionByCode(901);
            break;
        case 1:
        case 2:
            showTransWaitNotice(delegate);
            break;
        case 3:
            QECommonKits::killCurrentMessageBox();
            QECommonKits::MessageBox(std::string(), kNotMemberTitle);
            break;
        case 4:
            FZMessageDescription::showDescriptionByCode(909);
            break;
        case 33:
            FZMessageDescription::showDescriptionByCode(907);
            break;
        default:
            FZMessageDescription::showDescriptionByCode(904);
            break;
    }
}

bool VodViewController::playVideoOfPlayData() {
    auto play = qe_globalClassObject<FZPlayData>();
    auto layer = AppDelegate::sharedUILayer();
    auto open = layer ? std::dynamic_pointer_cast<FileOpenViewController>(layer->fileOpenVC) : nullptr;
    // False tells the caller that no player was started, so it must withdraw its player-close
    // registration.
    if (!open) return false;
    // Name, size and cookies are set before the play call, which itself passes only the two
    // addresses and the start time.
    open->strFileName = play->strVideoName;
    open->ullFileSize = play->ullFileSize;
    open->strCookies = play->strCookie;
    open->vodPlayWithStrURL(play->strNormalUrl, play->strHighUrl, play->iVideoStartTime);
    return true;
}

void VodViewController::recordPlayPosition() {
    auto play = qe_globalClassObject<FZPlayData>();
    // Cuts off the fraction, so 83.9 seconds become 83. It is stored before the request, which
    // takes no argument.
    play->iVideoEndTime = static_cast<int>(std::trunc(play->fVideoCurrentTime));
    if (auto logic = vodLogic()) logic->reqRecordePlayPos();
}

void VodViewController::rspVodOpenBT(const NSNotification& notification) {
    // Done before the error test, so that success and failure both release the tab bar and close a
    // pending cancel question.
    hideLoadingView();
    closeCancelQuestion();
    if (auto error = errorOf(notification)) {
        const int64_t code = error->code();
        if (code == -1 || code == -1001)
            FZMessageDescription::showDescriptionByCode(901);
        else if (code == 2)
            showTransWaitNotice(std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
        else
            FZMessageDescription::showDescriptionByCode(903);
        return;
    }
    // The position is worked out again from the tapped path, so it refers to the list as it is
    // now, not as it was at the tap.
    const long p = selectedIndexPath_ ? positionOf(*selectedIndexPath_) : 0;
    if (!inList(p)) return;
    auto objects = NSBundle::mainBundle()->loadNibNamed(VodBTViewController::kInterfaceFile, nullptr);
    auto bt = objects.empty() ? nullptr : std::dynamic_pointer_cast<VodBTViewController>(objects.front());
    if (!bt) return;
    bt->setTitle(vodData()->marVodList[static_cast<size_t>(p)]->strFileName);
    // The sub-file screen finds its record by this position in marVodList, and gets it before
    // being pushed.
    bt->setUBtFolderIndex(static_cast<int>(p));
    if (auto nav = navigationController()) nav->pushViewController(bt, true);
}

void VodViewController::rspVodOpenVideo(const NSNotification& notification) {
    // The registration serves one answer. It and its flag are dropped together, so the next tap on
    // a video registers again.
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationRspVodOpenVideo);
    observingOpenVideo_ = false;
    hideLoadingView();
    closeCancelQuestion();
    if (auto error = errorOf(notification)) {
        showOpenVideoFailure(error->code(), std::dynamic_pointer_cast<UIAlertViewDelegate>(shared_from_this()));
        return;
    }
    // The player's close is observed before the play starts: a player that
    // fails at once closes within the call.
    if (!observingPlayerClose_) {
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspPlayerClose(n); }, kFZNotificationPlayerClose);
        observingPlayerClose_ = true;
    }
    if (!playVideoOfPlayData()) {
        // No player will close, so the registration is taken back. If it stayed, the close of a
        // play started elsewhere would make this screen record a position.
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPlayerClose);
        observingPlayerClose_ = false;
    }
}

void VodViewController::rspPlayerClose(const NSNotification&) {
    // Also good for one close only; rspVodOpenVideo registers again for the next play.
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPlayerClose);
    observingPlayerClose_ = false;
    recordPlayPosition();
}

// ---- sign-in and sign-out ----

void VodViewController::rspLogin(const NSNotification& notification) {
    if (errorOf(notification)) return;
    // Called for its effect: it loads the view if that has not happened yet, so the overlay and
    // the table exist for the next two calls.
    view();
    hideLoadingView();
    forceRefresh();
}

void VodViewController::notificationLogoutSuccess(const NSNotification&) {
    // A failed-load notice from the ended session would cover the list, so it goes first. The
    // handler clears no records itself; the reload shows whatever the list now holds.
    if (auto failed = failedView_.lock()) failed->removeFromSuperview();
    failedView_.reset();
    if (auto t = table()) t->reloadData();
}
