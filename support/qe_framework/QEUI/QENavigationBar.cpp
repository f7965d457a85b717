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
    static std::once_flag once;
    std::call_once(once, [] {
        NSBundle::registerNib("QENavigationBar", [](const std::shared_ptr<NSObject>&) {
            UINavigationController::setNavigationBarFactory([] { return std::make_shared<QENavigationBar>(); });
            auto nav = std::make_shared<UINavigationController>();
            UINavigationController::setNavigationBarFactory(nullptr);
            return std::vector<std::shared_ptr<NSObject>>{nav};
        });
    });
}

std::shared_ptr<UIImage> stretchable(const std::string& name, CGFloat left, CGFloat top) {
    std::shared_ptr<UIImage> image = name.empty() ? nullptr : UIImage::imageNamed(name);
    return image ? image->stretchableImageWithLeftCapWidth(static_cast<long>(left), static_cast<long>(top)) : nullptr;
}

}  // namespace

std::shared_ptr<UINavigationController> QENavigationBar::createControllerForMe() {
    registerInterfaceFile();
    std::shared_ptr<NSBundle> bundle = qe_getResBundle();
    if (!bundle) return nullptr;
    std::vector<std::shared_ptr<NSObject>> objects = bundle->loadNibNamed("QENavigationBar", nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<UINavigationController>(objects.front());
}

std::shared_ptr<UIButton> QENavigationBar::makeBackButton(const std::string& title) {
    if (title.empty()) return nullptr;
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    const tagSQEValueConfig& vc = config->QEVC();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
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
