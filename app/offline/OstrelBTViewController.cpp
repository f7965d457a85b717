#include "offline/OstrelBTViewController.h"

#include "account/FZAccountNotifications.h"
#include "core/AppDelegate.h"
#include "core/FZOstrelData.h"
#include "core/FZUILayer.h"
#include "core/MaskGuideViewController.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITableView.h"

namespace {

constexpr const char* kGuideKey = "FirstShowFolderView";
// The right-swipe guide of the guide controller.
constexpr long kFolderGuide = 6;

std::shared_ptr<FZUILayer> uiLayer() {
    auto app = AppDelegate::sharedAppDelegate();
    return app ? app->objUILayer : nullptr;
}

const std::vector<std::shared_ptr<FZOstrelCellData>>& subFiles() {
    return qe_globalClassObject<FZOstrelData>()->marSubFileList;
}

std::shared_ptr<UIColor> grey(int level) {
    return UIColor::colorWithRed(level / 255.0, level / 255.0, level / 255.0, 1);
}

}  // namespace

void OstrelBTViewController::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{std::make_shared<OstrelBTViewController>()};
    });
    OstrelCell::registerInterfaceFile();
}

OstrelBTViewController::OstrelBTViewController() {
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { notificationLogoutSuccess(n); }, kFZNotificationLogoutSuccess);
}

OstrelBTViewController::~OstrelBTViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void OstrelBTViewController::loadView() {
    auto v = std::make_shared<UIView>(CGRect{{0, 0}, {320, 367}});
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto t = std::make_shared<UITableView>(v->bounds());
    t->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    t->setRowHeight(kRowHeight);
    v->addSubview(t);
    tableView = t;
    setView(v);
}

void OstrelBTViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    view()->setBackgroundColor(grey(241));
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
    if (!stretchedIndexPath_) return;
    stretchedIndexPath_.reset();
    if (auto t = table()) t->reloadData();
}

void OstrelBTViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    auto layer = uiLayer();
    if (!layer) return;
    if (!layer->maskGuideVC) layer->createGuideWindow();
    if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kFolderGuide);
    defaults->setBool(false, kGuideKey);
}

void OstrelBTViewController::backAction(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void OstrelBTViewController::closeGesture(UIGestureRecognizer&) { backAction(nullptr); }

void OstrelBTViewController::notificationLogoutSuccess(const NSNotification&) { backAction(nullptr); }

long OstrelBTViewController::numberOfRowsInSection(UITableView*, long) { return static_cast<long>(subFiles().size()); }

std::shared_ptr<UITableViewCell> OstrelBTViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                               const NSIndexPath& indexPath) {
    auto cell =
        std::dynamic_pointer_cast<OstrelCell>(tableView->dequeueReusableCellWithIdentifier(OstrelCell::kInterfaceFile));
    if (!cell) {
        auto objects = NSBundle::mainBundle()->loadNibNamed(OstrelCell::kInterfaceFile, shared_from_this());
        if (!objects.empty()) cell = std::dynamic_pointer_cast<OstrelCell>(objects.front());
        if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    }
    const auto& list = subFiles();
    if (indexPath.row >= 0 && indexPath.row < static_cast<long>(list.size()))
        cell->configureForTableView(tableView, list[static_cast<size_t>(indexPath.row)], indexPath);
    return cell;
}

std::optional<CGFloat> OstrelBTViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    return stretchedIndexPath_ == indexPath ? kExpandedRowHeight : kRowHeight;
}

void OstrelBTViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
}

void OstrelBTViewController::cellStretchAction(UIButton* sender) {
    auto t = table();
    if (!sender || !t) return;
    const NSIndexPath tapped{0, sender->tag()};
    if (stretchedIndexPath_ == tapped) {
        stretchedIndexPath_.reset();
        t->reloadRowsAtIndexPaths({tapped}, UITableViewRowAnimationNone);
    } else if (stretchedIndexPath_) {
        const NSIndexPath previous = *stretchedIndexPath_;
        stretchedIndexPath_ = tapped;
        t->reloadRowsAtIndexPaths({tapped, previous}, UITableViewRowAnimationNone);
    } else {
        stretchedIndexPath_ = tapped;
        t->reloadRowsAtIndexPaths({tapped}, UITableViewRowAnimationNone);
        t->scrollToRowAtIndexPath(tapped, UITableViewScrollPositionNone, true);
    }
}

void OstrelBTViewController::cellDownloadAction(UIButton*) {}
