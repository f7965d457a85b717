/*
 * Lays out a row of small text labels in a horizontally scrolling view. Each label is a disabled
 * button, used for its background and title rather than for taps, and its size comes from the
 * measured text and the framework configuration. labelArray and the subviews stay in step: adding
 * a label appends to both, and clearing empties both.
 */
#include "qe_framework/QELabelBar.h"

#include "qe_framework/QEFramework.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"

QELabelBar::QELabelBar(CGRect frame) : UIScrollView(frame) {
    setAlwaysBounceHorizontal(true);
    setShowsHorizontalScrollIndicator(false);
}

// The width is the measured single-line text plus the left inset only: 30 points of text with a
// left inset of 8 gives 38. The measuring font must match the one set on the title label further
// down, or the text no longer fits its background.
std::shared_ptr<UIButton> QELabelBar::createLabelBtn(const std::string& text) {
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    const tagSQEValueConfig& vc = config->QEVC();
    TextStyle style;
    style.font = UIFont::systemFontOfSize(12);
    style.numberOfLines = 1;
    const CGFloat tw = text.empty() ? 0 : UITextMeasure(text, 0, style).width;
    const CGSize size{tw + vc.sLabelBtnInsets.left, vc.fLabelBtnHeight};
    std::shared_ptr<UIImage> image =
        config->imgLabelBtnBK.empty() ? nullptr : UIImage::imageNamed(config->imgLabelBtnBK);
    std::shared_ptr<UIImage> stretched = qe_stretchToImageWithCapInsets(image, vc.sLabelBtnInsets, size);
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRect{{0, 0}, size});
    button->setTitle(text, UIControlStateNormal);
    button->setBackgroundImage(stretched, UIControlStateNormal);
    if (config->clrLabelBarText) button->setTitleColor(config->clrLabelBarText, UIControlStateNormal);
    button->titleLabel()->setFont(UIFont::systemFontOfSize(12));
    button->setEnabled(false);
    return button;
}

void QELabelBar::addLabel(const std::string& text) {
    std::shared_ptr<UIButton> button = createLabelBtn(text);
    CGFloat x = 0;
    // Every earlier label takes up its width plus a gap of 4, so widths of 30 and 40 place the
    // next label at x = 78.
    for (const auto& b : labelArray) x += b->frame().size.width + 4;
    CGRect f = button->frame();
    f.origin.x = x;
    button->setFrame(f);
    labelArray.push_back(button);
    addSubview(button);
    setContentSize(CGSize{x + f.size.width, f.size.height});
}

void QELabelBar::clearLabels() {
    while (!labelArray.empty()) {
        labelArray.back()->removeFromSuperview();
        labelArray.pop_back();
    }
}
