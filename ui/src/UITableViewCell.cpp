/*
 * Builds a table row from a content view holding lazily made labels and an image, plus optional
 * backgrounds and an accessory at the right edge. Setters only record state and ask for layout or
 * display; layoutSubviews then divides the width between editing column, content and accessory or
 * delete button. The highlight goes through updateHighlightState, which swaps a background view in
 * behind the content. The separator, the editing control and the delete button are not views:
 * drawRect paints them, and deleteConfirmationFrame gives drawing and layout the same button
 * rectangle.
 */
#include "ui/UITableViewCell.h"

#include <algorithm>
#include <cmath>

#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UITableView.h"

// The cell's labels and image view are the library's labels and image views.
#if __has_include("ui/UILabel.h") && __has_include("ui/UIImageView.h")
#define UI_CELL_HAS_LABELS 1
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#else
// Without both headers the label and image getters return null, and the label parts of
// highlighting and layout are compiled out.
#define UI_CELL_HAS_LABELS 0
#endif

namespace {

// Gap around the image and labels, and between a custom accessory view and the right edge.
constexpr CGFloat kPad = 10;
// Width by which content moves right while an editing control shows; deleteControlFrame builds on
// it, so both change together.
constexpr CGFloat kEditingControlWidth = 32;
// Chevrons and check marks get this plus kPad, a strip 30 wide; the detail button gets 44 instead.
constexpr CGFloat kAccessoryWidth = 20;

// The drawn accessory of a type: a chevron, a check mark or the blue detail button.
class UITableViewCellAccessoryMark : public UIView {
  public:
    // Not opaque, so the row's background or highlight shows around the strokes, and without
    // interaction, so the mark takes no touches of its own.
    explicit UITableViewCellAccessoryMark(UITableViewCellAccessoryType type) : type_(type) {
        setOpaque(false);
        setUserInteractionEnabled(false);
    }
    void drawRect(CGRect) override {
        CGContext* c = UIGraphicsGetCurrentContext();
        if (c == nullptr) return;
        // Points are offsets from the centre of the bounds, so the mark stays centred in whatever
        // strip layoutSubviews gives it. In a strip 30 wide and 44 high the chevron's tip lands at
        // (17, 22).
        CGRect b = bounds();
        CGFloat cx = b.size.width / 2, cy = b.size.height / 2;
        switch (type_) {
            case UITableViewCellAccessoryDisclosureIndicator:
                c->setStrokeColor(*UIColor::colorWithWhite(0.5, 1));
                c->setLineWidth(3);
                c->beginPath();
                c->moveToPoint(cx - 3, cy - 5);
                c->addLineToPoint(cx + 2, cy);
                c->addLineToPoint(cx - 3, cy + 5);
                c->strokePath();
                break;
            case UITableViewCellAccessoryCheckmark:
                c->setStrokeColor(*UIColor::colorWithRGB(0x385487));
                c->setLineWidth(3);
                c->beginPath();
                c->moveToPoint(cx - 6, cy);
                c->addLineToPoint(cx - 2, cy + 5);
                c->addLineToPoint(cx + 6, cy - 6);
                c->strokePath();
                break;
            case UITableViewCellAccessoryDetailDisclosureButton:
                c->setFillColor(*UIColor::colorWithRGB(0x2A6BD9));
                c->fillEllipseInRect(CGRect{{cx - 11, cy - 11}, {22, 22}});
                c->setStrokeColor(*UIColor::whiteColor());
                c->setLineWidth(2.5);
                c->beginPath();
                c->moveToPoint(cx - 2, cy - 5);
                c->addLineToPoint(cx + 3, cy);
                c->addLineToPoint(cx - 2, cy + 5);
                c->strokePath();
                break;
            case UITableViewCellAccessoryNone:
                break;
        }
    }
    UITableViewCellAccessoryType type() const { return type_; }

  private:
    UITableViewCellAccessoryType type_;
};

#if UI_CELL_HAS_LABELS
// The frame stays zero until layoutSubviews places the label. The clear, non-opaque background
// lets the highlight view behind it show, and the white highlighted text stands out against the
// blue.
std::shared_ptr<UILabel> makeLabel(const std::shared_ptr<UIFont>& font, const std::shared_ptr<UIColor>& color) {
    auto label = std::make_shared<UILabel>(CGRectZero);
    label->setFont(font);
    label->setTextColor(color);
    label->setHighlightedTextColor(UIColor::whiteColor());
    label->setBackgroundColor(UIColor::clearColor());
    label->setOpaque(false);
    return label;
}
#endif

}  // namespace

UITableViewCell::UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UIView(CGRect{{0, 0}, {320, 44}}), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    setBackgroundColor(UIColor::whiteColor());
    // Made here and kept from then on, so the label and image getters can add to it without a null
    // check. It has no background of its own, which leaves the views behind it visible.
    contentView_ = std::make_shared<UIView>(bounds());
    contentView_->setBackgroundColor(nullptr);
    contentView_->setOpaque(false);
    addSubview(contentView_);
}

UITableViewCell::~UITableViewCell() = default;

#if UI_CELL_HAS_LABELS
// Creates the label on first use, so a row that never asks for it pays nothing. The size is 18 for
// subtitle, 12 for value2, 17 for value1 and 20 for default.
std::shared_ptr<UILabel> UITableViewCell::textLabel() {
    if (!textLabel_) {
        CGFloat size = style_ == UITableViewCellStyleSubtitle ? 18 : style_ == UITableViewCellStyleValue2 ? 12 : 17;
        if (style_ == UITableViewCellStyleDefault) size = 20;
        textLabel_ =
            makeLabel(UIFont::boldSystemFontOfSize(size),
                      style_ == UITableViewCellStyleValue2 ? UIColor::colorWithRGB(0x526D91) : UIColor::blackColor());
        if (style_ == UITableViewCellStyleValue2) textLabel_->setTextAlignment(NSTextAlignmentRight);
        contentView_->addSubview(textLabel_);
        // The new label has a zero frame and would show nothing until a layout pass.
        setNeedsLayout();
    }
    return textLabel_;
}

// Null for the default style, so callers must check. For other styles the label is made on first
// call, and its font, colour and alignment follow the style.
std::shared_ptr<UILabel> UITableViewCell::detailTextLabel() {
    if (style_ == UITableViewCellStyleDefault) return nullptr;
    if (!detailTextLabel_) {
        switch (style_) {
            case UITableViewCellStyleValue1:
                detailTextLabel_ = makeLabel(UIFont::systemFontOfSize(17), UIColor::colorWithRGB(0x385487));
                detailTextLabel_->setTextAlignment(NSTextAlignmentRight);
                break;
            case UITableViewCellStyleValue2:
                detailTextLabel_ = makeLabel(UIFont::boldSystemFontOfSize(15), UIColor::blackColor());
                break;
            // The subtitle style ends up here, since default returned early.
            default:
                detailTextLabel_ = makeLabel(UIFont::systemFontOfSize(14), UIColor::grayColor());
                break;
        }
        contentView_->addSubview(detailTextLabel_);
        setNeedsLayout();
    }
    return detailTextLabel_;
}

std::shared_ptr<UIImageView> UITableViewCell::imageView() {
    if (!imageView_) {
        imageView_ = std::make_shared<UIImageView>(CGRectZero);
        // Index 0 puts the image beneath labels that were created before it.
        contentView_->insertSubview(imageView_, 0);
        setNeedsLayout();
    }
    return imageView_;
}
#else
std::shared_ptr<UILabel> UITableViewCell::textLabel() { return nullptr; }
std::shared_ptr<UILabel> UITableViewCell::detailTextLabel() { return nullptr; }
std::shared_ptr<UIImageView> UITableViewCell::imageView() { return nullptr; }
#endif

void UITableViewCell::setBackgroundView(std::shared_ptr<UIView> view) {
    // Removed only while still a child of this cell; if the view has since moved to another
    // parent, it is left there.
    if (backgroundView_ && backgroundView_->superviewPtr() == this) backgroundView_->removeFromSuperview();
    backgroundView_ = std::move(view);
    // At index 0 it lies under the content view and under a highlight view that is already in
    // place.
    if (backgroundView_) insertSubview(backgroundView_, 0);
    setNeedsLayout();
}

// The view is only stored here; updateHighlightState inserts it if the row is highlighted now, and
// takes out the default one it replaces.
void UITableViewCell::setSelectedBackgroundView(std::shared_ptr<UIView> view) {
    if (selectedBackgroundView_ && selectedBackgroundView_->superviewPtr() == this)
        selectedBackgroundView_->removeFromSuperview();
    selectedBackgroundView_ = std::move(view);
    updateHighlightState();
}

void UITableViewCell::setAccessoryType(UITableViewCellAccessoryType type) {
    accessoryType_ = type;
    // The mark's type is fixed at construction, so a change of type means a new view.
    if (accessoryMark_) accessoryMark_->removeFromSuperview();
    accessoryMark_.reset();
    if (type != UITableViewCellAccessoryNone) {
        accessoryMark_ = std::make_shared<UITableViewCellAccessoryMark>(type);
        addSubview(accessoryMark_);
    }
    setNeedsLayout();
}

// The view keeps the size it arrives with; layoutSubviews only positions it. While set, it takes
// the accessory space ahead of the mark.
void UITableViewCell::setAccessoryView(std::shared_ptr<UIView> view) {
    if (accessoryView_ && accessoryView_->superviewPtr() == this) accessoryView_->removeFromSuperview();
    accessoryView_ = std::move(view);
    if (accessoryView_) addSubview(accessoryView_);
    setNeedsLayout();
}

void UITableViewCell::setIndentationLevel(long level) {
    indentationLevel_ = level;
    setNeedsLayout();
}

void UITableViewCell::setSelected(bool selected, bool) {
    // Selection and highlight are separate flags and either one lights the row, so ending a touch
    // highlight on a selected row leaves it lit. The second argument is ignored and the change
    // applies at once.
    if (selected_ == selected) return;
    selected_ = selected;
    updateHighlightState();
}

void UITableViewCell::setHighlighted(bool highlighted, bool) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    updateHighlightState();
}

// Brings the view tree into line with the flags. It picks the background to show, removes
// whichever one should not be there, then inserts the chosen one if it is not already a child, so
// repeated calls do no harm.
void UITableViewCell::updateHighlightState() {
    // With the none style the flags are still recorded but nothing is shown.
    bool on = (selected_ || highlighted_) && selectionStyle_ != UITableViewCellSelectionStyleNone;
    std::shared_ptr<UIView> back = selectedBackgroundView_;
    if (!back && on) {
        if (!defaultSelectedBackground_) defaultSelectedBackground_ = std::make_shared<UIView>(bounds());
        // Set on every lit pass, not just at creation, so a changed selection style takes effect
        // at the next update.
        defaultSelectedBackground_->setBackgroundColor(selectionStyle_ == UITableViewCellSelectionStyleGray
                                                           ? UIColor::colorWithWhite(0.75, 1)
                                                           : UIColor::colorWithRGB(0x0A7BE8));
        back = defaultSelectedBackground_;
    }
    for (const auto& v : {selectedBackgroundView_, defaultSelectedBackground_}) {
        // When off, both candidates go; when on, only the one that was not chosen. The braced list
        // holds its own copies of the pointers, so a view stays alive while it is being removed.
        if (v && (v != back || !on) && v->superviewPtr() == this) v->removeFromSuperview();
    }
    if (on && back && back->superviewPtr() != this) {
        back->setFrame(bounds());
        // Directly above the background view if there is one, otherwise at the bottom, so it stays
        // behind the content view.
        long index = backgroundView_ && backgroundView_->superviewPtr() == this ? 1 : 0;
        insertSubview(back, index);
    }
#if UI_CELL_HAS_LABELS
    if (textLabel_) textLabel_->setHighlighted(on);
    if (detailTextLabel_) detailTextLabel_->setHighlighted(on);
    if (imageView_) imageView_->setHighlighted(on);
#endif
    setNeedsDisplay();
}

void UITableViewCell::setEditing(bool editing, bool) {
    if (editing_ == editing) return;
    editing_ = editing;
    // The delete button does not outlive editing mode.
    if (!editing) showingDeleteConfirmation_ = false;
    // Layout shifts the content and hides or shows the accessory; display is needed too because
    // drawRect paints the control.
    setNeedsLayout();
    setNeedsDisplay();
}

// There is no early return for an unchanged flag, because a new title alone changes the button's
// width and so the content's.
void UITableViewCell::setShowingDeleteConfirmation(bool on, const std::string& title) {
    showingDeleteConfirmation_ = on;
    deleteTitle_ = on ? title : std::string();
    setNeedsLayout();
    setNeedsDisplay();
}

// Labels, image, accessories, backgrounds and the editing flag keep their old values, so whoever
// fills the row must set them again.
void UITableViewCell::prepareForReuse() {
    // A reused cell never brings the highlight or selection of its last row.
    selected_ = false;
    highlighted_ = false;
    showingDeleteConfirmation_ = false;
    deleteTitle_.clear();
    // Runs after both flags are cleared, so one pass takes the highlight view out.
    updateHighlightState();
}

// Full row height and 40 wide, 8 more than the column the content leaves free. The rectangle is
// zero when no control shows.
CGRect UITableViewCell::deleteControlFrame() const {
    if (!editing_ || editingStyle_ == UITableViewCellEditingStyleNone) return CGRectZero;
    return CGRect{{0, 0}, {kEditingControlWidth + 8, bounds().size.height}};
}

// The width fits the title plus 20, but is at least 64; the height is at most 30 and leaves 8 free
// in low rows. In a 320 by 44 cell a title 40 wide gives 64 by 30 at (246, 7).
CGRect UITableViewCell::deleteConfirmationFrame() const {
    if (!showingDeleteConfirmation_) return CGRectZero;
    CGRect b = bounds();
    TextStyle style;
    style.font = UIFont::boldSystemFontOfSize(14);
    CGFloat w = std::max<CGFloat>(64, UITextMeasure(deleteTitle_, 0, style).width + 20);
    CGFloat h = std::min<CGFloat>(30, b.size.height - 8);
    return CGRect{{b.size.width - w - 10, (b.size.height - h) / 2}, {w, h}};
}

// Finds the left and right limits first, sizes the content view to them, then places labels and
// image in the content view's own coordinates.
void UITableViewCell::layoutSubviews() {
    CGRect b = bounds();
    if (backgroundView_) backgroundView_->setFrame(b);
    for (const auto& v : {selectedBackgroundView_, defaultSelectedBackground_})
        if (v) v->setFrame(b);
    CGFloat left = editing_ && editingStyle_ != UITableViewCellEditingStyleNone ? kEditingControlWidth : 0;
    // Indentation adds to the editing column: level 2 at width 10 while editing starts the content
    // at 52.
    left += indentationLevel_ * indentationWidth_;
    CGFloat right = b.size.width;
    // The order sets priority: delete button, then custom accessory, then mark. One branch at most
    // narrows the content, and in editing mode without the button it reaches the right edge.
    if (showingDeleteConfirmation_) {
        right = deleteConfirmationFrame().origin.x - 4;
    } else if (!editing_ && accessoryView_) {
        CGRect f = accessoryView_->frame();
        accessoryView_->setFrame(
            CGRect{{b.size.width - f.size.width - kPad, (b.size.height - f.size.height) / 2}, f.size});
        right = b.size.width - f.size.width - kPad;
    } else if (!editing_ && accessoryMark_) {
        // In a cell 320 wide the content ends at 276 for the detail button and at 290 for other
        // marks.
        CGFloat w = accessoryType_ == UITableViewCellAccessoryDetailDisclosureButton ? 44 : kAccessoryWidth + kPad;
        accessoryMark_->setFrame(CGRect{{b.size.width - w, 0}, {w, b.size.height}});
        right = b.size.width - w;
    }
    // Recomputed on every pass, so the accessory comes back once editing and the delete button are
    // gone.
    if (accessoryView_) accessoryView_->setHidden(editing_ || showingDeleteConfirmation_);
    if (accessoryMark_) accessoryMark_->setHidden(editing_ || showingDeleteConfirmation_);
    contentView_->setFrame(CGRect{{left, 0}, {std::max<CGFloat>(0, right - left), b.size.height}});

#if UI_CELL_HAS_LABELS
    // Must be read after the frame above is set, since everything below depends on the new size.
    CGRect c = contentView_->bounds();
    CGFloat x = kPad;
    if (imageView_ && imageView_->image()) {
        CGSize s = imageView_->image()->size();
        // Images are shrunk to the row height but never enlarged, keeping their proportions. A 60
        // by 88 image in a row 44 high becomes 30 by 44, and the text then starts at 50. The
        // zero-height check avoids a division by zero.
        CGFloat h = std::min(s.height, c.size.height);
        CGFloat w = s.height > 0 ? s.width * h / s.height : s.width;
        imageView_->setFrame(CGRect{{kPad, std::floor((c.size.height - h) / 2)}, {w, h}});
        x = kPad + w + kPad;
    } else if (imageView_) {
        imageView_->setFrame(CGRectZero);
    }
    CGFloat w = std::max<CGFloat>(0, c.size.width - x - kPad);
    // A detail label that exists but has no text counts as absent, so the main label can use its
    // space.
    bool hasDetail = detailTextLabel_ && !detailTextLabel_->text().empty();
    switch (style_) {
        case UITableViewCellStyleDefault:
            if (textLabel_) textLabel_->setFrame(CGRect{{x, 0}, {w, c.size.height}});
            break;
        case UITableViewCellStyleSubtitle:
            if (hasDetail) {
                // The two lines, 22 and 18 high, are centred as one block: in a row 44 high they
                // start at 2 and 24.
                CGFloat top = std::floor((c.size.height - 40) / 2);
                if (textLabel_) textLabel_->setFrame(CGRect{{x, top}, {w, 22}});
                detailTextLabel_->setFrame(CGRect{{x, top + 22}, {w, 18}});
            } else if (textLabel_) {
                textLabel_->setFrame(CGRect{{x, 0}, {w, c.size.height}});
            }
            break;
        case UITableViewCellStyleValue1: {
            // With content 290 wide and no image, w is 270 and half is 148: the text spans 10 to
            // 158 and the detail 158 to 280. Without detail text the main label takes all 270.
            CGFloat half = std::floor(w * 0.55);
            if (textLabel_) textLabel_->setFrame(CGRect{{x, 0}, {hasDetail ? half : w, c.size.height}});
            if (detailTextLabel_) detailTextLabel_->setFrame(CGRect{{x + half, 0}, {w - half, c.size.height}});
            break;
        }
        case UITableViewCellStyleValue2: {
            // A fixed first column lines the details up from row to row; they start 6 after it, at
            // x 83 when there is no image.
            CGFloat first = 67;
            if (textLabel_) textLabel_->setFrame(CGRect{{x, 0}, {first, c.size.height}});
            if (detailTextLabel_)
                detailTextLabel_->setFrame(
                    CGRect{{x + first + 6, 0}, {std::max<CGFloat>(0, w - first - 6), c.size.height}});
            break;
        }
    }
#endif
}

void UITableViewCell::drawRect(CGRect rect) {
    UIView::drawRect(rect);
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGRect b = bounds();
    // The separator under the row.
    auto* table = dynamic_cast<UITableView*>(superviewPtr());
    // A cell that is not directly inside a table still gets a separator, in the fallback grey.
    if (!table || table->separatorStyle() != UITableViewCellSeparatorStyleNone) {
        auto color = table && table->separatorColor() ? table->separatorColor() : UIColor::colorWithWhite(0.88, 1);
        c->setFillColor(*color);
        c->fillRect(CGRect{{0, b.size.height - 1}, {b.size.width, 1}});
    }
    if (editing_ && editingStyle_ != UITableViewCellEditingStyleNone) {
        // The round delete (red, a bar) or insert (green, a cross) control.
        CGFloat cy = b.size.height / 2;
        // Any style other than delete is drawn as the insert control here, since none was ruled
        // out above.
        bool del = editingStyle_ == UITableViewCellEditingStyleDelete;
        c->setFillColor(del ? *UIColor::colorWithRGB(0xE0302C) : *UIColor::colorWithRGB(0x2FB14A));
        // The circle spans x 7 to 27, inside the 32 wide column. Both bars centre on x 17, so
        // together they form the cross.
        c->fillEllipseInRect(CGRect{{7, cy - 10}, {20, 20}});
        c->setFillColor(*UIColor::whiteColor());
        if (showingDeleteConfirmation_)
            c->fillRect(CGRect{{15, cy - 6}, {4, 12}});  // turned upright
        else
            c->fillRect(CGRect{{11, cy - 2}, {12, 4}});
        if (!del) c->fillRect(CGRect{{15, cy - 6}, {4, 12}});
    }
    if (showingDeleteConfirmation_) {
        CGRect f = deleteConfirmationFrame();
        c->setFillColor(*UIColor::colorWithRGB(0xD8262B));
        c->beginPath();
        c->addRoundedRect(f, 5);
        c->fillPath();
        TextStyle style;
        // Must match the font in deleteConfirmationFrame, or the title would no longer fit the
        // width measured there.
        style.font = UIFont::boldSystemFontOfSize(14);
        style.alignment = NSTextAlignmentCenter;
        style.numberOfLines = 1;
        CGSize s = UITextMeasure(deleteTitle_, f.size.width, style);
        c->setFillColor(*UIColor::whiteColor());
        // The text rectangle is as high as the measured title and is centred in the button: a
        // title 18 high in a button 30 high starts 6 below its top.
        c->drawText(deleteTitle_,
                    CGRect{{f.origin.x, f.origin.y + (f.size.height - s.height) / 2}, {f.size.width, s.height}}, style);
    }
}
