// The abstract canvas a view draws on in drawRect: a current transform, a clip,
// fill and stroke colours, paths, images and text. The renderer implements it
// with cairo and Pango; the public headers do not see either.
#pragma once

#include <memory>
#include <string>

#include "ui/CGAffineTransform.h"
#include "ui/CGGeometry.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"

class UIImage;

enum NSTextAlignment { NSTextAlignmentLeft = 0, NSTextAlignmentCenter = 1, NSTextAlignmentRight = 2 };
enum NSLineBreakMode {
    NSLineBreakByWordWrapping = 0,
    NSLineBreakByCharWrapping,
    NSLineBreakByClipping,
    NSLineBreakByTruncatingHead,
    NSLineBreakByTruncatingTail,
    NSLineBreakByTruncatingMiddle,
};

enum CGBlendMode { kCGBlendModeNormal, kCGBlendModeCopy, kCGBlendModeClear, kCGBlendModeMultiply };

// How a string is laid out: the font, and for a box, the alignment, the
// line break mode and the most lines (0: as many as fit).
struct TextStyle {
    std::shared_ptr<UIFont> font;
    NSTextAlignment alignment = NSTextAlignmentLeft;
    NSLineBreakMode lineBreakMode = NSLineBreakByWordWrapping;
    long numberOfLines = 0;
};

class CGContext {
  public:
    virtual ~CGContext() = default;

    virtual void saveGState() = 0;
    virtual void restoreGState() = 0;
    virtual void translateCTM(CGFloat tx, CGFloat ty) = 0;
    virtual void scaleCTM(CGFloat sx, CGFloat sy) = 0;
    virtual void rotateCTM(CGFloat angle) = 0;
    virtual void concatCTM(const CGAffineTransform& t) = 0;
    virtual void clipToRect(CGRect r) = 0;
    // Clips to the current path (and clears it).
    virtual void clip() = 0;
    virtual void setAlpha(CGFloat alpha) = 0;
    virtual void setBlendMode(CGBlendMode mode) = 0;

    virtual void setFillColor(const UIColor& c) = 0;
    virtual void setStrokeColor(const UIColor& c) = 0;
    virtual void setLineWidth(CGFloat w) = 0;

    virtual void fillRect(CGRect r) = 0;
    virtual void strokeRect(CGRect r) = 0;
    virtual void clearRect(CGRect r) = 0;
    virtual void fillEllipseInRect(CGRect r) = 0;
    virtual void strokeEllipseInRect(CGRect r) = 0;

    virtual void beginPath() = 0;
    virtual void moveToPoint(CGFloat x, CGFloat y) = 0;
    virtual void addLineToPoint(CGFloat x, CGFloat y) = 0;
    // An arc around (x, y) from startAngle to endAngle (radians, clockwise on
    // screen when clockwise is false, as on the platform's flipped context).
    virtual void addArc(CGFloat x, CGFloat y, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) = 0;
    virtual void addRect(CGRect r) = 0;
    virtual void addRoundedRect(CGRect r, CGFloat radius) = 0;
    virtual void closePath() = 0;
    virtual void fillPath() = 0;
    virtual void strokePath() = 0;

    // The image stretched into the rectangle (nine-part when it has caps).
    virtual void drawImage(const UIImage& image, CGRect r, CGFloat alpha = 1) = 0;
    // Text in a box, broken into lines and truncated by the style; the colour
    // is the fill colour. The size used.
    virtual CGSize drawText(const std::string& text, CGRect box, const TextStyle& style) = 0;
};

// The context of the drawRect running now (null outside one).
CGContext* UIGraphicsGetCurrentContext();
// Text measuring with the same layout as drawText: the size the text takes
// in a box of the width (<= 0: unlimited) under the style.
CGSize UITextMeasure(const std::string& text, CGFloat width, const TextStyle& style);
