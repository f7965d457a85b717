// CaddraCell: one row of the file-box list: the type icon, the name (one or
// two lines), the detail line (size and date, or size and the failed mark),
// the stretch arrow and, in the expanded part, the download and delete
// buttons. Built from the interface file "CaddraCell" (also the reuse
// identifier); the list screen wires the buttons and fills the cell. Main
// thread.
#pragma once

#include <memory>

#include "ui/UITableViewCell.h"

class UIButton;
class UIImageView;
class UILabel;
class UITableView;
class NSIndexPath;

class CaddraCell : public UITableViewCell {
  public:
    static constexpr const char* kInterfaceFile = "CaddraCell";
    static constexpr float kRowHeight = 70;
    static constexpr float kExpandedRowHeight = 127;
    static constexpr float kNameOneLineHeight = 16;
    static constexpr float kNameTwoLinesHeight = 35;
    // Left edges of the expanded part's buttons of a list entry.
    static constexpr float kDownloadX = 52;
    static constexpr float kDeleteX = 212;

    CaddraCell() : UITableViewCell(UITableViewCellStyleDefault, kInterfaceFile) {}

    // Registers the builder of "CaddraCell" with the bundles (idempotent).
    static void registerInterfaceFile();
    // A new cell from the interface file.
    static std::shared_ptr<CaddraCell> cellFromNib();

    // Grey background and the selected-row picture.
    void awakeFromNib();
    // Fills the cell for its row of the file-box list shown by tableView,
    // whose data source is the list screen (CaddraViewController).
    void configureForTableView(UITableView* tableView, const NSIndexPath& indexPath);
    // Keeps the separator at the bottom when the row is taller (expanded).
    void layoutSubviews() override;

    // Outlets, set by the interface file.
    std::shared_ptr<UIImageView> fileTypeIV;
    std::shared_ptr<UILabel> filenameLb;
    std::shared_ptr<UILabel> detailLb;
    std::shared_ptr<UILabel> dateLb;
    std::shared_ptr<UILabel> fileSizeLb;
    std::shared_ptr<UIImageView> seperator;
    std::shared_ptr<UIButton> stretchBtn;
    std::shared_ptr<UIButton> downloadBtn;
    std::shared_ptr<UIButton> deleteBtn;
    // The type's kind in words over fileTypeIV when the skin has no icon.
    std::shared_ptr<UILabel> typeMark;
};
