// A progress ring: a sector of a ring that grows clockwise from the top as the
// progress goes from 0 to 1, drawn over a dimmed backdrop that fills the
// view. The local download list shows each task's progress with it. The inner
// views are built by the first drawRect (or the first setProgress); until
// then the radius, colour and alpha setters only store their values.
// Main thread.
#pragma once

#include <memory>

#include "ui/UIColor.h"
#include "ui/UIView.h"

class CGContext;

// The ring sector itself: a layer-like view in the ring view's bounds that
// fills the sector of the progress between the two radii in its colour.
class FZProgressLayer : public UIView {
  public:
    explicit FZProgressLayer(CGRect frame);

    float progress() const { return progress_; }
    void setProgress(float progress) { progress_ = progress; }
    float excircleRadius() const { return excircleRadius_; }
    void setExcircleRadius(float radius) { excircleRadius_ = radius; }
    float innercircleRadius() const { return innercircleRadius_; }
    void setInnercircleRadius(float radius) { innercircleRadius_ = radius; }
    std::shared_ptr<UIColor> trackTintColor() const { return trackTintColor_; }
    void setTrackTintColor(std::shared_ptr<UIColor> color) { trackTintColor_ = std::move(color); }
    CGFloat contentsScale() const { return contentsScale_; }
    void setContentsScale(CGFloat scale) { contentsScale_ = scale; }

    // The sector: an arc of the inner radius from the top over the progress
    // angle, back over the outer radius, closed at the top; filled.
    void drawInContext(CGContext& context);
    void drawRect(CGRect rect) override;

  private:
    float progress_ = 0;
    float excircleRadius_ = 0;
    float innercircleRadius_ = 0;
    std::shared_ptr<UIColor> trackTintColor_;
    CGFloat contentsScale_ = 1;
};

class FZProgressView : public UIView {
  public:
    FZProgressView();
    explicit FZProgressView(CGRect frame);
    void awakeFromNib() {}

    float progress() const { return progress_; }
    void setProgress(float progress);
    float excircleRadius() const { return excircleRadius_; }
    void setExcircleRadius(float radius);
    float innercircleRadius() const { return innercircleRadius_; }
    void setInnercircleRadius(float radius);
    std::shared_ptr<UIColor> trackTintColor() const { return trackTintColor_; }
    void setTrackTintColor(std::shared_ptr<UIColor> color);
    float trackAlpha() const { return trackAlpha_; }
    void setTrackAlpha(float alpha) { trackAlpha_ = alpha; }
    // The backdrop that fills the view (black and 0.5 when unset).
    std::shared_ptr<UIColor> backgroundViewColor() const { return backgroundViewColor_; }
    void setBackgroundViewColor(std::shared_ptr<UIColor> color) { backgroundViewColor_ = std::move(color); }
    float backgroundViewAlpha() const { return backgroundViewAlpha_; }
    void setBackgroundViewAlpha(float alpha) { backgroundViewAlpha_ = alpha; }
    CGPoint circleOffSet() const { return circleOffSet_; }
    void setCircleOffSet(CGPoint offset);

    // Builds the backdrop, the ring view and the ring layer once.
    void drawRect(CGRect rect) override;

    const std::shared_ptr<UIView>& backgroundView() const { return backgroundView_; }
    const std::shared_ptr<UIView>& trackView() const { return trackView_; }
    const std::shared_ptr<FZProgressLayer>& trackLayer() const { return trackLayer_; }
    float maxRadius() const { return maxRadius_; }
    CGPoint trackViewOrigin() const { return trackViewOrigin_; }

  private:
    void changed();

    float progress_ = 0;
    float excircleRadius_ = 0;
    float innercircleRadius_ = 0;
    std::shared_ptr<UIColor> trackTintColor_;
    float trackAlpha_ = 0;
    std::shared_ptr<UIColor> backgroundViewColor_;
    float backgroundViewAlpha_ = 0;
    CGPoint circleOffSet_{};
    std::shared_ptr<UIView> backgroundView_;
    std::shared_ptr<UIView> trackView_;
    std::shared_ptr<FZProgressLayer> trackLayer_;
    float maxRadius_ = 0;
    CGPoint trackViewOrigin_{};
};
