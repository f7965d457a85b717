/*
 * Runs a browser's address and search bar: it turns typed text, a search or a history row into an
 * address, passes that to the listener and shows the loading state through buttons and a progress
 * bar. Editing a field grows the view from bar height to nearly the window height and rearranges
 * the controls, and resetLayout undoes this. The host reports page loads through startLoadingUrl,
 * finishLoadingUrl and failedLoadingWithError, which share progress, progressTimer and
 * strLoadingURL. The controller must be held by a shared_ptr before its view loads, because
 * loadView and the timers use shared_from_this.
 */
#include "detect/DetectInputBoxViewController.h"

#include <random>

#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSString_FZ.h"
#include "detect/DetectAddQuicklinkViewController.h"
#include "detect/FZLogicQuicklink.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UITouch.h"
#include "ui/UIWindow.h"

namespace {

constexpr const char* kClearRowIdentifier = "ClearHistoryCell";
constexpr long kClearLabelTag = 1024;
constexpr double kTick = 0.3;
constexpr double kAnimation = 0.3;
// Ticks end once progress reaches this value, below kProgressFull, so the full width is drawn by
// finishLoadingUrl and not by the timer.
constexpr unsigned kProgressStop = 318;
constexpr unsigned kProgressFull = 320;
constexpr CGFloat kStatusBarHeight = 20;

// The function-local static is built on first use, so the source can be set or read at any point
// of program start without depending on initialisation order.
std::function<unsigned()>& randomSource() {
    static std::function<unsigned()> source;
    return source;
}

// A source set through setRandomSource wins; otherwise one generator, seeded once, serves the
// whole process.
unsigned nextRandom() {
    if (randomSource()) return randomSource()();
    static std::mt19937 engine{std::random_device{}()};
    return static_cast<unsigned>(engine());
}

// Null while the support core has no logic layer, so each caller tests the result before using it.
std::shared_ptr<FZLogicQuicklink> quicklinkLogic() {
    auto c = FZSupportCore::shareSupportCore()->logicLayer;
    return c ? c->quicklinkLogic : nullptr;
}

// Returns a reference to the shared list, not a copy. Indexes and entries taken from it hold only
// until the history changes.
const std::vector<std::shared_ptr<FZDetectHistoryData>>& history() {
    return qe_globalClassObject<FZDetectData>()->marDetectHistoryList;
}

// The length test must come first: with a text shorter than the tail the subtraction would wrap
// around to a huge position.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Characters (not bytes) of a UTF-8 text.
size_t characters(const std::string& text) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once, by its first byte. "网址" is 6 bytes but gives 2.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::shared_ptr<UIButton> barButton(const char* title, CGRect frame) {
    auto b = UIButton::buttonWithType(UIButtonTypeCustom);
    b->setFrame(frame);
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRGB(0x2d74bb), UIControlStateNormal);
    b->titleLabel()->setFont(UIFont::systemFontOfSize(14));
    return b;
}

// Keeps origin and height, so a view grows or shrinks at its right edge.
void setWidth(UIView& v, CGFloat width) {
    CGRect f = v.frame();
    f.size.width = width;
    v.setFrame(f);
}

}  // namespace

// The text is encoded before it is joined to the address, so that characters such as & or a space
// can't break the query. An engine number outside 0 to 2 gives an empty string.
std::string DetectInputBoxViewController::searchAddress(int engine, const std::string& text) {
    const std::string query = qe_urlEncodedString(text);
    switch (engine) {
        case 0:
            return "http://www.baidu.com/s?wd=" + query;
        case 1:
            return "http://www.sogou.com/web?query=" + query;
        case 2:
            return "http://cn.bing.com/search?q=" + query;
        default:
            return "";
    }
}

// Passing an empty function brings back the built-in generator, because nextRandom tests the
// source on each call.
void DetectInputBoxViewController::setRandomSource(std::function<unsigned()> source) {
    randomSource() = std::move(source);
}

DetectInputBoxViewController::DetectInputBoxViewController() {
    if (auto logic = quicklinkLogic()) logic->getHistoryListToCache();
}

// The run loop keeps scheduled timers alive by itself, so both are invalidated here; releasing the
// pointers alone would leave the repeating one firing.
DetectInputBoxViewController::~DetectInputBoxViewController() {
    stopTimer();
    if (finishTimer_) finishTimer_->invalidate();
}

// The bar is laid out for a width of 320: input box 4 to 256, refresh and stop 256 to 288, close
// 288 to 320. The cancel button overlaps this from 280 and starts transparent, as it takes the
// place of close while a field is edited.
void DetectInputBoxViewController::loadView() {
    auto self = std::static_pointer_cast<DetectInputBoxViewController>(shared_from_this());
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, kBarHeight));
    root->setBackgroundColor(UIColor::clearColor());
    auto bar = std::make_shared<UIView>(CGRectMake(0, 0, 320, kBarHeight));
    bar->setBackgroundColor(UIColor::colorWithRGB(0xf7f7f7));
    root->addSubview(bar);

    inputView = std::make_shared<UIView>(CGRectMake(4, 4, 252, 36));
    inputView->setBackgroundColor(UIColor::whiteColor());
    inputView->setClipsToBounds(true);
    borderImageView = std::make_shared<UIImageView>(inputView->bounds());
    borderImageView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    inputView->addSubview(borderImageView);
    urlTF = std::make_shared<UITextField>(CGRectMake(8, 0, 154, 36));
    urlTF->setPlaceholder("输入网址");
    urlTF->setFont(UIFont::systemFontOfSize(14));
    urlTF->setDelegate(self);
    inputView->addSubview(urlTF);
    searchIcon = std::make_shared<UIImageView>(CGRectMake(170, 10, 16, 16));
    searchIcon->setImage(UIImage::imageNamed("browser_search_icon.png"));
    inputView->addSubview(searchIcon);
    searchTF = std::make_shared<UITextField>(CGRectMake(212, 0, 36, 36));
    searchTF->setPlaceholder("搜索");
    searchTF->setFont(UIFont::systemFontOfSize(14));
    searchTF->setDelegate(self);
    inputView->addSubview(searchTF);
    // Shares the left end of the box with the address field, so it starts transparent and is shown
    // only while the search field is in use.
    searchEngineView = barButton("", CGRectMake(4, 0, 40, 36));
    searchEngineView->setAlpha(0);
    searchEngineView->addTarget(self, &DetectInputBoxViewController::searchEngineAction, UIControlEventTouchUpInside);
    inputView->addSubview(searchEngineView);
    root->addSubview(inputView);

    refreshView = std::make_shared<UIView>(CGRectMake(256, 0, 32, kBarHeight));
    refreshButton = barButton("刷新", CGRectMake(0, 0, 32, kBarHeight));
    refreshButton->setHidden(true);
    refreshButton->addTarget(self, &DetectInputBoxViewController::refreshAction, UIControlEventTouchUpInside);
    refreshView->addSubview(refreshButton);
    stopButton = barButton("停止", CGRectMake(0, 0, 32, kBarHeight));
    stopButton->setHidden(true);
    stopButton->addTarget(self, &DetectInputBoxViewController::stopAction, UIControlEventTouchUpInside);
    refreshView->addSubview(stopButton);
    root->addSubview(refreshView);

    closeButton = barButton("关闭", CGRectMake(288, 0, 32, kBarHeight));
    closeButton->addTarget(self, &DetectInputBoxViewController::closeAction, UIControlEventTouchUpInside);
    root->addSubview(closeButton);
    cancelButton = barButton("取消", CGRectMake(280, 0, 40, kBarHeight));
    cancelButton->setAlpha(0);
    cancelButton->addTarget(self, &DetectInputBoxViewController::cancelAction, UIControlEventTouchUpInside);
    root->addSubview(cancelButton);

    historyListView = std::make_shared<UITableView>(CGRectMake(0, kBarHeight, 320, 372));
    historyListView->setDataSource(self);
    historyListView->setDelegate(self);
    historyListView->setHidden(true);
    root->addSubview(historyListView);

    // The controller is also the delegate of the gesture, which lets
    // gestureRecognizerShouldReceiveTouch keep taps on buttons away from it.
    tapGesture = std::make_shared<UITapGestureRecognizer>(self, &DetectInputBoxViewController::tapAction);
    tapGesture->setDelegate(self);
    root->addGestureRecognizer(tapGesture);
    setView(root);
}

void DetectInputBoxViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    // The 5-point caps keep the corners of the picture unstretched when the box changes between
    // 252 and 275 wide. If the picture is missing, a plain one-point line is drawn instead.
    if (auto border = UIImage::imageNamed("browser_input_border.png"))
        borderImageView->setImage(border->resizableImageWithCapInsets(UIEdgeInsetsMake(5, 5, 5, 5)));
    else {
        inputView->layer()->setBorderWidth(1);
        inputView->layer()->setBorderColor(UIColor::colorWithRGB(0xc8c8c8));
    }
    // Read when the view loads; a later choice in the menu changes currentSearchEngine here but is
    // not written back to FZAppData.
    currentSearchEngine = qe_globalClassObject<FZAppData>()->defaultAppSearchEngine;
    showEngineIcon();
    historyListView->setSeparatorColor(UIColor::colorWithRed(225 / 255.0, 225 / 255.0, 225 / 255.0, 1));
}

// An engine number out of range leaves the previous title standing, and engineName is not asked
// for it.
void DetectInputBoxViewController::showEngineIcon() {
    if (currentSearchEngine < 0 || currentSearchEngine >= SearchEnginesMenu::kEngineCount) return;
    if (searchEngineView)
        searchEngineView->setTitle(SearchEnginesMenu::engineName(currentSearchEngine), UIControlStateNormal);
}

void DetectInputBoxViewController::setViewHeight(CGFloat height) {
    CGRect f = view()->frame();
    f.size.height = height;
    view()->setFrame(f);
}

// Window height less the status bar, with 480 assumed if there is no key window: 480 gives 460,
// 568 gives 548.
CGFloat DetectInputBoxViewController::expandedHeight() const {
    UIWindow* window = UIApplication::sharedApplication()->keyWindow();
    return (window ? window->frame().size.height : 480) - kStatusBarHeight;
}

// Clearing the pointer matters as much as removing the view: searchEngineAction opens a new menu
// only when it is null.
void DetectInputBoxViewController::removeMenu() {
    if (!searchEnginesMenu) return;
    searchEnginesMenu->removeFromSuperview();
    searchEnginesMenu.reset();
}

// ---- progress ----

void DetectInputBoxViewController::setProgressView(const std::shared_ptr<UIImageView>& view) {
    progressView = view;
    redrawProgress();
}

void DetectInputBoxViewController::redrawProgress() {
    // At rest the bar is 24 wide, otherwise progress plus 28: progress 20 gives 48, and the full
    // 320 gives 348. If the bar is gone, nothing happens.
    if (auto bar = progressView.lock()) setWidth(*bar, progress > 0 ? CGFloat(progress + 28) : CGFloat(24));
}

// May be called with no timer running, which the load methods rely on.
void DetectInputBoxViewController::stopTimer() {
    if (progressTimer) progressTimer->invalidate();
    progressTimer.reset();
}

void DetectInputBoxViewController::progressTick() {
    // Adds 0 to 20 per tick. From 300, a step of 17 gives 317 and is drawn 345 wide; a step of 18
    // gives 318, which stops the timer and leaves the bar at its last width until the load
    // finishes or fails.
    const unsigned next = progress + nextRandom() % 21;
    progress = next;
    if (next < kProgressStop) {
        redrawProgress();
    } else {
        stopTimer();
    }
}

void DetectInputBoxViewController::startLoadingUrl(const std::string& url) {
    // A repeated report of the same address must not restart the timer, and the blank page isn't
    // shown as a load. refreshAction clears strLoadingURL so that reloading the same address
    // passes this test.
    if (url == strLoadingURL || url == "about:blank") return;
    strLoadingURL = url;
    // Asking for the view forces loadView, which creates the buttons used next; the host may
    // report a load before the bar was ever shown.
    if (!isViewLoaded()) view();
    stopButton->setHidden(false);
    refreshButton->setHidden(true);
    // Without this, a load started during another would leave two timers advancing the same
    // progress.
    stopTimer();
    // The timer holds the controller weakly; a strong reference would keep it alive for as long as
    // the timer repeats.
    std::weak_ptr<DetectInputBoxViewController> weak =
        std::static_pointer_cast<DetectInputBoxViewController>(shared_from_this());
    progressTimer = NSTimer::scheduledTimerWithTimeInterval(kTick, true, [weak](NSTimer&) {
        if (auto self = weak.lock()) self->progressTick();
    });
}

void DetectInputBoxViewController::finishLoadingUrl(const std::string&) {
    if (!isViewLoaded()) view();
    stopButton->setHidden(true);
    refreshButton->setHidden(false);
    progress = kProgressFull;
    redrawProgress();
    // A reset still pending from an earlier load would otherwise cut short the half second for
    // which the full bar stays visible.
    if (finishTimer_) finishTimer_->invalidate();
    std::weak_ptr<DetectInputBoxViewController> weak =
        std::static_pointer_cast<DetectInputBoxViewController>(shared_from_this());
    finishTimer_ = NSTimer::scheduledTimerWithTimeInterval(0.5, false, [weak](NSTimer&) {
        if (auto self = weak.lock()) {
            self->progress = 0;
            self->redrawProgress();
        }
    });
    stopTimer();
}

void DetectInputBoxViewController::failedLoadingWithError(const std::shared_ptr<NSError>&) {
    if (!isViewLoaded()) view();
    stopButton->setHidden(true);
    // With an empty address field there is nothing to reload, so refresh stays hidden as well.
    refreshButton->setHidden(urlTF->text().empty());
    progress = 0;
    redrawProgress();
    stopTimer();
}

// ---- layout states ----

void DetectInputBoxViewController::resetLayout() {
    // Before the view is loaded none of the controls exist, so there is nothing to restore.
    if (!isViewLoaded()) return;
    view()->endEditing(true);
    historyListView->setHidden(true);
    tapGesture->setEnabled(true);
    setViewHeight(kBarHeight);
    removeMenu();
    refreshView->setHidden(false);
    // These values repeat the frames set in loadView; a change to one must be made in both places.
    UIView::animateWithDuration(kAnimation, [this] {
        closeButton->setAlpha(1);
        cancelButton->setAlpha(0);
        searchIcon->setAlpha(1);
        setWidth(*inputView, 252);
        urlTF->setAlpha(1);
        setWidth(*urlTF, 154);
        searchTF->setAlpha(1);
        searchTF->setFrame(CGRectMake(212, 0, 36, 36));
        searchEngineView->setAlpha(0);
    });
}

// Unlike a plain resetLayout, which keeps the typed text for further editing, this also empties
// both fields and hides refresh and stop.
void DetectInputBoxViewController::resetLayoutAndContent() {
    resetLayout();
    if (!isViewLoaded()) return;
    refreshButton->setHidden(true);
    stopButton->setHidden(true);
    urlTF->setText("");
    searchTF->setText("");
}

void DetectInputBoxViewController::textFieldDidBeginEditing(UITextField* textField) {
    if (textField == urlTF.get()) {
        // The view must grow before the history list can be used, since the list lies below the
        // bar, outside the view's collapsed height.
        setViewHeight(expandedHeight());
        refreshView->setHidden(true);
        removeMenu();
        const bool any = !history().empty();
        historyListView->setHidden(!any);
        // With the list on screen the gesture is off, so that taps reach the rows. With no
        // history, a tap on the empty area closes the editing state.
        tapGesture->setEnabled(!any);
        historyListView->reloadData();
        UIView::animateWithDuration(kAnimation, [this] {
            searchTF->setAlpha(0);
            setWidth(*urlTF, 256);
            searchIcon->setAlpha(0);
            cancelButton->setAlpha(1);
            closeButton->setAlpha(0);
            // The box now ends at 4 + 275 = 279, just left of the cancel button at 280.
            setWidth(*inputView, 275);
        });
    } else if (textField == searchTF.get()) {
        setViewHeight(expandedHeight());
        historyListView->setHidden(true);
        refreshView->setHidden(true);
        tapGesture->setEnabled(true);
        removeMenu();
        cancelButton->setAlpha(1);
        closeButton->setAlpha(0);
        UIView::animateWithDuration(kAnimation, [this] {
            urlTF->setAlpha(0);
            // Starts right of the engine button, which covers 4 to 44, and ends at 271, inside the
            // widened box.
            searchTF->setFrame(CGRectMake(45, 0, 226, 36));
            searchIcon->setAlpha(0);
            setWidth(*inputView, 275);
            searchEngineView->setAlpha(1);
        });
    }
}

std::optional<bool> DetectInputBoxViewController::textFieldShouldReturn(UITextField* textField) {
    // Done before the text is checked, so return on an empty field still closes the keyboard and
    // collapses the bar, without calling the listener.
    resetLayout();
    if (!isViewLoaded()) view();
    auto report = qe_globalClassObject<FZReportData>();
    if (textField == urlTF.get()) {
        const std::string text = urlTF->text();
        if (text.empty()) return true;
        std::string address;
        // Text counts as an address only if it has no Chinese, at least 6 characters and a legal
        // form; the rest is searched with engine 1. "a.cn" has 4 characters and so is searched,
        // whatever legalStrURL says.
        if (NSString_FZ::containChineseWord(text) || characters(text) < 6 || !NSString_FZ::legalStrURL(text))
            address = searchAddress(1, text);
        else
            address = text;
        // The report is filled in before the listener is called, so a listener that reads it finds
        // the origin of this address: 0 typed, 1 history, 3 search.
        report->iActionPromoter = 0;
        if (auto d = listener()) d->inputBoxViewControllerDidFinishInputUrl(this, address);
    } else if (textField == searchTF.get()) {
        if (searchTF->text().empty()) return true;
        // Stays without a value for an engine other than 0, 1 or 2; the listener is still called
        // and has to handle that.
        std::optional<std::string> address;
        if (currentSearchEngine == 1 || currentSearchEngine == 2) {
            address = searchAddress(currentSearchEngine, searchTF->text());
        } else if (currentSearchEngine == 0) {
            // Engine 0 gets the suffix once: the ending is tested first, so searching again with
            // the same text doesn't add it twice. The field itself is changed, so the user sees
            // the suffix and strKey below contains it.
            if (!endsWith(searchTF->text(), kSearchSuffix)) searchTF->setText(searchTF->text() + " " + kSearchSuffix);
            address = searchAddress(0, searchTF->text());
        }
        report->iActionPromoter = 3;
        report->strKey = searchTF->text();
        report->iSearhEngine = currentSearchEngine;
        if (auto d = listener()) d->inputBoxViewControllerDidFinishInputUrl(this, address);
    }
    return true;
}

// ---- buttons ----

void DetectInputBoxViewController::closeAction() {
    if (auto d = listener()) d->inputBoxDidTappedClose(this);
}

// Only passes the tap on; the buttons and the bar change when the host reports the end of the
// load.
void DetectInputBoxViewController::stopAction() {
    if (auto d = listener()) d->inputBoxDidTappedStop(this);
}

void DetectInputBoxViewController::cancelAction() { resetLayout(); }

void DetectInputBoxViewController::tapAction() { resetLayout(); }

void DetectInputBoxViewController::refreshAction() {
    // Must precede the call to the listener, or startLoadingUrl would ignore the same address as
    // already loading.
    strLoadingURL = "";
    if (auto d = listener()) d->inputBoxDidTappedRefreshWithUrl(this, urlTF->text());
}

void DetectInputBoxViewController::searchEngineAction() {
    // Gives the window height less 64, so 480 becomes 460 + 20 - 64 = 416. While the search field
    // is being edited the view is already expanded and is left alone.
    if (!searchTF->isEditing()) setViewHeight(expandedHeight() + kStatusBarHeight - 64);
    // A second tap with the menu open keeps the existing one.
    if (searchEnginesMenu) return;
    searchEnginesMenu = SearchEnginesMenu::fromInterfaceFile();
    searchEnginesMenu->delegate = std::static_pointer_cast<DetectInputBoxViewController>(shared_from_this());
    CGRect f = searchEnginesMenu->frame();
    f.origin = CGPointMake(5, 35);
    searchEnginesMenu->setFrame(f);
    searchEnginesMenu->setSearchEngine(currentSearchEngine);
    view()->addSubview(searchEnginesMenu);
}

void DetectInputBoxViewController::searchEnginesMenuDidSeletectSearchEngine(SearchEnginesMenu*, int engine) {
    currentSearchEngine = engine;
    showEngineIcon();
    removeMenu();
}

std::optional<bool> DetectInputBoxViewController::gestureRecognizerShouldReceiveTouch(UIGestureRecognizer*,
                                                                                      UITouch* touch) {
    // A tap on a button must not also run tapAction, which would collapse the layout under it.
    // Only the touched view itself is tested, not its parents.
    if (touch != nullptr && std::dynamic_pointer_cast<UIButton>(touch->view())) return false;
    return true;
}

// ---- the history list ----

long DetectInputBoxViewController::numberOfRowsInSection(UITableView*, long) {
    const size_t n = history().size();
    // One extra row at the end clears the history: 3 entries give 4 rows, with row 3 as the clear
    // row. An empty history has no rows at all.
    return n == 0 ? 0 : static_cast<long>(n + 1);
}

std::shared_ptr<UITableViewCell> DetectInputBoxViewController::cellForRowAtIndexPath(UITableView* tableView,
                                                                                     const NSIndexPath& indexPath) {
    const auto& list = history();
    if (indexPath.row >= 0 && static_cast<size_t>(indexPath.row) < list.size()) {
        auto cell = std::dynamic_pointer_cast<AddQuicklinkCell>(
            tableView ? tableView->dequeueReusableCellWithIdentifier(AddQuicklinkCell::kReuseIdentifier) : nullptr);
        if (!cell) cell = std::make_shared<AddQuicklinkCell>();
        const auto& entry = list[static_cast<size_t>(indexPath.row)];
        cell->titleLabel->setText(entry->strHistoryName);
        cell->subtitleLabel->setText(entry->strHistoryURL);
        // The add and delete buttons of the shared cell type have no function in this list, so
        // both are hidden.
        cell->addButton->setHidden(true);
        cell->deleteButton->setHidden(true);
        return cell;
    }
    auto cell = tableView ? tableView->dequeueReusableCellWithIdentifier(kClearRowIdentifier) : nullptr;
    // Label and background are added only to a new cell; doing it for a reused one would stack
    // further labels on top of each other.
    if (!cell) {
        cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kClearRowIdentifier);
        auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 320, 56));
        label->setBackgroundColor(UIColor::clearColor());
        label->setTextAlignment(NSTextAlignmentCenter);
        label->setFont(UIFont::systemFontOfSize(15));
        label->setTextColor(UIColor::colorWithRed(51 / 255.0, 51 / 255.0, 51 / 255.0, 1));
        label->setText("清除最近访问");
        label->setTag(kClearLabelTag);
        cell->contentView()->addSubview(label);
        auto selected = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 56));
        auto picture = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 55));
        picture->setBackgroundColor(UIColor::clearColor());
        picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_55.png"));
        selected->addSubview(picture);
        cell->setSelectedBackgroundView(selected);
    }
    return cell;
}

void DetectInputBoxViewController::didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) {
    if (tableView) tableView->deselectRowAtIndexPath(indexPath, true);
    const auto& list = history();
    if (indexPath.row >= 0 && static_cast<size_t>(indexPath.row) < list.size()) {
        // Copied out of the shared list because the listener called below may cause the history to
        // change.
        const std::string address = list[static_cast<size_t>(indexPath.row)]->strHistoryURL;
        qe_globalClassObject<FZReportData>()->iActionPromoter = 1;
        resetLayout();
        if (auto d = listener()) d->inputBoxViewControllerDidFinishInputUrl(this, address);
        return;
    }
    // Reached for an index outside the entries, in practice the clear row. The layout stays
    // expanded and the list is reloaded to show the new state.
    if (auto logic = quicklinkLogic()) logic->removeAllHistory();
    historyListView->reloadData();
}

void DetectInputBoxViewController::scrollViewWillBeginDragging(UIScrollView*) {
    // Ends editing to put the keyboard away while the list is scrolled. resetLayout is not called,
    // so the list stays open.
    if (urlTF) urlTF->endEditing(true);
}
