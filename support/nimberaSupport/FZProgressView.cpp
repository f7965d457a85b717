/*
 * Builds a ring on a backdrop and keeps it in step with the property setters. FZProgressView owns
 * the values and creates the inner views once; FZProgressLayer holds copies of the progress, radii
 * and colour and paints from them. A setter stores its value, passes it to the layer if there is
 * one, and then calls changed to have it redrawn. The first setProgress may force the build, so
 * the view needs its proper size by then.
 */
#include "nimberaSupport/FZProgressView.h"

#include <algorithm>
#include <cmath>

#include "ui/CGContext.h"
#include "ui/UIScreen.h"

FZProgressLayer::FZProgressLayer(CGRect frame) : UIView(frame) {
    setBackgroundColor(UIColor::clearColor());
    setOpaque(false);
    setUserInteractionEnabled(false);
}

void FZProgressLayer::drawInContext(CGContext& context) {
    const CGSize size = frame().size;
    const CGFloat cx = size.width / 2, cy = size.height / 2;
    // The angle in radians: progress 0.25 gives pi/2, so the sector runs from -pi/2 (the top) to 0
    // (the right).
    const CGFloat a = progress_ * 360 * M_PI / 180;
    context.setLineWidth(1);
    if (trackTintColor_) context.setFillColor(*trackTintColor_);
    context.beginPath();
    context.addArc(cx, cy, innercircleRadius_, -M_PI / 2, a - M_PI / 2, false);
    // Running the outer arc backwards makes the path enclose just the band between the two radii,
    // not the whole pie slice.
    context.addArc(cx, cy, excircleRadius_, a - M_PI / 2, -M_PI / 2, true);
    context.addLineToPoint(cx, cy - innercircleRadius_);
    context.fillPath();
}

void FZProgressLayer::drawRect(CGRect /*rect*/) {
    if (CGContext* context = UIGraphicsGetCurrentContext()) drawInContext(*context);
}

FZProgressView::FZProgressView() : UIView() {}

FZProgressView::FZProgressView(CGRect frame) : UIView(frame) {}

void FZProgressView::changed() {
    setNeedsLayout();
    // The layer's own setters only store values, so the redraw has to be asked for here.
    if (trackLayer_) trackLayer_->setNeedsDisplay();
}

void FZProgressView::setProgress(float progress) {
    // Building before the value is stored means that progress_ is still 0 whenever drawRect
    // creates the layer, which matches the 0 it gives the layer.
    if (!trackView_) drawRect(CGRect{});
    progress_ = progress;
    if (trackLayer_) trackLayer_->setProgress(progress);
    changed();
}

void FZProgressView::setExcircleRadius(float radius) {
    excircleRadius_ = radius;
    if (trackLayer_) trackLayer_->setExcircleRadius(radius);
    if (trackView_) {
        CGRect f = trackView_->frame();
        f.size = CGSize{2 * radius, 2 * radius};
        trackView_->setFrame(f);
    }
    changed();
}

void FZProgressView::setInnercircleRadius(float radius) {
    innercircleRadius_ = radius;
    if (trackLayer_) trackLayer_->setInnercircleRadius(radius);
    changed();
}

void FZProgressView::setTrackTintColor(std::shared_ptr<UIColor> color) {
    trackTintColor_ = std::move(color);
    if (trackLayer_) trackLayer_->setTrackTintColor(trackTintColor_);
    changed();
}

void FZProgressView::setCircleOffSet(CGPoint offset) {
    circleOffSet_ = offset;
    if (trackView_) {
        CGRect f = trackView_->frame();
        // The offset is added to the origin recorded at the build, not to the current one, so
        // repeated calls do not add up: origin (10, 0) with offset (5, 5) gives (15, 5) each time.
        f.origin = CGPoint{trackViewOrigin_.x + offset.x, trackViewOrigin_.y + offset.y};
        trackView_->setFrame(f);
    }
    changed();
}

void FZProgressView::drawRect(CGRect /*rect*/) {
    const CGFloat w = bounds().size.width, h = bounds().size.height;
    maxRadius_ = static_cast<float>(std::min(w, h) * 0.5);
    if (!backgroundView_) {
        backgroundView_ = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
        backgroundView_->setBackgroundColor(backgroundViewColor_ ? backgroundViewColor_ : UIColor::blackColor());
        // An alpha of 0 counts as unset and becomes 0.5, so a fully clear backdrop cannot be had
        // through this value. The ring's alpha below treats 0 the same way.
        backgroundView_->setAlpha(backgroundViewAlpha_ == 0 ? 0.5 : backgroundViewAlpha_);
        addSubview(backgroundView_);
    }
    if (trackView_) return;
    trackView_ = std::make_shared<UIView>(CGRect{{0, 0}, {w, h}});
    trackView_->setBackgroundColor(UIColor::clearColor());
    if (!trackTintColor_) trackTintColor_ = UIColor::blueColor();
    trackView_->setAlpha(trackAlpha_ == 0 ? 1 : trackAlpha_);

    // Unset or unfitting radii get defaults, the outer one first because the inner one derives
    // from it. In a view of 60 by 40, maxRadius_ is 20, so unset radii become 20 and 16.
    if (excircleRadius_ <= 0 || maxRadius_ <= excircleRadius_) excircleRadius_ = maxRadius_;
    if (excircleRadius_ <= innercircleRadius_ || innercircleRadius_ <= 0)
        innercircleRadius_ = static_cast<float>(0.8 * excircleRadius_);

    trackView_->setFrame(CGRect{{0, 0}, {2 * excircleRadius_, 2 * excircleRadius_}});
    trackView_->setCenter(backgroundView_->center());
    // Recorded after centring, as the base for setCircleOffSet. With radius 20 in a 60 by 40 view
    // the frame is 40 by 40 around (30, 20), so the origin is (10, 0).
    trackViewOrigin_ = trackView_->frame().origin;
    addSubview(trackView_);

    trackLayer_ = std::make_shared<FZProgressLayer>(trackView_->bounds());
    trackLayer_->setContentsScale(UIScreen::mainScreen()->scale());
    trackLayer_->setProgress(0);
    trackLayer_->setTrackTintColor(trackTintColor_);
    trackLayer_->setInnercircleRadius(innercircleRadius_);
    trackLayer_->setExcircleRadius(excircleRadius_);
    trackLayer_->setClipsToBounds(false);
    trackLayer_->setNeedsDisplay();
    trackView_->addSubview(trackLayer_);
}
