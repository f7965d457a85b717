/*
 * Presents a two-level photo chooser: a root page with one album row, and a grid page pushed when
 * that row is tapped. Both pages read ALAssetsLibrary::photos() each time they appear. A tapped
 * picture becomes an info dictionary for the picker delegate, and the cancel button reports to the
 * same delegate; neither route dismisses the picker here. Which source types count as available is
 * kept in one table shared by all pickers.
 */
#include "ui/UIImagePickerController.h"

#include "ui/ALAssetsLibrary.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UINavigationItem.h"
#include "ui/UIScreen.h"

const char* const UIImagePickerControllerMediaType = "UIImagePickerControllerMediaType";
const char* const UIImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
const char* const UIImagePickerControllerEditedImage = "UIImagePickerControllerEditedImage";
const char* const UIImagePickerControllerMediaURL = "UIImagePickerControllerMediaURL";
const char* const UIImagePickerControllerReferenceURL = "UIImagePickerControllerReferenceURL";

namespace {

// Indexed by the numeric source type. resetAvailability() repeats these values, so change both
// together.
bool g_available[3] = {true, false, true};

constexpr const char* kAlbumName = "相机胶卷";
// The pictures' grid: four a row of 75 points with 4 points around them.
constexpr CGFloat kThumb = 75;
// Four columns fill the 320-point page exactly: 4 + 4 * (75 + 4) = 320. The column count is a
// literal 4 in showAlbumPhotos(), so these sizes can't change alone.
constexpr CGFloat kGap = 4;

// The album list and the album's pictures: plain views filled when shown,
// so a picture added meanwhile is there.
class PickerPage : public UIViewController {
  public:
    // The fill function runs on every appearance and gets an emptied view, so it must build the
    // whole content each time.
    explicit PickerPage(std::function<void(UIView*)> fill) : fill_(std::move(fill)) {}
    void loadView() override {
        auto v = std::make_shared<UIView>(CGRect{{0, 0}, {320, 416}});
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        v->setBackgroundColor(UIColor::whiteColor());
        setView(v);
    }
    void viewWillAppear(bool animated) override {
        UIViewController::viewWillAppear(animated);
        // Walks a copy of the list, because removing a subview changes the view's own list.
        // Without the clearing, coming back to a page would stack a second set of controls on the
        // first.
        for (const auto& sub : std::vector<std::shared_ptr<UIView>>(view()->subviews())) sub->removeFromSuperview();
        fill_(view().get());
    }

  private:
    std::function<void(UIView*)> fill_;
};

std::shared_ptr<UIBarButtonItem> cancelItem(UIImagePickerController* picker) {
    auto item = std::make_shared<UIBarButtonItem>("取消", UIBarButtonItemStyleBordered);
    // The picker holds the page that holds this item, so a strong pointer here would form a cycle.
    // shared_from_this() needs a picker already owned by a shared_ptr, which rules out calling
    // this from the constructor.
    std::weak_ptr<NSObject> weak = picker->shared_from_this();
    item->setAction([weak](UIBarButtonItem*) {
        if (auto p = std::dynamic_pointer_cast<UIImagePickerController>(weak.lock())) p->cancelForTest();
    });
    return item;
}

}  // namespace

bool UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceType type) {
    // The range is tested before the table is read, so a value outside 0 to 2 counts as
    // unavailable.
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
    // The page captures a plain this, so it must not appear or handle a tap after the picker is
    // gone.
    auto albums = std::make_shared<PickerPage>([this](UIView* v) {
        auto row = UIButton::buttonWithType(UIButtonTypeCustom);
        row->setFrame(CGRect{{0, 0}, {v->bounds().size.width, 57}});
        row->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        // The count is taken when the page appears; twelve pictures give "(12)" after the album
        // name.
        row->setTitle(std::string(kAlbumName) + " (" + std::to_string(ALAssetsLibrary::photos().size()) + ")",
                      UIControlStateNormal);
        row->setTitleColor(UIColor::blackColor(), UIControlStateNormal);
        row->titleLabel()->setFont(UIFont::boldSystemFontOfSize(17));
        row->setContentHorizontalAlignment(UIControlContentHorizontalAlignmentLeft);
        row->setContentEdgeInsets(UIEdgeInsets{0, 12, 0, 0});
        row->setAccessibilityLabel(kAlbumName);
        row->addHandler(UIControlEventTouchUpInside, [this](UIControl*, UIEvent*) { showAlbumPhotos(true); });
        v->addSubview(row);
        auto line = std::make_shared<UIView>(CGRect{{0, 57}, {v->bounds().size.width, 1}});
        line->setBackgroundColor(UIColor::colorWithRed(0.85, 0.85, 0.85, 1));
        v->addSubview(line);
    });
    albums->setTitle("照片");
    setViewControllers({albums}, false);
}

// Needs a picker owned by a shared_ptr, since cancelItem() is called right away.
void UIImagePickerController::showAlbumPhotos(bool animated) {
    auto photos = std::make_shared<PickerPage>([this](UIView* v) {
        const auto assets = ALAssetsLibrary::photos();
        for (size_t i = 0; i < assets.size(); ++i) {
            auto b = UIButton::buttonWithType(UIButtonTypeCustom);
            // Column is i % 4 and row is i / 4. Picture 5 lands in column 1, row 1, at x = 4 + 79
            // = 83 and y = 83.
            b->setFrame(CGRect{{kGap + (i % 4) * (kThumb + kGap), kGap + (i / 4) * (kThumb + kGap)}, {kThumb, kThumb}});
            b->setClipsToBounds(true);
            auto thumb = std::make_shared<UIImageView>(assets[i]->image());
            thumb->setFrame(b->bounds());
            thumb->setContentMode(UIViewContentModeScaleAspectFill);
            // The picture covers the whole button, so it must let touches through for the button
            // to get the tap.
            thumb->setUserInteractionEnabled(false);
            b->addSubview(thumb);
            b->setAccessibilityLabel("照片 " + std::to_string(i + 1));
            // Only the index is captured; pickAsset() looks the picture up again at the tap.
            b->addHandler(UIControlEventTouchUpInside, [this, i](UIControl*, UIEvent*) { pickAsset(i); });
            v->addSubview(b);
        }
    });
    photos->setTitle(kAlbumName);
    photos->navigationItem()->setRightBarButtonItem(cancelItem(this));
    pushViewController(photos, animated);
}

void UIImagePickerController::pickAsset(size_t index) {
    const auto assets = ALAssetsLibrary::photos();
    // The library may have shrunk since the grid was built; an index past its end is ignored.
    if (index >= assets.size()) return;
    // Despite its name, pickForTest() is also the path of a real tap.
    pickForTest(Value(ValueDictionary{{UIImagePickerControllerMediaType, Value("public.image")},
                                      {UIImagePickerControllerOriginalImage, Value(assets[index]->image())},
                                      {UIImagePickerControllerReferenceURL, Value(assets[index]->url())}}));
}

UIImagePickerController::~UIImagePickerController() = default;

void UIImagePickerController::loadView() {
    UINavigationController::loadView();
    // Done here rather than in the constructor because cancelItem() needs shared ownership. A
    // right button that was already set is kept.
    if (!viewControllers().empty() && !viewControllers().front()->navigationItem()->rightBarButtonItem())
        viewControllers().front()->navigationItem()->setRightBarButtonItem(cancelItem(this));
    view()->setBackgroundColor(UIColor::blackColor());
}

void UIImagePickerController::viewWillAppear(bool animated) {
    UINavigationController::viewWillAppear(animated);
    if (auto d = delegate(); d && topViewController())
        d->willShowViewController(this, topViewController().get(), animated);
}

void UIImagePickerController::pickForTest(const Value& info) {
    // The delegate may drop the last reference to the picker inside the callback; this one keeps
    // it alive until the call returns.
    auto keep = shared_from_this();
    if (auto d = pickerDelegate()) d->didFinishPickingMediaWithInfo(this, info);
}

void UIImagePickerController::cancelForTest() {
    // Holds the picker through the callback, as in pickForTest().
    auto keep = shared_from_this();
    if (auto d = pickerDelegate()) d->imagePickerControllerDidCancel(this);
}
