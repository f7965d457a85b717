// The assets library's stand-in: the machine's photo album as a list of
// pictures, each with a reference URL ("assets-library://asset/asset.EXT?
// id=N&ext=EXT") and the file name it was saved under (may be empty). The
// image picker's stand-in shows these pictures; assetForURL answers an
// asset by its URL on the main run loop in a later pass, as the platform
// does. Which pictures exist and whether the application may read them are
// process-wide, set by tests (or the desktop host). Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"

class UIImage;

inline constexpr const char* ALAssetsLibraryErrorDomain = "ALAssetsLibraryErrorDomain";
// The user has not allowed the application to read the album.
inline constexpr int64_t ALAssetsLibraryAccessUserDeniedError = -3311;

class ALAssetRepresentation : public NSObject {
  public:
    ALAssetRepresentation(std::string url, std::string filename)
        : url_(std::move(url)), filename_(std::move(filename)) {}
    const std::string& url() const { return url_; }
    // The name the picture was saved under; empty when it has none.
    const std::string& filename() const { return filename_; }

  private:
    std::string url_;
    std::string filename_;
};

class ALAsset : public NSObject {
  public:
    ALAsset(std::shared_ptr<UIImage> image, std::string url, std::string filename);
    std::shared_ptr<ALAssetRepresentation> defaultRepresentation() const { return representation_; }
    const std::shared_ptr<UIImage>& image() const { return image_; }
    const std::string& url() const { return representation_->url(); }

  private:
    std::shared_ptr<UIImage> image_;
    std::shared_ptr<ALAssetRepresentation> representation_;
};

class ALAssetsLibrary : public NSObject {
  public:
    using ResultBlock = std::function<void(std::shared_ptr<ALAsset>)>;
    using FailureBlock = std::function<void(std::shared_ptr<NSError>)>;

    // The asset of the URL, or null when the album holds none; the failure
    // block with ALAssetsLibraryAccessUserDeniedError when reading is not
    // allowed. Either block runs on the main run loop in a later pass.
    void assetForURL(const std::string& url, ResultBlock result, FailureBlock failure);

    // The album's pictures, oldest first.
    static std::vector<std::shared_ptr<ALAsset>> photos();
    // Adds a picture to the album; its reference URL. The URL's extension is
    // the file name's (JPG when it has none).
    static std::string addPhoto(std::shared_ptr<UIImage> image, const std::string& filename);
    // Whether the application may read the album (default: yes).
    static void setAccessAllowed(bool allowed);
    static bool accessAllowed();
    // An empty album that may be read.
    static void reset();
};
