/*
 * Draws two progress bars over a background, each built from a left, a middle and a right image
 * view. Progress is a fraction of the view's width, and the setters turn it into positions and
 * widths for the middle and right pieces. The pieces are stacked as background, second bar, first
 * bar, so the first bar covers the second where they overlap. Whether a right cap shows can depend
 * on both values, which makes the order of the setters matter.
 */
#include "qe_framework/QETwoProgressView.h"

#include <algorithm>
#include <cmath>

#include "ui/CALayer.h"

namespace {

// Taken off twice from a bar's length to get its middle width, and used as the width of a visible
// right cap.
constexpr CGFloat kCap = 7;

void setWidth(UIImageView& view, CGFloat width) {
    CGRect f = view.frame();
    f.size.width = width;
    view.setFrame(f);
}

void setX(UIImageView& view, CGFloat x) {
    CGRect f = view.frame();
    f.origin.x = x;
    view.setFrame(f);
}

}  // namespace

QETwoProgressView::QETwoProgressView() : UIView() {
    setClipsToBounds(true);
    // Comes before the progress setters, which skip their layout while any of their pieces is
    // null.
    makeEmptyPieces();
    setProgress(0);
    setSecondProgress(0);
    layer()->setCornerRadius(4);
}

QETwoProgressView::QETwoProgressView(CGRect frame) : UIView(frame) { makeEmptyPieces(); }

QETwoProgressView::QETwoProgressView(const std::vector<std::shared_ptr<UIImageView>>& images) : UIView() {
    progress_ = 0;
    secondProgress_ = 0;
    takePieces(images);
    // The view gets half the size of the background pieces: widths of 14, 172 and 14 give a view
    // 100 wide.
    if (backgroundLeftImage && backgroundMiddleImage && backgroundRightImage)
        setFrame(CGRectMake(0, 0,
                            (backgroundLeftImage->frame().size.width + backgroundMiddleImage->frame().size.width +
                             backgroundRightImage->frame().size.width) /
                                2,
                            backgroundMiddleImage->frame().size.height / 2));
    drawElements();
}

void QETwoProgressView::makeEmptyPieces() {
    for (auto* slot : {&progressLeftImage, &progressMiddleImage, &progressRightImage, &secondProgressLeftImage,
                       &secondProgressMiddleImage, &secondProgressRightImage, &backgroundLeftImage,
                       &backgroundMiddleImage, &backgroundRightImage})
        *slot = std::make_shared<UIImageView>();
}

// The order is fixed: left, middle and right of the first bar, then of the second, then of the
// background. A short list leaves the remaining slots null, and entries past the ninth are
// ignored.
void QETwoProgressView::takePieces(const std::vector<std::shared_ptr<UIImageView>>& images) {
    std::shared_ptr<UIImageView>* slots[] = {
        &progressLeftImage,       &progressMiddleImage,       &progressRightImage,
        &secondProgressLeftImage, &secondProgressMiddleImage, &secondProgressRightImage,
        &backgroundLeftImage,     &backgroundMiddleImage,     &backgroundRightImage};
    for (size_t i = 0; i < 9; ++i) *slots[i] = i < images.size() ? images[i] : nullptr;
}

// Puts the pieces side by side and stops at the first missing one. Offsets are added to the x a
// piece already has: with a left piece 7 wide at 0, a middle at 0 moves to 7, and if that is 86
// wide, a right piece at 0 moves to 93.
void QETwoProgressView::placeGroup(const std::shared_ptr<UIImageView>& left, const std::shared_ptr<UIImageView>& middle,
                                   const std::shared_ptr<UIImageView>& right) {
    if (!left) return;
    addSubview(left);
    if (!middle) return;
    setX(*middle, middle->frame().origin.x + left->frame().origin.x + left->frame().size.width);
    addSubview(middle);
    if (!right) return;
    setX(*right, right->frame().origin.x + middle->frame().origin.x + middle->frame().size.width);
    addSubview(right);
}

void QETwoProgressView::drawElements() {
    // Later subviews lie on top, so this order puts the background lowest.
    placeGroup(backgroundLeftImage, backgroundMiddleImage, backgroundRightImage);
    placeGroup(secondProgressLeftImage, secondProgressMiddleImage, secondProgressRightImage);
    placeGroup(progressLeftImage, progressMiddleImage, progressRightImage);
}

void QETwoProgressView::setImages(const std::vector<std::shared_ptr<UIImageView>>& images) {
    // Bounded by the number of subviews present.
    for (size_t n = subviews().size(); n > 0 && !subviews().empty(); --n) subviews().back()->removeFromSuperview();
    for (const auto& view : images) {
        if (!view) continue;
        CGRect f = view->frame();
        // Halves the frames of the views passed in, changing the caller's own objects.
        f.size.width /= 2;
        f.size.height /= 2;
        view->setFrame(f);
    }
    takePieces(images);
    // The middle background takes the width left by its two ends: 200 - 7 - 7 = 186. This has to
    // precede drawElements, which places the right end by the middle's width.
    if (backgroundMiddleImage && backgroundLeftImage && backgroundRightImage)
        setWidth(*backgroundMiddleImage, frame().size.width - backgroundLeftImage->frame().size.width -
                                             backgroundRightImage->frame().size.width);
    drawElements();
}

// Compares with a small tolerance, so 0.5 and 0.50005 count as equal.
bool QETwoProgressView::isEqual() const { return std::fabs(progress_ - secondProgress_) < 0.0001f; }

void QETwoProgressView::setProgress(float x) {
    progress_ = x;
    if (!progressLeftImage || !progressMiddleImage || !progressRightImage) return;
    // At zero the left piece is collapsed too, so no stub of the bar remains.
    if (x == 0) {
        for (auto* v : {progressLeftImage.get(), progressMiddleImage.get(), progressRightImage.get()}) setWidth(*v, 0);
        return;
    }
    const CGFloat W = frame().size.width;
    setX(*progressMiddleImage, progressLeftImage->frame().size.width);
    // With a width of 200, progress 0.5 gives 100 - 14 = 86. At 0.02 the result would be -10, so
    // it is held at 0.
    setWidth(*progressMiddleImage, std::max<CGFloat>(0, W * x - 2 * kCap));
    setX(*progressRightImage, progressMiddleImage->frame().origin.x + progressMiddleImage->frame().size.width);
    setWidth(*progressRightImage, 0);
    // The right cap appears only when the bar is nearly full.
    if (x > 0.98f) setWidth(*progressRightImage, kCap);
}

void QETwoProgressView::setSecondProgress(float y) {
    secondProgress_ = y;
    if (!secondProgressLeftImage || !secondProgressMiddleImage || !secondProgressRightImage) return;
    if (y == 0) {
        for (auto* v : {secondProgressLeftImage.get(), secondProgressMiddleImage.get(), secondProgressRightImage.get()})
            setWidth(*v, 0);
    } else {
        CGFloat L = frame().size.width * y;
        // Makes the second bar one point longer when the values differ. At width 200 and 0.75 the
        // length is 151, so the middle becomes 137.
        if (!isEqual()) L += 1;
        setX(*secondProgressMiddleImage, secondProgressLeftImage->frame().size.width);
        setWidth(*secondProgressMiddleImage, std::max<CGFloat>(0, L - 2 * kCap));
        setX(*secondProgressRightImage,
             secondProgressMiddleImage->frame().origin.x + secondProgressMiddleImage->frame().size.width);
        // The second bar's cap shows only while that bar reaches past the first.
        setWidth(*secondProgressRightImage, progress_ < secondProgress_ ? kCap : 0);
    }
    // When the second bar is ahead, the first bar's end is hidden even above 0.98.
    if (progress_ < y && progressRightImage) setWidth(*progressRightImage, 0);
}

void QETwoProgressView::setProgress(float x, float second) {
    progress_ = x;
    secondProgress_ = second;
    // The first bar goes first: for 0.99 and 1.0 this call shows its right cap, and the next one
    // removes it because the second bar is ahead. In the opposite order the cap would stay.
    setProgress(x);
    setSecondProgress(second);
}
