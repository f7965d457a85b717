/*
 * Lists the detected resources and, for a chosen row, either creates an offline task or opens the
 * file of the task already made. Rows index the shared resource list, while opening needs the
 * matching row of the offline list, which the detect logic looks up. Creating a task and opening a
 * video are answered by notifications: the screen registers just before the request and
 * unregisters when the answer comes. uSelectedIndex carries the chosen row from the tap to the
 * create answer, so it must be set before createTask. The actual opening and playing go through a
 * replaceable opener shared by all instances.
 */
#include "detect/DetectResourceViewController.h"

#include <cmath>
#include <vector>

#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZOstrelCreateMessages.h"
#include "core/FZOstrelData.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "cloud/FZLogicVod.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/UILabel_FZ.h"
#include "detect/FZLogicDetect.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIImage_QEUI.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UITableView.h"

namespace {

constexpr const char* kCreateNotification = "rspCreatOstrelTask:";
constexpr const char* kVodOpenNotification = "rspVodOpenVideo:";
constexpr const char* kPlayerCloseNotification = "rspPlayerClose:";
// The lookup's answer for a resource without an offline task; also used here when there is no
// logic to ask.
constexpr int kNotInOstrel = -3;
constexpr int kFileTypeVideo = 7;
constexpr int kFileTypeFlash = 8;
constexpr int kStateFinished = 8;
constexpr CGFloat kNameHeight = 16;
// From its top at 12 a two-line name reaches 47, just above the size label at 48.
constexpr CGFloat kNameTwoLinesHeight = 35;

std::shared_ptr<UIColor> background() { return UIColor::colorWithRed(241 / 255.0, 241 / 255.0, 241 / 255.0, 1); }

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// Null when there is no logic centre; callers then send no request.
std::shared_ptr<FZLogicDetect> detectLogic() {
    auto c = centre();
    return c ? c->detectLogic : nullptr;
}

const std::vector<std::shared_ptr<FZDetectResourceData>>& resources() {
    return qe_globalClassObject<FZDetectData>()->marDetectResourceList;
}

// Rows and stored indexes may outlive a change of the list, so they are checked here before use.
// Negative rows are refused before they could turn into huge unsigned positions, and an empty list
// refuses all rows.
bool insideList(long row) { return row >= 0 && row < static_cast<long>(resources().size()); }

// A function-level static is built on first use, so the opener can be set at any time, even before
// a screen exists. It stays null until then, and each use tests it.
std::shared_ptr<DetectResourceOpener>& openerSlot() {
    static std::shared_ptr<DetectResourceOpener> slot;
    return slot;
}

// Both buttons get the same frame, so a row must hide one of them; configureForTableView does
// that.
std::shared_ptr<UIButton> rowButton(const char* title, unsigned rgb) {
    auto b = UIButton::buttonWithType(UIButtonTypeCustom);
    b->setFrame(CGRectMake(258, 20, 52, 30));
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    b->setBackgroundColor(UIColor::colorWithRGB(rgb));
    b->layer()->setCornerRadius(4);
    return b;
}

}  // namespace

// ---- the cell ----

DetectResourceCell::DetectResourceCell() : UITableViewCell(UITableViewCellStyleDefault, kReuseIdentifier) {
    contentView()->setBackgroundColor(background());
    auto selected = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, kHeight));
    auto picture = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 70));
    picture->setBackgroundColor(UIColor::clearColor());
    picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_69.png"));
    selected->addSubview(picture);
    setSelectedBackgroundView(selected);
    fileTypeIV = std::make_shared<UIImageView>(CGRectMake(10, 13, 44, 44));
    contentView()->addSubview(fileTypeIV);
    filenameLb = std::make_shared<UILabel>(CGRectMake(64, 12, 186, kNameHeight));
    filenameLb->setFont(UIFont::systemFontOfSize(14));
    filenameLb->setBackgroundColor(UIColor::clearColor());
    // Two lines are allowed although the label starts one line high; configureForTableView gives
    // it the second line when the name needs it.
    filenameLb->setNumberOfLines(2);
    contentView()->addSubview(filenameLb);
    fileSizeLb = std::make_shared<UILabel>(CGRectMake(64, 48, 186, 14));
    fileSizeLb->setFont(UIFont::systemFontOfSize(12));
    fileSizeLb->setTextColor(UIColor::colorWithRGB(0x8e8e8e));
    fileSizeLb->setBackgroundColor(UIColor::clearColor());
    contentView()->addSubview(fileSizeLb);
    downloadBtn = rowButton("下载", 0x2d74bb);
    contentView()->addSubview(downloadBtn);
    openBtn = rowButton("打开", 0x3a9d4a);
    contentView()->addSubview(openBtn);
    // The long-press pop-up reads the full name from the hidden text label.
    textLabel()->setHidden(true);
}

// Link kinds with an icon of their own. The empty answer tells configureForTableView to choose the
// icon by file type instead.
std::string DetectResourceCell::imageNameForUrlType(int urlType) {
    switch (urlType) {
        case 3:
            return "fileicon_emule.png";
        case 4:
            return "fileicon_link.png";
        case 5:
            return "fileicon_bt.png";
        default:
            return "";
    }
}

void DetectResourceCell::configureForTableView(UITableView*, const std::shared_ptr<FZDetectResourceData>& data,
                                               const NSIndexPath&) {
    if (!data) return;
    std::string icon = imageNameForUrlType(data->enumFZURLType);
    if (icon.empty()) icon = QECommonKits_FZ::imageNameForFileType(data->enumResourceType);
    fileTypeIV->setImage(qe_imageNamed(icon));
    auto app = qe_globalClassObject<FZAppData>();
    std::string name = data->strResourceName;
    // Filtering changes only the shown text; the resource record keeps its name.
    if (app->bWebStringFilterEnable) {
        ValueArray tags;
        for (const auto& tag : app->marWebStringToFilter) tags.emplace_back(tag);
        name = NSString_FZ::filterWebString(name, tags);
    }
    filenameLb->setText(name);
    textLabel()->setText(name);
    // A size of 0 means the size is not known, so a text is shown instead of a zero.
    fileSizeLb->setText(data->ullResourceSize == 0 ? std::string("未知大小")
                                                   : fz_stringWithFileSize(data->ullResourceSize));
    // The flag alone chooses the visible button: "open" once a task was made, "download" before.
    // rspCreatOstrelTask sets it and reloads the row to swap them.
    openBtn->setHidden(!data->bResourceDownloaded);
    downloadBtn->setHidden(data->bResourceDownloaded);
    // A reused cell may still have the two-line height of its last name, so the label goes back to
    // 16 points before the text is fitted. Only when fz_shrink returns true does it grow to 35.
    CGRect f = filenameLb->frame();
    f.size.height = kNameHeight;
    filenameLb->setFrame(f);
    if (UILabel_FZ::fz_shrink(*filenameLb)) {
        f.size.height = kNameTwoLinesHeight;
        filenameLb->setFrame(f);
    }
}

// ---- the screen ----

void DetectResourceViewController::setOpener(std::shared_ptr<DetectResourceOpener> opener) {
    openerSlot() = std::move(opener);
}

std::shared_ptr<DetectResourceOpener> DetectResourceViewController::opener() { return openerSlot(); }

DetectResourceViewController::DetectResourceViewController() { setTitle("发现资源"); }

DetectResourceViewController::~DetectResourceViewController() {
    // Leaving the screen while an answer is still awaited would otherwise leave its registration
    // behind.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

void DetectResourceViewController::loadView() { loadTableView(416, DetectResourceCell::kHeight); }

void DetectResourceViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    setTitle("发现资源");
    auto self = std::static_pointer_cast<DetectResourceViewController>(shared_from_this());
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &DetectResourceViewController::backAction));
    view()->setBackgroundColor(background());
    if (auto t = table()) t->setBackgroundColor(background());
}

void DetectResourceViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    // Shows list and flag changes made while another screen was in front.
    if (auto t = table()) t->reloadData();
}

void DetectResourceViewController::backAction() {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

long DetectResourceViewController::numberOfRowsInSection(UITableView*, long) {
    return static_cast<long>(resources().size());
}

std::shared_ptr<UITableViewCell> DetectResourceViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                                     const NSIndexPath& indexPath) {
    std::shared_ptr<DetectResourceCell> cell;
    if (tableView)
        cell = std::dynamic_pointer_cast<DetectResourceCell>(
            tableView->dequeueReusableCellWithIdentifier(DetectResourceCell::kReuseIdentifier));
    // Targets are added only to new cells; a reused cell keeps its own, and adding them again
    // would send one tap several times.
    if (!cell) {
        cell = std::make_shared<DetectResourceCell>();
        // The row's buttons act on the row their tag names.
        auto self = std::static_pointer_cast<DetectResourceViewController>(shared_from_this());
        cell->downloadBtn->addTarget(self, &DetectResourceViewController::downloadAction, UIControlEventTouchUpInside);
        cell->openBtn->addTarget(self, &DetectResourceViewController::openAction, UIControlEventTouchUpInside);
    }
    // Set on each pass, since a reused cell moves to another row and the actions know their row
    // only from the tag.
    cell->downloadBtn->setTag(indexPath.row);
    cell->openBtn->setTag(indexPath.row);
    if (insideList(indexPath.row))
        cell->configureForTableView(tableView, resources()[static_cast<size_t>(indexPath.row)], indexPath);
    return cell;
}

void DetectResourceViewController::showLoading(const char* text) {
    auto nav = navigationController();
    // Prefers the navigation controller's view so the indicator covers the bar too. Without one,
    // the screen's own view is used only if it is already loaded, so that asking for it does not
    // create it. hideLoading must choose in the same order, or it would look for the indicator in
    // the wrong view.
    if (UIView* v = nav ? nav->view().get() : (isViewLoaded() ? view().get() : nullptr))
        qe_showLoadingViewWithText(v, std::string(text));
}

void DetectResourceViewController::hideLoading() {
    auto nav = navigationController();
    if (UIView* v = nav ? nav->view().get() : (isViewLoaded() ? view().get() : nullptr)) qe_hideLoadingView(v);
}

// Shared by the row tap and the download button. The caller has already put the row in
// uSelectedIndex, which rspCreatOstrelTask reads when the answer comes.
void DetectResourceViewController::createTask(uint32_t row) {
    auto self = std::static_pointer_cast<DetectResourceViewController>(shared_from_this());
    // Removing first keeps a repeated tap from registering twice and handling one answer two
    // times. Registering comes before the request, so that even an answer posted during the call
    // is received.
    NSNotificationCenter::defaultCenter().removeObserver(this, kCreateNotification);
    NSNotificationCenter::defaultCenter().addObserver(self, &DetectResourceViewController::rspCreatOstrelTask,
                                                      kCreateNotification);
    showLoading("正在创建...");
    if (auto logic = detectLogic()) logic->reqCreateOstrelTaskByResource(row);
}

void DetectResourceViewController::openInOfflineSpace(int ostrelRow) {
    if (auto o = opener()) o->openFileAtIndex(ostrelRow);
}

void DetectResourceViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    uSelectedIndex = static_cast<uint32_t>(indexPath.row);
    if (!insideList(indexPath.row)) return;
    const auto& resource = resources()[static_cast<size_t>(indexPath.row)];
    // A resource without a task gets one on the first tap; a later tap, once the flag is set, goes
    // on to open it.
    if (!resource->bResourceDownloaded) {
        createTask(uSelectedIndex);
        return;
    }
    auto logic = detectLogic();
    // Translates between two lists: the resource in row 2 may be row 5 of the offline list. From
    // here on only ostrelRow is used, and a negative answer ends the tap without a message.
    const int ostrelRow = logic ? logic->ostrelIndexByCreatedTask(uSelectedIndex) : kNotInOstrel;
    if (ostrelRow == kNotInOstrel || ostrelRow < 0) return;
    auto assist = FZSupportCore::shareSupportCore()->assistLayer;
    // With the protection switched on and the network in state 2, the tap ends in an alert, before
    // anything is opened or requested.
    if (qe_globalClassObject<FZAppData>()->b3GProtected && assist && assist->networkStatus() == 2) {
        auto app = AppDelegate::sharedAppDelegate();
        if (app && app->objUILayer) app->objUILayer->show3GProtectedAlert();
        return;
    }
    const auto& tasks = qe_globalClassObject<FZOstrelData>()->marOstrelList;
    // The lookup's answer is checked against the offline list as it is now.
    if (static_cast<size_t>(ostrelRow) >= tasks.size()) return;
    const auto& task = tasks[static_cast<size_t>(ostrelRow)];
    // Only finished video and flash tasks are requested for playing; for example, a video in
    // another state, or a finished file of another type, is opened as a file below.
    if ((task->iFileType == kFileTypeVideo || task->iFileType == kFileTypeFlash) &&
        task->uTaskState == kStateFinished) {
        showLoading("正在打开...");
        auto self = std::static_pointer_cast<DetectResourceViewController>(shared_from_this());
        // The same order as in createTask: drop an older registration, register, then ask.
        NSNotificationCenter::defaultCenter().removeObserver(this, kVodOpenNotification);
        NSNotificationCenter::defaultCenter().addObserver(self, &DetectResourceViewController::rspVodOpenVideo,
                                                          kVodOpenNotification);
        if (auto o = opener()) o->reqOpenVodVideo(ostrelRow);
        return;
    }
    openInOfflineSpace(ostrelRow);
}

void DetectResourceViewController::downloadAction(UIButton* sender) {
    if (!sender) return;
    uSelectedIndex = static_cast<uint32_t>(sender->tag());
    // Tests the signed tag, not the converted index, so a tag of -1 is refused as negative.
    if (!insideList(sender->tag())) return;
    createTask(uSelectedIndex);
}

// Takes the file route directly for any type, unlike a row tap, which sends finished videos to the
// player.
void DetectResourceViewController::openAction(UIButton* sender) {
    if (!sender) return;
    uSelectedIndex = static_cast<uint32_t>(sender->tag());
    auto logic = detectLogic();
    const int ostrelRow = logic ? logic->ostrelIndexByCreatedTask(uSelectedIndex) : kNotInOstrel;
    if (ostrelRow == kNotInOstrel || ostrelRow < 0) return;
    openInOfflineSpace(ostrelRow);
}

void DetectResourceViewController::rspCreatOstrelTask(const NSNotification& notification) {
    hideLoading();
    // One registration serves one answer; the next createTask makes its own.
    NSNotificationCenter::defaultCenter().removeObserver(this, kCreateNotification);
    bool mark = true;
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        mark = false;
        // This is the one error that still marks the row as having a task, although its message is
        // shown like the others. After any other error the download button stays.
        if (error->code() == 102409) mark = true;
        showOstrelCreateError(error->code(), 804);
    }
    // The list may have become shorter while the answer was on its way.
    if (!mark || !insideList(uSelectedIndex)) return;
    // Must come before the reload, because the rebuilt cell reads this flag to choose its button.
    resources()[uSelectedIndex]->bResourceDownloaded = true;
    if (auto t = table())
        t->reloadRowsAtIndexPaths({NSIndexPath::indexPathForRow(uSelectedIndex, 0)}, UITableViewRowAnimationFade);
}

void DetectResourceViewController::rspVodOpenVideo(const NSNotification& notification) {
    NSNotificationCenter::defaultCenter().removeObserver(this, kVodOpenNotification);
    hideLoading();
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        // The general text, saying that the cloud transcoding is not finished, appears only when
        // showOstrelVodOpenError reports that it did not deal with the code.
        if (!showOstrelVodOpenError(error->code())) QECommonKits::MessageBox("云端转码未完成");
        return;
    }
    // The notification is read only for an error; on success the names, addresses and start time
    // come from the shared play data.
    auto play = qe_globalClassObject<FZPlayData>();
    auto app = AppDelegate::sharedAppDelegate();
    if (app && app->objUILayer) {
        // Hands the file screen the name, size and cookies of this video before playing starts.
        // Without a file screen the video is still played.
        if (auto fileOpen = std::dynamic_pointer_cast<FileOpenViewController>(app->objUILayer->fileOpenVC)) {
            fileOpen->strFileName = play->strVideoName;
            fileOpen->ullFileSize = play->ullFileSize;
            fileOpen->strCookies = play->strCookie;
        }
    }
    auto self = std::static_pointer_cast<DetectResourceViewController>(shared_from_this());
    // Registered before vodPlay, so the closing of this player is heard, and only once even if an
    // earlier registration was left.
    NSNotificationCenter::defaultCenter().removeObserver(this, kPlayerCloseNotification);
    NSNotificationCenter::defaultCenter().addObserver(self, &DetectResourceViewController::rspOstrelVideoPlayedEnd,
                                                      kPlayerCloseNotification);
    if (auto o = opener())
        o->vodPlay(play->strNormalUrl, play->strHighUrl, play->iVideoStartTime, navigationController());
}

void DetectResourceViewController::rspOstrelVideoPlayedEnd(const NSNotification&) {
    NSNotificationCenter::defaultCenter().removeObserver(this, kPlayerCloseNotification);
    auto play = qe_globalClassObject<FZPlayData>();
    // Whole seconds, rounded down: 12.9 becomes 12. It is stored before the request that records
    // the play position; without the video logic the value is kept but nothing is sent.
    play->iVideoEndTime = static_cast<int>(std::floor(play->fVideoCurrentTime));
    auto c = centre();
    if (c && c->vodLogic) c->vodLogic->reqRecordePlayPos();
}
