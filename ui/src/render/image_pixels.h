// The pixel store behind UIImage: a cairo image surface.
#pragma once

#include "ui/UIImage.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui_render {
// The image's surface (owned by the image).
cairo_surface_t* imageSurface(const UIImage& image);
// An image that takes over the surface.
std::shared_ptr<UIImage> imageFromSurface(cairo_surface_t* surface, CGFloat scale);
}  // namespace ui_render
