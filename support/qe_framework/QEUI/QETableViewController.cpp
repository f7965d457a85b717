/*
 * Shows a table whose content is a list of sections, each holding its rows, with the controller
 * acting as the table's data source and delegate. The add, insert, delete and clear methods change
 * only this list, so refreshView has to follow before a loaded table shows the result. The table
 * callbacks look sections and rows up through two bounds-checked getters, which return null for a
 * bad index, and the callbacks then answer with a neutral value. Colours, heights and the arrow
 * image come from the shared framework configuration.
 */
#include "qe_framework/QETableViewController.h"

#include "qe_framework/QEFramework.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITableViewCell.h"

QETableViewController::QETableViewController(UITableViewStyle style) : style_(style) {}

// Appends by inserting at the current count, so the returned value is the index of the new
// section.
long QETableViewController::addSection(std::optional<std::string> title) {
    return inserSection(std::move(title), static_cast<long>(arSections.size()));
}

// An index equal to the count is allowed and appends: with 2 sections, 0 to 2 are accepted and
// anything else gives -1. Sections from secIndex onwards move up by one, so indexes a caller kept
// for them go stale.
long QETableViewController::inserSection(std::optional<std::string> title, long secIndex) {
    if (secIndex < 0 || secIndex > static_cast<long>(arSections.size())) return -1;
    auto section = std::make_shared<QETableViewSectionInfo>();
    section->strTitle = std::move(title);
    arSections.insert(arSections.begin() + secIndex, section);
    return secIndex;
}

bool QETableViewController::deleteSection(long index) {
    if (index < 0 || index >= static_cast<long>(arSections.size())) return false;
    // Section objects are shared, so a caller may still hold this one from getSectionInfoAtIndex;
    // it will then see the section without rows.
    arSections[index]->arSectionCells.clear();
    arSections.erase(arSections.begin() + index);
    return true;
}

void QETableViewController::clearAllSections() {
    // Runs from the back, so each deletion leaves the indexes still to be visited unchanged.
    for (long i = static_cast<long>(arSections.size()) - 1; i >= 0; --i) deleteSection(i);
}

// The section is looked up here as well because its row count is the insert position; an unknown
// section gives -1.
long QETableViewController::addItemOnSec(long section, const std::string& strText, bool hasArrow) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    if (!info) return -1;
    return insertItemOnSec(section, static_cast<long>(info->arSectionCells.size()), strText, hasArrow);
}

// Accepts a row index from 0 up to and including the row count, and returns it, or -1 if the
// section or the row index is out of range.
long QETableViewController::insertItemOnSec(long section, long itemIDInSec, const std::string& strText, bool hasArrow) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    if (!info || itemIDInSec < 0 || itemIDInSec > static_cast<long>(info->arSectionCells.size())) return -1;
    auto item = std::make_shared<QETableViewCellInfo>();
    item->strText = strText;
    item->bHasArrow = hasArrow;
    info->arSectionCells.insert(info->arSectionCells.begin() + itemIDInSec, item);
    return itemIDInSec;
}

// Unlike in insertItemOnSec, an index equal to the row count is refused, since there is no row to
// remove there.
bool QETableViewController::deleteItemOnSec(long section, long itemIDInSec) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    if (!info || itemIDInSec < 0 || itemIDInSec >= static_cast<long>(info->arSectionCells.size())) return false;
    info->arSectionCells.erase(info->arSectionCells.begin() + itemIDInSec);
    return true;
}

// Removes the rows but keeps the section and its title. Clearing a section that has no rows still
// returns true; false means that the section does not exist.
bool QETableViewController::clearItemsOnSec(long section) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    if (!info) return false;
    info->arSectionCells.clear();
    return true;
}

// Hands out the live section, not a copy, so edits made through it reach the table at the next
// reload.
std::shared_ptr<QETableViewSectionInfo> QETableViewController::getSectionInfoAtIndex(long index) const {
    if (index < 0 || index >= static_cast<long>(arSections.size())) return nullptr;
    return arSections[index];
}

std::shared_ptr<QETableViewCellInfo> QETableViewController::getCellInfoAtSection(long section, long itemIDInSec) const {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    if (!info || itemIDInSec < 0 || itemIDInSec >= static_cast<long>(info->arSectionCells.size())) return nullptr;
    return info->arSectionCells[itemIDInSec];
}

void QETableViewController::refreshView() {
    // Before the view is loaded there is nothing to reload; the list is read when the table first
    // asks for its content.
    if (isViewLoaded() && tableView) tableView->reloadData();
}

void QETableViewController::loadView() {
    // This size is only a start; the flexible width and height below let the table follow its
    // parent.
    auto table = std::make_shared<UITableView>(CGRect{{0, 0}, {320, 460}}, style_);
    table->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // Needs the controller to be owned by a shared_ptr already. The two pointers built from self
    // share that ownership while pointing at the data source and delegate parts of this same
    // object.
    auto self = std::static_pointer_cast<QETableViewController>(shared_from_this());
    table->setDataSource(std::shared_ptr<UITableViewDataSource>(self, static_cast<UITableViewDataSource*>(this)));
    table->setDelegate(std::shared_ptr<UITableViewDelegate>(self, static_cast<UITableViewDelegate*>(this)));
    setView(table);
}

void QETableViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    // If the view is not a table, tableView stays null, the styling is skipped and refreshView
    // does nothing.
    tableView = std::dynamic_pointer_cast<UITableView>(view());
    if (!tableView) return;
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    // Colours missing from the configuration leave the table's own defaults in place.
    if (config->clrQETableBK) tableView->setBackgroundColor(config->clrQETableBK);
    if (config->clrQETableSep) tableView->setSeparatorColor(config->clrQETableSep);
    tableView->setSeparatorStyle(UITableViewCellSeparatorStyleSingleLine);
}

std::optional<bool> QETableViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    // Allows upright portrait only; upside-down portrait is refused like the landscape
    // orientations.
    return o == UIInterfaceOrientationPortrait;
}

std::optional<long> QETableViewController::numberOfSectionsInTableView(UITableView* /*tableView*/) {
    return static_cast<long>(arSections.size());
}

long QETableViewController::numberOfRowsInSection(UITableView* /*tableView*/, long section) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    return info ? static_cast<long>(info->arSectionCells.size()) : 0;
}

// A section without a title yields nullopt, which is distinct from an empty title;
// heightForHeaderInSection depends on that difference.
std::optional<std::string> QETableViewController::titleForHeaderInSection(UITableView* /*tableView*/, long section) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    return info ? info->strTitle : std::nullopt;
}

std::optional<CGFloat> QETableViewController::heightForRowAtIndexPath(UITableView* /*tableView*/,
                                                                      const NSIndexPath& /*indexPath*/) {
    return QEFramework::getConfig()->QEVC().fQETableCellDefHeight;
}

std::optional<CGFloat> QETableViewController::heightForHeaderInSection(UITableView* /*tableView*/, long section) {
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    // A title that is present but empty collapses the header to height 0. A section with no title
    // at all keeps the default height.
    if (info && info->strTitle && info->strTitle->empty()) return 0;
    return QEFramework::getConfig()->QEVC().fQETableHeaderDefHeight;
}

// Builds a new header for each request. The label starts 10 points from the left and leaves 4
// above and below.
std::optional<std::shared_ptr<UIView>> QETableViewController::viewForHeaderInSection(UITableView* /*tableView*/,
                                                                                     long section) {
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    const CGFloat h = config->QEVC().fQETableHeaderDefHeight;
    const CGFloat w = view()->frame().size.width;
    auto header = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
    auto label = std::make_shared<UILabel>(CGRect{{10, 4}, {w - 10, h - 8}});
    if (config->clrQETableSecText) label->setTextColor(config->clrQETableSecText);
    label->setBackgroundColor(UIColor::clearColor());
    std::shared_ptr<QETableViewSectionInfo> info = getSectionInfoAtIndex(section);
    label->setText(info && info->strTitle ? *info->strTitle : std::string());
    // The font size grows with the header: a height of 24 gives a label 16 high and a font of (24
    // + 4) / 2 = 14.
    label->setFont(UIFont::boldSystemFontOfSize((h + 4) / 2));
    header->addSubview(label);
    return header;
}

// A reused cell still carries the look of the row it showed before, so text and accessory are set
// for every row, including the case where there is nothing to show. A row missing from the list
// gives a blank cell.
std::shared_ptr<UITableViewCell> QETableViewController::cellForRowAtIndexPath(UITableView* table,
                                                                              const NSIndexPath& indexPath) {
    std::shared_ptr<QETableViewCellInfo> item = getCellInfoAtSection(indexPath.section, indexPath.row);
    std::shared_ptr<UITableViewCell> cell = table->dequeueReusableCellWithIdentifier("Cell");
    if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "Cell");
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    cell->textLabel()->setText(item ? item->strText : std::string());
    if (config->clrQETableText) cell->textLabel()->setTextColor(config->clrQETableText);
    cell->setSelectionStyle(UITableViewCellSelectionStyleGray);
    if (item && item->bHasArrow) {
        cell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
        // A reused cell that already has the arrow view can be returned here, because its text,
        // colour and selection style are set above. This saves loading the image and building the
        // view again.
        if (auto accessory = cell->accessoryView(); accessory && accessory->tag() == kArrowTag) return cell;
        std::shared_ptr<UIImage> arrow =
            config->imgTableAccessArrow.empty() ? nullptr : UIImage::imageNamed(config->imgTableAccessArrow);
        const CGSize size = arrow ? arrow->size() : CGSize{};
        auto arrowView = std::make_shared<UIImageView>(arrow);
        // The arrow is shown at half the image's size, so 20 by 30 becomes 10 by 15; without an
        // image the size is zero.
        arrowView->setFrame(CGRect{{0, 0}, {size.width / 2, size.height / 2}});
        // This tag is how the test above recognises the arrow view when the cell is reused.
        arrowView->setTag(kArrowTag);
        cell->setAccessoryView(arrowView);
    } else {
        cell->setAccessoryType(UITableViewCellAccessoryNone);
        // Without this, a cell reused from a row with an arrow would keep showing it.
        cell->setAccessoryView(nullptr);
    }
    return cell;
}
