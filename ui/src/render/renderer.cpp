/*
 * Walks a tree of views and turns it into cairo calls, a parent's background and drawRect before
 * its subviews. renderScreen and renderView each make a surface, scale it so that the drawing
 * below works in points, and return it for the caller to destroy. drawView places a view in its
 * superview's coordinates and hands over to drawLayer, which paints in bounds coordinates and
 * calls drawView for each subview. drawView saves and restores the cairo state, so a view's
 * transform does not reach its siblings.
 */
#include "render/renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "render/cairo_context.h"
#include "ui/UIScreen.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"

struct UIRenderAccess {
    static void displayed(UIView& v) { v.needsDisplay_ = false; }
};

namespace ui_render {

// Replaces the current path and leaves the new one for the caller to fill, clip or stroke. The
// radius is capped at half the shorter side: a 100x20 rectangle with radius 30 gets 10 and becomes
// a pill. Zero or less gives square corners.
void roundedRect(cairo_t* cr, CGRect r, CGFloat radius) {
    cairo_new_path(cr);
    radius = std::min({radius, r.size.width / 2, r.size.height / 2});
    if (radius <= 0) {
        cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
        return;
    }
    const double x0 = r.origin.x, y0 = r.origin.y, x1 = x0 + r.size.width, y1 = y0 + r.size.height;
    cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

namespace {

void setColor(cairo_t* cr, const UIColor& c, double alpha = 1) {
    cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha() * alpha);
}

// A soft shadow: layers of the shape, each a little smaller, that add up to
// the shadow's opacity in the middle and fade over its radius at the edge.
void drawShadow(cairo_t* cr, const CALayer& layer, CGRect b) {
    const auto color = layer.shadowColor();
    if (!color || layer.shadowOpacity() <= 0) return;
    const CGFloat radius = layer.shadowRadius();
    const CGSize off = layer.shadowOffset();
    const CGRect base = CGRectOffset(b, off.width, off.height);
    const int steps = std::clamp(static_cast<int>(std::ceil(radius)), 1, 12);
    const double each = layer.shadowOpacity() / steps;
    for (int i = 0; i < steps; ++i) {
        // Radius 4 gives 4 steps with grow 3, 1, -1 and -3, so the layers straddle the true edge
        // evenly.
        const CGFloat grow = radius * (1.0 - (2.0 * i + 1) / steps);
        const CGRect r = CGRectInset(base, -grow, -grow);
        if (CGRectIsNull(r)) continue;
        roundedRect(cr, r, std::max<CGFloat>(0, layer.cornerRadius() + grow));
        setColor(cr, *color, each);
        cairo_fill(cr);
    }
}

}  // namespace

void drawLayer(cairo_t* cr, UIView& view, bool withAlpha) {
    const CALayer& layer = *view.layer();
    const CGRect b = view.bounds();
    const CGFloat radius = layer.cornerRadius();
    const double alpha = withAlpha ? view.alpha() : 1.0;
    // A translucent or masked view is drawn whole into a group and blended once; fading each piece
    // separately would let overlapping subviews show through one another.
    const bool group = alpha < 1 || layer.mask();
    if (group) cairo_push_group(cr);

    drawShadow(cr, layer, b);
    if (auto bg = view.backgroundColor(); bg && bg->alpha() > 0) {
        roundedRect(cr, b, radius);
        setColor(cr, *bg);
        cairo_fill(cr);
    }
    // The view's own clip covers only drawRect and the subviews: the shadow has to fall outside
    // the bounds, and the border is stroked after the restore.
    cairo_save(cr);
    if (view.clipsToBounds()) {
        roundedRect(cr, b, radius);
        cairo_clip(cr);
    }
    {
        cairo_save(cr);
        CairoContext ctx(cr);
        CurrentContextScope scope(&ctx);
        view.drawRect(b);
        cairo_restore(cr);
        UIRenderAccess::displayed(view);
    }
    // The loop has its own list, so a drawRect that changes the subviews does not disturb it.
    const auto subviews = view.subviews();
    for (const auto& sub : subviews) drawView(cr, *sub);
    cairo_restore(cr);

    if (auto border = layer.borderColor(); border && layer.borderWidth() > 0) {
        const CGFloat w = layer.borderWidth();
        // Cairo centres a stroke on its path, so the path moves in by half the width to keep the
        // border inside the bounds: width 2 and radius 8 stroke a path inset by 1 with radius 7.
        const CGRect inner = CGRectInset(b, w / 2, w / 2);
        if (!CGRectIsNull(inner)) {
            roundedRect(cr, inner, std::max<CGFloat>(0, radius - w / 2));
            cairo_set_line_width(cr, w);
            setColor(cr, *border);
            cairo_stroke(cr);
        }
    }

    if (!group) return;
    cairo_pattern_t* content = cairo_pop_group(cr);
    if (auto mask = layer.mask()) {
        cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
        const auto color = mask->backgroundColor();
        // Only the mask's coverage counts, not its colour. The view's alpha is folded in here:
        // mask colour alpha 0.5, opacity 1 and view alpha 0.8 give 0.4. A mask without a
        // background colour hides the view.
        const double maskAlpha = (color ? color->alpha() : 0.0) * mask->opacity() * alpha;
        if (maskAlpha > 0) {
            roundedRect(cr, mask->frame(), mask->cornerRadius());
            cairo_set_source_rgba(cr, 0, 0, 0, maskAlpha);
            cairo_fill(cr);
        }
        cairo_pattern_t* shape = cairo_pop_group(cr);
        cairo_set_source(cr, content);
        cairo_mask(cr, shape);
        cairo_pattern_destroy(shape);
    } else {
        cairo_set_source(cr, content);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_pattern_destroy(content);
}

void drawView(cairo_t* cr, UIView& view) {
    if (view.isHidden() || view.alpha() <= 0) return;
    const CGPoint c = view.center();
    const CGRect b = view.bounds();
    const CGAffineTransform t = view.transform();
    cairo_save(cr);
    cairo_translate(cr, c.x, c.y);
    if (!CGAffineTransformIsIdentity(t)) {
        cairo_matrix_t m;
        cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
        cairo_transform(cr, &m);
    }
    // This shift reaches points before the transform does, so the view turns and scales about the
    // middle of its bounds. Bounds origin (0,100) and size 320x480 shift by (-160,-340), which
    // brings content from further down into the frame.
    cairo_translate(cr, -b.size.width / 2 - b.origin.x, -b.size.height / 2 - b.origin.y);
    drawLayer(cr, view, true);
    cairo_restore(cr);
}

cairo_surface_t* renderScreen(const UIScreen& screen) {
    const CGRect bounds = screen.bounds();
    const int w = std::max(1, static_cast<int>(std::lround(bounds.size.width * screen.scale())));
    const int h = std::max(1, static_cast<int>(std::lround(bounds.size.height * screen.scale())));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_scale(cr, screen.scale(), screen.scale());
    const auto windows = screen.windows();
    for (const auto& window : windows) drawView(cr, *window);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

cairo_surface_t* renderView(UIView& view, CGRect rect, CGFloat scale) {
    rect = CGRectStandardize(rect);
    if (scale <= 0) scale = 1;
    const int w = std::max(1, static_cast<int>(std::lround(rect.size.width * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(rect.size.height * scale)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -rect.origin.x, -rect.origin.y);
    // Starting at drawLayer leaves out the view's own position, transform and hidden flag, while
    // its alpha still applies.
    drawLayer(cr, view, true);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace ui_render
