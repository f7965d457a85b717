/*
 * Keeps a single in-process photo album behind the ALAssetsLibrary calls. addPhoto stores an image
 * under an address it makes up, and assetForURL later finds the photo by that address, answering
 * through the main run loop, while the other calls act on the album at once.
 */
#include "ui/ALAssetsLibrary.h"

#include <algorithm>
#include <cctype>

#include "platform/run_loop.h"
#include "ui/UIImage.h"

namespace {

struct Album {
    std::vector<std::shared_ptr<ALAsset>> photos;
    bool allowed = true;
    // Part of each new address, so equal filenames still get different ones; reset starts again at
    // 1.
    unsigned next = 1;
};

Album& album() {
    static Album a;
    return a;
}

// Upper-case text after the last dot: "a.tar.gz" gives "GZ", while "photo" and "photo." fall back
// to "JPG".
std::string extensionOf(const std::string& filename) {
    const size_t dot = filename.rfind('.');
    std::string ext = dot == std::string::npos || dot + 1 == filename.size() ? "JPG" : filename.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
    return ext;
}

}  // namespace

ALAsset::ALAsset(std::shared_ptr<UIImage> image, std::string url, std::string filename)
    : image_(std::move(image)),
      representation_(std::make_shared<ALAssetRepresentation>(std::move(url), std::move(filename))) {}

void ALAssetsLibrary::assetForURL(const std::string& url, ResultBlock result, FailureBlock failure) {
    // The album is read when this block runs, so a change of access after the call still counts.
    RunLoop::main().performOnMain([url, result = std::move(result), failure = std::move(failure)] {
        if (!album().allowed) {
            if (failure)
                failure(NSError::errorWithDomain(ALAssetsLibraryErrorDomain, ALAssetsLibraryAccessUserDeniedError));
            return;
        }
        // An unknown address leaves this null and still goes to the result block, not to failure.
        std::shared_ptr<ALAsset> found;
        for (const auto& asset : album().photos)
            if (asset->url() == url) found = asset;
        if (result) result(found);
    });
}

std::vector<std::shared_ptr<ALAsset>> ALAssetsLibrary::photos() { return album().photos; }

std::string ALAssetsLibrary::addPhoto(std::shared_ptr<UIImage> image, const std::string& filename) {
    const std::string ext = extensionOf(filename);
    const std::string url =
        "assets-library://asset/asset." + ext + "?id=" + std::to_string(album().next++) + "&ext=" + ext;
    album().photos.push_back(std::make_shared<ALAsset>(std::move(image), url, filename));
    return url;
}

void ALAssetsLibrary::setAccessAllowed(bool allowed) { album().allowed = allowed; }

bool ALAssetsLibrary::accessAllowed() { return album().allowed; }

void ALAssetsLibrary::reset() { album() = Album{}; }
