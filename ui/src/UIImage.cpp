/*
 * Loads, makes, captures and encodes images, holding their pixels as premultiplied ARGB32 cairo
 * surfaces. File and byte input goes through a GdkPixbuf loader and is converted to such a
 * surface; raw pixels, solid colours and rendered views arrive at the same form, and
 * imageFromSurface wraps the result in a UIImage. Images share their pixels through a shared
 * pointer, so capped copies and animated images cost no extra surface. Named images are cached by
 * name until the cache is cleared or the search path changes.
 */
#include "ui/UIImage.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "render/cairo_context.h"
#include "render/image_pixels.h"
#include "render/renderer.h"
#include "ui/UIScreen.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"
#include "ui_pass.h"

// Owns one reference to the surface and drops it when the last image using it goes. Copying is
// disabled because a second owner would destroy the surface twice.
struct UIImage::Pixels {
    cairo_surface_t* surface;
    explicit Pixels(cairo_surface_t* s) : surface(s) {}
    ~Pixels() { cairo_surface_destroy(surface); }
    Pixels(const Pixels&) = delete;
    Pixels& operator=(const Pixels&) = delete;
};

namespace {

std::vector<std::string>& searchPath() {
    static std::vector<std::string> path;
    return path;
}

std::map<std::string, std::shared_ptr<UIImage>>& cache() {
    static std::map<std::string, std::shared_ptr<UIImage>> images;
    return images;
}

// A pixbuf (RGB or RGBA, not premultiplied) as a premultiplied ARGB32 surface.
cairo_surface_t* surfaceFromPixbuf(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // Rows may be padded, and source and target may differ in this, so each row start is computed
    // from its own stride and not from the width.
    const int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // cairo requires a flush before its pixels are touched directly and a mark_dirty after they
    // are changed.
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int dst_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        const guchar* s = src + static_cast<size_t>(y) * src_stride;
        auto* d = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dst_stride);
        for (int x = 0; x < w; ++x, s += channels) {
            const uint32_t a = alpha ? s[3] : 255;
            // Adding 127 rounds to the nearest value: red 200 at alpha 128 gives (25600 + 127) /
            // 255 = 100. At alpha 255 the value is unchanged.
            const uint32_t r = (s[0] * a + 127) / 255, g = (s[1] * a + 127) / 255, b = (s[2] * a + 127) / 255;
            // Written as a whole 32-bit word, which is cairo's native-endian ARGB32 layout
            // whatever the byte order of the machine.
            d[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// A premultiplied surface as a non-premultiplied RGBA pixbuf.
GdkPixbuf* pixbufFromSurface(cairo_surface_t* surface, bool keepAlpha) {
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, keepAlpha, 8, w, h);
    const int channels = keepAlpha ? 4 : 3;
    guchar* dst = gdk_pixbuf_get_pixels(pixbuf);
    const int dst_stride = gdk_pixbuf_get_rowstride(pixbuf);
    const unsigned char* src = cairo_image_surface_get_data(surface);
    const int src_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        const auto* s = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * src_stride);
        guchar* d = dst + static_cast<size_t>(y) * dst_stride;
        for (int x = 0; x < w; ++x, d += channels) {
            const uint32_t p = s[x];
            const uint32_t a = p >> 24;
            // Undoes the premultiplication with rounding: 100 at alpha 128 gives (25500 + 64) /
            // 128 = 199, so a round trip can lose a step. Alpha 0 gives black and avoids a
            // division by zero, and the minimum keeps a colour larger than its alpha within a
            // byte.
            auto un = [a](uint32_t c) {
                return static_cast<guchar>(a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            d[0] = un((p >> 16) & 0xff);
            d[1] = un((p >> 8) & 0xff);
            d[2] = un(p & 0xff);
            if (keepAlpha) d[3] = static_cast<guchar>(a);
        }
    }
    return pixbuf;
}

// Returns a loader that has taken in and closed the whole input, or null for empty or undecodable
// bytes. The caller has to unref it; the pixbuf and animation read from it are borrowed and need
// the loader, or a reference of their own, to stay alive.
GdkPixbufLoader* loadBytes(const std::vector<uint8_t>& data) {
    if (data.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool ok =
        gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    if (error) g_error_free(error);
    if (!ok) {
        // When the write failed the close above was never reached, and a loader must be closed
        // before its last reference goes.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return nullptr;
    }
    return loader;
}

// False means the file could not be opened. An empty file gives true and no bytes, which loadBytes
// then turns down.
bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The number of images in GIF bytes, by walking its blocks (0 when the bytes
// are not a whole GIF).
size_t gifFrameCount(const std::vector<uint8_t>& d) {
    if (d.size() < 13 || d[0] != 'G' || d[1] != 'I' || d[2] != 'F') return 0;
    size_t pos = 13;
    // The top bit says that a colour table follows, and the low three bits give its size: 7 means
    // 2 << 7 = 256 entries of 3 bytes, so 768 bytes are skipped.
    if (d[10] & 0x80) pos += 3u * (2u << (d[10] & 7));
    size_t frames = 0;
    // Skips length-prefixed chunks up to the one of length zero. A length can carry pos past the
    // end; the loop test catches that and the answer is false.
    auto skipSubBlocks = [&]() {
        while (pos < d.size()) {
            const size_t len = d[pos++];
            if (len == 0) return true;
            pos += len;
        }
        return false;
    };
    while (pos < d.size()) {
        const uint8_t block = d[pos++];
        if (block == 0x3B) break;
        if (block == 0x21) {
            // Steps over the label byte of an extension before its chunks. If the data runs out,
            // the frames counted so far are returned.
            if (++pos > d.size() || !skipSubBlocks()) return frames;
        } else if (block == 0x2C) {
            if (pos + 9 > d.size()) return frames;
            // The flags are the last of the nine descriptor bytes; they tell whether the frame
            // brings its own colour table.
            const uint8_t packed = d[pos + 8];
            pos += 9;
            if (packed & 0x80) pos += 3u * (2u << (packed & 7));
            ++pos;  // LZW code size
            if (pos > d.size() || !skipSubBlocks()) return frames;
            ++frames;
        } else {
            break;
        }
    }
    return frames;
}

// Receives the encoder's output piece by piece; returning TRUE lets the encoder go on.
gboolean appendBytes(const gchar* buf, gsize count, GError**, gpointer data) {
    auto* out = static_cast<std::vector<uint8_t>*>(data);
    out->insert(out->end(), buf, buf + count);
    return TRUE;
}

}  // namespace

// Lets the free functions below reach an image's surface. make takes over the caller's reference,
// so the caller must not destroy the surface afterwards.
struct UIImageAccess {
    static cairo_surface_t* surface(const UIImage& image) { return image.pixels_->surface; }
    static std::shared_ptr<UIImage> make(cairo_surface_t* surface, CGFloat scale) {
        return std::make_shared<UIImage>(std::make_shared<const UIImage::Pixels>(surface), scale);
    }
};

namespace ui_render {

// The surface is borrowed: it stays valid as long as some image holds these pixels, and the caller
// must not destroy it.
cairo_surface_t* imageSurface(const UIImage& image) { return UIImageAccess::surface(image); }

std::shared_ptr<UIImage> imageFromSurface(cairo_surface_t* surface, CGFloat scale) {
    return UIImageAccess::make(surface, scale);
}

}  // namespace ui_render

// A scale of zero or less becomes 1, since size divides by it.
UIImage::UIImage(std::shared_ptr<const Pixels> pixels, CGFloat scale)
    : pixels_(std::move(pixels)), scale_(scale > 0 ? scale : 1) {}

UIImage::~UIImage() = default;

// Named images

void UIImage::setImageSearchPath(std::vector<std::string> folders) {
    // A name may lead to another file under the new folders, so the cached images are dropped with
    // the old path. Images already handed out live on with their holders.
    searchPath() = std::move(folders);
    cache().clear();
}

const std::vector<std::string>& UIImage::imageSearchPath() { return searchPath(); }

void UIImage::clearImageCache() { cache().clear(); }

std::shared_ptr<UIImage> UIImage::imageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    auto& images = cache();
    if (auto it = images.find(name); it != images.end()) return it->second;
    // A dot anywhere in the name counts as an extension: the name is then tried as it stands, at
    // scale 1.
    const bool hasExtension = name.find('.') != std::string::npos;
    struct Try {
        std::string suffix;
        CGFloat scale;
    };
    const std::vector<Try> tries =
        hasExtension ? std::vector<Try>{{"", 1}} : std::vector<Try>{{"@2x.png", 2}, {".png", 1}, {"", 1}, {".jpg", 1}};
    for (const std::string& folder : searchPath()) {
        for (const Try& t : tries) {
            std::vector<uint8_t> bytes;
            if (!readFile(folder + "/" + name + t.suffix, &bytes)) continue;
            if (auto image = imageWithData(bytes, t.scale)) {
                images[name] = image;
                return image;
            }
        }
    }
    // A miss is not cached, so a file added later can still be found.
    return nullptr;
}

std::shared_ptr<UIImage> UIImage::imageWithContentsOfFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes)) return nullptr;
    const bool retina = path.find("@2x.") != std::string::npos;
    return imageWithData(bytes, retina ? 2 : 1);
}

std::shared_ptr<UIImage> UIImage::imageWithData(const std::vector<uint8_t>& data, CGFloat scale) {
    GdkPixbufLoader* loader = loadBytes(data);
    if (!loader) return nullptr;
    std::shared_ptr<UIImage> image;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The pixels are copied into a new surface, so the image does not depend on the loader
        // that is released below.
        image = ui_render::imageFromSurface(surfaceFromPixbuf(pixbuf), scale);
    }
    g_object_unref(loader);
    return image;
}

std::shared_ptr<UIImage> UIImage::imageWithPremultipliedRGBA(const uint8_t* rgba, int width, int height, int stride,
                                                             CGFloat scale) {
    // The stride is in bytes and may include padding, but it must cover at least four bytes for
    // each pixel of a row.
    if (!rgba || width <= 0 || height <= 0 || stride < width * 4) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int dst_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = rgba + static_cast<size_t>(y) * stride;
        auto* d = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dst_stride);
        for (int x = 0; x < width; ++x, s += 4) {
            // Only the order changes, from R, G, B, A bytes to an ARGB word; the colours must
            // already be multiplied by alpha.
            d[x] = (uint32_t(s[3]) << 24) | (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
        }
    }
    cairo_surface_mark_dirty(surface);
    return ui_render::imageFromSurface(surface, scale);
}

std::shared_ptr<UIImage> UIImage::imageWithColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha, CGSize size,
                                                 CGFloat scale) {
    if (scale <= 0) scale = 1;
    // Sizes are rounded to whole pixels and are at least 1: a width of 10.3 at scale 2 is 20.6, so
    // 21 pixels, and size then reports 10.5.
    const int w = std::max(1, static_cast<int>(std::lround(size.width * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(size.height * scale)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, red, green, blue, alpha);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return ui_render::imageFromSurface(surface, scale);
}

std::shared_ptr<UIImage> UIImage::animatedImageWithImages(std::vector<std::shared_ptr<UIImage>> images,
                                                          double duration) {
    // Null frames are removed first, because the first frame left supplies the pixels and scale of
    // the whole image. The duration is not adjusted for them.
    images.erase(std::remove(images.begin(), images.end(), nullptr), images.end());
    if (images.empty()) return nullptr;
    auto first = images.front();
    auto image = std::make_shared<UIImage>(first->pixels_, first->scale_);
    image->images_ = std::move(images);
    image->duration_ = duration;
    return image;
}

std::shared_ptr<UIImage> UIImage::animatedImageWithGIFData(const std::vector<uint8_t>& data) {
    GdkPixbufLoader* loader = loadBytes(data);
    if (!loader) return nullptr;
    GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader);
    std::shared_ptr<UIImage> result;
    // A picture with a single frame comes back as an ordinary image without a frame list.
    if (!animation || gdk_pixbuf_animation_is_static_image(animation)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            result = ui_render::imageFromSurface(surfaceFromPixbuf(pixbuf), 1);
        }
        g_object_unref(loader);
        return result;
    }
    // Walk the frames on a clock of our own, one delay at a time; each frame
    // is copied at once (the iterator may reuse its picture).
    const size_t count = std::max<size_t>(1, gifFrameCount(data));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTimeVal t{0, 0};
    GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(animation, &t);
    std::vector<std::shared_ptr<UIImage>> frames;
    double total = 0;
    for (size_t i = 0; i < count; ++i) {
        frames.push_back(ui_render::imageFromSurface(surfaceFromPixbuf(gdk_pixbuf_animation_iter_get_pixbuf(iter)), 1));
        const int delay = gdk_pixbuf_animation_iter_get_delay_time(iter);
        // A negative delay means the frame stays for good, so no frame follows it and it adds
        // nothing to the total.
        if (delay < 0) break;
        total += delay / 1000.0;
        // The delay is in milliseconds and the clock takes microseconds: 100 adds 0.1 seconds to
        // the total and 100000 here. The clock must move before the iterator is advanced, or it
        // would stay on the same frame.
        g_time_val_add(&t, static_cast<glong>(delay) * 1000);
        gdk_pixbuf_animation_iter_advance(iter, &t);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(iter);
    // The animation belongs to the loader, so the loader is let go only after the last frame has
    // been copied.
    g_object_unref(loader);
    return animatedImageWithImages(std::move(frames), total);
}

std::shared_ptr<UIImage> UIImage::imageFromView(UIView& view, CGRect rect) {
    return imageFromView(view, rect, UIScreen::mainScreen()->scale());
}

std::shared_ptr<UIImage> UIImage::imageFromView(UIView& view, CGRect rect, CGFloat scale) {
    // A view in a window gets its pending layout done first, so the picture shows current
    // positions. A view outside a window is rendered without this pass.
    if (view.window()) ui_pass::layoutWindows();
    return ui_render::imageFromSurface(ui_render::renderView(view, rect, scale), scale);
}

std::shared_ptr<UIImage> UIImage::imageWithScreen(const UIScreen& screen) {
    ui_pass::layoutWindows();
    return ui_render::imageFromSurface(ui_render::renderScreen(screen), screen.scale());
}

// Size and pixels

int UIImage::pixelWidth() const { return cairo_image_surface_get_width(pixels_->surface); }
int UIImage::pixelHeight() const { return cairo_image_surface_get_height(pixels_->surface); }
// In points: 40 pixels at scale 2 are 20.
CGSize UIImage::size() const { return CGSize{pixelWidth() / scale_, pixelHeight() / scale_}; }
const uint8_t* UIImage::pixelData() const { return cairo_image_surface_get_data(pixels_->surface); }
int UIImage::pixelStride() const { return cairo_image_surface_get_stride(pixels_->surface); }

// Gives the premultiplied word, so half-transparent colours read darker than they were set. A
// point outside the image gives 0, the same as a fully transparent pixel.
uint32_t UIImage::pixelARGB(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixelWidth() || y >= pixelHeight()) return 0;
    const uint8_t* row = pixelData() + static_cast<size_t>(y) * pixelStride();
    return reinterpret_cast<const uint32_t*>(row)[x];
}

// Caps

bool UIImage::hasCaps() const {
    return capInsets_.top > 0 || capInsets_.left > 0 || capInsets_.bottom > 0 || capInsets_.right > 0;
}

// The copy shares the pixels and frames and leaves this image as it is. The integer caps are not
// copied; both callers set them afterwards.
std::shared_ptr<UIImage> UIImage::copyWithCaps(UIEdgeInsets insets, UIImageResizingMode mode) const {
    auto image = std::make_shared<UIImage>(pixels_, scale_);
    image->capInsets_ = insets;
    image->mode_ = mode;
    image->images_ = images_;
    image->duration_ = duration_;
    return image;
}

std::shared_ptr<UIImage> UIImage::stretchableImageWithLeftCapWidth(long leftCapWidth, long topCapHeight) const {
    const CGSize s = size();
    UIEdgeInsets insets{};
    if (leftCapWidth > 0) {
        insets.left = static_cast<CGFloat>(leftCapWidth);
        // Leaves one point to stretch between the caps: a width of 21 with a left cap of 10 gives
        // a right inset of 21 - 10 - 1 = 10. A cap as wide as the image gives 0, not a negative
        // inset. A cap of zero leaves its axis without insets.
        insets.right = std::max<CGFloat>(0, s.width - leftCapWidth - 1);
    }
    if (topCapHeight > 0) {
        insets.top = static_cast<CGFloat>(topCapHeight);
        insets.bottom = std::max<CGFloat>(0, s.height - topCapHeight - 1);
    }
    auto image = copyWithCaps(insets, UIImageResizingModeStretch);
    image->leftCap_ = std::max<long>(0, leftCapWidth);
    image->topCap_ = std::max<long>(0, topCapHeight);
    return image;
}

std::shared_ptr<UIImage> UIImage::resizableImageWithCapInsets(UIEdgeInsets insets, UIImageResizingMode mode) const {
    auto image = copyWithCaps(insets, mode);
    // Fractions are cut off, so an inset of 10.5 is recorded as a cap of 10 while capInsets_ keeps
    // the exact value.
    image->leftCap_ = static_cast<long>(insets.left);
    image->topCap_ = static_cast<long>(insets.top);
    return image;
}

// Encoding

std::vector<uint8_t> UIImagePNGRepresentation(const UIImage* image) {
    std::vector<uint8_t> out;
    if (!image) return out;
    // Writes the pixels at full size; the scale is not recorded, so reading the bytes back needs
    // it to be given again.
    cairo_surface_write_to_png_stream(
        image->pixels_->surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* o = static_cast<std::vector<uint8_t>*>(closure);
            o->insert(o->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    return out;
}

std::vector<uint8_t> UIImageJPEGRepresentation(const UIImage* image, CGFloat quality) {
    std::vector<uint8_t> out;
    if (!image) return out;
    // The alpha channel is dropped without blending onto a background: half-transparent colours
    // come out at full strength and fully transparent pixels come out black.
    GdkPixbuf* pixbuf = pixbufFromSurface(image->pixels_->surface, false);
    // The encoder takes a whole number as text: 0.8 becomes "80". Values outside the range are
    // clamped, so 0 gives "1" and 1.5 gives "100".
    std::string q = std::to_string(std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100));
    char key[] = "quality";
    char* keys[] = {key, nullptr};
    char* values[] = {q.data(), nullptr};
    GError* error = nullptr;
    // A failed save may already have delivered some bytes, so the output is cleared and the caller
    // sees an empty result.
    if (!gdk_pixbuf_save_to_callbackv(pixbuf, appendBytes, &out, "jpeg", keys, values, &error)) out.clear();
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    return out;
}
