// A window: the root of a view tree on a screen. Windows start hidden; a
// visible window is held by its screen and drawn over the windows of lower
// levels (within a level, the one shown last is on top). One window is key
// (it gets the keyboard): makeKeyAndVisible shows a window and makes it key;
// hiding the key window hands the key state back to the window that was key
// before it, while that one is still visible.
//
// Notifications (object: the window): UIWindowDidBecomeVisibleNotification,
// UIWindowDidBecomeHiddenNotification, UIWindowDidBecomeKeyNotification,
// UIWindowDidResignKeyNotification.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIView.h"

class UIScreen;
class UIViewController;

using UIWindowLevel = CGFloat;
inline constexpr UIWindowLevel UIWindowLevelNormal = 0;
inline constexpr UIWindowLevel UIWindowLevelStatusBar = 1000;
inline constexpr UIWindowLevel UIWindowLevelAlert = 2000;

extern const char* const UIWindowDidBecomeVisibleNotification;
extern const char* const UIWindowDidBecomeHiddenNotification;
extern const char* const UIWindowDidBecomeKeyNotification;
extern const char* const UIWindowDidResignKeyNotification;

class UIWindow : public UIView {
  public:
    // The main screen's bounds.
    UIWindow();
    explicit UIWindow(CGRect frame);
    ~UIWindow() override;

    UIWindowLevel windowLevel() const { return windowLevel_; }
    void setWindowLevel(UIWindowLevel level);

    std::shared_ptr<UIScreen> screen() const;
    void setScreen(const std::shared_ptr<UIScreen>& screen);

    void setHidden(bool hidden) override;
    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    // Called when the window gains or loses the key state (post the notifications).
    virtual void becomeKeyWindow();
    virtual void resignKeyWindow();

    // The root controller; setRootViewController puts its view in the window
    // (defined with the view controllers).
    std::shared_ptr<UIViewController> rootViewController() const { return rootViewController_; }
    void setRootViewController(std::shared_ptr<UIViewController> controller);

    // Delivers a touch event: to the gesture recognisers of each touch, then
    // (unless they cancel it) to the touch's view.
    virtual void sendEvent(UIEvent* event);

    // Window coordinates to the screen's and back.
    CGPoint convertPointToWindow(CGPoint point, const UIWindow* window) const;
    CGPoint convertPointFromWindow(CGPoint point, const UIWindow* window) const;

    UIResponder* nextResponder() const override;

    // The key window, if any.
    static UIWindow* keyWindow();
    // Every visible window of every screen, back to front.
    static std::vector<std::shared_ptr<UIWindow>> visibleWindows();
    // Every window alive (visible or not), in the order they were made.
    static std::vector<std::shared_ptr<UIWindow>> allWindows();
    // What the application sets as the responder after the windows.
    static void setApplicationResponder(UIResponder* responder);
    // Forgets every window and the key state; for a fresh test environment.
    static void resetAll();

  private:
    std::shared_ptr<UIViewController> rootViewController_;
    std::weak_ptr<UIScreen> screen_;
    UIWindowLevel windowLevel_ = UIWindowLevelNormal;
};
