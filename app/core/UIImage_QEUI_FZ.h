// The application's image helpers: thumbnails of pictures, saving an image in
// the background, a plain colour image and view snapshots. Main thread,
// except where a function says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/CGGeometry.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIView.h"

namespace UIImage_QEUI_FZ {

// Encodes the image as PNG (JPEG of quality 0.5 when PNG gives nothing) on a
// background thread and replaces the file at the path in one step; then, on
// the main thread, calls the completion with YES and whether the write
// succeeded. The image must not change meanwhile.
void writeToPath(const std::shared_ptr<UIImage>& image, const std::string& path,
                 std::function<void(bool done, bool written)> completion);

// A thumbnail of the target size (points, scale 1): the image itself when it
// is within 5 points of the size; an image much smaller than the target
// (more than twice) comes back as itself made resizable; otherwise the image
// is scaled (a very tall one first cut to its top part, a very wide one to
// its left part) and the middle of the target size cut from it. Null for a
// null image.
std::shared_ptr<UIImage> thumbnailOfImage(const std::shared_ptr<UIImage>& image, CGSize size);

// An image of the size filled with the colour.
std::shared_ptr<UIImage> imageWithColor(const UIColor& color, CGSize size);
// A snapshot of the view at the size of its bounds, or cut to the rectangle.
std::shared_ptr<UIImage> imageFromView(UIView& view);
std::shared_ptr<UIImage> imageFromView(UIView& view, CGRect rect);

}  // namespace UIImage_QEUI_FZ
