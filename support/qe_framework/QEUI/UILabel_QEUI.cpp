/*
 * Fits a label's frame to its text, wrapped by words with no line limit within a maximum width.
 * The frame's origin stays put; one function changes the width alone, the other width and height.
 */
#include "qe_framework/UILabel_QEUI.h"

#include "ui/CGContext.h"
#include "ui/UILabel.h"

namespace {

CGSize measure(const UILabel& label, float maxWidth) {
    // Written as a negated test so that NaN is caught along with zero and negative widths. The
    // zero size returned then collapses the label's width, or its whole size.
    if (label.text().empty() || !(maxWidth > 0)) return CGSize{0, 0};
    TextStyle style;
    style.font = label.font();
    style.alignment = label.textAlignment();
    style.lineBreakMode = NSLineBreakByWordWrapping;
    style.numberOfLines = 0;
    // Widths beyond any screen stand for "no limit", which the measure
    // takes as a width of 0.
    const CGFloat width = maxWidth >= 1e6f ? 0 : maxWidth;
    return UITextMeasure(label.text(), width, style);
}

}  // namespace

void qe_adjustsWidthToFitText(UILabel& label, float maxWidth) {
    const CGSize size = measure(label, maxWidth);
    CGRect frame = label.frame();
    frame.size.width = size.width;
    label.setFrame(frame);
}

void qe_adjustsSizeToFitText(UILabel& label, float maxWidth) {
    const CGSize size = measure(label, maxWidth);
    CGRect frame = label.frame();
    frame.size = size;
    label.setFrame(frame);
}
