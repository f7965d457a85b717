// Drawing images: whole, or in nine parts when the image has caps (corners
// as they are, edges stretched or tiled along their length, the middle
// stretched or tiled both ways).
#include <cairo.h>

#include <algorithm>

#include "render/cairo_context.h"
#include "render/image_pixels.h"

namespace ui_render {
namespace {

// Draws the source pixels (sx, sy, sw, sh) into the destination rectangle,
// stretched to fit or tiled at the image's scale.
void drawSlice(cairo_t* cr, cairo_surface_t* src, double sx, double sy, double sw, double sh, CGRect dst, bool tile,
               CGFloat scale, CGFloat alpha) {
    if (sw <= 0 || sh <= 0 || dst.size.width <= 0 || dst.size.height <= 0) return;
    cairo_surface_t* part = cairo_surface_create_for_rectangle(src, sx, sy, sw, sh);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(part);
    cairo_matrix_t m;
    if (tile) {
        cairo_matrix_init_scale(&m, scale, scale);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    } else {
        cairo_matrix_init_scale(&m, sw / dst.size.width, sh / dst.size.height);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    }
    cairo_matrix_translate(&m, -dst.origin.x, -dst.origin.y);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, dst.origin.x, dst.origin.y, dst.size.width, dst.size.height);
    cairo_clip(cr);
    cairo_set_source(cr, pattern);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(part);
}

// Caps that do not fit the destination shrink in proportion.
void fitCaps(CGFloat& a, CGFloat& b, CGFloat extent) {
    if (a + b > extent && a + b > 0) {
        const CGFloat f = extent / (a + b);
        a *= f;
        b *= f;
    }
}

}  // namespace

void drawImage(cairo_t* cr, const UIImage& image, CGRect r, CGFloat alpha) {
    r = CGRectStandardize(r);
    if (r.size.width <= 0 || r.size.height <= 0 || alpha <= 0) return;
    cairo_surface_t* src = imageSurface(image);
    const CGFloat s = image.scale();
    const double pw = image.pixelWidth(), ph = image.pixelHeight();
    if (!image.hasCaps()) {
        drawSlice(cr, src, 0, 0, pw, ph, r, false, s, alpha);
        return;
    }
    const UIEdgeInsets caps = image.capInsets();
    const CGSize size = image.size();
    CGFloat L = std::min(caps.left, size.width), R = std::min(caps.right, size.width - L);
    CGFloat T = std::min(caps.top, size.height), B = std::min(caps.bottom, size.height - T);
    CGFloat dL = L, dR = R, dT = T, dB = B;
    fitCaps(dL, dR, r.size.width);
    fitCaps(dT, dB, r.size.height);
    const double sx[4] = {0, L * s, (size.width - R) * s, pw};
    const double sy[4] = {0, T * s, (size.height - B) * s, ph};
    const CGFloat dx[4] = {r.origin.x, r.origin.x + dL, r.origin.x + r.size.width - dR, r.origin.x + r.size.width};
    const CGFloat dy[4] = {r.origin.y, r.origin.y + dT, r.origin.y + r.size.height - dB, r.origin.y + r.size.height};
    const bool tiles = image.resizingMode() == UIImageResizingModeTile;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            const CGRect dst{{dx[i], dy[j]}, {dx[i + 1] - dx[i], dy[j + 1] - dy[j]}};
            const bool middle = i == 1 || j == 1;
            drawSlice(cr, src, sx[i], sy[j], sx[i + 1] - sx[i], sy[j + 1] - sy[j], dst, tiles && middle, s, alpha);
        }
    }
}

}  // namespace ui_render
