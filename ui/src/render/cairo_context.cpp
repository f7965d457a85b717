/*
 * Implements the drawing canvas on a cairo context and keeps track of which canvas is current.
 * Colours and global alpha are held in state_ and loaded into cairo just before painting, while
 * the matrix, clip, operator and line width live in cairo itself. Paths also live in cairo, and
 * painting or clipping consumes them. Saving and restoring therefore has to move both halves of
 * the state together.
 */
#include "render/cairo_context.h"

#include <cairo.h>

#include <cmath>
#include <vector>

#include "render/renderer.h"
#include "render/text.h"

namespace {
// A plain global shared by all threads, so only one thread may draw at a time.
CGContext* g_current = nullptr;
}  // namespace

CGContext* UIGraphicsGetCurrentContext() { return g_current; }

CGSize UITextMeasure(const std::string& text, CGFloat width, const TextStyle& style) {
    return ui_render::measureText(text, width, style);
}

namespace ui_render {

// Keeping the previous context lets scopes nest, provided they end in reverse order.
CurrentContextScope::CurrentContextScope(CGContext* ctx) : previous_(g_current) { g_current = ctx; }
CurrentContextScope::~CurrentContextScope() { g_current = previous_; }

CairoContext::CairoContext(cairo_t* cr) : cr_(cr) {}

void CairoContext::saveGState() {
    cairo_save(cr_);
    saved_.push_back(state_);
}

void CairoContext::restoreGState() {
    // An unmatched cairo_restore would put the cairo context into an error state that disables
    // later drawing, so extra calls are ignored.
    if (saved_.empty()) return;
    cairo_restore(cr_);
    state_ = saved_.back();
    saved_.pop_back();
}

void CairoContext::translateCTM(CGFloat tx, CGFloat ty) { cairo_translate(cr_, tx, ty); }
void CairoContext::scaleCTM(CGFloat sx, CGFloat sy) { cairo_scale(cr_, sx, sy); }
void CairoContext::rotateCTM(CGFloat angle) { cairo_rotate(cr_, angle); }
void CairoContext::concatCTM(const CGAffineTransform& t) {
    cairo_matrix_t m;
    // The values go in cairo's order xx, yx, xy, yy, x0, y0. cairo_transform then applies t to
    // coordinates before the existing matrix.
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr_, &m);
}

void CairoContext::clipToRect(CGRect r) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height);
    // Intersects with the present clip, so the area can only shrink; restoreGState brings a larger
    // one back.
    cairo_clip(cr_);
}

void CairoContext::clip() { cairo_clip(cr_); }

void CairoContext::setAlpha(CGFloat alpha) { state_.alpha = alpha; }

void CairoContext::setBlendMode(CGBlendMode mode) {
    switch (mode) {
        case kCGBlendModeCopy:
            cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
            break;
        case kCGBlendModeClear:
            cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
            break;
        case kCGBlendModeMultiply:
            cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY);
            break;
        // Modes without a case of their own are drawn as ordinary source-over.
        default:
            cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    }
}

void CairoContext::setFillColor(const UIColor& c) {
    // cairo has a single source for filling and stroking, so the two colours are kept apart here.
    state_.fill[0] = c.red();
    state_.fill[1] = c.green();
    state_.fill[2] = c.blue();
    state_.fill[3] = c.alpha();
}

void CairoContext::setStrokeColor(const UIColor& c) {
    state_.stroke[0] = c.red();
    state_.stroke[1] = c.green();
    state_.stroke[2] = c.blue();
    state_.stroke[3] = c.alpha();
}

void CairoContext::setLineWidth(CGFloat w) { cairo_set_line_width(cr_, w); }

void CairoContext::useFill() {
    // A fill alpha of 0.5 under a global alpha of 0.5 paints at 0.25.
    cairo_set_source_rgba(cr_, state_.fill[0], state_.fill[1], state_.fill[2], state_.fill[3] * state_.alpha);
}

void CairoContext::useStroke() {
    cairo_set_source_rgba(cr_, state_.stroke[0], state_.stroke[1], state_.stroke[2], state_.stroke[3] * state_.alpha);
}

void CairoContext::fillRect(CGRect r) {
    // Drops any path under construction, which would otherwise be filled along with the rectangle.
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height);
    useFill();
    cairo_fill(cr_);
}

void CairoContext::strokeRect(CGRect r) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height);
    useStroke();
    cairo_stroke(cr_);
}

void CairoContext::clearRect(CGRect r) {
    // The save and restore confine the CLEAR operator to this call, so the chosen blend mode
    // survives.
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

namespace {
// Builds a unit circle under a scaled matrix: a 40 by 20 rectangle at (10, 10) gives centre (30,
// 20) and scales 20 and 10. The matrix is restored before the caller strokes, so the line width
// stays even; the path outlives the restore. An empty rectangle leaves an empty path, as a zero
// scale would be an error in cairo.
void ellipse(cairo_t* cr, CGRect r) {
    cairo_new_path(cr);
    if (r.size.width <= 0 || r.size.height <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2);
    cairo_scale(cr, r.size.width / 2, r.size.height / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}
}  // namespace

void CairoContext::fillEllipseInRect(CGRect r) {
    ellipse(cr_, r);
    useFill();
    cairo_fill(cr_);
}

void CairoContext::strokeEllipseInRect(CGRect r) {
    ellipse(cr_, r);
    useStroke();
    cairo_stroke(cr_);
}

void CairoContext::beginPath() { cairo_new_path(cr_); }
void CairoContext::moveToPoint(CGFloat x, CGFloat y) { cairo_move_to(cr_, x, y); }
void CairoContext::addLineToPoint(CGFloat x, CGFloat y) { cairo_line_to(cr_, x, y); }

void CairoContext::addArc(CGFloat x, CGFloat y, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) {
    // With y pointing down, the platform's "clockwise" flag (given for its
    // flipped context) means decreasing angles.
    if (clockwise) {
        // cairo lowers the end angle by full turns until it is below the start, so 0 to π/2 sweeps
        // three quarters of a circle.
        cairo_arc_negative(cr_, x, y, radius, startAngle, endAngle);
    } else {
        cairo_arc(cr_, x, y, radius, startAngle, endAngle);
    }
}

void CairoContext::addRect(CGRect r) { cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height); }

void CairoContext::addRoundedRect(CGRect r, CGFloat radius) { roundedRect(cr_, r, radius); }

void CairoContext::closePath() { cairo_close_path(cr_); }

// Leaves the path empty; a shape to be both filled and stroked must be built twice.
void CairoContext::fillPath() {
    useFill();
    cairo_fill(cr_);
}

void CairoContext::strokePath() {
    useStroke();
    cairo_stroke(cr_);
}

void CairoContext::drawImage(const UIImage& image, CGRect r, CGFloat alpha) {
    // The qualified name is needed because the member function hides the free one.
    ui_render::drawImage(cr_, image, r, alpha * state_.alpha);
}

CGSize CairoContext::drawText(const std::string& text, CGRect box, const TextStyle& style) {
    // The text call takes no colour, so the fill colour is loaded as the source first.
    useFill();
    return ui_render::drawText(cr_, text, box, style);
}

}  // namespace ui_render
