// Text layout with Pango: the one place that measures and draws strings, so
// a label measures exactly what it draws.
#pragma once

#include <string>

#include "ui/CGContext.h"

typedef struct _cairo cairo_t;

namespace ui_render {

struct FontMetrics {
    CGFloat ascender = 0;
    CGFloat descender = 0;  // positive here
    CGFloat lineHeight = 0;
};

FontMetrics fontMetrics(const UIFont& font);
// The size the text takes in a box of the width (<= 0: unlimited).
CGSize measureText(const std::string& text, CGFloat width, const TextStyle& style);
// Draws the text in the box with the current source colour, vertically at
// the top of the box; the size used.
CGSize drawText(cairo_t* cr, const std::string& text, CGRect box, const TextStyle& style);

}  // namespace ui_render
