// A table row's view. Its subviews sit in the content view (imageView,
// textLabel, detailTextLabel, laid out by the style) with the accessory on
// the right; in editing mode a delete control shows on the left. A cell is
// reused: the table hands a cell that scrolled away to
// dequeueReusableCellWithIdentifier, after prepareForReuse cleared its
// selection and highlight.
#pragma once

#include <memory>
#include <string>

#include "ui/UIView.h"

class UILabel;
class UIImageView;
class UITableView;

enum UITableViewCellStyle {
    UITableViewCellStyleDefault,
    UITableViewCellStyleValue1,
    UITableViewCellStyleValue2,
    UITableViewCellStyleSubtitle,
};

enum UITableViewCellSelectionStyle {
    UITableViewCellSelectionStyleNone,
    UITableViewCellSelectionStyleBlue,
    UITableViewCellSelectionStyleGray,
};

enum UITableViewCellAccessoryType {
    UITableViewCellAccessoryNone,
    UITableViewCellAccessoryDisclosureIndicator,
    UITableViewCellAccessoryDetailDisclosureButton,
    UITableViewCellAccessoryCheckmark,
};

enum UITableViewCellEditingStyle {
    UITableViewCellEditingStyleNone,
    UITableViewCellEditingStyleDelete,
    UITableViewCellEditingStyleInsert,
};

class UITableViewCell : public UIView {
  public:
    UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier);
    ~UITableViewCell() override;

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    UITableViewCellStyle style() const { return style_; }

    // Made on first use and put in the content view.
    std::shared_ptr<UILabel> textLabel();
    // Null for the default style.
    std::shared_ptr<UILabel> detailTextLabel();
    std::shared_ptr<UIImageView> imageView();
    const std::shared_ptr<UIView>& contentView() const { return contentView_; }

    std::shared_ptr<UIView> backgroundView() const { return backgroundView_; }
    void setBackgroundView(std::shared_ptr<UIView> view);
    // Shown behind the content while selected or highlighted (a default one
    // by the selection style when none is set).
    std::shared_ptr<UIView> selectedBackgroundView() const { return selectedBackgroundView_; }
    void setSelectedBackgroundView(std::shared_ptr<UIView> view);

    UITableViewCellAccessoryType accessoryType() const { return accessoryType_; }
    void setAccessoryType(UITableViewCellAccessoryType type);
    std::shared_ptr<UIView> accessoryView() const { return accessoryView_; }
    void setAccessoryView(std::shared_ptr<UIView> view);
    UITableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(UITableViewCellSelectionStyle style) { selectionStyle_ = style; }
    long indentationLevel() const { return indentationLevel_; }
    void setIndentationLevel(long level);
    CGFloat indentationWidth() const { return indentationWidth_; }
    void setIndentationWidth(CGFloat width) { indentationWidth_ = width; }

    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { setSelected(selected, false); }
    virtual void setSelected(bool selected, bool animated);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted) { setHighlighted(highlighted, false); }
    virtual void setHighlighted(bool highlighted, bool animated);

    bool isEditing() const { return editing_; }
    void setEditing(bool editing) { setEditing(editing, false); }
    virtual void setEditing(bool editing, bool animated);
    UITableViewCellEditingStyle editingStyle() const { return editingStyle_; }
    // Whether the delete confirmation button shows (after a tap on the
    // delete control or a swipe).
    bool showingDeleteConfirmation() const { return showingDeleteConfirmation_; }

    // Clears the selection and the highlight; the table calls it before it
    // hands the cell out again.
    virtual void prepareForReuse();
    void layoutSubviews() override;
    void drawRect(CGRect rect) override;

    // The table's bookkeeping.
    void setEditingStyleInternal(UITableViewCellEditingStyle style) { editingStyle_ = style; }
    void setShowingDeleteConfirmation(bool on, const std::string& title);
    // The delete confirmation button's frame in the cell (empty when hidden).
    CGRect deleteConfirmationFrame() const;
    CGRect deleteControlFrame() const;
    const std::string& deleteConfirmationTitle() const { return deleteTitle_; }

  private:
    void updateHighlightState();

    UITableViewCellStyle style_;
    std::string reuseIdentifier_;
    std::shared_ptr<UIView> contentView_;
    std::shared_ptr<UILabel> textLabel_;
    std::shared_ptr<UILabel> detailTextLabel_;
    std::shared_ptr<UIImageView> imageView_;
    std::shared_ptr<UIView> backgroundView_;
    std::shared_ptr<UIView> selectedBackgroundView_;
    std::shared_ptr<UIView> defaultSelectedBackground_;
    std::shared_ptr<UIView> accessoryView_;
    std::shared_ptr<UIView> accessoryMark_;  // drawn accessory of accessoryType
    UITableViewCellAccessoryType accessoryType_ = UITableViewCellAccessoryNone;
    UITableViewCellSelectionStyle selectionStyle_ = UITableViewCellSelectionStyleBlue;
    UITableViewCellEditingStyle editingStyle_ = UITableViewCellEditingStyleNone;
    long indentationLevel_ = 0;
    CGFloat indentationWidth_ = 10;
    bool selected_ = false;
    bool highlighted_ = false;
    bool editing_ = false;
    bool showingDeleteConfirmation_ = false;
    std::string deleteTitle_;
};
