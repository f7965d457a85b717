// QESegmentedControl: a horizontal bar of button segments in the control's
// own scroll view, optionally separated by division images, with a sliding
// image behind the selected segment and two arrows that show while segments
// lie outside the visible part. Callers learn of changes through control
// events: value-changed for a new selection, touch-up-inside when the
// selected segment is chosen again. Set segmentClass, the colours and the
// division image before numberOfSegments; call requestLayout after changing
// segments, images or sizes. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/UIButton.h"
#include "ui/UIControl.h"
#include "ui/UIImageView.h"
#include "ui/UIScrollView.h"

// A segment that never shows its highlighted look.
class SegmentedButton : public UIButton {
  public:
    using UIButton::UIButton;
    void setHighlighted(bool on) override;
};

namespace UIButton_Segmented {
// Each of the normal, highlighted and selected background images narrower
// than twice the button's width becomes a copy stretched (caps of 15) to
// twice the button's size.
void adjustBGImageToFitSize(UIButton& button);
}  // namespace UIButton_Segmented

class QESegmentedControl : public UIControl, public UIScrollViewDelegate {
  public:
    QESegmentedControl();
    explicit QESegmentedControl(CGRect frame);

    int numberOfSegments() const { return numberOfSegments_; }
    // Rebuilds the segments (and divisions); the selection index is kept.
    void setNumberOfSegments(int count);
    int selectedSegmentIndex() const { return selectedSegmentIndex_; }
    void setSelectedSegmentIndex(int index);

    bool segmentSizeIsEqual() const { return segmentSizeIsEqual_; }
    void setSegmentSizeIsEqual(bool on) { segmentSizeIsEqual_ = on; }
    float segmentWidth() const { return segmentWidth_; }
    void setSegmentWidth(float width) { segmentWidth_ = width; }
    const std::shared_ptr<UIColor>& titleColor() const { return titleColor_; }
    void setTitleColor(std::shared_ptr<UIColor> color) { titleColor_ = std::move(color); }
    const std::shared_ptr<UIColor>& selectedTitleColor() const { return selectedTitleColor_; }
    void setSelectedTitleColor(std::shared_ptr<UIColor> color) { selectedTitleColor_ = std::move(color); }
    float fontSize() const { return fontSize_; }
    void setFontSize(float size) { fontSize_ = size; }
    std::shared_ptr<UIImage> leftArrow() const;
    void setLeftArrow(std::shared_ptr<UIImage> image);
    std::shared_ptr<UIImage> rightArrow() const;
    void setRightArrow(std::shared_ptr<UIImage> image);
    float arrowGap() const { return arrowGap_; }
    void setArrowGap(float gap) { arrowGap_ = gap; }
    bool showMoreArrow() const { return showMoreArrow_; }
    void setShowMoreArrow(bool on) { showMoreArrow_ = on; }
    bool sizeToFitSegments() const { return sizeToFitSegments_; }
    void setSizeToFitSegments(bool on) { sizeToFitSegments_ = on; }
    float segmentMargin() const { return segmentMargin_; }
    void setSegmentMargin(float margin) { segmentMargin_ = margin; }
    const std::shared_ptr<UIImage>& divisionImage() const { return divisionImage_; }
    void setDivisionImage(std::shared_ptr<UIImage> image) { divisionImage_ = std::move(image); }
    int maxVisibleSegmnetNumber() const { return maxVisibleSegmnetNumber_; }
    void setMaxVisibleSegmnetNumber(int count) { maxVisibleSegmnetNumber_ = count; }
    bool animatedSlided() const { return animatedSlided_; }
    void setAnimatedSlided(bool on) { animatedSlided_ = on; }
    std::shared_ptr<UIImage> slidedImage() const;
    void setSlidedImage(std::shared_ptr<UIImage> image);
    // Makes a segment (default: a SegmentedButton).
    using SegmentClass = std::function<std::shared_ptr<UIButton>()>;
    void setSegmentClass(SegmentClass make) { segmentClass_ = std::move(make); }
    const std::shared_ptr<UIScrollView>& scrollView() const { return scrollView_; }
    float titlePadding() const { return titlePadding_; }
    void setTitlePadding(float padding) { titlePadding_ = padding; }

    // The segment's background images (normal; highlighted and selected),
    // its title and the system font of fontSize.
    void setImage(std::shared_ptr<UIImage> image, std::shared_ptr<UIImage> selectedImage, const std::string& title,
                  unsigned index);
    // Places segments, divisions, arrows and the sliding image.
    void requestLayout();
    // The segment at the index; null outside the built ones.
    std::shared_ptr<UIButton> segmentAtIndex(int index) const;
    // The first index whose normal-state title is the text; -1 when none.
    int indexOfSegmentForTitle(const std::string& title) const;
    void scrollToSegmentIndex(int index, bool animated);
    // Selection -1; segments, divisions, arrows and sliding image taken away
    // (numberOfSegments keeps its value).
    void clear();

    // The image views (tests): null until their image is set.
    const std::shared_ptr<UIImageView>& leftArrowView() const { return leftArrowView_; }
    const std::shared_ptr<UIImageView>& rightArrowView() const { return rightArrowView_; }
    const std::shared_ptr<UIImageView>& slidedImageView() const { return slidedImageView_; }
    size_t divisionCount() const { return divisions_.size(); }

    void scrollViewDidScroll(UIScrollView* scrollView) override;

  private:
    void _init();
    void onSegmentClick(UIButton* button);
    void checkIfShowMoreArrow();
    std::shared_ptr<UIImageView> makeArrowView(std::shared_ptr<UIImageView>& slot, std::shared_ptr<UIImage> image);

    int numberOfSegments_ = 0;
    int selectedSegmentIndex_ = -1;
    bool segmentSizeIsEqual_ = true;
    float segmentWidth_ = 0;
    std::shared_ptr<UIColor> titleColor_, selectedTitleColor_;
    float fontSize_ = 15;
    float arrowGap_ = 0;
    bool showMoreArrow_ = false;
    bool sizeToFitSegments_ = false;
    float segmentMargin_ = 0;
    std::shared_ptr<UIImage> divisionImage_;
    int maxVisibleSegmnetNumber_ = 0;
    bool animatedSlided_ = false;
    SegmentClass segmentClass_;
    std::shared_ptr<UIScrollView> scrollView_;
    float titlePadding_ = 3;

    std::vector<std::shared_ptr<UIButton>> segments_;
    std::vector<std::shared_ptr<UIImageView>> divisions_;
    std::shared_ptr<UIImageView> leftArrowView_, rightArrowView_, slidedImageView_;
};
