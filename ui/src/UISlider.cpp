/*
 * A horizontal slider that keeps a value inside a range, draws a two-part track with a thumb, and
 * follows a finger. Drawing and touch handling share the same geometry: the track rect comes from
 * the bounds, the thumb rect from the track and the value, and moveTo inverts that mapping to turn
 * a touch into a value. While a finger is tracked the main run loop stays in its tracking mode;
 * ending, cancelling and destruction all go through stopTracking to restore the default mode.
 */
#include "ui/UISlider.h"

#include <algorithm>
#include <cmath>

#include "platform/run_loop.h"
#include "ui/CGContext.h"
#include "ui/UITouch.h"

namespace {
constexpr CGFloat kThumb = 23;
constexpr CGFloat kTrackHeight = 9;

// Looks for the exact state, then for its highlighted bit alone, then for the normal state. A null
// image stored for a state counts as missing, so setting null brings the fallback back.
std::shared_ptr<UIImage> stateImage(const std::map<unsigned, std::shared_ptr<UIImage>>& table, unsigned state) {
    if (auto it = table.find(state); it != table.end() && it->second) return it->second;
    if (auto it = table.find(state & UIControlStateHighlighted); it != table.end() && it->second) return it->second;
    if (auto it = table.find(UIControlStateNormal); it != table.end()) return it->second;
    return nullptr;
}
}  // namespace

UISlider::UISlider() : UISlider(CGRectZero) {}

UISlider::UISlider(CGRect frame) : UIControl(frame) { setOpaque(false); }

UISlider::~UISlider() { stopTracking(); }

void UISlider::setValue(float value, bool) {
    // NaN compares false with everything and would slip through the clamp, so it becomes the
    // minimum. The max on the upper bound keeps low from exceeding high, which std::clamp
    // requires. No action is sent from here; that is left to the touch path.
    if (std::isnan(value)) value = minimum_;
    value = std::clamp(value, minimum_, std::max(minimum_, maximum_));
    if (value == value_) return;
    value_ = value;
    setNeedsDisplay();
}

void UISlider::setMinimumValue(float v) {
    minimum_ = v;
    // The newer limit wins: on a range of 0 to 1, a minimum of 5 gives 5 to 5, and the setValue
    // below then pulls the value to 5.
    if (maximum_ < minimum_) maximum_ = minimum_;
    setValue(value_);
}

void UISlider::setMaximumValue(float v) {
    maximum_ = v;
    // The mirror case: a maximum of -3 on a range of 0 to 1 moves the minimum and the value to -3
    // too.
    if (minimum_ > maximum_) minimum_ = maximum_;
    setValue(value_);
}

void UISlider::setThumbImage(std::shared_ptr<UIImage> image, unsigned state) {
    thumbImages_[state] = std::move(image);
    setNeedsDisplay();
}
std::shared_ptr<UIImage> UISlider::thumbImageForState(unsigned state) const { return stateImage(thumbImages_, state); }
void UISlider::setMinimumTrackImage(std::shared_ptr<UIImage> image, unsigned state) {
    minTrackImages_[state] = std::move(image);
    setNeedsDisplay();
}
std::shared_ptr<UIImage> UISlider::minimumTrackImageForState(unsigned state) const {
    return stateImage(minTrackImages_, state);
}
void UISlider::setMaximumTrackImage(std::shared_ptr<UIImage> image, unsigned state) {
    maxTrackImages_[state] = std::move(image);
    setNeedsDisplay();
}
std::shared_ptr<UIImage> UISlider::maximumTrackImageForState(unsigned state) const {
    return stateImage(maxTrackImages_, state);
}

CGSize UISlider::thumbSize() const {
    if (auto image = thumbImageForState(state())) return image->size();
    return CGSize{kThumb, kThumb};
}

CGRect UISlider::trackRectForBounds(CGRect b) const {
    CGFloat h = kTrackHeight;
    // The minimum track image sets the height for both halves of the track.
    if (auto image = minimumTrackImageForState(state())) h = image->size().height;
    return CGRect{{b.origin.x, b.origin.y + (b.size.height - h) / 2}, {b.size.width, h}};
}

CGRect UISlider::thumbRectForBounds(CGRect b, CGRect track, float value) const {
    const CGSize t = thumbSize();
    const float span = maximum_ - minimum_;
    const CGFloat f = span > 0 ? (value - minimum_) / span : 0;
    // The thumb travels the track width less its own width, so it never hangs over an end. With a
    // track of 223, a thumb of 23 and a value halfway, x is 100 and the centre 111.5. An empty
    // range puts it at the left end.
    const CGFloat x = track.origin.x + f * (track.size.width - t.width);
    return CGRect{{x, b.origin.y + (b.size.height - t.height) / 2}, t};
}

void UISlider::moveTo(UITouch* touch) {
    const CGRect b = bounds();
    const CGRect track = trackRectForBounds(b);
    const CGFloat usable = track.size.width - thumbSize().width;
    // Undoes thumbRectForBounds: a touch at 111.5 on that same track, less half a thumb, gives 100
    // of 200 usable points, so 0.5.
    const CGFloat x = touch->locationInView(this).x - grabOffset_ - track.origin.x - thumbSize().width / 2;
    const CGFloat f = usable > 0 ? std::clamp<CGFloat>(x / usable, 0, 1) : 0;
    const float before = value_;
    setValue(minimum_ + static_cast<float>(f) * (maximum_ - minimum_));
    // Comparing after the clamp means a finger dragged past an end sends no further events.
    if (continuous_ && value_ != before) sendActionsForControlEvents(UIControlEventValueChanged);
}

bool UISlider::beginTrackingWithTouch(UITouch* touch, UIEvent*) {
    const CGRect thumb = thumbRectForBounds(bounds(), trackRectForBounds(bounds()), value_);
    const CGPoint p = touch->locationInView(this);
    // Grabbing the thumb keeps the finger where it took it; elsewhere the thumb jumps to the finger.
    grabOffset_ = CGRectContainsPoint(CGRectInset(thumb, -10, -10), p) ? p.x - CGRectGetMidX(thumb) : 0;
    if (!trackingMode_) {
        trackingMode_ = true;
        RunLoop::main().setMode(RunLoopMode::Tracking);
    }
    // Zero means the touch missed the thumb or hit its exact centre; in the second case the move
    // changes nothing beyond rounding.
    if (grabOffset_ == 0) moveTo(touch);
    return true;
}

bool UISlider::continueTrackingWithTouch(UITouch* touch, UIEvent*) {
    moveTo(touch);
    return true;
}

void UISlider::endTrackingWithTouch(UITouch* touch, UIEvent*) {
    // The last position is applied before the event, so receivers read the final value. A slider
    // that is not continuous sends its one event here even if the value did not change.
    moveTo(touch);
    stopTracking();
    if (!continuous_) sendActionsForControlEvents(UIControlEventValueChanged);
}

void UISlider::cancelTrackingWithEvent(UIEvent*) { stopTracking(); }

void UISlider::stopTracking() {
    // The destructor calls this too; without the check it would reset a run loop mode that this
    // slider had not set.
    if (!trackingMode_) return;
    trackingMode_ = false;
    RunLoop::main().setMode(RunLoopMode::Default);
}

CGSize UISlider::sizeThatFits(CGSize size) const {
    return CGSize{size.width, std::max<CGFloat>(23, thumbSize().height)};
}

void UISlider::drawRect(CGRect) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!ctx) return;
    const CGRect b = bounds();
    const CGRect track = trackRectForBounds(b);
    const CGRect thumb = thumbRectForBounds(b, track, value_);
    // The halves meet under the middle of the thumb, which is drawn last and covers the seam.
    const CGFloat split = CGRectGetMidX(thumb);
    const CGRect minPart{track.origin, {split - track.origin.x, track.size.height}};
    const CGRect maxPart{{split, track.origin.y}, {CGRectGetMaxX(track) - split, track.size.height}};
    if (auto image = minimumTrackImageForState(state())) {
        ctx->drawImage(*image, minPart);
    } else {
        ctx->beginPath();
        ctx->addRoundedRect(minPart, track.size.height / 2);
        ctx->setFillColor(*UIColor::colorWithRed(0.16, 0.45, 0.9, 1));
        ctx->fillPath();
    }
    if (auto image = maximumTrackImageForState(state())) {
        ctx->drawImage(*image, maxPart);
    } else {
        ctx->beginPath();
        ctx->addRoundedRect(maxPart, track.size.height / 2);
        ctx->setFillColor(*UIColor::colorWithWhite(0.85, 1));
        ctx->fillPath();
    }
    if (auto image = thumbImageForState(state())) {
        ctx->drawImage(*image, thumb);
    } else {
        ctx->setFillColor(*UIColor::whiteColor());
        ctx->fillEllipseInRect(thumb);
        ctx->setStrokeColor(*UIColor::colorWithWhite(0.6, 1));
        ctx->setLineWidth(1);
        // Half a point of inset keeps the 1-point outline inside the thumb rect.
        ctx->strokeEllipseInRect(CGRectInset(thumb, 0.5, 0.5));
    }
}
