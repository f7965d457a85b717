// A colour: red, green, blue and alpha components in 0..1 (not premultiplied).
// Held by std::shared_ptr like the platform's objects; a null colour is "no
// colour" (a view without a background colour draws none).
#pragma once

#include <memory>

#include "platform/ns_object.h"
#include "platform/ui_geometry.h"

class UIColor : public NSObject {
  public:
    UIColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);

    static std::shared_ptr<UIColor> colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
    static std::shared_ptr<UIColor> colorWithWhite(CGFloat white, CGFloat alpha);
    // 0xRRGGBB, a helper for the skins' colour tables.
    static std::shared_ptr<UIColor> colorWithRGB(unsigned rgb, CGFloat alpha = 1);

    static std::shared_ptr<UIColor> blackColor();
    static std::shared_ptr<UIColor> darkGrayColor();
    static std::shared_ptr<UIColor> lightGrayColor();
    static std::shared_ptr<UIColor> whiteColor();
    static std::shared_ptr<UIColor> grayColor();
    static std::shared_ptr<UIColor> redColor();
    static std::shared_ptr<UIColor> greenColor();
    static std::shared_ptr<UIColor> blueColor();
    static std::shared_ptr<UIColor> cyanColor();
    static std::shared_ptr<UIColor> yellowColor();
    static std::shared_ptr<UIColor> magentaColor();
    static std::shared_ptr<UIColor> orangeColor();
    static std::shared_ptr<UIColor> purpleColor();
    static std::shared_ptr<UIColor> brownColor();
    static std::shared_ptr<UIColor> clearColor();

    std::shared_ptr<UIColor> colorWithAlphaComponent(CGFloat alpha) const;

    CGFloat red() const { return red_; }
    CGFloat green() const { return green_; }
    CGFloat blue() const { return blue_; }
    CGFloat alpha() const { return alpha_; }
    bool isEqual(const UIColor& other) const;

  private:
    CGFloat red_, green_, blue_, alpha_;
};
