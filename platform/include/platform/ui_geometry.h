// Geometry values of the platform's drawing and UI classes.
#pragma once

using CGFloat = double;

struct UIEdgeInsets {
    CGFloat top = 0;
    CGFloat left = 0;
    CGFloat bottom = 0;
    CGFloat right = 0;
};

inline bool operator==(const UIEdgeInsets& a, const UIEdgeInsets& b) {
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}
