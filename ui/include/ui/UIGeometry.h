// Edge insets and the UI geometry helpers.
#pragma once

#include "platform/ui_geometry.h"
#include "ui/CGGeometry.h"

inline constexpr UIEdgeInsets UIEdgeInsetsZero{};

// The order runs counter-clockwise from the top, so left comes second, not right.
inline UIEdgeInsets UIEdgeInsetsMake(CGFloat top, CGFloat left, CGFloat bottom, CGFloat right) {
    return UIEdgeInsets{top, left, bottom, right};
}
inline bool UIEdgeInsetsEqualToEdgeInsets(const UIEdgeInsets& a, const UIEdgeInsets& b) { return a == b; }
// Insets of top 5, left 20, bottom 5, right 10 turn a 100x50 rectangle at (0, 0) into 70x40 at
// (20, 5). Negative insets grow it; nothing clamps the size, so oversized insets make it negative.
inline CGRect UIEdgeInsetsInsetRect(const CGRect& r, const UIEdgeInsets& i) {
    return CGRect{{r.origin.x + i.left, r.origin.y + i.top},
                  {r.size.width - i.left - i.right, r.size.height - i.top - i.bottom}};
}
