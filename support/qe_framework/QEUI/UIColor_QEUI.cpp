/*
 * Builds a colour from integer channels that wrap modulo 256 before scaling to 0..1, so 256 counts
 * as 0 and -1 as 255.
 */
#include "qe_framework/UIColor_QEUI.h"

namespace {
CGFloat component(int v) { return static_cast<CGFloat>(((v % 256) + 256) % 256) / 255.0; }
}  // namespace

std::shared_ptr<UIColor> qe_colorByR(int r, int g, int b, float alpha) {
    return UIColor::colorWithRed(component(r), component(g), component(b), alpha);
}
