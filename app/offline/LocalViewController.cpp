/*
 * Runs the local downloads screen: it lists the tasks held in FZLocalData and turns taps into
 * requests to pause, resume, remove or open them. Requests go to FZLogicLocal, and their results
 * come back as notifications that hide the loading overlay and refresh the table. While the screen
 * is visible, replies to a status query update the visible running rows in place. The one expanded
 * row is kept in stretchedIndexPath, which row height, cell contents and deletion read, so it must
 * change before the table is reloaded. Playback positions of videos are kept in the user defaults
 * under the task ID.
 */
#include "offline/LocalViewController.h"

#include <filesystem>
#include <set>

#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FileOpenViewController.h"
#include "core/FZAssistLayer.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/UIDevice_FZ.h"
#include "core/UILabel_FZ.h"
#include "nimberaSupport/FZProgressView.h"
#include "offline/FZLogicLocal.h"
#include "offline/LocalTableViewCell.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "player/FZLogicPlayer.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIImage_QEUI.h"
#include "qe_framework/UIView_QEUI.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UILocalNotification.h"
#include "ui/UITabBarController.h"

namespace {

constexpr int kStateWaiting = 0, kStateRunning = 1, kStatePaused = 2, kStateFinished = 3, kStateFailed = 4;
constexpr int64_t kEventLocalOpen = 10, kEventLocalOpenWith = 47;
constexpr int kFileTypeAudio = 5, kFileTypeVideo = 7;
// The expanded height has to clear the cell's lower buttons, which start at y 82, are 34 high and
// so end at 116.
constexpr CGFloat kRowHeight = 70, kExpandedRowHeight = 128;
constexpr const char* kCellIdentifier = "LocalTableViewCell";

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }
std::shared_ptr<FZLogicLocal> localLogic() {
    std::shared_ptr<FZLogicCenter> c = centre();
    return c ? c->localLogic : nullptr;
}
std::shared_ptr<FZModularDownload> downloadBridge() {
    std::shared_ptr<FZModularManager> m = FZSupportCore::shareSupportCore()->modularManager;
    return m ? m->downloadModular : nullptr;
}
Value rowArg(long row) { return Value(ValueArray{Value(static_cast<int64_t>(row))}); }
// The error_code overload reports failures without throwing, so a path that cannot be examined
// counts as absent.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

// Handlers are registered here, before any view exists, so those that touch the table check
// isViewLoaded first. In the replies to queries, removals, pauses and resumes, a nil parameter
// means success.
LocalViewController::LocalViewController() {
    auto& nc = NSNotificationCenter::defaultCenter();
    // A reply is dropped while bReloadRunningTaskComplete is false, which keeps one refresh from
    // starting inside another. reloadRunningTask sets the flag again at its end.
    nc.addObserver(
        this,
        [this](const NSNotification& n) {
            if (!NSNotification_FZ::parameter(n).isNil() || !bReloadRunningTaskComplete) return;
            bReloadRunningTaskComplete = false;
            reloadRunningTask();
        },
        "rspQueryDownloadStatus:");
    nc.addObserver(
        this, [this](const NSNotification& n) { rspRemoveLocalFile(n); }, kFZNotificationRspRemoveLocalFile);
    nc.addObserver(
        this, [this](const NSNotification& n) { downloadFinishedNotification(n); }, "downloadFinishedNotification:");
    nc.addObserver(
        this, [this](const NSNotification& n) { rspPauseOrResume(n, 504); }, kFZNotificationRspPauseLocalFile);
    nc.addObserver(
        this, [this](const NSNotification& n) { rspPauseOrResume(n, 505); }, kFZNotificationRspResumeLocalFile);
    nc.addObserver(
        this, [this](const NSNotification& n) { handleNetworkChange(n); }, kFZNotificationNetworkStatusChanged);
    // Running viewWillAppear again rebuilds the list, reloads the table and sends a new status
    // query. Before the view is loaded there is no table to do this on.
    nc.addObserver(
        this,
        [this](const NSNotification&) {
            if (isViewLoaded()) viewWillAppear(false);
        },
        "task_max_num_changed_notification");
    localData = qe_globalClassObject<FZLocalData>();
}

// The handlers capture a raw this pointer, so they must be gone before the object is.
LocalViewController::~LocalViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

// Gives null for an expired list or a row outside it, so callers can pass a stale button tag or -1
// and need to test just the result. An entry of the list can itself be null too.
std::shared_ptr<FZLocalCellData> LocalViewController::recordAt(long row) const {
    std::shared_ptr<FZLocalData> data = localData.lock();
    if (!data || row < 0 || static_cast<size_t>(row) >= data->marTaskList.size()) return nullptr;
    return data->marTaskList[row];
}

void LocalViewController::loadView() {
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 411));
    v->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 411));
    table->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    // shared_from_this needs a shared_ptr that already owns the controller, so this cannot move
    // into the constructor.
    table->setDataSource(std::static_pointer_cast<LocalViewController>(shared_from_this()));
    table->setDelegate(std::static_pointer_cast<LocalViewController>(shared_from_this()));
    v->addSubview(table);
    loadingView = std::make_shared<UIView>(CGRectMake(0, 0, 320, 411));
    loadingView->setBackgroundColor(UIColor::clearColor());
    // The overlay covers the table from the start. With interaction off, touches pass through it
    // to the rows; showLoadingVForOpenFile turns interaction on to block them.
    loadingView->setUserInteractionEnabled(false);
    v->addSubview(loadingView);
    tableView = table;
    setView(v);
}

void LocalViewController::viewDidLoad() {
    FZTableViewController::viewDidLoad();
    setTitle("本地空间");
    diskSpaceView = LocalDiskSpaceView::makeFromLayout();
    table->setTableHeaderView(diskSpaceView);
    const CGRect b = table->bounds();
    // Sits one table height above the content, so that pulling the list down shows the same grey
    // as the header and not the lighter background.
    auto grey = std::make_shared<UIView>(CGRectMake(0, -b.size.height, b.size.width, b.size.height));
    grey->setBackgroundColor(UIColor::colorWithRed(0.882353, 0.882353, 0.882353, 1));
    table->addSubview(grey);
    updateDiskSpaceText();
    arrowDown_ = qe_imageNamed("common_stretch_arrow_downward");
    arrowDownDown_ = qe_imageNamed("common_stretch_arrow_downward_down");
    arrowUp_ = qe_imageNamed("common_stretch_arrow_upward");
    arrowUpDown_ = qe_imageNamed("common_stretch_arrow_upward_down");
}

// getLocalFileList gives zero on success; another result shows message 501 and leaves the saved
// video positions alone.
void LocalViewController::rebuildList() {
    std::shared_ptr<FZLogicLocal> logic = localLogic();
    if (!logic) return;
    if (logic->getLocalFileList())
        FZMessageDescription::showDescriptionByCode(501);
    else
        pruneVideoPositions();  // a failed rebuild lists only part of the tasks
}

// The list is rebuilt before reloadData because the table reads its rows from it. The flag is set
// before the query goes out, otherwise the first reply would be ignored.
void LocalViewController::viewWillAppear(bool animated) {
    FZTableViewController::viewWillAppear(animated);
    rebuildList();
    updateDiskSpaceText();
    bReloadRunningTaskComplete = true;
    table->reloadData();
    updateNoFileView();
    if (std::shared_ptr<FZModularDownload> bridge = downloadBridge()) bridge->reqQueryDownloadStatus(Value());
}

// Stops the status queries and leaves the table in its plain state: editing is ended, the visible
// cells are set up again from their records, and an expanded row is closed, so the screen comes
// back with rows of normal height.
void LocalViewController::viewWillDisappear(bool animated) {
    if (std::shared_ptr<FZModularDownload> bridge = downloadBridge()) bridge->killQueryTimer();
    if (table->isEditing()) {
        table->setEditing(false, false);
        for (const auto& cell : table->visibleCells())
            if (auto* c = dynamic_cast<LocalTableViewCell*>(cell.get()))
                if (auto path = table->indexPathForCell(cell.get()))
                    if (auto record = recordAt(path->row)) modifyStateForCell(*c, *record);
    }
    if (stretchedIndexPath) {
        stretchedIndexPath.reset();
        table->reloadData();
    }
    FZTableViewController::viewWillDisappear(animated);
}

// Counts the live list, which can differ from the count the table itself holds until its next
// reload. An expired list counts as empty.
long LocalViewController::numberOfRowsInSection(UITableView*, long) {
    std::shared_ptr<FZLocalData> data = localData.lock();
    return data ? static_cast<long>(data->marTaskList.size()) : 0;
}

std::optional<CGFloat> LocalViewController::heightForRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    return stretchedIndexPath && *stretchedIndexPath == indexPath ? kExpandedRowHeight : kRowHeight;
}

// The ring's colour and radii are set just on creation, since they stay the same when a cell is
// reused. What depends on the row is set by modifyCell for new and reused cells alike.
std::shared_ptr<UITableViewCell> LocalViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                            const NSIndexPath& indexPath) {
    auto cell =
        std::dynamic_pointer_cast<LocalTableViewCell>(tableView->dequeueReusableCellWithIdentifier(kCellIdentifier));
    if (!cell) {
        cell = LocalTableViewCell::makeFromLayout();
        cell->progressV->setTrackTintColor(UIColor::clearColor());
        cell->progressV->setExcircleRadius(22);
        cell->progressV->setInnercircleRadius(17);
    }
    modifyCell(*cell, indexPath);
    return cell;
}

// Types 1 to 20 come in pairs that share an icon, hence the halving: type 5 gives index (5 - 1) /
// 2 = 2, "fileicon_music", and types 19 and 20 both give 9, the last entry. The range check keeps
// the index inside the table.
std::string LocalViewController::imageNameForFileType(int fileType) {
    static const char* const kNames[] = {"fileicon_txt", "fileicon_pic", "fileicon_music", "fileicon_mov",
                                         "fileicon_pdf", "fileicon_doc", "fileicon_xls",   "fileicon_ppt",
                                         "fileicon_zip", "fileicon_app"};
    if (fileType < 1 || fileType > 20) return "fileicon_unknow";
    return kNames[(fileType - 1) / 2];
}

std::shared_ptr<UIImage> LocalViewController::imageForFileType(int fileType) {
    if (auto it = fileTypeImages_.find(fileType); it != fileTypeImages_.end()) return it->second;
    std::shared_ptr<UIImage> image = qe_imageNamed(imageNameForFileType(fileType));
    // A picture that was not found is not cached, so it is looked up again next time.
    if (image) fileTypeImages_[fileType] = image;
    return image;
}

// Brings a new or reused cell fully in line with its row: name, icon, button targets, arrow and
// state. With no record for the row the cell is left as it was.
void LocalViewController::modifyCell(LocalTableViewCell& cell, const NSIndexPath& indexPath) {
    std::shared_ptr<FZLocalCellData> record = recordAt(indexPath.row);
    if (!record) return;
    std::string name = record->strTaskName;
    std::shared_ptr<FZAppData> app = qe_globalClassObject<FZAppData>();
    if (app->bWebStringFilterEnable) {
        ValueArray tags;
        for (const std::string& t : app->marWebStringToFilter) tags.emplace_back(t);
        name = NSString_FZ::filterWebString(name, tags);
    }
    CGRect f = cell.nameL->frame();
    // A reused cell may still have the 35-point name label of a finished task, so the height goes
    // back to one line before the text is measured.
    f.size.height = 16;
    cell.nameL->setFrame(f);
    cell.nameL->setText(name);
    cell.textLabel()->setText(name);
    cell.textLabel()->setHidden(true);
    // Just finished tasks get the taller label. It reaches from y 10 to 45 and would cover the
    // progress bar at y 34, which is hidden for finished tasks.
    if (UILabel_FZ::fz_shrink(*cell.nameL) && record->uTaskState == kStateFinished) {
        f.size.height = 35;
        cell.nameL->setFrame(f);
    }
    cell.filetypeImgV->setImage(imageForFileType(record->uTaskType));
    auto self = std::static_pointer_cast<LocalViewController>(shared_from_this());
    std::shared_ptr<UIButton> openWith = cell.openWithButton.lock();
    for (UIButton* b : {cell.stretchBtn.get(), cell.deleteBtn.get(), openWith.get()}) {
        if (!b) continue;
        // The tag carries the row to the stretch and open-with actions, so it has to be renewed
        // whenever a cell is given to another row.
        b->setTag(indexPath.row);
        // Clears the targets from the cell's former use, so that one tap does not run an action
        // several times.
        b->removeTarget(nullptr, UIControlEventTouchUpInside);
    }
    cell.stretchBtn->addTarget(self, &LocalViewController::cellStretchAction, UIControlEventTouchUpInside);
    cell.deleteBtn->addTarget(self, &LocalViewController::cellDeleteAction, UIControlEventTouchUpInside);
    if (openWith) openWith->addTarget(self, &LocalViewController::cellOpenWithAction, UIControlEventTouchUpInside);
    const bool expanded = stretchedIndexPath && *stretchedIndexPath == indexPath;
    cell.stretchBtn->setImage(expanded ? arrowUp_ : arrowDown_, UIControlStateNormal);
    cell.stretchBtn->setImage(expanded ? arrowUpDown_ : arrowDownDown_, UIControlStateHighlighted);
    // Without the arrow picture a text arrow stands in, so the button can still be found.
    if (!cell.stretchBtn->imageForState(UIControlStateNormal))
        cell.stretchBtn->setTitle(expanded ? "︿" : "﹀", UIControlStateNormal);
    modifyStateForCell(cell, *record);
    CGRect line = cell.separateLineImgV->frame();
    // Keeps the line on the cell's lower edge: with a height of 70 and a 1-point line, y is 69.
    line.origin.y = cell.frame().size.height - line.size.height;
    cell.separateLineImgV->setFrame(line);
}

// Sets the parts of the cell that depend on the task's state. It is apart from modifyCell so that
// status replies and edit changes can refresh a visible cell without reloading its row.
void LocalViewController::modifyStateForCell(LocalTableViewCell& cell, const FZLocalCellData& data) {
    const std::string total = fz_stringWithFileSize(data.ullTaskFileSize);
    std::string done;
    if (data.uTaskState != kStateFinished) {
        cell.localProgressView->setHidden(false);
        // A size of zero, as for a task whose length is not known yet, gives 0 and avoids a
        // division by zero. Multiplying first keeps the fraction from being lost: 700 of 1500
        // bytes gives 70000 / 1500 = 46, so the bar gets 0.46.
        const uint64_t percent =
            data.ullTaskFileSize == 0 ? 0 : data.ullTaskDownloadedSize * 100 / data.ullTaskFileSize;
        cell.localProgressView->setProgress(static_cast<float>(percent) / 100.0f);
        done = fz_stringWithFileSize(data.ullTaskDownloadedSize);
    }
    // Shared by the waiting, paused and failed states: the word takes the place of the percent
    // labels and is also appended to the sizes, as in "done/total | word".
    auto stateWord = [&](const char* word) {
        cell.downloadStateL->setHidden(false);
        cell.downloadStateL->setText(word);
        cell.percentL->setHidden(true);
        cell.percentSympolL->setHidden(true);
        cell.sizeL->setText(done + "/" + total + " | " + word);
    };
    switch (data.uTaskState) {
        case kStateWaiting:
            stateWord("等待");
            break;
        case kStateRunning: {
            cell.downloadStateL->setHidden(true);
            cell.percentL->setHidden(false);
            cell.percentSympolL->setHidden(false);
            std::string speed = fz_stringWithFileSize(data.uTaskDownloadSpeed) + "/s";
            // For these tasks the second speed is appended in brackets, in the form "a/s(+b/s)",
            // and not added to the first.
            if (data.bIsOstrelTask) speed += "(+" + fz_stringWithFileSize(data.uOstrelDownloadSpeed) + "/s)";
            cell.sizeL->setText(done + "/" + total + " | " + speed);
            break;
        }
        case kStatePaused:
            stateWord("暂停");
            break;
        case kStateFinished:
            cell.progressV->setHidden(true);
            cell.percentL->setHidden(true);
            cell.percentSympolL->setHidden(true);
            cell.downloadStateL->setHidden(true);
            cell.localProgressView->setHidden(true);
            cell.sizeL->setText(total);
            break;
        case kStateFailed:
            stateWord("失败");
            break;
        default:
            break;
    }
    const bool finished = data.uTaskState == kStateFinished;
    if (std::shared_ptr<UIButton> openWith = cell.openWithButton.lock()) openWith->setHidden(!finished);
    CGRect f = cell.deleteBtn->frame();
    // With both buttons shown, open-with spans 52 to 128 and delete 212 to 288. Without open-with,
    // delete moves to 132 to 208, the middle of that same span.
    f.origin.x = finished ? 212 : 132;
    cell.deleteBtn->setFrame(f);
}

// Checks the row against the table's own count, so a row the table does not have yet, or no longer
// has, is ignored.
void LocalViewController::reloadRow(long row) {
    if (row < 0 || row >= table->numberOfRowsInSection(0)) return;
    table->reloadRowsAtIndexPaths({NSIndexPath::indexPathForRow(row, 0)}, UITableViewRowAnimationNone);
}

void LocalViewController::showFileMissingAlert() {
    lastAlert_ = std::make_shared<UIAlertView>("提示", "该文件已不存在", nullptr, "确定", std::vector<std::string>{});
    lastAlert_->show();
}

// A tap does what the state allows: waiting and running tasks are paused, paused and failed ones
// resumed, and finished ones opened. Pause and resume are just requested here; the overlay stays
// until rspPauseOrResume hides it.
void LocalViewController::didSelectRowAtIndexPath(UITableView*, const NSIndexPath& indexPath) {
    const long row = indexPath.row;
    std::shared_ptr<FZLocalCellData> record = recordAt(row);
    std::shared_ptr<FZLogicLocal> logic = localLogic();
    if (!record) {
        FZMessageDescription::showDescriptionByCode(502);
    } else if (record->uTaskState == kStateWaiting || record->uTaskState == kStateRunning) {
        if (logic) logic->reqPauseLocalFile(rowArg(row));
        showLoadingVForOpenFile("操作中");
    } else if (record->uTaskState == kStatePaused || record->uTaskState == kStateFailed) {
        std::shared_ptr<FZAssistLayer> assist = FZSupportCore::shareSupportCore()->assistLayer;
        // With mobile-data protection on and network status 2, the resume request is not sent and
        // the protection alert is shown instead.
        if (qe_globalClassObject<FZAppData>()->b3GProtected && assist && assist->networkStatus() == 2) {
            if (std::shared_ptr<FZUILayer> layer = AppDelegate::sharedUILayer()) layer->show3GProtectedAlert();
        } else {
            if (logic) logic->reqResumeLocalFile(rowArg(row));
            showLoadingVForOpenFile("操作中");
        }
    } else if (record->uTaskState == kStateFinished) {
        // The row index is stored before report is called. The event is reported even when the
        // file then turns out to be missing.
        qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(row);
        if (std::shared_ptr<FZLogicCenter> c = centre(); c && c->reportLogic) c->reportLogic->report(kEventLocalOpen);
        if (fileExists(record->strTaskPath))
            openFileWithData(*record, indexPath);
        else
            showFileMissingAlert();
    }
    reloadRow(row);
}

// Hands a finished file to the shared FileOpenViewController. Videos first get their data and
// saved position placed in FZPlayData, audio files just their name, and type 0 is refused with
// message 506.
void LocalViewController::openFileWithData(const FZLocalCellData& data, const NSIndexPath& indexPath) {
    if (data.uTaskType == 0) {
        FZMessageDescription::showDescriptionByCode(506);
        return;
    }
    // Remembered so that rspLocalPlayVideoEnd knows which task the playback position belongs to; 0
    // means none.
    openningTaskId = data.uTaskID;
    std::shared_ptr<FZPlayData> play = qe_globalClassObject<FZPlayData>();
    if (data.uTaskType == kFileTypeVideo) {
        const ValueDictionary positions =
            NSUserDefaults::standardUserDefaults()->dictionaryForKey(kLocalVideoRecordeKey);
        const auto found = positions.find(std::to_string(data.uTaskID));
        // A task without a saved position starts at 0.
        const int start = found == positions.end() ? 0 : static_cast<int>(found->second.integerValue());
        // Removing the observer first keeps a single registration when a second video is opened
        // before a close notification came. Two registrations would run the handler twice.
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPlayerClose);
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspLocalPlayVideoEnd(n); }, kFZNotificationPlayerClose);
        // Clears what an earlier playback left behind, so it has to come before the assignments.
        play->resetProperties();
        play->strVideoName = data.strTaskName;
        play->ullFileSize = data.ullTaskFileSize;
        play->iVideoStartTime = start;
        play->strGcid = data.strGcid;
        play->strCid = data.strCID;
        play->iPlayType = 1;
        play->strLocalUrl = data.strTaskPath;
        play->movieType = 1;
    } else if (data.uTaskType == kFileTypeAudio) {
        play->resetProperties();
        play->strVideoName = data.strTaskName;
    }
    std::shared_ptr<FZUILayer> layer = AppDelegate::sharedUILayer();
    auto opener = std::dynamic_pointer_cast<FileOpenViewController>(layer ? layer->fileOpenVC : nullptr);
    if (!opener) return;
    // The anchor stays at the origin when the row has no cell, for instance because it has
    // scrolled out of sight.
    CGPoint anchor{0, 0};
    if (auto cell = table->cellForRowAtIndexPath(indexPath))
        anchor = CGPointMake(cell->frame().size.width / 2, cell->frame().size.height / 2);
    // The opener's fields are filled in before fileOpenWithStrURL, which starts the opening.
    opener->strFileName = data.strTaskName;
    opener->ullFileSize = data.ullTaskFileSize;
    opener->rectOptionsView = CGRectMake(anchor.x, anchor.y, 1, 1);
    opener->optionsSuperview = layer->rootVC && layer->rootVC->isViewLoaded() ? layer->rootVC->view() : view();
    opener->fileOpenWithStrURL(data.strTaskPath, data.uTaskType, 0);
}

// Saves where playback stopped under the task ID, then forgets the task and the registration, so a
// further close notification does not overwrite the entry. The stored dictionary is read again and
// one key replaced, which keeps the positions of other videos. The cast drops fractions: 83.7 is
// saved as 83.
void LocalViewController::rspLocalPlayVideoEnd(const NSNotification&) {
    if (openningTaskId != 0) {
        NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPlayerClose);
        auto defaults = NSUserDefaults::standardUserDefaults();
        ValueDictionary positions = defaults->dictionaryForKey(kLocalVideoRecordeKey);
        positions[std::to_string(openningTaskId)] =
            Value(static_cast<int64_t>(qe_globalClassObject<FZPlayData>()->fVideoCurrentTime));
        defaults->setObject(Value(std::move(positions)), kLocalVideoRecordeKey);
    }
    openningTaskId = 0;
}

void LocalViewController::pruneVideoPositions() {
    // Positions of tasks no longer listed would stay for ever: each rebuild
    // and each removal keeps only the entries of the listed tasks.
    std::shared_ptr<FZLocalData> data = localData.lock();
    // An expired list says nothing about which tasks exist, so nothing is removed. An existing but
    // empty list does clear the saved positions.
    if (!data) return;
    auto defaults = NSUserDefaults::standardUserDefaults();
    ValueDictionary positions = defaults->dictionaryForKey(kLocalVideoRecordeKey);
    if (positions.empty()) return;
    std::set<std::string> listed;
    for (const auto& record : data->marTaskList)
        if (record) listed.insert(std::to_string(record->uTaskID));
    bool changed = false;
    for (auto it = positions.begin(); it != positions.end();) {
        if (listed.count(it->first) == 0) {
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
            // With tasks 12 and 15 listed and positions for 12 and 13, the entry for 13 goes.
            it = positions.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // The defaults are written just when an entry was removed.
    if (changed) defaults->setObject(Value(std::move(positions)), kLocalVideoRecordeKey);
}

// Keeps at most one row expanded. Tapping the open row closes it, tapping another moves the
// expansion there, and with none open the tapped row opens and is scrolled into view. In each case
// stretchedIndexPath changes before the reload, because heightForRowAtIndexPath and modifyCell
// read it.
void LocalViewController::cellStretchAction(UIButton* sender) {
    const long row = sender ? sender->tag() : -1;
    if (row < 0 || row >= table->numberOfRowsInSection(0)) return;
    const NSIndexPath tapped = NSIndexPath::indexPathForRow(row, 0);
    if (stretchedIndexPath && *stretchedIndexPath == tapped) {
        stretchedIndexPath.reset();
        reloadRow(row);
    } else if (stretchedIndexPath) {
        const NSIndexPath former = *stretchedIndexPath;
        stretchedIndexPath = tapped;
        // When the open row lies directly below the tapped one, the two are reloaded one after the
        // other, lower row first: with row 3 open and row 2 tapped, 3 closes and then 2 opens.
        // Other pairs go into one call.
        if (former.row == row + 1) {
            reloadRow(former.row);
            reloadRow(row);
        } else {
            std::vector<NSIndexPath> both{former, tapped};
            // The former row may lie past the end if the list became shorter, and a reload must
            // not name a row the table lacks.
            if (former.row >= table->numberOfRowsInSection(0)) both = {tapped};
            table->reloadRowsAtIndexPaths(both, UITableViewRowAnimationNone);
        }
    } else {
        stretchedIndexPath = tapped;
        reloadRow(row);
        table->scrollToRowAtIndexPath(tapped, UITableViewScrollPositionNone, true);
    }
}

// The sender is not needed: the delete button can be seen just in the expanded row, so the
// confirmation takes the row from stretchedIndexPath.
void LocalViewController::cellDeleteAction(UIButton*) {
    deleteSheet_ = std::make_shared<UIActionSheet>("确定删除此任务吗？",
                                                   std::static_pointer_cast<LocalViewController>(shared_from_this()),
                                                   "取消", "确定", std::vector<std::string>{});
    // The sheet goes over the root view when that is loaded, otherwise over this screen's own
    // view.
    UIView* over = view().get();
    if (std::shared_ptr<FZUILayer> layer = AppDelegate::sharedUILayer();
        layer && layer->rootVC && layer->rootVC->isViewLoaded())
        over = layer->rootVC->view().get();
    deleteSheet_->showInView(over);
}

void LocalViewController::clickedButtonAtIndex(UIActionSheet* actionSheet, long buttonIndex) {
    if (!actionSheet || buttonIndex != actionSheet->destructiveButtonIndex()) return;
    // The list may have changed while the sheet was open, so the row is checked again, against the
    // live list and not the table's count.
    if (!stretchedIndexPath || stretchedIndexPath->row >= numberOfRowsInSection(table.get(), 0)) return;
    showLoadingVForOpenFile("删除中");
    // Removal is finished in rspRemoveLocalFile, which hides the overlay and refreshes the table.
    if (std::shared_ptr<FZLogicLocal> logic = localLogic()) logic->reqRemoveLocalFile(rowArg(stretchedIndexPath->row));
}

void LocalViewController::cellOpenWithAction(UIButton* sender) {
    // A null sender becomes row -1, for which recordAt gives null. Past the next check the sender
    // is therefore known to be valid, and its tag can be read again below.
    std::shared_ptr<FZLocalCellData> record = recordAt(sender ? sender->tag() : -1);
    if (!record) return;
    if (!fileExists(record->strTaskPath)) {
        showFileMissingAlert();
        return;
    }
    if (record->uTaskState != kStateFinished) return;
    // Held in a member so that the controller outlives this call while its options are on screen.
    quickLookVC = std::make_shared<QuickLookController>();
    std::shared_ptr<FZUILayer> layer = AppDelegate::sharedUILayer();
    UIView* over = layer && layer->rootVC && layer->rootVC->isViewLoaded() ? layer->rootVC->view().get() : view().get();
    const bool shown = quickLookVC->presentOptionsWithPath(record->strTaskPath, CGRect{}, over);
    std::shared_ptr<FZReportData> report = qe_globalClassObject<FZReportData>();
    report->iActionFileIndex = static_cast<int>(sender->tag());
    report->lResult = shown ? 1 : 0;
    if (std::shared_ptr<FZLogicCenter> c = centre(); c && c->reportLogic) c->reportLogic->report(kEventLocalOpenWith);
}

void LocalViewController::rspRemoveLocalFile(const NSNotification& n) {
    // The overlay goes away on failure as well; otherwise it would go on blocking the table.
    hideLoadingVforOpenFile();
    if (!NSNotification_FZ::parameter(n).isNil()) {
        FZMessageDescription::showDescriptionByCode(503);
        return;
    }
    if (std::shared_ptr<FZUILayer> layer = AppDelegate::sharedUILayer()) layer->fz_playSounds(1);
    pruneVideoPositions();  // the list was rebuilt without the removed task
    // Removing a row shifts those below it, so a kept index would expand, and offer for deletion,
    // a different task.
    stretchedIndexPath.reset();
    if (!isViewLoaded()) return;
    table->reloadData();
    updateNoFileView();
}

// Serves both replies, which differ just in the message shown on failure: 504 for pause and 505
// for resume. Success reloads the whole table, as several tasks may have changed state.
void LocalViewController::rspPauseOrResume(const NSNotification& n, int32_t failureCode) {
    hideLoadingVforOpenFile();
    if (!NSNotification_FZ::parameter(n).isNil()) {
        FZMessageDescription::showDescriptionByCode(failureCode);
        return;
    }
    if (isViewLoaded()) table->reloadData();
}

// Here the parameter is the finished task's row and not an error.
void LocalViewController::downloadFinishedNotification(const NSNotification& n) {
    const int64_t row = NSNotification_FZ::parameter(n).integerValue();
    if (isViewLoaded()) {
        // Reloading a single row needs the table and the list to agree on the number of rows. If
        // the list has changed since the last reload, the whole table is loaded again.
        if (table->numberOfRowsInSection(0) == numberOfRowsInSection(table.get(), 0))
            reloadRow(static_cast<long>(row));
        else
            table->reloadData();
    }
    if (std::shared_ptr<FZUILayer> layer = AppDelegate::sharedUILayer()) layer->fz_playSounds(2);
    if (std::shared_ptr<FZLocalCellData> record = recordAt(static_cast<long>(row)))
        presentDownloadFinishLocalNotificationWith(record->strTaskName);
}

void LocalViewController::presentDownloadFinishLocalNotificationWith(const std::string& fileName) {
    std::shared_ptr<UIApplication> app = UIApplication::sharedApplication();
    // While the app is active the updated row and the sound are enough, so the system notification
    // is left out.
    if (!app || app->applicationState() == UIApplicationStateActive) return;
    auto note = std::make_shared<UILocalNotification>();
    note->alertBody = fileName + " 已下载完成，点击查看";
    note->hasAction = true;
    note->alertAction = "查看";
    app->presentLocalNotificationNow(note);
}

// Refreshes the cells of running tasks directly, so that frequent status replies do not reload
// rows. Rows outside the visible area give no cell and are skipped; they are set up from their
// record when they scroll in.
void LocalViewController::reloadRunningTask() {
    std::shared_ptr<FZLocalData> data = localData.lock();
    if (isViewLoaded() && data) {
        if (table->indexPathsForVisibleRows().size() < 2) table->reloadData();
        for (int32_t row : data->marRunningTaskIndexList) {
            std::shared_ptr<FZLocalCellData> record = recordAt(row);
            if (!record) continue;
            auto cell = std::dynamic_pointer_cast<LocalTableViewCell>(
                table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)));
            if (cell) modifyStateForCell(*cell, *record);
        }
    }
    // Set even when nothing could be refreshed, since later replies would otherwise be dropped.
    bReloadRunningTaskComplete = true;
}

// Acts when the network changes to status 2, the value the resume check treats as mobile data.
// Tasks are paused first and the user is asked afterwards, so nothing is meant to load while the
// question is open.
void LocalViewController::handleNetworkChange(const NSNotification&) {
    std::shared_ptr<FZAssistLayer> assist = FZSupportCore::shareSupportCore()->assistLayer;
    if (!assist || assist->networkStatus() != 2) return;
    // Only with the mobile-data protection on are the tasks paused; the
    // question is then asked whenever something was paused, so that no
    // task stays paused without the user being asked.
    if (!qe_globalClassObject<FZAppData>()->b3GProtected) return;
    std::shared_ptr<FZLogicLocal> logic = localLogic();
    if (!logic) return;
    logic->pasueAllRunningTask();
    // With no running or waiting task IDs there is nothing to continue, so no question is asked.
    if (logic->runningTaskIds.empty() && logic->waittingTaskIds.empty()) return;
    QECommonKits::MessageBox("", "当前为3G网络，是否继续下载?", k3GNetworkTag,
                             std::static_pointer_cast<LocalViewController>(shared_from_this()), {"暂停", "继续"});
}

// The tag separates this question from other alerts. Index 1 is the second title, "continue"; for
// the first, the tasks simply stay paused, as handleNetworkChange has already paused them.
void LocalViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (!alertView || alertView->tag() != k3GNetworkTag || buttonIndex != 1) return;
    if (std::shared_ptr<FZLogicLocal> logic = localLogic()) logic->resumeAllRunningTask();
}

// Does nothing on an empty list. After switching the mode, the visible cells are set up again from
// their records.
void LocalViewController::editAction() {
    if (numberOfRowsInSection(table.get(), 0) == 0) return;
    table->setEditing(!table->isEditing(), true);
    for (const auto& cell : table->visibleCells())
        if (auto* c = dynamic_cast<LocalTableViewCell*>(cell.get()))
            if (auto path = table->indexPathForCell(cell.get()))
                if (auto record = recordAt(path->row)) modifyStateForCell(*c, *record);
}

void LocalViewController::updateDiskSpaceText() {
    // The header is created in viewDidLoad, so before that there is no label to fill.
    if (!diskSpaceView) return;
    diskSpaceView->diskSpaceL->setText("剩余 " + fz_stringWithFileSize(UIDevice_FZ::getFreeDiskSpace()) + " / 总空间 " +
                                       fz_stringWithFileSize(UIDevice_FZ::getTotalDiskSpace()));
}

// Keeps at most one placeholder: it is removed as soon as there are rows, and left in place when
// the list is still empty. Call it after the list has changed, because it counts the live list.
void LocalViewController::updateNoFileView() {
    if (numberOfRowsInSection(table.get(), 0) > 0) {
        if (nofileView) nofileView->removeFromSuperview();
        nofileView.reset();
        return;
    }
    if (nofileView) return;
    nofileView = std::make_shared<UIView>(table->bounds());
    nofileView->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    auto text = std::make_shared<UILabel>(CGRectMake(0, 160, 320, 24));
    text->setText("还没有下载任务");
    text->setTextAlignment(NSTextAlignmentCenter);
    text->setTextColor(UIColor::colorWithRed(0.55, 0.55, 0.55, 1));
    text->setBackgroundColor(UIColor::clearColor());
    nofileView->addSubview(text);
    table->addSubview(nofileView);
}

// Puts the text on the overlay and makes it take touches, so that no row can be tapped while a
// request is pending. The overlay is created in loadView, hence the check. hideLoadingVforOpenFile
// has to follow, or the table stays blocked.
void LocalViewController::showLoadingVForOpenFile(const std::string& text) {
    if (!isViewLoaded()) return;
    qe_showLoadingViewWithText(loadingView.get(), text);
    loadingView->setUserInteractionEnabled(true);
}

void LocalViewController::hideLoadingVforOpenFile() {
    if (!isViewLoaded()) return;
    qe_hideLoadingView(loadingView.get());
    // Lets touches through to the table again; the transparent overlay itself stays in place.
    loadingView->setUserInteractionEnabled(false);
}
