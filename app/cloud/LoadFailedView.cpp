/*
 * Builds the load-failure prompt in code, registers that builder under an interface file name, and
 * forwards taps on its button to a delegate. viewFromNib registers before it loads, so a caller
 * needs no setup step. The button's touch-up event reaches reloadAction and, from there, the
 * delegate if it still exists.
 */
#include "cloud/LoadFailedView.h"

#include <vector>

#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"

namespace {

// Scales a level of 0 to 255 to the 0 to 1 range: 241 becomes about 0.945. Dividing by 255.0 keeps
// an integer division from cutting that to 0.
std::shared_ptr<UIColor> grey(int level) {
    return UIColor::colorWithRed(level / 255.0, level / 255.0, level / 255.0, 1);
}

}  // namespace

void LoadFailedView::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<LoadFailedView>(CGRect{{0, 0}, {320, 367}});
        // The 320 by 367 frame is only a starting size; the view stretches with its parent.
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        v->setBackgroundColor(grey(241));
        auto title = std::make_shared<UILabel>(CGRect{{20, 110}, {280, 22}});
        title->setText("加载失败");
        title->setFont(UIFont::boldSystemFontOfSize(16));
        title->setTextColor(grey(90));
        title->setTextAlignment(NSTextAlignmentCenter);
        title->setBackgroundColor(UIColor::clearColor());
        v->addSubview(title);
        auto note = std::make_shared<UILabel>(CGRect{{20, 140}, {280, 20}});
        note->setText("请检查网络后重新加载");
        note->setFont(UIFont::systemFontOfSize(13));
        note->setTextColor(grey(140));
        note->setTextAlignment(NSTextAlignmentCenter);
        note->setBackgroundColor(UIColor::clearColor());
        v->addSubview(note);
        auto button = UIButton::buttonWithType(UIButtonTypeCustom);
        button->setFrame(CGRect{{110, 180}, {100, 36}});
        button->setTitle("重新加载", UIControlStateNormal);
        button->setTitleColor(grey(60), UIControlStateNormal);
        button->setTitleColor(UIColor::colorWithRed(25 / 255.0, 112 / 255.0, 218 / 255.0, 1),
                              UIControlStateHighlighted);
        button->setBackgroundColor(grey(224));
        button->titleLabel()->setFont(UIFont::systemFontOfSize(14));
        button->addTarget(v, &LoadFailedView::reloadAction, UIControlEventTouchUpInside);
        v->addSubview(button);
        v->reloadButton = button;
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

std::shared_ptr<LoadFailedView> LoadFailedView::viewFromNib() {
    registerInterfaceFile();
    auto objects = NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, nullptr);
    // Null when nothing was loaded or the first object has another type, so callers must test the
    // result.
    return objects.empty() ? nullptr : std::dynamic_pointer_cast<LoadFailedView>(objects.front());
}

void LoadFailedView::reloadAction(UIButton*) {
    // lock() keeps the delegate alive until the call returns.
    if (auto d = delegate.lock()) d->reloadAction();
}
