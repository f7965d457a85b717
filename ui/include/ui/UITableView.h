// A table: rows in sections, in a vertical scroll view. Only the rows on
// screen have cells: the data source makes or reuses them
// (dequeueReusableCellWithIdentifier) as they scroll in, and a cell that
// scrolls out goes back to its identifier's pool, so scrolling any number of
// rows makes at most a screenful plus one cells. cellForRowAtIndexPath
// answers null for a row off screen.
//
// Layout: the table header view, then per section its header (a view or a
// title), its rows and its footer, then the table footer view. Heights come
// from the delegate where it answers, else rowHeight (44) and, for a title,
// 22 points (plain style).
//
// Reloads (all rows, rows, sections, inserts, deletes) read the data source
// again at once and replace the cells on screen; the animation styles only
// change how that looks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/NSIndexPath.h"
#include "ui/UIScrollView.h"
#include "ui/UITableViewCell.h"

class UITableView;

enum UITableViewStyle { UITableViewStylePlain, UITableViewStyleGrouped };

enum UITableViewScrollPosition {
    UITableViewScrollPositionNone,
    UITableViewScrollPositionTop,
    UITableViewScrollPositionMiddle,
    UITableViewScrollPositionBottom,
};

enum UITableViewRowAnimation {
    UITableViewRowAnimationFade,
    UITableViewRowAnimationRight,
    UITableViewRowAnimationLeft,
    UITableViewRowAnimationTop,
    UITableViewRowAnimationBottom,
    UITableViewRowAnimationNone,
    UITableViewRowAnimationMiddle,
    UITableViewRowAnimationAutomatic = 100,
};

enum UITableViewCellSeparatorStyle {
    UITableViewCellSeparatorStyleNone,
    UITableViewCellSeparatorStyleSingleLine,
};

// The data source, held weakly. The two counts and cells are required; an
// optional method answers std::nullopt when it is "not implemented".
class UITableViewDataSource {
  public:
    virtual ~UITableViewDataSource() = default;
    virtual long numberOfRowsInSection(UITableView* tableView, long section) = 0;
    virtual std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                                   const NSIndexPath& indexPath) = 0;
    virtual std::optional<long> numberOfSectionsInTableView(UITableView* /*tableView*/) { return std::nullopt; }
    virtual std::optional<std::string> titleForHeaderInSection(UITableView* /*tableView*/, long /*section*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> titleForFooterInSection(UITableView* /*tableView*/, long /*section*/) {
        return std::nullopt;
    }
    virtual std::optional<bool> canEditRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*indexPath*/) {
        return std::nullopt;
    }
    virtual void commitEditingStyle(UITableView* /*tableView*/, UITableViewCellEditingStyle /*style*/,
                                    const NSIndexPath& /*indexPath*/) {}
};

// The delegate, held weakly (the table's scroll delegate too).
class UITableViewDelegate : public UIScrollViewDelegate {
  public:
    virtual std::optional<CGFloat> heightForRowAtIndexPath(UITableView* /*tableView*/,
                                                           const NSIndexPath& /*indexPath*/) {
        return std::nullopt;
    }
    virtual std::optional<CGFloat> heightForHeaderInSection(UITableView* /*tableView*/, long /*section*/) {
        return std::nullopt;
    }
    virtual std::optional<CGFloat> heightForFooterInSection(UITableView* /*tableView*/, long /*section*/) {
        return std::nullopt;
    }
    virtual std::optional<std::shared_ptr<UIView>> viewForHeaderInSection(UITableView* /*tableView*/,
                                                                          long /*section*/) {
        return std::nullopt;
    }
    virtual std::optional<std::shared_ptr<UIView>> viewForFooterInSection(UITableView* /*tableView*/,
                                                                          long /*section*/) {
        return std::nullopt;
    }
    virtual void willDisplayCell(UITableView* /*tableView*/, UITableViewCell* /*cell*/,
                                 const NSIndexPath& /*indexPath*/) {}
    virtual void didSelectRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*indexPath*/) {}
    virtual void didDeselectRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*indexPath*/) {}
    virtual void accessoryButtonTappedForRowWithIndexPath(UITableView* /*tableView*/,
                                                          const NSIndexPath& /*indexPath*/) {}
    virtual std::optional<UITableViewCellEditingStyle> editingStyleForRowAtIndexPath(UITableView* /*tableView*/,
                                                                                     const NSIndexPath& /*indexPath*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> titleForDeleteConfirmationButtonForRowAtIndexPath(
        UITableView* /*tableView*/, const NSIndexPath& /*indexPath*/) {
        return std::nullopt;
    }
    virtual void willBeginEditingRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*indexPath*/) {}
    virtual void didEndEditingRowAtIndexPath(UITableView* /*tableView*/, const NSIndexPath& /*indexPath*/) {}
};

class UITableView : public UIScrollView {
  public:
    explicit UITableView(CGRect frame, UITableViewStyle style = UITableViewStylePlain);
    ~UITableView() override;

    UITableViewStyle style() const { return style_; }

    std::shared_ptr<UITableViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(const std::shared_ptr<UITableViewDataSource>& dataSource);
    std::shared_ptr<UITableViewDelegate> tableDelegate() const { return delegate_.lock(); }
    // Also the scroll view's delegate.
    void setDelegate(const std::shared_ptr<UITableViewDelegate>& delegate);

    CGFloat rowHeight() const { return rowHeight_; }
    void setRowHeight(CGFloat height);
    CGFloat sectionHeaderHeight() const { return sectionHeaderHeight_; }
    void setSectionHeaderHeight(CGFloat height) { sectionHeaderHeight_ = height; }
    CGFloat sectionFooterHeight() const { return sectionFooterHeight_; }
    void setSectionFooterHeight(CGFloat height) { sectionFooterHeight_ = height; }
    UITableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(UITableViewCellSeparatorStyle style);
    std::shared_ptr<UIColor> separatorColor() const { return separatorColor_; }
    void setSeparatorColor(std::shared_ptr<UIColor> color);
    std::shared_ptr<UIView> tableHeaderView() const { return tableHeaderView_; }
    void setTableHeaderView(std::shared_ptr<UIView> view);
    std::shared_ptr<UIView> tableFooterView() const { return tableFooterView_; }
    void setTableFooterView(std::shared_ptr<UIView> view);
    std::shared_ptr<UIView> backgroundView() const { return backgroundView_; }
    void setBackgroundView(std::shared_ptr<UIView> view);
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool on) { allowsSelection_ = on; }
    bool allowsSelectionDuringEditing() const { return allowsSelectionDuringEditing_; }
    void setAllowsSelectionDuringEditing(bool on) { allowsSelectionDuringEditing_ = on; }

    // Data.
    void reloadData();
    long numberOfSections();
    long numberOfRowsInSection(long section);
    void reloadRowsAtIndexPaths(const std::vector<NSIndexPath>& indexPaths, UITableViewRowAnimation animation);
    void reloadSections(const std::vector<long>& sections, UITableViewRowAnimation animation);
    void insertRowsAtIndexPaths(const std::vector<NSIndexPath>& indexPaths, UITableViewRowAnimation animation);
    void deleteRowsAtIndexPaths(const std::vector<NSIndexPath>& indexPaths, UITableViewRowAnimation animation);
    void insertSections(const std::vector<long>& sections, UITableViewRowAnimation animation);
    void deleteSections(const std::vector<long>& sections, UITableViewRowAnimation animation);
    void beginUpdates();
    void endUpdates();
    // The animation of the last reload (tests).
    UITableViewRowAnimation lastRowAnimation() const { return lastAnimation_; }

    // Cells.
    // A cell of the identifier that scrolled away, cleared; null when none waits.
    std::shared_ptr<UITableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier);
    // The row's cell while it is on screen, else null.
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(const NSIndexPath& indexPath) const;
    // On-screen cells, top to bottom, and their rows.
    std::vector<std::shared_ptr<UITableViewCell>> visibleCells() const;
    std::vector<NSIndexPath> indexPathsForVisibleRows() const;
    std::optional<NSIndexPath> indexPathForCell(const UITableViewCell* cell) const;
    // The row at a point in the table's (content) coordinates.
    std::optional<NSIndexPath> indexPathForRowAtPoint(CGPoint point);
    std::vector<NSIndexPath> indexPathsForRowsInRect(CGRect rect);
    CGRect rectForRowAtIndexPath(const NSIndexPath& indexPath);
    CGRect rectForSection(long section);
    CGRect rectForHeaderInSection(long section);
    CGRect rectForFooterInSection(long section);
    // The header or footer view on screen for the section (a made one for a
    // title), else null.
    std::shared_ptr<UIView> headerViewForSection(long section) const;
    std::shared_ptr<UIView> footerViewForSection(long section) const;
    void scrollToRowAtIndexPath(const NSIndexPath& indexPath, UITableViewScrollPosition position, bool animated);

    // Selection.
    std::optional<NSIndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(const NSIndexPath& indexPath, bool animated, UITableViewScrollPosition position);
    void deselectRowAtIndexPath(const NSIndexPath& indexPath, bool animated);

    // Editing: every row shows its editing control (delete by default when
    // the data source lets the row be edited).
    bool isEditing() const { return editing_; }
    void setEditing(bool editing) { setEditing(editing, false); }
    virtual void setEditing(bool editing, bool animated);

    // Cells made by data sources over the table's life (tests, benchmarks).
    size_t cellsSeen() const { return known_.size(); }

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    void setBounds(CGRect bounds) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;

  protected:
    void trackingTouchBegan(CGPoint point) override;
    void trackingTouchEndedWithoutDrag(CGPoint point) override;
    void trackingTouchBecameDrag() override;

  private:
    struct Section {
        CGFloat top = 0;  // of the header
        CGFloat headerHeight = 0;
        CGFloat footerHeight = 0;
        std::vector<CGFloat> rowTops;                    // row r spans rowTops[r]..rowTops[r+1]; rows+1 entries
        std::shared_ptr<UIView> headerView, footerView;  // the delegate's or made for a title
        CGFloat bottom() const {
            return rowTops.empty() ? top + headerHeight + footerHeight : rowTops.back() + footerHeight;
        }
    };
    void updateGeometry();
    void ensureGeometry();
    void recycleAll();
    void layoutCells();
    void layoutSupplementary(bool header);
    std::shared_ptr<UIView> makeTitleView(const std::string& title, bool header) const;
    CGRect visibleContentRect() const;
    void configureCell(UITableViewCell& cell, const NSIndexPath& indexPath);
    void recycle(const std::shared_ptr<UITableViewCell>& cell);
    void reloadAll(UITableViewRowAnimation animation);
    UITableViewCellEditingStyle editingStyleFor(const NSIndexPath& indexPath);
    void endSwipe();

    UITableViewStyle style_;
    std::weak_ptr<UITableViewDataSource> dataSource_;
    std::weak_ptr<UITableViewDelegate> delegate_;
    CGFloat rowHeight_ = 44;
    CGFloat sectionHeaderHeight_ = 22;
    CGFloat sectionFooterHeight_ = 22;
    UITableViewCellSeparatorStyle separatorStyle_ = UITableViewCellSeparatorStyleSingleLine;
    std::shared_ptr<UIColor> separatorColor_;
    std::shared_ptr<UIView> tableHeaderView_;
    std::shared_ptr<UIView> tableFooterView_;
    std::shared_ptr<UIView> backgroundView_;
    bool allowsSelection_ = true;
    bool allowsSelectionDuringEditing_ = false;
    bool editing_ = false;
    bool loaded_ = false;  // the data source was read
    bool geometryValid_ = false;
    int updateDepth_ = 0;
    bool inLayout_ = false;
    UITableViewRowAnimation lastAnimation_ = UITableViewRowAnimationNone;

    std::vector<Section> sections_;
    CGFloat rowsTop_ = 0;  // below the table header view
    std::map<NSIndexPath, std::shared_ptr<UITableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<UITableViewCell>>> reusable_;
    std::optional<NSIndexPath> selected_;
    std::optional<NSIndexPath> highlighted_;
    std::optional<NSIndexPath> confirming_;  // the row showing its delete button
    CGPoint swipeStart_{};
    bool swipeTracking_ = false;
    std::set<const UITableViewCell*> known_;
};
