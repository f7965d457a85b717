// The cairo implementation of the drawing canvas.
#pragma once

#include <vector>

#include "ui/CGContext.h"

// Declares the type by name so that users of this header need not include cairo.h.
typedef struct _cairo cairo_t;

namespace ui_render {

// Translates canvas calls into calls on one cairo_t. Fill colour, stroke colour and global alpha
// stay in this object, because cairo's own saved state has no separate slots for them.
class CairoContext : public CGContext {
  public:
    // Stores the pointer without taking a reference, so cr must outlive this object.
    explicit CairoContext(cairo_t* cr);

    void saveGState() override;
    void restoreGState() override;
    void translateCTM(CGFloat tx, CGFloat ty) override;
    void scaleCTM(CGFloat sx, CGFloat sy) override;
    void rotateCTM(CGFloat angle) override;
    void concatCTM(const CGAffineTransform& t) override;
    void clipToRect(CGRect r) override;
    void clip() override;
    void setAlpha(CGFloat alpha) override;
    void setBlendMode(CGBlendMode mode) override;
    void setFillColor(const UIColor& c) override;
    void setStrokeColor(const UIColor& c) override;
    void setLineWidth(CGFloat w) override;
    void fillRect(CGRect r) override;
    void strokeRect(CGRect r) override;
    void clearRect(CGRect r) override;
    void fillEllipseInRect(CGRect r) override;
    void strokeEllipseInRect(CGRect r) override;
    void beginPath() override;
    void moveToPoint(CGFloat x, CGFloat y) override;
    void addLineToPoint(CGFloat x, CGFloat y) override;
    void addArc(CGFloat x, CGFloat y, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) override;
    void addRect(CGRect r) override;
    void addRoundedRect(CGRect r, CGFloat radius) override;
    void closePath() override;
    void fillPath() override;
    void strokePath() override;
    void drawImage(const UIImage& image, CGRect r, CGFloat alpha) override;
    CGSize drawText(const std::string& text, CGRect box, const TextStyle& style) override;

    // Direct changes to the matrix, clip or operator are seen by later canvas calls; a cairo_save
    // made through this pointer must be matched by its own cairo_restore before restoreGState
    // runs.
    cairo_t* cairo() const { return cr_; }

  private:
    // Starts as opaque black for both colours, with no extra transparency.
    struct State {
        double fill[4] = {0, 0, 0, 1};
        double stroke[4] = {0, 0, 0, 1};
        double alpha = 1;
    };
    // Must run right before painting, since useStroke overwrites the same cairo source.
    void useFill();
    void useStroke();
    cairo_t* cr_;
    State state_;
    // Holds one entry for each open saveGState, matching cairo's own stack.
    std::vector<State> saved_;
};

// Makes the context current for UIGraphicsGetCurrentContext while alive.
class CurrentContextScope {
  public:
    explicit CurrentContextScope(CGContext* ctx);
    ~CurrentContextScope();

  private:
    // Not owned, and null when no context was current before.
    CGContext* previous_;
};

// Draws the image into the rectangle (nine-part when it has caps); defined with UIImage.
void drawImage(cairo_t* cr, const UIImage& image, CGRect r, CGFloat alpha);

}  // namespace ui_render
