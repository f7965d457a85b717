#include "ui/UIImagePickerController.h"

#include "ui/UIScreen.h"

const char* const UIImagePickerControllerMediaType = "UIImagePickerControllerMediaType";
const char* const UIImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
const char* const UIImagePickerControllerEditedImage = "UIImagePickerControllerEditedImage";
const char* const UIImagePickerControllerMediaURL = "UIImagePickerControllerMediaURL";
const char* const UIImagePickerControllerReferenceURL = "UIImagePickerControllerReferenceURL";

namespace {
bool g_available[3] = {true, false, true};
}

bool UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceType type) {
    return type >= 0 && type < 3 && g_available[type];
}

void UIImagePickerController::setSourceTypeAvailable(UIImagePickerControllerSourceType type, bool available) {
    if (type >= 0 && type < 3) g_available[type] = available;
}

void UIImagePickerController::resetAvailability() {
    g_available[0] = true;
    g_available[1] = false;
    g_available[2] = true;
}

UIImagePickerController::UIImagePickerController() {
    auto album = std::make_shared<UIViewController>();
    album->setTitle("照片");
    setViewControllers({album}, false);
}

UIImagePickerController::~UIImagePickerController() = default;

void UIImagePickerController::loadView() {
    UINavigationController::loadView();
    view()->setBackgroundColor(UIColor::blackColor());
}

void UIImagePickerController::pickForTest(const Value& info) {
    auto keep = shared_from_this();
    if (auto d = pickerDelegate()) d->didFinishPickingMediaWithInfo(this, info);
}

void UIImagePickerController::cancelForTest() {
    auto keep = shared_from_this();
    if (auto d = pickerDelegate()) d->imagePickerControllerDidCancel(this);
}
