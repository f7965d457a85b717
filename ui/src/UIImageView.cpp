/*
 * Draws a still, highlighted or animated image into a view. Setters and the animation timer only
 * change state and ask for a redraw; drawRect() then takes the current picture from
 * displayedImage() and places it with UIContentModeRect(). The timer's existence and validity are
 * what mark the view as animating.
 */
#include "ui/UIImageView.h"

#include <algorithm>

#include "platform/run_loop.h"
#include "ui/CGContext.h"

// Returns where content of size s goes for bounds b. The result may reach outside b, and nothing
// is clipped here.
CGRect UIContentModeRect(UIViewContentMode mode, CGSize s, CGRect b) {
    const CGFloat bw = b.size.width, bh = b.size.height;
    CGFloat w = s.width, h = s.height;
    switch (mode) {
        case UIViewContentModeScaleToFill:
        case UIViewContentModeRedraw:
            return b;
        case UIViewContentModeScaleAspectFit:
        case UIViewContentModeScaleAspectFill: {
            // An empty size would divide by zero below, so the full bounds are returned instead.
            if (w <= 0 || h <= 0) return b;
            const CGFloat fx = bw / w, fy = bh / h;
            // For a 200 x 100 image in 75 x 75 bounds the factors are 0.375 and 0.75. Fit takes
            // 0.375, giving 75 x 37.5 at y 18.75; fill takes 0.75, giving 150 x 75 at x -37.5.
            const CGFloat f = mode == UIViewContentModeScaleAspectFit ? std::min(fx, fy) : std::max(fx, fy);
            w *= f;
            h *= f;
            return CGRect{{b.origin.x + (bw - w) / 2, b.origin.y + (bh - h) / 2}, {w, h}};
        }
        default:
            break;
    }
    // Unscaled modes start centred on both axes, and each test below replaces one of them. Top
    // therefore stays centred across, while TopLeft changes both.
    CGFloat x = b.origin.x + (bw - w) / 2, y = b.origin.y + (bh - h) / 2;
    if (mode == UIViewContentModeLeft || mode == UIViewContentModeTopLeft || mode == UIViewContentModeBottomLeft)
        x = b.origin.x;
    if (mode == UIViewContentModeRight || mode == UIViewContentModeTopRight || mode == UIViewContentModeBottomRight)
        x = b.origin.x + bw - w;
    if (mode == UIViewContentModeTop || mode == UIViewContentModeTopLeft || mode == UIViewContentModeTopRight)
        y = b.origin.y;
    if (mode == UIViewContentModeBottom || mode == UIViewContentModeBottomLeft || mode == UIViewContentModeBottomRight)
        y = b.origin.y + bh - h;
    return CGRect{{x, y}, {w, h}};
}

UIImageView::UIImageView() : UIImageView(CGRectZero) {}

UIImageView::UIImageView(CGRect frame) : UIView(frame) {
    setUserInteractionEnabled(false);
    setOpaque(false);
}

UIImageView::UIImageView(std::shared_ptr<UIImage> image) : UIImageView(std::move(image), nullptr) {}

UIImageView::UIImageView(std::shared_ptr<UIImage> image, std::shared_ptr<UIImage> highlightedImage)
    : UIImageView(CGRect{{0, 0}, image ? image->size() : CGSizeZero}) {
    // Moved only now, because the delegated constructor above still reads the image's size for the
    // frame.
    image_ = std::move(image);
    highlightedImage_ = std::move(highlightedImage);
}

UIImageView::~UIImageView() {
    // The run loop was handed this timer too, so it is stopped explicitly.
    if (timer_) timer_->invalidate();
}

void UIImageView::setImage(std::shared_ptr<UIImage> image) {
    // Compares pointers, not pixels. The frame keeps its size when the image changes.
    if (image == image_) return;
    image_ = std::move(image);
    setNeedsDisplay();
}

void UIImageView::setHighlightedImage(std::shared_ptr<UIImage> image) {
    highlightedImage_ = std::move(image);
    setNeedsDisplay();
}

void UIImageView::setHighlighted(bool on) {
    if (highlighted_ == on) return;
    highlighted_ = on;
    setNeedsDisplay();
}

void UIImageView::setAnimationImages(std::vector<std::shared_ptr<UIImage>> images) {
    // With nulls removed, the frame count and the timing cover real images only.
    images.erase(std::remove(images.begin(), images.end(), nullptr), images.end());
    animationImages_ = std::move(images);
    if (animationImages_.empty()) stopAnimating();
}

void UIImageView::startAnimating() {
    // A call while already running does not restart the animation.
    if (animationImages_.empty() || isAnimating()) return;
    // Without a set duration each image gets 1/30 second, so 15 images take half a second.
    const double duration =
        animationDuration_ > 0 ? animationDuration_ : static_cast<double>(animationImages_.size()) / 30.0;
    const double interval = duration / static_cast<double>(animationImages_.size());
    frame_ = 0;
    // The first image is on screen before any tick, so it is already counted.
    shown_ = 1;
    // The timer must not keep the view alive, so it holds a weak pointer.
    std::weak_ptr<UIView> weak = sharedView();
    timer_ = NSTimer::timerWithTimeInterval(interval, true, [weak](NSTimer&) {
        if (auto self = std::static_pointer_cast<UIImageView>(weak.lock())) self->tick();
    });
    RunLoop::main().addTimer(timer_, RunLoopMode::Common);
    setNeedsDisplay();
}

void UIImageView::tick() {
    const long count = static_cast<long>(animationImages_.size());
    if (count == 0) return stopAnimating();
    // With 3 images and a repeat count of 2, shown_ reaches 6 on the fifth tick and the sixth
    // stops, giving the last image its full interval. A count of 0 or less runs on.
    if (animationRepeatCount_ > 0 && shown_ >= animationRepeatCount_ * count) return stopAnimating();
    frame_ = (frame_ + 1) % animationImages_.size();
    ++shown_;
    setNeedsDisplay();
}

void UIImageView::stopAnimating() {
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
        setNeedsDisplay();
    }
}

bool UIImageView::isAnimating() const { return timer_ && timer_->isValid(); }

std::shared_ptr<UIImage> UIImageView::displayedImage() const {
    // A running animation wins over the highlight. The modulo covers a shorter list set while
    // running, when frame_ may lie past its end.
    if (isAnimating() && !animationImages_.empty()) return animationImages_[frame_ % animationImages_.size()];
    if (highlighted_ && highlightedImage_) return highlightedImage_;
    return image_;
}

CGSize UIImageView::sizeThatFits(CGSize) const { return image_ ? image_->size() : CGSizeZero; }

void UIImageView::drawRect(CGRect) {
    auto image = displayedImage();
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!image || !ctx) return;
    // An image with caps is drawn over the full bounds, whatever the content mode.
    const CGSize size = image->hasCaps() ? bounds().size : image->size();
    const CGRect r = image->hasCaps() ? bounds() : UIContentModeRect(contentMode(), size, bounds());
    ctx->drawImage(*image, r, 1);
}
