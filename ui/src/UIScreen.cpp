/*
 * Keeps the main screen, a list of external screens, and for each screen its windows ordered by
 * level. The main screen is created on first use and later reconfigured in place, so references to
 * it stay valid. External screens are announced by notifications as they come and go. Resizing the
 * main screen or changing a window list marks the UI pass dirty.
 */
#include "ui/UIScreen.h"

#include <algorithm>

#include "platform/notification_center.h"
#include "ui/UIWindow.h"
#include "ui_pass.h"

const char* const UIScreenDidConnectNotification = "UIScreenDidConnectNotification";
const char* const UIScreenDidDisconnectNotification = "UIScreenDidDisconnectNotification";

namespace {
std::vector<std::shared_ptr<UIScreen>>& externalScreens() {
    static std::vector<std::shared_ptr<UIScreen>> screens;
    return screens;
}
bool g_status_bar_hidden = false;
}  // namespace

// A scale of zero or less becomes 1.
UIScreen::UIScreen(CGSize size, CGFloat scale) : size_(size), scale_(scale > 0 ? scale : 1) {}

std::shared_ptr<UIScreen> UIScreen::mainScreen() {
    static std::shared_ptr<UIScreen> main = std::make_shared<UIScreen>(CGSize{320, 480}, 2);
    return main;
}

// Returns a copy with the main screen first, then the external ones in the order they were
// attached.
std::vector<std::shared_ptr<UIScreen>> UIScreen::screens() {
    std::vector<std::shared_ptr<UIScreen>> out{mainScreen()};
    out.insert(out.end(), externalScreens().begin(), externalScreens().end());
    return out;
}

void UIScreen::configureMainScreen(CGSize size, CGFloat scale) {
    auto main = mainScreen();
    main->size_ = size;
    main->scale_ = scale > 0 ? scale : 1;
    ui_pass::markDirty();
}

std::shared_ptr<UIScreen> UIScreen::attachExternalScreen(CGSize size, CGFloat scale) {
    auto screen = std::make_shared<UIScreen>(size, scale);
    // Listed before the notification goes out, so an observer that calls screens() finds it.
    // Detaching likewise removes the screen before posting.
    externalScreens().push_back(screen);
    NSNotificationCenter::defaultCenter().postNotificationName(UIScreenDidConnectNotification, screen.get());
    return screen;
}

void UIScreen::detachExternalScreen(const std::shared_ptr<UIScreen>& screen) {
    auto& list = externalScreens();
    auto it = std::find(list.begin(), list.end(), screen);
    if (it == list.end()) return;
    list.erase(it);
    NSNotificationCenter::defaultCenter().postNotificationName(UIScreenDidDisconnectNotification, screen.get());
}

// Leaves out 20 points at the top unless the status bar is hidden: 320 by 480 gives origin 0, 20
// and size 320 by 460. The hidden flag is shared by all screens.
CGRect UIScreen::applicationFrame() const {
    if (g_status_bar_hidden) return bounds();
    return CGRect{{0, 20}, {size_.width, size_.height - 20}};
}

void UIScreen::setStatusBarHidden(bool hidden) { g_status_bar_hidden = hidden; }
bool UIScreen::statusBarHidden() { return g_status_bar_hidden; }

void UIScreen::insertWindow(const std::shared_ptr<UIWindow>& window) {
    // Inserting a window that is already listed moves it to the top of its level instead of
    // listing it twice. With levels 0, 0, 1 a new window of level 0 lands at index 2.
    removeWindow(window.get());
    // On top of its level: after every window of the same or a lower level.
    auto it = windows_.begin();
    while (it != windows_.end() && (*it)->windowLevel() <= window->windowLevel()) ++it;
    windows_.insert(it, window);
    ui_pass::markDirty();
}

void UIScreen::removeWindow(const UIWindow* window) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == window; });
    if (it == windows_.end()) return;
    std::shared_ptr<UIWindow> keep = *it;  // released after the list is consistent
    windows_.erase(it);
    ui_pass::markDirty();
}
