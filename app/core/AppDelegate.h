// AppDelegate: the application delegate. When launching finishes it builds
// the object graph in one fixed order (window, logic centre, framework,
// data manager, network monitor, UI coordinator, bridge manager, launch
// reason, the logic layer's preset, the first screen), records why the
// application was opened for the statistics, and forwards the platform's
// life-cycle events. It owns the main window and the UI coordinator;
// everything else is reached through the support core. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/value.h"
#include "ui/UIApplication.h"
#include "ui/UIResponder.h"

class FZUILayer;
class QEProtoCenter;
class UIWindow;

class AppDelegate : public UIResponder, public UIApplicationDelegate {
  public:
    // The shared application's delegate when it is an AppDelegate, else null.
    static std::shared_ptr<AppDelegate> sharedAppDelegate();
    // The UI coordinator of the running application, else null.
    static std::shared_ptr<FZUILayer> sharedUILayer();

    std::shared_ptr<UIWindow> window;
    std::shared_ptr<FZUILayer> objUILayer;

    // application:didFinishLaunchingWithOptions: the start sequence; YES.
    std::optional<bool> didFinishLaunchingWithOptions(UIApplication* app, const Value& options) override;
    void applicationWillResignActive(UIApplication* app) override;
    void applicationDidBecomeActive(UIApplication* app) override;
    // Keeps the process alive while local tasks run.
    void applicationDidEnterBackground(UIApplication* app) override;
    void applicationWillEnterForeground(UIApplication* app) override;
    // Stops the background sound, cancels the local notifications and drops
    // the screens; the download engine is not stopped.
    void applicationWillTerminate(UIApplication* app) override;
    // application:didRegisterForRemoteNotificationsWithDeviceToken: stores
    // the token as lower-case hexadecimal without blanks and uploads it.
    void didRegisterForRemoteNotificationsWithDeviceToken(UIApplication* app, const std::vector<uint8_t>& deviceToken);
    void didFailToRegisterForRemoteNotificationsWithError(UIApplication* app, const std::shared_ptr<NSError>& error);
    // application:didReceiveRemoteNotification: the user opened it (launch
    // reason 1), or, while active, its "aps" shows in an alert.
    void didReceiveRemoteNotification(UIApplication* app, const Value& userInfo);
    void didReceiveLocalNotification(UIApplication* app, UILocalNotification* notification) override;
    // application:openURL:sourceApplication:annotation: records launch reason
    // 2 unless active; the URL is not read. YES.
    std::optional<bool> openURL(UIApplication* app, const std::string& url, const std::string& sourceApplication,
                                const Value& annotation) override;

    // configQEFramework:withProtoCenter: window, protocol centre, the
    // message box, modal view control and reporter services, and the skin.
    void configQEFramework(const std::shared_ptr<UIWindow>& window, const std::shared_ptr<QEProtoCenter>& center);

    // The platform's description text of byte data ("<0a1b2c3d 4e5f>").
    static std::string dataDescription(const std::vector<uint8_t>& data);
    // The launch reason of launch options: 1 remote notification, 2 URL,
    // 3 local notification, 0 none; tested in that order.
    static int launchReason(const Value& options);

  private:
    void recordStart(int reason);
};
