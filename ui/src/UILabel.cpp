/*
 * Measures and draws a text in one font and colour. Setters store a value and request a redraw,
 * and textStyle() gathers the stored values into the style shared by measuring and drawing. With
 * shrinking on, that style's font depends on the label's current bounds, so sizing and drawing may
 * use different fonts.
 */
#include "ui/UILabel.h"

#include <algorithm>
#include <cmath>

UILabel::UILabel() : UILabel(CGRectZero) {}

UILabel::UILabel(CGRect frame) : UIView(frame), font_(UIFont::systemFontOfSize(17)), textColor_(UIColor::blackColor()) {
    setUserInteractionEnabled(false);
    setBackgroundColor(UIColor::whiteColor());
    setContentMode(UIViewContentModeRedraw);
}

void UILabel::setText(std::string text) {
    if (text == text_) return;
    text_ = std::move(text);
    setNeedsDisplay();
}

void UILabel::setFont(std::shared_ptr<UIFont> font) {
    // Null restores the default, so font_ can be dereferenced without checks elsewhere.
    font_ = font ? std::move(font) : UIFont::systemFontOfSize(17);
    setNeedsDisplay();
}

void UILabel::setTextColor(std::shared_ptr<UIColor> color) {
    textColor_ = color ? std::move(color) : UIColor::blackColor();
    setNeedsDisplay();
}

void UILabel::setHighlightedTextColor(std::shared_ptr<UIColor> color) {
    // Null is allowed and means that highlighting leaves the text colour as it is.
    highlightedTextColor_ = std::move(color);
    setNeedsDisplay();
}

void UILabel::setShadowColor(std::shared_ptr<UIColor> color) {
    shadowColor_ = std::move(color);
    setNeedsDisplay();
}

void UILabel::setShadowOffset(CGSize offset) {
    shadowOffset_ = offset;
    setNeedsDisplay();
}

void UILabel::setTextAlignment(NSTextAlignment a) {
    alignment_ = a;
    setNeedsDisplay();
}

void UILabel::setLineBreakMode(NSLineBreakMode mode) {
    lineBreakMode_ = mode;
    setNeedsDisplay();
}

void UILabel::setNumberOfLines(long n) {
    // Negative counts become 0, which sets no line limit.
    numberOfLines_ = std::max<long>(0, n);
    setNeedsDisplay();
}

void UILabel::setHighlighted(bool on) {
    highlighted_ = on;
    setNeedsDisplay();
}

void UILabel::setEnabled(bool on) {
    enabled_ = on;
    setNeedsDisplay();
}

void UILabel::setAdjustsFontSizeToFitWidth(bool on) {
    adjustsFontSizeToFitWidth_ = on;
    setNeedsDisplay();
}

void UILabel::setMinimumFontSize(CGFloat size) {
    minimumFontSize_ = size;
    setNeedsDisplay();
}

TextStyle UILabel::textStyle() const {
    TextStyle style;
    style.font = font_;
    style.alignment = alignment_;
    style.lineBreakMode = lineBreakMode_;
    style.numberOfLines = numberOfLines_;
    if (adjustsFontSizeToFitWidth_ && numberOfLines_ == 1 && !text_.empty() && bounds().size.width > 0) {
        TextStyle probe = style;
        // The probe measures with no width limit and no truncation, so it reports the full width
        // the text needs.
        probe.numberOfLines = 0;
        probe.lineBreakMode = NSLineBreakByClipping;
        // Without a set minimum the floor is 8 points, or the font's own size if smaller; a
        // 6-point font is then never shrunk.
        const CGFloat floor = minimumFontSize_ > 0 ? minimumFontSize_ : std::min<CGFloat>(font_->pointSize(), 8);
        CGFloat size = font_->pointSize();
        while (size > floor) {
            probe.font = font_->fontWithSize(size);
            if (UITextMeasure(text_, 0, probe).width <= bounds().size.width) break;
            // From 14 points with a floor of 12.5 the sizes are 14, 13 and 12.5. The floor itself
            // is not measured, so the text may still be too wide there and the line break mode
            // applies.
            size = std::max(floor, size - 1);
        }
        style.font = font_->fontWithSize(size);
    }
    return style;
}

CGRect UILabel::textRectForBounds(CGRect b, long lines) const {
    TextStyle style = textStyle();
    // A count of 0 or less keeps the label's own limit.
    if (lines > 0) style.numberOfLines = lines;
    const CGSize used = UITextMeasure(text_, b.size.width, style);
    // Height is capped to the given bounds, with a negative height taken as 0; width is not
    // capped.
    return CGRect{b.origin, {used.width, std::min(used.height, std::max<CGFloat>(b.size.height, 0))}};
}

CGSize UILabel::sizeThatFits(CGSize size) const {
    if (text_.empty()) return CGSizeZero;
    TextStyle style = textStyle();
    // textStyle() may have shrunk the font to the present width. The preferred size must come from
    // the full font, or a narrow label would keep asking to stay narrow.
    style.font = font_;
    // One line is measured without a width limit; more lines wrap at the width given.
    const CGFloat width = numberOfLines_ == 1 ? 0 : size.width;
    if (numberOfLines_ == 1) style.lineBreakMode = NSLineBreakByClipping;
    return UITextMeasure(text_, width, style);
}

void UILabel::drawTextInRect(CGRect rect) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!ctx || text_.empty()) return;
    const TextStyle style = textStyle();
    const CGSize used = UITextMeasure(text_, rect.size.width, style);
    // Centred vertically; text taller than the label keeps its top lines.
    CGFloat y = rect.origin.y + std::floor((rect.size.height - used.height) / 2);
    // Otherwise a 40-point text in a 20-point label would start 10 points above it.
    if (used.height > rect.size.height) y = rect.origin.y;
    const CGRect box{{rect.origin.x, y}, {rect.size.width, used.height}};
    // Drawn first so the text lies over its shadow.
    if (shadowColor_ && (shadowOffset_.width != 0 || shadowOffset_.height != 0)) {
        ctx->setFillColor(*shadowColor_);
        ctx->drawText(text_, CGRectOffset(box, shadowOffset_.width, shadowOffset_.height), style);
    }
    std::shared_ptr<UIColor> color = textColor_;
    if (highlighted_ && highlightedTextColor_) color = highlightedTextColor_;
    // Tested last, so the disabled grey wins over the highlight colour too.
    if (!enabled_) color = UIColor::colorWithWhite(0.56, 1);
    ctx->setFillColor(*color);
    ctx->drawText(text_, box, style);
}

void UILabel::drawRect(CGRect) { drawTextInRect(bounds()); }

std::string UILabel::accessibilityLabel() const {
    // An empty label counts as unset and falls back to the text.
    const std::string set = UIView::accessibilityLabel();
    return set.empty() ? text_ : set;
}
