/*
 * Tracks the windows of the process, decides which one is key, and posts a notification when a
 * window is shown, hidden or changes key state. Showing and hiding go through setHidden, which
 * gives the window to its screen or takes it back; hiding the key window also hands the key state
 * on. The file-level lists hold plain pointers that own nothing, so the constructor and destructor
 * keep them in step with the objects. No lock guards this state, so windows have to be used from
 * one thread at a time.
 */
#include "ui/UIWindow.h"

#include <algorithm>

#include "platform/notification_center.h"
#include "ui/UIEvent.h"
#include "ui/UIGestureRecognizer.h"
#include "ui/UIScreen.h"

const char* const UIWindowDidBecomeVisibleNotification = "UIWindowDidBecomeVisibleNotification";
const char* const UIWindowDidBecomeHiddenNotification = "UIWindowDidBecomeHiddenNotification";
const char* const UIWindowDidBecomeKeyNotification = "UIWindowDidBecomeKeyNotification";
const char* const UIWindowDidResignKeyNotification = "UIWindowDidResignKeyNotification";

namespace {
std::vector<UIWindow*> g_windows;      // alive, in the order they were made
UIWindow* g_key = nullptr;             // the key window
// makeKeyWindow appends a window as soon as it becomes key, after dropping its older entry, so
// each window appears at most once.
std::vector<UIWindow*> g_key_history;  // earlier key windows, oldest first
UIResponder* g_application = nullptr;

void forget(std::vector<UIWindow*>& list, const UIWindow* w) {
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
}
}  // namespace

UIWindow::UIWindow() : UIWindow(UIScreen::mainScreen()->bounds()) {}

UIWindow::UIWindow(CGRect frame) : UIView(frame) {
    hidden_ = true;  // windows start hidden
    screen_ = UIScreen::mainScreen();
    g_windows.push_back(this);
}

UIWindow::~UIWindow() {
    forget(g_windows, this);
    forget(g_key_history, this);
    // Destruction just clears the key state; the notifications and the handover to another window
    // belong to setHidden.
    if (g_key == this) g_key = nullptr;
}

void UIWindow::setWindowLevel(UIWindowLevel level) {
    windowLevel_ = level;
    // A visible window is inserted again so that its screen sees the new level; a hidden one is
    // inserted when it is next shown.
    if (!isHidden()) {
        if (auto screen = this->screen()) {
            if (auto self = std::static_pointer_cast<UIWindow>(sharedView())) screen->insertWindow(self);
        }
    }
}

std::shared_ptr<UIScreen> UIWindow::screen() const {
    auto s = screen_.lock();
    // screen_ does not keep the screen alive, so a window whose screen is gone falls back to the
    // main one.
    return s ? s : UIScreen::mainScreen();
}

void UIWindow::setScreen(const std::shared_ptr<UIScreen>& screen) {
    auto old = this->screen();
    auto next = screen ? screen : UIScreen::mainScreen();
    if (old == next) return;
    auto self = std::static_pointer_cast<UIWindow>(sharedView());
    // A hidden window just remembers its new screen. For a visible one, self holds the window
    // while it is in neither screen's list.
    if (!isHidden()) old->removeWindow(this);
    screen_ = next;
    if (!isHidden() && self) next->insertWindow(self);
}

void UIWindow::setHidden(bool hidden) {
    if (hidden == isHidden()) return;
    auto self = std::static_pointer_cast<UIWindow>(sharedView());  // the screen may hold the last reference
    UIView::setHidden(hidden);
    auto screen = this->screen();
    if (!hidden) {
        if (self) screen->insertWindow(self);
        NSNotificationCenter::defaultCenter().postNotificationName(UIWindowDidBecomeVisibleNotification, this);
        return;
    }
    screen->removeWindow(this);
    NSNotificationCenter::defaultCenter().postNotificationName(UIWindowDidBecomeHiddenNotification, this);
    // With A made key and then B, the history is [A, B]; hiding B leaves [A], and A becomes key
    // again if it is visible. Hidden entries are passed over but stay in the history.
    if (g_key == this) {
        g_key = nullptr;
        forget(g_key_history, this);
        // g_key is already null here, so observers of this message find no key window.
        resignKeyWindow();
        // The window that was key before takes the key state back while visible.
        for (auto it = g_key_history.rbegin(); it != g_key_history.rend(); ++it) {
            if (!(*it)->isHidden()) {
                UIWindow* next = *it;
                g_key = next;
                next->becomeKeyWindow();
                break;
            }
        }
    }
}

void UIWindow::makeKeyAndVisible() {
    setHidden(false);
    makeKeyWindow();
}

void UIWindow::makeKeyWindow() {
    if (g_key == this) return;
    UIWindow* old = g_key;
    forget(g_key_history, this);
    g_key_history.push_back(this);
    g_key = this;
    if (old) old->resignKeyWindow();
    // Observers of the resign message already see this window as key. If one of them makes another
    // window key, the check skips the announcement for this one.
    if (g_key == this) becomeKeyWindow();
}

bool UIWindow::isKeyWindow() const { return g_key == this; }

void UIWindow::becomeKeyWindow() {
    NSNotificationCenter::defaultCenter().postNotificationName(UIWindowDidBecomeKeyNotification, this);
}

void UIWindow::resignKeyWindow() {
    NSNotificationCenter::defaultCenter().postNotificationName(UIWindowDidResignKeyNotification, this);
}

void UIWindow::sendEvent(UIEvent* event) {
    if (!event) return;
    // Holds the window through the dispatch, because a handler may drop the last other reference
    // to it.
    std::shared_ptr<UIView> keep = sharedView();
    UIGestureRecognizer::dispatchEvent(*this, event);
}

CGPoint UIWindow::convertPointToWindow(CGPoint point, const UIWindow* window) const {
    return convertPointToView(point, window);
}

CGPoint UIWindow::convertPointFromWindow(CGPoint point, const UIWindow* window) const {
    return convertPointFromView(point, window);
}

UIResponder* UIWindow::nextResponder() const { return g_application; }

UIWindow* UIWindow::keyWindow() { return g_key; }

std::vector<std::shared_ptr<UIWindow>> UIWindow::visibleWindows() {
    std::vector<std::shared_ptr<UIWindow>> out;
    for (const auto& screen : UIScreen::screens()) {
        out.insert(out.end(), screen->windows().begin(), screen->windows().end());
    }
    return out;
}

std::vector<std::shared_ptr<UIWindow>> UIWindow::allWindows() {
    std::vector<std::shared_ptr<UIWindow>> out;
    for (UIWindow* w : g_windows) {
        if (auto s = std::static_pointer_cast<UIWindow>(w->sharedView())) out.push_back(s);
    }
    return out;
}

void UIWindow::setApplicationResponder(UIResponder* responder) { g_application = responder; }

void UIWindow::resetAll() {
    g_key = nullptr;
    g_key_history.clear();
    for (const auto& screen : UIScreen::screens()) {
        auto windows = screen->windows();  // released after the list is cleared
        for (const auto& w : windows) {
            // Writing the field directly bypasses setHidden, so no notification is posted and no
            // window inherits the key state.
            w->hidden_ = true;
            screen->removeWindow(w.get());
        }
    }
}
