// The image picker's stand-in: a controller the application presents; a
// test hands in what the user picked (or that they cancelled), which goes
// to the delegate as on the platform. Which sources exist is a test hook.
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

  private:
    std::weak_ptr<UIImagePickerControllerDelegate> pickerDelegate_;
    UIImagePickerControllerSourceType sourceType_ = UIImagePickerControllerSourceTypePhotoLibrary;
    std::vector<std::string> mediaTypes_{"public.image"};
    bool allowsEditing_ = false;
};
