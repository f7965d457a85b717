/*
 * Rectangle arithmetic and affine transforms on plain values. The rectangle operations set the
 * null rectangle apart and otherwise standardize their input, so negative sizes are accepted. The
 * containment and overlap tests for two rectangles are built on union and intersection. Translate,
 * Scale and Rotate go through Concat, which fixes the order in which transforms apply.
 */
#include "ui/CGGeometry.h"

#include <algorithm>
#include <cmath>

#include "ui/CGAffineTransform.h"

// Keeps the covered area but makes sizes non-negative: x 10 with width -4 becomes x 6 with width
// 4.
CGRect CGRectStandardize(const CGRect& r) {
    CGRect s = r;
    if (s.size.width < 0) {
        s.origin.x += s.size.width;
        s.size.width = -s.size.width;
    }
    if (s.size.height < 0) {
        s.origin.y += s.size.height;
        s.size.height = -s.size.height;
    }
    return s;
}

bool CGRectContainsPoint(const CGRect& r, const CGPoint& p) {
    if (CGRectIsNull(r)) return false;
    const CGRect s = CGRectStandardize(r);
    // Half-open on both axes: x from 0 with width 10 contains 0 but not 10, so an empty rectangle
    // contains no point.
    return p.x >= s.origin.x && p.x < s.origin.x + s.size.width && p.y >= s.origin.y &&
           p.y < s.origin.y + s.size.height;
}

bool CGRectContainsRect(const CGRect& outer, const CGRect& inner) {
    if (CGRectIsNull(outer) || CGRectIsNull(inner)) return false;
    // The union grows beyond outer when part of inner lies outside it, so an unchanged union means
    // containment.
    return CGRectEqualToRect(CGRectUnion(outer, inner), CGRectStandardize(outer));
}

bool CGRectIntersectsRect(const CGRect& a, const CGRect& b) { return !CGRectIsNull(CGRectIntersection(a, b)); }

CGRect CGRectIntersection(const CGRect& a, const CGRect& b) {
    if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectNull;
    const CGRect s = CGRectStandardize(a), t = CGRectStandardize(b);
    const CGFloat x0 = std::max(s.origin.x, t.origin.x), y0 = std::max(s.origin.y, t.origin.y);
    const CGFloat x1 = std::min(s.origin.x + s.size.width, t.origin.x + t.size.width);
    const CGFloat y1 = std::min(s.origin.y + s.size.height, t.origin.y + t.size.height);
    // The comparison is strict, so touching rectangles give a zero-width or zero-height result,
    // not CGRectNull: 0 to 10 against 10 to 20 gives x 10 with width 0.
    if (x1 < x0 || y1 < y0) return CGRectNull;
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGRect CGRectUnion(const CGRect& a, const CGRect& b) {
    // A null rectangle adds nothing to the union, while an empty one that is not null still
    // stretches it to its origin.
    if (CGRectIsNull(a)) return CGRectStandardize(b);
    if (CGRectIsNull(b)) return CGRectStandardize(a);
    const CGRect s = CGRectStandardize(a), t = CGRectStandardize(b);
    const CGFloat x0 = std::min(s.origin.x, t.origin.x), y0 = std::min(s.origin.y, t.origin.y);
    const CGFloat x1 = std::max(s.origin.x + s.size.width, t.origin.x + t.size.width);
    const CGFloat y1 = std::max(s.origin.y + s.size.height, t.origin.y + t.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGRect CGRectInset(const CGRect& r, CGFloat dx, CGFloat dy) {
    if (CGRectIsNull(r)) return CGRectNull;
    CGRect s = CGRectStandardize(r);
    s.origin.x += dx;
    s.origin.y += dy;
    // Both sides move in by dx, so width 10 with dx 6 would come to -2; that yields null below,
    // not a flipped rectangle. Negative insets enlarge.
    s.size.width -= 2 * dx;
    s.size.height -= 2 * dy;
    if (s.size.width < 0 || s.size.height < 0) return CGRectNull;
    return s;
}

CGRect CGRectOffset(const CGRect& r, CGFloat dx, CGFloat dy) {
    if (CGRectIsNull(r)) return CGRectNull;
    CGRect s = CGRectStandardize(r);
    s.origin.x += dx;
    s.origin.y += dy;
    return s;
}

CGRect CGRectIntegral(const CGRect& r) {
    if (CGRectIsNull(r)) return CGRectNull;
    const CGRect s = CGRectStandardize(r);
    const CGFloat x0 = std::floor(s.origin.x), y0 = std::floor(s.origin.y);
    // The far edges are rounded, not the sizes, so the result covers the input: x 1.5 with width 2
    // ends at 3.5 and becomes x 1 with width 3.
    const CGFloat x1 = std::ceil(s.origin.x + s.size.width), y1 = std::ceil(s.origin.y + s.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// Transforms

CGAffineTransform CGAffineTransformMakeTranslation(CGFloat tx, CGFloat ty) { return {1, 0, 0, 1, tx, ty}; }
CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }
CGAffineTransform CGAffineTransformMakeRotation(CGFloat angle) {
    const CGFloat c = std::cos(angle), s = std::sin(angle);
    return {c, s, -s, c, 0, 0};
}

// Applies t1 first and t2 second, which is why the offset of t1 passes through the linear part of
// t2 before the offset of t2 is added.
CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1, const CGAffineTransform& t2) {
    return {t1.a * t2.a + t1.b * t2.c, t1.a * t2.b + t1.b * t2.d,           t1.c * t2.a + t1.d * t2.c,
            t1.c * t2.b + t1.d * t2.d, t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

// The new step runs before t, so it is measured in the coordinates t maps from: a move by 5 under
// a scale of 2 shifts the result by 10.
CGAffineTransform CGAffineTransformTranslate(const CGAffineTransform& t, CGFloat tx, CGFloat ty) {
    return CGAffineTransformConcat(CGAffineTransformMakeTranslation(tx, ty), t);
}
CGAffineTransform CGAffineTransformScale(const CGAffineTransform& t, CGFloat sx, CGFloat sy) {
    return CGAffineTransformConcat(CGAffineTransformMakeScale(sx, sy), t);
}
CGAffineTransform CGAffineTransformRotate(const CGAffineTransform& t, CGFloat angle) {
    return CGAffineTransformConcat(CGAffineTransformMakeRotation(angle), t);
}

CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
    const CGFloat det = t.a * t.d - t.b * t.c;
    // A matrix that can't be inverted comes back unchanged, with no separate sign of failure.
    if (det == 0 || !std::isfinite(det)) return t;
    const CGFloat a = t.d / det, b = -t.b / det, c = -t.c / det, d = t.a / det;
    // The old offset is sent through the inverted linear part and negated: scale 2 with tx 10
    // inverts to scale 0.5 with tx -5.
    return {a, b, c, d, -(t.tx * a + t.ty * c), -(t.tx * b + t.ty * d)};
}

CGPoint CGPointApplyAffineTransform(const CGPoint& p, const CGAffineTransform& t) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

// A size has no position, so tx and ty are left out. Rotation can make a component negative.
CGSize CGSizeApplyAffineTransform(const CGSize& s, const CGAffineTransform& t) {
    return {t.a * s.width + t.c * s.height, t.b * s.width + t.d * s.height};
}

CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t) {
    if (CGRectIsNull(r)) return CGRectNull;
    const CGRect s = CGRectStandardize(r);
    // Under rotation any corner may become an extreme, so all four are mapped and their bounding
    // box is returned: a 10 by 10 square turned 45 degrees gives about 14.14 by 14.14.
    const CGPoint corners[4] = {
        CGPointApplyAffineTransform(s.origin, t),
        CGPointApplyAffineTransform({s.origin.x + s.size.width, s.origin.y}, t),
        CGPointApplyAffineTransform({s.origin.x, s.origin.y + s.size.height}, t),
        CGPointApplyAffineTransform({s.origin.x + s.size.width, s.origin.y + s.size.height}, t),
    };
    CGFloat x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (const CGPoint& c : corners) {
        x0 = std::min(x0, c.x);
        x1 = std::max(x1, c.x);
        y0 = std::min(y0, c.y);
        y1 = std::max(y1, c.y);
    }
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}
