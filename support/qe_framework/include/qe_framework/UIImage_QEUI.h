// Image helpers of the framework's widgets: an image resource by name, an
// empty image, and the nine-part stretch into a new bitmap.
#pragma once

#include <memory>
#include <string>

#include "ui/UIImage.h"

// The main bundle's "name.png" read from its file on every call (not
// cached); without such a file, UIImage::imageNamed with the name unchanged
// (its search path and cache). Null for the empty name or when neither finds
// an image.
std::shared_ptr<UIImage> qe_imageNamed(const std::string& name);

// A fully transparent image of the size at scale 1 (whole pixels, rounded
// up); null for an empty size.
std::shared_ptr<UIImage> qe_createEmptyImageOfSize(CGSize size);

// A new image of the new size (scale 1) drawn from nine pieces of the image
// cut by the insets (top, left, bottom, right, in the image's points):
// corners keep their size, the top and bottom edges stretch across, the left
// and right edges down, the centre both ways. A piece without area is not
// drawn. Null for a null image or an empty new size.
std::shared_ptr<UIImage> qe_stretchToImageWithCapInsets(const std::shared_ptr<UIImage>& image, UIEdgeInsets insets,
                                                        CGSize newSize);
