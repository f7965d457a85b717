/*
 * Loads images by name, makes blank ones and stretches an image around fixed cap insets. The
 * drawing functions work on cairo ARGB32 surfaces, and imageOf turns the finished surface into a
 * UIImage of scale 1, so one point of a requested size is one pixel of the result. Surfaces and
 * contexts sit in smart pointers, so each early return frees them. An empty size or a failed
 * surface gives null.
 */
#include "qe_framework/UIImage_QEUI.h"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ui/NSBundle.h"

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Rounds a length up to whole pixels, with zero and negatives giving 0. The 1e-9 keeps
// floating-point noise from adding a pixel: 2.0000000001 gives 2, while 2.1 gives 3.
int whole(CGFloat v) { return v <= 0 ? 0 : static_cast<int>(std::ceil(v - 1e-9)); }

// An image of a cairo ARGB32 surface at scale 1.
std::shared_ptr<UIImage> imageOf(cairo_surface_t* surface) {
    // Cairo may still have drawing pending, so flush before the pixel memory is read directly.
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int y = 0; y < h; ++y) {
        // Rows are found through the stride, which cairo chooses, while the output rows are packed
        // at w * 4 bytes.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        uint8_t* out = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        for (int x = 0; x < w; ++x) {
            // An ARGB32 pixel is one native-endian 32-bit word with alpha in the top byte.
            // Shifting the word, rather than reading its bytes, gives R, G, B, A on either byte
            // order. The colours are already multiplied by alpha and stay so, as the factory
            // called below expects.
            const uint32_t p = row[x];
            out[4 * x + 0] = static_cast<uint8_t>(p >> 16);
            out[4 * x + 1] = static_cast<uint8_t>(p >> 8);
            out[4 * x + 2] = static_cast<uint8_t>(p);
            out[4 * x + 3] = static_cast<uint8_t>(p >> 24);
        }
    }
    return UIImage::imageWithPremultipliedRGBA(rgba.data(), w, h, w * 4, 1);
}

}  // namespace

std::shared_ptr<UIImage> qe_imageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    // A png in the main bundle wins. If there is none, or it does not load, the lookup falls
    // through to UIImage::imageNamed.
    if (std::optional<std::string> path = NSBundle::mainBundle()->pathForResource(name, "png")) {
        if (std::shared_ptr<UIImage> image = UIImage::imageWithContentsOfFile(*path)) return image;
    }
    return UIImage::imageNamed(name);
}

std::shared_ptr<UIImage> qe_createEmptyImageOfSize(CGSize size) {
    const int w = whole(size.width), h = whole(size.height);
    if (w == 0 || h == 0) return nullptr;
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), &cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    // Cairo clears a new image surface, so with nothing drawn the result is fully transparent.
    return imageOf(surface.get());
}

// Cuts the image into up to nine pieces along the insets: corners keep their size, edges stretch
// in one direction and the centre in both. For a 20 by 20 image with insets of 5 and a new size of
// 100 by 40, the 10 by 10 centre becomes 90 by 30.
std::shared_ptr<UIImage> qe_stretchToImageWithCapInsets(const std::shared_ptr<UIImage>& image, UIEdgeInsets insets,
                                                        CGSize newSize) {
    if (!image || image->pixelData() == nullptr) return nullptr;
    const int outW = whole(newSize.width), outH = whole(newSize.height);
    if (outW == 0 || outH == 0) return nullptr;
    SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, outW, outH), &cairo_surface_destroy);
    if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    // The receiver's pixels, only read.
    SurfacePtr src(
        cairo_image_surface_create_for_data(const_cast<unsigned char*>(image->pixelData()), CAIRO_FORMAT_ARGB32,
                                            image->pixelWidth(), image->pixelHeight(), image->pixelStride()),
        &cairo_surface_destroy);
    if (cairo_surface_status(src.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    ContextPtr cr(cairo_create(out.get()), &cairo_destroy);

    // Insets and both sizes are in points; only the source rectangles are later multiplied by
    // scale to reach the image's pixels.
    const CGFloat T = insets.top, L = insets.left, B = insets.bottom, R = insets.right;
    const CGFloat w = image->size().width, h = image->size().height;
    const CGFloat W = newSize.width, H = newSize.height;
    const CGFloat scale = image->scale();
    struct Piece {
        bool when;
        CGRect source, target;
    };
    // A corner needs both of its insets above zero and an edge needs its own. The centre is always
    // listed, and the size test in the loop drops it when the insets leave no room.
    const Piece pieces[] = {
        {L > 0 && T > 0, CGRectMake(0, 0, L, T), CGRectMake(0, 0, L, T)},
        {R > 0 && T > 0, CGRectMake(w - R, 0, R, T), CGRectMake(W - R, 0, R, T)},
        {L > 0 && B > 0, CGRectMake(0, h - B, L, B), CGRectMake(0, H - B, L, B)},
        {R > 0 && B > 0, CGRectMake(w - R, h - B, R, B), CGRectMake(W - R, H - B, R, B)},
        {T > 0, CGRectMake(L, 0, w - L - R, T), CGRectMake(L, 0, W - L - R, T)},
        {L > 0, CGRectMake(0, T, L, h - T - B), CGRectMake(0, T, L, H - T - B)},
        {R > 0, CGRectMake(w - R, T, R, h - T - B), CGRectMake(W - R, T, R, H - T - B)},
        {B > 0, CGRectMake(L, h - B, w - L - R, B), CGRectMake(L, H - B, W - L - R, B)},
        {true, CGRectMake(L, T, w - L - R, h - T - B), CGRectMake(L, T, W - L - R, H - T - B)},
    };
    for (const Piece& p : pieces) {
        if (!p.when) continue;
        // The piece in the receiver's pixels, cut to whole pixels inside it.
        const CGFloat sx = std::max<CGFloat>(0, p.source.origin.x * scale);
        const CGFloat sy = std::max<CGFloat>(0, p.source.origin.y * scale);
        // The start rounds down and the end rounds up, so a piece from 2.5 to 7.5 takes pixels 2
        // to 8, the end excluded. The ends are also held to the image's pixel size.
        const int x0 = static_cast<int>(std::floor(sx + 1e-9)), y0 = static_cast<int>(std::floor(sy + 1e-9));
        const int x1 = std::min(image->pixelWidth(), whole((p.source.origin.x + p.source.size.width) * scale));
        const int y1 = std::min(image->pixelHeight(), whole((p.source.origin.y + p.source.size.height) * scale));
        if (x1 <= x0 || y1 <= y0 || p.target.size.width <= 0 || p.target.size.height <= 0) continue;
        const int pw = x1 - x0, ph = y1 - y0;
        // A copy of the piece, so that stretching it never blends in its neighbours.
        SurfacePtr piece(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph), &cairo_surface_destroy);
        {
            ContextPtr pc(cairo_create(piece.get()), &cairo_destroy);
            cairo_set_operator(pc.get(), CAIRO_OPERATOR_SOURCE);
            // The negative offset moves pixel (x0, y0) of the image to the corner of the copy.
            // SOURCE replaces the pixels there, alpha included, instead of blending.
            cairo_set_source_surface(pc.get(), src.get(), -x0, -y0);
            cairo_paint(pc.get());
        }
        // Clip, translation and scale belong to this piece alone; the restore below undoes them
        // before the next one.
        cairo_save(cr.get());
        cairo_rectangle(cr.get(), p.target.origin.x, p.target.origin.y, p.target.size.width, p.target.size.height);
        cairo_clip(cr.get());
        cairo_translate(cr.get(), p.target.origin.x, p.target.origin.y);
        // Stretches copied pixels to target points. In the example above at image scale 2, the
        // centre is 20 pixels wide and is scaled by 90 / 20 = 4.5. The translation comes first so
        // that the target origin is not scaled too.
        cairo_scale(cr.get(), p.target.size.width / pw, p.target.size.height / ph);
        cairo_set_source_surface(cr.get(), piece.get(), 0, 0);
        // PAD repeats the edge pixels outward. Without it, filtering would mix in transparency at
        // the borders and leave faint seams between pieces.
        cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
        cairo_paint(cr.get());
        cairo_restore(cr.get());
    }
    return imageOf(out.get());
}
