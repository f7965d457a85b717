// A label: text in a font and colour, broken into lines and truncated by
// Pango the way it is measured. The text is centred vertically in the
// bounds. Defaults as on the platform: one line, tail truncation, left
// aligned, the system font of 17 points, black text on white, no touches.
#pragma once

#include <memory>
#include <string>

#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIView.h"

class UILabel : public UIView {
  public:
    UILabel();
    explicit UILabel(CGRect frame);

    const std::string& text() const { return text_; }
    // Virtual: a label that reacts to its text (the full-name label) hooks it.
    virtual void setText(std::string text);
    std::shared_ptr<UIFont> font() const { return font_; }
    void setFont(std::shared_ptr<UIFont> font);
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(std::shared_ptr<UIColor> color);
    std::shared_ptr<UIColor> highlightedTextColor() const { return highlightedTextColor_; }
    void setHighlightedTextColor(std::shared_ptr<UIColor> color);
    std::shared_ptr<UIColor> shadowColor() const { return shadowColor_; }
    void setShadowColor(std::shared_ptr<UIColor> color);
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize offset);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment a);
    NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(NSLineBreakMode mode);
    long numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(long n);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    // One line that does not fit shrinks down to the minimum font size.
    bool adjustsFontSizeToFitWidth() const { return adjustsFontSizeToFitWidth_; }
    void setAdjustsFontSizeToFitWidth(bool on);
    CGFloat minimumFontSize() const { return minimumFontSize_; }
    void setMinimumFontSize(CGFloat size);

    // The style the text is laid out with (the font after any shrinking to fit).
    TextStyle textStyle() const;
    // Where the text goes in the bounds for the lines given (0: the label's).
    virtual CGRect textRectForBounds(CGRect bounds, long numberOfLines) const;
    virtual void drawTextInRect(CGRect rect);

    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;
    std::string accessibilityLabel() const override;

  private:
    std::string text_;
    std::shared_ptr<UIFont> font_;
    std::shared_ptr<UIColor> textColor_;
    std::shared_ptr<UIColor> highlightedTextColor_;
    std::shared_ptr<UIColor> shadowColor_;
    CGSize shadowOffset_{0, -1};
    NSTextAlignment alignment_ = NSTextAlignmentLeft;
    NSLineBreakMode lineBreakMode_ = NSLineBreakByTruncatingTail;
    long numberOfLines_ = 1;
    bool highlighted_ = false;
    bool enabled_ = true;
    bool adjustsFontSizeToFitWidth_ = false;
    CGFloat minimumFontSize_ = 0;
};
