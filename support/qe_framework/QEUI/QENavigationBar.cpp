/*
 * Supplies the framework's navigation bar and the buttons that sit on it. The make functions build
 * a styled button with a provisional size, and the finish functions wrap it in a bar item; for
 * back and bar buttons they also fit the width to the title. Changing a title later runs the same
 * width fitting again. Images, fonts, colours and size limits come from the shared framework
 * configuration, and images are looked up by name, with an empty name meaning no image.
 */
#include "qe_framework/QENavigationBar.h"

#include <cmath>
#include <mutex>

#include "qe_framework/NSBundle_QE.h"
#include "qe_framework/QEFramework.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"

namespace {

// The interface file's builder: a navigation controller with the
// framework's bar.
void registerInterfaceFile() {
    // Registration happens once per process, however many controllers are created.
    static std::once_flag once;
    std::call_once(once, [] {
        NSBundle::registerNib("QENavigationBar", [](const std::shared_ptr<NSObject>&) {
            // The factory is in place only while this one controller is constructed. Clearing it
            // straight away keeps navigation controllers built later from picking up this bar.
            UINavigationController::setNavigationBarFactory([] { return std::make_shared<QENavigationBar>(); });
            auto nav = std::make_shared<UINavigationController>();
            UINavigationController::setNavigationBarFactory(nullptr);
            return std::vector<std::shared_ptr<NSObject>>{nav};
        });
    });
}

std::shared_ptr<UIImage> stretchable(const std::string& name, CGFloat left, CGFloat top) {
    std::shared_ptr<UIImage> image = name.empty() ? nullptr : UIImage::imageNamed(name);
    // The caps are cut to whole numbers, so 12.7 becomes 12. An empty name or an image that is not
    // found gives null.
    return image ? image->stretchableImageWithLeftCapWidth(static_cast<long>(left), static_cast<long>(top)) : nullptr;
}

}  // namespace

std::shared_ptr<UINavigationController> QENavigationBar::createControllerForMe() {
    // Must come before the load below, which looks up the builder by the name registered here.
    registerInterfaceFile();
    std::shared_ptr<NSBundle> bundle = qe_getResBundle();
    if (!bundle) return nullptr;
    std::vector<std::shared_ptr<NSObject>> objects = bundle->loadNibNamed("QENavigationBar", nullptr);
    if (objects.empty()) return nullptr;
    // The builder returns the controller as its first object. Anything of another type there would
    // give null, which callers have to check.
    return std::dynamic_pointer_cast<UINavigationController>(objects.front());
}

std::shared_ptr<UIButton> QENavigationBar::makeBackButton(const std::string& title) {
    if (title.empty()) return nullptr;
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    const tagSQEValueConfig& vc = config->QEVC();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    // The width of 50 is a placeholder that adjustBackItemWidth replaces. The font is set before
    // that happens because the measurement reads it from the title label.
    button->setFrame(CGRect{{0, 0}, {50, vc.fNaviBtnDefHeight}});
    if (config->fontNaviButton) button->titleLabel()->setFont(config->fontNaviButton);
    button->setTitle(title, UIControlStateNormal);
    if (config->clrNaviBtnText) button->setTitleColor(config->clrNaviBtnText, UIControlStateNormal);
    button->setBackgroundImage(stretchable(config->imgNaviBackBtnNormal, vc.fNaviBackBtnLeftCap, vc.fNaviBackBtnTopCap),
                               UIControlStateNormal);
    button->setBackgroundImage(stretchable(config->imgNaviBackBtnDown, vc.fNaviBackBtnLeftCap, vc.fNaviBackBtnTopCap),
                               UIControlStateHighlighted);
    return button;
}

std::shared_ptr<UIBarButtonItem> QENavigationBar::finishBackItem(const std::shared_ptr<UIButton>& button) {
    auto item = std::make_shared<UIBarButtonItem>(std::static_pointer_cast<UIView>(button));
    adjustBackItemWidth(*item);
    return item;
}

// Takes L as the left cap and M as the maximum width. With L = 15, M = 100 and a title 30 wide, w
// is 30 + 12 = 42; being under 50, it gains another 3 and ends at 45, with a left title inset of 3
// + 1.35 = 4.35. A title 95 wide gives 107, which is cut to 100 with an inset of 12.
void QENavigationBar::adjustBackItemWidth(const UIBarButtonItem& item) {
    auto button = std::dynamic_pointer_cast<UIButton>(item.customView());
    if (!button) return;
    const tagSQEValueConfig& vc = QEFramework::getConfig()->QEVC();
    const CGFloat L = vc.fNaviBackBtnLeftCap, M = vc.fNaviBackBtnMaxWidth;
    const std::string title = button->titleForState(UIControlStateNormal);
    CGFloat tw = 0;
    if (!title.empty()) {
        TextStyle style;
        style.font = button->titleLabel()->font();
        style.numberOfLines = 1;
        tw = UITextMeasure(title, 1e6, style).width;
    }
    CGFloat w = tw + 4 * L / 5;
    UILabel* label = button->titleLabel();
    if (w > M) {
        w = M;
        label->setNumberOfLines(1);
        // The title no longer fits at full size once the width is cut to the maximum, so the font
        // is allowed to shrink.
        label->setAdjustsFontSizeToFitWidth(true);
        button->setTitleEdgeInsets(UIEdgeInsets{0, L - 3, 0, 0});
    } else {
        if (w < M / 2) w += L / 5;
        label->setNumberOfLines(1);
        button->setTitleEdgeInsets(UIEdgeInsets{0, L / 5 + 3 * w / M, 0, 0});
    }
    CGRect f = button->frame();
    f.size.width = w;
    button->setFrame(f);
}

namespace {

// Titles are set for each of these states on a change, so that none of them goes on showing the
// old text.
const unsigned kEveryState[] = {UIControlStateNormal, UIControlStateHighlighted, UIControlStateDisabled,
                                UIControlStateSelected};

std::shared_ptr<UIImage> named(const std::string& name) { return name.empty() ? nullptr : UIImage::imageNamed(name); }

CGFloat titleWidth(UIButton& button) {
    const std::string title = button.titleForState(UIControlStateNormal);
    // A result of 0 tells adjustBarItemWidth that there is no title, and so not to divide by the
    // width.
    if (title.empty()) return 0;
    TextStyle style;
    style.font = button.titleLabel()->font();
    style.numberOfLines = 1;
    return UITextMeasure(title, 0, style).width;
}

}  // namespace

QENavigationBar::QENavigationBar() {
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    const tagSQEValueConfig& vc = config->QEVC();
    // The image is fetched once, at construction, so the configuration has to be filled in before
    // a bar is created.
    imgBK = stretchable(config->imgNaviBK, vc.fNaviBKLeftCap, vc.fNaviBKTopCap);
}

void QENavigationBar::drawRect(CGRect rect) {
    CGContext* context = UIGraphicsGetCurrentContext();
    // Without a background image, or outside a drawing pass, the platform's own bar drawing takes
    // over.
    if (!imgBK || !context) {
        UINavigationBar::drawRect(rect);
        return;
    }
    // The bitmap alone, scaled into the rectangle. Our canvas draws images
    // upright in the view's top-down coordinates, so the flip the platform
    // needs for its bottom-up bitmaps has no counterpart here.
    std::shared_ptr<UIImage> bitmap = imgBK->resizableImageWithCapInsets(UIEdgeInsets{0, 0, 0, 0});
    context->drawImage(bitmap ? *bitmap : *imgBK, rect);
}

// The proposed size is ignored: the bar keeps its current width and takes its height from the
// configuration.
CGSize QENavigationBar::sizeThatFits(CGSize /*size*/) const {
    return CGSize{frame().size.width, QEFramework::getConfig()->QEVC().fNaviDefHeight};
}

void QENavigationBar::setBackButtonTitle(const std::string& title, const UIBarButtonItem& item) {
    auto button = std::dynamic_pointer_cast<UIButton>(item.customView());
    // Items whose custom view is not itself a button are left alone. That includes those from
    // finishImageItem, whose custom view is a plain container.
    if (!button) return;
    for (unsigned state : kEveryState) button->setTitle(title, state);
    adjustBackItemWidth(item);
}

std::shared_ptr<UIButton> QENavigationBar::makeBarButton(const std::string& title, const std::string& iconNor,
                                                         const std::string& iconDown, const std::string& iconDisabled) {
    if (title.empty()) return nullptr;
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    const tagSQEValueConfig& vc = config->QEVC();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRect{{0, 0}, {50, vc.fNaviBtnDefHeight}});
    if (config->fontNaviButton) button->titleLabel()->setFont(config->fontNaviButton);
    button->setTitle(title, UIControlStateNormal);
    if (config->clrNaviBtnText) button->setTitleColor(config->clrNaviBtnText, UIControlStateNormal);
    button->setBackgroundImage(stretchable(config->imgNaviBtnNormal, vc.fNaviBtnLeftCap, vc.fNaviBtnTopCap),
                               UIControlStateNormal);
    button->setBackgroundImage(stretchable(config->imgNaviBtnDown, vc.fNaviBtnLeftCap, vc.fNaviBtnTopCap),
                               UIControlStateHighlighted);
    // The icon is drawn in addition to the stretched background. The pressed and disabled icons
    // count only when there is a normal one.
    if (!iconNor.empty()) {
        button->setImage(named(iconNor), UIControlStateNormal);
        if (!iconDown.empty()) button->setImage(named(iconDown), UIControlStateHighlighted);
        if (!iconDisabled.empty()) button->setImage(named(iconDisabled), UIControlStateDisabled);
    }
    return button;
}

std::shared_ptr<UIBarButtonItem> QENavigationBar::finishBarItem(const std::shared_ptr<UIButton>& button) {
    auto item = std::make_shared<UIBarButtonItem>(std::static_pointer_cast<UIView>(button));
    adjustBarItemWidth(*item);
    return item;
}

void QENavigationBar::setBarButtonTitle(const std::string& title, const std::string& iconNor,
                                        const std::string& iconDown, const UIBarButtonItem& item) {
    auto button = std::dynamic_pointer_cast<UIButton>(item.customView());
    if (!button) return;
    for (unsigned state : kEveryState) button->setTitle(title, state);
    // With no new icon name the present icon stays, and the width fitting below still allows for
    // it.
    if (!iconNor.empty()) {
        std::shared_ptr<UIImage> normal = named(iconNor);
        button->setImage(normal, UIControlStateNormal);
        button->setImage(normal, UIControlStateDisabled);
        button->setImage(normal, UIControlStateSelected);
        // Without a pressed icon the normal one is used, so that a press does not bring back an
        // icon from an earlier call.
        button->setImage(iconDown.empty() ? normal : named(iconDown), UIControlStateHighlighted);
    }
    adjustBarItemWidth(item);
}

// H is the button height, L the left cap and M the maximum width. The icon is a square of side d,
// which leaves 8 above and below it: H = 30 gives d = 14. With an icon and a title 40 wide, w is
// 14 + 40 + 20 = 74.
void QENavigationBar::adjustBarItemWidth(const UIBarButtonItem& item) {
    auto button = std::dynamic_pointer_cast<UIButton>(item.customView());
    if (!button) return;
    const tagSQEValueConfig& vc = QEFramework::getConfig()->QEVC();
    const CGFloat H = vc.fNaviBtnDefHeight, L = vc.fNaviBtnLeftCap, M = vc.fNaviBtnMaxWidth;
    const CGFloat tw = titleWidth(*button);
    const bool hasImage = button->imageForState(UIControlStateNormal) != nullptr;
    const CGFloat d = hasImage ? H - 16 : 0;
    CGFloat w = 0;
    if (hasImage)
        w = d + tw + 20;
    else
        w = tw > 0 ? tw + (M / tw) * L / 2 : M + 1;  // no title: as wide as allowed
    UILabel* label = button->titleLabel();
    if (w > M) {
        w = M;
        label->setNumberOfLines(1);
        label->setAdjustsFontSizeToFitWidth(true);
        if (hasImage) {
            // The side insets leave exactly d for the icon: with M = 100 and d = 14, 12 on the
            // left and 74 on the right leave 14.
            button->setImageEdgeInsets(UIEdgeInsets{8, 12, 8, M - 12 - d});
            button->setTitleEdgeInsets(UIEdgeInsets{0, -5, 0, 3});
        } else {
            button->setTitleEdgeInsets(UIEdgeInsets{0, L, 0, L});
        }
    } else {
        label->setNumberOfLines(1);
        if (hasImage) {
            // Here too the insets add up to the width: 8 + d + (tw + 12) equals w, so the icon
            // keeps its square shape.
            button->setImageEdgeInsets(UIEdgeInsets{8, 8, 8, tw + 12});
            button->setTitleEdgeInsets(UIEdgeInsets{0, -6, 0, 6});
        }
    }
    CGRect f = button->frame();
    f.size.width = w;
    button->setFrame(f);
}

// The pictures are set as backgrounds, so they fill imgSize whatever their own dimensions.
std::shared_ptr<UIButton> QENavigationBar::makeImageButton(const std::string& imgNor, const std::string& imgDown,
                                                           const std::string& imgDisabled, CGSize imgSize) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRect{{0, 0}, imgSize});
    button->setBackgroundImage(named(imgNor), UIControlStateNormal);
    if (!imgDown.empty()) button->setBackgroundImage(named(imgDown), UIControlStateHighlighted);
    if (!imgDisabled.empty()) button->setBackgroundImage(named(imgDisabled), UIControlStateDisabled);
    return button;
}

std::shared_ptr<UIBarButtonItem> QENavigationBar::finishImageItem(const std::shared_ptr<UIButton>& button,
                                                                  CGSize btnSize) {
    auto container = std::make_shared<UIView>(CGRect{{0, 0}, btnSize});
    const CGSize img = button->frame().size;
    // Centres the button in the container: a 20 by 30 button in a 44 by 44 area lands at (12, 7).
    // The container sets the item's size while the button keeps its own.
    button->setFrame(CGRect{{(btnSize.width - img.width) / 2, (btnSize.height - img.height) / 2}, img});
    container->addSubview(button);
    return std::make_shared<UIBarButtonItem>(container);
}
