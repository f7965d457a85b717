/*
 * Lays out and draws a text bubble with a pointer beside a target view. The caller sets the public
 * fields first; presentPointingAtView then copies the text settings into the label, measures it,
 * picks a side and stores pointsUp_ and pointerX_, which drawRect reads to draw the outline. The
 * object has to be owned by a shared_ptr, since presenting and the animated dismissal call
 * shared_from_this.
 */
#include "FZPopTipView.h"

#include <algorithm>

#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"

namespace {
constexpr CGFloat kPointer = 8;  // height of the pointer
constexpr CGFloat kPadding = 6;  // text to bubble edge
constexpr CGFloat kRadius = 6;   // bubble corners
constexpr CGFloat kMargin = 4;   // bubble to container edge
}  // namespace

FZPopTipView::FZPopTipView(const std::string& text) : UIView(CGRectZero), message(text) {
    textColor = UIColor::whiteColor();
    textFont = UIFont::boldSystemFontOfSize(11);
    tipColor = UIColor::colorWithRed(0.2, 0.2, 0.2, 1);
    setBackgroundColor(UIColor::clearColor());
    label = std::make_shared<UILabel>(CGRectZero);
    label->setBackgroundColor(UIColor::clearColor());
    label->setNumberOfLines(0);
    addSubview(label);
}

void FZPopTipView::presentPointingAtView(UIView* target, UIView* containerView, bool animated) {
    if (!target || !containerView) return;
    label->setText(message);
    label->setFont(textFont);
    label->setTextColor(textColor);
    label->setTextAlignment(textAlignment);
    CGRect box = containerView->bounds();
    // The widest the text may be: in a container 320 wide with maxWidth 295 this is min(295, 312)
    // - 12 = 283.
    CGFloat width = std::min(maxWidth, box.size.width - 2 * kMargin) - 2 * kPadding;
    CGSize text = label->sizeThatFits(CGSizeMake(width, 1000));
    // This cap keeps w within the container less both margins, so the lower bound of the clamp for
    // x does not pass the upper one.
    text.width = std::min(text.width, width);
    CGFloat w = text.width + 2 * kPadding, h = text.height + 2 * kPadding + kPointer;
    CGRect at = target->convertRectToView(target->bounds(), containerView);
    CGFloat midX = at.origin.x + at.size.width / 2;
    CGFloat x = std::clamp(midX - w / 2, box.origin.x + kMargin, box.origin.x + box.size.width - kMargin - w);
    CGFloat below = at.origin.y + at.size.height;
    // Below wins when the bubble fits there, and also when it fits on neither side. In a container
    // 480 high, a target at y 440 and 30 high gives below = 470; a bubble 40 high would end at
    // 510, so it goes above, at y = 400.
    pointsUp_ = below + h <= box.origin.y + box.size.height || at.origin.y - h < box.origin.y;
    CGFloat y = pointsUp_ ? below : at.origin.y - h;
    setFrame(CGRectMake(x, y, w, h));
    pointerX_ = std::clamp(midX - x, kRadius + kPointer, w - kRadius - kPointer);
    label->setFrame(CGRectMake(kPadding, (pointsUp_ ? kPointer : 0) + kPadding, text.width, text.height));
    containerView->addSubview(std::static_pointer_cast<UIView>(shared_from_this()));
    if (!animated) return;
    setAlpha(0);
    UIView::animateWithDuration(0.2, [this] { setAlpha(1); });
}

void FZPopTipView::dismissAnimated(bool animated) {
    if (!animated) {
        removeFromSuperview();
        return;
    }
    // The completion block holds this reference, so the view lives until the fade is over even if
    // the caller drops its own pointer at once, as FZTableViewController does.
    auto self = std::static_pointer_cast<UIView>(shared_from_this());
    UIView::animateWithDuration(
        0.2, [this] { setAlpha(0); }, [self](bool) { self->removeFromSuperview(); });
}

void FZPopTipView::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    if (disableTapToDismiss) {
        UIView::touchesEnded(touches, event);
        return;
    }
    dismissAnimated(true);
}

void FZPopTipView::drawRect(CGRect) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!ctx || !tipColor) return;
    CGSize s = bounds().size;
    // The bubble leaves a strip of kPointer free on the target's side; the triangle below fills
    // it, with its base on the bubble's edge and its tip on the view's edge.
    CGRect bubble = CGRectMake(0, pointsUp_ ? kPointer : 0, s.width, s.height - kPointer);
    ctx->setFillColor(*tipColor);
    ctx->beginPath();
    ctx->addRoundedRect(bubble, kRadius);
    ctx->fillPath();
    ctx->beginPath();
    if (pointsUp_) {
        ctx->moveToPoint(pointerX_ - kPointer, kPointer);
        ctx->addLineToPoint(pointerX_, 0);
        ctx->addLineToPoint(pointerX_ + kPointer, kPointer);
    } else {
        ctx->moveToPoint(pointerX_ - kPointer, s.height - kPointer);
        ctx->addLineToPoint(pointerX_, s.height);
        ctx->addLineToPoint(pointerX_ + kPointer, s.height - kPointer);
    }
    ctx->closePath();
    ctx->fillPath();
}
