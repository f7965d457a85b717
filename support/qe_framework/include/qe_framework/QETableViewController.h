// Settings-style tables built from sections and text items instead of a data
// source: each section has a header title, each item a text and an optional
// disclosure arrow; colours, heights and the arrow image come from the
// framework's skin (clrQETable*, fQETable*DefHeight, imgTableAccessArrow).
// The content calls do not reload the table: the caller calls refreshView.
// Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "ui/UITableView.h"
#include "ui/UIViewController.h"

class QETableViewCellInfo : public NSObject {
  public:
    std::string strText;
    bool bHasArrow = false;
};

class QETableViewSectionInfo : public NSObject {
  public:
    // nullopt: no title (the header keeps its full height); "" hides it.
    std::optional<std::string> strTitle;
    std::vector<std::shared_ptr<QETableViewCellInfo>> arSectionCells;
};

class QETableViewController : public UIViewController, public UITableViewDataSource, public UITableViewDelegate {
  public:
    // The tag of the arrow view the controller puts into its cells.
    static constexpr long kArrowTag = 5202020;

    explicit QETableViewController(UITableViewStyle style = UITableViewStyleGrouped);

    // Index of the new last section (-1 when it cannot be made).
    long addSection(std::optional<std::string> title);
    // inserSection:secIndex: (spelled so); -1 for an index outside 0..count.
    long inserSection(std::optional<std::string> title, long secIndex);
    bool deleteSection(long index);
    void clearAllSections();
    // Index of the new last item; -1 when the section does not exist.
    long addItemOnSec(long section, const std::string& strText, bool hasArrow);
    // -1 when the section does not exist or the item index is outside 0..count.
    long insertItemOnSec(long section, long itemIDInSec, const std::string& strText, bool hasArrow);
    bool deleteItemOnSec(long section, long itemIDInSec);
    bool clearItemsOnSec(long section);
    std::shared_ptr<QETableViewSectionInfo> getSectionInfoAtIndex(long index) const;
    std::shared_ptr<QETableViewCellInfo> getCellInfoAtSection(long section, long itemIDInSec) const;
    // The table reloads its data when the view exists.
    void refreshView();

    void loadView() override;
    void viewDidLoad() override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    // Table answers.
    std::optional<long> numberOfSectionsInTableView(UITableView* tableView) override;
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::optional<std::string> titleForHeaderInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForHeaderInSection(UITableView* tableView, long section) override;
    std::optional<std::shared_ptr<UIView>> viewForHeaderInSection(UITableView* tableView, long section) override;

    std::vector<std::shared_ptr<QETableViewSectionInfo>> arSections;
    std::shared_ptr<UITableView> tableView;

  private:
    UITableViewStyle style_;
};
