// OstrelCell: one row of the offline-space list (a task) or of a BitTorrent
// task's sub-file list (a sub-file). It shows the file-type icon, the
// (filtered) name, a detail line with the size and the cloud state or the
// days the service still keeps the file, and an expand button; an expanded
// row (its screen makes it taller) shows the row's action buttons below.
// The cell chooses which buttons a task offers and where they stand; their
// actions belong to the screen that owns the table, found as the table's data
// source. Built from the interface file "OstrelCell" (also the reuse
// identifier). Main thread.
#pragma once

#include <memory>
#include <optional>

#include "ui/NSIndexPath.h"
#include "ui/UITableViewCell.h"

class FZOstrelCellData;
class UIButton;
class UIImageView;
class UILabel;
class UITableView;

// The offline-space list screen as seen by its cells: the expanded row and
// the buttons' actions (each button's tag is its row).
class OstrelListCellOwner {
  public:
    virtual ~OstrelListCellOwner() = default;
    virtual std::optional<NSIndexPath> stretchedIndexPath() const = 0;
    virtual void cellStretchAction(UIButton* sender) = 0;
    virtual void cellRenewalAction(UIButton* sender) = 0;
    virtual void cellDownloadAction(UIButton* sender) = 0;
    virtual void cellDeleteAction(UIButton* sender) = 0;
    virtual void cellRedownloadAction(UIButton* sender) = 0;
};

// A BitTorrent task's sub-file list screen as seen by its cells.
class OstrelSubFileCellOwner {
  public:
    virtual ~OstrelSubFileCellOwner() = default;
    virtual std::optional<NSIndexPath> stretchedIndexPath() const = 0;
    virtual void cellStretchAction(UIButton* sender) = 0;
    virtual void cellDownloadAction(UIButton* sender) = 0;
};

class OstrelCell : public UITableViewCell {
  public:
    static constexpr const char* kInterfaceFile = "OstrelCell";
    // The nib's row: 320 by 70 points.
    static constexpr float kRowHeight = 70;
    // The name label: one line, or two when the name does not fit on one.
    static constexpr float kNameOneLineHeight = 16;
    static constexpr float kNameTwoLinesHeight = 35;

    OstrelCell() : UITableViewCell(UITableViewCellStyleDefault, kInterfaceFile) {}

    // Registers the builder of "OstrelCell" with the bundles (idempotent).
    static void registerInterfaceFile();
    // A new cell from the interface file.
    static std::shared_ptr<OstrelCell> cellFromNib();

    // Grey background and the selected-row picture.
    void awakeFromNib();

    // Fills the cell for the task at the index path: the list variant when
    // the table's data source is the offline-space list screen, the sub-file
    // variant when it is the sub-file screen, neither otherwise; then the
    // name label's height and the separator at the cell's bottom.
    void configureForTableView(UITableView* tableView, const std::shared_ptr<FZOstrelCellData>& dataObject,
                               const NSIndexPath& indexPath);
    void configureForOstrelTableView(UITableView* tableView, const std::shared_ptr<FZOstrelCellData>& dataObject,
                                     const NSIndexPath& indexPath);
    void configureForOstrelBTTableView(UITableView* tableView, const std::shared_ptr<FZOstrelCellData>& dataObject,
                                       const NSIndexPath& indexPath);
    // Places the visible buttons: 0 hides the expand button; 1 puts deletion
    // at x 132; 2 puts re-creation and renewal at 52 and deletion at 212; 3
    // puts renewal at 24, retrieval at 132 and deletion at 240. Any other
    // count changes nothing.
    void layoutButtonsForVisibleCount(unsigned count);
    // Keeps the separator at the bottom when the table gives the row another
    // height (the expanded row is taller).
    void layoutSubviews() override;

    // The outlets, set by the interface file.
    std::shared_ptr<UIButton> renewalBtn;
    std::shared_ptr<UIButton> downloadBtn;
    std::shared_ptr<UIButton> stretchBtn;
    std::shared_ptr<UILabel> fileSizeLb;  // not filled: the detail line carries the size
    std::shared_ptr<UILabel> filenameLb;
    std::shared_ptr<UILabel> stateLb;  // not filled: the detail line carries the state
    std::shared_ptr<UIImageView> seperator;
    std::shared_ptr<UIImageView> fileTypeIV;
    std::shared_ptr<UIButton> redownloadBtn;
    std::shared_ptr<UILabel> detailLb;
    std::shared_ptr<UIButton> deleteBtn;

  private:
    // Name, state text, detail line, icon and expand arrow, shared by both
    // variants; answers the state text ("" when the days kept are shown).
    std::string fillCommon(const FZOstrelCellData& task, const std::optional<NSIndexPath>& stretched,
                           const NSIndexPath& indexPath);
};
