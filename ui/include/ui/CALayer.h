// The drawing record of a view: corner radius, border, shadow and a mask.
// Every view owns one (UIView::layer()); a change marks the view for the
// next drawing pass. A mask is a free-standing layer whose shape (its frame in
// the owner's bounds, rounded by its corner radius) and opacity cut out what
// the owner draws.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/CGGeometry.h"
#include "ui/UIColor.h"

class UIView;
class CAAnimation;

class CALayer {
  public:
    CALayer() = default;
    explicit CALayer(UIView* owner) : owner_(owner) {}
    ~CALayer();
    CALayer(const CALayer&) = delete;
    CALayer& operator=(const CALayer&) = delete;

    static std::shared_ptr<CALayer> layer() { return std::make_shared<CALayer>(); }

    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r);
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat w);
    std::shared_ptr<UIColor> borderColor() const { return borderColor_; }
    void setBorderColor(std::shared_ptr<UIColor> c);
    std::shared_ptr<UIColor> shadowColor() const { return shadowColor_; }
    void setShadowColor(std::shared_ptr<UIColor> c);
    float shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(float o);
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize o);
    CGFloat shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(CGFloat r);
    std::shared_ptr<CALayer> mask() const { return mask_; }
    void setMask(std::shared_ptr<CALayer> mask);
    // The owner's clipsToBounds.
    bool masksToBounds() const;
    void setMasksToBounds(bool on);

    // For a free-standing layer (a mask): its frame and colour.
    CGRect frame() const { return frame_; }
    void setFrame(CGRect f);
    std::shared_ptr<UIColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::shared_ptr<UIColor> c);
    float opacity() const { return opacity_; }
    void setOpacity(float o);

    UIView* owner() const { return owner_; }

    // Animations by key (see CAAnimation.h).
    void addAnimation(std::shared_ptr<CAAnimation> animation, const std::string& key);
    std::shared_ptr<CAAnimation> animationForKey(const std::string& key) const;
    void removeAnimationForKey(const std::string& key);
    void removeAllAnimations();
    std::vector<std::string> animationKeys() const;

    struct Animations;

  private:
    std::shared_ptr<Animations> animations_;
    void changed();
    UIView* owner_ = nullptr;
    CGFloat cornerRadius_ = 0;
    CGFloat borderWidth_ = 0;
    std::shared_ptr<UIColor> borderColor_ = UIColor::blackColor();
    std::shared_ptr<UIColor> shadowColor_ = UIColor::blackColor();
    float shadowOpacity_ = 0;
    CGSize shadowOffset_{0, -3};
    CGFloat shadowRadius_ = 3;
    std::shared_ptr<CALayer> mask_;
    CGRect frame_{};
    std::shared_ptr<UIColor> backgroundColor_;
    float opacity_ = 1;
    bool masksToBounds_ = false;
};
