/*
 * Builds a column of three engine buttons and keeps the chosen one selected. fromInterfaceFile()
 * is the way to a working menu: it makes the object and then calls wire(), which connects the
 * buttons to optionButtonAction(). A tap and setSearchEngine() both store the engine and refresh
 * the selection, but only the tap tells the delegate.
 */
#include "detect/SearchEnginesMenu.h"

#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"

namespace {
constexpr const char* kInterfaceFile = "SearchEnginesMenu";
constexpr CGFloat kRowHeight = 36;
}  // namespace

const char* SearchEnginesMenu::engineName(int engine) {
    switch (engine) {
        case 0:
            return "百度";
        case 1:
            return "搜狗";
        case 2:
            return "必应";
        default:
            return "";
    }
}

// Three rows of 36 and a margin of 4 above and below make 116; the rows start at 4, 40 and 76.
SearchEnginesMenu::SearchEnginesMenu() : UIView(CGRectMake(0, 0, 100, kRowHeight * kEngineCount + 8)) {
    setBackgroundColor(UIColor::whiteColor());
    layer()->setCornerRadius(4);
    layer()->setBorderWidth(1);
    layer()->setBorderColor(UIColor::colorWithRGB(0xc8c8c8));
    for (int i = 0; i < kEngineCount; ++i) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setFrame(CGRectMake(4, 4 + kRowHeight * i, 92, kRowHeight));
        b->setTag(i);
        b->setTitle(engineName(i), UIControlStateNormal);
        b->setTitleColor(UIColor::colorWithRGB(0x333333), UIControlStateNormal);
        b->setTitleColor(UIColor::colorWithRGB(0x2d74bb), UIControlStateSelected);
        addSubview(b);
        optionButtons.push_back(b);
    }
}

std::shared_ptr<SearchEnginesMenu> SearchEnginesMenu::fromInterfaceFile() {
    // A static local is initialized once, so the factory is registered on the first call only, and
    // before the load below needs it.
    static const bool registered = [] {
        NSBundle::registerNib(kInterfaceFile,
                              [](const std::shared_ptr<NSObject>&) -> std::vector<std::shared_ptr<NSObject>> {
                                  return {std::make_shared<SearchEnginesMenu>()};
                              });
        return true;
    }();
    (void)registered;
    std::shared_ptr<SearchEnginesMenu> menu;
    for (const auto& object : NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, nullptr)) {
        menu = std::dynamic_pointer_cast<SearchEnginesMenu>(object);
        if (menu) break;
    }
    if (!menu) menu = std::make_shared<SearchEnginesMenu>();
    menu->wire();
    return menu;
}

void SearchEnginesMenu::wire() {
    // Wiring is kept out of the constructor because shared_from_this() needs an owner that does
    // not exist yet there. The flag keeps a second call from adding the targets again.
    if (wired_) return;
    wired_ = true;
    auto self = std::static_pointer_cast<SearchEnginesMenu>(shared_from_this());
    for (const auto& b : optionButtons)
        b->addTarget(self, &SearchEnginesMenu::optionButtonAction, UIControlEventTouchUpInside);
}

void SearchEnginesMenu::setSearchEngine(int engine) {
    searchEngine_ = engine;
    updateSelection();
}

void SearchEnginesMenu::updateSelection() {
    if (searchEngine_ < 0 || searchEngine_ >= kEngineCount) return;
    for (const auto& b : optionButtons) b->setSelected(b->tag() == searchEngine_);
}

void SearchEnginesMenu::optionButtonAction(UIButton* sender) {
    if (!sender) return;
    searchEngine_ = static_cast<int>(sender->tag());
    updateSelection();
    // The selection is already updated here, so the delegate can read searchEngine(); a tap on the
    // current engine is reported as well.
    if (auto d = delegate.lock()) d->searchEnginesMenuDidSeletectSearchEngine(this, searchEngine_);
}
