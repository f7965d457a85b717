// Text drawn in a box by the views of this library (bar buttons, titles,
// alert texts): the text in a style and colour, vertically centred unless
// told to start at the top, and found by the test driver by its text.
#pragma once

#include <memory>
#include <string>

#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UIView.h"

class UITextBox : public UIView {
  public:
    UITextBox(std::string text, TextStyle style, std::shared_ptr<UIColor> color)
        : UIView(CGRectZero), text_(std::move(text)), style_(std::move(style)), color_(std::move(color)) {
        setOpaque(false);
        setUserInteractionEnabled(false);
    }
    const std::string& text() const { return text_; }
    void setText(const std::string& text) {
        text_ = text;
        setNeedsDisplay();
    }
    void setColor(std::shared_ptr<UIColor> color) {
        color_ = std::move(color);
        setNeedsDisplay();
    }
    void setTopAligned(bool on) { top_ = on; }
    const TextStyle& style() const { return style_; }
    CGSize measure(CGFloat width) const { return UITextMeasure(text_, width, style_); }
    std::string accessibilityLabel() const override { return text_; }
    void drawRect(CGRect) override {
        CGContext* c = UIGraphicsGetCurrentContext();
        if (c == nullptr || text_.empty()) return;
        CGRect b = bounds();
        CGSize s = UITextMeasure(text_, b.size.width, style_);
        CGFloat h = std::min(s.height, b.size.height);
        CGFloat y = top_ ? 0 : (b.size.height - h) / 2;
        c->setFillColor(*color_);
        c->drawText(text_, CGRect{{0, y}, {b.size.width, h}}, style_);
    }

  private:
    std::string text_;
    TextStyle style_;
    std::shared_ptr<UIColor> color_;
    bool top_ = false;
};
