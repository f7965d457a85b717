/*
 * Sizes, draws and tracks touches for one bar button. The constructor settles whether the button
 * shows a label or an image, and measuring, layout and drawing all follow that choice. Touches
 * only change pressed_ and ask for a redraw; drawRect turns that flag into the highlight, and
 * touchesEnded turns it into a call of onTap.
 */
#include "bar_button_view.h"

#include <algorithm>

#include "ui/CGContext.h"
#include "ui/UIEvent.h"
#include "ui/UIFont.h"
#include "text_box.h"
#include "ui/UITouch.h"

namespace {

constexpr CGFloat kArrow = 10;  // width of a back button's point
constexpr CGFloat kImage = 20;  // side of a bar button's image

// Shared by the label, preferredWidth and layoutSubviews, so the measured text matches what is
// shown.
TextStyle buttonStyle(CGFloat size) {
    TextStyle s;
    s.font = UIFont::boldSystemFontOfSize(size);
    s.numberOfLines = 1;
    s.lineBreakMode = NSLineBreakByTruncatingTail;
    s.alignment = NSTextAlignmentCenter;
    return s;
}

}  // namespace

UIBarButtonView::UIBarButtonView(Kind kind, const std::string& title, std::shared_ptr<UIImage> image,
                                 std::shared_ptr<UIColor> tint, CGFloat fontSize)
    : UIView(CGRectZero),
      kind_(kind),
      title_(title),
      image_(std::move(image)),
      tint_(std::move(tint)),
      fontSize_(fontSize) {
    setOpaque(false);
    // The title wins over the image: given both, only the label appears. With neither, an empty
    // label is still made.
    if (!image_ || !title_.empty()) {
        label_ = std::make_shared<UITextBox>(title_, buttonStyle(fontSize_), UIColor::whiteColor());
        addSubview(label_);
    }
}

CGFloat UIBarButtonView::preferredWidth(CGFloat maxWidth) const {
    CGFloat w = 0;
    if (label_)
        w = UITextMeasure(title_, 0, buttonStyle(fontSize_)).width + 20;
    else if (image_)
        w = kImage + (kind_ == Plain ? 8 : 16);
    // A back button with a title 40 wide wants 40 + 20 + 6 = 66.
    if (kind_ == Back) w += kArrow - 4;
    // The upper bound is raised to 32 because std::clamp is undefined when the bounds cross. A
    // maxWidth of 20 therefore still yields 32.
    return std::clamp<CGFloat>(w, 32, std::max<CGFloat>(32, maxWidth));
}

void UIBarButtonView::layoutSubviews() {
    if (!label_) return;
    CGRect b = bounds();
    CGFloat left = kind_ == Back ? kArrow - 2 : 0;
    // An empty title is measured as "A" so that the label keeps the height of a line.
    CGSize s = UITextMeasure(title_.empty() ? std::string("A") : title_, 0, buttonStyle(fontSize_));
    label_->setFrame(CGRect{{left + 5, (b.size.height - s.height) / 2}, {b.size.width - left - 10, s.height}});
}

void UIBarButtonView::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGRect b = bounds();
    if (kind_ != Plain) {
        // A Done button ignores the tint.
        std::shared_ptr<UIColor> fill = kind_ == Done ? UIColor::colorWithRGB(0x2F6CD8)
                                        : tint_       ? tint_
                                                      : UIColor::colorWithRGB(0x5C7CA6);
        if (pressed_) fill = fill->colorWithAlphaComponent(0.6);
        c->setFillColor(*fill);
        c->setStrokeColor(*UIColor::colorWithWhite(0.15, 0.5));
        c->setLineWidth(1);
        c->beginPath();
        if (kind_ == Back) {
            // For a 66 by 30 button w is 65 and h is 29: the point sits at (0.5, 15), the top edge
            // runs from x = 10 to 60, and a straight cut leads to (65, 5.5).
            CGFloat r = 5, h = b.size.height - 1, w = b.size.width - 1;
            c->moveToPoint(0.5, 0.5 + h / 2);
            c->addLineToPoint(kArrow, 0.5);
            c->addLineToPoint(w - r, 0.5);
            c->addLineToPoint(w, 0.5 + r);
            c->addLineToPoint(w, h - r);
            c->addLineToPoint(w - r, h);
            c->addLineToPoint(kArrow, h);
            c->closePath();
        } else {
            c->addRoundedRect(CGRectInset(b, 0.5, 0.5), cornerRadius);
        }
        c->fillPath();
        // Filling uses up the path, so the same outline is built again for the stroke.
        c->beginPath();
        if (kind_ == Back) {
            CGFloat r = 5, h = b.size.height - 1, w = b.size.width - 1;
            c->moveToPoint(0.5, 0.5 + h / 2);
            c->addLineToPoint(kArrow, 0.5);
            c->addLineToPoint(w - r, 0.5);
            c->addLineToPoint(w, 0.5 + r);
            c->addLineToPoint(w, h - r);
            c->addLineToPoint(w - r, h);
            c->addLineToPoint(kArrow, h);
            c->closePath();
        } else {
            c->addRoundedRect(CGRectInset(b, 0.5, 0.5), cornerRadius);
        }
        c->strokePath();
    } else if (pressed_) {
        c->setFillColor(*UIColor::colorWithWhite(1, 0.25));
        c->fillRect(b);
    }
    if (image_ && !label_) {
        CGSize s{kImage, kImage};
        c->drawImage(*image_, CGRect{{(b.size.width - s.width) / 2, (b.size.height - s.height) / 2}, s},
                     enabled ? 1.0 : 0.4);
    }
}

void UIBarButtonView::setEnabled(bool on) {
    // The label is dimmed through its alpha and the image in drawRect, hence the redraw. Assigning
    // the enabled field directly does neither.
    enabled = on;
    if (label_) label_->setAlpha(on ? 1.0 : 0.45);
    setNeedsDisplay();
}

void UIBarButtonView::touchesBegan(const UITouchSet&, UIEvent*) {
    pressed_ = enabled;
    setNeedsDisplay();
}

void UIBarButtonView::touchesMoved(const UITouchSet& touches, UIEvent*) {
    if (touches.empty()) return;
    // The negative inset widens the target by 20 on each side: a 60 by 30 button accepts x from
    // -20 to 80. Sliding out and back in arms the button again.
    bool inside = CGRectContainsPoint(CGRectInset(bounds(), -20, -20), (*touches.begin())->locationInView(this));
    if (inside != pressed_ && enabled) {
        pressed_ = inside;
        setNeedsDisplay();
    }
}

void UIBarButtonView::touchesEnded(const UITouchSet& touches, UIEvent*) {
    // Decided before pressed_ is cleared, since the result depends on it.
    bool fire = pressed_ && !touches.empty() &&
                CGRectContainsPoint(CGRectInset(bounds(), -20, -20), (*touches.begin())->locationInView(this));
    pressed_ = false;
    setNeedsDisplay();
    if (fire && enabled && onTap) {
        auto keep = sharedView();  // the tap may take the button off the bar
        // The copy keeps the callable alive if the handler replaces or clears onTap while it runs.
        auto tap = onTap;
        tap();
    }
}

void UIBarButtonView::touchesCancelled(const UITouchSet&, UIEvent*) {
    pressed_ = false;
    setNeedsDisplay();
}
