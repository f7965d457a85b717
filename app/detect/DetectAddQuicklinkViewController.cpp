/*
 * Lets the user add quick links from three tabs: recommended sites, history and a form for manual
 * input. One table serves the first two tabs, and currentIndex decides which shared list rowLink
 * and the row count read. Cell buttons carry their row in the tag, so an action looks its link up
 * again through rowLink. Adding goes through the quick link logic, after which the shared
 * FZReportData is filled in and the event reported. loadView must have built the views before
 * subtabIndexChanged runs.
 */
#include "detect/DetectAddQuicklinkViewController.h"

#include <cctype>
#include <cstdio>

#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSString_FZ.h"
#include "detect/FZLogicQuicklink.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"

namespace {

constexpr int64_t kEventQuicklinkSaved = 24;

// Null when the core or its logic layer does not exist, so callers test the result before use.
std::shared_ptr<FZLogicCenter> centre() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core ? core->logicLayer : nullptr;
}

std::shared_ptr<FZLogicQuicklink> quicklinkLogic() {
    auto c = centre();
    return c ? c->quicklinkLogic : nullptr;
}

// The event number is the sole argument. The callers here write the name, address and result into
// the shared FZReportData first.
void report(int64_t event) {
    auto c = centre();
    if (c && c->reportLogic) c->reportLogic->report(event);
}

std::shared_ptr<FZDetectData> detectData() { return qe_globalClassObject<FZDetectData>(); }

// For "  a b \n" the first kept character is at 2 and the last at 4, which gives the three
// characters "a b". Text of blanks alone returns early, since the length could not be computed
// from npos.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whether the text starts with a URL scheme ("letters, digits, + - ." then ":").
bool hasScheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

std::string withoutHttp(std::string text) {
    for (size_t at = text.find("http://"); at != std::string::npos; at = text.find("http://")) text.erase(at, 7);
    return text;
}

// The tag is the index that subtabAction later passes to subtabIndexChanged. Three buttons 106
// points wide at 0, 107 and 214 fill the 320 points with gaps of one point.
std::shared_ptr<UIButton> tabButton(const std::string& title, int tag, CGFloat x) {
    auto b = UIButton::buttonWithType(UIButtonTypeCustom);
    b->setFrame(CGRectMake(x, 0, 106, 40));
    b->setTag(tag);
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRGB(0x5e5e5e), UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRGB(0x2d74bb), UIControlStateSelected);
    return b;
}

}  // namespace

// The add and delete buttons share one frame, so whoever fills the cell must hide one of them. The
// cell attaches no actions itself; the controller does that when it creates the cell.
AddQuicklinkCell::AddQuicklinkCell() : UITableViewCell(UITableViewCellStyleDefault, kReuseIdentifier) {
    auto selected = std::make_shared<UIView>(CGRectMake(0, 0, 320, 56));
    selected->setBackgroundColor(UIColor::clearColor());
    auto picture = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 56));
    picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_55.png"));
    selected->addSubview(picture);
    setSelectedBackgroundView(selected);
    titleLabel = std::make_shared<UILabel>(CGRectMake(12, 8, 240, 22));
    titleLabel->setFont(UIFont::systemFontOfSize(16));
    titleLabel->setBackgroundColor(UIColor::clearColor());
    contentView()->addSubview(titleLabel);
    subtitleLabel = std::make_shared<UILabel>(CGRectMake(12, 30, 240, 18));
    subtitleLabel->setFont(UIFont::systemFontOfSize(12));
    subtitleLabel->setTextColor(UIColor::colorWithRGB(0x8e8e8e));
    subtitleLabel->setBackgroundColor(UIColor::clearColor());
    contentView()->addSubview(subtitleLabel);
    addButton = UIButton::buttonWithType(UIButtonTypeCustom);
    addButton->setFrame(CGRectMake(262, 12, 48, 32));
    addButton->setTitle("添加", UIControlStateNormal);
    addButton->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    addButton->setBackgroundColor(UIColor::colorWithRGB(0x2d74bb));
    addButton->layer()->setCornerRadius(4);
    contentView()->addSubview(addButton);
    deleteButton = UIButton::buttonWithType(UIButtonTypeCustom);
    deleteButton->setFrame(CGRectMake(262, 12, 48, 32));
    deleteButton->setTitle("删除", UIControlStateNormal);
    deleteButton->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    deleteButton->setBackgroundColor(UIColor::colorWithRGB(0xc83232));
    deleteButton->layer()->setCornerRadius(4);
    contentView()->addSubview(deleteButton);
}

DetectAddQuicklinkViewController::DetectAddQuicklinkViewController() {
    // The history is requested at construction, before the table exists; without the logic layer
    // the step is skipped.
    if (auto logic = quicklinkLogic()) logic->getHistoryListToCache();
}

void DetectAddQuicklinkViewController::loadView() {
    // The controller passes itself as button target, data source and delegate, so it must already
    // be owned by a shared_ptr when the view is first loaded.
    auto self = std::static_pointer_cast<DetectAddQuicklinkViewController>(shared_from_this());
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 416));
    frequencyTabButton = tabButton("推荐网站", 1, 0);
    historyTabButton = tabButton("历史记录", 2, 107);
    manualTabButton = tabButton("手动输入", 3, 214);
    for (const auto& b : {frequencyTabButton, historyTabButton, manualTabButton}) {
        b->addTarget(self, &DetectAddQuicklinkViewController::subtabAction, UIControlEventTouchUpInside);
        root->addSubview(b);
    }
    // The centre is at 13 + 40 = 53, the middle of the first tab button, which matches the tab
    // that viewDidLoad selects.
    tabIndicator = std::make_shared<UIImageView>(CGRectMake(13, 38, 80, 3));
    tabIndicator->setBackgroundColor(UIColor::colorWithRGB(0x2d74bb));
    root->addSubview(tabIndicator);
    tableView = std::make_shared<UITableView>(CGRectMake(0, 42, 320, 374));
    tableView->setDataSource(self);
    tableView->setDelegate(self);
    root->addSubview(tableView);
    // The form takes the same frame as the table; subtabIndexChanged shows one and hides the
    // other.
    manualView = std::make_shared<UIView>(CGRectMake(0, 42, 320, 374));
    manualView->setBackgroundColor(UIColor::clearColor());
    linkTitleTF = std::make_shared<UITextField>(CGRectMake(12, 16, 296, 36));
    linkTitleTF->setPlaceholder("标题");
    linkUrlTF = std::make_shared<UITextField>(CGRectMake(12, 62, 296, 36));
    linkUrlTF->setPlaceholder("网址");
    for (const auto& f : {linkTitleTF, linkUrlTF}) {
        f->setBorderStyle(UITextBorderStyleBezel);
        f->setBackgroundColor(UIColor::whiteColor());
        f->setDelegate(self);
        manualView->addSubview(f);
    }
    saveButton = UIButton::buttonWithType(UIButtonTypeCustom);
    saveButton->setFrame(CGRectMake(12, 112, 296, 40));
    saveButton->setTitle("保存", UIControlStateNormal);
    saveButton->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    saveButton->setBackgroundColor(UIColor::colorWithRGB(0x2d74bb));
    saveButton->layer()->setCornerRadius(4);
    saveButton->addTarget(self, &DetectAddQuicklinkViewController::saveManualInputAction, UIControlEventTouchUpInside);
    manualView->addSubview(saveButton);
    root->addSubview(manualView);
    setView(root);
}

void DetectAddQuicklinkViewController::viewDidLoad() {
    auto self = std::static_pointer_cast<DetectAddQuicklinkViewController>(shared_from_this());
    setTitle("添加我的导航");
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &DetectAddQuicklinkViewController::backAction));
    // Selects the recommended sites directly rather than through subtabAction, as the indicator
    // already stands under that tab.
    subtabIndexChanged(1);
    view()->setBackgroundColor(UIColor::colorWithRed(241 / 255.0, 241 / 255.0, 241 / 255.0, 1));
    tableView->setSeparatorColor(UIColor::colorWithRed(235 / 255.0, 235 / 255.0, 235 / 255.0, 1));
}

void DetectAddQuicklinkViewController::backAction() {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void DetectAddQuicklinkViewController::subtabAction(UIButton* sender) {
    if (sender == nullptr) return;
    subtabIndexChanged(static_cast<int>(sender->tag()));
    const CGPoint centre = sender->center();
    // Just the x of the indicator's centre changes, so it slides along the bottom of the tabs. For
    // the second button it ends at 107 + 53 = 160.
    UIView::animateWithDuration(0.2, [this, centre] {
        CGPoint c = tabIndicator->center();
        c.x = centre.x;
        tabIndicator->setCenter(c);
    });
}

void DetectAddQuicklinkViewController::subtabIndexChanged(int index) {
    // The index must be stored before the reload, because the row count and the cells choose their
    // list by it. On the manual tab the table then has no rows.
    currentIndex = index;
    tableView->reloadData();
    if (index == 1 || index == 2) {
        // Puts the keyboard away when the user leaves the form for one of the lists.
        view()->endEditing(true);
        frequencyTabButton->setSelected(index == 1);
        historyTabButton->setSelected(index == 2);
        manualTabButton->setSelected(false);
        tableView->setHidden(false);
        manualView->setHidden(true);
    } else if (index == 3) {
        frequencyTabButton->setSelected(false);
        historyTabButton->setSelected(false);
        manualTabButton->setSelected(true);
        tableView->setHidden(true);
        manualView->setHidden(false);
    }
}

// The one place that turns a row into a name and an address. It answers nothing for a negative
// row, a row past the end, a null entry or the manual tab. The bounds are checked on each call
// because a button's tag may be older than the present list.
std::optional<std::pair<std::string, std::string>> DetectAddQuicklinkViewController::rowLink(long row) const {
    if (row < 0) return std::nullopt;
    const size_t r = static_cast<size_t>(row);
    auto data = detectData();
    if (currentIndex == 1 && r < data->marDetectRecommendedUrlList.size() && data->marDetectRecommendedUrlList[r]) {
        const auto& site = *data->marDetectRecommendedUrlList[r];
        return std::make_pair(site.strWebsiteName, site.strWebsiteUrl);
    }
    if (currentIndex == 2 && r < data->marDetectHistoryList.size() && data->marDetectHistoryList[r]) {
        const auto& entry = *data->marDetectHistoryList[r];
        return std::make_pair(entry.strHistoryName, entry.strHistoryURL);
    }
    return std::nullopt;
}

long DetectAddQuicklinkViewController::numberOfRowsInSection(UITableView*, long) {
    auto data = detectData();
    // Null entries are counted too, so their rows exist and are drawn with empty texts.
    if (currentIndex == 1) return static_cast<long>(data->marDetectRecommendedUrlList.size());
    if (currentIndex == 2) return static_cast<long>(data->marDetectHistoryList.size());
    return 0;
}

std::shared_ptr<UITableViewCell> DetectAddQuicklinkViewController::cellForRowAtIndexPath(UITableView* table,
                                                                                         const NSIndexPath& indexPath) {
    // The cast gives null both when there is no cell to reuse and when the cell is of another
    // type; either way a new one is made.
    auto cell = std::dynamic_pointer_cast<AddQuicklinkCell>(
        table->dequeueReusableCellWithIdentifier(AddQuicklinkCell::kReuseIdentifier));
    auto self = std::static_pointer_cast<DetectAddQuicklinkViewController>(shared_from_this());
    if (!cell) {
        cell = std::make_shared<AddQuicklinkCell>();
        // Actions are attached once, at creation. A reused cell keeps them and learns its new row
        // through the tags set below.
        cell->addButton->addTarget(self, &DetectAddQuicklinkViewController::cellAddAction, UIControlEventTouchUpInside);
        cell->deleteButton->addTarget(self, &DetectAddQuicklinkViewController::cellDeleteAction,
                                      UIControlEventTouchUpInside);
    }
    const long row = indexPath.row;
    const auto link = rowLink(row);
    cell->titleLabel->setText(link ? link->first : std::string());
    cell->subtitleLabel->setText(link ? link->second : std::string());
    auto logic = quicklinkLogic();
    // Without a link or without the logic layer the row counts as not saved and shows the add
    // button.
    const bool favored = link && logic && logic->linkAlreadyFavored(link->second);
    cell->deleteButton->setHidden(!favored);
    cell->addButton->setHidden(favored);
    // The tags must be set on each pass: a reused cell still holds the row it last stood for, and
    // its buttons would act on that one.
    cell->addButton->setTag(row);
    cell->deleteButton->setTag(row);
    return cell;
}

void DetectAddQuicklinkViewController::didSelectRowAtIndexPath(UITableView* table, const NSIndexPath& indexPath) {
    // Written before the delegate is called, so code that runs during the call already finds the
    // value 4. The other values set here are 1 and 2 for the list tabs and 3 for the form.
    qe_globalClassObject<FZReportData>()->iActionPromoter = 4;
    const auto link = rowLink(indexPath.row);
    if (link) {
        // The delegate is held weakly; when it is gone, the tap just redraws the row.
        if (auto browser = delegate.lock()) browser->addQuicklinkViewControllerDidSelectLink(this, link->second);
    }
    table->reloadRowsAtIndexPaths({indexPath}, UITableViewRowAnimationAutomatic);
}

void DetectAddQuicklinkViewController::cellAddAction(UIButton* sender) {
    if (sender == nullptr) return;
    const auto link = rowLink(sender->tag());
    auto logic = quicklinkLogic();
    // A link with an empty name or address is not added, and then nothing is reported either.
    if (link && logic && !link->first.empty() && !link->second.empty() && (currentIndex == 1 || currentIndex == 2)) {
        const int result = logic->addQuicklinkWithParam(ValueArray{Value(link->first), Value(link->second)});
        auto params = qe_globalClassObject<FZReportData>();
        // The tab index doubles as the reported origin: 1 for recommended sites, 2 for history.
        params->iActionPromoter = currentIndex;
        params->strName = link->first;
        params->strURL = link->second;
        params->lResult = result;
        report(kEventQuicklinkSaved);
    }
    // Runs even when nothing was added, so that the cells ask linkAlreadyFavored again and show
    // the matching button.
    tableView->reloadData();
}

void DetectAddQuicklinkViewController::cellDeleteAction(UIButton* sender) {
    if (sender == nullptr) return;
    const auto link = rowLink(sender->tag());
    auto logic = quicklinkLogic();
    // The link is removed by its address alone; the name shown in the row plays no part.
    if (link && logic) logic->removeFavoredLink(link->second);
    tableView->reloadData();
}

void DetectAddQuicklinkViewController::saveManualInputAction() {
    manualView->endEditing(true);
    const std::string title = trimmed(linkTitleTF->text());
    std::string url = trimmed(linkUrlTF->text());
    // The title is checked before the address, so with both empty just the title's message
    // appears. These early returns skip the report as well.
    if (title.empty()) {
        FZMessageDescription::showDescriptionByCode(802);
        return;
    }
    if (url.empty()) {
        FZMessageDescription::showDescriptionByCode(801);
        return;
    }
    if (!hasScheme(url)) url = "http://" + url;
    if (!NSString_FZ::isLegalURL(url)) {
        FZMessageDescription::showDescriptionByCode(803);
        return;
    }
    auto logic = quicklinkLogic();
    // A missing logic layer gives -1, which takes the last branch below and is shown and reported
    // like any other error code.
    const int result = logic ? logic->addQuicklinkWithParam(ValueArray{Value(title), Value(url)}) : -1;
    if (result == 0) {
        QECommonKits::MessageBox("添加成功!");
        // The fields are cleared on success alone; after a failure the user's input stays in place
        // for another try.
        linkTitleTF->setText("");
        linkUrlTF->setText("");
    } else if (result == FZQuicklinkAlreadyFavored) {
        FZMessageDescription::showDescriptionByCode(806);
    } else {
        char text[96];
        // In UTF-8 the text takes 36 bytes, and a 32-bit number at most 11 more, so with the
        // terminator 48 of the 96 bytes are enough.
        std::snprintf(text, sizeof text, "添加到收藏失败！错误码：%d", result);
        QECommonKits::MessageBox(text);
    }
    // Reached after success and failure alike once the input is valid, so lResult tells the two
    // apart.
    auto params = qe_globalClassObject<FZReportData>();
    params->iActionPromoter = 3;
    params->strName = title;
    params->strURL = url;
    params->lResult = result;
    report(kEventQuicklinkSaved);
}

std::optional<bool> DetectAddQuicklinkViewController::textFieldShouldReturn(UITextField* textField) {
    // The fields are told apart by pointer: Return in the title moves on to the address, and
    // Return in the address saves as the button does.
    if (textField == linkTitleTF.get()) {
        linkUrlTF->becomeFirstResponder();
    } else if (textField == linkUrlTF.get()) {
        saveManualInputAction();
    }
    return true;
}

bool DetectAddQuicklinkViewController::existUrlInQuicklinkList(const std::string& url) const {
    const std::string wanted = withoutHttp(url);
    for (const auto& link : detectData()->marDetectQuicklinkList) {
        if (link && withoutHttp(link->strQuicklinkURL) == wanted) return true;
    }
    return false;
}
