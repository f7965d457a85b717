// An image: premultiplied pixels at a scale (points = pixels / scale), and
// optional caps that make it stretch in nine parts. Images are immutable;
// the cap calls answer new images sharing the pixels.
//
// Named images come from a search path of folders, tried in order with
// "name", "name.png", "name@2x.png" (scale 2) and "name.jpg"; they are
// cached by name (clearImageCache empties the cache). A missing image is
// null, which the screens check. gdk-pixbuf reads PNG, JPEG and GIF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/ui_geometry.h"
#include "ui/CGGeometry.h"
#include "ui/UIGeometry.h"

class UIView;
class UIScreen;

enum UIImageResizingMode { UIImageResizingModeTile, UIImageResizingModeStretch };

class UIImage : public NSObject {
    struct Pixels;

  public:
    // Pixels: premultiplied ARGB32 in native byte order (cairo's format).
    UIImage(std::shared_ptr<const Pixels> pixels, CGFloat scale);
    ~UIImage() override;

    static std::shared_ptr<UIImage> imageNamed(const std::string& name);
    static void setImageSearchPath(std::vector<std::string> folders);
    static const std::vector<std::string>& imageSearchPath();
    static void clearImageCache();
    static std::shared_ptr<UIImage> imageWithContentsOfFile(const std::string& path);
    // PNG, JPEG or GIF bytes (the first frame of an animated GIF; see animatedImageWithGIFData).
    static std::shared_ptr<UIImage> imageWithData(const std::vector<uint8_t>& data, CGFloat scale = 1);
    // From premultiplied RGBA bytes (R, G, B, A in memory order), stride bytes a row.
    static std::shared_ptr<UIImage> imageWithPremultipliedRGBA(const uint8_t* rgba, int width, int height, int stride,
                                                               CGFloat scale = 1);
    // A solid image (a helper for skins and tests).
    static std::shared_ptr<UIImage> imageWithColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha, CGSize size,
                                                   CGFloat scale = 1);
    // The frames of an animated GIF with their total duration (one frame: a
    // plain image); null when the bytes are not an image.
    static std::shared_ptr<UIImage> animatedImageWithGIFData(const std::vector<uint8_t>& data);
    static std::shared_ptr<UIImage> animatedImageWithImages(std::vector<std::shared_ptr<UIImage>> images,
                                                            double duration);
    // A picture of the view's rectangle (in its bounds coordinates) as drawn
    // now, at the screen's scale, transparent where nothing is drawn.
    static std::shared_ptr<UIImage> imageFromView(UIView& view, CGRect rect);
    static std::shared_ptr<UIImage> imageFromView(UIView& view, CGRect rect, CGFloat scale);
    // The screen with its windows.
    static std::shared_ptr<UIImage> imageWithScreen(const UIScreen& screen);

    CGSize size() const;
    CGFloat scale() const { return scale_; }
    int pixelWidth() const;
    int pixelHeight() const;

    // The platform's old caps: the column after leftCapWidth and the row
    // after topCapHeight stretch (0: that direction stretches whole).
    std::shared_ptr<UIImage> stretchableImageWithLeftCapWidth(long leftCapWidth, long topCapHeight) const;
    long leftCapWidth() const { return leftCap_; }
    long topCapHeight() const { return topCap_; }
    // Caps in points; the middle tiles (or stretches).
    std::shared_ptr<UIImage> resizableImageWithCapInsets(UIEdgeInsets insets,
                                                         UIImageResizingMode mode = UIImageResizingModeTile) const;
    UIEdgeInsets capInsets() const { return capInsets_; }
    UIImageResizingMode resizingMode() const { return mode_; }
    bool hasCaps() const;

    const std::vector<std::shared_ptr<UIImage>>& images() const { return images_; }
    double duration() const { return duration_; }

    // Premultiplied ARGB of a pixel (0 outside).
    uint32_t pixelARGB(int x, int y) const;
    const uint8_t* pixelData() const;
    int pixelStride() const;

  private:
    friend struct UIImageAccess;
    friend std::vector<uint8_t> UIImagePNGRepresentation(const UIImage* image);
    friend std::vector<uint8_t> UIImageJPEGRepresentation(const UIImage* image, CGFloat quality);
    std::shared_ptr<UIImage> copyWithCaps(UIEdgeInsets insets, UIImageResizingMode mode) const;

    std::shared_ptr<const Pixels> pixels_;
    CGFloat scale_;
    UIEdgeInsets capInsets_{};
    UIImageResizingMode mode_ = UIImageResizingModeTile;
    long leftCap_ = 0, topCap_ = 0;
    std::vector<std::shared_ptr<UIImage>> images_;
    double duration_ = 0;
};

// PNG bytes (empty for a null image).
std::vector<uint8_t> UIImagePNGRepresentation(const UIImage* image);
// JPEG bytes at a quality of 0..1 (empty for a null image).
std::vector<uint8_t> UIImageJPEGRepresentation(const UIImage* image, CGFloat quality);
inline std::vector<uint8_t> UIImagePNGRepresentation(const std::shared_ptr<UIImage>& image) {
    return UIImagePNGRepresentation(image.get());
}
inline std::vector<uint8_t> UIImageJPEGRepresentation(const std::shared_ptr<UIImage>& image, CGFloat quality) {
    return UIImageJPEGRepresentation(image.get(), quality);
}
