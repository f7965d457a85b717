/*
 * Makes thumbnails, saves images in the background and wraps the plain colour and snapshot
 * constructors. thumbnailOfImage does the geometry in points: it chooses which part of the source
 * to draw and how large, then passes pixel rectangles to scaleAndCut, which draws with cairo and
 * copies out the middle. writeToPath encodes and writes on its own thread and returns to the main
 * thread just for the completion.
 */
#include "core/UIImage_QEUI_FZ.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/file_replace.h"
#include "platform/run_loop.h"

namespace {

// Draws the source rectangle (pixels) of the image scaled into a new bitmap
// of targetW x targetH pixels, then cuts the w x h rectangle at the middle
// (origin at least 0; the cut is kept inside the bitmap).
std::shared_ptr<UIImage> scaleAndCut(const UIImage& image, double sx, double sy, double sw, double sh, int targetW,
                                     int targetH, int w, int h) {
    // Zero or negative sizes stop here, before they can become a divisor or a scale factor below.
    if (targetW <= 0 || targetH <= 0 || sw <= 0 || sh <= 0 || image.pixelData() == nullptr) return nullptr;
    // The surface borrows the image's pixels without copying them, so the image must outlive src.
    // The const_cast serves cairo's signature; src is only read.
    cairo_surface_t* src =
        cairo_image_surface_create_for_data(const_cast<unsigned char*>(image.pixelData()), CAIRO_FORMAT_ARGB32,
                                            image.pixelWidth(), image.pixelHeight(), image.pixelStride());
    cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, targetW, targetH);
    cairo_t* cr = cairo_create(dst);
    // Scaling comes before the source is set, so the offset and the rectangle that follow are both
    // given in source pixels.
    cairo_scale(cr, targetW / sw, targetH / sh);
    cairo_set_source_surface(cr, src, -sx, -sy);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Padding repeats the edge pixels, so the filter does not blend the border with transparent
    // black.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, sw, sh);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels of a surface are read directly.
    cairo_surface_flush(dst);

    // With targetW 150 and w 100, ox is 25 and cw is 100. With targetW 80 and w 100, ox is 0 and
    // cw is 80, so the result is narrower than asked.
    const int ox = std::max(0, (targetW - w) / 2);
    const int oy = std::max(0, (targetH - h) / 2);
    const int cw = std::min(w, targetW - ox);
    const int ch = std::min(h, targetH - oy);
    std::shared_ptr<UIImage> out;
    if (cw > 0 && ch > 0) {
        const unsigned char* data = cairo_image_surface_get_data(dst);
        const int stride = cairo_image_surface_get_stride(dst);
        std::vector<uint8_t> rgba(static_cast<size_t>(cw) * static_cast<size_t>(ch) * 4);
        for (int y = 0; y < ch; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(oy + y) * stride);
            for (int x = 0; x < cw; ++x) {
                // Cairo keeps a pixel as one native-endian word with alpha in the top byte, so
                // shifts give the right channels on either byte order. The colours are already
                // premultiplied, as the constructor below expects.
                const uint32_t argb = row[ox + x];
                uint8_t* p = &rgba[(static_cast<size_t>(y) * cw + x) * 4];
                p[0] = static_cast<uint8_t>(argb >> 16);
                p[1] = static_cast<uint8_t>(argb >> 8);
                p[2] = static_cast<uint8_t>(argb);
                p[3] = static_cast<uint8_t>(argb >> 24);
            }
        }
        out = UIImage::imageWithPremultipliedRGBA(rgba.data(), cw, ch, cw * 4, 1);
    }
    cairo_surface_destroy(dst);
    cairo_surface_destroy(src);
    return out;
}

}  // namespace

namespace UIImage_QEUI_FZ {

void writeToPath(const std::shared_ptr<UIImage>& image, const std::string& path,
                 std::function<void(bool done, bool written)> completion) {
    // The detached thread owns its captures: the shared pointer keeps the image alive, and mutable
    // lets the completion be moved on to the main thread.
    std::thread([image, path, completion = std::move(completion)]() mutable {
        std::vector<uint8_t> data = UIImagePNGRepresentation(image);
        if (data.empty()) data = UIImageJPEGRepresentation(image, 0.5);
        const bool written = !data.empty() && fs_replace_file_bytes(path.c_str(), 0644, FsTempName::Unique, data.data(),
                                                                    data.size()) == 0;
        RunLoop::main().performOnMain([completion = std::move(completion), written] {
            if (completion) completion(true, written);
        });
    }).detach();
}

std::shared_ptr<UIImage> thumbnailOfImage(const std::shared_ptr<UIImage>& image, CGSize size) {
    if (!image) return nullptr;
    const double w = size.width, h = size.height;
    double W = image->size().width, H = image->size().height;
    if (std::fabs(W - w) <= 5 && std::fabs(H - h) <= 5) return image;
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return nullptr;
    const double scale = image->scale() > 0 ? image->scale() : 1;
    double sx = 0, sy = 0, sw = W, sh = H;  // the part of the image drawn, in points
    if (W < w || H < h) {
        // The larger ratio makes the image cover the target. An 80 x 60 image for 100 x 100 gives
        // d = 1.67 and a bitmap of 133 x 100, from which the middle 100 columns are cut.
        const double d = std::max(w / W, h / H);
        if (d > 2) return image->resizableImageWithCapInsets(UIEdgeInsets{-h, -w, h, w});
        W *= d;
        H *= d;
    } else {
        if (W / H < 0.25) {
            // A 100 x 1000 image for 50 x 50 has the ratio 0.1, so just its top 100 x 100 points
            // are drawn.
            sh = W * h / w;  // the top part of a very tall image
        } else if (W / H > 4) {
            sw = H * w / h;  // the left part of a very wide image
        }
        // The smaller ratio fits the whole kept part inside the target: 400 x 200 for 100 x 100
        // gives d = 0.25 and a result of 100 x 50.
        const double d = std::min(w / sw, h / sh);
        W = sw * d;
        H = sh * d;
    }
    return scaleAndCut(*image, sx * scale, sy * scale, sw * scale, sh * scale, static_cast<int>(std::lround(W)),
                       static_cast<int>(std::lround(H)), static_cast<int>(std::lround(w)),
                       static_cast<int>(std::lround(h)));
}

std::shared_ptr<UIImage> imageWithColor(const UIColor& color, CGSize size) {
    return UIImage::imageWithColor(color.red(), color.green(), color.blue(), color.alpha(), size);
}

std::shared_ptr<UIImage> imageFromView(UIView& view) { return UIImage::imageFromView(view, view.bounds()); }

std::shared_ptr<UIImage> imageFromView(UIView& view, CGRect rect) { return UIImage::imageFromView(view, rect); }

}  // namespace UIImage_QEUI_FZ
