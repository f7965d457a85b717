/*
 * Lays out strings with Pango, either to measure them or to paint them through cairo. measureText
 * and fontMetrics share one context, while drawText builds its layout from the caller's cairo
 * context. Both ways take their font options from applyOptions, their settings from configure and
 * their size from layoutSize, so a change to one of these affects measuring and drawing alike.
 * Pango counts in units of 1/PANGO_SCALE, which layoutSize and fontMetrics convert to points.
 */
#include "render/text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ui_render {
namespace {

// Deleter for GPtr: gives back the reference that a Pango create call handed over.
struct GObjectUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

void applyOptions(PangoContext* ctx) {
    cairo_font_options_t* options = cairo_font_options_create();
    // Unhinted metrics: the same advances at every scale, so what is measured
    // in points is what is drawn in pixels.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
}

// Built on the first call and kept for the life of the process, so callers must not unref it.
PangoContext* measuringContext() {
    static PangoContext* ctx = [] {
        PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
        applyOptions(c);
        return c;
    }();
    return ctx;
}

// The caller frees the result. A null font means the 17 point system font, and fallback keeps that
// one alive while the raw pointer is read.
PangoFontDescription* description(const UIFont* font) {
    std::shared_ptr<UIFont> fallback;
    if (!font) {
        fallback = UIFont::systemFontOfSize(17);
        font = fallback.get();
    }
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, font->familyName().c_str());
    pango_font_description_set_weight(desc, font->isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    if (font->isItalic()) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
    // An absolute size is not scaled by the context's resolution, so a font point stays one unit
    // of the drawing; 17 points are passed as 17 * 1024 = 17408.
    pango_font_description_set_absolute_size(desc, font->pointSize() * PANGO_SCALE);
    return desc;
}

// Expects a fresh layout: a width of 0 or less sets nothing, so lines then break only where the
// text itself has line breaks.
void configure(PangoLayout* layout, const std::string& text, CGFloat width, const TextStyle& style) {
    PangoFontDescription* desc = description(style.font.get());
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    if (width > 0) pango_layout_set_width(layout, static_cast<int>(std::floor(width * PANGO_SCALE)));
    switch (style.alignment) {
        case NSTextAlignmentCenter:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case NSTextAlignmentRight:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
        default:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    }
    PangoEllipsizeMode ellipsize = PANGO_ELLIPSIZE_NONE;
    switch (style.lineBreakMode) {
        case NSLineBreakByTruncatingHead:
            ellipsize = PANGO_ELLIPSIZE_START;
            break;
        case NSLineBreakByTruncatingMiddle:
            ellipsize = PANGO_ELLIPSIZE_MIDDLE;
            break;
        case NSLineBreakByTruncatingTail:
            ellipsize = PANGO_ELLIPSIZE_END;
            break;
        default:
            break;
    }
    pango_layout_set_wrap(layout,
                          style.lineBreakMode == NSLineBreakByCharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    // Ellipsizing needs a width to cut against. A limit of 2 lines is passed as -2, and no limit
    // as a count far beyond ordinary texts.
    if (width > 0 && ellipsize != PANGO_ELLIPSIZE_NONE) {
        pango_layout_set_ellipsize(layout, ellipsize);
        // Negative heights count lines: the last one that fits is ellipsized.
        pango_layout_set_height(layout, style.numberOfLines > 0 ? -static_cast<int>(style.numberOfLines) : -1000000);
    }
}

// The logical size of the first lines (all when maxLines is 0), in points.
CGSize layoutSize(PangoLayout* layout, long maxLines, CGFloat boxWidth) {
    const int lines = pango_layout_get_line_count(layout);
    const int used = maxLines > 0 ? std::min<int>(lines, static_cast<int>(maxLines)) : lines;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    CGFloat height = 0;
    if (used == lines) {
        height = static_cast<CGFloat>(logical.height) / PANGO_SCALE;
    } else {
        // The height ends at the bottom of the last line kept: with 2 of 5 lines used the iterator
        // steps once and y1 of the second line is taken.
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        for (int i = 0; i < used - 1; ++i) pango_layout_iter_next_line(iter);
        int y0 = 0, y1 = 0;
        pango_layout_iter_get_line_yrange(iter, &y0, &y1);
        pango_layout_iter_free(iter);
        height = static_cast<CGFloat>(y1) / PANGO_SCALE;
    }
    // Widest of the lines used.
    CGFloat width = 0;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    for (int i = 0; i < used; ++i) {
        PangoRectangle line;
        pango_layout_iter_get_line_extents(iter, nullptr, &line);
        width = std::max(width, static_cast<CGFloat>(line.width) / PANGO_SCALE);
        if (!pango_layout_iter_next_line(iter)) break;
    }
    pango_layout_iter_free(iter);
    // Rounded up so that a box of this size still holds the text, and only then capped: 100.3 in a
    // box of 100.5 becomes 101 and then 100.5.
    width = std::ceil(width);
    if (boxWidth > 0) width = std::min(width, boxWidth);
    return CGSize{width, std::ceil(height)};
}

}  // namespace

FontMetrics fontMetrics(const UIFont& font) {
    PangoFontDescription* desc = description(&font);
    PangoFontMetrics* m = pango_context_get_metrics(measuringContext(), desc, nullptr);
    FontMetrics out;
    out.ascender = static_cast<CGFloat>(pango_font_metrics_get_ascent(m)) / PANGO_SCALE;
    out.descender = static_cast<CGFloat>(pango_font_metrics_get_descent(m)) / PANGO_SCALE;
    pango_font_metrics_unref(m);
    pango_font_description_free(desc);
    // The line height comes from laying out a sample line, the same way measureText works, and not
    // from adding ascender and descender.
    GPtr<PangoLayout> layout(pango_layout_new(measuringContext()));
    TextStyle style;
    style.font = std::make_shared<UIFont>(font);
    configure(layout.get(), "Ag", 0, style);
    out.lineHeight = layoutSize(layout.get(), 1, 0).height;
    return out;
}

CGSize measureText(const std::string& text, CGFloat width, const TextStyle& style) {
    if (text.empty()) return CGSizeZero;
    GPtr<PangoLayout> layout(pango_layout_new(measuringContext()));
    configure(layout.get(), text, width, style);
    return layoutSize(layout.get(), style.numberOfLines, width);
}

CGSize drawText(cairo_t* cr, const std::string& text, CGRect box, const TextStyle& style) {
    if (text.empty()) return CGSizeZero;
    GPtr<PangoLayout> layout(pango_cairo_create_layout(cr));
    applyOptions(pango_layout_get_context(layout.get()));
    // The options were set on the context after the layout was created, so the layout has to be
    // told to drop what it computed from the old ones.
    pango_layout_context_changed(layout.get());
    configure(layout.get(), text, box.size.width, style);
    const CGSize used = layoutSize(layout.get(), style.numberOfLines, box.size.width);
    // Every line of the layout goes to cairo and the clip hides those beyond the limit. It reaches
    // 2 points past each side, so a glyph that overhangs slightly is not shaved: x 10 and width
    // 100 clip from 8 to 112.
    cairo_save(cr);
    // Lines past the limit (when not ellipsized) are cut off.
    cairo_rectangle(cr, box.origin.x - 2, box.origin.y, box.size.width > 0 ? box.size.width + 4 : 1e6, used.height);
    cairo_clip(cr);
    cairo_move_to(cr, box.origin.x, box.origin.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
    return used;
}

}  // namespace ui_render
