/*
 * Shows a detail button beside a label whose text is cut, and runs the pop-up that the button
 * opens. setText decides whether the button exists; fullNameAction builds a transparent catcher
 * view and the bubble inside the holder, fades the bubble in and starts a timed close. Tap, swipe,
 * timer and a second press of the button all end in dismissGesture, which fades both views out.
 * fullNameView_ being set is the mark of an open pop-up, and it stays set until the fade-out has
 * finished.
 */
#include "core/FZFullNameLabel.h"

#include <cmath>

#include "core/UILabel_FZ.h"
#include "platform/run_loop.h"
#include "ui/CGContext.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITapGestureRecognizer.h"

namespace {

const char* const kDismissSelector = "dismissGesture:";
// Top, left, bottom and right margins of the bubble picture that keep their size while the middle
// is stretched to the pop-up's frame.
const UIEdgeInsets kBubbleCaps{25, 10, 20, 60};

}  // namespace

FZFullNameLabel::FZFullNameLabel() : UILabel() {}

FZFullNameLabel::FZFullNameLabel(CGRect frame) : UILabel(frame) {}

const SelectorTable& FZFullNameLabel::selectorTable() const {
    // Registering the method by name lets the run loop call it after a delay; the label's own
    // selectors stay reachable through the parent table.
    static const SelectorTable table =
        SelectorTable(&UILabel::selectorTable()).method(kDismissSelector, &FZFullNameLabel::dismissGestureLater);
    return table;
}

void FZFullNameLabel::dismissGestureLater(const Value&) { dismissGesture(nullptr); }

void FZFullNameLabel::setText(std::string text) {
    UILabel::setText(std::move(text));
    if (UILabel_FZ::fz_shrink(*this)) {
        // A button that is already there is kept, so repeated long texts do not stack buttons.
        if (fullNameBtn_) return;
        const CGRect f = frame();
        fullNameBtn_ = UIButton::buttonWithType(UIButtonTypeCustom);
        // The button starts 10 points inside the label's right edge and reaches 34 points past it,
        // so it is added to the label's superview and not to the label. The next step centres it
        // vertically on the label.
        fullNameBtn_->setFrame(CGRect{{f.origin.x + f.size.width - 10, f.origin.y}, {44, 44}});
        fullNameBtn_->setCenter(CGPoint{fullNameBtn_->center().x, f.origin.y + f.size.height / 2});
        auto self = std::static_pointer_cast<FZFullNameLabel>(sharedView());
        fullNameBtn_->addTarget(self, &FZFullNameLabel::fullNameAction, UIControlEventTouchUpInside);
        fullNameBtn_->setImage(UIImage::imageNamed("common_title_detailbtn.png"), UIControlStateNormal);
        fullNameBtn_->setImage(UIImage::imageNamed("common_title_detailbtn_down.png"), UIControlStateHighlighted);
        if (UIView* holder = superviewPtr()) holder->addSubview(fullNameBtn_);
    } else if (fullNameBtn_) {
        fullNameBtn_->removeFromSuperview();
        fullNameBtn_.reset();
    }
}

void FZFullNameLabel::fullNameAction() {
    // During the 0.3 second fade-out the view is still set, so a press then dismisses again and
    // opens nothing.
    if (fullNameView_) {
        dismissGesture(nullptr);
        return;
    }
    std::shared_ptr<UIView> holder = fullNameSuperView();
    if (!holder || !fullNameBtn_) return;
    auto self = std::static_pointer_cast<FZFullNameLabel>(sharedView());

    // The catcher: a tap or a swipe anywhere in the holder closes the pop-up.
    CGRect catcher = holder->frame();
    catcher.origin = CGPoint{0, 0};
    gestureView_ = std::make_shared<UIView>(catcher);
    gestureView_->setBackgroundColor(UIColor::clearColor());
    gestureView_->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>(self, &FZFullNameLabel::onGesture));
    for (unsigned direction : {UISwipeGestureRecognizerDirectionLeft, UISwipeGestureRecognizerDirectionRight,
                               UISwipeGestureRecognizerDirectionUp, UISwipeGestureRecognizerDirectionDown}) {
        auto swipe = std::make_shared<UISwipeGestureRecognizer>(self, &FZFullNameLabel::onGesture);
        swipe->setDirection(direction);
        gestureView_->addGestureRecognizer(swipe);
    }
    holder->addSubview(gestureView_);

    auto font = UIFont::systemFontOfSize(14);
    const CGFloat W = std::trunc(0.7 * std::trunc(holder->frame().size.width));
    TextStyle style;
    style.font = font;
    style.numberOfLines = 1;
    const CGFloat textWidth = UITextMeasure(text(), 0, style).width;
    // With a holder 375 wide, W is 262; a text 600 wide gives trunc(2.29) + 1 = 3 lines and a
    // pop-up 90 high.
    iNumberOfLines = static_cast<unsigned long>(std::trunc(textWidth / W)) + 1;
    const CGFloat popHeight = 20.0 * iNumberOfLines + 30;
    fullNameView_ = std::make_shared<UIView>(CGRect{{0, 0}, {W, popHeight}});
    fullNameView_->setBackgroundColor(UIColor::clearColor());

    const CGSize b = fullNameBtn_->frame().size;
    const CGPoint anchor = fullNameBtn_->convertPointToView(CGPoint{b.width / 2, b.height}, holder.get());
    std::string picture;
    CGRect pf = fullNameView_->frame();
    // The anchor is the middle of the button's bottom edge, in the holder's coordinates. With a
    // holder 480 high and the anchor at 420, only 60 points remain for a 90-point pop-up, so it
    // goes above: y = 420 - 90 - 44 = 286, and its bottom at 376 meets the button's top.
    if (holder->frame().size.height - anchor.y < popHeight) {
        pf.origin.y = anchor.y - popHeight - b.height;
        fShadowGap = -3;
        picture = "comon_pop_back_down.png";
    } else {
        pf.origin.y = anchor.y;
        fShadowGap = 3;
        picture = "common_pop_back.png";
    }
    // The pop-up's right edge lies 30 points right of the button's centre.
    pf.origin.x = anchor.x + 30 - pf.size.width;
    fullNameView_->setFrame(pf);

    auto bubble = std::make_shared<UIImageView>(CGRect{{0, 0}, pf.size});
    bubble->setBackgroundColor(UIColor::clearColor());
    if (std::shared_ptr<UIImage> image = UIImage::imageNamed(picture))
        bubble->setImage(image->resizableImageWithCapInsets(kBubbleCaps));
    fullNameView_->addSubview(bubble);

    const CGFloat labelHeight = 20.0 * iNumberOfLines;
    auto label = std::make_shared<UILabel>(CGRect{{10, 10}, {std::trunc(W - 20), labelHeight}});
    CGRect lf = label->frame();
    // The height difference is 30 for any line count, so the text starts at 18 below the button
    // and at 12 above it: the gap moves it 3 points away from the button.
    lf.origin.y = fShadowGap + std::trunc((popHeight - labelHeight) * 0.5);
    label->setFrame(lf);
    label->setBackgroundColor(UIColor::clearColor());
    label->setLineBreakMode(NSLineBreakByCharWrapping);
    label->setFont(font);
    label->setTextColor(UIColor::blackColor());
    label->setNumberOfLines(static_cast<long>(iNumberOfLines));
    label->setText(text());
    fullNameView_->addSubview(label);

    fullNameView_->setAlpha(0);
    holder->addSubview(fullNameView_);
    std::shared_ptr<UIView> pop = fullNameView_;
    UIView::animateWithDuration(0.3, [pop] { pop->setAlpha(1); });
    // Target, selector and argument must match those in dismissGesture, or the cancel there would
    // miss this call.
    RunLoop::main().performAfterDelay(self, kDismissSelector, Value(), 4.0);
}

void FZFullNameLabel::dismissGesture(UIGestureRecognizer* /*recognizer*/) {
    // Cancelled before the check for a pop-up, so a timer left from one pop-up cannot close the
    // next one early.
    RunLoop::main().cancelPerforms(this, kDismissSelector, Value());
    if (!fullNameView_) return;
    std::shared_ptr<UIView> pop = fullNameView_, catcher = gestureView_;
    // The animation owns the two views until they are removed, but holds the label weakly, so a
    // label destroyed meanwhile is simply skipped.
    std::weak_ptr<FZFullNameLabel> weak = std::static_pointer_cast<FZFullNameLabel>(sharedView());
    UIView::animateWithDuration(
        0.3,
        [pop, catcher] {
            pop->setAlpha(0);
            if (catcher) catcher->setAlpha(0);
        },
        [pop, catcher, weak](bool) {
            if (catcher) catcher->removeFromSuperview();
            pop->removeFromSuperview();
            // A pop-up opened since is not this one: leave it.
            if (auto self = weak.lock(); self && self->fullNameView_ == pop) {
                self->fullNameView_.reset();
                self->gestureView_.reset();
            }
        });
}
