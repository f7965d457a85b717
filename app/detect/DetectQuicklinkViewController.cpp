/*
 * Shows the stored quick links as tiles and turns taps on them into calls to the delegate. The
 * links live in the shared FZDetectData: the constructor has the logic load them, the destructor
 * has it clear them, and the grid's questions read the list live, so a tile's index is its
 * position there. gridViewIsEditing decides how many tiles there are and what they show, so it
 * must change before the reload that displays it. A deletion goes to the logic alone; the grid
 * catches up through the count observation, which only make() sets up.
 */
#include "detect/DetectQuicklinkViewController.h"

#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "detect/FZLogicQuicklink.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UILongPressGestureRecognizer.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UITouch.h"

namespace {

// Must equal what numberColumnsOfRowInGridView returns, because tile indexes are split into row
// and column with this value.
constexpr long kColumns = 3;
constexpr CGFloat kTile = 105;

// Null when the core or its logic layer is absent, so callers test the result and skip the work.
std::shared_ptr<FZLogicQuicklink> quicklinkLogic() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->quicklinkLogic : nullptr;
}

std::shared_ptr<FZDetectData> detectData() { return qe_globalClassObject<FZDetectData>(); }

long quicklinkCount() { return static_cast<long>(detectData()->marDetectQuicklinkList.size()); }

// The host of an address ("" when it has none).
std::string hostOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const size_t start = scheme + 3;
    size_t end = url.find_first_of("/:?#", start);
    if (end == std::string::npos) end = url.size();
    return url.substr(start, end - start);
}

}  // namespace

// Later subviews lie above earlier ones, so the delete button is added last to stay on top. For a
// 105-point tile the picture covers 6 to 99 and the title bar starts at 73 with height 26, so both
// end at 99.
QuicklinkGridView::QuicklinkGridView(CGRect frame) : UIView(frame) {
    const CGFloat w = frame.size.width, h = frame.size.height;
    imageView = std::make_shared<UIImageView>(CGRectMake(6, 6, w - 12, h - 12));
    imageView->setBackgroundColor(UIColor::colorWithRed(0.90, 0.92, 0.95, 1));
    addSubview(imageView);
    addMark = std::make_shared<UILabel>(imageView->bounds());
    addMark->setText("+");
    addMark->setFont(UIFont::boldSystemFontOfSize(40));
    addMark->setTextAlignment(NSTextAlignmentCenter);
    addMark->setTextColor(UIColor::colorWithRed(0.55, 0.6, 0.68, 1));
    addMark->setBackgroundColor(UIColor::clearColor());
    addMark->setHidden(true);
    imageView->addSubview(addMark);
    favicon = std::make_shared<UIImageView>(CGRectMake(w - 26, 10, 16, 16));
    addSubview(favicon);
    titleView = std::make_shared<UIView>(CGRectMake(6, h - 32, w - 12, 26));
    titleView->setBackgroundColor(UIColor::colorWithRed(0.176, 0.455, 0.733, 0.85));
    addSubview(titleView);
    titleLabel = std::make_shared<UILabel>(CGRectMake(10, h - 30, w - 20, 22));
    titleLabel->setFont(UIFont::systemFontOfSize(12));
    titleLabel->setTextColor(UIColor::whiteColor());
    titleLabel->setTextAlignment(NSTextAlignmentCenter);
    titleLabel->setBackgroundColor(UIColor::clearColor());
    addSubview(titleLabel);
    deleteButton = UIButton::buttonWithType(UIButtonTypeCustom);
    deleteButton->setFrame(CGRectMake(0, 0, 26, 26));
    deleteButton->setTitle("×", UIControlStateNormal);
    deleteButton->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    deleteButton->setBackgroundColor(UIColor::colorWithRed(0.8, 0.15, 0.15, 1));
    // Half of the 26-point side, which makes the button a circle.
    deleteButton->layer()->setCornerRadius(13);
    deleteButton->setHidden(true);
    addSubview(deleteButton);
}

DetectQuicklinkViewController::DetectQuicklinkViewController() {
    if (std::shared_ptr<FZLogicQuicklink> logic = quicklinkLogic()) logic->getQuicklinkListDataToCache();
}

// The observation needs a weak pointer to the controller, and none exists until a shared_ptr owns
// it, so this cannot be done in the constructor. Holding it weakly also keeps the stored
// subscription from keeping its own controller alive.
std::shared_ptr<DetectQuicklinkViewController> DetectQuicklinkViewController::make() {
    auto controller = std::make_shared<DetectQuicklinkViewController>();
    std::weak_ptr<DetectQuicklinkViewController> weak = controller;
    controller->countObservation_ = KVO::observe(detectData(), "uQuicklinkCount", [weak](const Value&, const Value&) {
        if (auto strong = weak.lock()) strong->quicklinkCountChanged();
    });
    return controller;
}

DetectQuicklinkViewController::~DetectQuicklinkViewController() {
    // By now the weak pointer in the observation can no longer be locked, so a count change caused
    // by this clearing does not call back into the dying controller.
    if (std::shared_ptr<FZLogicQuicklink> logic = quicklinkLogic()) {
        logic->clearHistoryListFromCache();
        logic->clearQuicklinkListDataFromCache();
    }
}

void DetectQuicklinkViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 367));
    root->setBackgroundColor(UIColor::colorWithRed(0.96, 0.96, 0.96, 1));
    gridView_ = FZGridView::make(root->bounds());
    gridView_->setBackgroundColor(UIColor::clearColor());
    gridView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->addSubview(gridView_);
    setView(root);
}

void DetectQuicklinkViewController::viewDidLoad() {
    auto self = std::static_pointer_cast<DetectQuicklinkViewController>(shared_from_this());
    gridView_->setGridDataSource(self);
    gridView_->setGridDelegate(self);
}

void DetectQuicklinkViewController::viewWillAppear(bool) {
    // Picks up link changes that left the count alone and so did not reach the observation.
    if (gridView_) gridView_->reloadData();
}

long DetectQuicklinkViewController::numberCellsInGridView(UITableView*) {
    // Four links give five tiles normally, the fifth being the add tile, and four in edit mode.
    return quicklinkCount() + (gridViewIsEditing ? 0 : 1);
}

std::shared_ptr<UIView> DetectQuicklinkViewController::gridView(UITableView*, long row, long columns,
                                                                const std::shared_ptr<UIView>& reused) {
    // Tiles are numbered row by row: row 1, column 2 is index 5.
    const long index = row * kColumns + columns;
    auto tile = std::dynamic_pointer_cast<QuicklinkGridView>(reused);
    // The gesture and the button target are attached only when a tile is created; attaching them
    // again on reuse would make one press act several times.
    if (!tile) {
        tile = std::make_shared<QuicklinkGridView>(CGRectMake(0, 0, kTile, kTile));
        auto self = std::static_pointer_cast<DetectQuicklinkViewController>(shared_from_this());
        auto press =
            std::make_shared<UILongPressGestureRecognizer>(self, &DetectQuicklinkViewController::longPressAction);
        tile->addGestureRecognizer(press);
        tile->deleteButton->addTarget(self, &DetectQuicklinkViewController::deleteAction, UIControlEventTouchUpInside);
    }
    const auto& links = detectData()->marDetectQuicklinkList;
    // A reused tile may have been a link or the add tile before, so both branches set the
    // visibility of every part that differs.
    tile->addMark->setHidden(true);
    if (index < static_cast<long>(links.size()) && links[static_cast<size_t>(index)]) {
        const FZDetectQuicklinkData& link = *links[static_cast<size_t>(index)];
        tile->titleView->setHidden(true);
        // Bundled site pictures are named after the host with dots turned into underscores, so
        // "a.b" looks for "a_b". An address without a host skips the lookup.
        std::string key = hostOf(link.strQuicklinkURL);
        for (char& c : key)
            if (c == '.') c = '_';
        std::shared_ptr<UIImage> siteImage = key.empty() ? nullptr : UIImage::imageNamed(key);
        if (siteImage) {
            tile->imageView->setImage(siteImage);
        } else {
            // Only a screenshot or the placeholder gets the coloured bar behind the name; a
            // bundled picture shows the name without it.
            tile->titleView->setHidden(false);
            std::shared_ptr<FZLogicQuicklink> logic = quicklinkLogic();
            std::shared_ptr<UIImage> picture = logic ? logic->screenshotFromWebsite(link.strQuicklinkURL) : nullptr;
            tile->imageView->setImage(picture ? picture : UIImage::imageNamed("detect_quicklink_placeholder.png"));
        }
        tile->titleLabel->setText(link.strQuicklinkName);
        tile->titleLabel->setHidden(false);
        tile->deleteButton->setHidden(!gridViewIsEditing);
    } else {
        tile->titleView->setHidden(true);
        tile->titleLabel->setHidden(true);
        std::shared_ptr<UIImage> add = UIImage::imageNamed("detect_quicklink_add.png");
        tile->imageView->setImage(add);
        tile->addMark->setHidden(add != nullptr);
        tile->deleteButton->setHidden(true);
    }
    return tile;
}

void DetectQuicklinkViewController::gridView(UITableView*, long row, long column) {
    // In edit mode a tap on a tile must only end the editing, which the tap gesture on the whole
    // view does.
    if (gridViewIsEditing) return;
    const long index = row * kColumns + column;
    const auto& links = detectData()->marDetectQuicklinkList;
    std::shared_ptr<DetectQuicklinkViewControllerDelegate> browser = delegate.lock();
    if (index < static_cast<long>(links.size())) {
        // Set before the browser is told, so anything the call starts already sees the new value.
        qe_globalClassObject<FZReportData>()->iActionPromoter = 2;
        const std::string url =
            links[static_cast<size_t>(index)] ? links[static_cast<size_t>(index)]->strQuicklinkURL : std::string();
        if (browser) browser->quicklinkViewControllerDidSelectLink(this, url);
    } else if (index == static_cast<long>(links.size())) {
        if (browser) browser->quicklinkViewControllerDidSelectAdd(this);
    }
}

void DetectQuicklinkViewController::longPressAction(UILongPressGestureRecognizer& sender) {
    // A long press reports several states while the finger stays down; acting on the first alone
    // avoids a reload for each of them.
    if (quicklinkCount() == 0 || sender.state() != UIGestureRecognizerStateBegan) return;
    gridViewIsEditing = true;
    gridView_->reloadData();
    // A second long press during editing finds the gesture in place and does not add another.
    if (!deleteTapGesture) {
        auto self = std::static_pointer_cast<DetectQuicklinkViewController>(shared_from_this());
        deleteTapGesture =
            std::make_shared<UITapGestureRecognizer>(self, &DetectQuicklinkViewController::tapToCancelEditing);
        // Lets gestureRecognizerShouldReceiveTouch keep this gesture away from the delete buttons.
        deleteTapGesture->setDelegate(self);
        view()->addGestureRecognizer(deleteTapGesture);
    }
}

void DetectQuicklinkViewController::tapToCancelEditing(UITapGestureRecognizer&) { leaveEditing(); }

void DetectQuicklinkViewController::leaveEditing() {
    gridViewIsEditing = false;
    gridView_->reloadData();
    if (deleteTapGesture) {
        view()->removeGestureRecognizer(deleteTapGesture.get());
        deleteTapGesture.reset();
    }
}

std::optional<bool> DetectQuicklinkViewController::gestureRecognizerShouldReceiveTouch(UIGestureRecognizer*,
                                                                                       UITouch* touch) {
    // Without this a touch on a delete button would also count as the tap that leaves edit mode.
    if (touch != nullptr && std::dynamic_pointer_cast<UIButton>(touch->view())) return false;
    return true;
}

// Tiles are reused and carry no index, so the grid is asked for the tile at each link's place and
// compared by identity; index 4 is looked up at row 1, column 1. The add tile is past the count
// and gives -1.
long DetectQuicklinkViewController::indexForGridviewCell(const UIView* cell) {
    if (cell == nullptr) return -1;
    const long count = quicklinkCount();
    for (long i = 0; i < count; ++i) {
        if (gridView_->cellForRow(i / kColumns, i % kColumns).get() == cell) return i;
    }
    return -1;
}

void DetectQuicklinkViewController::deleteAction(UIButton* sender) {
    if (sender == nullptr) return;
    // The button sits directly in its tile, so its superview is the tile to look for.
    const long index = indexForGridviewCell(sender->superview().get());
    if (index < 0 || index >= quicklinkCount()) return;
    if (std::shared_ptr<FZLogicQuicklink> logic = quicklinkLogic())
        logic->removeQuicklinkByIndex(static_cast<uint32_t>(index));
}

void DetectQuicklinkViewController::quicklinkCountChanged() {
    // The count can change before loadView has built the grid.
    if (!gridView_) return;
    if (quicklinkCount() > 0) {
        gridView_->reloadData();
    } else if (deleteTapGesture) {
        // Deleting the last link ends the editing, and the reload in leaveEditing brings the add
        // tile back.
        leaveEditing();
    }
}
