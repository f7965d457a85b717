// A screen: its size in points, its scale, and the visible windows on it
// (back to front). The main screen is 320x480 points (or 320x568) at scale 2;
// a test may attach an external screen, as when a display is plugged in
// (UIScreenDidConnectNotification / UIScreenDidDisconnectNotification, object: the screen).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ns_object.h"
#include "ui/CGGeometry.h"

class UIWindow;

extern const char* const UIScreenDidConnectNotification;
extern const char* const UIScreenDidDisconnectNotification;

class UIScreen : public NSObject {
  public:
    UIScreen(CGSize size, CGFloat scale);

    static std::shared_ptr<UIScreen> mainScreen();
    // The main screen first, then attached screens.
    static std::vector<std::shared_ptr<UIScreen>> screens();
    // Resizes the main screen (320x480 or 320x568 points; scale 1 or 2).
    static void configureMainScreen(CGSize size, CGFloat scale);
    static std::shared_ptr<UIScreen> attachExternalScreen(CGSize size = CGSize{1280, 720}, CGFloat scale = 1);
    static void detachExternalScreen(const std::shared_ptr<UIScreen>& screen);

    CGRect bounds() const { return CGRect{{0, 0}, size_}; }
    CGFloat scale() const { return scale_; }
    // The bounds below the status bar (20 points) unless it is hidden.
    CGRect applicationFrame() const;
    static void setStatusBarHidden(bool hidden);
    static bool statusBarHidden();

    // Visible windows on this screen, back to front.
    const std::vector<std::shared_ptr<UIWindow>>& windows() const { return windows_; }
    // Frames drawn for this screen (tests).
    uint64_t drawCount() const { return drawCount_; }

  private:
    friend class UIWindow;
    friend struct UIPassAccess;
    void insertWindow(const std::shared_ptr<UIWindow>& window);
    void removeWindow(const UIWindow* window);
    CGSize size_;
    CGFloat scale_;
    std::vector<std::shared_ptr<UIWindow>> windows_;
    uint64_t drawCount_ = 0;
};
