/*
 * Draws a ring of twelve fading spokes and turns it with a repeating timer. Each tick moves step_
 * on by one spoke and asks for a redraw, and drawRect works out the opacities from step_. The
 * timer is also the running state: the view counts as animating while it holds a valid one, so
 * repeated starts add no second timer. Both constructors leave the view hidden until
 * startAnimating.
 */
#include "ui/UIActivityIndicatorView.h"

#include <cmath>

#include "platform/run_loop.h"
#include "ui/CGContext.h"

namespace {
constexpr int kSpokes = 12;
// One spoke per tick and twelve ticks a second make one full turn a second.
constexpr double kStep = 1.0 / 12;

CGSize styleSize(UIActivityIndicatorViewStyle style) {
    return style == UIActivityIndicatorViewStyleWhiteLarge ? CGSize{37, 37} : CGSize{20, 20};
}
}  // namespace

UIActivityIndicatorView::UIActivityIndicatorView(UIActivityIndicatorViewStyle style)
    : UIView(CGRect{{0, 0}, styleSize(style)}), style_(style) {
    setOpaque(false);
    setUserInteractionEnabled(false);
    setHidden(true);
}

UIActivityIndicatorView::UIActivityIndicatorView(CGRect frame)
    : UIView(frame), style_(UIActivityIndicatorViewStyleWhite) {
    setOpaque(false);
    setUserInteractionEnabled(false);
    setHidden(true);
}

UIActivityIndicatorView::~UIActivityIndicatorView() {
    if (timer_) timer_->invalidate();
}

// Changes the look only; the frame keeps its size, and sizeThatFits gives the size for the new
// style.
void UIActivityIndicatorView::setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle style) {
    style_ = style;
    setNeedsDisplay();
}

void UIActivityIndicatorView::setColor(std::shared_ptr<UIColor> color) {
    color_ = std::move(color);
    setNeedsDisplay();
}

void UIActivityIndicatorView::setHidesWhenStopped(bool on) {
    hidesWhenStopped_ = on;
    // A stopped view follows the setting at once, so turning it off reveals a motionless ring.
    if (!isAnimating()) setHidden(on);
}

void UIActivityIndicatorView::startAnimating() {
    if (isAnimating()) return;
    setHidden(false);
    // The view owns the timer, so a strong pointer in its callback would keep both alive.
    std::weak_ptr<UIView> weak = sharedView();
    timer_ = NSTimer::timerWithTimeInterval(kStep, true, [weak](NSTimer&) {
        if (auto self = std::static_pointer_cast<UIActivityIndicatorView>(weak.lock())) {
            self->step_ = (self->step_ + 1) % kSpokes;
            self->setNeedsDisplay();
        }
    });
    RunLoop::main().addTimer(timer_, RunLoopMode::Common);
}

void UIActivityIndicatorView::stopAnimating() {
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (hidesWhenStopped_) setHidden(true);
}

bool UIActivityIndicatorView::isAnimating() const { return timer_ && timer_->isValid(); }

CGSize UIActivityIndicatorView::sizeThatFits(CGSize) const { return styleSize(style_); }

void UIActivityIndicatorView::drawRect(CGRect) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!ctx) return;
    const CGRect b = bounds();
    const CGFloat r = std::min(b.size.width, b.size.height) / 2;
    std::shared_ptr<UIColor> color = color_;
    if (!color) color = style_ == UIActivityIndicatorViewStyleGray ? UIColor::grayColor() : UIColor::whiteColor();
    ctx->setLineWidth(r * 0.18);
    for (int i = 0; i < kSpokes; ++i) {
        // The quarter turn back puts spoke 0 at the top where y grows downward.
        const double angle = 2 * M_PI * i / kSpokes - M_PI / 2;
        // Counts the ticks since this spoke was brightest; adding kSpokes keeps the remainder from
        // going negative. At step_ 2, spoke 2 has age 0 and full alpha, while spoke 3 has age 11
        // and 1 - 0.77 = 0.23 of it.
        const int age = (step_ - i + kSpokes) % kSpokes;
        ctx->setStrokeColor(*color->colorWithAlphaComponent(color->alpha() * (1.0 - age * 0.07)));
        const double c = std::cos(angle), s = std::sin(angle);
        ctx->beginPath();
        ctx->moveToPoint(CGRectGetMidX(b) + c * r * 0.45, CGRectGetMidY(b) + s * r * 0.45);
        ctx->addLineToPoint(CGRectGetMidX(b) + c * r * 0.9, CGRectGetMidY(b) + s * r * 0.9);
        ctx->strokePath();
    }
}
