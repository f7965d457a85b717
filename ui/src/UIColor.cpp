/*
 * Represents a colour as red, green, blue and alpha. The factories, named colours included, end in
 * the one constructor, which clamps each component to the range 0 to 1. They return a new object
 * on each call, so colours have to be compared with isEqual() and not by pointer.
 */
#include "ui/UIColor.h"

#include <algorithm>

namespace {
CGFloat clamp01(CGFloat v) { return std::clamp<CGFloat>(v, 0, 1); }
}  // namespace

// Out-of-range input is limited, not rejected: a red of 1.5 is stored as 1 and an alpha of -0.2 as
// 0.
UIColor::UIColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
    : red_(clamp01(red)), green_(clamp01(green)), blue_(clamp01(blue)), alpha_(clamp01(alpha)) {}

std::shared_ptr<UIColor> UIColor::colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
    return std::make_shared<UIColor>(red, green, blue, alpha);
}
std::shared_ptr<UIColor> UIColor::colorWithWhite(CGFloat white, CGFloat alpha) {
    return std::make_shared<UIColor>(white, white, white, alpha);
}
std::shared_ptr<UIColor> UIColor::colorWithRGB(unsigned rgb, CGFloat alpha) {
    // Red is in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; higher bits are ignored.
    // 0xFF8000 gives 1, about 0.502 and 0.
    return std::make_shared<UIColor>(((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0,
                                     alpha);
}

std::shared_ptr<UIColor> UIColor::blackColor() { return colorWithWhite(0, 1); }
// The 1.0 matters: 1 / 3 in integers would be 0, which is black.
std::shared_ptr<UIColor> UIColor::darkGrayColor() { return colorWithWhite(1.0 / 3, 1); }
std::shared_ptr<UIColor> UIColor::lightGrayColor() { return colorWithWhite(2.0 / 3, 1); }
std::shared_ptr<UIColor> UIColor::whiteColor() { return colorWithWhite(1, 1); }
std::shared_ptr<UIColor> UIColor::grayColor() { return colorWithWhite(0.5, 1); }
std::shared_ptr<UIColor> UIColor::redColor() { return colorWithRed(1, 0, 0, 1); }
std::shared_ptr<UIColor> UIColor::greenColor() { return colorWithRed(0, 1, 0, 1); }
std::shared_ptr<UIColor> UIColor::blueColor() { return colorWithRed(0, 0, 1, 1); }
std::shared_ptr<UIColor> UIColor::cyanColor() { return colorWithRed(0, 1, 1, 1); }
std::shared_ptr<UIColor> UIColor::yellowColor() { return colorWithRed(1, 1, 0, 1); }
std::shared_ptr<UIColor> UIColor::magentaColor() { return colorWithRed(1, 0, 1, 1); }
std::shared_ptr<UIColor> UIColor::orangeColor() { return colorWithRed(1, 0.5, 0, 1); }
std::shared_ptr<UIColor> UIColor::purpleColor() { return colorWithRed(0.5, 0, 0.5, 1); }
std::shared_ptr<UIColor> UIColor::brownColor() { return colorWithRed(0.6, 0.4, 0.2, 1); }
// Black with zero alpha, so it does not equal a transparent white under isEqual().
std::shared_ptr<UIColor> UIColor::clearColor() { return colorWithWhite(0, 0); }

std::shared_ptr<UIColor> UIColor::colorWithAlphaComponent(CGFloat alpha) const {
    // Replaces the alpha instead of multiplying it: 0.5 applied to a half-transparent colour stays
    // 0.5.
    return colorWithRed(red_, green_, blue_, alpha);
}

bool UIColor::isEqual(const UIColor& o) const {
    // The comparison is exact, with no tolerance: a channel of 0x80 from colorWithRGB() is 128/255
    // and differs from 0.5.
    return red_ == o.red_ && green_ == o.green_ && blue_ == o.blue_ && alpha_ == o.alpha_;
}
