/*
 * Loads a GIF from disk, sizes the view to its first frame and, if there are several, sets up an
 * endless animation at a chosen speed. The constructor only prepares it; make() also starts it.
 */
#include "qe_framework/QEGIFImageView.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// GIF files of the bundles are small; anything beyond this is not one.
constexpr std::streamoff kMaxGifBytes = 16 << 20;

std::vector<uint8_t> readFile(const std::string& path) {
    // Opening at the end lets tellg() give the size, which is checked before any memory is
    // reserved.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxGifBytes) return {};
    in.seekg(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
    return bytes;
}

}  // namespace

QEGIFImageView::QEGIFImageView(const std::string& gifPath, double speedRate)
    : gifPath_(gifPath), speedRate_(speedRate > 0 ? speedRate : 1) {
    std::shared_ptr<UIImage> gif = gifPath.empty() ? nullptr : UIImage::animatedImageWithGIFData(readFile(gifPath));
    // An empty path or undecodable data leaves a view without an image.
    if (!gif) return;
    std::vector<std::shared_ptr<UIImage>> frames = gif->images();
    if (frames.empty()) frames.push_back(gif);
    setImage(frames.front());
    setFrame(CGRect{{0, 0}, frames.front()->size()});
    fileDuration_ = gif->duration();
    if (frames.size() > 1) {
        // Without timing in the file, a tenth of a second a frame.
        const double loop = fileDuration_ > 0 ? fileDuration_ : 0.1 * static_cast<double>(frames.size());
        setAnimationImages(std::move(frames));
        // Eight frames without timing make a loop of 0.8 s; a speed rate of 2 shortens it to 0.4
        // s.
        setAnimationDuration(loop / speedRate_);
        setAnimationRepeatCount(0);
    }
}

std::shared_ptr<QEGIFImageView> QEGIFImageView::make(const std::string& gifPath, double speedRate) {
    auto view = std::make_shared<QEGIFImageView>(gifPath, speedRate);
    view->startAnimating();
    return view;
}
