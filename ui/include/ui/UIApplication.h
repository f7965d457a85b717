// The application object's stand-in: the life cycle (driven by the host, or
// by a test through launch, enterBackground, enterForeground, terminate,
// receiveMemoryWarning), with the delegate calls and the platform's
// notifications; the badge number, the idle timer flag, the status bar, and
// recorders for opened URLs and scheduled local notifications that a test
// reads. Main thread. A fresh application environment gives a fresh one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value.h"
#include "ui/UIResponder.h"

class UIApplication;
class UILocalNotification;
class UIWindow;

extern const char* const UIApplicationDidFinishLaunchingNotification;
extern const char* const UIApplicationWillResignActiveNotification;
extern const char* const UIApplicationDidEnterBackgroundNotification;
extern const char* const UIApplicationWillEnterForegroundNotification;
extern const char* const UIApplicationDidBecomeActiveNotification;
extern const char* const UIApplicationWillTerminateNotification;
extern const char* const UIApplicationDidReceiveMemoryWarningNotification;
// Keys of the launch options.
extern const char* const UIApplicationLaunchOptionsURLKey;
extern const char* const UIApplicationLaunchOptionsSourceApplicationKey;
extern const char* const UIApplicationLaunchOptionsLocalNotificationKey;
extern const char* const UIApplicationLaunchOptionsRemoteNotificationKey;

enum UIApplicationState { UIApplicationStateActive, UIApplicationStateInactive, UIApplicationStateBackground };
enum UIStatusBarStyle { UIStatusBarStyleDefault, UIStatusBarStyleBlackTranslucent, UIStatusBarStyleBlackOpaque };

using UIBackgroundTaskIdentifier = long;
inline constexpr UIBackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;

class UIApplicationDelegate {
  public:
    virtual ~UIApplicationDelegate() = default;
    virtual std::optional<bool> didFinishLaunchingWithOptions(UIApplication* /*app*/, const Value& /*options*/) {
        return std::nullopt;
    }
    virtual void applicationWillResignActive(UIApplication* /*app*/) {}
    virtual void applicationDidEnterBackground(UIApplication* /*app*/) {}
    virtual void applicationWillEnterForeground(UIApplication* /*app*/) {}
    virtual void applicationDidBecomeActive(UIApplication* /*app*/) {}
    virtual void applicationWillTerminate(UIApplication* /*app*/) {}
    virtual void applicationDidReceiveMemoryWarning(UIApplication* /*app*/) {}
    virtual void didReceiveLocalNotification(UIApplication* /*app*/, UILocalNotification* /*notification*/) {}
    // application:openURL:sourceApplication:annotation:
    virtual std::optional<bool> openURL(UIApplication* /*app*/, const std::string& /*url*/,
                                        const std::string& /*sourceApplication*/, const Value& /*annotation*/) {
        return std::nullopt;
    }
    // application:handleOpenURL:, asked when openURL is not implemented.
    virtual std::optional<bool> handleOpenURL(UIApplication* /*app*/, const std::string& /*url*/) {
        return std::nullopt;
    }
};

class UIApplication : public UIResponder {
  public:
    static std::shared_ptr<UIApplication> sharedApplication();
    UIApplication();
    ~UIApplication() override;

    // Held strongly, as the platform's main function holds it.
    std::shared_ptr<UIApplicationDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<UIApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

    UIWindow* keyWindow() const;
    std::vector<std::shared_ptr<UIWindow>> windows() const;
    UIApplicationState applicationState() const { return state_; }

    long applicationIconBadgeNumber() const { return badge_; }
    void setApplicationIconBadgeNumber(long n) { badge_ = n; }
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
    void setIdleTimerDisabled(bool on) { idleTimerDisabled_ = on; }
    bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
    void setNetworkActivityIndicatorVisible(bool on) { networkActivity_ = on; }
    bool isStatusBarHidden() const;
    void setStatusBarHidden(bool hidden, bool animated = false);
    // Recorded; the renderer draws no status bar.
    UIStatusBarStyle statusBarStyle() const { return statusBarStyle_; }
    void setStatusBarStyle(UIStatusBarStyle style, bool animated = false) {
        (void)animated;
        statusBarStyle_ = style;
    }

    void beginIgnoringInteractionEvents() { ++ignoring_; }
    void endIgnoringInteractionEvents() {
        if (ignoring_ > 0) --ignoring_;
    }
    bool isIgnoringInteractionEvents() const { return ignoring_ > 0; }

    // Opening URLs: recorded; true for the schemes a test made openable
    // (default: http, https, mailto, tel, sms).
    bool openURL(const std::string& url);
    bool canOpenURL(const std::string& url) const;
    const std::vector<std::string>& openedURLs() const { return opened_; }
    void setOpenableSchemes(std::set<std::string> schemes) { schemes_ = std::move(schemes); }

    // Remote notifications: each registration's types (badge 1, sound 2,
    // alert 4) recorded in order; unregistering records 0.
    void registerForRemoteNotificationTypes(long types) { remoteRegistrations_.push_back(types); }
    void unregisterForRemoteNotifications() { remoteRegistrations_.push_back(0); }
    const std::vector<long>& remoteNotificationRegistrations() const { return remoteRegistrations_; }

    // Local notifications: the scheduled ones are kept until cancelled or delivered.
    void scheduleLocalNotification(const std::shared_ptr<UILocalNotification>& notification);
    void presentLocalNotificationNow(const std::shared_ptr<UILocalNotification>& notification);
    void cancelLocalNotification(const UILocalNotification* notification);
    void cancelAllLocalNotifications() { scheduled_.clear(); }
    const std::vector<std::shared_ptr<UILocalNotification>>& scheduledLocalNotifications() const { return scheduled_; }
    const std::vector<std::shared_ptr<UILocalNotification>>& presentedLocalNotifications() const { return presented_; }

    UIBackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    void endBackgroundTask(UIBackgroundTaskIdentifier identifier);
    size_t backgroundTaskCount() const { return tasks_.size(); }
    double backgroundTimeRemaining() const { return 600; }

    // The life cycle, as the host (or a test) drives it.
    bool launch(const Value& options = Value());
    void resignActive();
    void becomeActive();
    void enterBackground();
    void enterForeground();
    void terminate();
    void receiveMemoryWarning();
    // The user opened a delivered notification, or another application
    // opened a URL; the delegate's answer.
    void deliverLocalNotification(const std::shared_ptr<UILocalNotification>& notification);
    bool openURLFromOutside(const std::string& url, const std::string& sourceApplication = std::string());
    // Ends the background tasks' time: their expiration handlers run.
    void expireBackgroundTasks();

  private:
    void post(const char* name);

    std::shared_ptr<UIApplicationDelegate> delegate_;
    UIApplicationState state_ = UIApplicationStateInactive;
    long badge_ = 0;
    bool idleTimerDisabled_ = false;
    bool networkActivity_ = false;
    UIStatusBarStyle statusBarStyle_ = UIStatusBarStyleDefault;
    int ignoring_ = 0;
    std::vector<std::string> opened_;
    std::vector<long> remoteRegistrations_;
    std::set<std::string> schemes_{"http", "https", "mailto", "tel", "sms"};
    std::vector<std::shared_ptr<UILocalNotification>> scheduled_, presented_;
    std::vector<std::pair<UIBackgroundTaskIdentifier, std::function<void()>>> tasks_;
    UIBackgroundTaskIdentifier nextTask_ = 1;
};
