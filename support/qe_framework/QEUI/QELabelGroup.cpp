/*
 * Builds a strip of labels that widens to the right with each one added.
 */
#include "qe_framework/QELabelGroup.h"

#include "qe_framework/UILabel_QEUI.h"

// The new label starts at the group's old right edge: a group 50 wide given a label 20 wide puts
// it at x = 50 and becomes 70 wide. A null label is ignored.
void QELabelGroup::addLabel(const std::shared_ptr<UILabel>& label, float maxWidth) {
    if (!label) return;
    qe_adjustsWidthToFitText(*label, maxWidth);
    CGRect group = frame();
    const CGFloat w = label->frame().size.width;
    label->setFrame(CGRect{{group.size.width, 0}, {w, group.size.height}});
    group.size.width += w;
    setFrame(group);
    addSubview(label);
}

std::shared_ptr<UILabel> QELabelGroup::addText(const std::string& text, const std::shared_ptr<UIFont>& font,
                                               const std::shared_ptr<UIColor>& color) {
    auto label = std::make_shared<UILabel>(CGRect{});
    label->setBackgroundColor(UIColor::clearColor());
    label->setText(text);
    // The font goes in before addLabel, because the width is fitted to the text there.
    if (font) label->setFont(font);
    if (color) label->setTextColor(color);
    addLabel(label);
    return label;
}
