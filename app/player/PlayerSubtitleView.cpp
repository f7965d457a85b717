/*
 * Shows the subtitle list beside the video and lets the user load or close one subtitle. The rows
 * come straight from marSubTitles in the shared FZPlayData object; the view keeps no copy and
 * reloads the table when a notification or a tap may have changed them. Choosing a row unloads the
 * present subtitle, remembers the row and asks the player logic to download the file. Each row
 * then draws its own uSubTitleState, limited to the remembered row while there is one. Closing the
 * view itself is left to the delegate.
 */
#include "player/PlayerSubtitleView.h"

#include "cloud/FZLogicVod.h"
#include "core/FZDeviceData.h"
#include "core/FZPlayData.h"
#include "core/NSNotification_FZ.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "player/FZLogicPlayer.h"
#include "player/PlayerScreenSupport.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

// The notification name awakeFromNib listens to; it has to match the poster's string exactly, or
// the list answer never arrives.
const char* const kGetSubTitle = "rspVodGetSubTitle:";

// Takes components from 0 to 255 and scales them to the 0 to 1 range of UIColor, so 25 becomes
// about 0.098.
std::shared_ptr<UIColor> rgb(int r, int g, int b) { return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1); }

// The label starts hidden; the state methods decide when a notice appears.
std::shared_ptr<UILabel> notice(CGRect frame, const std::string& text) {
    auto l = std::make_shared<UILabel>(frame);
    l->setText(text);
    l->setTextColor(UIColor::whiteColor());
    l->setBackgroundColor(UIColor::clearColor());
    l->setFont(UIFont::systemFontOfSize(14));
    l->setTextAlignment(NSTextAlignmentCenter);
    l->setHidden(true);
    return l;
}

}  // namespace

void PlayerSubtitleCell::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto c = std::make_shared<PlayerSubtitleCell>();
        c->setFrame(CGRect{{0, 0}, {200, 44}});
        c->setBackgroundColor(UIColor::clearColor());
        c->lineImgV = std::make_shared<UIImageView>(CGRect{{0, 42}, {200, 2}});
        c->lineImgV->setImage(player_screen::image("player_subtitle_line"));
        c->nameL = std::make_shared<UILabel>(CGRect{{10, 0}, {140, 44}});
        c->nameL->setBackgroundColor(UIColor::clearColor());
        c->nameL->setFont(UIFont::systemFontOfSize(14));
        c->controlBtn = std::make_shared<UIButton>(CGRect{{156, 2}, {40, 40}});
        c->controlBtn->setTitle("关闭", UIControlStateNormal);
        c->controlBtn->setTitleColor(rgb(25, 112, 218), UIControlStateNormal);
        c->activityView = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhite);
        c->activityView->setCenter(CGPoint{176, 22});
        c->failedL = std::make_shared<UILabel>(CGRect{{150, 0}, {50, 44}});
        c->failedL->setHidden(true);
        for (const auto& v :
             std::vector<std::shared_ptr<UIView>>{c->lineImgV, c->nameL, c->controlBtn, c->activityView, c->failedL}) {
            c->contentView()->addSubview(v);
        }
        // The line and button belong to a loaded subtitle, so they stay hidden until
        // cellForRowAtIndexPath finds a row in state 2.
        c->lineImgV->setHidden(true);
        c->controlBtn->setHidden(true);
        c->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{c};
    });
}

// Gives the cell a clear selection background, so a tapped row does not get the default highlight
// over the dark list.
void PlayerSubtitleCell::awakeFromNib() {
    auto clear = std::make_shared<UIView>(CGRect{{0, 0}, frame().size});
    clear->setBackgroundColor(UIColor::clearColor());
    setSelectedBackgroundView(clear);
}

void PlayerSubtitleView::registerInterfaceFile() {
    // The list loads its cells by interface name, so registering the list registers the cell as
    // well.
    PlayerSubtitleCell::registerInterfaceFile();
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        const float w = 480, h = 276;
        auto v = std::make_shared<PlayerSubtitleView>(CGRect{{0, 0}, {w, h}});
        v->setBackgroundColor(UIColor::clearColor());
        // The area outside the list: a tap there closes it.
        auto outside = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
        outside->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        outside->setBackgroundColor(UIColor::clearColor());
        auto self = std::static_pointer_cast<PlayerSubtitleView>(v->sharedView());
        outside->addGestureRecognizer(
            std::make_shared<UITapGestureRecognizer>(self, &PlayerSubtitleView::dismissGesture));
        // Added first so that it lies beneath the table, which then receives the taps on its rows.
        v->addSubview(outside);
        // With w at 480 the list starts at 260 and ends at 470, leaving a 10 point margin on the
        // right; with h at 276 it is 256 high. The table sits 5 points further in on each side.
        const CGRect list{{w - 220, 10}, {210, h - 20}};
        v->backgroundImgV = std::make_shared<UIImageView>(list);
        // A flexible left margin keeps the list at the right edge when the view grows: at a width
        // of 568 its left edge moves from 260 to 348.
        v->backgroundImgV->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        v->backgroundImgV->setBackgroundColor(UIColor::colorWithWhite(0, 0.75));
        v->addSubview(v->backgroundImgV);
        v->subtitleTableView = std::make_shared<UITableView>(CGRect{{list.origin.x + 5, 15}, {200, h - 30}});
        v->subtitleTableView->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
        v->subtitleTableView->setBackgroundColor(UIColor::clearColor());
        v->subtitleTableView->setRowHeight(44);
        v->addSubview(v->subtitleTableView);
        v->subtitleLoadFailedL = notice(CGRect{{list.origin.x, 100}, {210, 30}}, "字幕加载失败");
        v->noSubtitleL = notice(CGRect{{list.origin.x, 100}, {210, 30}}, "该视频暂无字幕");
        v->subtitleLoadingActivityView = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhite);
        // Centres the spinner where the notices stand: 260 + 105 is the middle of the 210 point
        // list, and 115 the middle of a label running from 100 to 130.
        v->subtitleLoadingActivityView->setCenter(CGPoint{list.origin.x + 105, 115});
        for (const auto& l : std::vector<std::shared_ptr<UIView>>{v->subtitleLoadFailedL, v->noSubtitleL,
                                                                  v->subtitleLoadingActivityView}) {
            l->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
            v->addSubview(l);
        }
        // Runs after the subviews are in place, because it connects the table and may widen the
        // frame, which the resizing masks must respond to.
        v->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

// Undoes the two registrations made in awakeFromNib, so that the notification centre keeps no
// entry for a destroyed view.
PlayerSubtitleView::~PlayerSubtitleView() { NSNotificationCenter::defaultCenter().removeObserver(this); }

// Needs the view to be held by a shared pointer already, as the observers and the table's data
// source and delegate are set from it; it cannot be called from a constructor.
void PlayerSubtitleView::awakeFromNib() {
    auto self = std::static_pointer_cast<PlayerSubtitleView>(sharedView());
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(self, &PlayerSubtitleView::rspVodGetSubTitle, kGetSubTitle);
    centre.addObserver(self, &PlayerSubtitleView::rspDownloadSubTileFile, kFZNotificationDownloadSubTileFile);
    subtitleTableView->setDataSource(self);
    subtitleTableView->setDelegate(self);
    if (qe_globalClassObject<FZDeviceData>()->bFourInchScreen) {
        CGRect f = frame();
        f.size.width = 568;
        setFrame(f);
    }
}

// Ends the loading state. An empty list counts as a successful load and brings up the "no
// subtitles" notice, while the reload removes rows left from an earlier list.
void PlayerSubtitleView::showLoaded() {
    subtitleLoadFailedL->setHidden(true);
    subtitleLoadingActivityView->setHidden(true);
    subtitleLoadingActivityView->stopAnimating();
    noSubtitleL->setHidden(!qe_globalClassObject<FZPlayData>()->marSubTitles.empty());
    subtitleTableView->reloadData();
}

// State 0 shows the spinner, 1 the failure notice and 2 the loaded list. Another value is stored
// but leaves the views as they were. States 0 and 1 do not reload the table.
void PlayerSubtitleView::setEnumSubtitleViewState(int state) {
    enumSubtitleViewState = state;
    switch (state) {
        case 0:
            subtitleLoadFailedL->setHidden(true);
            noSubtitleL->setHidden(true);
            subtitleLoadingActivityView->setHidden(false);
            subtitleLoadingActivityView->startAnimating();
            break;
        case 1:
            noSubtitleL->setHidden(true);
            subtitleLoadingActivityView->setHidden(true);
            subtitleLoadingActivityView->stopAnimating();
            subtitleLoadFailedL->setHidden(false);
            break;
        case 2:
            showLoaded();
            break;
        default:
            break;
    }
}

void PlayerSubtitleView::rspVodGetSubTitle(const NSNotification& n) {
    const Value p = NSNotification_FZ::parameter(n);
    // A nil parameter means the list was fetched without an error.
    if (p.isNil()) {
        showLoaded();
        return;
    }
    auto error = p.objectAs<NSError>();
    // Error code 2 is shown as "no subtitles" rather than as a failure. Other codes, and a
    // parameter that is not an NSError, give the failure notice.
    if (error && error->code() == 2) {
        noSubtitleL->setHidden(false);
        subtitleLoadFailedL->setHidden(true);
    } else {
        subtitleLoadFailedL->setHidden(false);
        noSubtitleL->setHidden(true);
    }
    subtitleLoadingActivityView->stopAnimating();
    subtitleLoadingActivityView->setHidden(true);
}

// Row marks are drawn from the subtitle states, so the whole table is redrawn once a file download
// has been answered.
void PlayerSubtitleView::rspDownloadSubTileFile(const NSNotification&) { subtitleTableView->reloadData(); }

long PlayerSubtitleView::numberOfRowsInSection(UITableView*, long) {
    return static_cast<long>(qe_globalClassObject<FZPlayData>()->marSubTitles.size());
}

std::shared_ptr<UITableViewCell> PlayerSubtitleView::cellForRowAtIndexPath(UITableView* tableView,
                                                                           const NSIndexPath& indexPath) {
    auto cell = std::dynamic_pointer_cast<PlayerSubtitleCell>(
        tableView->dequeueReusableCellWithIdentifier(PlayerSubtitleCell::kInterfaceFile));
    if (!cell) {
        auto objects = NSBundle::mainBundle()->loadNibNamed(PlayerSubtitleCell::kInterfaceFile,
                                                            std::static_pointer_cast<NSObject>(sharedView()));
        if (!objects.empty()) cell = std::dynamic_pointer_cast<PlayerSubtitleCell>(objects.front());
        // Falls back to a plain cell, so the table still gets a cell when the interface file
        // yields none of the expected class.
        if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    }
    const auto& list = qe_globalClassObject<FZPlayData>()->marSubTitles;
    // Guards the list access below; a row outside the list gets its cell back without being filled
    // in.
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(list.size())) return cell;
    const auto& sub = list[static_cast<size_t>(indexPath.row)];
    cell->nameL->setText(sub->strSubTitleName);
    // Resets the colour each time, since a reused cell may still carry the blue of a loaded row.
    cell->nameL->setTextColor(rgb(193, 193, 193));
    // With row 3 remembered, the other rows show a name and no state; with nothing remembered,
    // each row shows its own.
    const bool showState = !selectedIndexPath || selectedIndexPath->row == indexPath.row;
    if (!showState) {
        cell->lineImgV->setHidden(true);
        cell->controlBtn->setHidden(true);
        cell->activityView->setHidden(true);
        cell->activityView->stopAnimating();
        return cell;
    }
    switch (sub->uSubTitleState) {
        case 2:
            cell->lineImgV->setHidden(false);
            cell->controlBtn->setHidden(false);
            cell->activityView->setHidden(true);
            cell->activityView->stopAnimating();
            cell->nameL->setTextColor(rgb(25, 112, 218));
            // The tag carries the row number to closeAction, which receives nothing but the
            // button.
            cell->controlBtn->setTag(indexPath.row);
            // A reused cell may already have this view as its target, so the old registration is
            // removed before the new one is added.
            cell->controlBtn->removeTarget(this, UIControlEventTouchUpInside);
            cell->controlBtn->addTarget(std::static_pointer_cast<PlayerSubtitleView>(sharedView()),
                                        &PlayerSubtitleView::closeAction, UIControlEventTouchUpInside);
            break;
        case 1:
            cell->lineImgV->setHidden(true);
            cell->controlBtn->setHidden(true);
            cell->activityView->setHidden(false);
            cell->activityView->startAnimating();
            break;
        case 0:
            cell->lineImgV->setHidden(true);
            cell->controlBtn->setHidden(true);
            cell->activityView->setHidden(true);
            cell->activityView->stopAnimating();
            break;
        default:
            break;
    }
    return cell;
}

void PlayerSubtitleView::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    const auto& list = qe_globalClassObject<FZPlayData>()->marSubTitles;
    // The range test precedes the list access. A row in state 2 is already loaded, so tapping it
    // just clears the selection and starts no new download.
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(list.size()) ||
        list[static_cast<size_t>(indexPath.row)]->uSubTitleState == 2) {
        tableView->deselectRowAtIndexPath(indexPath, true);
        return;
    }
    auto logic = player_screen::playerLogic();
    // The subtitle in use is unloaded before the next one is requested.
    if (logic) logic->UnLoadSubtitle();
    // Remembered before the download starts, so a reload during that call already treats this row
    // as the chosen one. The final reload clears the marks of the row chosen earlier.
    selectedIndexPath = indexPath;
    if (logic) logic->downloadSubTitleFileAtIndex(static_cast<uint32_t>(indexPath.row));
    tableView->reloadData();
}

void PlayerSubtitleView::closeAction(UIButton* sender) {
    // Forgetting the row and unloading both come before the redraw, because the cell's look
    // depends on the remembered row and on the subtitle's state. Without a sender there is no row
    // number, so just the redraw is skipped.
    selectedIndexPath.reset();
    if (auto logic = player_screen::playerLogic()) logic->UnLoadSubtitle();
    if (sender) {
        subtitleTableView->reloadRowsAtIndexPaths({NSIndexPath::indexPathForRow(sender->tag(), 0)},
                                                  UITableViewRowAnimationNone);
    }
}

// Unloads through the player logic and then tells the delegate; the remembered row and the table
// are left untouched.
void PlayerSubtitleView::unloadSubtitle() {
    if (auto logic = player_screen::playerLogic()) logic->UnLoadSubtitle();
    if (auto d = subTitleDelegate.lock()) d->unloadSubTitle();
}

// The view does not remove itself here; without a delegate the tap has no effect.
void PlayerSubtitleView::dismissGesture(UIGestureRecognizer&) {
    if (auto d = subTitleDelegate.lock()) d->subtitleViewWillDismiss();
}
