/*
 * Draws a progress bar from images cut into two end caps and a stretched middle, and runs a star
 * rating that can be set by touch. The bar paints the whole track first and then the progress
 * image through a clip as wide as the progress. In the rating view, setNumber creates the stars,
 * layoutSubviews spreads them, and touches are turned into a value for setRating, which picks the
 * star images and tells the delegate.
 */
#include "qe_framework/QEProgressView.h"

#include <algorithm>
#include <cmath>

#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UITouch.h"

namespace {

// Draws the part src (image units) of the image into dst, stretched.
void drawPiece(CGContext& c, const UIImage& image, CGRect src, CGRect dst) {
    // Empty pieces are skipped, which also keeps the scales below from dividing by zero. The
    // negated tests reject NaN as well.
    if (!(src.size.width > 0) || !(src.size.height > 0) || !(dst.size.width > 0) || !(dst.size.height > 0)) return;
    const CGSize size = image.size();
    const CGFloat sx = dst.size.width / src.size.width;
    const CGFloat sy = dst.size.height / src.size.height;
    c.saveGState();
    c.clipToRect(dst);
    // The whole image is scaled and shifted so that src falls on dst, and the clip hides the rest.
    // A src at x 10, width 5, going to x 20, width 10, gives scale 2 and an image origin of 20 -
    // 10 * 2 = 0.
    c.drawImage(image, CGRectMake(dst.origin.x - src.origin.x * sx, dst.origin.y - src.origin.y * sy, size.width * sx,
                                  size.height * sy));
    c.restoreGState();
}

}  // namespace

QEProgressView::QEProgressView() : UIView() { setBackgroundColor(UIColor::clearColor()); }

QEProgressView::QEProgressView(CGRect frame) : UIView(frame) { setBackgroundColor(UIColor::clearColor()); }

void QEProgressView::setProgress(float progress) {
    // Only the upper end is limited; a negative value is stored and simply draws no progress.
    progress_ = std::min(progress, 1.0f);
    setNeedsDisplay();
}

std::array<CGRect, 3> QEProgressView::pieceRects() const {
    const CGFloat W = frame().size.width, H = frame().size.height;
    const CGFloat th = trackImage_ ? trackImage_->size().height : 0;
    // The caps scale with the height to keep their proportions: cap 10 on a track image 20 high in
    // a view 40 high becomes 20 wide.
    const CGFloat e = th > 0 ? cap_ * H / th : 0;
    return {CGRectMake(0, 0, e, H), CGRectMake(e, 0, W - 2 * e, H), CGRectMake(W - e, 0, e, H)};
}

CGRect QEProgressView::progressClip() const {
    return CGRectMake(0, 0, frame().size.width * progress_, frame().size.height);
}

void QEProgressView::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr || !trackImage_) return;
    const CGFloat tw = trackImage_->size().width, th = trackImage_->size().height;
    // These pieces are measured on the track image and used for the progress image too, so both
    // need the same size for their caps to match.
    const CGRect src[3] = {CGRectMake(0, 0, cap_, th), CGRectMake(cap_, 0, tw - 2 * cap_, th),
                           CGRectMake(tw - cap_, 0, cap_, th)};
    const std::array<CGRect, 3> dst = pieceRects();
    for (int i = 0; i < 3; ++i) drawPiece(*c, *trackImage_, src[i], dst[i]);
    if (!progressImage_ || !(progress_ > 0)) return;
    c->saveGState();
    // The progress image is laid out at full width and cut off, not squeezed; at 0.5 its left half
    // shows and the right cap stays hidden.
    c->clipToRect(progressClip());
    for (int i = 0; i < 3; ++i) drawPiece(*c, *progressImage_, src[i], dst[i]);
    c->restoreGState();
}

void QERatingView::setNumber(long number) {
    number_ = number;
    // The count is taken beforehand, so the loop ends even if a removal does not shrink the list.
    for (size_t n = subviews().size(); n > 0 && !subviews().empty(); --n) subviews().back()->removeFromSuperview();
    for (long i = 0; i < number; ++i) addSubview(std::make_shared<UIImageView>(imageZero_));
}

CGSize QERatingView::sizeThatFits(CGSize) const {
    const CGSize one = imageOne_ ? imageOne_->size() : CGSize{};
    // Stars are half the image's size: a 40 wide image, 5 stars and gap 4 need 20 * 5 + 4 * 4 =
    // 116.
    return CGSizeMake(one.width / 2 * static_cast<CGFloat>(number_) + static_cast<CGFloat>(number_ - 1) * gap_,
                      one.height / 2);
}

void QERatingView::layoutSubviews() {
    const auto& stars = subviews();
    const size_t k = stars.size();
    if (k == 0) return;
    const CGFloat W = bounds().size.width, H = bounds().size.height;
    // The reverse of sizeThatFits: width 116 with 5 stars and gap 4 gives stars 20 wide, 24 apart.
    const CGFloat s = (W - gap_ * static_cast<CGFloat>(k - 1)) / static_cast<CGFloat>(k);
    for (size_t i = 0; i < k; ++i) stars[i]->setFrame(CGRectMake((s + gap_) * static_cast<CGFloat>(i), 0, s, H));
}

void QERatingView::setRating(float v) {
    const auto& stars = subviews();
    auto show = [&stars](long i, const std::shared_ptr<UIImage>& image) {
        // Guards against number_ and the subviews disagreeing; the cast below likewise passes over
        // subviews that are not image views.
        if (i < 0 || static_cast<size_t>(i) >= stars.size()) return;
        if (auto* star = dynamic_cast<UIImageView*>(stars[static_cast<size_t>(i)].get())) star->setImage(image);
    };
    const float n = static_cast<float>(number_);
    if (v >= n) {
        rating_ = n;
        for (long i = 0; i < number_; ++i) show(i, imageOne_);
    } else if (v >= 0) {
        rating_ = v;
        // For 3.6 out of 5, f is 3: stars 0 to 2 are full, star 3 is half because 0.6 reaches 0.5,
        // and star 4 is empty. A negative value changes neither stars nor rating_.
        const long f = static_cast<long>(std::floor(v));
        for (long i = 0; i < number_; ++i) {
            if (i < f)
                show(i, imageOne_);
            else if (i == f)
                show(i, v - static_cast<float>(f) >= 0.5f ? imageHalf_ : imageZero_);
            else
                show(i, imageZero_);
        }
    }
    if (auto d = delegate()) d->onRatingChanged(this);
}

void QERatingView::rateAt(const UITouchSet& touches) {
    if (!canRating_ || touches.empty() || !(frame().size.width > 0)) return;
    const CGPoint p = (*touches.begin())->locationInView(this);
    // With 5 stars in a width of 100, a touch at x 60 rates 3.0. A touch past the right edge is
    // capped by setRating.
    setRating(static_cast<float>(p.x / frame().size.width * static_cast<CGFloat>(number_)));
}

void QERatingView::touchesMoved(const UITouchSet& touches, UIEvent*) { rateAt(touches); }

void QERatingView::touchesEnded(const UITouchSet& touches, UIEvent*) {
    // The final position is rated first, so the delegate's finish call sees the last value.
    rateAt(touches);
    if (auto d = delegate()) d->onRatingChangeFinished(this);
}
