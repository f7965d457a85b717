/*
 * Measures a label's text against its frame and copies a label property by property; neither
 * function changes the label it is given.
 */
#include "core/UILabel_FZ.h"

#include "ui/CGContext.h"

namespace UILabel_FZ {

bool fz_shrink(const UILabel& label) {
    TextStyle style;
    style.font = label.font();
    // One line is forced whatever the label's own setting, so a label that wraps its text over
    // several lines can still answer true.
    style.numberOfLines = 1;
    const CGSize size = UITextMeasure(label.text(), 0, style);
    // Text exactly as wide as the frame counts as fitting.
    return size.width > label.frame().size.width;
}

std::shared_ptr<UILabel> fz_clone(const UILabel& label) {
    // The copy is made setter by setter, so a property added to UILabel later reaches the clone
    // only when a line for it is added here.
    auto copy = std::make_shared<UILabel>(label.frame());
    copy->setText(label.text());
    copy->setFont(label.font());
    copy->setTextColor(label.textColor());
    copy->setHighlightedTextColor(label.highlightedTextColor());
    copy->setShadowColor(label.shadowColor());
    copy->setShadowOffset(label.shadowOffset());
    copy->setTextAlignment(label.textAlignment());
    copy->setLineBreakMode(label.lineBreakMode());
    copy->setNumberOfLines(label.numberOfLines());
    copy->setHighlighted(label.isHighlighted());
    copy->setEnabled(label.isEnabled());
    copy->setAdjustsFontSizeToFitWidth(label.adjustsFontSizeToFitWidth());
    copy->setMinimumFontSize(label.minimumFontSize());
    copy->setTag(label.tag());
    copy->setAlpha(label.alpha());
    copy->setHidden(label.isHidden());
    copy->setOpaque(label.isOpaque());
    copy->setBackgroundColor(label.backgroundColor());
    copy->setClipsToBounds(label.clipsToBounds());
    copy->setContentMode(label.contentMode());
    copy->setUserInteractionEnabled(label.isUserInteractionEnabled());
    copy->setAutoresizingMask(label.autoresizingMask());
    return copy;
}

}  // namespace UILabel_FZ
