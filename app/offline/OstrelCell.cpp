/*
 * Builds a 320 by 70 point table row in code and refills it each time it is configured.
 * registerInterfaceFile supplies the builder that creates the subviews, cellFromNib obtains a cell
 * from it through the bundle, and configureForTableView picks one of two fillers by the type of
 * the table's data source. Both fillers wire the buttons, reset what is hidden, call fillCommon
 * for the texts and pictures, and finish with layoutButtonsForVisibleCount. The subviews must
 * exist before a cell is configured, because the fillers use them without a null test.
 */
#include "offline/OstrelCell.h"

#include <cstdio>
#include <vector>

#include "core/FZAppData.h"
#include "core/FZOstrelData.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/UILabel_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/UIView_x.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITableView.h"

namespace {

// The state values are powers of two, but the code compares uTaskState with them for equality, so
// a combination of two would match none of them.
constexpr int kStateWaiting = 1;
constexpr int kStateDownloading = 2;
constexpr int kStatePaused = 4;
constexpr int kStateFinished = 8;
constexpr int kStateFailed = 16;
constexpr int kStateExpired = 32;
constexpr int kStateDeleted = 64;
constexpr int kTaskTypeBitTorrent = 5;

// The row of action buttons that an expanded row shows under the name.
constexpr float kButtonTop = 78;
// With its top at 78 a button ends at 78 + 40 = 118, so a row has to be at least 118 points high
// to show it whole.
constexpr CGSize kButtonSize{56, 40};

// Takes components from 0 to 255. Dividing by 255.0 instead of 255 keeps the fraction: 60 gives
// about 0.235, where integer division would give 0.
std::shared_ptr<UIColor> rgb(int r, int g, int b) { return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1); }

std::shared_ptr<UILabel> label(CGRect frame, float fontSize, const std::shared_ptr<UIColor>& colour) {
    auto l = std::make_shared<UILabel>(frame);
    l->setBackgroundColor(UIColor::clearColor());
    l->setFont(UIFont::systemFontOfSize(fontSize));
    l->setTextColor(colour);
    return l;
}

// The x passed in is only the starting place; layoutButtonsForVisibleCount moves the renewal,
// retrieval, re-creation and deletion buttons later, while top and size stay fixed.
std::shared_ptr<UIButton> actionButton(float x, const char* title) {
    auto b = std::make_shared<UIButton>(CGRect{{x, kButtonTop}, kButtonSize});
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(rgb(60, 60, 60), UIControlStateNormal);
    b->setTitleColor(rgb(25, 112, 218), UIControlStateHighlighted);
    b->titleLabel()->setFont(UIFont::systemFontOfSize(13));
    b->setBackgroundColor(rgb(228, 228, 228));
    return b;
}

// The cloud state's text; "" for a finished task and for any value outside
// the known states (their detail line shows the days kept instead).
std::string stateText(int state) {
    switch (state) {
        case kStateWaiting:
            return "云端等待下载";
        case kStateDownloading:
            return "云端下载中";
        case kStatePaused:
            return "云端暂停中";
        case kStateFailed:
            return "云端下载失败";
        case kStateExpired:
            return "已过期";
        case kStateDeleted:
            return "云端已删除";
        default:
            return "";
    }
}

}  // namespace

void OstrelCell::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto c = std::make_shared<OstrelCell>();
        // The frame comes first, since the content view's frame and awakeFromNib both read the
        // cell's bounds.
        c->setFrame(CGRect{{0, 0}, {320, kRowHeight}});
        c->contentView()->setFrame(c->bounds());
        // The action buttons start at y 78, below the 70 points of a collapsed row. Clipping keeps
        // them out of the next row until this one is made taller.
        c->setClipsToBounds(true);
        c->contentView()->setClipsToBounds(true);
        c->fileTypeIV = std::make_shared<UIImageView>(CGRect{{12, 13}, {44, 44}});
        c->filenameLb = label(CGRect{{64, 12}, {212, kNameOneLineHeight}}, 14, rgb(40, 40, 40));
        c->filenameLb->setNumberOfLines(2);
        c->detailLb = label(CGRect{{64, 46}, {212, 14}}, 11, rgb(128, 128, 128));
        c->fileSizeLb = label(CGRect{{64, 46}, {90, 14}}, 11, rgb(128, 128, 128));
        c->fileSizeLb->setHidden(true);
        c->stateLb = label(CGRect{{160, 46}, {116, 14}}, 11, rgb(128, 128, 128));
        c->stateLb->setHidden(true);
        c->stretchBtn = std::make_shared<UIButton>(CGRect{{276, 15}, {40, 40}});
        c->seperator = std::make_shared<UIImageView>(CGRect{{0, kRowHeight - 1}, {320, 1}});
        c->seperator->setBackgroundColor(rgb(214, 214, 214));
        c->renewalBtn = actionButton(24, "续期");
        c->downloadBtn = actionButton(132, "取回");
        c->redownloadBtn = actionButton(52, "重新下载");
        c->deleteBtn = actionButton(240, "删除");
        // The order here is the stacking order, so the separator, added last, is drawn above the
        // other subviews.
        for (const auto& v : std::vector<std::shared_ptr<UIView>>{
                 c->fileTypeIV, c->filenameLb, c->detailLb, c->fileSizeLb, c->stateLb, c->stretchBtn, c->renewalBtn,
                 c->downloadBtn, c->redownloadBtn, c->deleteBtn, c->seperator}) {
            c->contentView()->addSubview(v);
        }
        c->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{c};
    });
}

// Registers the builder before loading, so callers need no set-up call of their own. The result is
// null when the bundle yields no object or the first one is not an OstrelCell.
std::shared_ptr<OstrelCell> OstrelCell::cellFromNib() {
    registerInterfaceFile();
    auto objects = NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<OstrelCell>(objects.front());
}

// Called by the builder once the frame is set, because the selected background takes its size from
// the bounds. The picture inside it has the fixed size of a collapsed row.
void OstrelCell::awakeFromNib() {
    contentView()->setBackgroundColor(UIColor::colorWithRed(241 / 255.0, 241 / 255.0, 241 / 255.0, 1));
    auto selected = std::make_shared<UIView>(bounds());
    auto picture = std::make_shared<UIImageView>(CGRect{{0, 0}, {320, 70}});
    picture->setBackgroundColor(UIColor::clearColor());
    picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_69.png"));
    selected->addSubview(picture);
    setSelectedBackgroundView(selected);
}

void OstrelCell::configureForTableView(UITableView* tableView, const std::shared_ptr<FZOstrelCellData>& dataObject,
                                       const NSIndexPath& indexPath) {
    // The data source's type decides the variant, so the table must have its data source set
    // before it asks for cells. With no table or another kind of source, the texts and buttons
    // stay as they were.
    auto source = tableView ? tableView->dataSource() : nullptr;
    if (std::dynamic_pointer_cast<OstrelListCellOwner>(source)) {
        configureForOstrelTableView(tableView, dataObject, indexPath);
    } else if (std::dynamic_pointer_cast<OstrelSubFileCellOwner>(source)) {
        configureForOstrelBTTableView(tableView, dataObject, indexPath);
    }
    // The height goes back to one line first, because a reused cell may still have the 35 points
    // of an earlier long name. This has to follow the fillers, which set the text being measured.
    UIView_x::setHeight(*filenameLb, kNameOneLineHeight);
    if (UILabel_FZ::fz_shrink(*filenameLb)) UIView_x::setHeight(*filenameLb, kNameTwoLinesHeight);
    UIView_x::setBottom(*seperator, UIView_x::height(*this));
}

// Runs after the caller has checked task and owner. It touches no action button, so each variant
// decides for itself which ones to show.
std::string OstrelCell::fillCommon(const FZOstrelCellData& task, const std::optional<NSIndexPath>& stretched,
                                   const NSIndexPath& indexPath) {
    // The name, without the listed site tags when the filter is on; the
    // stored name stays as it is. The hidden text label carries it for the
    // list's long-press tip.
    std::string name = task.strTaskName;
    if (auto app = qe_globalClassObject<FZAppData>(); app && app->bWebStringFilterEnable) {
        ValueArray tags;
        for (const auto& t : app->marWebStringToFilter) tags.emplace_back(t);
        name = NSString_FZ::filterWebString(name, tags);
    }
    filenameLb->setText(name);
    textLabel()->setText(name);
    textLabel()->setHidden(true);

    const std::string state = stateText(task.uTaskState);
    if (!state.empty()) {
        detailLb->setText(fz_stringWithFileSize(task.ullTaskSize) + "  |  " + state);
    } else {
        // In UTF-8 the three characters take 9 bytes, a 32-bit int at most 11 and the terminator
        // 1, so 21 of the 48 bytes suffice.
        char days[48];
        std::snprintf(days, sizeof days, "保留%d天", static_cast<int>(task.uLeftDays));
        detailLb->setText(days);
    }

    // A BitTorrent task gets its own icon whatever its iFileType says; for other tasks the file
    // type picks the picture.
    const bool bt = task.uTaskType == kTaskTypeBitTorrent;
    fileTypeIV->setImage(UIImage::imageNamed(bt ? std::string("fileicon_bt.png")
                                                : QECommonKits_FZ::imageNameForFileType(task.iFileType)));

    // When no row is expanded the optional is empty and the arrow points down. Section and row
    // must both match for it to point up.
    const bool up = stretched && *stretched == indexPath;
    stretchBtn->setBackgroundImage(
        UIImage::imageNamed(up ? "common_stretch_arrow_upward.png" : "common_stretch_arrow_downward.png"),
        UIControlStateNormal);
    stretchBtn->setBackgroundImage(
        UIImage::imageNamed(up ? "common_stretch_arrow_upward_down.png" : "common_stretch_arrow_downward_down.png"),
        UIControlStateHighlighted);
    return state;
}

void OstrelCell::configureForOstrelTableView(UITableView* tableView,
                                             const std::shared_ptr<FZOstrelCellData>& dataObject,
                                             const NSIndexPath& indexPath) {
    // The owner is looked up again here because the method can also be called directly. Without an
    // owner or a task it returns before changing anything.
    auto owner = tableView ? std::dynamic_pointer_cast<OstrelListCellOwner>(tableView->dataSource()) : nullptr;
    if (!owner || !dataObject) return;
    // Wiring: each button's tag is the row; the previous row's targets go.
    const std::pair<UIButton*, void (OstrelListCellOwner::*)(UIButton*)> wiring[] = {
        {stretchBtn.get(), &OstrelListCellOwner::cellStretchAction},
        {renewalBtn.get(), &OstrelListCellOwner::cellRenewalAction},
        {downloadBtn.get(), &OstrelListCellOwner::cellDownloadAction},
        {deleteBtn.get(), &OstrelListCellOwner::cellDeleteAction},
        {redownloadBtn.get(), &OstrelListCellOwner::cellRedownloadAction},
    };
    // Passing null as the target clears all targets for this event. Without that, a reused cell
    // would pile up registrations. The tag carries the row alone, not the section.
    for (const auto& [button, action] : wiring) {
        button->setTag(indexPath.row);
        button->removeTarget(nullptr, UIControlEventTouchUpInside);
        button->addTarget(owner, action, UIControlEventTouchUpInside);
    }
    // A reused cell keeps no button of its previous task.
    renewalBtn->setHidden(true);
    downloadBtn->setHidden(true);
    redownloadBtn->setHidden(true);
    deleteBtn->setHidden(false);
    stretchBtn->setHidden(false);

    const FZOstrelCellData& task = *dataObject;
    fillCommon(task, owner->stretchedIndexPath(), indexPath);
    if (task.uTaskState == kStateFinished) {
        renewalBtn->setHidden(false);
        downloadBtn->setHidden(false);
    } else if (task.uTaskState == kStateExpired) {
        redownloadBtn->setHidden(false);
    }
    // A whole BitTorrent task is not retrieved from this list.
    const bool bt = task.uTaskType == kTaskTypeBitTorrent;
    // This must come after the state test above, which has just shown the button for a finished
    // task.
    if (bt) downloadBtn->setHidden(true);

    // Counts the visible action buttons, with deletion always among them. A finished ordinary task
    // has 3, a finished BitTorrent task 2 (renewal and deletion), an expired one 2 (re-creation
    // and deletion), and any other state 1.
    unsigned count = 1;
    if (task.uTaskState == kStateFinished) {
        count = bt ? 2 : 3;
    } else if (task.uTaskState == kStateExpired) {
        count = 2;
    }
    layoutButtonsForVisibleCount(count);
}

void OstrelCell::configureForOstrelBTTableView(UITableView* tableView,
                                               const std::shared_ptr<FZOstrelCellData>& dataObject,
                                               const NSIndexPath& indexPath) {
    auto owner = tableView ? std::dynamic_pointer_cast<OstrelSubFileCellOwner>(tableView->dataSource()) : nullptr;
    // Nothing is rewired or hidden when the owner or the task is missing.
    if (!owner || !dataObject) return;
    const std::pair<UIButton*, void (OstrelSubFileCellOwner::*)(UIButton*)> wiring[] = {
        {stretchBtn.get(), &OstrelSubFileCellOwner::cellStretchAction},
        {downloadBtn.get(), &OstrelSubFileCellOwner::cellDownloadAction},
    };
    for (const auto& [button, action] : wiring) {
        button->setTag(indexPath.row);
        button->removeTarget(nullptr, UIControlEventTouchUpInside);
        button->addTarget(owner, action, UIControlEventTouchUpInside);
    }
    // Only the retrieval of a finished sub-file is offered here.
    for (const auto& other : {renewalBtn, redownloadBtn, deleteBtn})
        other->removeTarget(nullptr, UIControlEventTouchUpInside);
    // Shown again on each fill, since the layout step below may have hidden it for the previous
    // sub-file in this cell.
    stretchBtn->setHidden(false);
    renewalBtn->setHidden(true);
    downloadBtn->setHidden(true);
    redownloadBtn->setHidden(true);
    deleteBtn->setHidden(true);

    const FZOstrelCellData& task = *dataObject;
    fillCommon(task, owner->stretchedIndexPath(), indexPath);
    const bool finished = task.uTaskState == kStateFinished;
    if (finished) downloadBtn->setHidden(false);
    // An unfinished sub-file offers no action, so a count of 0 hides the expand button too. With
    // 1, only the hidden deletion button is moved; retrieval stays at x 132, where the builder put
    // it.
    layoutButtonsForVisibleCount(finished ? 1 : 0);
}

void OstrelCell::layoutSubviews() {
    UITableViewCell::layoutSubviews();
    // The outlets are null until the builder fills them, hence the test. The content view's height
    // is read after the base class has laid it out.
    if (seperator) UIView_x::setBottom(*seperator, UIView_x::height(*contentView()));
}

// Sets positions only, apart from 0; the callers must already have shown or hidden the buttons.
// The places keep a group centred in 320 points: one 56 point button at 132 leaves 132 on each
// side, two leave 52, and three leave 24.
void OstrelCell::layoutButtonsForVisibleCount(unsigned count) {
    switch (count) {
        case 0:
            stretchBtn->setHidden(true);
            break;
        case 1:
            UIView_x::setLeft(*deleteBtn, 132);
            break;
        case 2:
            // Re-creation and renewal can share one place because an expired task shows only the
            // first and a finished one only the second.
            UIView_x::setLeft(*redownloadBtn, 52);
            UIView_x::setLeft(*renewalBtn, 52);
            UIView_x::setLeft(*deleteBtn, 212);
            break;
        case 3:
            UIView_x::setLeft(*renewalBtn, 24);
            UIView_x::setLeft(*downloadBtn, 132);
            UIView_x::setLeft(*deleteBtn, 240);
            break;
        default:
            break;
    }
}
