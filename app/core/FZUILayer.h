// FZUILayer: the UI coordinator, objUILayer of the application delegate. It
// makes the main screens and the tab bar at start, sets the bars' look,
// switches the main window between the login screen and the tabs, shows the
// privacy lock in a window of its own above everything (alert level + 1) and
// the first-use guides in another (status-bar level + 1), shows the update
// prompt and the login-state alerts, offers the network and mobile-data
// checks screens call before a transfer, plays the notification sound,
// records the background mode's silent loop, and mirrors the number of
// unfinished local downloads on the application's badge.
//
// Alert tags: 11 optional update, 12 mandatory update, 13 signed in
// elsewhere, 14 login timed out, 15 mobile-data protection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MaskGuideViewController.h"
#include "platform/kvo.h"
#include "platform/ns_object.h"
#include "ui/UIAlertView.h"
#include "ui/UITabBarController.h"
#include "ui/UIViewController.h"

class CloudNavigationController;
class FZSoundPlayer;
class NSNotification;
class PrivPasswordViewController;
class RootViewController;
class UIWindow;

inline constexpr long kFZAlertTagOptionalUpdate = 11;
inline constexpr long kFZAlertTagMandatoryUpdate = 12;
inline constexpr long kFZAlertTagKickedOut = 13;
inline constexpr long kFZAlertTagLoginTimeout = 14;
inline constexpr long kFZAlertTag3GProtected = 15;

class FZUILayer : public NSObject,
                  public UIAlertViewDelegate,
                  public UITabBarControllerDelegate,
                  public MaskGuideViewDelegate {
  public:
    // Makes the screens, sets the bars' look, and starts listening.
    FZUILayer();
    ~FZUILayer() override;

    // The background mode's sound: the silent loop that keeps the process
    // running on the phone (a record here: a Linux process needs no help).
    struct BackgroundSound {
        std::string name = "download_slience";
        std::string type = "aac";
        float volume = 0;
        int numberOfLoops = -1;
        std::string category = "playback";
        bool mixWithOthers = true;
    };

    // Screens and windows.
    std::shared_ptr<BackgroundSound> player;
    std::shared_ptr<UIWindow> privatePasswordWindow;
    std::shared_ptr<UIWindow> guideWindow;
    std::shared_ptr<CloudNavigationController> cloudNavC;
    std::shared_ptr<UIViewController> fileOpenVC;
    std::vector<std::function<void()>> arRemovedBlocks;
    std::shared_ptr<UIViewController> settingVC;
    std::shared_ptr<UIViewController> vodVC;
    std::shared_ptr<UIViewController> rootVC;  // a RootViewController
    std::shared_ptr<UIViewController> localVC;
    std::shared_ptr<PrivPasswordViewController> privPasswordVC;
    std::shared_ptr<UIViewController> ostrelVC;
    std::shared_ptr<MaskGuideViewController> maskGuideVC;
    std::shared_ptr<UIViewController> caddraVC;
    // Plays the notification sounds (a test hands in its own).
    std::shared_ptr<FZSoundPlayer> soundPlayer;

    RootViewController* rootViewController() const;
    // The screen of a cloud service (0 file box, 1 offline space, 2 cloud
    // play), made from its interface file when create is set and none exists.
    std::shared_ptr<UIViewController> serviceScreen(int service, bool create);
    // The screen an interface file holds (null for an unknown name).
    static std::shared_ptr<UIViewController> screenFromInterfaceFile(const std::string& name);

    void creatUIObjects();
    static void customizeUI();
    virtual void appUIBegin();
    void switchToLoginViewController();
    void switchToRootViewController();
    void switchToGuideViewController();
    void setCloudNavCRootController() {}

    // The privacy lock.
    void displayPrivatePasswordWindow();
    void privPasswordInputRight(const NSNotification& notification);
    void forceHidePrivatePasswordWindow();
    bool isDisplayingPrivatePasswordWindow() const;
    void privatePasswordWindowRemoveBlock(std::function<void()> block);
    void windowDidBecomeKeyNotification(const NSNotification& notification);
    void applicationDidEnterBackgroundNotification(const NSNotification& notification);

    // The guide window.
    void createGuideWindow();
    void guideViewDidDismiss(long guide) override;

    // Services for screens.
    bool checkNetworkEnable();
    bool checkLoginStateOnline();
    void show3GProtectedAlert();
    void fz_playSounds(long kind);
    virtual void setDownloadInBackgroundEnable(bool enable);
    static std::vector<std::string> buttonsForAlertView();

    // Observers.
    void rspCheckUpdate(const NSNotification& notification);
    void loginStateChange(const NSNotification& notification);
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;
    void observeUnfinishedTaskCount();

    // The window the application shows its screens in.
    static UIWindow* mainWindow();

  private:
    void runRemovedBlocks();
    void startListening();
    void signOutToLogin();
    bool listening_ = false;
    KVOSubscription unfinishedObservation_;
};
