// Drawing the view tree with cairo: a view with its layer (shadow,
// background, corner radius, clipping, drawRect, subviews, border, mask,
// alpha), a screen's window stack, or one view into an image.
#pragma once

#include "ui/CGGeometry.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

class UIView;
class UIScreen;

namespace ui_render {

// Draws the view in its superview's coordinates (as placed by its frame).
void drawView(cairo_t* cr, UIView& view);
// Draws the view's layer in its own bounds coordinates.
void drawLayer(cairo_t* cr, UIView& view, bool withAlpha);
// A new ARGB32 surface of the screen's pixels.
cairo_surface_t* renderScreen(const UIScreen& screen);
// A new ARGB32 surface of the rectangle of the view (in its bounds
// coordinates) at the scale; transparent where nothing is drawn.
cairo_surface_t* renderView(UIView& view, CGRect rect, CGFloat scale);
// A rounded rectangle path.
void roundedRect(cairo_t* cr, CGRect r, CGFloat radius);

}  // namespace ui_render
