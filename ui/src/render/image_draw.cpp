#include <cairo.h>

#include "render/cairo_context.h"

namespace ui_render {
void drawImage(cairo_t*, const UIImage&, CGRect, CGFloat) {}
}  // namespace ui_render
