/*
 * Builds the bar from nine image views and changes only their frames and visibility; it draws
 * nothing itself. A set of pieces enters through takePieces, placeLevel lines up each strip as
 * subviews, and the two setters then size one strip each through sizeLevel. Placing happens once
 * for a set and before any non-zero sizing, because placeLevel adds to the x a piece already has.
 * Any piece may be null, so the code checks before touching one.
 */
#include "core/OTProgressView.h"

#include <algorithm>

#include "core/NSArray_Safe.h"

namespace {

void setWidth(UIView* view, CGFloat width) {
    if (!view) return;
    CGRect f = view->frame();
    f.size.width = width;
    view->setFrame(f);
}

void setX(UIView* view, CGFloat x) {
    if (!view) return;
    CGRect f = view->frame();
    f.origin.x = x;
    view->setFrame(f);
}

CGFloat right(const std::shared_ptr<UIImageView>& view) {
    // A missing piece ends at 0, so the piece after it keeps its own x.
    return view ? view->frame().origin.x + view->frame().size.width : 0;
}

}  // namespace

OTProgressView::OTProgressView() : UIView() {
    makeEmptyPieces();
    setProgress(0);
    setSecondProgress(0);
}

OTProgressView::OTProgressView(CGRect frame) : UIView(frame) { makeEmptyPieces(); }

void OTProgressView::makeEmptyPieces() {
    for (auto* piece : {&progressLeftImage, &progressMiddleImage, &progressRightImage, &secondProgressLeftImage,
                        &secondProgressMiddleImage, &secondProgressRightImage, &backgroundLeftImage,
                        &backgroundMiddleImage, &backgroundRightImage})
        *piece = std::make_shared<UIImageView>();
}

void OTProgressView::takePieces(const Pieces& images) {
    using NSArray_Safe::objAtIndex;
    progressLeftImage = objAtIndex(images, 0);
    progressMiddleImage = objAtIndex(images, 1);
    progressRightImage = objAtIndex(images, 2);
    secondProgressLeftImage = objAtIndex(images, 3);
    secondProgressMiddleImage = objAtIndex(images, 4);
    secondProgressRightImage = objAtIndex(images, 5);
    backgroundLeftImage = objAtIndex(images, 6);
    backgroundMiddleImage = objAtIndex(images, 7);
    backgroundRightImage = objAtIndex(images, 8);
}

std::shared_ptr<OTProgressView> OTProgressView::initWithImages(const Pieces& images) {
    // The empty pieces made by the constructor are not subviews yet, so replacing them leaves
    // nothing to remove.
    auto view = std::make_shared<OTProgressView>(CGRect{});
    view->takePieces(images);
    auto width = [](const std::shared_ptr<UIImageView>& v) { return v ? v->frame().size.width : 0; };
    const CGFloat w =
        width(view->backgroundLeftImage) + width(view->backgroundMiddleImage) + width(view->backgroundRightImage);
    const CGFloat h = view->backgroundMiddleImage ? view->backgroundMiddleImage->frame().size.height : 0;
    // Caps 5 wide around a middle 90 wide give a bar 100 wide; sizeLevel later takes its fractions
    // from this width.
    view->setFrame(CGRect{{0, 0}, {w, h}});
    view->drawElements();
    return view;
}

void OTProgressView::placeLevel(const std::shared_ptr<UIImageView>& left, const std::shared_ptr<UIImageView>& middle,
                                const std::shared_ptr<UIImageView>& rightPiece) {
    if (left) addSubview(left);
    if (middle) {
        // The offset is added to the piece's own x. With a left cap 5 wide and a middle 90 wide,
        // all starting at x 0, the middle moves to 5 and the right cap to 95. A second call on the
        // same pieces would shift them again.
        setX(middle.get(), middle->frame().origin.x + right(left));
        addSubview(middle);
    }
    if (rightPiece) {
        setX(rightPiece.get(), rightPiece->frame().origin.x + right(middle));
        addSubview(rightPiece);
    }
}

void OTProgressView::drawElements() {
    if (backgroundLeftImage) placeLevel(backgroundLeftImage, backgroundMiddleImage, backgroundRightImage);
    if (secondProgressLeftImage)
        placeLevel(secondProgressLeftImage, secondProgressMiddleImage, secondProgressRightImage);
    if (progressLeftImage) placeLevel(progressLeftImage, progressMiddleImage, progressRightImage);
}

void OTProgressView::setImages(const Pieces& images) {
    // The loop runs over a copy, because removing a view changes its parent's list of subviews.
    std::vector<std::shared_ptr<UIView>> old = subviews();
    for (const auto& v : old) v->removeFromSuperview();
    takePieces(images);
    placeLevel(backgroundLeftImage, backgroundMiddleImage, backgroundRightImage);
    placeLevel(secondProgressLeftImage, secondProgressMiddleImage, secondProgressRightImage);
    placeLevel(progressLeftImage, progressMiddleImage, progressRightImage);
}

void OTProgressView::sizeLevel(float value, const std::shared_ptr<UIImageView>& left,
                               const std::shared_ptr<UIImageView>& middle,
                               const std::shared_ptr<UIImageView>& rightPiece) {
    if (value == 0) {
        setWidth(left.get(), 0);
        setWidth(middle.get(), 0);
        setWidth(rightPiece.get(), 0);
        return;
    }
    // The value is a fraction of the bar's current width and is used unclamped.
    const CGFloat total = frame().size.width * value;
    const CGFloat l = left ? left->frame().size.width : 0;
    const CGFloat r = rightPiece ? rightPiece->frame().size.width : 0;
    // The caps keep their width and the middle takes the rest. On a bar 200 wide with caps of 5, a
    // value of 0.5 gives 100 - 5 - 5 = 90 and puts the right cap at 95. When the caps alone are
    // wider than the total, the middle shrinks to 0 instead of going negative.
    const CGFloat mw = std::max<CGFloat>(0, total - l - r);
    if (middle) middle->setFrame(CGRect{{l, middle->frame().origin.y}, {mw, middle->frame().size.height}});
    setX(rightPiece.get(), l + mw);
    // Whichever level is being sized, this concerns the first level's right cap: it is hidden
    // while the second level reaches further, as with 0.3 against 0.6.
    if (progressRightImage) progressRightImage->setHidden(secondProgress_ > progress_);
}

void OTProgressView::setProgress(float progress) {
    // Stored before sizing, because sizeLevel compares both stored values.
    progress_ = progress;
    sizeLevel(progress, progressLeftImage, progressMiddleImage, progressRightImage);
}

void OTProgressView::setSecondProgress(float progress) {
    secondProgress_ = progress;
    sizeLevel(progress, secondProgressLeftImage, secondProgressMiddleImage, secondProgressRightImage);
}
