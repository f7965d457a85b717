/*
 * A row of segment buttons in a horizontal scroll view, with optional dividers, arrows that hint
 * at more segments, and an image that slides behind the selected one. setNumberOfSegments builds
 * the buttons, setImage fills them, and requestLayout then sizes and places everything, so they
 * are called in that order. A tap goes through onSegmentClick to setSelectedSegmentIndex, which
 * updates the buttons and sends the control event. Layout and scrolling both refresh the arrows.
 */
#include "qe_framework/QESegmentedControl.h"

#include <algorithm>

#include "qe_framework/UIImage_QEUI.h"
#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"

// The argument is ignored, so a pressed segment does not change its look until it is selected.
void SegmentedButton::setHighlighted(bool) { UIButton::setHighlighted(false); }

void UIButton_Segmented::adjustBGImageToFitSize(UIButton& button) {
    // Image sizes are compared at two pixels per point: for a button 80 wide, an image narrower
    // than 160 is stretched to 160, keeping 15 at each edge unstretched. A wider image is left as
    // it is.
    const CGFloat w = button.frame().size.width * 2;
    const CGFloat h = button.frame().size.height * 2;
    for (unsigned state : {UIControlStateNormal, UIControlStateHighlighted, UIControlStateSelected}) {
        std::shared_ptr<UIImage> image = button.backgroundImageForState(state);
        if (image && image->size().width < w)
            button.setBackgroundImage(qe_stretchToImageWithCapInsets(image, UIEdgeInsetsMake(15, 15, 15, 15), {w, h}),
                                      state);
    }
}

QESegmentedControl::QESegmentedControl() : UIControl() { _init(); }

QESegmentedControl::QESegmentedControl(CGRect frame) : UIControl(frame) { _init(); }

void QESegmentedControl::_init() {
    titleColor_ = UIColor::blackColor();
    selectedTitleColor_ = UIColor::blackColor();
    // The factory is used only in setNumberOfSegments, so changing it does not affect segments
    // already built.
    segmentClass_ = [] { return std::static_pointer_cast<UIButton>(std::make_shared<SegmentedButton>()); };
    scrollView_ = std::make_shared<UIScrollView>(bounds());
    scrollView_->setBackgroundColor(UIColor::clearColor());
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setShowsVerticalScrollIndicator(false);
    scrollView_->setAlwaysBounceVertical(false);
    addSubview(scrollView_);
}

std::shared_ptr<UIImageView> QESegmentedControl::makeArrowView(std::shared_ptr<UIImageView>& slot,
                                                               std::shared_ptr<UIImage> image) {
    // An existing view is reused, so a new image keeps the arrow in the view tree if it is already
    // there.
    if (!slot) slot = std::make_shared<UIImageView>();
    const CGSize size = image ? image->size() : CGSize{};
    slot->setImage(std::move(image));
    // Arrows are shown at half the image size, and a null image gives an empty frame.
    slot->setFrame(CGRectMake(0, 0, size.width / 2, size.height / 2));
    return slot;
}

std::shared_ptr<UIImage> QESegmentedControl::leftArrow() const {
    return leftArrowView_ ? leftArrowView_->image() : nullptr;
}
void QESegmentedControl::setLeftArrow(std::shared_ptr<UIImage> image) {
    makeArrowView(leftArrowView_, std::move(image));
}
std::shared_ptr<UIImage> QESegmentedControl::rightArrow() const {
    return rightArrowView_ ? rightArrowView_->image() : nullptr;
}
void QESegmentedControl::setRightArrow(std::shared_ptr<UIImage> image) {
    makeArrowView(rightArrowView_, std::move(image));
}

std::shared_ptr<UIImage> QESegmentedControl::slidedImage() const {
    return slidedImageView_ ? slidedImageView_->image() : nullptr;
}

void QESegmentedControl::setSlidedImage(std::shared_ptr<UIImage> image) {
    if (!slidedImageView_) {
        slidedImageView_ = std::make_shared<UIImageView>();
        slidedImageView_->setBackgroundColor(UIColor::clearColor());
    }
    slidedImageView_->setImage(std::move(image));
}

void QESegmentedControl::setNumberOfSegments(int count) {
    numberOfSegments_ = count;
    // Old buttons still in the scroll view stay there until requestLayout takes them out.
    segments_.clear();
    divisions_.clear();
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<UIButton> segment = segmentClass_();
        segment->setTitleColor(titleColor_, UIControlStateNormal);
        segment->setTitleColor(selectedTitleColor_, UIControlStateHighlighted);
        segment->setTitleColor(selectedTitleColor_, UIControlStateSelected);
        segment->addTarget(this, &QESegmentedControl::onSegmentClick, UIControlEventTouchUpInside);
        segments_.push_back(std::move(segment));
    }
    if (divisionImage_) {
        const CGSize size = divisionImage_->size();
        // Dividers go between segments, so 4 segments get 3 and a single one gets none.
        for (int i = 0; i + 1 < count; ++i) {
            auto division = std::make_shared<UIImageView>(divisionImage_);
            division->setFrame(CGRectMake(0, 0, size.width / 2, size.height / 2));
            divisions_.push_back(std::move(division));
        }
    }
}

void QESegmentedControl::setImage(std::shared_ptr<UIImage> image, std::shared_ptr<UIImage> selectedImage,
                                  const std::string& title, unsigned index) {
    // The index is unsigned, so a negative value turns into a huge one and is rejected here too.
    if (index >= segments_.size()) return;
    UIButton& segment = *segments_[index];
    segment.setBackgroundImage(image, UIControlStateNormal);
    segment.setBackgroundImage(selectedImage, UIControlStateHighlighted);
    segment.setBackgroundImage(selectedImage, UIControlStateSelected);
    segment.setTitle(title, UIControlStateNormal);
    // The font is applied only here, so a changed fontSize_ needs another setImage call.
    // requestLayout measures the title with this font.
    segment.titleLabel()->setFont(UIFont::systemFontOfSize(fontSize_));
}

void QESegmentedControl::requestLayout() {
    // The delegate is set here because the constructor has no shared owner to point to. Without an
    // owner the layout still runs, but scrolling does not refresh the arrows.
    auto self = std::static_pointer_cast<QESegmentedControl>(sharedView());
    if (self) scrollView_->setDelegate(std::shared_ptr<UIScrollViewDelegate>(self, this));
    // Bounded by the number of subviews present.
    for (size_t n = scrollView_->subviews().size(); n > 0 && !scrollView_->subviews().empty(); --n)
        scrollView_->subviews().back()->removeFromSuperview();
    for (auto* view : {leftArrowView_.get(), rightArrowView_.get(), slidedImageView_.get()})
        if (view != nullptr) view->removeFromSuperview();

    const CGFloat H = frame().size.height;
    // x is the running width of all segments, v the width of just the first
    // maxVisibleSegmnetNumber_ of them, margins included.
    CGFloat x = 0, v = 0;
    const int built = static_cast<int>(segments_.size());
    // Both limits are needed, because clear() empties the buttons but leaves numberOfSegments_ as
    // it was.
    for (int i = 0; i < numberOfSegments_ && i < built; ++i) {
        UIButton& s = *segments_[i];
        CGFloat w = segmentWidth_;
        if (!segmentSizeIsEqual_) {
            CGFloat t = 0;
            const std::string title = s.titleForState(UIControlStateNormal);
            if (!title.empty()) {
                TextStyle style;
                style.font = s.titleLabel()->font();
                t = UITextMeasure(title, 0, style).width;
            }
            // The title gets padding on both sides, but segmentWidth_ is the least: title 50,
            // padding 8 and minimum 60 give 66.
            w = std::max<CGFloat>(segmentWidth_, t + 2 * titlePadding_);
        }
        s.setFrame(CGRectMake(x, 0, w, H));
        if (!segmentSizeIsEqual_) UIButton_Segmented::adjustBGImageToFitSize(s);
        scrollView_->addSubview(segments_[i]);
        x += w;
        if (static_cast<size_t>(i) < divisions_.size()) {
            // At this point x is the segment's right edge, so the divider lands in the middle of
            // the margin that follows.
            divisions_[i]->setCenter(CGPointMake(x + segmentMargin_ / 2, H / 2));
            scrollView_->addSubview(divisions_[i]);
        }
        // The last segment gets no margin: 3 segments of 60 with margin 10 give 60 + 10 + 60 + 10
        // + 60 = 200.
        if (i != numberOfSegments_ - 1) x += segmentMargin_;
        if (i < maxVisibleSegmnetNumber_) v += w;
        // In the same row with 2 visible segments, v is 60 + 10 + 60 = 130.
        if (i < maxVisibleSegmnetNumber_ - 1) v += segmentMargin_;
    }
    scrollView_->setContentSize(CGSizeMake(x, H));

    CGRect f = frame();
    bool arrows = false;
    // Here the control grows to the full row, so nothing is left to scroll to and no arrows are
    // used.
    if (sizeToFitSegments_) {
        f.size.width = x;
        setFrame(f);
    } else {
        // A visible number below 1 means no limit, and the control keeps the width it was given.
        if (showMoreArrow_ && maxVisibleSegmnetNumber_ < 1) {
            arrows = true;
        } else if (showMoreArrow_) {
            arrows = true;
            // The width covers the visible segments plus a gap for an arrow on each side: 130 with
            // gap 20 gives 170.
            f.size.width = v + 2 * arrowGap_;
        } else if (maxVisibleSegmnetNumber_ < 1) {
            arrows = false;
        } else if (maxVisibleSegmnetNumber_ < numberOfSegments_) {
            arrows = true;
            f.size.width = v + 2 * arrowGap_;
        } else {
            // All segments fit within the limit, so the control needs only their width.
            f.size.width = v;
        }
        setFrame(f);
    }
    // Read after setFrame, so that it reflects the new width.
    const CGRect b = bounds();
    if (arrows) {
        // The scroll area is moved in by the gap at both ends, leaving room for the arrows outside
        // it.
        scrollView_->setFrame(CGRectMake(arrowGap_, b.origin.y, b.size.width - 2 * arrowGap_, b.size.height));
        if (leftArrowView_) {
            leftArrowView_->setCenter(CGPointMake(leftArrowView_->frame().size.width / 2, b.size.height / 2));
            addSubview(leftArrowView_);
        }
        if (rightArrowView_) {
            rightArrowView_->setCenter(
                CGPointMake(f.size.width - rightArrowView_->frame().size.width / 2, b.size.height / 2));
            addSubview(rightArrowView_);
        }
    } else {
        scrollView_->setFrame(b);
    }

    if (animatedSlided_ && numberOfSegments_ > 0 && slidedImageView_ && !segments_.empty()) {
        std::shared_ptr<UIButton> target = segmentAtIndex(selectedSegmentIndex_);
        // Without a valid selection the image waits hidden on the first segment's frame.
        slidedImageView_->setFrame((target ? target : segments_[0])->frame());
        slidedImageView_->setHidden(!target);
        // Index 0 puts the image behind the buttons, so their titles stay readable.
        scrollView_->insertSubview(slidedImageView_, 0);
    }
    // Comes last because it compares the final content width with the final scroll frame.
    checkIfShowMoreArrow();
}

void QESegmentedControl::checkIfShowMoreArrow() {
    if (!leftArrowView_ || !leftArrowView_->superview()) return;
    // o is the furthest scroll offset: content 200 in a frame of 130 gives 70. The left arrow
    // hides at 0 and the right one from 70 on; if everything fits, both hide.
    const CGFloat o = scrollView_->contentSize().width - scrollView_->frame().size.width;
    const CGFloat offset = scrollView_->contentOffset().x;
    const bool hideLeft = o > 0 ? offset <= 0 : true;
    const bool hideRight = o > 0 ? o <= offset : true;
    leftArrowView_->setHidden(hideLeft);
    if (rightArrowView_) rightArrowView_->setHidden(hideRight);
}

void QESegmentedControl::scrollViewDidScroll(UIScrollView*) { checkIfShowMoreArrow(); }

void QESegmentedControl::setSelectedSegmentIndex(int index) {
    const int current = selectedSegmentIndex_;
    // Choosing the current segment again changes nothing and sends a touch event instead of a
    // value change, so listeners can tell the two apart.
    if (index == current) {
        sendActionsForControlEvents(UIControlEventTouchUpInside);
        return;
    }
    // An index without a button, such as -1, is stored as well; it deselects the old segment and
    // hides the sliding image.
    selectedSegmentIndex_ = index;
    if (auto old = segmentAtIndex(current)) old->setSelected(false);
    std::shared_ptr<UIButton> chosen = segmentAtIndex(index);
    if (chosen) chosen->setSelected(true);
    if (animatedSlided_ && slidedImageView_) {
        if (!chosen) {
            slidedImageView_->setHidden(true);
        } else if (current == -1) {
            slidedImageView_->setHidden(false);
            slidedImageView_->setFrame(chosen->frame());
        } else {
            // The animation holds the image weakly and the target frame by value, so it does not
            // depend on the control still existing.
            std::weak_ptr<UIImageView> slider = slidedImageView_;
            const CGRect to = chosen->frame();
            UIView::animateWithDuration(0.3, [slider, to] {
                if (auto s = slider.lock()) {
                    s->setHidden(false);
                    s->setFrame(to);
                }
            });
        }
    }
    // Sent last, so listeners already find the new index and button states.
    sendActionsForControlEvents(UIControlEventValueChanged);
}

void QESegmentedControl::onSegmentClick(UIButton* button) {
    for (size_t i = 0; i < segments_.size(); ++i) {
        // The button is recognised by identity, so equal titles do not matter.
        if (segments_[i].get() == button) {
            setSelectedSegmentIndex(static_cast<int>(i));
            return;
        }
    }
}

std::shared_ptr<UIButton> QESegmentedControl::segmentAtIndex(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= segments_.size()) return nullptr;
    return segments_[index];
}

int QESegmentedControl::indexOfSegmentForTitle(const std::string& title) const {
    for (int i = 0; i < numberOfSegments_; ++i) {
        std::shared_ptr<UIButton> s = segmentAtIndex(i);
        // If several segments share a title, the first one wins.
        if (s && s->titleForState(UIControlStateNormal) == title) return i;
    }
    return -1;
}

void QESegmentedControl::scrollToSegmentIndex(int index, bool animated) {
    if (std::shared_ptr<UIButton> s = segmentAtIndex(index)) scrollView_->scrollRectToVisible(s->frame(), animated);
}

void QESegmentedControl::clear() {
    // The selection is dropped silently, without a control event, unlike in
    // setSelectedSegmentIndex.
    selectedSegmentIndex_ = -1;
    // The starting count bounds the loop, as in requestLayout.
    for (size_t n = scrollView_->subviews().size(); n > 0 && !scrollView_->subviews().empty(); --n)
        scrollView_->subviews().back()->removeFromSuperview();
    segments_.clear();
    divisions_.clear();
    // The arrows and the sliding image only leave the view tree; their members keep them for the
    // next requestLayout.
    for (auto* view : {leftArrowView_.get(), rightArrowView_.get(), slidedImageView_.get()})
        if (view != nullptr) view->removeFromSuperview();
}
