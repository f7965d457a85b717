// The image picker's stand-in: a navigation controller the application
// presents. Its first controller lists the album ("相机胶卷" with the count of
// the assets library's pictures); tapping it shows the album's pictures
// (the second controller), and tapping a picture hands the delegate the
// info the platform gives: the media type "public.image", the picture as
// the original image and its reference URL. Both controllers have the right
// bar button "取消", which tells the delegate that the user cancelled. A
// test may also hand in any info (or the cancel) directly. Which sources
// exist is a test hook. The navigation delegate (delegate()) hears of every
// controller shown, the first one when the picker is presented.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"
#include "ui/UINavigationController.h"

class UIImagePickerController;

enum UIImagePickerControllerSourceType {
    UIImagePickerControllerSourceTypePhotoLibrary,
    UIImagePickerControllerSourceTypeCamera,
    UIImagePickerControllerSourceTypeSavedPhotosAlbum,
};

// Keys of the info dictionary.
extern const char* const UIImagePickerControllerMediaType;
extern const char* const UIImagePickerControllerOriginalImage;
extern const char* const UIImagePickerControllerEditedImage;
extern const char* const UIImagePickerControllerMediaURL;
extern const char* const UIImagePickerControllerReferenceURL;

class UIImagePickerControllerDelegate {
  public:
    virtual ~UIImagePickerControllerDelegate() = default;
    virtual void didFinishPickingMediaWithInfo(UIImagePickerController* /*picker*/, const Value& /*info*/) {}
    virtual void imagePickerControllerDidCancel(UIImagePickerController* /*picker*/) {}
};

class UIImagePickerController : public UINavigationController {
  public:
    UIImagePickerController();
    ~UIImagePickerController() override;

    static bool isSourceTypeAvailable(UIImagePickerControllerSourceType type);
    // Test hook: which sources the machine has (default: the photo library
    // and the saved album, no camera).
    static void setSourceTypeAvailable(UIImagePickerControllerSourceType type, bool available);
    static void resetAvailability();

    std::shared_ptr<UIImagePickerControllerDelegate> pickerDelegate() const { return pickerDelegate_.lock(); }
    void setPickerDelegate(const std::shared_ptr<UIImagePickerControllerDelegate>& d) { pickerDelegate_ = d; }

    UIImagePickerControllerSourceType sourceType() const { return sourceType_; }
    void setSourceType(UIImagePickerControllerSourceType type) { sourceType_ = type; }
    const std::vector<std::string>& mediaTypes() const { return mediaTypes_; }
    void setMediaTypes(std::vector<std::string> types) { mediaTypes_ = std::move(types); }
    bool allowsEditing() const { return allowsEditing_; }
    void setAllowsEditing(bool on) { allowsEditing_ = on; }

    // Test hooks: the user picked (the info as the platform gives it) or cancelled.
    void pickForTest(const Value& info);
    void cancelForTest();

    void loadView() override;
    // As presented: the navigation delegate hears that the top controller
    // shows, as on the platform.
    void viewWillAppear(bool animated) override;

    // The album's pictures (the second controller), as a push of it.
    void showAlbumPhotos(bool animated);

  private:
    void pickAsset(size_t index);

    std::weak_ptr<UIImagePickerControllerDelegate> pickerDelegate_;
    UIImagePickerControllerSourceType sourceType_ = UIImagePickerControllerSourceTypePhotoLibrary;
    std::vector<std::string> mediaTypes_{"public.image"};
    bool allowsEditing_ = false;
};
