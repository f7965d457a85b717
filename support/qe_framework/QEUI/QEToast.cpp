/*
 * Fades a message in over another view, keeps it there for a set duration, then fades it out and
 * takes it off. Showing lays out the text, starts the fade and, once that ends, schedules the
 * hiding step by name. Showing and hiding both cancel pending calls and raise a shared counter, so
 * the end of an overtaken animation sees a different number and does nothing.
 */
#include "qe_framework/QEToast.h"

#include <algorithm>

#include "qe_framework/UILabel_QEUI.h"
#include "ui/UIColor.h"
#include "ui/UILabel.h"

// performSelector finds its target by this name, so the string must match the one used in
// showAbove.
const SelectorTable& QEToast::selectorTable() const {
    static const SelectorTable table =
        SelectorTable(&UIImageView::selectorTable()).method("disappear", &QEToast::disappear);
    return table;
}

void QEToast::setText(const std::string& text) {
    if (!textLabel_) {
        textLabel_ = std::make_shared<UILabel>();
        textLabel_->setTextColor(UIColor::whiteColor());
        textLabel_->setBackgroundColor(UIColor::clearColor());
        // Zero lines means no limit, so long text wraps.
        textLabel_->setNumberOfLines(0);
        textLabel_->setTextAlignment(NSTextAlignmentCenter);
        addSubview(textLabel_);
    }
    text_ = text;
    textLabel_->setText(text);
}

// Does nothing without a positive preferred size, which also protects the divisions below.
void QEToast::layoutText() {
    const UIEdgeInsets in = textInsets_;
    const CGFloat pw = preferredSize_.width;
    const CGFloat ph = preferredSize_.height;
    if (pw <= 0 || ph <= 0) return;
    // Turns the insets into fractions of the preferred size: width 100 with insets 10 and 20 gives
    // x 0.1 and width 0.7.
    contentStretch_ =
        CGRectMake(in.left / pw, in.top / ph, (pw - in.left - in.right) / pw, (ph - in.top - in.bottom) / ph);
    const CGFloat textWidth = pw - in.left - in.right;
    CGFloat labelHeight = 0;
    if (textLabel_) {
        qe_adjustsSizeToFitText(*textLabel_, static_cast<float>(textWidth));
        labelHeight = textLabel_->frame().size.height;
    }
    CGRect f = frame();
    // Grows for long text but never drops below the preferred height. With height 60 and insets of
    // 10 each, a label of 30 keeps 60, while one of 70 gives 90.
    f.size = CGSizeMake(pw, std::max(ph, in.top + labelHeight + in.bottom));
    setFrame(f);
    if (textLabel_) textLabel_->setFrame(CGRectMake(in.left, in.top, textWidth, f.size.height - in.top - in.bottom));
}

void QEToast::showAbove(UIView* view, CGPoint location) {
    if (view == nullptr || preferredSize_.width <= 0 || preferredSize_.height <= 0) return;
    // A hide still pending from an earlier show would otherwise cut this one short.
    NSObject::cancelPreviousPerformRequestsWithTarget(this);
    layoutText();
    CGRect f = frame();
    f.origin = location;
    setFrame(f);
    setAlpha(0);
    view->addSubview(std::static_pointer_cast<UIView>(shared_from_this()));
    // A fade-in that a later show or disappear overtook schedules nothing.
    const uint64_t generation = ++showGeneration_;
    // Held weakly, so the animation blocks do not keep the toast alive.
    std::weak_ptr<QEToast> weakSelf = std::static_pointer_cast<QEToast>(shared_from_this());
    UIView::animateWithDuration(
        0.5,
        [weakSelf] {
            if (auto self = weakSelf.lock()) self->setAlpha(1);
        },
        [weakSelf, generation](bool) {
            auto self = weakSelf.lock();
            if (!self || self->showGeneration_ != generation) return;
            self->performSelector("disappear", Value(), self->duration_);
        });
}

void QEToast::disappear() {
    NSObject::cancelPreviousPerformRequestsWithTarget(this);
    const uint64_t generation = ++showGeneration_;
    std::weak_ptr<QEToast> weakSelf = std::static_pointer_cast<QEToast>(shared_from_this());
    UIView::animateWithDuration(
        0.5,
        [weakSelf] {
            if (auto self = weakSelf.lock()) self->setAlpha(0);
        },
        [weakSelf, generation](bool) {
            auto self = weakSelf.lock();
            if (!self || self->showGeneration_ != generation) return;
            self->removeFromSuperview();
            // Restores the opacity once the view is off screen, so the faded state does not stick
            // to it.
            self->setAlpha(1);
        });
}
